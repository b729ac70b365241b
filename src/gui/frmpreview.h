// The image preview: one list entry at full size with its file name, frame
// number and stored pixel size, in a modal window. Also the picture viewer
// and the skinned frame both preview windows share.
#pragma once

#include <QColor>
#include <QFutureWatcher>
#include <QImage>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QWidget>

#include "components.h"
#include "inifile.h"

// The picture viewer: a picture larger than the view is shrunk to fit it, a
// smaller one is shown at its size, centred, on the background colour. The
// mouse drags a picture that is larger than the view; with wheel zoom on,
// the wheel zooms about the point under the pointer.
class TIEView : public QWidget {
  Q_OBJECT
  VELMORA_WIDGET_COMPONENT
public:
  TIEView(const QString& name, QWidget* parent);

  // Shows the picture fitted to the view; a null image empties the view.
  void SetImage(const QImage& image);
  const QImage& Image() const { return image_; }
  void SetBackground(const QColor& colour);
  void SetWheelZoom(bool on) { wheelZoom_ = on; }

  // Screen pixels per picture pixel.
  double Zoom() const { return zoom_; }
  // The picture point shown at a point of the view.
  QPointF PicturePoint(const QPointF& viewPoint) const;

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  void Fit();
  // Centres a picture narrower (lower) than the view, keeps a larger one
  // covering the view.
  void Clamp();

  QImage image_;
  double zoom_ = 1.0;
  QPointF origin_;
  bool fitted_ = true;
  bool wheelZoom_ = false;
  bool dragging_ = false;
  QPointF dragFrom_;
};

// A preview window's frame: no system border, rounded shape, the dialog skin,
// a 32-pixel move band, a white bold title, a close button and an OK button.
// The texts come from the built-in design texts, then the current language's
// section named after the window.
class TPreviewForm : public TForm {
  Q_OBJECT
public:
  TPreviewForm(const QString& name, QSize clientSize, QWidget* parent);

  // The title shown in the title band.
  void SetTitle(const QString& title);
  QString Title() const;
  TIEView& View() const { return *IEView1; }

protected:
  // Applies the texts and the language's font; called by the windows once
  // their own components exist.
  void FinishCreation(const TIniFile& languageTexts, const QString& language);

  void paintEvent(QPaintEvent* event) override;

  TLabel* LabelMove = nullptr;
  TLabel* LabelCaption = nullptr;
  TPictureButton* BtnSysClose = nullptr;
  TToolButton* BtnOk = nullptr;
  TIEView* IEView1 = nullptr;

private:
  QImage background_;
};

// The loaded picture and the values of the three labels.
struct TImagePreviewData {
  QImage Image;              // null when the file is missing or unreadable
  bool FileExists = false;
  int OriginalWidth = 0, OriginalHeight = 0;  // as stored in the file
};

// Reads frame `frame` of the file for the image preview. Safe on any thread;
// never throws.
TImagePreviewData LoadImagePreview(const QString& path, int frame);

class TFrmPreview : public TPreviewForm {
  Q_OBJECT
public:
  static constexpr int kWidth = 634, kHeight = 452;

  TFrmPreview(const TIniFile& languageTexts, const QString& language, QWidget* parent = nullptr);
  ~TFrmPreview() override;

  // Starts reading frame `frame` of the file on a worker thread; the viewer
  // and the labels follow when it is read. A missing file leaves the viewer
  // empty and the labels at their built-in text.
  void LoadEntry(const QString& path, int frame);
  // Runs the event loop until the picture is shown; false on timeout.
  bool WaitForLoad(int timeoutMs = 30000);

  // Shows the window modally; returns true when closed with OK.
  bool ShowModal();

  QString FileText() const;
  QString IndexText() const;
  QString SizeText() const;

signals:
  void Loaded();
  void Closed();

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void Show(const TImagePreviewData& data);

  TLabel* LabelFile = nullptr;
  TLabel* LabelIndex = nullptr;
  TLabel* LabelSize = nullptr;
  TLabel* LabelFile1 = nullptr;
  TLabel* LabelIndex1 = nullptr;
  TLabel* LabelSize1 = nullptr;
  QFutureWatcher<TImagePreviewData>* watcher_ = nullptr;
  QString path_;
  int frame_ = 0;
  bool loading_ = false;
  bool ok_ = false;
};

// Opens the image preview of frame `frame` of `path` modally and returns when
// it is closed; `title` is shown in its title band.
void ShowImagePreview(const QString& title, const QString& path, int frame, const TIniFile& languageTexts,
                      const QString& language, QWidget* parent);
