/*
 * Holds the zooming picture viewer, the skinned frameless frame both preview windows share, the
 * reader that turns one frame of a file into a QImage, and the modal image preview.
 * ShowImagePreview builds a TFrmPreview and calls LoadEntry, which runs LoadImagePreview on a
 * worker thread through QtConcurrent. When the read finishes, the watcher's handler runs on the
 * GUI thread, passes the result to Show and emits Loaded. ShowModal runs a local event loop until
 * closeEvent emits Closed. Subclasses create their own labels before calling FinishCreation, so
 * the language texts and the font reach those labels too.
 */
#include "frmpreview.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QWheelEvent>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>

#include "formshadow.h"
#include "iebitmap.h"
#include "ieparams.h"
#include "imagelist.h"
#include "langapply.h"
#include "skin.h"
#include "thumbnailer.h"

namespace {

// Zoom steps of the wheel: one notch is a quarter larger or smaller.
constexpr double kZoomStep = 1.25;
// The wheel never zooms past 32 screen pixels per picture pixel.
constexpr double kMaxZoom = 32.0;

// Parsed once, on the first call, into a function-local static. If the resource cannot be opened,
// the result is an empty TIniFile, and only the language's texts reach the forms.
const TIniFile& BuiltInTexts() {
  static const TIniFile texts = [] {
    InitArtwork();
    TIniFile ini;
    QFile file(QStringLiteral(":/velmora/builtin.isl"));
    if (file.open(QIODevice::ReadOnly)) ini.Parse(file.readAll().toStdString());
    return ini;
  }();
  return texts;
}

// Changes only the text role of the widget's palette and keeps the other roles as they were.
void SetTextColour(QWidget* w, const QColor& colour) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, colour);
  w->setPalette(pal);
}

}  // namespace

// --- The viewer -------------------------------------------------------------------

TIEView::TIEView(const QString& name, QWidget* parent) : QWidget(parent) {
  setObjectName(name);
  // The view fills itself with the palette's Window colour, so the area around a smaller or
  // centred picture shows the background set by SetBackground.
  setAutoFillBackground(true);
  SetBackground(Qt::white);
}

void TIEView::SetBackground(const QColor& colour) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, colour);
  setPalette(pal);
}

void TIEView::SetImage(const QImage& image) {
  image_ = image;
  // A new picture ends any drag in progress, so a later mouse move cannot pan it.
  dragging_ = false;
  Fit();
  update();
}

// The zoom is the smallest of 1 and the two view-to-picture ratios, so a picture is shrunk but
// never enlarged. Example: 1200x800 in a 618x354 view gives min(1, 0.515, 0.4425) = 0.4425, so the
// picture is shown 531x354 and Clamp puts its origin at (43, 0). A view with no size yet keeps
// zoom 1, and resizeEvent fits again later.
void TIEView::Fit() {
  fitted_ = true;
  zoom_ = 1.0;
  if (!image_.isNull() && width() > 0 && height() > 0)
    zoom_ = std::min({1.0, double(width()) / image_.width(), double(height()) / image_.height()});
  Clamp();
}

void TIEView::Clamp() {
  if (image_.isNull()) {
    origin_ = QPointF();
    return;
  }
  // If the shown length fits, the picture is centred on a whole pixel. Otherwise the origin is
  // kept between view - shown and 0, so no gap opens at either edge. Example: 1000 shown in 618
  // allows origins from -382 to 0.
  auto axis = [](double origin, double shown, double view) {
    if (shown <= view) return std::floor((view - shown) / 2);
    return std::clamp(origin, view - shown, 0.0);
  };
  origin_.setX(axis(origin_.x(), image_.width() * zoom_, width()));
  origin_.setY(axis(origin_.y(), image_.height() * zoom_, height()));
}

// Inverts the painting map, view = origin + picture * zoom.
QPointF TIEView::PicturePoint(const QPointF& viewPoint) const { return (viewPoint - origin_) / zoom_; }

void TIEView::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter p(this);
  // Smoothing is on only when shrinking, so an enlarged picture keeps hard pixel edges.
  p.setRenderHint(QPainter::SmoothPixmapTransform, zoom_ < 1.0);
  p.drawImage(QRectF(origin_, QSizeF(image_.width() * zoom_, image_.height() * zoom_)), image_,
              QRectF(image_.rect()));
}

void TIEView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The view keeps refitting on resize until the user zooms; after that, a resize only clamps.
  if (fitted_)
    Fit();
  else
    Clamp();
}

void TIEView::wheelEvent(QWheelEvent* event) {
  // An ignored wheel event goes on to the parent widget.
  if (!wheelZoom_ || image_.isNull()) {
    event->ignore();
    return;
  }
  // A standard notch reports 120. Finer wheels give fractions, which pow handles. Example: zoom 1
  // becomes 1.25 for one notch up and 0.8 for one notch down.
  const double notches = event->angleDelta().y() / 120.0;
  if (notches == 0) return;
  // Never smaller than the fitted size, so the picture cannot vanish.
  const double smallest = std::min({1.0, double(width()) / image_.width(), double(height()) / image_.height()});
  const double zoom = std::clamp(zoom_ * std::pow(kZoomStep, notches), smallest, kMaxZoom);
  const QPointF at = event->position();
  // This is the picture point under the pointer before zooming. The new origin is chosen so that
  // origin + held * zoom is again the pointer position; Clamp may still move it near the edges.
  const QPointF held = PicturePoint(at);
  zoom_ = zoom;
  origin_ = at - held * zoom_;
  // Once the user has zoomed, resizes no longer refit the picture.
  fitted_ = false;
  Clamp();
  update();
  event->accept();
}

void TIEView::mousePressEvent(QMouseEvent* event) {
  // Only the left button starts a drag. A picture smaller than the view is re-centred by Clamp, so
  // dragging it has no visible effect.
  if (event->button() == Qt::LeftButton && !image_.isNull()) {
    dragging_ = true;
    dragFrom_ = event->position();
    setCursor(Qt::ClosedHandCursor);
  }
}

void TIEView::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return;
  // Moves by the change since the last event, not since the press.
  origin_ += event->position() - dragFrom_;
  dragFrom_ = event->position();
  Clamp();
  update();
}

void TIEView::mouseReleaseEvent(QMouseEvent*) {
  // Any button's release ends the drag.
  dragging_ = false;
  unsetCursor();
}

// --- The frame ----------------------------------------------------------------------

TPreviewForm::TPreviewForm(const QString& name, QSize clientSize, QWidget* parent)
    : TForm(name, parent, Qt::Window | Qt::FramelessWindowHint) {
  setFixedSize(clientSize);
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  const int w = clientSize.width();

  LabelMove = new TLabel(QStringLiteral("LabelMove"), this);
  LabelMove->setGeometry(0, 0, w, 32);
  // The band spans the full width across the top 32 pixels.
  MakeMoveBand(LabelMove);
  LabelCaption = new TLabel(QStringLiteral("LabelCaption"), this);
  LabelCaption->setGeometry(12, 8, w - 60, 18);
  // The caption lies over the move band, so it lets presses fall through to the band below.
  LabelCaption->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont bold;
  bold.setBold(true);
  LabelCaption->setFont(bold);
  SetTextColour(LabelCaption, Qt::white);

  BtnSysClose = new TPictureButton(QStringLiteral("BtnSysClose"), this);
  BtnSysClose->SetPicture(ArtIcon(QStringLiteral("btn-close")), QSize(26, 20));
  BtnSysClose->setGeometry(w - 32, 6, 26, 20);
  // Closing goes through closeEvent, so subclasses see the close.
  connect(BtnSysClose, &QAbstractButton::clicked, this, &QWidget::close);

  IEView1 = new TIEView(QStringLiteral("IEView1"), this);
  BtnOk = new TToolButton(QStringLiteral("BtnOk"), this);

  // The skin is painted once, when the window is made.
  background_ = PaintSkin(ArtImage(QStringLiteral("skin-dialog"), devicePixelRatioF()), slDialog, size());
  // The shadow's picture comes from the owner's mask, which is set on this line.
  setMask(WindowShape(size()));
  // The returned shadow is not kept. Where Attach returns null, the window simply has no shadow.
  TFormShadow::Attach(this, ShadowColour());
}

void TPreviewForm::FinishCreation(const TIniFile& languageTexts, const QString& language) {
  // The language's texts are applied second, over the built-in ones.
  ApplyLanguageToForm(this, BuiltInTexts());
  ApplyLanguageToForm(this, languageTexts);
  // Setting the window's font reaches every control that has not set its own.
  const bool chinese = language == QLatin1String("Chinese");
  // Only the exact language name "Chinese" selects the Chinese font at size 9; every other
  // language gets Tahoma 8.
  setFont(chinese ? QFont(QStringLiteral("宋体"), 9) : QFont(QStringLiteral("Tahoma"), 8));
}

void TPreviewForm::SetTitle(const QString& title) { LabelCaption->setText(title); }

QString TPreviewForm::Title() const { return LabelCaption->text(); }

void TPreviewForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The skin is drawn unscaled at the corner. A null skin leaves the form unpainted.
  if (!background_.isNull()) p.drawImage(QPoint(0, 0), background_);
}

// --- The image preview ---------------------------------------------------------------

TImagePreviewData LoadImagePreview(const QString& path, int frame) {
  TImagePreviewData data;
  // encodeName gives the file name in the local file-system encoding that the reader expects.
  const std::string name = QFile::encodeName(path).toStdString();
  data.FileExists = !path.isEmpty() && ImageFileExists(name);
  if (!data.FileExists) return data;
  try {
    TEntryReader reader;
    TIEBitmap bitmap;
    // A failed read leaves Image null while FileExists stays true. Show then fills the file and
    // frame labels but not the size.
    if (reader.Read(MakeImageEntry(name, frame), bitmap)) {
      data.Image = BitmapToQImage(bitmap);
      data.OriginalWidth = reader.Params().OriginalWidth;
      data.OriginalHeight = reader.Params().OriginalHeight;
    }
  } catch (...) {
    // Unreadable or out of memory: the viewer stays empty.
    data.Image = QImage();
  }
  return data;
}

TFrmPreview::TFrmPreview(const TIniFile& languageTexts, const QString& language, QWidget* parent)
    : TPreviewForm(QStringLiteral("FrmPreview"), QSize(kWidth, kHeight), parent) {
  IEView1->setGeometry(8, 38, 618, 354);
  IEView1->SetBackground(Qt::white);
  IEView1->SetWheelZoom(true);

  // The hidden labels only carry the translatable names of the values.
  LabelFile = new TLabel(QStringLiteral("LabelFile"), this);
  LabelIndex = new TLabel(QStringLiteral("LabelIndex"), this);
  LabelSize = new TLabel(QStringLiteral("LabelSize"), this);
  for (TLabel* l : {LabelFile, LabelIndex, LabelSize}) l->hide();
  LabelFile1 = new TLabel(QStringLiteral("LabelFile1"), this);
  LabelFile1->setGeometry(10, 395, 520, 14);
  LabelIndex1 = new TLabel(QStringLiteral("LabelIndex1"), this);
  LabelIndex1->setGeometry(10, 410, 250, 14);
  LabelSize1 = new TLabel(QStringLiteral("LabelSize1"), this);
  LabelSize1->setGeometry(260, 410, 270, 14);
  // Plain text is used so that a file name holding < or & is shown as it is.
  for (TLabel* l : {LabelFile1, LabelIndex1, LabelSize1}) l->setTextFormat(Qt::PlainText);
  connect(BtnOk, &QAbstractButton::clicked, this, [this] {
    // Only OK sets ok_; the close button leaves it false, so ShowModal returns false.
    ok_ = true;
    close();
  });

  BtnOk->setGeometry(kWidth - 10 - 75, 398, 75, 26);
  // This runs after every label exists, so the language texts and the font reach them all.
  FinishCreation(languageTexts, language);

  // The window is centred on the screen's available area; with no screen it keeps its default
  // place.
  if (QScreen* s = screen()) move(s->availableGeometry().center() - QPoint(kWidth / 2, kHeight / 2));
}

TFrmPreview::~TFrmPreview() {
  // A read still running finishes on its own; its result is dropped.
  if (watcher_) watcher_->disconnect(this);
}

void TFrmPreview::LoadEntry(const QString& path, int frame) {
  // Show reads path_ and frame_, so the labels describe the latest call.
  path_ = path;
  frame_ = frame;
  loading_ = true;
  // One watcher is made on the first call and reused by later calls.
  if (!watcher_) {
    watcher_ = new QFutureWatcher<TImagePreviewData>(this);
    // The watcher lives on the GUI thread, so this handler, Show and Loaded run there.
    connect(watcher_, &QFutureWatcherBase::finished, this, [this] {
      loading_ = false;
      Show(watcher_->result());
      emit Loaded();
    });
  }
  watcher_->setFuture(QtConcurrent::run(LoadImagePreview, path, frame));
}

void TFrmPreview::Show(const TImagePreviewData& data) {
  IEView1->SetImage(data.Image);
  // A missing file empties the view but leaves the labels at their built-in text.
  if (!data.FileExists) return;
  // The path as the list holds it; no markup in a file name.
  LabelFile1->setText(LabelFile->text() + QStringLiteral(": ") + QDir::toNativeSeparators(path_));
  LabelFile1->setToolTip(LabelFile1->text());
  LabelIndex1->setText(LabelIndex->text() + QStringLiteral(": ") + QString::number(frame_));
  // A file that is there but cannot be read has no size to show.
  if (!data.Image.isNull()) {
    LabelSize1->setText(LabelSize->text() + QStringLiteral(": ") + QString::number(data.OriginalWidth) +
                        QLatin1Char('x') + QString::number(data.OriginalHeight));
  }
}

// Polls, letting events run for up to 20 ms so that the finished handler can clear loading_. It
// sleeps 2 ms between polls rather than spinning. If nothing is loading, it returns true at once.
bool TFrmPreview::WaitForLoad(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (loading_ && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (loading_) QThread::msleep(2);
  }
  return !loading_;
}

bool TFrmPreview::ShowModal() {
  // Reset here so that an OK from an earlier showing does not carry over.
  ok_ = false;
  setWindowModality(Qt::ApplicationModal);
  QEventLoop loop;
  connect(this, &TFrmPreview::Closed, &loop, &QEventLoop::quit);
  show();
  raise();
  activateWindow();
  // If show did not make the window visible, the loop is skipped, because nothing would ever emit
  // Closed to end it.
  if (isVisible()) loop.exec();
  return ok_;
}

void TFrmPreview::closeEvent(QCloseEvent* event) {
  TPreviewForm::closeEvent(event);
  // A refused close keeps the modal loop running.
  if (event->isAccepted()) emit Closed();
}

QString TFrmPreview::FileText() const { return LabelFile1->text(); }
QString TFrmPreview::IndexText() const { return LabelIndex1->text(); }
QString TFrmPreview::SizeText() const { return LabelSize1->text(); }

void ShowImagePreview(const QString& title, const QString& path, int frame, const TIniFile& languageTexts,
                      const QString& language, QWidget* parent) {
  // The window lives on the stack and is destroyed when the modal loop ends. The OK result is not
  // used.
  TFrmPreview window(languageTexts, language, parent);
  window.SetTitle(title);
  window.LoadEntry(path, frame);
  window.ShowModal();
}
