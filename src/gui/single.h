// One running instance per user, and the rest of what the desktop asks of
// the program: a second start hands its files to the first one over a local
// socket, documents open with the desktop's program for them.
//
// The lock is a file in the user's runtime folder held with flock: the
// kernel lets it go when the process ends, however it ends. Its holder is
// the only one that serves the socket, so a socket file left by a dead
// instance may be removed by the next holder.
//
// Another local user must neither receive the files a start hands over nor
// feed names to the window: the folder is used only when it is a real
// folder of this user closed to everyone else, and both ends of every
// connection check that the other runs as the same user.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <vector>

class QLocalServer;
class QLocalSocket;
class QThreadPool;
class QUrl;
class TFrmVelmora;

class TSingleInstance : public QObject {
  Q_OBJECT
public:
  // `runtimeFolder` empty: $XDG_RUNTIME_DIR when it is a private folder of
  // this user, else velmora-<uid> in $TMPDIR (or /tmp), made here with mode
  // 0700 when missing. A folder that is not private (a link, another
  // user's, open to group or others) is not used at all.
  explicit TSingleInstance(const QString& runtimeFolder = QString(), QObject* parent = nullptr);
  ~TSingleInstance() override;

  // The folder, and why it is not used (empty when it is).
  QString Folder() const { return folder_; }
  QString FolderProblem() const { return folderProblem_; }
  // The lock and socket file names in the folder: the lock's name and the
  // user id.
  QString LockPath() const { return lockPath_; }
  QString ServerName() const { return serverName_; }

  // What one connection may send: a message of at most kMaxPayload bytes of
  // names, complete within kStallMs of connecting; longer lists go in
  // several messages. At most kMaxConnections are served at once, so the
  // window never holds more than that many messages.
  static constexpr int kMaxPayload = 4 << 20;
  static constexpr int kMaxConnections = 8;
  static constexpr int kStallMs = 5000;

  // Takes the lock without waiting; true when this process holds it (also
  // when called again). False when another process holds it, or the folder
  // or the lock file cannot be used at all (see LockUnusable).
  bool TryLock();
  bool LockUnusable() const { return unusable_; }
  // Serves the socket; call once the lock is held. Files that arrive wait
  // until a receiver is set.
  bool Listen();
  // Everything received so far and from now on goes to `receiver`, on this
  // object's thread, in arrival order.
  void SetReceiver(std::function<void(const QStringList&)> receiver);

  enum TStartResult {
    srFirst,         // this process holds the lock and serves the socket
    srHandedOver,    // the running instance took the files
    srAlreadyRunning,  // another instance runs and there were no files to hand over
    srFailed,        // another instance runs but did not take the files in time
    srUnlocked,      // no lock could be made: running alone without one
    srForeign        // another user serves the socket: nothing handed over, running alone
  };
  // The whole start: take the lock and serve, or hand `files` (absolute
  // names) to the holder. Until `timeoutMs` runs out a start retries both
  // the lock (the holder may have ended) and the socket (the holder may not
  // serve yet), so a file is only ever reported handed over once the
  // holder has confirmed it.
  TStartResult Start(const QStringList& files, int timeoutMs = 20000);

  // One attempt to hand files to the holder: for each message connect,
  // send, wait for the confirmation. `foreign` tells whether it failed
  // because another user serves the socket. Exposed for tests.
  bool SendFiles(const QStringList& files, int waitMs, bool* foreign = nullptr) const;

  // The serving side's load: connections open, and bytes held from them
  // (buffered, or waiting to be split into names). Exposed for tests.
  int Connections() const { return int(peers_.size()); }
  qint64 BufferedBytes() const;
  // Connections opened from now on are dropped when their message is not
  // complete after `ms`. For tests.
  void SetStallTimeout(int ms) { stallMs_ = ms; }

private:
  enum TSendResult { sdTaken, sdNoAnswer, sdForeign };
  TSendResult SendMessage(const QByteArray& message, int waitMs) const;
  void OnNewConnection();
  void OnReadyRead(QLocalSocket* socket);
  void OnParsed(quint64 ticket, const QStringList& files, qint64 bytes);
  void Deliver(const QStringList& files);

  QString folder_, folderProblem_, lockPath_, serverName_;
  int lockFd_ = -1;
  bool unusable_ = false;
  QLocalServer* server_ = nullptr;
  std::vector<QLocalSocket*> peers_;
  int stallMs_ = kStallMs;
  // Messages are split into names on a pool of one thread, so they come
  // back in arrival order; each waits by its ticket with the connection to
  // confirm to.
  QThreadPool* pool_;
  QHash<quint64, QPointer<QLocalSocket>> parsing_;
  quint64 nextTicket_ = 0;
  qint64 parsingBytes_ = 0;
  QStringList pending_;
  std::function<void(const QStringList&)> receiver_;
};

// Hands files from the command line and from later starts to the window:
// folders add their pictures, the window comes forward. While the window is
// busy the files wait and are tried again, so none is lost.
class TShellFileFeeder : public QObject {
  Q_OBJECT
public:
  explicit TShellFileFeeder(TFrmVelmora& window);
  void Add(const QStringList& files);
  int Waiting() const { return int(waiting_.size()); }

private:
  void Feed();
  TFrmVelmora& window_;
  QStringList waiting_;
  QTimer retry_;
};

// The names a start was given, made absolute against the current folder
// (the running instance has its own).
QStringList AbsoluteFileArguments(const QStringList& arguments);

// The box of a second start without files: "The software is already
// running!" captioned "Information", OK only, no icon. Tests (and the
// VELMORA_MESSAGE_LOG variable, naming a file the box's caption and text are
// appended to) replace the box.
using TInfoBoxHook = std::function<void(const QString& text, const QString& caption)>;
void SetInfoBoxHook(TInfoBoxHook hook);
void ShowAlreadyRunning();

// Opens a file or an address with the desktop's program for it. Blanks
// around the target are trimmed; an empty target does nothing. False when
// the desktop could not open it. Tests catch what would be opened.
bool OpenDocument(const QString& target);
using TOpenUrlHook = std::function<bool(const QUrl& url)>;
void SetOpenUrlHook(TOpenUrlHook hook);

// The user guide for a language: Chinese.html for "Chinese", English.html
// otherwise, from the help folder beside the executable or the installed
// data folder (exeFolder/../share/velmora/help). Empty when missing.
QString HelpPagePath(const QString& exeFolder, const QString& language);
