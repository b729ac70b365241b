// What velmora-cli offers scripts beyond the window's options: a picture on
// standard input, the document on standard output, lists of names, and the
// time of a reproducible build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The command as given cannot be carried out (exit status 1).
struct TUsageError {
  std::string Message;
};

// Reading or writing failed (exit status 2); nothing is left behind.
struct TRunError {
  std::string Message;
};

// A folder of our own under TMPDIR (else /tmp) for the picture read from
// standard input and the document on its way to standard output. Removed
// with what it holds when the object dies, or by RemoveScratchOnSignal.
class TScratchFolder {
public:
  TScratchFolder() = default;
  ~TScratchFolder();
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;

  // The path of a file named `name` in the folder, made on first use;
  // throws TRunError when no folder can be made.
  std::string File(const std::string& name);
  // Another name of a file of the folder, to be removed with it.
  void Remember(const std::string& path);

private:
  std::string path_;
};

// Removes the scratch folder and its files. Safe in a signal handler.
void RemoveScratchOnSignal();

// Removes scratch folders that runs killed outright left behind: ours by
// name, owned by this user, nothing in them changed for a day.
void RemoveStaleScratchFolders();

// Copies standard input into a file of the folder named after the format
// its content shows ("stdin.png"), and returns that file's path, or "" when
// the content is no picture format we read. Throws TUsageError when standard
// input is a terminal or empty, TRunError when it cannot be read or holds
// more than maxBytes.
std::string SpoolStandardInput(TScratchFolder& scratch, int64_t maxBytes);

// The names of a list file ("-": standard input): one a line (a line's
// final CR dropped), or NUL-separated with `nul`. Empty names are skipped.
// Throws TUsageError when the list cannot be read, holds more than maxBytes,
// or holds a NUL byte without `nul`.
std::vector<std::string> ReadNameList(const std::string& list, bool nul, int64_t maxBytes);

// SOURCE_DATE_EPOCH: nothing when unset or empty, else its seconds. Throws
// TUsageError unless it is a decimal count of seconds from 0 to the end of
// the year 9999.
std::optional<int64_t> SourceDateEpoch();

// Writes the whole file to the descriptor; throws TRunError naming
// `what` when that fails (a closed pipe included).
void CopyFileTo(const std::string& path, int fd, const std::string& what);

// A file name (or a message holding one) as it may reach a terminal: control
// characters (C0, DEL, C1) and bytes that are no UTF-8 become \xHH, so that
// a name cannot move the cursor, retitle the window or clear the screen.
// Everything else, UTF-8 letters included, stays as it is.
std::string Printable(std::string_view text);
