/*
 * Keeps at most one modeless page preview, reached through a file-level pointer. ShowPagePreview
 * creates the window or raises it. UpdatePagePreview and Update store the newest request, and
 * StartNext turns it into a TPageJob run on a worker thread by RunPageJob. Finished keeps the
 * loaded picture as a cache keyed by path and frame, shows the page, emits Rendered and starts any
 * request that waited. Only one job runs at a time.
 */
#include "frmpreviewpdf.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include "iebitmap.h"
#include "imagelist.h"
#include "thumbnailer.h"

namespace {

// The process-wide reference to the open page preview.
TFrmPreviewPDF* openPreview = nullptr;

// Holds copies of the request, so the worker reads no window state. When Load is false, Picture is
// the cached picture, which may be null.
struct TPageJob {
  QString Path;
  int Frame = 0;
  bool Load = false;
  std::shared_ptr<TIEBitmap> Picture;  // the cached picture when not loading
  int PageWidth = 1, PageHeight = 1, MarginTenths = 0, Position = 0;
};

// LoadPreviewImage and RenderPage. Runs on a worker thread; touches nothing
// but the job's own values.
TPagePreviewResult RunPageJob(const TPageJob& job) {
  TPagePreviewResult r;
  // The cached picture travels back with the result; Finished takes it only when Loaded is set.
  r.Picture = job.Picture;
  if (job.Load) {
    r.Loaded = true;
    auto picture = std::make_shared<TIEBitmap>();
    const std::string name = QFile::encodeName(job.Path).toStdString();
    // A missing file still yields an empty bitmap with FileRead false, so the cache holds a blank
    // picture for that key.
    if (!job.Path.isEmpty() && ImageFileExists(name)) {
      r.FileRead = true;
      try {
        TEntryReader reader;
        if (!reader.Read(MakeImageEntry(name, job.Frame), *picture)) picture->FreeImage();
      } catch (...) {
        // Unreadable or out of memory: a blank page.
        picture->FreeImage();
      }
    }
    r.Picture = std::move(picture);
  }
  // A rendering failure gives a null page, which empties the view.
  try {
    TIEBitmap page;
    r.Layout = RenderPreviewPage(r.Picture.get(), job.PageWidth, job.PageHeight, job.MarginTenths, job.Position,
                                 page);
    r.Page = BitmapToQImage(page);
  } catch (...) {
    r.Page = QImage();
  }
  return r;
}

}  // namespace

TFrmPreviewPDF* TFrmPreviewPDF::Instance() { return openPreview; }

TFrmPreviewPDF::TFrmPreviewPDF(const TIniFile& languageTexts, const QString& language, QWidget* owner)
    : TPreviewForm(QStringLiteral("FrmPreviewPDF"), QSize(kWidth, kHeight), owner) {
  // Closing deletes the window.
  setAttribute(Qt::WA_DeleteOnClose);
  IEView1->setGeometry(10, 38, 414, 334);
  IEView1->SetBackground(QColor(0x80, 0x80, 0x80));
  BtnOk->setGeometry(kWidth - 10 - 75, 378, 75, 26);
  // OK only closes the window; it has no result.
  connect(BtnOk, &QAbstractButton::clicked, this, &QWidget::close);
  watcher_ = new QFutureWatcher<TPagePreviewResult>(this);
  connect(watcher_, &QFutureWatcherBase::finished, this, &TFrmPreviewPDF::Finished);
  FinishCreation(languageTexts, language);
}

TFrmPreviewPDF::~TFrmPreviewPDF() {
  // A job still running finishes on its own values; its result is dropped.
  watcher_->disconnect(this);
  // Usually closeEvent has already cleared the pointer.
  if (openPreview == this) openPreview = nullptr;
}

void TFrmPreviewPDF::Update(const QString& path, int frame, int pageWidth, int pageHeight, int marginTenths,
                            int position) {
  // A newer request overwrites any waiting one. Example: three updates during a running job leave
  // only the third to run next.
  pending_ = {path, frame, pageWidth, pageHeight, marginTenths, position};
  hasPending_ = true;
  if (!busy_) StartNext();
}

void TFrmPreviewPDF::StartNext() {
  if (!hasPending_) return;
  hasPending_ = false;
  busy_ = true;
  TPageJob job;
  job.Path = pending_.Path;
  job.Frame = pending_.Frame;
  job.PageWidth = pending_.PageWidth;
  job.PageHeight = pending_.PageHeight;
  job.MarginTenths = pending_.MarginTenths;
  job.Position = pending_.Position;
  // The first job always loads. The key is set now, so a request for the same entry that waits
  // while this load runs reuses its picture.
  job.Load = !haveKey_ || job.Path != cachedPath_ || job.Frame != cachedFrame_;
  if (job.Load) {
    haveKey_ = true;
    cachedPath_ = job.Path;
    cachedFrame_ = job.Frame;
    picture_.reset();
  }
  job.Picture = picture_;
  watcher_->setFuture(QtConcurrent::run(RunPageJob, job));
}

void TFrmPreviewPDF::Finished() {
  busy_ = false;
  // The picture is stored before StartNext, so the next job sees the new cache.
  TPagePreviewResult r = watcher_->result();
  if (r.Loaded) {
    picture_ = std::move(r.Picture);
    if (r.FileRead) ++readCount_;
  }
  layout_ = r.Layout;
  IEView1->SetImage(r.Page);
  emit Rendered();
  StartNext();
}

bool TFrmPreviewPDF::WaitForIdle(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // Sleeps only while a job runs; a waiting request starts as soon as events are processed.
  while ((busy_ || hasPending_) && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (busy_) QThread::msleep(2);
  }
  return !busy_ && !hasPending_;
}

void TFrmPreviewPDF::closeEvent(QCloseEvent* event) {
  TPreviewForm::closeEvent(event);
  // Later updates do nothing from now on; the window itself goes when the
  // event loop next runs.
  if (event->isAccepted() && openPreview == this) openPreview = nullptr;
}

void ShowPagePreview(const QString& title, const QString& path, int frame, int top, int left, int position,
                     int marginTenths, int pageHeight, int pageWidth, const TIniFile& languageTexts,
                     const QString& language, QWidget* owner) {
  // The position, title and first request apply only to a new window; an open one is only brought
  // forward.
  if (!openPreview) {
    auto* window = new TFrmPreviewPDF(languageTexts, language, owner);
    openPreview = window;
    window->move(left, top);
    window->SetTitle(title);
    window->Update(path, frame, pageWidth, pageHeight, marginTenths, position);
  }
  openPreview->show();
  openPreview->raise();
  openPreview->activateWindow();
}

void UpdatePagePreview(const QString& path, int frame, int pageWidth, int pageHeight, int marginTenths,
                       int position) {
  if (openPreview) openPreview->Update(path, frame, pageWidth, pageHeight, marginTenths, position);
}
