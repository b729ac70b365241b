#include "jxlfilt.h"

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ieglobal.h"
#include "iefileid.h"
#include "iestream.h"
#include "iewhole.h"

namespace {

// Modular coding repeats a pixel almost for free: cjxl writes a 4096 x 4096
// picture of one colour in under 700 bytes (24000 pixels per byte). A canvas
// that needs five times more from the bytes it has is a lie.
constexpr int64_t kMaxPixelsPerByte = int64_t(1) << 17;
// Most worker threads one decode starts; the job already runs pictures side by
// side.
constexpr size_t kMaxThreads = 4;
constexpr int64_t kMaxFileBytes = int64_t(1) << 34;
// The part of the pixel budget one picture may have (see the load).
constexpr int64_t kBudgetShare = 4;

bool ReadAll(TIEStream& stream, std::vector<uint8_t>& data) {
  if (!IEReadRest(stream, data, kMaxFileBytes)) return false;
  // Checked here because libjxl reports a wrong signature on the standard
  // error as well.
  const JxlSignature kind = JxlSignatureCheck(data.data(), data.size());
  return kind == JXL_SIG_CODESTREAM || kind == JXL_SIG_CONTAINER;
}

// One decoder with its threads; both go with it. libjxl of this generation
// takes its image buffers from the heap whatever memory manager it is given,
// so the canvas size is checked against our limits before any frame is
// decoded, and that is the bound of its work.
class TDecoder {
public:
  explicit TDecoder(bool threads) {
    fDec = JxlDecoderCreate(nullptr);
    if (fDec && threads) {
      const size_t n = std::min(kMaxThreads, JxlThreadParallelRunnerDefaultNumWorkerThreads());
      if (n > 1) fRunner = JxlThreadParallelRunnerCreate(nullptr, n);
      if (fRunner && JxlDecoderSetParallelRunner(fDec, JxlThreadParallelRunner, fRunner) != JXL_DEC_SUCCESS) {
        JxlThreadParallelRunnerDestroy(fRunner);
        fRunner = nullptr;
      }
    }
  }
  ~TDecoder() {
    if (fDec) JxlDecoderDestroy(fDec);
    if (fRunner) JxlThreadParallelRunnerDestroy(fRunner);
  }
  TDecoder(const TDecoder&) = delete;
  TDecoder& operator=(const TDecoder&) = delete;

  JxlDecoder* Get() const { return fDec; }
  bool Threaded() const { return fRunner != nullptr; }

private:
  JxlDecoder* fDec = nullptr;
  void* fRunner = nullptr;
};

// Where the decoder's rows go: colour as blue, green, red (or grey) into the
// bitmap, alpha into its alpha channel. Called from the decoder's threads.
struct TOutput {
  TIEBitmap* bitmap = nullptr;
  TIEBitmap* alpha = nullptr;
  int colours = 3;  // 1 grey or 3 colour samples per pixel from the decoder
  int channels = 3;  // colours plus alpha
  bool grey = false;  // the bitmap is ie8g
  // File storage maps one row at a time; memory rows are plain addresses.
  bool serialize = false;
  std::mutex lock;
  std::atomic<bool> failed{false};
};

void WriteRun(TOutput& o, size_t x, size_t y, size_t n, const uint8_t* src) {
  if (y >= static_cast<size_t>(o.bitmap->Height()) || x > static_cast<size_t>(o.bitmap->Width()) ||
      n > static_cast<size_t>(o.bitmap->Width()) - x) {
    o.failed = true;
    return;
  }
  const int row = static_cast<int>(y);
  uint8_t* dst = o.bitmap->Scanline(row);
  if (o.grey) {
    dst += x;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i * o.channels];
  } else {
    dst += 3 * x;
    for (size_t i = 0; i < n; ++i, dst += 3) {
      const uint8_t* s = src + i * o.channels;
      if (o.colours == 3) dst[0] = s[2], dst[1] = s[1], dst[2] = s[0];
      else dst[0] = dst[1] = dst[2] = s[0];
    }
  }
  if (o.alpha) {
    uint8_t* a = o.alpha->Scanline(row) + x;
    for (size_t i = 0; i < n; ++i) a[i] = src[i * o.channels + o.colours];
  }
}

void OnPixels(void* opaque, size_t x, size_t y, size_t n, const void* pixels) {
  auto& o = *static_cast<TOutput*>(opaque);
  try {
    if (o.serialize) {
      std::lock_guard<std::mutex> guard(o.lock);
      WriteRun(o, x, y, n, static_cast<const uint8_t*>(pixels));
    } else {
      WriteRun(o, x, y, n, static_cast<const uint8_t*>(pixels));
    }
  } catch (...) {
    o.failed = true;
  }
}

JxlColorEncoding SRGB(bool grey) {
  JxlColorEncoding c{};
  c.color_space = grey ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
  c.white_point = JXL_WHITE_POINT_D65;
  c.primaries = JXL_PRIMARIES_SRGB;
  c.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
  c.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
  return c;
}

// Frames shown, from their headers; -1 when the file is damaged before the
// end, with count then holding the frames seen.
int32_t CountFrames(const std::vector<uint8_t>& data, int32_t& count) {
  count = 0;
  TDecoder dec(false);
  JxlDecoder* d = dec.Get();
  if (!d || JxlDecoderSubscribeEvents(d, JXL_DEC_BASIC_INFO | JXL_DEC_FRAME) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(d, data.data(), data.size()) != JXL_DEC_SUCCESS)
    return -1;
  // The input is never closed: libjxl prints to the standard error when a
  // closed input ends early, while an open one just asks for more, which
  // ends the walk as cleanly.
  for (;;) {
    switch (JxlDecoderProcessInput(d)) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        if (JxlDecoderGetBasicInfo(d, &info) != JXL_DEC_SUCCESS || !IEImageSizeOk(info.xsize, info.ysize, 32) ||
            !IEPlausibleForInput(info.xsize, info.ysize, static_cast<int64_t>(data.size()), kMaxPixelsPerByte))
          return -1;
        break;
      }
      case JXL_DEC_FRAME: ++count; break;
      case JXL_DEC_SUCCESS: return count;
      default: return -1;
    }
  }
}

// A decoder with what it learnt of its file's headers. Kept between two loads
// of the same file on this thread as the WebP reader keeps its animation:
// libjxl blends each frame over the ones before, so page k + 1 goes on from
// page k instead of decoding frames 0 to k again. It holds the file's bytes,
// which the decoder reads from; it goes with the last frame.
struct TJxlState {
  TIEFileIdentity file;
  bool upright = false, native = false;
  std::vector<uint8_t> data;
  TDecoder dec{true};
  JxlBasicInfo info{};
  JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  std::vector<uint8_t> icc;
  int64_t width = 0, height = 0;  // upright when asked
  int32_t frames = 1;
  int32_t next = 0;  // the frame the decoder comes to next
  TOutput out;
};
thread_local std::unique_ptr<TJxlState> tCheckpoint;

// Sets the decoder going and reads the headers up to the first frame.
bool ReadHeaders(TJxlState& st) {
  JxlDecoder* d = st.dec.Get();
  if (!d ||
      JxlDecoderSubscribeEvents(d, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSetKeepOrientation(d, st.upright ? JXL_FALSE : JXL_TRUE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetUnpremultiplyAlpha(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(d, st.data.data(), st.data.size()) != JXL_DEC_SUCCESS)
    return false;
  for (;;) {
    switch (JxlDecoderProcessInput(d)) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo& info = st.info;
        if (JxlDecoderGetBasicInfo(d, &info) != JXL_DEC_SUCCESS) return false;
        // The decoder turns quarter turns into exchanged sides.
        const bool turned = st.upright && info.orientation >= JXL_ORIENT_TRANSPOSE;
        st.width = turned ? info.ysize : info.xsize;
        st.height = turned ? info.xsize : info.ysize;
        st.out.colours = info.num_color_channels == 1 ? 1 : 3;
        st.out.channels = st.out.colours + (info.alpha_bits > 0 ? 1 : 0);
        st.out.grey = st.out.colours == 1 && st.native;
        if (!IEImageSizeOk(st.width, st.height, 32) ||
            !IEPlausibleForInput(st.width, st.height, static_cast<int64_t>(st.data.size()), kMaxPixelsPerByte))
          return false;
        if (info.have_animation) CountFrames(st.data, st.frames);
        break;
      }
      case JXL_DEC_COLOR_ENCODING: {
        // Pictures coded in the format's own colour space come out in sRGB;
        // the others keep their space, whose profile goes with them.
        if (!st.info.uses_original_profile) {
          const JxlColorEncoding srgb = SRGB(st.out.colours == 1);
          return JxlDecoderSetPreferredColorProfile(d, &srgb) == JXL_DEC_SUCCESS;
        }
        size_t size = 0;
        if (JxlDecoderGetICCProfileSize(d, &st.format, JXL_COLOR_PROFILE_TARGET_DATA, &size) == JXL_DEC_SUCCESS &&
            size > 0 && static_cast<int64_t>(size) <= static_cast<int64_t>(st.data.size()) * 64) {
          st.icc.resize(size);
          if (JxlDecoderGetColorAsICCProfile(d, &st.format, JXL_COLOR_PROFILE_TARGET_DATA, st.icc.data(), size) !=
              JXL_DEC_SUCCESS)
            st.icc.clear();
        }
        return true;
      }
      default: return false;  // errors, data that ends early
    }
  }
}

// Decodes the decoder's next frame into bitmap.
bool DecodeNextFrame(TJxlState& st, TIEBitmap& bitmap, TProgressRecord& progress) {
  JxlDecoder* d = st.dec.Get();
  TOutput& out = st.out;
  out.bitmap = nullptr;
  out.alpha = nullptr;
  out.failed = false;
  for (;;) {
    if (progress.Aborted()) return false;
    switch (JxlDecoderProcessInput(d)) {
      case JXL_DEC_FRAME: break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        st.format.num_channels = static_cast<uint32_t>(out.channels);
        out.bitmap = &bitmap;
        if (out.channels == out.colours + 1) {
          out.alpha = bitmap.AlphaChannel();
          out.alpha->SetFull(false);
        }
        out.serialize = bitmap.Location() != ieMemory && st.dec.Threaded();
        if (JxlDecoderSetImageOutCallback(d, &st.format, OnPixels, &out) != JXL_DEC_SUCCESS) return false;
        break;
      }
      case JXL_DEC_FULL_IMAGE: ++st.next; return !out.failed && out.bitmap;
      default: return false;  // errors, data that ends early, no frame at the index
    }
  }
}

}  // namespace

void IEJxlLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                     std::unique_ptr<TIEMask>&) {
  TIEFileIdentity file;
  const bool known = TIEFileIdentity::Of(stream, file);
  std::vector<uint8_t> data;
  if (!ReadAll(stream, data)) return progress.Abort();
  const int index = params.ImageIndex();
  if (index < 0) return progress.Abort();
  const bool upright = params.EnableAdjustOrientation(), native = params.NativePixelFormat;

  std::unique_ptr<TJxlState> st = std::move(tCheckpoint);
  if (!st || !known || !(st->file == file) || st->upright != upright || st->native != native || st->next > index) {
    st = std::make_unique<TJxlState>();
    st->file = file;
    st->upright = upright;
    st->native = native;
    st->data.swap(data);
    if (!ReadHeaders(*st)) return progress.Abort();
  }

  const TIEGlobalSettings& settings = IEGlobalSettings();
  const JxlBasicInfo& info = st->info;
  params.Width = params.OriginalWidth = static_cast<int32_t>(std::min<int64_t>(st->width, INT32_MAX));
  params.Height = params.OriginalHeight = static_cast<int32_t>(std::min<int64_t>(st->height, INT32_MAX));
  params.BitsPerSample = static_cast<int32_t>(info.bits_per_sample);
  params.SamplesPerPixel = st->out.channels;
  params.ExifOrientation = upright ? 1 : static_cast<int32_t>(info.orientation);
  params.SetDpiX(settings.DefaultDpiX);
  params.SetDpiY(settings.DefaultDpiY);
  params.FreeColorMap();
  params.SetImageCount(st->frames);
  params.InputICCProfile = st->icc;
  if (index >= st->frames) return progress.Abort();
  // libjxl holds the whole frame as 32-bit samples (12 bytes a pixel for
  // colour) besides our bitmap: 3 GB for 2^28 pixels. Every frame of an
  // animation is a canvas of its own.
  if (!IEPictureWithinBudget(st->width, st->height, params, progress, kBudgetShare) ||
      !IEFileWithinBudget(st->frames, st->width * st->height * st->frames, static_cast<int64_t>(st->data.size()),
                          params, progress))
    return;
  if (!bitmap.Allocate(static_cast<int>(st->width), static_cast<int>(st->height), st->out.grey ? ie8g : ie24RGB))
    return progress.Abort();

  if (index > st->next) JxlDecoderSkipFrames(st->dec.Get(), static_cast<size_t>(index - st->next));
  st->next = index;
  if (!DecodeNextFrame(*st, bitmap, progress)) return progress.Abort();
  bitmap.InputICCProfile() = params.InputICCProfile;
  if (known && st->next < st->frames) tCheckpoint = std::move(st);
  progress.Report(100);
}

int32_t IEJxlFrameCount(TIEStream& stream) {
  try {
    std::vector<uint8_t> data;
    if (!ReadAll(stream, data)) return 0;
    int32_t count = 0;
    CountFrames(data, count);
    return count;
  } catch (...) {
    return 0;
  }
}
