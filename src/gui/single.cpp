#include "single.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ieformats.h"
#include "imagelist.h"
#include "unitvelmora.h"

namespace {

const char* const kLockName = "NPL4826_Velmora";

// A message: the magic, the payload length (big-endian), then the names as
// file-system bytes, each ended by a NUL, which no Unix name contains.
constexpr char kMagic[4] = {'V', 'L', 'M', '1'};
constexpr int kHeader = 8;
constexpr char kAck = 'K';

TInfoBoxHook& InfoBoxHook() {
  static TInfoBoxHook hook;
  return hook;
}

TOpenUrlHook& OpenUrlHook() {
  static TOpenUrlHook hook;
  return hook;
}

// Why `folder` may not hold the lock and the socket; empty when it may: a
// real folder, not a link, of this user and closed to everyone else.
QString PrivacyProblem(const QString& folder) {
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR) return QStringLiteral("it is a link or not a folder");
    return QString::fromLocal8Bit(std::strerror(e));
  }
  struct stat st {};
  const int r = ::fstat(fd, &st);
  ::close(fd);
  if (r != 0 || !S_ISDIR(st.st_mode)) return QStringLiteral("it is not a folder");
  if (st.st_uid != ::geteuid()) return QStringLiteral("it belongs to user id %1").arg(st.st_uid);
  if ((st.st_mode & 077) != 0)
    return QStringLiteral("other users may use it (mode %1)").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
  return QString();
}

// velmora-<uid> in the temporary folder, made private when we make it. One
// made by someone else is then refused by PrivacyProblem: in a shared
// folder, another user may have made it first.
QString PrivateTempFolder() {
  QString base = qEnvironmentVariable("TMPDIR");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QStringLiteral("/tmp");
  const QString folder = QDir::cleanPath(base) + QStringLiteral("/velmora-%1").arg(::geteuid());
  const QByteArray path = QFile::encodeName(folder);
  if (::mkdir(path.constData(), 0700) == 0) {
    // The umask may have taken bits we need; the folder is ours alone.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::fchmod(fd, 0700);
      ::close(fd);
    }
  }
  return folder;
}

// The user id of the other end of a connected local socket, as it was when
// it connected or started serving; -1 when unknown.
qint64 PeerUid(qintptr fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (fd < 0 || ::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
    return -1;
  return cred.uid;
}

bool PeerIsUs(qintptr fd) { return PeerUid(fd) == qint64(::geteuid()); }

// The names in as few messages as the payload limit allows, in order; at
// least one message, so that a start with no usable name still hears back.
std::vector<QByteArray> EncodeMessages(const QStringList& files) {
  std::vector<QByteArray> payloads(1);
  for (const QString& f : files) {
    const QByteArray name = QFile::encodeName(f);
    // No file name is empty, holds a NUL or comes near the limit.
    if (name.isEmpty() || name.contains('\0') || name.size() >= TSingleInstance::kMaxPayload) continue;
    if (payloads.back().size() + name.size() + 1 > TSingleInstance::kMaxPayload) payloads.emplace_back();
    payloads.back() += name;
    payloads.back() += '\0';
  }
  std::vector<QByteArray> messages;
  for (const QByteArray& payload : payloads) {
    QByteArray message(kMagic, 4);
    char length[4];
    qToBigEndian<quint32>(quint32(payload.size()), length);
    message.append(length, 4);
    message += payload;
    messages.push_back(std::move(message));
  }
  return messages;
}

QStringList DecodeNames(const QByteArray& payload) {
  QStringList files;
  qsizetype start = 0;
  while (start < payload.size()) {
    qsizetype end = payload.indexOf('\0', start);
    if (end < 0) end = payload.size();
    if (end > start) files << QFile::decodeName(payload.mid(start, end - start));
    start = end + 1;
  }
  return files;
}

// Ends a connection on the serving side.
void Drop(QLocalSocket* socket) {
  socket->abort();
  socket->deleteLater();
}

}  // namespace

// --- The lock and the socket -------------------------------------------------------

TSingleInstance::TSingleInstance(const QString& runtimeFolder, QObject* parent)
    : QObject(parent), pool_(new QThreadPool(this)) {
  pool_->setMaxThreadCount(1);
  if (!runtimeFolder.isEmpty()) {
    folder_ = runtimeFolder;
  } else {
    // The runtime folder is private by definition; one that is not falls
    // back to our own under the temporary folder.
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    folder_ = !xdg.isEmpty() && QDir::isAbsolutePath(xdg) && PrivacyProblem(xdg).isEmpty() ? xdg : PrivateTempFolder();
  }
  folderProblem_ = PrivacyProblem(folder_);
  const QString base = QStringLiteral("%1/%2-%3").arg(folder_, QString::fromLatin1(kLockName)).arg(::getuid());
  lockPath_ = base + QStringLiteral(".lock");
  serverName_ = base + QStringLiteral(".socket");
}

TSingleInstance::~TSingleInstance() {
  // No split may report back to an object that is going.
  pool_->clear();
  pool_->waitForDone();
  // The socket goes first: a start that connects after this finds no one
  // and then takes the lock, instead of handing files to an instance that
  // is ending.
  if (server_) server_->close();
  delete server_;
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool TSingleInstance::TryLock() {
  if (lockFd_ >= 0) return true;
  if (!folderProblem_.isEmpty()) {
    unusable_ = true;
    return false;
  }
  const QByteArray path = QFile::encodeName(lockPath_);
  // Never follow a link, and use only a file of our own.
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    unusable_ = true;
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    unusable_ = true;
    return false;
  }
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    unusable_ = !busy;
    return false;
  }
  unusable_ = false;
  lockFd_ = fd;
  return true;
}

bool TSingleInstance::Listen() {
  if (lockFd_ < 0) return false;
  if (server_ && server_->isListening()) return true;
  if (!server_) {
    server_ = new QLocalServer;
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &TSingleInstance::OnNewConnection);
  }
  // Only the lock's holder serves, so a socket file here is a dead one's.
  QLocalServer::removeServer(serverName_);
  return server_->listen(serverName_);
}

void TSingleInstance::SetReceiver(std::function<void(const QStringList&)> receiver) {
  receiver_ = std::move(receiver);
  if (receiver_ && !pending_.isEmpty()) {
    QStringList files;
    files.swap(pending_);
    receiver_(files);
  }
}

qint64 TSingleInstance::BufferedBytes() const {
  qint64 bytes = parsingBytes_;
  for (const QLocalSocket* socket : peers_) bytes += socket->bytesAvailable();
  return bytes;
}

void TSingleInstance::OnNewConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Names only from this user, and from a few at once: a start refused
    // for now tries again.
    if (!PeerIsUs(socket->socketDescriptor()) || int(peers_.size()) >= kMaxConnections) {
      Drop(socket);
      continue;
    }
    peers_.push_back(socket);
    connect(socket, &QObject::destroyed, this,
            [this, socket] { peers_.erase(std::remove(peers_.begin(), peers_.end(), socket), peers_.end()); });
    // Qt reads no further ahead than one whole message.
    socket->setReadBufferSize(kHeader + kMaxPayload);
    auto* deadline = new QTimer(socket);
    deadline->setObjectName(QStringLiteral("deadline"));
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, socket] {
      // The window may have been busy while the rest came.
      OnReadyRead(socket);
      if (!socket->property("velmoraDone").toBool()) Drop(socket);
    });
    deadline->start(stallMs_);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
    // Data may have come with the connection.
    if (socket->bytesAvailable() > 0) OnReadyRead(socket);
  }
}

void TSingleInstance::OnReadyRead(QLocalSocket* socket) {
  if (socket->property("velmoraDone").toBool()) {
    socket->readAll();
    return;
  }
  if (socket->bytesAvailable() < kHeader) return;
  const QByteArray header = socket->peek(kHeader);
  const quint32 length = qFromBigEndian<quint32>(header.constData() + 4);
  if (std::memcmp(header.constData(), kMagic, 4) != 0 || length > quint32(kMaxPayload)) {
    Drop(socket);
    return;
  }
  if (socket->bytesAvailable() < qint64(kHeader) + length) return;
  socket->read(kHeader);
  const QByteArray payload = socket->read(length);
  socket->setProperty("velmoraDone", true);
  if (auto* deadline = socket->findChild<QTimer*>(QStringLiteral("deadline"))) deadline->stop();
  // Splitting a few megabytes of names takes longer than a frame: it runs
  // on the pool, and the sender is confirmed once the names are back.
  const quint64 ticket = ++nextTicket_;
  parsing_.insert(ticket, socket);
  parsingBytes_ += payload.size();
  pool_->start([this, ticket, payload] {
    const QStringList files = DecodeNames(payload);
    const qint64 bytes = payload.size();
    QMetaObject::invokeMethod(this, [this, ticket, files, bytes] { OnParsed(ticket, files, bytes); },
                              Qt::QueuedConnection);
  });
}

void TSingleInstance::OnParsed(quint64 ticket, const QStringList& files, qint64 bytes) {
  parsingBytes_ -= bytes;
  const QPointer<QLocalSocket> socket = parsing_.take(ticket);
  // A sender that has gone unconfirmed tries again or reports failure;
  // taking its names now would list them twice or behind its back.
  if (!socket || socket->state() != QLocalSocket::ConnectedState) {
    if (socket) Drop(socket);
    return;
  }
  socket->write(&kAck, 1);
  socket->flush();
  socket->disconnectFromServer();
  Deliver(files);
}

void TSingleInstance::Deliver(const QStringList& files) {
  if (receiver_) {
    receiver_(files);
  } else {
    pending_ += files;
  }
}

TSingleInstance::TSendResult TSingleInstance::SendMessage(const QByteArray& message, int waitMs) const {
  // Names go nowhere but to a private folder.
  if (!folderProblem_.isEmpty()) return sdNoAnswer;
  QElapsedTimer clock;
  clock.start();
  auto left = [&] { return int(std::max<qint64>(0, waitMs - clock.elapsed())); };
  QLocalSocket socket;
  socket.connectToServer(serverName_);
  if (!socket.waitForConnected(left())) return sdNoAnswer;
  if (!PeerIsUs(socket.socketDescriptor())) return sdForeign;
  socket.write(message);
  while (socket.bytesToWrite() > 0)
    if (!socket.waitForBytesWritten(left())) return sdNoAnswer;
  while (socket.bytesAvailable() < 1)
    if (!socket.waitForReadyRead(left())) return sdNoAnswer;
  char ack = 0;
  return socket.read(&ack, 1) == 1 && ack == kAck ? sdTaken : sdNoAnswer;
}

bool TSingleInstance::SendFiles(const QStringList& files, int waitMs, bool* foreign) const {
  if (foreign) *foreign = false;
  QElapsedTimer clock;
  clock.start();
  for (const QByteArray& message : EncodeMessages(files)) {
    const TSendResult r = SendMessage(message, int(std::max<qint64>(0, waitMs - clock.elapsed())));
    if (r == sdTaken) continue;
    if (foreign) *foreign = r == sdForeign;
    return false;
  }
  return true;
}

TSingleInstance::TStartResult TSingleInstance::Start(const QStringList& files, int timeoutMs) {
  const std::vector<QByteArray> messages = EncodeMessages(files);
  size_t taken = 0;
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    if (TryLock()) {
      if (!Listen())
        std::fprintf(stderr, "velmora: cannot serve %s: %s\n", qPrintable(serverName_),
                     qPrintable(server_ ? server_->errorString() : QString()));
      return srFirst;
    }
    if (unusable_) {
      if (!folderProblem_.isEmpty())
        std::fprintf(stderr, "velmora: not using the folder %s: %s; running alone\n", qPrintable(folder_),
                     qPrintable(folderProblem_));
      else
        std::fprintf(stderr, "velmora: cannot use the lock %s; running without it\n", qPrintable(lockPath_));
      return srUnlocked;
    }
    if (files.isEmpty()) return srAlreadyRunning;
    // Each message is confirmed on its own: a try goes on from the first
    // one not yet taken.
    for (;;) {
      if (taken == messages.size()) return srHandedOver;
      const qint64 left = timeoutMs - clock.elapsed();
      if (left <= 0) return srFailed;
      // The holder may be busy for a moment; a short wait per try keeps
      // the lock checked in case the holder ends meanwhile.
      const TSendResult r = SendMessage(messages[taken], int(std::min<qint64>(left, 3000)));
      if (r == sdForeign) {
        std::fprintf(stderr, "velmora: %s is served by another user; not handing the files over, running alone\n",
                     qPrintable(serverName_));
        return srForeign;
      }
      if (r != sdTaken) break;
      ++taken;
    }
    QThread::msleep(50);
  }
}

QStringList AbsoluteFileArguments(const QStringList& arguments) {
  QStringList files;
  const QDir here = QDir::current();
  for (const QString& a : arguments) {
    if (a.isEmpty()) continue;
    // A file manager may pass addresses of local files.
    const QString name = a.startsWith(QStringLiteral("file://")) ? QUrl(a).toLocalFile() : a;
    if (!name.isEmpty()) files << QDir::cleanPath(here.absoluteFilePath(name));
  }
  return files;
}

// --- Messages and documents ----------------------------------------------------------

void SetInfoBoxHook(TInfoBoxHook hook) { InfoBoxHook() = std::move(hook); }

void ShowAlreadyRunning() {
  const QString text = QStringLiteral("The software is already running!");
  const QString caption = QStringLiteral("Information");
  if (InfoBoxHook()) {
    InfoBoxHook()(text, caption);
    return;
  }
  const QString log = qEnvironmentVariable("VELMORA_MESSAGE_LOG");
  if (!log.isEmpty()) {
    QFile f(log);
    if (f.open(QIODevice::Append)) f.write((caption + QLatin1Char('\t') + text + QLatin1Char('\n')).toUtf8());
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
  box.exec();
}

bool OpenDocument(const QString& target) {
  const QString t = target.trimmed();
  if (t.isEmpty()) return false;
  // Existing files by name; anything else as an address.
  const QUrl url = QFileInfo::exists(t) ? QUrl::fromLocalFile(QFileInfo(t).absoluteFilePath()) : QUrl::fromUserInput(t);
  if (!url.isValid()) return false;
  return OpenUrlHook() ? OpenUrlHook()(url) : QDesktopServices::openUrl(url);
}

void SetOpenUrlHook(TOpenUrlHook hook) { OpenUrlHook() = std::move(hook); }

QString HelpPagePath(const QString& exeFolder, const QString& language) {
  const QString page = language == QStringLiteral("Chinese") ? QStringLiteral("Chinese.html")
                                                               : QStringLiteral("English.html");
  const QString exe = exeFolder.isEmpty() ? QStringLiteral(".") : exeFolder;
  for (const QString& folder : {exe + QStringLiteral("/help"), exe + QStringLiteral("/../share/velmora/help")}) {
    const QFileInfo f(folder + QLatin1Char('/') + page);
    if (f.isFile()) return QDir::cleanPath(f.absoluteFilePath());
  }
  return QString();
}

// --- Files from the file manager ------------------------------------------------------

TShellFileFeeder::TShellFileFeeder(TFrmVelmora& window) : QObject(&window), window_(window) {
  retry_.setSingleShot(true);
  retry_.setInterval(200);
  connect(&retry_, &QTimer::timeout, this, &TShellFileFeeder::Feed);
}

void TShellFileFeeder::Add(const QStringList& files) {
  waiting_ += files;
  Feed();
}

void TShellFileFeeder::Feed() {
  if (waiting_.isEmpty()) return;
  // A window adding files or converting takes no more; they wait here, not
  // dropped as a click would be.
  if (window_.Busy()) {
    retry_.start();
    return;
  }
  QStringList files;
  files.swap(waiting_);
  window_.OpenShellFiles(files);
  if (!waiting_.isEmpty()) retry_.start();
}

// The window's part, kept with the rest of the shell's.

namespace {

// File names from the file manager as the list takes them: a folder stands
// for its pictures; other names pass when `loadableOnly` is off or their
// extension is a loadable format.
std::vector<std::string> ShellFileNames(const QStringList& names, bool loadableOnly) {
  std::vector<std::string> files;
  for (const QString& n : names) {
    const std::string name = QFile::encodeName(n).toStdString();
    if (QFileInfo(n).isDir()) {
      for (std::string& f : ListFolderImages(name)) files.push_back(std::move(f));
    } else if (!loadableOnly || IsLoadableFile(name, false)) {
      files.push_back(name);
    }
  }
  return files;
}

}  // namespace

void TFrmVelmora::OpenShellFiles(const QStringList& names) {
  std::vector<std::string> files = ShellFileNames(names, false);
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
  AddImageFiles(std::move(files));
  UpdateFirstPictureSize();
  RefreshPagePreview();
}

void TFrmVelmora::HandleShellDrop(const QStringList& names) {
  std::vector<std::string> files = ShellFileNames(names, true);
  // Also with nothing kept: the panel shows briefly, as for any drop.
  AddImageFiles(std::move(files));
}
