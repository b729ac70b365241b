// Decoding through the decode helper (velmora-decode): the formats read by
// libraries that are not ours (libheif, libwebp, libjxl, OpenJPEG, LibRaw,
// DCMTK) are decoded in a child process under resource limits and a seccomp
// filter, so that a crash or a runaway decode in one of them fails one
// picture instead of the whole program.
//
// The client starts one helper per process on first use and asks it for a
// child per decode. Thread-safe. There is no fallback: when no helper can be
// started, these loads fail with a reason.
#pragma once

#include <cstdint>
#include <memory>

#include "iebitmap.h"
#include "iecore.h"
#include "ieparams.h"

class TIEStream;

// Whether the load front hands this type to the helper.
bool IESandboxHandles(int32_t typeId);

// Loads like a stream reader (see ieimageio.h) through a decode child: the
// picture comes back with its alpha channel, so mask stays empty. A child
// that dies, passes its limits or answers nonsense fails the load with
// LoadError "the decoder failed"; cancelling through the progress record
// ends the child.
void IESandboxLoad(TIEStream& stream, int32_t typeId, TIEBitmap& bitmap, TIOParams& params,
                   TProgressRecord& progress, std::unique_ptr<TIEMask>& mask);

// Frames of the file at the stream's position, counted in a child; 0 when
// it cannot be read or the child fails, 1 when there is no helper (the
// load then gives the reason).
int32_t IESandboxCountFrames(TIEStream& stream, int32_t typeId);

// For the decode helper itself, whose children are the ones that decode,
// and for benchmarks that compare: every load of this process runs its
// readers in process while set.
void IESandboxRunInProcess(bool inProcess = true);

// Ends this process's helper (and this thread's idle child); the next load
// starts a helper anew, found anew. Tests switch helpers with it.
void IESandboxStopHelper();

// The limits of a child. By default derived from the pixel budget at each
// request; tests set smaller ones.
struct TIESandboxLimits {
  int64_t AddressSpace = 0;  // bytes of address space
  int64_t CpuSeconds = 0;    // processor time, all threads together
  int64_t WallSeconds = 0;   // time the client waits before it ends the child
};
TIESandboxLimits IESandboxDefaultLimits(int64_t maxPixels);
// nullptr goes back to the defaults.
void IESandboxOverrideLimits(const TIESandboxLimits* limits);

// The reasons a sandboxed load gives: the child failed, or there was no
// helper to run it (never a reason to decode without one).
inline constexpr const char* kIEDecoderFailed = "the decoder failed";
inline constexpr const char* kIEHelperMissing = "the decode helper velmora-decode could not be started";
