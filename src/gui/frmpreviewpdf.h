// The page preview: a live miniature of the first list entry on a page of
// the current paper, margin and position. Modeless and at most one; the main
// window hands it every change of the page options and of the first entry.
#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QString>
#include <memory>

#include "frmpreview.h"
#include "pagepreview.h"

class TIEBitmap;

// What one update of the page preview produced. Made on a worker thread.
struct TPagePreviewResult {
  bool Loaded = false;  // the picture was (re)loaded for a new first entry
  bool FileRead = false;  // ... and a file was there to read
  std::shared_ptr<TIEBitmap> Picture;  // the loaded picture; empty when none
  QImage Page;          // the page, one pixel per point
  TPreviewLayout Layout;
};

class TFrmPreviewPDF : public TPreviewForm {
  Q_OBJECT
public:
  static constexpr int kWidth = kPagePreviewWidth, kHeight = 412;

  // The one open page preview, or null.
  static TFrmPreviewPDF* Instance();

  // A window of its own beside `owner`, which frees it; the application ends
  // with the owner, not with the last of the two.
  TFrmPreviewPDF(const TIniFile& languageTexts, const QString& language, QWidget* owner);
  ~TFrmPreviewPDF() override;

  // LoadPreviewImage and RenderPage on a worker thread: the picture is read
  // again only when the path or the frame differs from the last ones. While
  // an update runs, a newer request waits and replaces any older waiting one.
  void Update(const QString& path, int frame, int pageWidth, int pageHeight, int marginTenths, int position);
  // Runs the event loop until every request is drawn; false on timeout.
  bool WaitForIdle(int timeoutMs = 30000);

  // The page shown (one pixel per point) and its layout.
  const QImage& Page() const { return View().Image(); }
  const TPreviewLayout& Layout() const { return layout_; }
  // Files read since the window opened.
  int ReadCount() const { return readCount_; }
  // The cache key: the entry whose picture the window holds.
  QString CachedPath() const { return cachedPath_; }
  int CachedFrame() const { return cachedFrame_; }

signals:
  void Rendered();

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  struct TRequest {
    QString Path;
    int Frame = 0, PageWidth = 1, PageHeight = 1, MarginTenths = 0, Position = 0;
  };
  void StartNext();
  void Finished();

  QFutureWatcher<TPagePreviewResult>* watcher_ = nullptr;
  TRequest pending_;
  bool hasPending_ = false;
  bool busy_ = false;
  bool haveKey_ = false;
  QString cachedPath_;
  int cachedFrame_ = 0;
  std::shared_ptr<TIEBitmap> picture_;  // read by one worker at a time
  TPreviewLayout layout_;
  int readCount_ = 0;
};

// Opens the page preview at (left, top) with the title, or brings the open
// one forward (it already shows the current state).
void ShowPagePreview(const QString& title, const QString& path, int frame, int top, int left, int position,
                     int marginTenths, int pageHeight, int pageWidth, const TIniFile& languageTexts,
                     const QString& language, QWidget* owner = nullptr);

// Redraws the open page preview; nothing while none is open.
void UpdatePagePreview(const QString& path, int frame, int pageWidth, int pageHeight, int marginTenths,
                       int position);
