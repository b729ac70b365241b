#include "screenshot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRegion>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

#include "imagegrid.h"
#include "settings.h"
#include "skin.h"
#include "unitvelmora.h"

bool ScreenshotRequested() { return !qEnvironmentVariableIsEmpty("VELMORA_SCREENSHOT"); }

int RunScreenshot(const QStringList& files) {
  const QString out = qEnvironmentVariable("VELMORA_SCREENSHOT");
  const QString language = qEnvironmentVariable("VELMORA_SCREENSHOT_LANGUAGE", QStringLiteral("English"));
  const bool progress = qEnvironmentVariableIntValue("VELMORA_SCREENSHOT_PROGRESS") != 0;

  QTemporaryDir scratch;
  if (!scratch.isValid()) return 1;
  TWindowPaths paths = TWindowPaths::ForExecutable();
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
  while (model.LoadedCount() < model.Count() && clock.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
  if (model.Count() > 1) window.Grid().SelectOnly(1);
  if (progress) {
    // Part way through a conversion of the listed pictures.
    const int n = model.Count();
    window.BeginProgress(n, window.Texts()[msProcessing]);
    window.StepProgress((n * 5 + 9) / 12, n, TImageEntry());
  }
  for (int k = 0; k < 10; ++k) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

  QImage picture = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  // Outside the rounded shape the desktop shows through.
  const QRegion shape(WindowShape(window.size()));
  const qreal ratio = picture.devicePixelRatio();
  for (int y = 0; y < picture.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
    for (int x = 0; x < picture.width(); ++x)
      if (!shape.contains(QPoint(static_cast<int>(x / ratio), static_cast<int>(y / ratio)))) row[x] = 0;
  }
  if (progress) window.EndProgress();
  if (!picture.save(out, "PNG")) {
    std::fprintf(stderr, "velmora: cannot write %s\n", QFile::encodeName(out).constData());
    return 1;
  }
  return 0;
}
