#include "iesandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ieformats.h"
#include "ieglobal.h"
#include "iesandboxwire.h"
#include "iestream.h"

extern char** environ;

using namespace iesandbox;

namespace {

using TClock = std::chrono::steady_clock;

std::atomic<bool> gInProcess{false};
std::mutex gLimitsMutex;
bool gLimitsOverridden = false;
TIESandboxLimits gLimits;

// How long the client waits between looks at the abort flag.
constexpr int kPollMs = 50;
// A helper that has not greeted within this long is not one.
constexpr auto kHelperStartLimit = std::chrono::seconds(10);

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct TFdOwner {
  int Fd;
  ~TFdOwner() {
    if (Fd >= 0) ::close(Fd);
  }
};

// --- Finding the helper ---------------------------------------------------------

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string RunningExecutable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A program we are about to run with the user's rights must be the user's or
// the system's, and nobody else may have been able to change it or swap it
// in its folder.
bool TrustedPath(const std::string& path) {
  const uid_t me = ::geteuid();
  auto trusted = [me](const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == me) && !(st.st_mode & (S_IWGRP | S_IWOTH));
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st) || ::access(path.c_str(), X_OK) != 0)
    return false;
  struct stat dir;
  return ::stat(FolderOf(path).c_str(), &dir) == 0 && trusted(dir);
}

std::string FindHelper() {
  // The user's own environment names a test build or a moved installation.
  if (const char* chosen = std::getenv("VELMORA_DECODE_HELPER"); chosen && *chosen) return chosen;
  const std::string exe = RunningExecutable();
  std::string candidates[3];
  size_t count = 0;
  if (!exe.empty()) {
    const std::string dir = FolderOf(exe);
    candidates[count++] = dir + "/velmora-decode";
    candidates[count++] = dir + "/../" VELMORA_LIBEXEC_RELATIVE "/velmora-decode";
  }
  candidates[count++] = VELMORA_LIBEXEC_HELPER;
  for (size_t i = 0; i < count; ++i)
    if (TrustedPath(candidates[i])) return candidates[i];
#ifdef VELMORA_BUILD_HELPER
  // Only programs of the build tree itself (the tests) use the build tree's
  // helper: an installed program must not run whatever sits at that path.
  const std::string tree = VELMORA_BUILD_TREE "/";
  if (exe.compare(0, tree.size(), tree) == 0 && TrustedPath(VELMORA_BUILD_HELPER)) return VELMORA_BUILD_HELPER;
#endif
  return std::string();
}

// --- Messages -------------------------------------------------------------------

bool Send(int fd, const TSandboxMessage& m, const int* fds = nullptr, int fdCount = 0) {
  iovec iov{const_cast<TSandboxMessage*>(&m), sizeof m};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  if (fdCount > 0) {
    h.msg_control = control;
    h.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(fdCount));
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(fdCount));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(fdCount));
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &h, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof m)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

enum TWait { wMessage, wEnded, wCancelled, wTimedOut };

// Waits for one well-formed message. Descriptors the other side sends along
// are closed unread; its pid comes from the credentials the kernel attaches.
TWait Receive(int fd, TSandboxMessage& m, TClock::time_point deadline, const TProgressRecord* progress,
              pid_t* pid = nullptr) {
  for (;;) {
    if (progress && progress->Aborted()) return wCancelled;
    const auto now = TClock::now();
    if (now >= deadline) return wTimedOut;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left + 1, kPollMs)));
    if (ready < 0 && errno != EINTR) return wEnded;
    if (ready <= 0) continue;

    uint8_t buf[sizeof(TSandboxMessage) + 1];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 8)];
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &h, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    bool credentials = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_RIGHTS) {
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int stray;
          std::memcpy(&stray, CMSG_DATA(c) + i * sizeof(int), sizeof stray);
          ::close(stray);
        }
      } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred)) && pid) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        *pid = cred.pid;
        credentials = true;
      }
    }
    if (n <= 0 || n != static_cast<ssize_t>(sizeof m) || (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
      return wEnded;
    std::memcpy(&m, buf, sizeof m);
    if (m.Magic != kMagic || m.Version != kVersion || (pid && !credentials)) return wEnded;
    return wMessage;
  }
}

// --- The helper -----------------------------------------------------------------

struct THelper {
  int Control = -1;
  pid_t Pid = -1;
  ~THelper() {
    // Its children go with it (they ask for SIGKILL when it dies).
    CloseFd(Control);
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
  }
};

std::mutex gHelperMutex;
std::shared_ptr<THelper> gHelper;

// Ours, with transparent huge pages for the helper's heap: a child is a
// fresh process whose every page of a decode's buffers would otherwise
// fault in 4 KiB at a time, which costs more than the decode on some
// machines. Tunables the user set stay.
std::vector<std::string> HelperEnvironment() {
  constexpr const char* kTunable = "glibc.malloc.hugetlb=1";
  std::vector<std::string> env;
  bool tunables = false;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("GLIBC_TUNABLES=", 0) == 0) {
      tunables = true;
      if (entry.find("glibc.malloc.hugetlb") == std::string::npos)
        entry += entry.size() > 15 ? std::string(":") + kTunable : std::string(kTunable);
    }
    env.push_back(std::move(entry));
  }
  if (!tunables) env.push_back(std::string("GLIBC_TUNABLES=") + kTunable);
  return env;
}

std::shared_ptr<THelper> StartHelper() {
  const std::string path = FindHelper();
  if (path.empty()) return nullptr;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  auto helper = std::make_shared<THelper>();
  helper->Control = sv[0];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Our standard output may be the PDF itself: nothing the libraries print
  // may land there, and nothing may read our input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawn_file_actions_adddup2(&actions, sv[1], kControlFd);
  // Descriptors of ours opened without O_CLOEXEC stay here as well.
  posix_spawn_file_actions_addclosefrom_np(&actions, kControlFd + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  std::vector<std::string> env = HelperEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int spawned = ::posix_spawn(&helper->Pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (spawned != 0) {
    helper->Pid = -1;
    return nullptr;
  }
  TSandboxMessage hello;
  if (Receive(helper->Control, hello, TClock::now() + kHelperStartLimit, nullptr) != wMessage ||
      hello.Kind != mkHello) {
    ::kill(helper->Pid, SIGKILL);
    ::waitpid(helper->Pid, nullptr, 0);
    helper->Pid = -1;
    return nullptr;
  }
  return helper;
}

enum TStart { stStarted, stNoHelper, stFailed };

// Hands a fresh channel to the helper, starting (or restarting, when the
// last one died) the helper as needed.
TStart ForkChild(int channel) {
  TSandboxMessage m;
  m.Kind = mkFork;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<THelper> helper;
    {
      std::lock_guard<std::mutex> lock(gHelperMutex);
      if (!gHelper) gHelper = StartHelper();
      helper = gHelper;
    }
    if (!helper) return stNoHelper;
    if (Send(helper->Control, m, &channel, 1)) return stStarted;
    std::lock_guard<std::mutex> lock(gHelperMutex);
    if (gHelper == helper) gHelper.reset();
  }
  return stNoHelper;
}

// --- Children -------------------------------------------------------------------

struct TFileIdentity {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  int64_t MtimeNs = 0;
  bool operator==(const TFileIdentity&) const = default;
};

struct TChild {
  int Channel = -1;
  int PidFd = -1;
  pid_t Pid = 0;

  TChild() = default;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() { End(); }
  bool Alive() const { return Channel >= 0; }
  // Kills the child (a no-op for one already gone) and forgets it.
  void End() {
    if (PidFd >= 0) ::syscall(SYS_pidfd_send_signal, PidFd, SIGKILL, nullptr, 0);
    else if (Pid > 0) ::kill(Pid, SIGKILL);
    CloseFd(PidFd);
    CloseFd(Channel);
    Pid = 0;
  }
};

TStart StartChild(TChild& child, TClock::time_point deadline, const TProgressRecord* progress) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return stFailed;
  child.Channel = sv[0];
  const int on = 1;
  const TStart forked =
      ::setsockopt(sv[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 ? ForkChild(sv[1]) : stFailed;
  ::close(sv[1]);
  if (forked != stStarted) return forked;
  TSandboxMessage hello;
  pid_t pid = 0;
  if (Receive(child.Channel, hello, deadline, progress, &pid) != wMessage || hello.Kind != mkHello || pid <= 0)
    return stFailed;
  child.Pid = pid;
  child.PidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return stStarted;
}

// The child kept for the next frame of the same animation, one per thread.
struct TIdleChild {
  TChild Child;
  TFileIdentity File;
  int32_t TypeId = 0;
  int64_t Offset = 0;
  int32_t LastIndex = 0;
};
thread_local std::unique_ptr<TIdleChild> tIdle;

// What the child reads: the file's own descriptor when the stream has one,
// else a copy of the stream's rest.
struct TInput {
  int Fd = -1;
  int64_t Offset = 0;
  bool HasIdentity = false;
  TFileIdentity File;
  ~TInput() { CloseFd(Fd); }
};

bool OpenInput(TIEStream& stream, TInput& in) {
  if (auto* file = dynamic_cast<TIEFileStream*>(&stream); file && file->Handle() >= 0) {
    in.Fd = ::fcntl(file->Handle(), F_DUPFD_CLOEXEC, 0);
    in.Offset = stream.Position();
    struct stat st;
    if (in.Fd >= 0 && ::fstat(in.Fd, &st) == 0 && S_ISREG(st.st_mode)) {
      in.HasIdentity = true;
      in.File = {st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      return true;
    }
    CloseFd(in.Fd);
  }
  in.Fd = ::memfd_create("velmora-input", MFD_CLOEXEC);
  if (in.Fd < 0) return false;
  in.Offset = 0;
  std::vector<uint8_t> chunk(size_t(1) << 20);
  off_t at = 0;
  for (;;) {
    const int64_t got = stream.Read(chunk.data(), static_cast<int64_t>(chunk.size()));
    if (got <= 0) return true;
    for (int64_t done = 0; done < got;) {
      const ssize_t n = ::pwrite(in.Fd, chunk.data() + done, static_cast<size_t>(got - done), at);
      if (n <= 0) return false;
      done += n;
      at += n;
    }
  }
}

TChildSettings SettingsForChild() {
  TChildSettings s = CurrentSettings();
  const TIESandboxLimits limits = [&] {
    std::lock_guard<std::mutex> lock(gLimitsMutex);
    return gLimitsOverridden ? gLimits : IESandboxDefaultLimits(s.MaxPixels);
  }();
  s.Limits.AddressSpace = limits.AddressSpace;
  s.Limits.CpuSeconds = limits.CpuSeconds;
  s.Limits.FileSize = limits.AddressSpace;
  return s;
}

TClock::time_point Deadline() {
  std::lock_guard<std::mutex> lock(gLimitsMutex);
  const int64_t wall = gLimitsOverridden ? gLimits.WallSeconds
                                         : IESandboxDefaultLimits(IEGlobalSettings().MaxPixels).WallSeconds;
  return TClock::now() + std::chrono::seconds(wall);
}

// A reason from the child reaches the user's terminal: plain printable text
// of a sensible length only.
void CleanReason(std::string& s) {
  if (s.size() > 200) s.resize(200);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
}

enum TOutcome { oLoaded, oRefused, oCancelled, oFailed };

// One request on a child that has greeted: sends it, answers the size
// questions and waits for the answer.
TOutcome Exchange(TChild& child, TSandboxMessage request, const TInput& in, int memfd, TIOParams* params,
                  TClock::time_point deadline, const TProgressRecord* progress, TSandboxMessage& done) {
  const int fds[2] = {in.Fd, memfd};
  if (!Send(child.Channel, request, fds, 2)) return oFailed;
  for (;;) {
    TSandboxMessage m;
    switch (Receive(child.Channel, m, deadline, progress)) {
      case wMessage:
        break;
      case wCancelled:
        return oCancelled;
      default:
        return oFailed;
    }
    if (m.Kind == mkSizeQuestion && request.AskSize && params && params->SizeNeeded) {
      const TIESize need = params->SizeNeeded(m.A, m.B);
      TSandboxMessage answer;
      answer.Kind = mkSizeAnswer;
      answer.A = need.Width;
      answer.B = need.Height;
      if (!Send(child.Channel, answer)) return oFailed;
      continue;
    }
    if (m.Kind == mkProgress) {
      // The handler may cancel the load: the next wait sees it.
      if (progress) progress->Report(std::clamp(m.A, 0, 100));
      continue;
    }
    if (m.Kind != mkDone) return oFailed;
    done = m;
    if (m.Status == dsLoaded) return oLoaded;
    return m.Status == dsFailed ? oRefused : oFailed;
  }
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

bool IsAnimationType(int32_t typeId) { return typeId == ioWEBP || typeId == ioJXL; }

// A request of the given kind for the file at offset of the input, whose
// request blob of length bytes lies in the memfd.
TSandboxMessage MakeRequest(TRequestKind kind, int32_t typeId, int64_t offset, uint64_t length) {
  TSandboxMessage m;
  m.Kind = mkRequest;
  m.Request = kind;
  m.TypeId = typeId;
  m.Offset = offset;
  m.Length = length;
  return m;
}

}  // namespace

bool IESandboxHandles(int32_t typeId) {
  if (gInProcess.load(std::memory_order_relaxed)) return false;
  switch (typeId) {
    case ioHEIF:
    case ioWEBP:
    case ioJXL:
    case ioDICOM:
    case ioJP2:
    case ioJ2K:
    case ioRAW:
      return true;
    default:
      return false;
  }
}

void IESandboxRunInProcess(bool inProcess) { gInProcess = inProcess; }

void IESandboxStopHelper() {
  tIdle.reset();
  std::lock_guard<std::mutex> lock(gHelperMutex);
  gHelper.reset();
}

TIESandboxLimits IESandboxDefaultLimits(int64_t maxPixels) {
  const int64_t pixels = std::clamp<int64_t>(maxPixels, 1, IELimits::kMaxPixels);
  TIESandboxLimits l;
  // Per pixel of the budget: our bitmap and its alpha channel (4 bytes), the
  // library's own planes at up to 16 bits a sample with alpha (8 bytes) and
  // a working copy of the same (LibRaw keeps the raw data beside the
  // developed picture; libheif converts between planes); one GiB covers the
  // code, the thread stacks and each thread's malloc arena.
  l.AddressSpace = (int64_t(1) << 30) + pixels * 24;
  // The slowest library path we know (LibRaw's demosaicing) develops well
  // over 4 megapixels a second, counting all its threads.
  l.CpuSeconds = 20 + pixels / (int64_t(1) << 22);
  // Threads waiting for a busy machine's cores take longer than their
  // processor time.
  l.WallSeconds = 2 * l.CpuSeconds + 30;
  return l;
}

void IESandboxOverrideLimits(const TIESandboxLimits* limits) {
  std::lock_guard<std::mutex> lock(gLimitsMutex);
  gLimitsOverridden = limits != nullptr;
  if (limits) gLimits = *limits;
}

void IESandboxLoad(TIEStream& stream, int32_t typeId, TIEBitmap& bitmap, TIOParams& params,
                   TProgressRecord& progress, std::unique_ptr<TIEMask>& mask) {
  mask.reset();
  auto fail = [&] {
    bitmap.FreeImage();
    params.LoadError = kIEDecoderFailed;
    progress.Abort();
  };
  TInput in;
  const int memfd = ::memfd_create("velmora-decode", MFD_CLOEXEC);
  const TFdOwner ownMemfd{memfd};
  if (memfd < 0 || !OpenInput(stream, in)) return fail();

  TBlobWriter blob;
  WriteRequest(blob, SettingsForChild(), params);
  if (!WriteAll(memfd, blob.Bytes)) return fail();

  const TClock::time_point deadline = Deadline();
  const int32_t index = params.ImageIndex();
  std::unique_ptr<TIdleChild> idle = std::move(tIdle);
  const bool reuse = idle && idle->Child.Alive() && in.HasIdentity && idle->File == in.File &&
                     idle->TypeId == typeId && idle->Offset == in.Offset && index > idle->LastIndex;
  if (!reuse) idle.reset();  // kills the other file's child
  if (!idle) {
    idle = std::make_unique<TIdleChild>();
    const TStart started = StartChild(idle->Child, deadline, &progress);
    if (progress.Aborted()) return;
    if (started == stNoHelper) {
      fail();
      params.LoadError = kIEHelperMissing;
      return;
    }
    if (started != stStarted) return fail();
  }

  TSandboxMessage request = MakeRequest(rkDecode, typeId, in.Offset, blob.Bytes.size());
  request.AskSize = params.SizeNeeded ? 1 : 0;
  TSandboxMessage done;
  // The options the reader was given stay the caller's.
  const bool readMetadata = params.ReadMetadata, upright = params.EnableAdjustOrientation(),
             thumbnail = params.GetThumbnail(), rawThumbnail = params.RawGetExifThumbnail;
  const TOutcome outcome = Exchange(idle->Child, request, in, memfd, &params, deadline, &progress, done);
  if (outcome == oCancelled) return progress.Abort();
  struct stat st;
  if (outcome == oFailed || ::fstat(memfd, &st) != 0 || done.Length > static_cast<uint64_t>(st.st_size))
    return fail();
  if (!ReadResult(memfd, done.Length, params, outcome == oLoaded ? &bitmap : nullptr)) return fail();
  params.SetImageIndex(index);
  params.ReadMetadata = readMetadata;
  params.SetEnableAdjustOrientation(upright);
  params.SetGetThumbnail(thumbnail);
  params.RawGetExifThumbnail = rawThumbnail;
  CleanReason(params.LoadError);
  if (outcome == oRefused) return progress.Abort();
  if (bitmap.IsEmpty()) return fail();

  // The next frame of an animation is decoded from where this one left off.
  if (IsAnimationType(typeId) && in.HasIdentity && params.ImageCount() > index + 1) {
    idle->File = in.File;
    idle->TypeId = typeId;
    idle->Offset = in.Offset;
    idle->LastIndex = index;
    tIdle = std::move(idle);
  }
}

int32_t IESandboxCountFrames(TIEStream& stream, int32_t typeId) {
  TInput in;
  const int memfd = ::memfd_create("velmora-decode", MFD_CLOEXEC);
  const TFdOwner ownMemfd{memfd};
  if (memfd < 0 || !OpenInput(stream, in)) return 0;
  TIOParams params;
  TBlobWriter blob;
  WriteRequest(blob, SettingsForChild(), params);
  if (!WriteAll(memfd, blob.Bytes)) return 0;
  const TClock::time_point deadline = Deadline();
  TChild child;
  const TStart started = StartChild(child, deadline, nullptr);
  // Without a helper the count is unknown: one entry, whose load then says
  // why it fails, tells the user more than a file that seems unreadable.
  if (started == stNoHelper) return 1;
  if (started != stStarted) return 0;
  const TSandboxMessage request = MakeRequest(rkCount, typeId, in.Offset, blob.Bytes.size());
  TSandboxMessage done;
  if (Exchange(child, request, in, memfd, nullptr, deadline, nullptr, done) != oLoaded) return 0;
  return std::max(done.A, 0);
}
