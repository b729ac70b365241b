// What the load front and the decode helper (velmora-decode) say to each
// other. Shared by both sides; nothing here starts a process.
//
// The helper is a fork server: the client sends it one channel socket per
// decode over the control socket, and the helper forks a child that takes
// that channel. On the channel (SOCK_SEQPACKET, one TSandboxMessage per
// packet):
//
//   child  -> client  mkHello          (the kernel attaches the child's pid)
//   client -> child   mkRequest        + SCM_RIGHTS {input, memfd}; the memfd
//                                        holds the request blob (settings and
//                                        the parameter record)
//   child  -> client  mkProgress       a = percent done, when it changes
//   child  -> client  mkSizeQuestion   (a, b) = full size; only when asked
//   client -> child   mkSizeAnswer     (a, b) = smallest size needed
//   child  -> client  mkDone           status, a = frame count, length = bytes
//                                        of the result blob in the memfd
//
// The helper itself greets the client with mkHello on the control socket
// when it is ready. A decode child may then wait for another mkRequest on the same channel (the
// next frame of an animation); EOF on the channel ends it.
//
// Every byte the child sends is untrusted: readers of a blob check each
// length against what is left before they allocate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ieparams.h"

namespace iesandbox {

inline constexpr uint32_t kMagic = 0x564D4448;  // "VMDH"
inline constexpr uint32_t kVersion = 1;

enum TMessageKind : uint32_t {
  mkHello = 1,
  mkRequest,
  mkSizeQuestion,
  mkSizeAnswer,
  mkDone,
  mkFork,      // client -> helper on the control socket, + SCM_RIGHTS {channel}
  mkProgress,  // child -> client, a = percent, while decoding
};

enum TRequestKind : uint32_t {
  rkDecode = 1,
  rkCount,
};

enum TDoneStatus : int32_t {
  dsFailed = 0,  // the reader refused the file (its reason is in the record)
  dsLoaded = 1,
  dsError = 2,   // an exception or a request the child could not serve
};

struct TSandboxMessage {
  uint32_t Magic = kMagic;
  uint32_t Version = kVersion;
  uint32_t Kind = 0;
  uint32_t Request = 0;   // TRequestKind of mkRequest
  int32_t TypeId = 0;
  int32_t Status = 0;
  int32_t A = 0, B = 0;
  int64_t Offset = 0;     // start of the file in the input
  uint64_t Length = 0;    // blob bytes in the memfd
  uint32_t AskSize = 0;   // the record has SizeNeeded: ask before reducing
  uint32_t Reserved = 0;
};

// The fixed file descriptors of a decode child: the seccomp filter names them.
inline constexpr int kInputFd = 10;
inline constexpr int kResultFd = 11;
inline constexpr int kChannelFd = 12;
// The helper's end of the control socket.
inline constexpr int kControlFd = 3;

// The limits a child runs under, from the pixel budget (see iesandbox.cpp).
struct TChildLimits {
  int64_t AddressSpace = 0;  // bytes; 0 = none
  int64_t CpuSeconds = 0;
  int64_t FileSize = 0;      // bytes the result may take
};

// The global settings a reader looks at, carried into the child.
struct TChildSettings {
  int64_t MaxPixels = 0;
  int32_t DefaultDpiX = 300, DefaultDpiY = 300;
  bool ApplyColorProfiles = false;
  int32_t AdobeRGBMode = 2;
  TChildLimits Limits;
};
TChildSettings CurrentSettings();
void ApplySettings(const TChildSettings& settings);

// Byte blobs. A TBlobReader that meets a length beyond its data stops, sets
// Failed and gives zeros from then on.
class TBlobWriter {
public:
  std::vector<uint8_t> Bytes;
  void Raw(const void* data, size_t count);
  void U64(uint64_t v) { Raw(&v, sizeof v); }
  template <typename T>
  void Pod(const T& v) { Raw(&v, sizeof v); }
};

class TBlobReader {
public:
  TBlobReader(const uint8_t* data, size_t size) : fData(data), fLeft(size) {}
  bool Raw(void* out, size_t count);
  uint64_t U64();
  // A count of elements of at least minBytes each that the rest can hold.
  bool Count(size_t minBytes, size_t& count);
  bool Failed() const { return fFailed; }
  size_t Left() const { return fLeft; }

private:
  const uint8_t* fData;
  size_t fLeft;
  bool fFailed = false;
};

// The request blob: settings, then the record as the reader receives it.
void WriteRequest(TBlobWriter& w, const TChildSettings& settings, TIOParams& params);
bool ReadRequest(TBlobReader& r, TChildSettings& settings, TIOParams& params);
// The record a reader hands back, alone (it leads the result blob).
void WriteRecord(TBlobWriter& w, TIOParams& params);
bool ReadRecord(TBlobReader& r, TIOParams& params);

// The picture part of a result blob, which follows the record: format, size,
// palette, ICC profiles, then packed rows top-down, then the alpha channel's
// rows when there is one.
struct TBitmapHeader {
  uint32_t Format = 0;
  int32_t Width = 0, Height = 0;
  int32_t PaletteUsed = 0;
  uint32_t PaletteCount = 0;
  uint32_t HasAlpha = 0;
  uint64_t InputIccBytes = 0, OutputIccBytes = 0;
};
// Bytes of one packed row, -1 when the format or size is not acceptable.
int64_t PackedRowBytes(uint32_t format, int32_t width);

// The child's side: writes the result blob (the record, and the picture when
// bitmap is given) into fd from offset 0; its size goes to length. False
// when the descriptor refuses the bytes.
bool WriteResult(int fd, TIOParams& params, TIEBitmap* bitmap, uint64_t& length);
// The client's side: reads a result blob of length bytes from fd into params
// and, when bitmap is given and the blob has a picture, into bitmap (with
// its alpha channel). False for anything malformed; bitmap may then be
// partly filled.
bool ReadResult(int fd, uint64_t length, TIOParams& params, TIEBitmap* bitmap);

}  // namespace iesandbox
