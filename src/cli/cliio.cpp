/*
 * Carries out the command-line tool's file and stream chores: a scratch folder made on first use,
 * a sweep of scratch folders left by earlier runs, copying standard input to a scratch file named
 * after its detected format, reading name lists, checking SOURCE_DATE_EPOCH, copying a file to a
 * descriptor, and escaping names for a terminal. ReadAll and WriteAll are the shared loops under
 * the readers and the copy. The scratch folder's paths are also copied into fixed global buffers,
 * so that RemoveScratchOnSignal can remove them with plain unlink and rmdir and no allocation.
 * Each buffer is filled before its flag or count is stored.
 */
#include "cliio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "convjob.h"
#include "ieformats.h"

namespace {

// What a signal handler removes: plain buffers, complete whenever counted.
constexpr int kMaxScratchFiles = 4;
// Written only through RememberForSignal; gScratchFolderSet becomes true only after this buffer
// holds the whole NUL-ended path.
char gScratchFolder[PATH_MAX + 1];
char gScratchFiles[kMaxScratchFiles][PATH_MAX + 1];
// Counts the filled slots of gScratchFiles; slot k is complete before the count is raised past k.
std::atomic<int> gScratchFileCount{0};
std::atomic<bool> gScratchFolderSet{false};

// Copies the terminating NUL as well. A path longer than PATH_MAX leaves the slot as it was.
void RememberForSignal(char* slot, const std::string& path) {
  if (path.size() > PATH_MAX) return;
  std::memcpy(slot, path.c_str(), path.size() + 1);
}

std::string Reason(int err) { return std::strerror(err); }

// Uses a unit only when the size divides by it exactly: 2<<30 gives "2 GiB", 256<<20 gives "256
// MiB", 1500 gives "1500 bytes".
std::string SizeText(int64_t bytes) {
  if (bytes >= (int64_t(1) << 30) && bytes % (int64_t(1) << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (int64_t(1) << 20) && bytes % (int64_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Hands the descriptor's bytes to `sink` up to its end, or up to maxBytes:
// a byte more ends with roTooMuch. roError leaves errno set.
enum TReadOutcome { roDone, roError, roTooMuch };
template <typename TSink>
TReadOutcome ReadAll(int fd, int64_t maxBytes, TSink&& sink) {
  char buffer[1 << 16];
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return roError;
    }
    if (n == 0) return roDone;
    if (n > maxBytes - total) return roTooMuch;
    total += n;
    sink(buffer, static_cast<size_t>(n));
  }
}

// Keeps writing after a partial write until every byte is out, and retries after EINTR. Any other
// error throws TRunError naming `what`.
void WriteAll(int fd, const char* data, size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw TRunError{"cannot write " + what + ": " + Reason(errno)};
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

// --- The scratch folder -------------------------------------------------------

namespace {

constexpr char kScratchPrefix[] = "velmora-cli-";

// An empty TMPDIR counts as unset.
std::string ScratchParent() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

// Clears the flag and the count before removing anything, so a signal arriving during the removal
// does not act on names that are going away.
TScratchFolder::~TScratchFolder() {
  if (path_.empty()) return;
  gScratchFolderSet.store(false);
  gScratchFileCount.store(0);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The folder is made only on the first call. mkdtemp fills the XXXXXX in place, which is why the
// name is copied into a writable buffer. Every call records the file's name for the signal
// handler, whether or not the file is ever created.
std::string TScratchFolder::File(const std::string& name) {
  if (path_.empty()) {
    const std::string parent = ScratchParent();
    const std::string pattern = parent + "/" + kScratchPrefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw TRunError{"cannot make a temporary folder in " + parent + ": " + Reason(errno)};
    path_ = buf.data();
    // A folder path too long for the signal buffer is not recorded for the handler; the destructor
    // still removes it.
    if (path_.size() <= PATH_MAX) {
      RememberForSignal(gScratchFolder, path_);
      gScratchFolderSet.store(true);
    }
  }
  std::string file = path_ + "/" + name;
  Remember(file);
  return file;
}

// Only the first kMaxScratchFiles names are kept for the handler. Later ones are removed only by
// the destructor's remove_all.
void TScratchFolder::Remember(const std::string& path) {
  const int k = gScratchFileCount.load();
  if (k >= kMaxScratchFiles) return;
  RememberForSignal(gScratchFiles[k], path);
  gScratchFileCount.store(k + 1);
}

// Uses only unlink and rmdir. rmdir removes the folder only once it is empty, so a file whose name
// was never recorded keeps the folder in place.
void RemoveScratchOnSignal() {
  const int n = gScratchFileCount.load();
  for (int k = 0; k < n && k < kMaxScratchFiles; ++k) ::unlink(gScratchFiles[k]);
  if (gScratchFolderSet.load()) ::rmdir(gScratchFolder);
}

void RemoveStaleScratchFolders() {
  const std::string parent = ScratchParent();
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  // A folder's time changes only with its list of names; a run that is
  // still writing into one of its files changes that file's time.
  constexpr time_t kDay = 24 * 60 * 60;
  const time_t before = std::time(nullptr) - kDay;
  const uid_t me = ::geteuid();
  // The prefix without its NUL, plus the six characters mkdtemp puts in place of XXXXXX: 12 + 6 =
  // 18.
  const size_t nameLength = sizeof kScratchPrefix - 1 + 6;  // as mkdtemp makes them
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != nameLength || name.compare(0, sizeof kScratchPrefix - 1, kScratchPrefix) != 0) continue;
    const std::string path = parent + "/" + name;
    struct stat st;
    // lstat skips a link that merely bears our name. A folder that belongs to another user is
    // never touched.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    // The newest time among the folder and its direct entries; subfolders are not searched.
    time_t newest = st.st_mtime;
    if (DIR* inner = ::opendir(path.c_str())) {
      while (const dirent* f = ::readdir(inner)) {
        if (std::strcmp(f->d_name, ".") == 0 || std::strcmp(f->d_name, "..") == 0) continue;
        struct stat fst;
        if (::fstatat(::dirfd(inner), f->d_name, &fst, AT_SYMLINK_NOFOLLOW) == 0)
          newest = std::max(newest, fst.st_mtime);
      }
      ::closedir(inner);
    }
    // Stale means nothing changed for at least a day. With now at T, a folder whose newest time is
    // T - 90000 is removed, and one at T - 80000 is kept.
    if (newest < before) stale.push_back(path);
  }
  ::closedir(d);
  // remove_all takes links away without following them.
  for (const std::string& path : stale) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

// --- Standard input -------------------------------------------------------------

std::string SpoolStandardInput(TScratchFolder& scratch, int64_t maxBytes) {
  if (::isatty(STDIN_FILENO))
    throw TUsageError{"standard input is a terminal: pipe or redirect a picture into it to use '-'"};
  const std::string path = scratch.File("stdin");
  // O_EXCL fails rather than write into a file that is already there. Mode 0600 keeps the copy
  // readable only by its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw TRunError{"cannot copy standard input to " + path + ": " + Reason(errno)};
  int64_t total = 0;
  TReadOutcome outcome;
  try {
    outcome = ReadAll(STDIN_FILENO, maxBytes, [&](const char* data, size_t size) {
      WriteAll(fd, data, size, path);
      total += static_cast<int64_t>(size);
    });
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Taken straight after ReadAll, before close can change errno.
  const int readError = errno;
  if (::close(fd) != 0) throw TRunError{"cannot write " + path + ": " + Reason(errno)};
  if (outcome == roError) throw TRunError{"cannot read standard input: " + Reason(readError)};
  if (outcome == roTooMuch)
    throw TRunError{"standard input holds more than " + SizeText(maxBytes) +
                    "; save the picture to a file and name that instead"};
  // Checked only after a successful read and close, so an empty pipe is reported as a usage error.
  if (total == 0) throw TUsageError{"standard input is empty: no picture to read for '-'"};

  // The load front and the list go by extension: give the copy the one of
  // the format its content shows.
  const TIEFileFormatInfo* info = FormatInfoById(DetectFileFormat(path, 0));
  // Returning "" leaves the unnamed copy in the scratch folder, which removes it with the rest.
  if (!info || !info->Reader || info->PreferredExtension.empty()) return std::string();
  const std::string named = path + "." + info->PreferredExtension;
  if (::rename(path.c_str(), named.c_str()) != 0) throw TRunError{"cannot rename " + path + ": " + Reason(errno)};
  // The new name is recorded too, so that the signal handler can remove the renamed file; the old
  // recorded name now fails harmlessly.
  scratch.Remember(named);
  return named;
}

// --- Lists of names ---------------------------------------------------------------

std::vector<std::string> ReadNameList(const std::string& list, bool nul, int64_t maxBytes) {
  const bool fromStdin = list == "-";
  const std::string shown = fromStdin ? "the list on standard input" : "the list " + list;
  // Standard input is read but never closed here; only a file opened by this function is closed.
  int fd = fromStdin ? STDIN_FILENO : ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw TUsageError{"cannot read " + shown + ": " + Reason(errno)};
  struct stat st;
  // A folder is refused up front. If fstat itself fails, reading goes ahead and reports any error.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!fromStdin) ::close(fd);
    throw TUsageError{"cannot read " + shown + ": " + Reason(EISDIR)};
  }
  std::string text;
  const TReadOutcome outcome = ReadAll(fd, maxBytes, [&](const char* data, size_t size) { text.append(data, size); });
  const int readError = errno;
  if (!fromStdin) ::close(fd);
  if (outcome == roError) throw TUsageError{"cannot read " + shown + ": " + Reason(readError)};
  if (outcome == roTooMuch) throw TUsageError{shown + " is longer than " + SizeText(maxBytes)};

  const char separator = nul ? '\0' : '\n';
  std::vector<std::string> names;
  size_t start = 0, lineNo = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    if (!nul) {
      if (!name.empty() && name.back() == '\r') name.pop_back();
      if (name.find('\0') != std::string::npos)
        throw TUsageError{shown + ": line " + std::to_string(lineNo) +
                          " holds a NUL byte (add --null for a list of NUL-separated names)"};
    }
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// --- Reproducible documents -------------------------------------------------------

std::optional<int64_t> SourceDateEpoch() {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (!value || !*value) return std::nullopt;
  const std::string text = value;
  int64_t seconds = 0;
  // Any text longer than 20 characters is refused.
  bool ok = text.size() <= 20;
  for (char c : text) {
    if (!ok || c < '0' || c > '9') {
      ok = false;
      break;
    }
    seconds = seconds * 10 + (c - '0');
    // After the value passes the limit, the next character breaks the loop before another
    // multiplication, so the value cannot overflow. Leading zeros are accepted ("0005" gives 5),
    // while "+5", "-1" and "1e9" are refused.
    if (seconds > kMaxReproducibleTime) ok = false;
  }
  if (!ok)
    throw TUsageError{"SOURCE_DATE_EPOCH must be a whole number of seconds since 1970-01-01 UTC, from 0 to " +
                      std::to_string(kMaxReproducibleTime) + ", not \"" + text + "\""};
  return seconds;
}

// --- Standard output ---------------------------------------------------------------

void CopyFileTo(const std::string& path, int fd, const std::string& what) {
  // INT64_MAX puts no cap on the copy. Write errors come from WriteAll as TRunError naming `what`.
  // Read errors name the path.
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw TRunError{"cannot read " + path + ": " + Reason(errno)};
  try {
    const TReadOutcome outcome =
        ReadAll(in, INT64_MAX, [&](const char* data, size_t size) { WriteAll(fd, data, size, what); });
    if (outcome == roError) throw TRunError{"cannot read " + path + ": " + Reason(errno)};
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
}

// --- Names on the terminal -----------------------------------------------------------

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](const uint8_t* p, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t k = 0; k < n; ++k) {
      out += "\\x";
      out += kHex[p[k] >> 4];
      out += kHex[p[k] & 15];
    }
  };
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const uint8_t c = p[i];
    // C0 controls and DEL become one \xHH each, so a newline prints as \x0A.
    if (c < 0x20 || c == 0x7F) {
      escape(p + i, 1);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length, and the range its second byte must lie
    // in so that it is neither overlong, nor a surrogate, nor beyond U+10FFFF.
    size_t n = 0;
    // lo and hi bound only the second byte. For the lead bytes E0, ED, F0 and F4 the table narrows
    // them; every other byte of the sequence must lie in 80..BF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    // An invalid or cut-off sequence escapes just its first byte, then resumes at the next one.
    // The overlong E0 80 80 needs a second byte of at least A0, so it becomes \xE0, and each 80 is
    // then escaped as a stray continuation byte.
    bool valid = n > 0 && i + n <= size && p[i + 1] >= lo && p[i + 1] <= hi;
    for (size_t k = 2; valid && k < n; ++k) valid = p[i + k] >= 0x80 && p[i + k] <= 0xBF;
    if (!valid) {
      escape(p + i, 1);
      ++i;
      continue;
    }
    // U+0080..U+009F, the C1 controls, which some terminals obey.
    if (c == 0xC2 && p[i + 1] <= 0x9F) escape(p + i, n);
    else out.append(text.data() + i, n);
    i += n;
  }
  return out;
}
