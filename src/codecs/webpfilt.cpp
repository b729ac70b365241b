#include "webpfilt.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ieexif.h"
#include "ieglobal.h"
#include "iefileid.h"
#include "iestream.h"
#include "iewhole.h"
#include "jpegfilt.h"

namespace {

// A lossless stream repeats a pixel up to 4096 times per back-reference code
// of a few bits: real files of one colour reach about 24000 pixels per byte.
// A canvas that needs more from the bytes it has is a lie.
constexpr int64_t kMaxPixelsPerByte = 65536;
// A RIFF file cannot be longer than its 32-bit size field and the 8 bytes
// before it.
constexpr int64_t kMaxFileBytes = int64_t(0xFFFFFFFF) + 8;

// The file, read whole: libwebp parses from memory.
bool ReadAll(TIEStream& stream, std::vector<uint8_t>& data) { return IEReadRest(stream, data, kMaxFileBytes); }

struct TDemuxer {
  WebPDemuxer* d = nullptr;
  explicit TDemuxer(const std::vector<uint8_t>& data) {
    const WebPData in{data.data(), data.size()};
    d = WebPDemux(&in);
  }
  ~TDemuxer() { WebPDemuxDelete(d); }
  TDemuxer(const TDemuxer&) = delete;
  TDemuxer& operator=(const TDemuxer&) = delete;
};

struct TAnimDecoder {
  WebPAnimDecoder* d = nullptr;
  ~TAnimDecoder() { WebPAnimDecoderDelete(d); }
};

struct TDecBuffer {
  WebPDecoderConfig config;
  TDecBuffer() { WebPInitDecoderConfig(&config); }
  ~TDecBuffer() { WebPFreeDecBuffer(&config.output); }
  TDecBuffer(const TDecBuffer&) = delete;
  TDecBuffer& operator=(const TDecBuffer&) = delete;
};

// Blue, green, red, alpha rows into the bitmap and its alpha channel (made
// only when withAlpha).
void SplitRows(const uint8_t* bgra, int64_t stride, TIEBitmap& bitmap, bool withAlpha) {
  TIEBitmap* alpha = nullptr;
  if (withAlpha) {
    alpha = bitmap.AlphaChannel();
    alpha->SetFull(false);
  }
  const int w = bitmap.Width();
  for (int y = 0; y < bitmap.Height(); ++y) {
    const uint8_t* src = bgra + y * stride;
    uint8_t* dst = bitmap.Scanline(y);
    for (int x = 0; x < w; ++x) std::memcpy(dst + 3 * x, src + 4 * x, 3);
    if (alpha) {
      uint8_t* a = alpha->Scanline(y);
      for (int x = 0; x < w; ++x) a[x] = src[4 * x + 3];
    }
  }
}

bool AnyTransparent(const uint8_t* bgra, int64_t pixels) {
  for (int64_t i = 0; i < pixels; ++i)
    if (bgra[4 * i + 3] != 255) return true;
  return false;
}

// The bitmap's rows as one block from the top row down, when its storage
// is one: then libwebp writes them in place.
uint8_t* TopDownBlock(TIEBitmap& bitmap, int64_t& stride) {
  if (bitmap.Location() != ieMemory || bitmap.SegmentCount() != 0) return nullptr;
  const int h = bitmap.Height();
  uint8_t* top = bitmap.Scanline(0);
  if (h == 1) {
    stride = bitmap.RowLen();
    return top;
  }
  stride = bitmap.Scanline(1) - top;
  if (std::abs(stride) != bitmap.RowLen() || bitmap.Scanline(h - 1) != top + (h - 1) * stride) return nullptr;
  return top;
}

// A still picture, decoded by the plain decoder.
bool DecodeStill(const std::vector<uint8_t>& data, const WebPBitstreamFeatures& f, TIEBitmap& bitmap) {
  TDecBuffer dec;
  WebPDecoderConfig& c = dec.config;
  c.input = f;
  int64_t stride = 0;
  uint8_t* block = f.has_alpha ? nullptr : TopDownBlock(bitmap, stride);
  if (block) {
    // Straight into the bitmap; libwebp's flip takes rows stored bottom-up.
    const int64_t h = bitmap.Height();
    c.output.colorspace = MODE_BGR;
    c.output.is_external_memory = 1;
    c.options.flip = stride < 0;
    c.output.u.RGBA.rgba = stride < 0 ? block + (h - 1) * stride : block;
    c.output.u.RGBA.stride = static_cast<int>(std::abs(stride));
    c.output.u.RGBA.size = static_cast<size_t>(std::abs(stride) * h);
    return WebPDecode(data.data(), data.size(), &c) == VP8_STATUS_OK;
  }
  // Through libwebp's own buffer (file storage, rows stored apart): three
  // bytes a pixel unless there is alpha to split off.
  c.output.colorspace = f.has_alpha ? MODE_BGRA : MODE_BGR;
  if (WebPDecode(data.data(), data.size(), &c) != VP8_STATUS_OK) return false;
  if (c.output.width != bitmap.Width() || c.output.height != bitmap.Height()) return false;
  if (f.has_alpha) {
    SplitRows(c.output.u.RGBA.rgba, c.output.u.RGBA.stride, bitmap, true);
  } else {
    const size_t rowBytes = size_t(3) * static_cast<size_t>(bitmap.Width());
    for (int y = 0; y < bitmap.Height(); ++y)
      std::memcpy(bitmap.Scanline(y), c.output.u.RGBA.rgba + int64_t(y) * c.output.u.RGBA.stride, rowBytes);
  }
  return true;
}

// An animation's decoder between two loads of the same file on this thread:
// a document of all frames asks for them in order, and libwebp composites
// each from the one before, so page k + 1 goes on from page k instead of
// compositing frames 0 to k again. It holds the file's bytes, which the
// decoder reads from, and its canvas; it goes with the last frame.
struct TAnimationCheckpoint {
  TIEFileIdentity file;
  std::vector<uint8_t> data;
  TAnimDecoder dec;
  int next = 0;  // the frame the decoder gives next
};
thread_local std::unique_ptr<TAnimationCheckpoint> tCheckpoint;

// Frame index of an animation, composited by libwebp from the first frame
// on, or from the checkpoint when it is at the frame before.
bool DecodeAnimationFrame(std::vector<uint8_t>& data, const TIEFileIdentity* file, int index, int frames,
                          TIEBitmap& bitmap, TProgressRecord& progress) {
  std::unique_ptr<TAnimationCheckpoint> c = std::move(tCheckpoint);
  if (!c || !file || !(c->file == *file) || c->next > index) {
    c = std::make_unique<TAnimationCheckpoint>();
    if (file) c->file = *file;
    c->data.swap(data);
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return false;
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    const WebPData in{c->data.data(), c->data.size()};
    c->dec.d = WebPAnimDecoderNew(&in, &options);
  }
  WebPAnimInfo info;
  if (!c->dec.d || !WebPAnimDecoderGetInfo(c->dec.d, &info)) return false;
  if (static_cast<int>(info.canvas_width) != bitmap.Width() || static_cast<int>(info.canvas_height) != bitmap.Height())
    return false;
  progress.Start(index + 1 - c->next);
  uint8_t* canvas = nullptr;
  for (; c->next <= index; ++c->next) {
    int timestamp = 0;
    if (progress.Aborted() || !WebPAnimDecoderGetNext(c->dec.d, &canvas, &timestamp)) return false;
    progress.Step();
  }
  const int64_t stride = int64_t(4) * bitmap.Width();
  SplitRows(canvas, stride, bitmap, AnyTransparent(canvas, int64_t(bitmap.Width()) * bitmap.Height()));
  if (file && c->next < frames) tCheckpoint = std::move(c);
  return true;
}

// Turns the picture and its alpha channel upright together.
void Orient(TIEBitmap& bitmap, int orientation) {
  std::unique_ptr<TIEBitmap> alpha = bitmap.DetachAlphaChannel();
  IEApplyExifOrientation(bitmap, orientation);
  if (alpha) {
    IEApplyExifOrientation(*alpha, orientation);
    bitmap.ReplaceAlphaChannel(std::move(alpha));
  }
}

}  // namespace

void IEWebpLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                      std::unique_ptr<TIEMask>&) {
  TIEFileIdentity file;
  const bool known = TIEFileIdentity::Of(stream, file);
  std::vector<uint8_t> data;
  if (!ReadAll(stream, data)) return progress.Abort();
  TDemuxer demux(data);
  if (!demux.d) return progress.Abort();
  const uint32_t flags = WebPDemuxGetI(demux.d, WEBP_FF_FORMAT_FLAGS);
  const int64_t width = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_WIDTH);
  const int64_t height = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_HEIGHT);
  const int frames = static_cast<int>(WebPDemuxGetI(demux.d, WEBP_FF_FRAME_COUNT));
  const bool animated = (flags & ANIMATION_FLAG) != 0;
  WebPBitstreamFeatures features;
  if (!animated && WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) return progress.Abort();

  const TIEGlobalSettings& settings = IEGlobalSettings();
  params.Width = params.OriginalWidth = static_cast<int32_t>(std::min<int64_t>(width, INT32_MAX));
  params.Height = params.OriginalHeight = static_cast<int32_t>(std::min<int64_t>(height, INT32_MAX));
  params.BitsPerSample = 8;
  const bool fileAlpha = animated ? (flags & ALPHA_FLAG) != 0 : features.has_alpha != 0;
  params.SamplesPerPixel = fileAlpha ? 4 : 3;
  params.SetImageCount(animated ? frames : 1);
  params.SetDpiX(settings.DefaultDpiX);
  params.SetDpiY(settings.DefaultDpiY);
  params.FreeColorMap();

  // The EXIF chunk, with or without the identifier some writers put first.
  WebPChunkIterator chunk;
  if ((flags & EXIF_FLAG) && params.ReadMetadata && WebPDemuxGetChunk(demux.d, "EXIF", 1, &chunk)) {
    const uint8_t* p = chunk.chunk.bytes;
    size_t n = chunk.chunk.size;
    if (IEIsExifSegment(p, n)) p += 6, n -= 6;
    IEReadExif(p, n, params, false);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  if ((flags & ICCP_FLAG) && WebPDemuxGetChunk(demux.d, "ICCP", 1, &chunk)) {
    params.InputICCProfile.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }

  const int index = params.ImageIndex();
  if (frames < 1 || index < 0 || index >= (animated ? frames : 1)) return progress.Abort();
  if (!animated && (features.width != width || features.height != height)) return progress.Abort();
  if (!IEImageSizeOk(width, height, 32) ||
      !IEPlausibleForInput(width, height, static_cast<int64_t>(data.size()), kMaxPixelsPerByte))
    return progress.Abort();
  // Every frame of an animation is a canvas of its own.
  if (!IEPictureWithinBudget(width, height, params, progress) ||
      !IEFileWithinBudget(frames, width * height * frames, static_cast<int64_t>(data.size()), params, progress))
    return;
  if (!bitmap.Allocate(static_cast<int>(width), static_cast<int>(height), ie24RGB)) return progress.Abort();
  if (progress.Aborted()) return;

  // The animation's decoder may take data's bytes over; the demuxer, done
  // with, is only deleted after, which does not read them.
  const bool ok = animated ? DecodeAnimationFrame(data, known ? &file : nullptr, index, frames, bitmap, progress)
                           : DecodeStill(data, features, bitmap);
  if (!ok || progress.Aborted()) return progress.Abort();

  const int orientation = params.ExifOrientation;
  if (params.EnableAdjustOrientation() && orientation >= 2 && orientation <= 8) {
    Orient(bitmap, orientation);
    if (orientation >= 5) std::swap(params.Width, params.Height);
    params.ExifOrientation = 1;
  }
  bitmap.InputICCProfile() = params.InputICCProfile;
  progress.Report(100);
}

int32_t IEWebpFrameCount(TIEStream& stream) {
  try {
    std::vector<uint8_t> data;
    if (!ReadAll(stream, data)) return 0;
    TDemuxer demux(data);
    if (!demux.d) return 0;
    if (!(WebPDemuxGetI(demux.d, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG)) return 1;
    return static_cast<int32_t>(WebPDemuxGetI(demux.d, WEBP_FF_FRAME_COUNT));
  } catch (...) {
    return 0;
  }
}
