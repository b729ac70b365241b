#include "jp2filt.h"

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ieglobal.h"
#include "iestream.h"

namespace {

// An empty code block costs about a bit, so a flat picture can shrink far
// more than this; real pictures, lossy at the lowest rates people use, stay
// well below it, and a few kilobytes can no longer ask the library for
// gigabytes.
constexpr int64_t kMaxPixelsPerByte = 4096;
constexpr int kMaxComponents = 4;

uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// The file as OpenJPEG reads it: offsets from the file's first byte, and no
// exception ever leaves a callback (the library is C).
struct TOpjInput {
  TIEStream* stream = nullptr;
  TProgressRecord* progress = nullptr;
  int64_t start = 0, size = 0, pos = 0;
};

OPJ_SIZE_T OpjRead(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* in = static_cast<TOpjInput*>(user);
  try {
    // Cancelling shows to the library as the end of the data.
    if (in->progress->Aborted() || in->pos >= in->size) return static_cast<OPJ_SIZE_T>(-1);
    const int64_t n = static_cast<int64_t>(std::min<uint64_t>(count, static_cast<uint64_t>(in->size - in->pos)));
    in->stream->SetPosition(in->start + in->pos);
    const int64_t got = in->stream->Read(buffer, n);
    if (got <= 0) return static_cast<OPJ_SIZE_T>(-1);
    in->pos += got;
    return static_cast<OPJ_SIZE_T>(got);
  } catch (...) {
    return static_cast<OPJ_SIZE_T>(-1);
  }
}

OPJ_OFF_T OpjSkip(OPJ_OFF_T count, void* user) {
  auto* in = static_cast<TOpjInput*>(user);
  int64_t to = 0;
  if (!IECheckedAdd(in->pos, count, to) || to < 0) return -1;
  in->pos = std::min(to, in->size);
  return count;
}

OPJ_BOOL OpjSeek(OPJ_OFF_T offset, void* user) {
  auto* in = static_cast<TOpjInput*>(user);
  if (offset < 0 || offset > in->size) return OPJ_FALSE;
  in->pos = offset;
  return OPJ_TRUE;
}

void OpjQuiet(const char*, void*) {}

struct TCodecFree {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct TStreamFree {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct TImageFree {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using TCodec = std::unique_ptr<opj_codec_t, TCodecFree>;
using TOpjStream = std::unique_ptr<opj_stream_t, TStreamFree>;
using TImage = std::unique_ptr<opj_image_t, TImageFree>;

// What the JP2 boxes before the code stream tell: the resolution, the
// palette's column count (OpenJPEG widens one component into that many) and
// where the code stream starts.
struct TJp2Boxes {
  double dpiX = 0, dpiY = 0;
  int paletteColumns = 0;
  int64_t codestream = -1;
};

// Resolution in grid points per metre: numerator, denominator and a power of
// ten for each direction, vertical first.
bool ResolutionDpi(const uint8_t* p, double& dpiX, double& dpiY) {
  const uint16_t vn = BE16(p), vd = BE16(p + 2), hn = BE16(p + 4), hd = BE16(p + 6);
  const int ve = static_cast<int8_t>(p[8]), he = static_cast<int8_t>(p[9]);
  if (!vn || !vd || !hn || !hd) return false;
  dpiY = double(vn) / vd * std::pow(10.0, ve) * 0.0254;
  dpiX = double(hn) / hd * std::pow(10.0, he) * 0.0254;
  return true;
}

// Reads count bytes at a file offset; false when the file is shorter.
bool ReadAt(const TOpjInput& in, int64_t offset, void* out, int64_t count) {
  if (offset < 0 || count > in.size - offset) return false;
  in.stream->SetPosition(in.start + offset);
  return in.stream->ReadExact(out, count);
}

// Calls f(type, body offset, body length) for each box in [from, to) of
// the bytes that read(offset, out, count) gives, until f returns false.
template <typename TRead, typename TVisit>
void WalkBoxes(int64_t from, int64_t to, TRead&& read, TVisit&& f) {
  int64_t at = from;
  while (to - at >= 8) {
    uint8_t h[16];
    if (!read(at, h, 8)) return;
    uint64_t length = BE32(h);
    int64_t headLength = 8;
    if (length == 1) {
      if (to - at < 16 || !read(at + 8, h + 8, 8)) return;
      length = (uint64_t(BE32(h + 8)) << 32) | BE32(h + 12);
      headLength = 16;
    } else if (length == 0) {
      length = static_cast<uint64_t>(to - at);
    }
    if (length < static_cast<uint64_t>(headLength) || length > static_cast<uint64_t>(to - at)) return;
    if (!f(BE32(h + 4), at + headLength, static_cast<int64_t>(length) - headLength)) return;
    at += static_cast<int64_t>(length);
  }
}

void ReadJp2Boxes(const TOpjInput& in, TJp2Boxes& boxes) {
  constexpr uint32_t kJp2h = 0x6A703268, kRes = 0x72657320, kResd = 0x72657364, kResc = 0x72657363,
                     kPclr = 0x70636C72, kJp2c = 0x6A703263;
  // The header box is small; a larger one is damaged.
  constexpr int64_t kMostHeader = 1 << 20;
  auto fromFile = [&](int64_t at, uint8_t* out, int64_t n) { return ReadAt(in, at, out, n); };
  std::vector<uint8_t> head;
  auto fromHead = [&](int64_t at, uint8_t* out, int64_t n) {
    if (at < 0 || n > static_cast<int64_t>(head.size()) - at) return false;
    std::memcpy(out, head.data() + at, static_cast<size_t>(n));
    return true;
  };
  WalkBoxes(0, in.size, fromFile, [&](uint32_t type, int64_t body, int64_t length) {
    if (type == kJp2c) {
      boxes.codestream = body;
      return false;
    }
    if (type != kJp2h || length > kMostHeader || !head.empty()) return true;
    head.resize(static_cast<size_t>(length));
    if (!ReadAt(in, body, head.data(), length)) return false;
    WalkBoxes(0, length, fromHead, [&](uint32_t t, int64_t b, int64_t n) {
      if (t == kPclr && n >= 3) boxes.paletteColumns = head[static_cast<size_t>(b) + 2];
      if (t == kRes) {
        bool display = false;
        WalkBoxes(b, b + n, fromHead, [&](uint32_t r, int64_t rb, int64_t rn) {
          if (rn < 10) return true;
          // The display resolution is the one meant for showing; capture
          // only stands in for it.
          if (r == kResd && ResolutionDpi(&head[static_cast<size_t>(rb)], boxes.dpiX, boxes.dpiY)) display = true;
          if (r == kResc && !display) ResolutionDpi(&head[static_cast<size_t>(rb)], boxes.dpiX, boxes.dpiY);
          return true;
        });
      }
      return true;
    });
    return true;
  });
}

// The image and tile sizes from the code stream's first marker segment,
// checked before OpenJPEG sees them: it sets up every tile while reading
// the header.
bool SizeFitsLimits(const TOpjInput& in, int64_t codestream, int64_t planesExtra) {
  uint8_t siz[42];
  if (!ReadAt(in, codestream, siz, sizeof siz) || BE16(siz) != 0xFF4F || BE16(siz + 2) != 0xFF51) return false;
  const uint8_t* p = siz + 6;  // Rsiz, after the two markers and the length
  const int64_t x1 = BE32(p + 2), y1 = BE32(p + 6), x0 = BE32(p + 10), y0 = BE32(p + 14);
  const int64_t tw = BE32(p + 18), th = BE32(p + 22), tx0 = BE32(p + 26), ty0 = BE32(p + 30);
  const int64_t comps = BE16(p + 34);
  if (x1 <= x0 || y1 <= y0 || tw == 0 || th == 0 || comps == 0 || comps > 64) return false;
  const int64_t tilesAcross = (x1 - tx0 + tw - 1) / tw, tilesDown = (y1 - ty0 + th - 1) / th;
  // Every tile has at least one tile part: a start marker segment and a
  // data marker, 14 bytes.
  int64_t tiles = 0, tileBytes = 0;
  if (tx0 > x0 || ty0 > y0 || !IECheckedMul(tilesAcross, tilesDown, tiles) || !IECheckedMul(tiles, 14, tileBytes) ||
      tileBytes > in.size)
    return false;
  // The library keeps every component as 32-bit integers.
  return IEImageSizeOk(x1 - x0, y1 - y0, 32 * (comps + planesExtra));
}

// Component sample to 8 bits, as OpenJPEG's own tool does when asked for
// scaled 8-bit output: wider samples lose their low bits, narrower ones are
// stretched to the full range; signed samples are centred on 128.
struct TScale {
  int prec = 8;
  bool sgnd = false;
  uint8_t operator()(int32_t v) const {
    int64_t r;
    if (prec > 8) r = v >> (prec - 8);
    else if (sgnd) r = int64_t(v) * 128 / (int64_t(1) << (prec - 1));
    else r = int64_t(v) * 255 / ((int64_t(1) << prec) - 1);
    if (sgnd) r += 128;
    return static_cast<uint8_t>(std::clamp<int64_t>(r, 0, 255));
  }
};

int32_t Clip(int32_t v, int32_t upb) { return std::clamp(v, 0, upb); }

// sYCC to RGB in place, rounding as OpenJPEG's tool does; chroma at half
// resolution is repeated over the 2 x 1 or 2 x 2 block it covers.
bool SyccToRgb(opj_image_t& image) {
  opj_image_comp_t* c = image.comps;
  const uint32_t w = c[0].w, h = c[0].h;
  if (c[0].dx != 1 || c[0].dy != 1 || c[1].dx != c[2].dx || c[1].dy != c[2].dy || c[1].w != c[2].w ||
      c[1].h != c[2].h)
    return false;
  const uint32_t sx = c[1].dx, sy = c[1].dy;
  const bool k444 = sx == 1 && sy == 1, k422 = sx == 2 && sy == 1, k420 = sx == 2 && sy == 2;
  if (!(k444 || k422 || k420)) return false;
  if (c[1].w < (w + sx - 1) / sx || c[1].h < (h + sy - 1) / sy) return false;
  // Wider samples are no colour picture anyone makes, and would overflow.
  const int prec = static_cast<int>(c[0].prec);
  if (prec < 1 || prec > 16) return false;
  const int32_t offset = 1 << (prec - 1), upb = (1 << prec) - 1;
  int64_t n = 0;
  if (!IECheckedMul(w, h, n)) return false;
  std::vector<OPJ_INT32> r(static_cast<size_t>(n)), g(r.size()), b(r.size());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x, ci = size_t(y / sy) * c[1].w + x / sx;
      // The library keeps samples within their precision; clamping again
      // keeps the sums in range whatever the data.
      const int32_t Y = Clip(c[0].data[i], upb), cb = Clip(c[1].data[ci], upb) - offset,
                    cr = Clip(c[2].data[ci], upb) - offset;
      r[i] = Clip(Y + static_cast<int32_t>(1.402 * static_cast<float>(cr)), upb);
      g[i] = Clip(Y - static_cast<int32_t>(0.344 * static_cast<float>(cb) + 0.714 * static_cast<float>(cr)), upb);
      b[i] = Clip(Y + static_cast<int32_t>(1.772 * static_cast<float>(cb)), upb);
    }
  OPJ_INT32* out[3] = {r.data(), g.data(), b.data()};
  for (int k = 0; k < 3; ++k) {
    // Our copies replace the component data, which the library allocated.
    OPJ_INT32* data = static_cast<OPJ_INT32*>(opj_image_data_alloc(static_cast<OPJ_SIZE_T>(n) * sizeof(OPJ_INT32)));
    if (!data) return false;
    std::memcpy(data, out[k], static_cast<size_t>(n) * sizeof(OPJ_INT32));
    opj_image_data_free(c[k].data);
    c[k].data = data;
    c[k].w = w, c[k].h = h, c[k].dx = 1, c[k].dy = 1, c[k].prec = c[0].prec, c[k].sgnd = 0;
  }
  image.color_space = OPJ_CLRSPC_SRGB;
  return true;
}

enum TDecodeResult { drOk, drFailed, drRetryFull };

// One decoding pass: header, limits, the resolution level, the picture.
TDecodeResult Decode(TOpjInput& in, bool jp2, TIOParams& params, bool allowReduce,
                     TImage& image, int& reduce) {
  reduce = 0;
  in.pos = 0;
  TCodec codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  TOpjStream stream(opj_stream_create(64 * 1024, OPJ_TRUE));
  if (!codec || !stream) return drFailed;
  opj_set_info_handler(codec.get(), OpjQuiet, nullptr);
  opj_set_warning_handler(codec.get(), OpjQuiet, nullptr);
  opj_set_error_handler(codec.get(), OpjQuiet, nullptr);
  opj_stream_set_user_data(stream.get(), &in, nullptr);
  opj_stream_set_user_data_length(stream.get(), static_cast<OPJ_UINT64>(in.size));
  opj_stream_set_read_function(stream.get(), OpjRead);
  opj_stream_set_skip_function(stream.get(), OpjSkip);
  opj_stream_set_seek_function(stream.get(), OpjSeek);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  // Strict: a code stream that ends early is an error, not a grey picture.
  if (!opj_setup_decoder(codec.get(), &dp) || !opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE)) return drFailed;

  opj_image_t* raw = nullptr;
  const bool header = opj_read_header(stream.get(), codec.get(), &raw);
  image.reset(raw);
  if (!header || !raw || raw->numcomps == 0 || !raw->comps || raw->x1 <= raw->x0 || raw->y1 <= raw->y0)
    return drFailed;
  const int64_t width = int64_t(raw->x1) - raw->x0, height = int64_t(raw->y1) - raw->y0;
  params.Width = params.OriginalWidth = static_cast<int32_t>(std::min<int64_t>(width, INT32_MAX));
  params.Height = params.OriginalHeight = static_cast<int32_t>(std::min<int64_t>(height, INT32_MAX));
  params.BitsPerSample = static_cast<int32_t>(raw->comps[0].prec);
  params.SamplesPerPixel = static_cast<int32_t>(raw->numcomps);
  params.FullSize = {params.Width, params.Height};

  if (!IEImageSizeOk(width, height)) return drFailed;
  const int64_t budget = IEGlobalSettings().MaxPixels;
  if (width * height > budget) {
    params.LoadError = IEPictureBudgetText(width, height, budget);
    return drFailed;
  }

  // The coarsest level that still gives what the caller needs.
  if (allowReduce && params.SizeNeeded) {
    const TIESize need = params.SizeNeeded(static_cast<int32_t>(width), static_cast<int32_t>(height));
    uint32_t levels = 0;
    if (opj_codestream_info_v2_t* info = opj_get_cstr_info(codec.get())) {
      levels = UINT32_MAX;
      for (uint32_t c = 0; c < info->nbcomps && info->m_default_tile_info.tccp_info; ++c)
        levels = std::min(levels, info->m_default_tile_info.tccp_info[c].numresolutions);
      if (levels == UINT32_MAX || levels == 0) levels = 1;
      opj_destroy_cstr_info(&info);
    }
    auto reduced = [](uint32_t lo, uint32_t hi, int r) {
      const uint64_t d = uint64_t(1) << r;
      return int64_t((hi + d - 1) / d) - int64_t((lo + d - 1) / d);
    };
    if (need.Width > 0 && need.Height > 0)
      for (int r = static_cast<int>(levels) - 1; r > 0; --r)
        if (reduced(raw->x0, raw->x1, r) >= need.Width && reduced(raw->y0, raw->y1, r) >= need.Height) {
          reduce = r;
          break;
        }
  }
  const int64_t decodedW = (width + (int64_t(1) << reduce) - 1) >> reduce;
  const int64_t decodedH = (height + (int64_t(1) << reduce) - 1) >> reduce;
  if (!IEPlausibleForInput(decodedW, decodedH, in.size, kMaxPixelsPerByte)) return drFailed;
  // OpenJPEG holds each component as 32-bit samples besides our bitmap: what
  // it decodes gets a quarter of the budget.
  if (decodedW * decodedH > budget / 4) {
    params.LoadError = IEPictureBudgetText(decodedW, decodedH, budget / 4);
    return drFailed;
  }
  if (reduce > 0 && !opj_set_decoded_resolution_factor(codec.get(), static_cast<OPJ_UINT32>(reduce)))
    return drRetryFull;
  if (!opj_decode(codec.get(), stream.get(), raw) || !opj_end_decompress(codec.get(), stream.get()))
    return reduce > 0 ? drRetryFull : drFailed;
  return drOk;
}

void LoadJpeg2000(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress, bool jp2) {
  TOpjInput in;
  in.stream = &stream;
  in.progress = &progress;
  in.start = stream.Position();
  in.size = std::max<int64_t>(stream.Size() - in.start, 0);
  params.ReductionUsed = 1;
  params.FullSize = {};

  // The content decides between the two kinds, whatever the name said.
  uint8_t sig[12] = {};
  if (stream.Read(sig, sizeof sig) >= 4) {
    if (BE32(sig) == 0xFF4FFF51) jp2 = false;
    else if (BE32(sig) == 12 && BE32(sig + 4) == 0x6A502020) jp2 = true;
  }
  TJp2Boxes boxes;
  if (jp2) ReadJp2Boxes(in, boxes);
  else boxes.codestream = 0;
  if (!SizeFitsLimits(in, boxes.codestream, std::max(boxes.paletteColumns - 1, 0))) return progress.Abort();

  TImage image;
  int reduce = 0;
  TDecodeResult result = Decode(in, jp2, params, true, image, reduce);
  // A tile with fewer levels than the main header promised: decode in full.
  if (result == drRetryFull) result = Decode(in, jp2, params, false, image, reduce);
  if (result != drOk || progress.Aborted()) return progress.Abort();

  opj_image_t& im = *image;
  if (im.numcomps == 0 || im.numcomps > kMaxComponents) return progress.Abort();
  for (uint32_t c = 0; c < im.numcomps; ++c)
    if (!im.comps[c].data || im.comps[c].prec < 1 || im.comps[c].prec > 31) return progress.Abort();
  // As OpenJPEG's tool reads the colour space: three components with
  // sub-sampled colour are YCC whatever the file says.
  if (im.color_space != OPJ_CLRSPC_SYCC && im.numcomps == 3 && im.comps[0].dx == im.comps[0].dy &&
      im.comps[1].dx != 1)
    im.color_space = OPJ_CLRSPC_SYCC;
  else if (im.numcomps <= 2)
    im.color_space = OPJ_CLRSPC_GRAY;
  if (im.color_space == OPJ_CLRSPC_CMYK || im.color_space == OPJ_CLRSPC_EYCC) return progress.Abort();
  if (im.color_space == OPJ_CLRSPC_SYCC && (im.numcomps < 3 || !SyccToRgb(im))) return progress.Abort();
  // Components of other sizes would need resampling, which we leave to no
  // one: the file is refused.
  const uint32_t w = im.comps[0].w, h = im.comps[0].h;
  for (uint32_t c = 1; c < im.numcomps; ++c)
    if (im.comps[c].w != w || im.comps[c].h != h) return progress.Abort();

  const bool grey = im.numcomps <= 2;
  const bool alpha = im.numcomps == 2 || im.numcomps == 4;
  const int colours = grey ? 1 : 3;
  const TIEPixelFormat format = grey && params.NativePixelFormat ? ie8g : ie24RGB;
  if (!IEImageSizeOk(w, h, IEBitsPerPixel(format)) || !bitmap.Allocate(static_cast<int>(w), static_cast<int>(h), format))
    return progress.Abort();

  const TIEGlobalSettings& settings = IEGlobalSettings();
  auto dpi = [](double v, int32_t fallback) {
    return v >= 1 && v <= INT32_MAX ? static_cast<int32_t>(std::nearbyint(v)) : fallback;
  };
  params.SetDpiX(dpi(boxes.dpiX, settings.DefaultDpiX));
  params.SetDpiY(dpi(boxes.dpiY, settings.DefaultDpiY));
  params.Width = static_cast<int32_t>(w);
  params.Height = static_cast<int32_t>(h);
  params.SamplesPerPixel = static_cast<int32_t>(im.numcomps);
  params.SetImageCount(1);
  params.FreeColorMap();
  params.ReductionUsed = 1 << reduce;
  if (im.icc_profile_buf && im.icc_profile_len > 0)
    params.InputICCProfile.assign(im.icc_profile_buf, im.icc_profile_buf + im.icc_profile_len);

  TScale scale[kMaxComponents];
  for (uint32_t c = 0; c < im.numcomps; ++c) scale[c] = {static_cast<int>(im.comps[c].prec), im.comps[c].sgnd != 0};
  TIEBitmap* alphaChannel = nullptr;
  if (alpha) {
    alphaChannel = bitmap.AlphaChannel();
    alphaChannel->SetFull(false);
  }
  progress.Start(h);
  for (uint32_t y = 0; y < h; ++y) {
    if (progress.Aborted()) return;
    uint8_t* dst = bitmap.Scanline(static_cast<int>(y));
    const size_t row = size_t(y) * w;
    if (format == ie8g) {
      for (uint32_t x = 0; x < w; ++x) dst[x] = scale[0](im.comps[0].data[row + x]);
    } else if (grey) {
      for (uint32_t x = 0; x < w; ++x) std::memset(dst + 3 * x, scale[0](im.comps[0].data[row + x]), 3);
    } else {
      for (uint32_t x = 0; x < w; ++x) {
        dst[3 * x] = scale[2](im.comps[2].data[row + x]);
        dst[3 * x + 1] = scale[1](im.comps[1].data[row + x]);
        dst[3 * x + 2] = scale[0](im.comps[0].data[row + x]);
      }
    }
    if (alphaChannel) {
      uint8_t* a = alphaChannel->Scanline(static_cast<int>(y));
      for (uint32_t x = 0; x < w; ++x) a[x] = scale[colours](im.comps[colours].data[row + x]);
    }
    progress.Step();
  }
}

}  // namespace

void IEJp2LoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                     std::unique_ptr<TIEMask>&) {
  LoadJpeg2000(stream, bitmap, params, progress, true);
}

void IEJ2kLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                     std::unique_ptr<TIEMask>&) {
  LoadJpeg2000(stream, bitmap, params, progress, false);
}
