// velmora: the desktop window.
//
// velmora [FILE|FOLDER]...  adds the files and folders to the list. One
// instance runs per user; a later start hands its files to it and ends.

#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "ieformats.h"
#include "screenshot.h"
#include "single.h"
#include "unitvelmora.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velmora"));
  IEInitializeImageIO();

  // A hidden mode for the documentation's pictures of the window.
  if (ScreenshotRequested()) return RunScreenshot(QApplication::arguments().mid(1));

  const QStringList files = AbsoluteFileArguments(QApplication::arguments().mid(1));
  TSingleInstance single;
  switch (single.Start(files)) {
    case TSingleInstance::srHandedOver:
      return 0;
    case TSingleInstance::srAlreadyRunning:
      ShowAlreadyRunning();
      return 0;
    case TSingleInstance::srFailed:
      std::fprintf(stderr, "velmora: the running instance did not take the files\n");
      return 1;
    case TSingleInstance::srFirst:
    case TSingleInstance::srUnlocked:
      break;
  }

  TFrmVelmora window(TWindowPaths::ForExecutable());
  window.show();
  auto* feeder = new TShellFileFeeder(window);
  // Once the loop runs, so the window is on screen while its files load.
  if (!files.isEmpty()) QTimer::singleShot(0, feeder, [feeder, files] { feeder->Add(files); });
  single.SetReceiver([feeder](const QStringList& received) { feeder->Add(received); });
  return app.exec();
}
