// velmora: the desktop window.

#include <QApplication>

#include "ieformats.h"
#include "screenshot.h"
#include "unitvelmora.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velmora"));
  IEInitializeImageIO();

  // A hidden mode for the documentation's pictures of the window.
  if (ScreenshotRequested()) return RunScreenshot(QApplication::arguments().mid(1));

  TFrmVelmora window(TWindowPaths::ForExecutable());
  window.show();
  return app.exec();
}
