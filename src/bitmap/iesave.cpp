#include "iesave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "iecore.h"
#include "iestream.h"
#include "ietempfile.h"

namespace {

// Read by a signal handler: the name is complete whenever the flag is set.
char gTempName[PATH_MAX + 1];
std::atomic<bool> gTempNameSet{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void RecordTempName(const std::string& name) {
  if (name.size() > PATH_MAX) return;
  std::memcpy(gTempName, name.c_str(), name.size() + 1);
  gTempNameSet.store(true);
}

void ForgetTempName() { gTempNameSet.store(false); }

// The name as messages show it: in full, so that the user learns where a
// relative name pointed.
std::string Shown(const std::string& target) {
  if (target.empty() || target[0] == '/') return target;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(target, ec);
  return ec ? target : full.string();
}

[[noreturn]] void CannotCreate(const std::string& target, const std::string& reason) {
  throw EIEException("Cannot create file \"" + Shown(target) + "\". " + reason);
}

[[noreturn]] void CannotCreate(const std::string& target, int err) { CannotCreate(target, std::strerror(err)); }

TIEOutputKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return okFile;
  if (S_ISCHR(mode) || S_ISFIFO(mode)) return okStream;
  if (S_ISDIR(mode)) return okFolder;
  return okOther;
}

// The part of a file name that the temporary name repeats: at most 200
// bytes, cut at a character boundary, so the name stays within NAME_MAX.
std::string TempStem(const std::string& base) {
  if (base.size() <= 200) return base;
  size_t n = 200;
  while (n > 0 && (static_cast<uint8_t>(base[n]) & 0xC0) == 0x80) --n;
  return base.substr(0, n);
}

class TDescriptor {
public:
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// Devices and pipes: nothing to rename, so the document is made whole
// elsewhere and only then sent, and a failure sends nothing.
void SaveIntoStream(const std::string& target, const std::function<void(TIEStream&)>& write) {
  int fd;
  do {
    fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) CannotCreate(target, errno);
  TDescriptor out(fd);
  // The name may have been swapped since it was looked at; we opened it
  // without truncating, so a file now in its place is still untouched.
  struct stat st;
  if (::fstat(out.Get(), &st) != 0) CannotCreate(target, errno);
  if (KindOf(st.st_mode) != okStream) CannotCreate(target, "It changed while it was being opened.");

  std::string tempName;
  TIEFileStream document(IECreateTempFile(std::string(), "velmora-save", &tempName), tempName);
  write(document);
  document.Flush();

  const std::string shown = Shown(target);
  std::vector<uint8_t> chunk(1 << 20);
  document.SetPosition(0);
  for (;;) {
    const int64_t got = document.Read(chunk.data(), static_cast<int64_t>(chunk.size()));
    if (got <= 0) break;
    const uint8_t* p = chunk.data();
    size_t left = static_cast<size_t>(got);
    while (left > 0) {
      const ssize_t n = ::write(out.Get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EIEException("Cannot write file \"" + shown + "\": " + std::strerror(n < 0 ? errno : EIO));
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (::close(out.Release()) != 0)
    throw EIEException("Cannot write file \"" + shown + "\": " + std::strerror(errno));
}

}  // namespace

TIEOutputKind IEOutputKind(const std::string& target) {
  struct stat st;
  if (target.empty() || ::stat(target.c_str(), &st) != 0) return okNew;
  return KindOf(st.st_mode);
}

std::string IEOutputKindWords(const std::string& target) {
  struct stat st;
  if (target.empty() || ::stat(target.c_str(), &st) != 0) return "a new file";
  if (S_ISREG(st.st_mode)) return "a file";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISCHR(st.st_mode)) return "a device";
  if (S_ISFIFO(st.st_mode)) return "a pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISBLK(st.st_mode)) return "a block device";
  return "neither a file nor a device";
}

TIEFileId IEFileId(const std::string& path) {
  TIEFileId id;
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return id;
  id.Device = st.st_dev;
  id.Inode = st.st_ino;
  id.Valid = true;
  return id;
}

TIEFileId IEFileIdOf(int fd) {
  TIEFileId id;
  struct stat st;
  if (::fstat(fd, &st) != 0) return id;
  id.Device = st.st_dev;
  id.Inode = st.st_ino;
  id.Valid = true;
  return id;
}

const char* IESaveInProgressTempName() { return gTempNameSet.load() ? gTempName : ""; }

void IESaveFileSafely(const std::string& target, const std::function<void(TIEStream&)>& write) {
  if (target.empty()) CannotCreate(target, "No file name was given.");
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    switch (KindOf(st.st_mode)) {
      case okFile:
        break;
      case okStream:
        SaveIntoStream(target, write);
        return;
      case okFolder:
        CannotCreate(target, EISDIR);
      default:
        CannotCreate(target, "It is " + IEOutputKindWords(target) + ", which is never written.");
    }
  }

  // A link's file is replaced and the link stays. A dangling link is
  // replaced itself: following it could make a file wherever it points.
  std::string path = target;
  struct stat lst;
  if (exists && ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) CannotCreate(target, EISDIR);

  std::random_device rd;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08X.tmp", static_cast<unsigned>(rd()));
    temp = folder + "." + TempStem(base) + suffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) CannotCreate(target, errno);
  }
  RecordTempName(temp);
  if (exists) {
    // Replacing a file should not change who may read it. Best effort: only
    // root may hand a file over, and handing it over clears bits that
    // fchmod then sets again.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Keeps our ownership; the permission bits below still apply.
    }
    if (::fchmod(fd, st.st_mode & 0777) != 0) {
      // The umask-ed mode of a new file is what remains.
    }
  }
  try {
    // Errors of the stream name the target, which is what the user chose.
    TIEFileStream stream(fd, Shown(target));
    write(stream);
    stream.Close(true);
    if (::rename(temp.c_str(), path.c_str()) != 0) CannotCreate(target, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    ForgetTempName();
    throw;
  }
  ForgetTempName();
  // Make the new directory entry durable too; failure changes nothing we
  // could still undo.
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}
