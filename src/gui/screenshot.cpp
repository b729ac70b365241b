/*
 * Draws the main window, an image preview or the page preview into a PNG for the documentation.
 * RunScreenshot writes scratch settings with the requested language and opens the window on the
 * given files. It waits for their thumbnails, selects an entry and optionally shows a conversion's
 * progress. It then takes one picture with Shaped or one of the two preview helpers. Settle runs
 * between these steps so pending layouts and paints are done before a grab.
 */
#include "screenshot.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>

#include "frmpreview.h"
#include "frmpreviewpdf.h"
#include "imagegrid.h"
#include "settings.h"
#include "unitvelmora.h"

namespace {

void Settle() {
  // Ten rounds of at most 20 ms each: at most about 200 ms of event processing.
  for (int k = 0; k < 10; ++k) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The window as drawn, with the desktop showing through outside its shape.
QImage Shaped(QWidget& window) {
  QImage picture = window.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // A window without a mask counts as its whole rectangle, so nothing is cleared.
  const QRegion shape = window.mask().isEmpty() ? QRegion(window.rect()) : window.mask();
  // The mask is in logical coordinates, the grab in device pixels: at ratio 2, pixel (10, 7) is
  // tested as point (5, 3).
  const qreal ratio = picture.devicePixelRatio();
  // Pixels set to zero are fully transparent in the premultiplied format.
  for (int y = 0; y < picture.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
    for (int x = 0; x < picture.width(); ++x)
      if (!shape.contains(QPoint(static_cast<int>(x / ratio), static_cast<int>(y / ratio)))) row[x] = 0;
  }
  return picture;
}

// The image preview of the current entry. The preview is modal: a timer
// inside its loop draws it once its picture is in, then closes it.
QImage ImagePreviewShot(TFrmVelmora& window) {
  QImage shot;
  QElapsedTimer clock;
  clock.start();
  QTimer poll;
  poll.setInterval(50);
  // The lambda runs inside the preview's modal loop, started by PM_PrevClick below. Everything it
  // captures by reference lives until that call returns.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* preview = qobject_cast<TFrmPreview*>(w);
      if (preview == nullptr || !preview->isVisible()) continue;
      poll.stop();
      preview->WaitForLoad();
      Settle();
      shot = Shaped(*preview);
      preview->close();
      return;
    }
    // After a minute with no preview, closing the modal widget ends PM_PrevClick's loop. The shot
    // stays null, and RunScreenshot reports that the window did not open.
    if (clock.elapsed() > 60000) {
      poll.stop();
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    }
  });
  poll.start();
  window.PM_PrevClick();
  poll.stop();
  return shot;
}

// The page preview where the main window puts it, and the main window, in
// one picture as they lie on the screen.
QImage PagePreviewShot(TFrmVelmora& window) {
  window.BtnPrevClick();
  TFrmPreviewPDF* preview = TFrmPreviewPDF::Instance();
  // No preview instance gives a null image, reported as a failure by RunScreenshot.
  if (preview == nullptr) return QImage();
  preview->WaitForIdle();
  Settle();
  const QImage main = Shaped(window), page = Shaped(*preview);
  // The canvas spans both windows in screen coordinates. Each window is drawn at its offset from
  // the union's top-left corner.
  const QRect all = window.geometry().united(preview->geometry());
  const qreal ratio = main.devicePixelRatio();
  // The canvas is sized in device pixels by the main window's ratio, then given that ratio, so the
  // drawing positions below stay logical.
  QImage canvas(all.size() * ratio, QImage::Format_ARGB32_Premultiplied);
  canvas.setDevicePixelRatio(ratio);
  canvas.fill(Qt::transparent);
  QPainter p(&canvas);
  p.drawImage(window.pos() - all.topLeft(), main);
  p.drawImage(preview->pos() - all.topLeft(), page);
  p.end();
  preview->close();
  return canvas;
}

}  // namespace

bool ScreenshotRequested() { return !qEnvironmentVariableIsEmpty("VELMORA_SCREENSHOT"); }

int RunScreenshot(const QStringList& files) {
  const QString out = qEnvironmentVariable("VELMORA_SCREENSHOT");
  const QString language = qEnvironmentVariable("VELMORA_SCREENSHOT_LANGUAGE", QStringLiteral("English"));
  const bool progress = qEnvironmentVariableIntValue("VELMORA_SCREENSHOT_PROGRESS") != 0;
  const QString what = qEnvironmentVariable("VELMORA_SCREENSHOT_WINDOW", QStringLiteral("main"));
  const QString entryName = qEnvironmentVariable("VELMORA_SCREENSHOT_ENTRY");
  // An unknown window name fails before any window is made.
  if (what != QLatin1String("main") && what != QLatin1String("preview-image") &&
      what != QLatin1String("preview-page")) {
    std::fprintf(stderr, "velmora: no window called %s to draw\n", what.toLocal8Bit().constData());
    return 1;
  }

  QTemporaryDir scratch;
  if (!scratch.isValid()) return 1;
  TWindowPaths paths = TWindowPaths::ForExecutable();
  // The settings file sits in a temporary folder that goes with scratch, so the user's own
  // Options.ini is not touched. Language is the only setting chosen.
  paths.SettingsFile = scratch.filePath(QStringLiteral("Options.ini"));
  TWindowSettings settings;
  settings.Language = language.toStdString();
  SaveSettings(QFile::encodeName(paths.SettingsFile).toStdString(), settings);

  TFrmVelmora window(paths);
  window.show();
  std::vector<std::string> names;
  for (const QString& f : files) names.push_back(QFile::encodeName(f).toStdString());
  window.AddImageFiles(names);

  // Every thumbnail in before the picture is taken; a minute at most.
  QElapsedTimer clock;
  clock.start();
  TImageListModel& model = window.Grid().Model();
  for (int i = 0; i < model.Count(); ++i) model.RequestThumbnail(i);
  // The wait ends once every thumbnail is in, or after 60 s regardless. The 10 ms sleep keeps it
  // from spinning.
  while (model.LoadedCount() < model.Count() && clock.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
  // The default is the second entry. With a name given, the last entry whose file name matches
  // exactly wins.
  int current = model.Count() > 1 ? 1 : 0;
  for (int i = 0; i < model.Count() && !entryName.isEmpty(); ++i)
    if (QFileInfo(QFile::decodeName(QByteArray::fromStdString(model.Entry(i).Path))).fileName() == entryName) current = i;
  // With a single entry, the main and page views are left without a selection.
  if (model.Count() > 1 || what == QLatin1String("preview-image")) window.Grid().SelectOnly(current);
  if (progress) {
    // Part way through a conversion of the listed pictures.
    const int n = model.Count();
    window.BeginProgress(n, window.Texts()[msProcessing]);
    // For example, 12 entries give (60 + 9) / 12 = step 5 of 12.
    window.StepProgress((n * 5 + 9) / 12, n, TImageEntry());
  }
  Settle();

  QImage picture;
  if (what == QLatin1String("preview-image"))
    picture = ImagePreviewShot(window);
  else if (what == QLatin1String("preview-page"))
    picture = PagePreviewShot(window);
  else
    picture = Shaped(window);
  if (progress) window.EndProgress();
  if (picture.isNull()) {
    std::fprintf(stderr, "velmora: the %s window did not open\n", what.toLocal8Bit().constData());
    return 1;
  }
  // The PNG format is forced whatever extension the output name has.
  if (!picture.save(out, "PNG")) {
    std::fprintf(stderr, "velmora: cannot write %s\n", QFile::encodeName(out).constData());
    return 1;
  }
  return 0;
}
