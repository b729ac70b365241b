// The one way this program writes a file the user named: the document, the
// settings. A regular file is replaced only by a complete, synced copy; a
// device or a pipe gets the complete document as a stream; nothing else
// (a folder, a socket, a block device) is ever written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TIEStream;

// What a name stands for as an output, symbolic links followed.
enum TIEOutputKind : uint8_t {
  okNew,     // nothing there, or a dangling link: a new file takes the name
  okFile,    // a regular file: replaced as a whole
  okStream,  // a character device or a FIFO (/dev/null, /dev/stdout, a named pipe): written into
  okFolder,  // never written
  okOther,   // a socket, a block device: never written
};
TIEOutputKind IEOutputKind(const std::string& target);

// Plain words for what an unwritable output is ("a socket"), for messages.
std::string IEOutputKindWords(const std::string& target);

// The file a name leads to (links followed); Valid is false when there is none.
struct TIEFileId {
  uint64_t Device = 0, Inode = 0;
  bool Valid = false;
  bool operator==(const TIEFileId& o) const { return Valid && o.Valid && Device == o.Device && Inode == o.Inode; }
};
TIEFileId IEFileId(const std::string& path);
TIEFileId IEFileIdOf(int fd);

// Writes target through `write`.
//  - A regular file or a new name: the data goes to a temporary file beside
//    the target, which is synced and renamed over it (and the folder synced)
//    only once `write` has returned. A replaced file keeps its permission
//    bits (and, where we may, its owner); a new file gets 0666 less the
//    umask. A symbolic link is followed: the file it points to is replaced,
//    the link stays. A dangling link is itself replaced.
//  - A character device or a FIFO: the data is first written whole into an
//    unnamed temporary file of the system folder, then copied into the
//    target, which is neither created nor renamed. A pipe whose reader has
//    gone raises SIGPIPE unless the process ignores it.
//  - Anything else is refused before `write` is called.
// On every failure the temporary file is removed, an existing file is left
// as it was, and the error passes on: EIEException "Cannot create file
// "<name>". <reason>" when the output cannot be made (a relative name shown
// in full), "Cannot write file "<name>": <reason>" when writing fails.
void IESaveFileSafely(const std::string& target, const std::function<void(TIEStream&)>& write);

// The temporary name IESaveFileSafely is writing right now ("" when none),
// so that a signal handler can remove it before the process dies. Safe to
// call from a signal handler.
const char* IESaveInProgressTempName();
