// The program and the desktop: one instance per user with real second
// starts of the executable, files handed over (also when starts race),
// files dropped from the file manager onto the grid, the folder picker, the
// help pages and the properties box.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMimeData>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "components.h"
#include "ieformats.h"
#include "imagegrid.h"
#include "imagelist.h"
#include "inifile.h"
#include "propbox.h"
#include "single.h"
#include "testsupport.h"
#include "unitvelmora.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// Converts a standard string to a QString.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// A 2 x 2 grey BMP.
void WriteBmp(const std::string& path) {
  // Bmp24 asks the callback for each pixel's three bytes; every pixel gets the same grey value.
  WriteFileBytes(path, testsupport::Bmp24(2, 2, [](int, int) { return std::array<uint8_t, 3>{0x80, 0x80, 0x80}; }));
}

// Runs the event loop until `done` or the time is up.
template <class F>
bool SpinUntil(F done, int ms = 30000) {
  // The condition is tested before the clock, so a condition that is already true returns at once.
  // Each round lets events run for up to 20 ms and then sleeps 5 ms. The result is false only once
  // more than `ms` has passed.
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// A window with no dialogs: what it would open is caught.
class TShellWindow : public TFrmVelmora {
public:
  using TFrmVelmora::TFrmVelmora;
  using TFrmVelmora::AskFolder;
  // Counts calls to RefreshPagePreview, so a test can check that an action left the preview alone.
  int Previews = 0;

protected:
  // Answers every message box at once without showing anything, so no modal dialog can block a
  // test.
  bool ShowMessageBox(const QString&, const QString&, TBoxKind, const QString&) override { return true; }
  void RefreshPagePreview() override { ++Previews; }
};

// A program folder and a runtime folder of its own for each test, so no
// test ever meets a real instance or another test's.
struct TShellSetup {
  TempDir dir;
  TWindowPaths Paths;
  QString Runtime;
  // Starts see no runtime folder, only this temporary folder.
  bool NoRuntimeFolder = false;
  // The folder that children get as TMPDIR when they have no runtime folder.
  std::string Tmp() const { return File("tmp"); }
  TShellSetup() {
    fs::create_directory(dir.Path() / "tmp");
    // A runtime folder is private to its user.
    fs::create_directory(dir.Path() / "run");
    // Mode 0700, replacing all other bits. FolderFolder tests below show TSingleInstance refuses
    // any folder that is not private in this way.
    fs::permissions(dir.Path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    Runtime = Q((dir.Path() / "run").string());
    Paths.ExeFolder = Q(dir.Path().string());
    Paths.SettingsFile = Q(dir.File("Options.ini"));
  }
  std::string File(const std::string& name) const { return dir.File(name); }
  // Writes a fresh 2x2 picture at `name` inside the setup folder and returns its full path.
  std::string Image(const std::string& name) const {
    WriteBmp(File(name));
    return File(name);
  }

  // A start of the executable in this setup's world.
  std::unique_ptr<QProcess> Start(const QStringList& args) const {
    // The child gets the parent's environment with changes. Without a runtime folder,
    // XDG_RUNTIME_DIR is removed and TMPDIR points into the setup, so the child falls back to a
    // private folder there. Otherwise it gets this setup's runtime folder.
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (NoRuntimeFolder) {
      env.remove("XDG_RUNTIME_DIR");
      env.insert("TMPDIR", Q(Tmp()));
    } else {
      env.insert("XDG_RUNTIME_DIR", Runtime);
    }
    // Settings and the message log both live in the setup folder, so children never touch a user's
    // real configuration. Messages() reads the log the child writes through VELMORA_MESSAGE_LOG.
    env.insert("XDG_CONFIG_HOME", Q(dir.File("config")));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VELMORA_MESSAGE_LOG", Q(File("messages.log")));
    p->setProcessEnvironment(env);
    // Relative file names given to the child resolve against the setup folder.
    p->setWorkingDirectory(Q(dir.Path().string()));
    // stdout and stderr are merged, so a single readAll in a failure message shows everything the
    // child printed.
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start(QStringLiteral(VELMORA_GUI), args);
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
  }
  QString Messages() const {
    QFile f(Q(File("messages.log")));
    // Returns an empty string when no message was ever logged and the file does not exist.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
};

// Ends a child this test started, by its own handle.
void Stop(QProcess& p) {
  // Does nothing to a child that has already ended. Otherwise it kills the child and waits up to
  // 10 s for it to finish.
  if (p.state() == QProcess::NotRunning) return;
  p.kill();
  p.waitForFinished(10000);
}

// Returns the grid's entries in their listed order.
std::vector<std::string> ListedPaths(const TFrmVelmora& w) {
  std::vector<std::string> paths;
  for (int i = 0; i < w.Grid().Count(); ++i) paths.push_back(w.Grid().Model().Entry(i).Path);
  return paths;
}

// --- One instance ------------------------------------------------------------------

TEST(SingleInstance, SecondStartShowsTheMessageAndTheFirstKeepsRunning) {
  TShellSetup s;
  // The probe is never locked at first. It is built on the same runtime folder only to learn the
  // socket path the first start will create.
  TSingleInstance probe(s.Runtime);
  auto first = s.Start({});
  // The first serves once it holds the lock.
  ASSERT_TRUE(SpinUntil([&] { return QFileInfo::exists(probe.ServerName()); }, 30000))
      << first->readAll().toStdString();

  // The second start must notice the first, show its message and end on its own with code 0.
  auto second = s.Start({});
  ASSERT_TRUE(second->waitForFinished(30000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(s.Messages(), "Information\tThe software is already running!\n");
  EXPECT_EQ(first->state(), QProcess::Running) << "the first start goes on";

  // The kernel lets the lock go with the process, however it ends.
  EXPECT_FALSE(probe.TryLock());
  // LockUnusable stays false, so the failed TryLock means "held by someone else" and not "cannot
  // be used at all".
  EXPECT_FALSE(probe.LockUnusable());
  Stop(*first);
  // Once the first start is killed, the probe can take the lock.
  EXPECT_TRUE(probe.TryLock());
}

TEST(SingleInstance, LockFileOfAnotherKindIsNotUsed) {
  TShellSetup s;
  TSingleInstance a(s.Runtime);
  // A link planted where the lock goes is not followed.
  fs::create_symlink(s.File("elsewhere"), a.LockPath().toStdString());
  EXPECT_FALSE(a.TryLock());
  EXPECT_TRUE(a.LockUnusable());
  EXPECT_FALSE(fs::exists(s.File("elsewhere")));
  // With an unusable lock, Start reports srUnlocked rather than claiming to be first or handing
  // files over.
  EXPECT_EQ(a.Start({}), TSingleInstance::srUnlocked);
}

// --- Files handed over --------------------------------------------------------------

struct THandOver {
  // Members are built in declaration order. The setup therefore exists before `first` reads its
  // runtime folder, and the window exists before the feeder is given it.
  TShellSetup s;
  TSingleInstance first{s.Runtime};
  TShellWindow w{s.Paths};
  // Stands between the received names and the window, holding names back while the window is busy
  // (see Waiting and Busy).
  TShellFileFeeder* feeder = new TShellFileFeeder(w);
  THandOver() {
    IEInitializeImageIO();
    // The test process plays the first instance. It holds the lock, but does not serve until a
    // test calls Listen.
    EXPECT_TRUE(first.TryLock());
    // Every list of names that arrives is passed to the feeder, which adds them to the window.
    first.SetReceiver([this](const QStringList& files) { feeder->Add(files); });
  }
  // Runs the loop (the first instance's side) until the children end.
  void Finish(const std::vector<QProcess*>& children) {
    // Serves the socket by running the event loop until every child has ended. The children block
    // until they are served, so waiting on their processes alone would never finish.
    EXPECT_TRUE(SpinUntil([&] {
      for (QProcess* c : children)
        if (c->state() != QProcess::NotRunning) return false;
      return true;
    }));
    for (QProcess* c : children) {
      EXPECT_EQ(c->exitCode(), 0) << c->readAll().toStdString();
      Stop(*c);
    }
    // Confirmed files may still wait for the window to be free.
    EXPECT_TRUE(SpinUntil([&] { return feeder->Waiting() == 0 && !w.Busy(); }));
  }
};

TEST(SingleInstance, SecondStartWithTwoFilesGrowsTheFirstListByTwo) {
  THandOver h;
  ASSERT_TRUE(h.first.Listen());
  const std::string a = h.s.Image("a.bmp"), b = h.s.Image("b.bmp");
  // Relative names: the second start's folder, not the first's, decides.
  auto second = h.s.Start({"b.bmp", "a.bmp"});
  h.Finish({second.get()});
  EXPECT_EQ(ListedPaths(h.w), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(h.s.Messages().isEmpty()) << "a start with files shows no message";
}

// Three children start at once. Each sends two names, and all six must arrive.
TEST(SingleInstance, RacingStartsLoseNoFile) {
  THandOver h;
  ASSERT_TRUE(h.first.Listen());
  std::vector<std::string> expected;
  std::vector<std::unique_ptr<QProcess>> starts;
  for (int k = 0; k < 3; ++k) {
    const std::string x = "x" + std::to_string(k) + ".bmp", y = "y" + std::to_string(k) + ".bmp";
    expected.push_back(h.s.Image(x));
    expected.push_back(h.s.Image(y));
    starts.push_back(h.s.Start({Q(x), Q(y)}));
  }
  // Nothing fixes which child is served first, so both lists are sorted before they are compared.
  h.Finish({starts[0].get(), starts[1].get(), starts[2].get()});
  std::vector<std::string> got = ListedPaths(h.w);
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST(SingleInstance, StartBeforeTheFirstServesWaitsForIt) {
  THandOver h;
  const std::string a = h.s.Image("a.bmp");
  // The lock is held but nobody serves yet: the second start keeps trying.
  auto second = h.s.Start({Q(a)});
  // The lock is held but no socket exists yet. After 700 ms the child must still be running,
  // retrying instead of giving up.
  EXPECT_FALSE(second->waitForFinished(700));
  ASSERT_TRUE(h.first.Listen());
  h.Finish({second.get()});
  EXPECT_EQ(ListedPaths(h.w), std::vector<std::string>{a});
}

TEST(SingleInstance, FilesWaitWhileNoReceiverIsSet) {
  TShellSetup s;
  TSingleInstance first(s.Runtime);
  // Start with no names locks and serves, but no receiver is set yet.
  ASSERT_EQ(first.Start({}), TSingleInstance::srFirst);
  // Neither file exists. The second start still sends the names made absolute and normalised
  // against its folder, so "sub/../two.bmp" becomes two.bmp in the setup folder.
  auto second = s.Start({"one.bmp", "sub/../two.bmp"});
  ASSERT_TRUE(SpinUntil([&] { return second->state() == QProcess::NotRunning; }));
  EXPECT_EQ(second->exitCode(), 0);
  QStringList got;
  // Names that arrived before a receiver was set are held, then delivered all at once when
  // SetReceiver is called.
  first.SetReceiver([&](const QStringList& files) { got += files; });
  EXPECT_EQ(got, QStringList({Q(s.File("one.bmp")), Q(s.File("two.bmp"))}));
}

TEST(SingleInstance, FilesWaitWhileTheWindowIsBusy) {
  THandOver h;
  const std::string a = h.s.Image("a.bmp"), b = h.s.Image("b.bmp");
  // b arrives while a is being added, when the window takes nothing.
  QTimer::singleShot(0, h.feeder, [&] {
    EXPECT_TRUE(h.w.Busy());
    h.feeder->Add({Q(b)});
  });
  h.feeder->Add({Q(a)});
  EXPECT_TRUE(SpinUntil([&] { return h.feeder->Waiting() == 0 && !h.w.Busy(); }));
  EXPECT_EQ(ListedPaths(h.w), (std::vector<std::string>{a, b}));
}

// The head of a message announcing `length` bytes of names.
QByteArray Header(quint32 length) {
  // The magic "VLM1" followed by `length` in four big-endian bytes. For example, 7 gives 00 00 00
  // 07, 12 bytes in all.
  QByteArray h("VLM1", 4);
  for (int shift = 24; shift >= 0; shift -= 8) h += char(length >> shift);
  return h;
}

TEST(SingleInstance, ForeignDataOnTheSocketIsDropped) {
  THandOver h;
  // Here the bytes alone decide, not the time they take.
  h.first.SetStallTimeout(60000);
  ASSERT_TRUE(h.first.Listen());
  const std::string a = h.s.Image("a.bmp");
  struct TCase {
    const char* name;
    QByteArray bytes;
  } const cases[] = {
      {"wrong magic", QByteArray("XXXX\0\0\0\1a", 9)},
      {"announces 4 GiB", QByteArray("VLM1\xff\xff\xff\xff", 8)},
      {"announces a byte over the limit", Header(TSingleInstance::kMaxPayload + 1)},
  };
  for (const TCase& c : cases) {
    QLocalSocket peer;
    peer.connectToServer(h.first.ServerName());
    ASSERT_TRUE(peer.waitForConnected(5000)) << c.name;
    peer.write(c.bytes);
    peer.flush();
    EXPECT_TRUE(SpinUntil([&] { return peer.state() == QLocalSocket::UnconnectedState; }, 10000)) << c.name;
    // A confirmed peer would have a byte to read; none must have come.
    EXPECT_EQ(peer.bytesAvailable(), 0) << c.name << ": no confirmation";
  }
  // The server goes on serving.
  auto second = h.s.Start({Q(a)});
  h.Finish({second.get()});
  EXPECT_EQ(ListedPaths(h.w), std::vector<std::string>{a});
}

// Sets environment variables (null: removes) for a scope; the old values
// come back after.
class TEnvironment {
public:
  // Each variable's old value and whether it was set are saved before it is changed, in the order
  // given. A null value removes the variable.
  TEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      saved_.emplace_back(name, qgetenv(name), qEnvironmentVariableIsSet(name));
      if (value) {
        qputenv(name, value);
      } else {
        qunsetenv(name);
      }
    }
  }
  // Restores every saved variable, removing those that were unset before.
  ~TEnvironment() {
    for (const auto& [name, value, set] : saved_) {
      if (set) {
        qputenv(name, value);
      } else {
        qunsetenv(name);
      }
    }
  }

private:
  // Holds, for each name, the old value and whether the variable existed.
  std::vector<std::tuple<const char*, QByteArray, bool>> saved_;
};

// The fallback folder expected when no usable runtime folder exists: TMPDIR/velmora-<effective
// user id>.
std::string OwnTempFolder(const TShellSetup& s) { return s.Tmp() + "/velmora-" + std::to_string(::geteuid()); }

// --- The folder ---------------------------------------------------------------------

TEST(SingleFolder, WithoutRuntimeFolderAPrivateOneIsMadeInTheTemporaryFolder) {
  TShellSetup s;
  const std::string own = OwnTempFolder(s);
  const std::string loose = s.File("loose"), link = s.File("link"), runtime = s.Runtime.toStdString();
  fs::create_directory(loose);
  // Mode 0777: a runtime folder open to everyone must be passed over in favour of the private
  // fallback.
  fs::permissions(loose, fs::perms::all, fs::perm_options::replace);
  // A link to the private runtime folder is also passed over, even though its target would
  // qualify.
  fs::create_directory_symlink(s.Runtime.toStdString(), link);
  struct TCase {
    const char* name;
    const char* runtime;  // XDG_RUNTIME_DIR, null for none
    QString expected;
  } const cases[] = {
      {"no runtime folder", nullptr, Q(own)},
      {"runtime folder open to all", loose.c_str(), Q(own)},
      {"runtime folder is a link", link.c_str(), Q(own)},
      {"private runtime folder", runtime.c_str(), s.Runtime},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets TMPDIR and XDG_RUNTIME_DIR for this case only; the next case starts from the restored
    // environment.
    TEnvironment env{{"TMPDIR", s.Tmp().c_str()}, {"XDG_RUNTIME_DIR", c.runtime}};
    TSingleInstance single;
    EXPECT_EQ(single.Folder(), c.expected);
    EXPECT_TRUE(single.FolderProblem().isEmpty()) << single.FolderProblem().toStdString();
    EXPECT_TRUE(single.LockPath().startsWith(c.expected + "/"));
    EXPECT_TRUE(single.ServerName().startsWith(c.expected + "/"));
    // In each case the chosen folder must actually hold a lock and a listening socket, not just be
    // named.
    ASSERT_TRUE(single.TryLock());
    EXPECT_TRUE(single.Listen());
  }
  struct stat st {};
  // lstat does not follow links, so the checks see the fallback itself. It must be a real
  // directory, mode 0700 and owned by this user.
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(SingleFolder, FolderThatIsNotPrivateIsNotUsed) {
  TShellSetup s;
  const std::string own = OwnTempFolder(s);
  const std::string target = s.File("target");
  struct TCase {
    const char* name;
    // Builds the bad fallback folder for one case before TSingleInstance looks at it.
    std::function<void()> make;
    bool needsRoot;
  } const cases[] = {
      {"another user's",
       [&] {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
         // Hands the folder to another user and group; only root may do this, hence needsRoot.
         ASSERT_EQ(::chown(own.c_str(), 12345, 12345), 0);
       },
       true},
      {"open to the group",
       [&] {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                         fs::perm_options::replace);
       },
       false},
      {"open to all, sticky",
       [&] {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
       },
       false},
      {"a link to a private folder",
       [&] {
         fs::create_directory(target);
         fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(target, own);
       },
       false},
      {"a file", [&] { WriteFileBytes(own, "x", 1); }, false},
  };
  const std::string a = s.Image("a.bmp");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The other-user case is skipped when not running as root.
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Clears what the previous case left, so each case meets only its own kind of bad folder.
    fs::remove_all(own);
    fs::remove_all(target);
    c.make();
    TEnvironment env{{"TMPDIR", s.Tmp().c_str()}, {"XDG_RUNTIME_DIR", nullptr}};
    TSingleInstance single;
    // In every case the folder is refused up front, and all later steps fail instead of using it.
    // Start gives srUnlocked and hands no files over.
    EXPECT_FALSE(single.FolderProblem().isEmpty());
    EXPECT_FALSE(single.TryLock());
    EXPECT_TRUE(single.LockUnusable());
    EXPECT_FALSE(single.Listen());
    EXPECT_FALSE(single.SendFiles({Q(a)}, 1000));
    EXPECT_EQ(single.Start({Q(a)}, 1000), TSingleInstance::srUnlocked);
    // Nothing was made there: no lock, no socket.
    for (const std::string& folder : {own, target}) {
      // The bad folder and the link's target must stay empty: no lock file and no socket were
      // created.
      EXPECT_TRUE(!fs::is_directory(folder) || fs::is_empty(folder)) << folder;
    }
  }
  // A folder given for the lock is held to the same rule.
  fs::permissions(s.Runtime.toStdString(), fs::perms::group_exec, fs::perm_options::add);
  TSingleInstance given(s.Runtime);
  EXPECT_FALSE(given.TryLock());
  EXPECT_TRUE(given.LockUnusable());
}

TEST(SingleFolder, SecondStartFindsTheFirstInThePrivateFolder) {
  TShellSetup s;
  // Both sides use the private fallback under the same TMPDIR: this process through TEnvironment,
  // the child through Start.
  s.NoRuntimeFolder = true;
  const std::string a = s.Image("a.bmp");
  TEnvironment env{{"TMPDIR", s.Tmp().c_str()}, {"XDG_RUNTIME_DIR", nullptr}};
  TSingleInstance first;
  ASSERT_EQ(first.Start({}), TSingleInstance::srFirst);
  QStringList got;
  first.SetReceiver([&](const QStringList& files) { got += files; });
  auto second = s.Start({"a.bmp"});
  ASSERT_TRUE(SpinUntil([&] { return second->state() == QProcess::NotRunning; }));
  // The child's output is shown if it failed to reach the first instance.
  EXPECT_EQ(second->exitCode(), 0) << second->readAll().toStdString();
  EXPECT_EQ(got, QStringList{Q(a)});
}

// --- Peers of another user -----------------------------------------------------------

// Waits for a forked child and returns its exit code (-1 when it did not
// exit normally), running the event loop meanwhile so the child can be
// served.
int WaitChild(pid_t pid) {
  // Polls with WNOHANG while running the event loop, since the child may need this process to
  // serve it. After 60 s the child is killed and reaped, and -1 is returned.
  int status = 0;
  pid_t r = 0;
  SpinUntil([&] { return (r = ::waitpid(pid, &status, WNOHANG)) != 0; }, 60000);
  if (r != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a forked child: act as another user, yet reach the private folder.
// The kernel gives a peer the effective user id; paths go by the file
// system user id.
void BecomeAnotherUser() {
  // Exits with 90 when the switch fails, which WaitChild reports as that exit code. setfsuid(0)
  // keeps file access as root, so the child can still reach the 0700 folder while the socket peer
  // is seen as another user.
  if (::seteuid(65534) != 0) ::_exit(90);
  ::setfsuid(0);
}

// The zero-initialised address keeps a terminating null: at most sizeof sun_path - 1 bytes are
// copied, and a longer name is cut.
sockaddr_un Address(const QString& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray path = QFile::encodeName(name);
  std::memcpy(address.sun_path, path.constData(), std::min<size_t>(path.size(), sizeof address.sun_path - 1));
  return address;
}

// Reads what comes within `ms`: the byte count, 0 when the other end
// closed (also with a reset), or -1 on a timeout.
ssize_t ReadWithin(int fd, char* buffer, size_t size, int ms) {
  // A poll that times out or fails gives -1. A read error such as a reset counts as the peer
  // closing and gives 0.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return std::max<ssize_t>(::read(fd, buffer, size), 0);
}

TEST(SinglePeer, WindowTakesNoNamesFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TShellSetup s;
  TSingleInstance first(s.Runtime);
  ASSERT_EQ(first.Start({}), TSingleInstance::srFirst);
  QStringList got;
  first.SetReceiver([&](const QStringList& files) { got += files; });
  const sockaddr_un address = Address(first.ServerName());
  // The header announces 7 bytes, and the name "/x.bmp" plus its terminating null is exactly 7
  // bytes.
  QByteArray message = Header(7) + QByteArray("/x.bmp\0", 7);

  // 0: confirmed; 1: closed unconfirmed; 2: no answer.
  const pid_t child = ::fork();
  // The child never returns into the test: every path ends in _exit with a code the parent reads.
  // Code 91 means it could not connect.
  ASSERT_GE(child, 0);
  if (child == 0) {
    BecomeAnotherUser();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(91);
    if (::write(fd, message.constData(), size_t(message.size())) != message.size()) ::_exit(1);
    char ack = 0;
    const ssize_t n = ReadWithin(fd, &ack, 1, 10000);
    ::_exit(n < 0 ? 2 : n == 1 && ack == 'K' ? 0 : 1);
  }
  // Exit code 1: the server closed the connection without confirming.
  EXPECT_EQ(WaitChild(child), 1);
  // Gives the server 200 ms more to deliver anything it wrongly accepted before checking.
  SpinUntil([] { return false; }, 200);
  EXPECT_TRUE(got.isEmpty());
  // The refused connection must not stay counted.
  EXPECT_EQ(first.Connections(), 0);
}

TEST(SinglePeer, StartHandsNoNamesToAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TShellSetup s;
  // The lock is held; the socket is served by another user.
  TSingleInstance holder(s.Runtime);
  // The lock is held, but this process never listens. The socket path is left free for the child
  // to bind.
  ASSERT_TRUE(holder.TryLock());
  const sockaddr_un address = Address(holder.ServerName());
  // ready: the child tells the parent it is listening. report: one byte per connection. stop: the
  // parent closes its write end to end the child. Each side closes the pipe ends it does not use,
  // so the parent's close of stop[1] is the last writer and the child's poll sees the hangup.
  int ready[2], report[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Serves until told to stop; reports per connection whether any byte
    // came ('D') or none ('E'), and confirms whatever came.
    BecomeAnotherUser();
    ::close(stop[1]);
    ::unlink(address.sun_path);
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (server < 0 || ::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 8) != 0)
      ::_exit(91);
    if (::write(ready[1], "r", 1) != 1) ::_exit(92);
    for (;;) {
      pollfd p[2] = {{server, POLLIN, 0}, {stop[0], POLLIN, 0}};
      // Exits on a 60 s timeout, a poll error, or any event on the stop pipe.
      if (::poll(p, 2, 60000) <= 0 || p[1].revents) ::_exit(0);
      const int peer = ::accept(server, nullptr, nullptr);
      if (peer < 0) continue;
      char buffer[256];
      const ssize_t n = ReadWithin(peer, buffer, sizeof buffer, 2000);
      // Confirms with 'K' only when at least one byte arrived.
      if (n > 0 && ::write(peer, "K", 1) != 1) ::_exit(93);
      if (::write(report[1], n > 0 ? "D" : "E", 1) != 1) ::_exit(94);
      ::close(peer);
    }
  }
  ::close(ready[1]);
  ::close(report[1]);
  ::close(stop[0]);
  char c = 0;
  // Sending starts only after the child has reported that it is listening.
  ASSERT_EQ(ReadWithin(ready[0], &c, 1, 10000), 1);

  const std::string a = s.Image("a.bmp");
  TSingleInstance second(s.Runtime);
  bool foreign = false;
  // SendFiles sees a server owned by another user. It reports that through `foreign` and fails
  // without writing a byte, so the child reports 'E'.
  EXPECT_FALSE(second.SendFiles({Q(a)}, 5000, &foreign));
  EXPECT_TRUE(foreign);
  EXPECT_EQ(ReadWithin(report[0], &c, 1, 10000), 1);
  EXPECT_EQ(c, 'E') << "names went to another user";
  // The whole start gives up at once and runs alone.
  EXPECT_EQ(second.Start({Q(a)}, 15000), TSingleInstance::srForeign);
  EXPECT_EQ(ReadWithin(report[0], &c, 1, 10000), 1);
  EXPECT_EQ(c, 'E') << "names went to another user";

  ::close(stop[1]);
  EXPECT_EQ(WaitChild(child), 0);
  ::close(ready[0]);
  ::close(report[0]);
}

// --- Limits -----------------------------------------------------------------------------

TEST(SingleLimits, HalfSentMessagesHoldAtMostTheLimit) {
  THandOver h;
  ASSERT_TRUE(h.first.Listen());
  // Four more connections than the server may hold.
  const int n = TSingleInstance::kMaxConnections + 4;
  const qint64 each = TSingleInstance::kMaxPayload - 1;
  // Each announces the largest message and leaves its last byte out.
  const QByteArray message = Header(TSingleInstance::kMaxPayload) + QByteArray(each, 'a');
  std::vector<std::unique_ptr<QLocalSocket>> peers;
  for (int i = 0; i < n; ++i) {
    peers.push_back(std::make_unique<QLocalSocket>());
    peers.back()->connectToServer(h.first.ServerName());
    ASSERT_TRUE(peers.back()->waitForConnected(5000));
    peers.back()->write(message);
  }
  // The most bytes the server may ever hold: the full header and payload for each allowed
  // connection.
  const qint64 limit = qint64(TSingleInstance::kMaxConnections) * (8 + TSingleInstance::kMaxPayload);
  qint64 most = 0;
  auto dropped = [&] {
    return std::count_if(peers.begin(), peers.end(),
                         [](const auto& p) { return p->state() == QLocalSocket::UnconnectedState; });
  };
  // The server takes what it may: the first few whole, the rest refused.
  EXPECT_TRUE(SpinUntil([&] {
    // Records the highest buffered amount seen while waiting, so a short overshoot would be
    // caught.
    most = std::max(most, h.first.BufferedBytes());
    // Waits until exactly the 4 extra peers are dropped and the kept connections hold every byte
    // sent, 8 + kMaxPayload - 1 each.
    return dropped() == n - TSingleInstance::kMaxConnections &&
           h.first.BufferedBytes() == TSingleInstance::kMaxConnections * (8 + each);
  }, 30000)) << dropped() << " dropped, " << h.first.BufferedBytes() << " bytes held";
  EXPECT_LE(most, limit);
  EXPECT_EQ(h.first.Connections(), TSingleInstance::kMaxConnections);
  // None of the half-sent messages may be confirmed.
  for (const auto& p : peers) EXPECT_EQ(p->bytesAvailable(), 0) << "nothing was confirmed";

  // Once they go, a start is served again.
  peers.clear();
  EXPECT_TRUE(SpinUntil([&] { return h.first.Connections() == 0; }, 10000));
  EXPECT_EQ(h.first.BufferedBytes(), 0);
  const std::string a = h.s.Image("a.bmp");
  auto second = h.s.Start({Q(a)});
  h.Finish({second.get()});
  EXPECT_EQ(ListedPaths(h.w), std::vector<std::string>{a});
}

TEST(SingleLimits, StalledConnectionsAreDropped) {
  THandOver h;
  // A 300 ms stall limit makes the test fast. Each peer below sends too little to finish a
  // message.
  h.first.SetStallTimeout(300);
  ASSERT_TRUE(h.first.Listen());
  // Three stalls: no bytes at all, part of the magic, and a header announcing 100 bytes followed
  // by only 40.
  const QByteArray cases[] = {QByteArray(), QByteArray("VLM"), Header(100) + QByteArray(40, 'a')};
  std::vector<std::unique_ptr<QLocalSocket>> peers;
  for (const QByteArray& bytes : cases) {
    peers.push_back(std::make_unique<QLocalSocket>());
    peers.back()->connectToServer(h.first.ServerName());
    ASSERT_TRUE(peers.back()->waitForConnected(5000));
    peers.back()->write(bytes);
  }
  EXPECT_TRUE(SpinUntil([&] {
    return std::all_of(peers.begin(), peers.end(),
                       [](const auto& p) { return p->state() == QLocalSocket::UnconnectedState; });
  }, 10000));
  // The server must also drop its count of connections, not just close the sockets.
  EXPECT_TRUE(SpinUntil([&] { return h.first.Connections() == 0; }, 10000));
}

TEST(SingleLimits, LongListGoesInSeveralMessagesInOrder) {
  TShellSetup s;
  TSingleInstance first(s.Runtime);
  ASSERT_EQ(first.Start({}), TSingleInstance::srFirst);
  QStringList got;
  first.SetReceiver([&](const QStringList& files) { got += files; });
  // More than one message can carry.
  QStringList names;
  qint64 bytes = 0;
  // Names are padded to 120 characters, and each counts one more for its separator, so 121 bytes
  // apiece. The loop stops once the total passes one and a half payloads, so the list cannot fit
  // in one message.
  for (int i = 0; bytes <= TSingleInstance::kMaxPayload * 3 / 2; ++i) {
    names << QStringLiteral("/pictures/%1/%2.png").arg(i % 97).arg(i).leftJustified(120, QLatin1Char('x'));
    bytes += names.back().size() + 1;
  }
  bool sent = false;
  // SendFiles blocks until it is confirmed, and this same process serves the socket from the main
  // thread. Sending therefore has to run on another thread.
  std::thread sender([&] { sent = first.SendFiles(names, 60000); });
  EXPECT_TRUE(SpinUntil([&] { return got.size() >= names.size(); }, 60000));
  sender.join();
  EXPECT_TRUE(sent);
  // Several messages must arrive with every name, in the order sent.
  EXPECT_TRUE(got == names);
}

TEST(SingleInstance, FolderAtStartAddsItsPictures) {
  THandOver h;
  fs::create_directory(h.s.dir.Path() / "album");
  const std::string p = h.s.Image("album/p.bmp");
  h.s.Image("loose.bmp");
  // A folder given to the feeder adds the pictures inside it only; loose.bmp beside the folder
  // stays out.
  h.feeder->Add({Q(h.s.File("album"))});
  EXPECT_EQ(ListedPaths(h.w), std::vector<std::string>{p});
}

// --- Drops from the file manager --------------------------------------------------------

// Drags `names` over `target` and drops them; true when the target took the
// drag.
bool DropFiles(QWidget* target, const std::vector<std::string>& names) {
  // Sends the drag-enter event and then the drop directly to the widget, with no real drag. The
  // drop is sent even when the enter was refused, so a widget that ignores its refusal would still
  // show up.
  QMimeData data;
  QList<QUrl> urls;
  for (const std::string& n : names) urls << QUrl::fromLocalFile(Q(n));
  data.setUrls(urls);
  const QPoint at(10, 10);
  QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  const bool accepted = enter.isAccepted();
  QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  // Lets any work queued by the drop run before the caller looks at the grid.
  QCoreApplication::processEvents();
  return accepted;
}

struct TDropSetup {
  TShellSetup s;
  TShellWindow w{s.Paths};
  TDropSetup() { IEInitializeImageIO(); }
};

TEST(ShellDrop, OnlyPicturesArriveSorted) {
  TDropSetup d;
  // Files are dropped as b, text, a. Only the two pictures must arrive, sorted by name.
  const std::string b = d.s.Image("b.bmp"), a = d.s.Image("a.bmp");
  WriteFileBytes(d.s.File("notes.txt"), "text", 4);
  EXPECT_TRUE(DropFiles(d.w.Grid().viewport(), {b, d.s.File("notes.txt"), a}));
  EXPECT_EQ(ListedPaths(d.w), (std::vector<std::string>{a, b}));
  // The preview is not refreshed after the drop.
  EXPECT_EQ(d.w.Previews, 0) << "a drop leaves the page preview alone";
}

TEST(ShellDrop, OnlyTheGridTakesDrops) {
  TDropSetup d;
  const std::string a = d.s.Image("a.bmp");
  // Text fields take dropped text as text fields do; nothing else but the
  // grid takes a drop at all.
  for (QWidget* c : d.w.findChildren<QWidget*>()) {
    // Every widget except the grid, its viewport and text fields must refuse drops.
    if (c != &d.w.Grid() && c != d.w.Grid().viewport() && !qobject_cast<QLineEdit*>(c)) {
      EXPECT_FALSE(c->acceptDrops()) << c->objectName().toStdString();
    }
  }
  EXPECT_FALSE(d.w.acceptDrops());
  // Drops onto a label, a text field, the grid's panel and the window itself must add nothing to
  // the grid.
  for (const char* name : {"LabelInfo", "EditTitle", "PanelGrid"}) DropFiles(d.w.findChild<QWidget*>(name), {a});
  DropFiles(&d.w, {a});
  EXPECT_EQ(d.w.Grid().Count(), 0);
}

TEST(ShellDrop, LongNamesArriveWhole) {
  TDropSetup d;
  // Deeper than the 255 characters a name was once cut to.
  fs::path folder = d.s.dir.Path();
  // Four nested folders of 80 characters each make the path well over 300 characters.
  for (int i = 0; i < 4; ++i) folder /= std::string(80, char('a' + i));
  fs::create_directories(folder);
  // The picture is named relative to the setup folder; Image returns the full path that is
  // compared below.
  const std::string name = d.s.Image(fs::relative(folder / "picture.bmp", d.s.dir.Path()).string());
  ASSERT_GT(name.size(), 300u);
  DropFiles(d.w.Grid().viewport(), {name});
  EXPECT_EQ(ListedPaths(d.w), std::vector<std::string>{name});
}

TEST(ShellDrop, FolderAddsItsPictures) {
  TDropSetup d;
  fs::create_directory(d.s.dir.Path() / "shots");
  const std::string one = d.s.Image("shots/1.bmp"), two = d.s.Image("shots/2.bmp");
  WriteFileBytes(d.s.File("shots/readme.txt"), "x", 1);
  // Dropping a folder adds its pictures in name order and skips the text file.
  DropFiles(d.w.Grid().viewport(), {d.s.File("shots")});
  EXPECT_EQ(ListedPaths(d.w), (std::vector<std::string>{one, two}));
}

TEST(ShellDrop, DragOfNoFilesIsRefused) {
  TDropSetup d;
  QMimeData data;
  // Plain text without any file URLs must be refused at drag-enter.
  data.setText("just text");
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(d.w.Grid().viewport(), &enter);
  EXPECT_FALSE(enter.isAccepted());
}

// --- Folder picker, documents, help -----------------------------------------------------

TEST(FolderPicker, OpensAtTheLastFolderWhenItExists) {
  TDropSetup d;
  fs::create_directory(d.s.dir.Path() / "last");
  struct TCase {
    QString folder;
    bool expectThere;
  } cases[] = {{Q(d.s.File("last")), true}, {Q(d.s.File("gone")), false}};
  for (const TCase& c : cases) {
    QString seen;
    // The timer fires inside AskFolder's modal dialog loop. It waits for the dialog to appear,
    // records the folder it opened at, and cancels it, so AskFolder returns empty.
    QTimer::singleShot(0, [&] {
      SpinUntil([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; }, 5000);
      if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        seen = dialog->directory().absolutePath();
        dialog->reject();
      }
    });
    EXPECT_TRUE(d.w.AskFolder(c.folder).isEmpty());
    if (c.expectThere) {
      EXPECT_EQ(seen, c.folder);
    } else {
      // For a folder that does not exist, the dialog still opens somewhere, just not at the
      // missing path.
      EXPECT_FALSE(seen.isEmpty());
      EXPECT_NE(seen, c.folder);
    }
  }
}

struct TOpenCatcher {
  std::vector<QUrl> opened;
  // Records each URL that would be opened and reports success, so no real browser or viewer
  // starts.
  TOpenCatcher() {
    SetOpenUrlHook([this](const QUrl& u) {
      opened.push_back(u);
      return true;
    });
  }
  // Removes the hook so later tests open URLs normally again.
  ~TOpenCatcher() { SetOpenUrlHook(nullptr); }
};

TEST(OpenDocument, FilesAndAddressesTrimmedEmptyIgnored) {
  TempDir dir;
  const std::string file = dir.File("page one.htm");
  WriteFileBytes(file, "<p>", 3);
  TOpenCatcher c;
  // A name of only spaces opens nothing and returns false. The later count of two shows nothing
  // was recorded for it.
  EXPECT_FALSE(OpenDocument("   "));
  // Spaces around the file name are trimmed before it becomes a file URL.
  EXPECT_TRUE(OpenDocument(Q("  " + file + " ")));
  EXPECT_TRUE(OpenDocument("https://example.org/guide"));
  ASSERT_EQ(c.opened.size(), 2u);
  EXPECT_EQ(c.opened[0], QUrl::fromLocalFile(Q(file)));
  EXPECT_EQ(c.opened[1], QUrl("https://example.org/guide"));
}

TEST(Help, ButtonOpensTheGuideOfTheLanguage) {
  TShellSetup s;
  fs::create_directories(s.dir.Path() / "share" / "velmora" / "help");
  fs::create_directory(s.dir.Path() / "bin");
  for (const char* page : {"English.html", "Chinese.html"})
    WriteFileBytes((s.dir.Path() / "share" / "velmora" / "help" / page).string(), "<p>", 3);
  // The installed layout: bin/velmora and share/velmora/help.
  const QString bin = Q((s.dir.Path() / "bin").string());
  const QString shared = Q((s.dir.Path() / "share" / "velmora" / "help").string());
  // With a bin folder, the help page is looked up in ../share/velmora/help.
  EXPECT_EQ(HelpPagePath(bin, "Chinese"), shared + "/Chinese.html");
  EXPECT_EQ(HelpPagePath(bin, "English"), shared + "/English.html");
  // The language name is matched exactly; an unknown name such as "chinese" falls back to the
  // English page.
  EXPECT_EQ(HelpPagePath(bin, "chinese"), shared + "/English.html") << "only the exact name";
  // Without the share/velmora/help layout beside the program folder, no page is found.
  EXPECT_TRUE(HelpPagePath(s.Paths.ExeFolder, "English").isEmpty());

  s.Paths.ExeFolder = bin;
  for (const char* language : {"English", "Chinese"}) {
    // The language comes from the settings file each window reads when built. The help button must
    // open that language's page.
    const std::string ini = std::string("[LANGUAGE]\nDefault=") + language + "\n";
    WriteFileBytes(s.File("Options.ini"), ini.data(), ini.size());
    TShellWindow w(s.Paths);
    ASSERT_EQ(w.CurrentLanguage(), language);
    TOpenCatcher c;
    w.findChild<TPictureButton*>("BtnHelp")->click();
    ASSERT_EQ(c.opened.size(), 1u);
    EXPECT_EQ(c.opened[0], QUrl::fromLocalFile(shared + "/" + language + ".html"));
  }
}

// The shipped guides name every control of the window and every format the
// program reads.
TEST(Help, ShippedGuidesCoverControlsAndFormats) {
  IEInitializeImageIO();
  const fs::path help = fs::path(VELMORA_SOURCE_DIR) / "data" / "help";
  for (const char* page : {"English.html", "Chinese.html"}) {
    QFile f(Q((help / page).string()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << page;
    // The page is lowered, so the extensions and control ids below are searched in lower case.
    const QString text = QString::fromUtf8(f.readAll()).toLower();
    const TIEFileFormats& formats = IEFileFormats();
    for (int i = 0; i < formats.Count(); ++i) {
      for (const QString& ext : Q(formats[i].ExtensionList).split(';', Qt::SkipEmptyParts)) {
        const QString e = ext.trimmed().toLower();
        // Only extensions the program actually loads must be named in the guides.
        if (!IsLoadableFile(("x." + e).toStdString(), false)) continue;
        // The extension must be followed by a space or a tag, so ".tif" inside ".tiff" does not
        // count.
        EXPECT_TRUE(text.contains("." + e + " ") || text.contains("." + e + "<")) << page << " lacks ." << e.toStdString();
      }
    }
    for (const char* id : {"btnopenfiles", "btnopenfolder", "btnconvert", "btnhelp", "comboboxsize", "checkboxhor",
                           "spineditscale", "spineditwidth", "spineditmargin", "comboboxpos", "btnprev",
                           "comboboxcop", "spineditquality", "edittitle", "editauthor", "editsubject",
                           "editkeywords", "iemview", "labellanguage", "pm_pro", "pm_prev", "pm_delsel"})
      EXPECT_TRUE(text.contains(QStringLiteral("id=\"%1\"").arg(id))) << page << " lacks " << id;
  }
}

// --- Properties -------------------------------------------------------------------------

TEST(Properties, BoxShowsFileAndPictureFacts) {
  if (!QFileInfo::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick missing";
  IEInitializeImageIO();
  TempDir dir;
  const std::string tif = dir.File("two pages.tif");
  // ImageMagick writes an uncompressed two-page TIFF of 30x20 at 150 dpi, which gives the facts
  // checked below.
  ASSERT_EQ(std::system(("/usr/bin/convert -size 30x20 xc:red xc:blue -units PixelsPerInch -density 150 "
                         "-compress none " + testsupport::Quote(tif)).c_str()), 0);
  TIniFile none;
  // The same empty settings object is passed for both settings arguments.
  TFrmProperties box(nullptr, none, none);
  box.ShowEntry(MakeImageEntry(tif, 1), QSize());
  EXPECT_EQ(box.NameText(), "two pages.tif");
  EXPECT_EQ(box.FolderText(), Q(dir.Path().string()));
  EXPECT_EQ(box.PathText(), Q(tif));
  EXPECT_EQ(box.FramesText(), "2");
  EXPECT_EQ(box.PictureSizeText(), QString::fromUtf8("30 × 20"));
  EXPECT_EQ(box.ResolutionText(), QString::fromUtf8("150 × 150 dpi"));
  EXPECT_TRUE(box.FormatText().contains("TIFF", Qt::CaseInsensitive)) << box.FormatText().toStdString();
  EXPECT_NE(box.ModifiedText(), "-");

  // A file gone since it was listed: dashes, no crash.
  box.ShowEntry(MakeImageEntry(dir.File("gone.tif"), 0), QSize());
  for (const QString& t : {box.BytesText(), box.ModifiedText(), box.FramesText(), box.ResolutionText(),
                           box.PictureSizeText()})
    EXPECT_EQ(t, "-");
}

}  // namespace
