// velmora-decode: the decode helper (see src/codecs/iesandbox.h).
//
// A fork server. It starts from the client with the control socket as
// descriptor 3, loads what the libraries would otherwise read from files
// later, greets, and then forks one child per channel socket it is handed.
// It never decodes itself. EOF on the control socket (the client is gone)
// ends it.
//
// A child greets on its channel, takes a request with its input and result
// descriptors, puts itself under resource limits and a seccomp filter, and
// only then reads the file: through the same load front as the client, with
// the readers in process. It answers and waits for the next request until
// its channel ends.
//
// Built a second time as velmora-decode-test (VELMORA_DECODE_TEST) for the
// tests: files that start with a "VELMORA-TEST-" word make the child crash,
// spin, eat memory, sleep or try what the filter forbids.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <fcntl.h>
#include <libheif/heif.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ieformats.h"
#include "ieglobal.h"
#include "ieimageio.h"
#include "iesandbox.h"
#include "iesandboxwire.h"
#include "iestream.h"

#ifdef VELMORA_DECODE_TEST
#include <cstdlib>
#include <system_error>
#include <thread>
#endif

using namespace iesandbox;

namespace {

// The request blob holds settings and an option record: small.
constexpr uint64_t kMaxRequestBytes = uint64_t(16) << 20;

// AddressSanitizer reserves terabytes of address space for its shadow, and
// the sanitizer runtimes need a few more calls (see Lockdown).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimit = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kAddressSpaceLimit = false;
#else
constexpr bool kAddressSpaceLimit = true;
#endif
#else
constexpr bool kAddressSpaceLimit = true;
#endif

bool Send(int fd, const TSandboxMessage& m) {
  for (;;) {
    const ssize_t n = ::send(fd, &m, sizeof m, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof m)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// One message with up to maxFds descriptors. 0: EOF; -1: the socket
// failed; -2: a malformed message (its descriptors closed); else the byte
// count.
ssize_t Receive(int fd, TSandboxMessage& m, int* fds, int maxFds, int& fdCount) {
  fdCount = 0;
  iovec iov{&m, sizeof m};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(fd, &h, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  std::vector<int> got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int x;
      std::memcpy(&x, CMSG_DATA(c) + i * sizeof(int), sizeof x);
      got.push_back(x);
    }
  }
  const bool ok = n == static_cast<ssize_t>(sizeof m) && !(h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
                  m.Magic == kMagic && m.Version == kVersion && static_cast<int>(got.size()) <= maxFds;
  if (!ok) {
    for (int x : got) ::close(x);
    return -2;
  }
  for (int x : got) fds[fdCount++] = x;
  return n;
}

// Moves a received descriptor to its fixed number.
bool MoveTo(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
  const bool ok = ::dup3(fd, target, O_CLOEXEC) == target;
  ::close(fd);
  return ok;
}

// --- The child's confinement ----------------------------------------------------

void SetLimit(int resource, rlim_t soft, rlim_t hard) {
  rlimit l{soft, hard};
  ::setrlimit(resource, &l);
}

// Processor time counts from now: a child kept for the next frame gets the
// same allowance for each.
void AllowCpu(int64_t seconds) {
  if (seconds <= 0) return;
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const rlim_t used = static_cast<rlim_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec);
  rlimit l{};
  ::getrlimit(RLIMIT_CPU, &l);
  // SIGXCPU at the soft limit; the client's wall clock covers the rest.
  l.rlim_cur = std::min<rlim_t>(used + static_cast<rlim_t>(seconds), l.rlim_max);
  ::setrlimit(RLIMIT_CPU, &l);
}

void ApplyLimits(const TChildLimits& limits) {
  SetLimit(RLIMIT_CORE, 0, 0);
  if (kAddressSpaceLimit && limits.AddressSpace > 0)
    SetLimit(RLIMIT_AS, static_cast<rlim_t>(limits.AddressSpace), static_cast<rlim_t>(limits.AddressSpace));
  // The result lives in a memfd, which this limit covers too.
  if (limits.FileSize > 0)
    SetLimit(RLIMIT_FSIZE, static_cast<rlim_t>(limits.FileSize), static_cast<rlim_t>(limits.FileSize));
  // New descriptors can only arrive over the channel.
  SetLimit(RLIMIT_NOFILE, 32, 32);
  AllowCpu(limits.CpuSeconds);
}

// The allow-list of a decode. Anything else fails with EPERM: a library
// that tries something unusual on a rare path then reports an error and the
// load fails cleanly, where killing would lose the picture the same way but
// leave no reason; a forbidden call has no effect either way.
bool Lockdown() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!ctx) return false;
  bool ok = true;
  auto rule = [&](uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return;  // not a call of this architecture
    const int r = seccomp_rule_add_array(ctx, action, nr, static_cast<unsigned>(args.size()),
                                         args.size() ? args.begin() : nullptr);
    if (r != 0) ok = false;
  };
  auto allow = [&](const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
    rule(SCMP_ACT_ALLOW, name, args);
  };
  // Reading the input, memory and threads.
  for (const char* name :
       {"read", "readv", "pread64", "preadv", "lseek", "fstat", "close", "fcntl", "brk", "munmap", "mremap",
        "madvise", "futex", "set_robust_list", "get_robust_list", "rseq", "set_tid_address", "membarrier",
        "exit", "exit_group", "rt_sigreturn", "rt_sigprocmask", "rt_sigaction", "sigaltstack",
        "restart_syscall", "sched_yield", "sched_getaffinity", "getrandom", "clock_gettime", "clock_getres",
        "clock_nanosleep", "nanosleep", "gettimeofday", "getpid", "gettid", "getppid", "getuid", "geteuid",
        "getgid", "getegid", "getrusage", "sysinfo", "times"})
    allow(name);
  allow("newfstatat", {SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)});
  // No new code: nothing may become executable.
  allow("mmap", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  allow("mprotect", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  // Threads, never processes; glibc falls back from clone3 (whose flags a
  // filter cannot see) to clone on ENOSYS.
  allow("clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
  rule(SCMP_ACT_ERRNO(ENOSYS), "clone3");
  // Signals to itself only (abort, raise).
  const pid_t self = ::getpid();
  allow("tgkill", {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(self))});
  allow("kill", {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(self))});
  // The result, the channel, and library messages on standard error.
  allow("write", {SCMP_A0(SCMP_CMP_EQ, 2)});
  allow("writev", {SCMP_A0(SCMP_CMP_EQ, 2)});
  allow("write", {SCMP_A0(SCMP_CMP_EQ, kResultFd)});
  allow("pwrite64", {SCMP_A0(SCMP_CMP_EQ, kResultFd)});
  allow("pwritev", {SCMP_A0(SCMP_CMP_EQ, kResultFd)});
  allow("ftruncate", {SCMP_A0(SCMP_CMP_EQ, kResultFd)});
  allow("sendmsg", {SCMP_A0(SCMP_CMP_EQ, kChannelFd)});
  allow("sendto", {SCMP_A0(SCMP_CMP_EQ, kChannelFd)});
  allow("recvmsg", {SCMP_A0(SCMP_CMP_EQ, kChannelFd)});
  allow("dup3", {SCMP_A1(SCMP_CMP_EQ, kInputFd)});
  allow("dup3", {SCMP_A1(SCMP_CMP_EQ, kResultFd)});
  // Reading limits, and renewing the processor allowance for the next frame.
  allow("prlimit64", {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0)});
  allow("prlimit64", {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A1(SCMP_CMP_EQ, RLIMIT_CPU)});
  if (!kAddressSpaceLimit) {
    // Sanitizer runtimes probe memory by writing it into a pipe and read the
    // executable's name; without these their checks misfire in the child.
    allow("pipe");
    allow("pipe2");
    allow("write", {SCMP_A0(SCMP_CMP_LT, kInputFd)});
    allow("readlink");
    allow("readlinkat");
  }
  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}

// --- Test behaviours ------------------------------------------------------------

#ifdef VELMORA_DECODE_TEST
std::string TestWord(int64_t offset) {
  char head[64] = {};
  const ssize_t n = ::pread(kInputFd, head, sizeof head - 1, static_cast<off_t>(offset));
  if (n <= 0) return std::string();
  const std::string s(head, static_cast<size_t>(n));
  const size_t at = s.find("VELMORA-TEST-");
  if (at == std::string::npos) return std::string();
  size_t end = at + 13;
  while (end < s.size() && s[end] >= 'A' && s[end] <= 'Z') ++end;
  return s.substr(at + 13, end - at - 13);
}

// Does what the word says. True when it produced a picture of its own.
bool TestBehaviour(const std::string& word, TIOParams& params, TIEBitmap& bitmap) {
  if (word == "CRASH") ::raise(SIGSEGV);
  if (word == "SPIN") {
    volatile uint64_t turns = 0;
    for (;;) turns = turns + 1;
  }
  if (word == "SLEEP")
    for (;;) ::sleep(60);
  if (word == "HOG") {
    // Bounded, so that a missing limit fails the test instead of the machine.
    for (int i = 0; i < 256; ++i) {
      void* p = std::malloc(size_t(16) << 20);
      if (!p) std::abort();  // as a library that does not check
      std::memset(p, 1, size_t(16) << 20);
    }
  }
  if (word == "SYSCALLS") {
    auto result = [](long r) { return r >= 0 ? 0 : errno; };
    params.Comments.push_back("open=" + std::to_string(result(::open("/dev/null", O_RDONLY))));
    params.Comments.push_back("openat=" + std::to_string(result(::openat(AT_FDCWD, "/etc/hostname", O_RDONLY))));
    params.Comments.push_back("socket=" + std::to_string(result(::socket(AF_UNIX, SOCK_STREAM, 0))));
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    params.Comments.push_back("execve=" + std::to_string(result(::execve("/bin/true", argv, argv + 1))));
    params.Comments.push_back("fork=" + std::to_string(result(::fork())));
    int threadErr = 0;
    try {
      std::thread([] {}).join();
    } catch (const std::system_error& e) {
      threadErr = e.code().value();
    }
    params.Comments.push_back("thread=" + std::to_string(threadErr));
  }
  if (word == "HOG" || word == "SYSCALLS" || word == "LIE") {
    bitmap.Allocate(1, 1, ie24RGB);
    params.Width = params.Height = 1;
    return true;
  }
  return false;
}
#endif

#ifdef VELMORA_DECODE_TEST
// Turns the 1 x 1 picture just written into one that claims 30000 x 30000
// pixels without their rows.
void Lie() {
  uint64_t recordBytes = 0;
  if (::pread(kResultFd, &recordBytes, 8, 0) != 8) return;
  const int32_t side[2] = {30000, 30000};
  ::pwrite(kResultFd, side, sizeof side, static_cast<off_t>(8 + recordBytes + 8 + 4));
}
#endif

// --- Serving requests ------------------------------------------------------------

struct TServed {
  int32_t Status = dsError;
  int32_t Count = 0;
  uint64_t Length = 0;
};

TServed Decode(const TSandboxMessage& request, TIOParams& received) {
  TServed served;
  TIEBitmap bitmap;
  TIEImageIO io(&bitmap);
  io.Params().Assign(received);
  if (request.AskSize)
    io.Params().SizeNeeded = [](int32_t w, int32_t h) {
      TSandboxMessage q;
      q.Kind = mkSizeQuestion;
      q.A = w;
      q.B = h;
      TSandboxMessage a;
      int fds[1], fdCount = 0;
      if (!Send(kChannelFd, q) || Receive(kChannelFd, a, fds, 0, fdCount) <= 0 || a.Kind != mkSizeAnswer)
        _exit(1);
      return TIESize{a.A, a.B};
    };
  io.OnProgress = [last = -1](void*, int percent) mutable {
    if (percent == last) return;
    last = percent;
    TSandboxMessage m;
    m.Kind = mkProgress;
    m.A = percent;
    Send(kChannelFd, m);
  };
  bool loaded = false;
#ifdef VELMORA_DECODE_TEST
  const std::string word = TestWord(request.Offset);
#endif
  try {
    bool own = false;
#ifdef VELMORA_DECODE_TEST
    own = TestBehaviour(word, io.Params(), bitmap);
#endif
    if (own) {
      loaded = true;
    } else {
      // The stream closes the input when it ends.
      TIEFileStream stream(kInputFd);
      stream.SetPosition(request.Offset);
      loaded = io.LoadFromStreamFormat(stream, request.TypeId);
    }
  } catch (...) {
    return served;
  }
  if (!WriteResult(kResultFd, io.Params(), loaded ? &bitmap : nullptr, served.Length)) return served;
  served.Status = loaded ? dsLoaded : dsFailed;
#ifdef VELMORA_DECODE_TEST
  if (word == "LIE") Lie();
#endif
  return served;
}

TServed Count(const TSandboxMessage& request) {
  TServed served;
#ifdef VELMORA_DECODE_TEST
  if (!TestWord(request.Offset).empty()) {
    served.Status = dsLoaded;
    served.Count = 1;
    return served;
  }
#endif
  try {
    TIEFileStream stream(kInputFd);
    stream.SetPosition(request.Offset);
    served.Count = CountStreamFrames(stream, request.TypeId);
    served.Status = dsLoaded;
  } catch (...) {
  }
  return served;
}

[[noreturn]] void RunChild(int channel, pid_t server) {
  if (!MoveTo(channel, kChannelFd)) _exit(1);
  ::close_range(kControlFd, kChannelFd - 1, 0);
  ::close_range(kChannelFd + 1, ~0U, 0);
  // The server ends when the client does; the child with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != server) _exit(1);
  ::signal(SIGCHLD, SIG_DFL);

  TSandboxMessage hello;
  hello.Kind = mkHello;
  if (!Send(kChannelFd, hello)) _exit(1);
  for (bool first = true;; first = false) {
    TSandboxMessage request;
    int fds[2], fdCount = 0;
    const ssize_t n = Receive(kChannelFd, request, fds, 2, fdCount);
    if (n == 0) _exit(0);
    if (n < 0 || request.Kind != mkRequest || fdCount != 2) _exit(1);
    if (!MoveTo(fds[0], kInputFd) || !MoveTo(fds[1], kResultFd)) _exit(1);
    if (request.Length > kMaxRequestBytes) _exit(1);
    std::vector<uint8_t> blob(static_cast<size_t>(request.Length));
    if (::pread(kResultFd, blob.data(), blob.size(), 0) != static_cast<ssize_t>(blob.size())) _exit(1);
    TChildSettings settings;
    TIOParams received;
    TBlobReader r(blob.data(), blob.size());
    if (!ReadRequest(r, settings, received)) _exit(1);
    if (first) {
      ApplyLimits(settings.Limits);
      if (!Lockdown()) _exit(1);
    } else {
      AllowCpu(settings.Limits.CpuSeconds);
    }
    ApplySettings(settings);
    // Pixels stay in memory: a temporary file cannot be opened here.
    IEGlobalSettings().MemoryThresholdOverride = INT64_MAX;
    IEGlobalSettings().TempFileFallback = false;

    const TServed served = request.Request == rkCount ? Count(request) : Decode(request, received);
    TSandboxMessage done;
    done.Kind = mkDone;
    done.Status = served.Status;
    done.A = served.Count;
    done.Length = served.Length;
    ::close(kResultFd);
    ::close(kInputFd);
    if (!Send(kChannelFd, done)) _exit(1);
  }
}

// What the libraries would load from files on first use, loaded before any
// child is forked: the children cannot open files.
void Preload() {
  IEInitializeImageIO();
  heif_init(nullptr);
  dcmDataDict.rdlock();
  dcmDataDict.rdunlock();
}

}  // namespace

int main() {
  ::close_range(kControlFd + 1, ~0U, 0);
  // Children are reaped by the system; a vanished peer is an error return.
  ::signal(SIGCHLD, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  IESandboxRunInProcess();
  Preload();

  TSandboxMessage hello;
  hello.Kind = mkHello;
  if (!Send(kControlFd, hello)) return 1;
  const pid_t self = ::getpid();
  for (;;) {
    TSandboxMessage m;
    int fds[1], fdCount = 0;
    const ssize_t n = Receive(kControlFd, m, fds, 1, fdCount);
    if (n == 0) return 0;
    if (n == -1) return 1;
    if (n < 0) continue;  // a malformed request is dropped
    if (m.Kind != mkFork || fdCount != 1) {
      for (int i = 0; i < fdCount; ++i) ::close(fds[i]);
      continue;
    }
    const pid_t pid = ::fork();
    if (pid == 0) RunChild(fds[0], self);
    // A failed fork closes the channel: the client sees its child end.
    ::close(fds[0]);
  }
}
