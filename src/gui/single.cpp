#include "single.h"

#include <fcntl.h>
#include <sys/file.h>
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
// Names are short; a peer that announces more is not one of ours.
constexpr quint32 kMaxPayload = 64u << 20;
constexpr char kAck = 'K';

TInfoBoxHook& InfoBoxHook() {
  static TInfoBoxHook hook;
  return hook;
}

TOpenUrlHook& OpenUrlHook() {
  static TOpenUrlHook hook;
  return hook;
}

QString DefaultRuntimeFolder() {
  const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty() && QFileInfo(xdg).isDir()) return xdg;
  return QStringLiteral("/tmp");
}

}  // namespace

// --- The lock and the socket -------------------------------------------------------

TSingleInstance::TSingleInstance(const QString& runtimeFolder, QObject* parent) : QObject(parent) {
  const QString folder = runtimeFolder.isEmpty() ? DefaultRuntimeFolder() : runtimeFolder;
  const QString base = QStringLiteral("%1/%2-%3").arg(folder, QString::fromLatin1(kLockName)).arg(::getuid());
  lockPath_ = base + QStringLiteral(".lock");
  serverName_ = base + QStringLiteral(".socket");
}

TSingleInstance::~TSingleInstance() {
  // The socket goes first: a start that connects after this finds no one
  // and then takes the lock, instead of handing files to an instance that
  // is ending.
  if (server_) server_->close();
  delete server_;
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool TSingleInstance::TryLock() {
  if (lockFd_ >= 0) return true;
  const QByteArray path = QFile::encodeName(lockPath_);
  // /tmp is shared: never follow a link planted there, and use only a file
  // of our own.
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    unusable_ = true;
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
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

void TSingleInstance::OnNewConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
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
  if (std::memcmp(header.constData(), kMagic, 4) != 0 || length > kMaxPayload) {
    socket->abort();
    return;
  }
  if (socket->bytesAvailable() < qint64(kHeader) + length) return;
  socket->read(kHeader);
  const QByteArray payload = socket->read(length);
  socket->setProperty("velmoraDone", true);
  QStringList files;
  qsizetype start = 0;
  while (start < payload.size()) {
    qsizetype end = payload.indexOf('\0', start);
    if (end < 0) end = payload.size();
    if (end > start) files << QFile::decodeName(payload.mid(start, end - start));
    start = end + 1;
  }
  // Confirmed before they are added: adding may take long, and the sender
  // only waits for the hand-over.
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

bool TSingleInstance::SendFiles(const QStringList& files, int waitMs) const {
  QByteArray payload;
  for (const QString& f : files) {
    const QByteArray name = QFile::encodeName(f);
    if (name.isEmpty() || name.contains('\0')) continue;
    payload += name;
    payload += '\0';
  }
  if (quint64(payload.size()) > kMaxPayload) return false;
  QByteArray message(kMagic, 4);
  char length[4];
  qToBigEndian<quint32>(quint32(payload.size()), length);
  message.append(length, 4);
  message += payload;

  QElapsedTimer clock;
  clock.start();
  auto left = [&] { return int(std::max<qint64>(0, waitMs - clock.elapsed())); };
  QLocalSocket socket;
  socket.connectToServer(serverName_);
  if (!socket.waitForConnected(left())) return false;
  socket.write(message);
  while (socket.bytesToWrite() > 0)
    if (!socket.waitForBytesWritten(left())) return false;
  while (socket.bytesAvailable() < 1)
    if (!socket.waitForReadyRead(left())) return false;
  char ack = 0;
  return socket.read(&ack, 1) == 1 && ack == kAck;
}

TSingleInstance::TStartResult TSingleInstance::Start(const QStringList& files, int timeoutMs) {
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
      std::fprintf(stderr, "velmora: cannot use the lock %s; running without it\n", qPrintable(lockPath_));
      return srUnlocked;
    }
    if (files.isEmpty()) return srAlreadyRunning;
    const qint64 left = timeoutMs - clock.elapsed();
    if (left <= 0) return srFailed;
    // The holder may be busy for a moment; a short wait per try keeps the
    // lock checked in case the holder ends meanwhile.
    if (SendFiles(files, int(std::min<qint64>(left, 3000)))) return srHandedOver;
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
