// velmora: the desktop window.
//
// velmora [FILE|FOLDER]...  adds the files and folders to the list. One
// instance runs per user; a later start hands its files to it and ends.

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "apptexts.h"
#include "ieformats.h"
#include "screenshot.h"
#include "single.h"
#include "unitvelmora.h"

namespace {

const char* kHelp =
    "Usage: velmora [FILE|FOLDER]...\n"
    "Collects pictures in a window and turns them into one PDF document, one page\n"
    "per picture or frame.\n"
    "\n"
    "Files and folders named on the command line join the picture list (a folder\n"
    "adds its pictures, not its subfolders). One window runs per user: a later\n"
    "start hands its files to the window already open and ends.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "The options of the window are kept in Options.ini beside the program, or in\n"
    "~/.config/velmora/ when that folder is not writable. The language files and\n"
    "help pages come from the Languages and help folders beside the program, else\n"
    "from share/velmora of the installation. velmora-cli converts without a\n"
    "window.\n";

// Answered before the toolkit starts, so that both work without a display.
// Returns -1 when the window should start.
int AnswerInfoRequest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("velmora %s\n", AppVersion);
      return 0;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = AnswerInfoRequest(argc, argv); status >= 0) return status;
  // A document saved into a named pipe whose reader leaves must fail that
  // save with a message, not end the window.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velmora"));
  // Lets Wayland docks and task bars find the menu entry and its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("velmora"));
  IEInitializeImageIO();

  // A hidden mode for the documentation's pictures of the window.
  if (ScreenshotRequested()) return RunScreenshot(QApplication::arguments().mid(1));

  QStringList arguments = QApplication::arguments().mid(1);
  arguments.removeOne(QStringLiteral("--"));  // it only shields names that look like options
  const QStringList files = AbsoluteFileArguments(arguments);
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
    case TSingleInstance::srForeign:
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
