#include "psdfilt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ieconvert.h"
#include "ieglobal.h"
#include "iestream.h"

namespace {

enum TPsdMode : int {
  pmBitmap = 0,
  pmGrey = 1,
  pmIndexed = 2,
  pmRGB = 3,
  pmCMYK = 4,
  pmMultichannel = 7,
  pmDuotone = 8,
  pmLab = 9,
};

constexpr uint16_t kResolutionInfo = 0x03ED;
constexpr uint16_t kColourCount = 0x0416;
constexpr uint16_t kTransparencyIndex = 0x0417;

constexpr int kHeaderSize = 26;
constexpr int kMaxChannels = 56;
// A PackBits pair of bytes repeats one byte 128 times.
constexpr int64_t kPackBitsRatio = 64;

uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The file through checked reads: offsets count from the file's first byte,
// and nothing is read or skipped past its end.
class TPsdInput {
public:
  explicit TPsdInput(TIEStream& stream)
      : fStream(stream), fStart(stream.Position()), fSize(std::max<int64_t>(stream.Size() - fStart, 0)) {}

  int64_t Size() const { return fSize; }
  int64_t Offset() { return fStream.Position() - fStart; }
  // Whether count more bytes lie between the position and end.
  bool Fits(uint64_t count, int64_t end) {
    const int64_t left = std::min(end, fSize) - Offset();
    return left >= 0 && count <= static_cast<uint64_t>(left);
  }
  bool Seek(int64_t offset) {
    if (offset < 0 || offset > fSize) return false;
    fStream.SetPosition(fStart + offset);
    return true;
  }
  bool Skip(uint64_t count) { return Fits(count, fSize) && Seek(Offset() + static_cast<int64_t>(count)); }
  bool Read(void* out, int64_t count) { return Fits(static_cast<uint64_t>(count), fSize) && fStream.ReadExact(out, count); }
  bool U16(uint32_t& v) {
    uint8_t b[2];
    if (!Read(b, 2)) return false;
    v = BE16(b);
    return true;
  }
  bool U32(uint32_t& v) {
    uint8_t b[4];
    if (!Read(b, 4)) return false;
    v = BE32(b);
    return true;
  }
  // A section length: 4 bytes, or 8 where the large format widens it.
  bool Length(bool wide, uint64_t& v) {
    uint8_t b[8];
    if (!Read(b, wide ? 8 : 4)) return false;
    v = wide ? (uint64_t(BE32(b)) << 32) | BE32(b + 4) : BE32(b);
    return true;
  }

private:
  TIEStream& fStream;
  int64_t fStart, fSize;
};

struct TPsdHeader {
  bool large = false;  // PSB: wider lengths and row counts
  int channels = 0, depth = 0, mode = 0;
  int64_t width = 0, height = 0;
};

bool ReadHeader(TPsdInput& in, TPsdHeader& h) {
  uint8_t b[kHeaderSize];
  if (!in.Read(b, kHeaderSize) || std::memcmp(b, "8BPS", 4) != 0) return false;
  const int version = BE16(b + 4);
  if (version != 1 && version != 2) return false;
  h.large = version == 2;
  h.channels = BE16(b + 12);
  h.height = BE32(b + 14);
  h.width = BE32(b + 18);
  h.depth = BE16(b + 22);
  h.mode = BE16(b + 24);
  return h.channels >= 1 && h.channels <= kMaxChannels;
}

// Channels of the composite that carry its colour; 0 for what we do not read.
int ColourChannels(int mode, int depth) {
  const bool bytes = depth == 8 || depth == 16;
  switch (mode) {
    case pmBitmap: return depth == 1 ? 1 : 0;
    case pmGrey:
    case pmDuotone:
    case pmMultichannel: return bytes ? 1 : 0;
    case pmIndexed: return depth == 8 ? 1 : 0;
    case pmRGB:
    case pmLab: return bytes ? 3 : 0;
    case pmCMYK: return bytes ? 4 : 0;
    default: return 0;
  }
}

struct TResources {
  double dpiX = 0, dpiY = 0;  // pixels per inch, 0 when not given
  int colourCount = 256;      // palette entries in use
  int transparentIndex = -1;
};

// Image resource blocks up to end: signature, id, a name padded to an even
// length, and data padded likewise.
void ReadResources(TPsdInput& in, int64_t end, TResources& r) {
  while (in.Fits(12, end)) {
    uint8_t head[7];
    if (!in.Read(head, 7)) return;
    const uint16_t id = BE16(head + 4);
    const int nameField = (head[6] + 2) & ~1;  // length byte and text
    uint32_t size = 0;
    if (!in.Skip(static_cast<uint64_t>(nameField - 1)) || !in.U32(size) || !in.Fits(size, end)) return;
    const int64_t data = in.Offset();
    uint8_t v[16];
    if (id == kResolutionInfo && size >= 16 && in.Read(v, 16)) {
      // 16.16 fixed point in pixels per inch; the unit fields only say how
      // Photoshop shows the value.
      r.dpiX = BE32(v) / 65536.0;
      r.dpiY = BE32(v + 8) / 65536.0;
    } else if (id == kColourCount && size >= 2 && in.Read(v, 2)) {
      r.colourCount = BE16(v);
    } else if (id == kTransparencyIndex && size >= 2 && in.Read(v, 2)) {
      r.transparentIndex = BE16(v);
    }
    if (!in.Seek(data + size + (size & 1))) return;
  }
}

bool KeyIs(const uint8_t* key, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (std::memcmp(key, k, 4) == 0) return true;
  return false;
}

// Whether the first extra channel of the composite is its transparency. The
// layer section says so by a negative layer count: in the layer info, or in
// files of more than 8 bits (whose layer info is empty) in the tagged block
// that carries it. end is the end of the layer section.
bool TransparencyFromLayers(TPsdInput& in, bool large, int64_t end) {
  uint64_t infoLength = 0;
  if (!in.Length(large, infoLength) || !in.Fits(infoLength, end)) return false;
  uint8_t b[8];
  if (infoLength >= 2) return in.Read(b, 2) && static_cast<int16_t>(BE16(b)) < 0;
  uint32_t maskLength = 0;
  if (!in.Skip(infoLength) || !in.U32(maskLength) || !in.Fits(maskLength, end) || !in.Skip(maskLength)) return false;
  while (in.Fits(12, end)) {
    if (!in.Read(b, 8) || !KeyIs(b, {"8BIM", "8B64"})) return false;
    const uint8_t* key = b + 4;
    const bool layers = KeyIs(key, {"Lr16", "Lr32", "Layr"});
    // The large format widens the lengths of the blocks that can be big.
    const bool wide = large && (layers || KeyIs(key, {"LMsk", "Mt16", "Mt32", "Mtrn", "Alph", "FMsk", "lnk2",
                                                     "FEid", "FXid", "PxSD"}));
    uint64_t length = 0;
    if (!in.Length(wide, length) || !in.Fits(length, end)) return false;
    if (layers) return length >= 2 && in.Read(b, 2) && static_cast<int16_t>(BE16(b)) < 0;
    if (!in.Skip(length + (length & 1))) return false;
  }
  return false;
}

// One row of PackBits data into len bytes; false when the data ends first.
// Runs past the end of the row are cut.
bool UnpackBits(const uint8_t* in, int64_t n, uint8_t* out, int64_t len) {
  int64_t i = 0, o = 0;
  while (o < len && i < n) {
    const int h = static_cast<int8_t>(in[i++]);
    if (h >= 0) {
      if (h + 1 > n - i) return false;
      const int64_t k = std::min<int64_t>(h + 1, len - o);
      std::memcpy(out + o, in + i, static_cast<size_t>(k));
      i += h + 1;
      o += k;
    } else if (h != -128) {  // -128 is no operation
      if (i >= n) return false;
      const int64_t k = std::min<int64_t>(1 - h, len - o);
      std::memset(out + o, in[i++], static_cast<size_t>(k));
      o += k;
    }
  }
  return o == len;
}

// Where the rows of the channels we read lie in the image data.
class TChannelRows {
public:
  TChannelRows(TPsdInput& in, int64_t rowBytes, int64_t height) : fIn(in), fRowBytes(rowBytes), fHeight(height) {
    fPacked.reserve(static_cast<size_t>(rowBytes));
  }

  // Raw planes follow each other from start.
  void SetRaw(int64_t start) { fRawStart = start; }

  // The byte counts of every row of every channel (countSize bytes each)
  // start at tableStart and the rows follow them; we keep the places of the
  // first planes channels. False when those rows run past the file's end.
  bool SetPackBits(int64_t tableStart, int64_t allRows, int countSize, int planes) {
    const int64_t rows = fHeight * planes;
    std::vector<uint8_t> table(static_cast<size_t>(rows * countSize));
    if (!fIn.Seek(tableStart) || !fIn.Read(table.data(), static_cast<int64_t>(table.size()))) return false;
    fOffsets.resize(static_cast<size_t>(rows) + 1);
    int64_t at = tableStart + allRows * countSize;
    for (int64_t r = 0; r < rows; ++r) {
      const uint8_t* c = table.data() + r * countSize;
      fOffsets[static_cast<size_t>(r)] = at;
      at += countSize == 2 ? BE16(c) : BE32(c);
    }
    fOffsets[static_cast<size_t>(rows)] = at;
    return at <= fIn.Size();
  }

  // Row y of channel c, unpacked, into rowBytes bytes.
  bool Read(int channel, int64_t y, uint8_t* out) {
    if (fOffsets.empty()) {
      const int64_t at = fRawStart + (channel * fHeight + y) * fRowBytes;
      return fIn.Seek(at) && fIn.Read(out, fRowBytes);
    }
    const size_t r = static_cast<size_t>(channel * fHeight + y);
    const int64_t n = fOffsets[r + 1] - fOffsets[r];
    fPacked.resize(static_cast<size_t>(n));
    return fIn.Seek(fOffsets[r]) && fIn.Read(fPacked.data(), n) && UnpackBits(fPacked.data(), n, out, fRowBytes);
  }

private:
  TPsdInput& fIn;
  int64_t fRowBytes, fHeight;
  int64_t fRawStart = 0;
  std::vector<int64_t> fOffsets;  // row starts in channel order, then the end
  std::vector<uint8_t> fPacked;
};

// Big-endian 16-bit samples to 8 bits, rounded; 8-bit samples as they are.
void ToBytes(const uint8_t* raw, int depth, int64_t width, uint8_t* out) {
  if (depth == 8) {
    std::memcpy(out, raw, static_cast<size_t>(width));
    return;
  }
  for (int64_t x = 0; x < width; ++x) {
    const uint32_t v = BE16(raw + 2 * x);
    out[x] = static_cast<uint8_t>((v * 255 + 32767) / 65535);
  }
}

// The composite of a file with transparency is flattened on white; its
// colour comes back as c = W + (m - W) * 255 / a for the channel's white W.
uint8_t Unmatte(uint8_t m, uint8_t a, int white) {
  if (a == 0 || a == 255) return m;
  const int num = (m - white) * 255;
  const int v = white + (num >= 0 ? (num + a / 2) / a : -((-num + a / 2) / a));
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

void IEPsdLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                     std::unique_ptr<TIEMask>&) {
  TPsdInput in(stream);
  TPsdHeader h;
  if (!ReadHeader(in, h)) return progress.Abort();
  const int colours = ColourChannels(h.mode, h.depth);
  if (colours == 0 || h.channels < colours) return progress.Abort();

  // Colour mode data: the palette of indexed files, all reds, then greens,
  // then blues.
  uint32_t modeLength = 0;
  if (!in.U32(modeLength) || !in.Fits(modeLength, in.Size())) return progress.Abort();
  const int64_t modeStart = in.Offset();
  std::vector<TRGB> palette;
  if (h.mode == pmIndexed) {
    uint8_t m[768];
    if (modeLength < sizeof m || !in.Read(m, sizeof m)) return progress.Abort();
    palette.resize(256);
    for (int i = 0; i < 256; ++i) palette[static_cast<size_t>(i)] = TRGB{m[512 + i], m[256 + i], m[i]};
  }
  uint32_t resourceLength = 0;
  if (!in.Seek(modeStart + modeLength) || !in.U32(resourceLength) || !in.Fits(resourceLength, in.Size()))
    return progress.Abort();
  const int64_t resourceStart = in.Offset();
  TResources res;
  ReadResources(in, resourceStart + resourceLength, res);

  uint64_t layerLength = 0;
  if (!in.Seek(resourceStart + resourceLength) || !in.Length(h.large, layerLength) ||
      !in.Fits(layerLength, in.Size()))
    return progress.Abort();
  const int64_t layerStart = in.Offset();
  const int64_t layerEnd = layerStart + static_cast<int64_t>(layerLength);
  const bool transparency = layerLength > 0 && TransparencyFromLayers(in, h.large, layerEnd);
  uint32_t compression = 0;
  if (!in.Seek(layerEnd) || !in.U16(compression)) return progress.Abort();

  // Layers cannot exist in bitmap and indexed files; the channels of a
  // multichannel file are all inks.
  const bool alpha =
      transparency && h.channels > colours && (h.mode != pmBitmap && h.mode != pmIndexed && h.mode != pmMultichannel);
  const bool keyed = h.mode == pmIndexed && res.transparentIndex >= 0 && res.transparentIndex < 256;
  const int paletteUsed = res.colourCount >= 1 && res.colourCount <= 256 ? res.colourCount : 256;

  const TIEGlobalSettings& settings = IEGlobalSettings();
  params.Width = params.OriginalWidth = static_cast<int32_t>(std::min<int64_t>(h.width, INT32_MAX));
  params.Height = params.OriginalHeight = static_cast<int32_t>(std::min<int64_t>(h.height, INT32_MAX));
  params.BitsPerSample = h.depth;
  params.SamplesPerPixel = colours + (alpha ? 1 : 0);
  params.SetImageCount(1);
  auto dpi = [](double v, int32_t fallback) {
    return v >= 1 && v <= INT32_MAX ? static_cast<int32_t>(std::nearbyint(v)) : fallback;
  };
  params.SetDpiX(dpi(res.dpiX, settings.DefaultDpiX));
  params.SetDpiY(dpi(res.dpiY, settings.DefaultDpiY));
  params.FreeColorMap();
  if (h.mode == pmIndexed) params.ColorMap.assign(palette.begin(), palette.begin() + paletteUsed);

  // ZIP data is written only for layers; 32-bit float composites are refused.
  if (compression > 1) return progress.Abort();

  const bool native = params.NativePixelFormat;
  TIEPixelFormat format = ie24RGB;
  if (h.mode == pmBitmap) format = ie1g;
  else if (native && (h.mode == pmGrey || h.mode == pmDuotone || h.mode == pmMultichannel)) format = ie8g;
  else if (native && h.mode == pmIndexed) format = ie8p;
  else if (native && h.mode == pmCMYK) format = ieCMYK;

  // Sizes: our limits, then what the data can hold.
  const int planes = colours + (alpha ? 1 : 0);
  const int64_t width = h.width, height = h.height;
  const int64_t rowBytes = (width * h.depth + 7) / 8;
  const int64_t dataStart = in.Offset();
  const int64_t dataBytes = in.Size() - dataStart;
  const int countSize = h.large ? 4 : 2;
  int64_t allRows = 0, table = 0, plane = 0, needed = 0;
  const bool plausible =
      compression == 0
          ? IECheckedMul(rowBytes, height, plane) && IECheckedMul(plane, planes, needed) && needed <= dataBytes
          : IECheckedMul(height, h.channels, allRows) && IECheckedMul(allRows, countSize, table) &&
                table <= dataBytes &&
                IEPlausibleForInput(width, height, dataBytes - table, kPackBitsRatio * 8 / h.depth);
  if (!IEPictureWithinBudget(width, height, params, progress)) return;
  if (!IEImageSizeOk(width, height, IEBitsPerPixel(format)) || !plausible ||
      !bitmap.Allocate(static_cast<int>(width), static_cast<int>(height), format))
    return progress.Abort();
  if (format == ie8p) {
    for (int i = 0; i < 256; ++i) bitmap.SetPaletteEntry(i, palette[static_cast<size_t>(i)]);
    bitmap.SetPaletteUsed(paletteUsed);
  }

  TChannelRows rows(in, rowBytes, height);
  if (compression == 0) rows.SetRaw(dataStart);
  else if (!rows.SetPackBits(dataStart, allRows, countSize, planes)) return progress.Abort();

  TIEBitmap* alphaChannel = nullptr;
  if (alpha || keyed) {
    alphaChannel = bitmap.AlphaChannel();
    alphaChannel->SetFull(false);
  }
  const int alphaPlane = alpha ? colours : -1;
  // The white of each channel, for the matte: Lab keeps a* and b* around 128.
  const int white[4] = {255, h.mode == pmLab ? 128 : 255, h.mode == pmLab ? 128 : 255, 255};

  std::vector<uint8_t> raw(static_cast<size_t>(rowBytes));
  std::vector<uint8_t> samples(static_cast<size_t>(planes * width));
  const int w = static_cast<int>(width);
  progress.Start(height);
  for (int y = 0; y < static_cast<int>(height); ++y) {
    if (progress.Aborted()) return;
    uint8_t* dst = bitmap.Scanline(y);
    if (h.mode == pmBitmap) {
      // 1 is black here and white in ours.
      if (!rows.Read(0, y, raw.data())) return progress.Abort();
      for (int64_t i = 0; i < rowBytes; ++i) dst[i] = static_cast<uint8_t>(~raw[static_cast<size_t>(i)]);
      if (width & 7) dst[rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (width & 7));
      progress.Step();
      continue;
    }
    for (int c = 0; c < planes; ++c) {
      if (!rows.Read(c, y, raw.data())) return progress.Abort();
      ToBytes(raw.data(), h.depth, width, samples.data() + c * width);
    }
    auto sample = [&](int c, int x) -> uint8_t& { return samples[static_cast<size_t>(c * width + x)]; };
    if (alpha)
      for (int c = 0; c < colours; ++c)
        for (int x = 0; x < w; ++x) sample(c, x) = Unmatte(sample(c, x), sample(alphaPlane, x), white[c]);

    switch (h.mode) {
      case pmIndexed:
        for (int x = 0; x < w; ++x) {
          const uint8_t i = sample(0, x);
          if (format == ie8p) {
            dst[x] = i;
          } else {
            const TRGB& p = palette[i];
            dst[3 * x] = p.b, dst[3 * x + 1] = p.g, dst[3 * x + 2] = p.r;
          }
        }
        break;
      case pmRGB:
        for (int x = 0; x < w; ++x) dst[3 * x] = sample(2, x), dst[3 * x + 1] = sample(1, x), dst[3 * x + 2] = sample(0, x);
        break;
      case pmCMYK:
        // Stored as 255 - ink, the convention of ieCMYK.
        for (int x = 0; x < w; ++x) {
          if (format == ieCMYK) {
            for (int c = 0; c < 4; ++c) dst[4 * x + c] = sample(c, x);
          } else {
            const TRGB p = IECMYKToRGB(sample(0, x), sample(1, x), sample(2, x), sample(3, x));
            dst[3 * x] = p.b, dst[3 * x + 1] = p.g, dst[3 * x + 2] = p.r;
          }
        }
        break;
      case pmLab:
        // a* and b* are stored with 128 added; ours are signed.
        for (int x = 0; x < w; ++x) {
          const uint8_t lab[3] = {sample(0, x), static_cast<uint8_t>(sample(1, x) ^ 0x80),
                                  static_cast<uint8_t>(sample(2, x) ^ 0x80)};
          const TRGB p = IECIELabToRGB(lab);
          dst[3 * x] = p.b, dst[3 * x + 1] = p.g, dst[3 * x + 2] = p.r;
        }
        break;
      default:  // grey, duotone, multichannel
        if (format == ie8g) std::memcpy(dst, &sample(0, 0), static_cast<size_t>(w));
        else
          for (int x = 0; x < w; ++x) std::memset(dst + 3 * x, sample(0, x), 3);
        break;
    }
    if (alphaChannel) {
      uint8_t* a = alphaChannel->Scanline(y);
      if (alpha) std::memcpy(a, &sample(alphaPlane, 0), static_cast<size_t>(w));
      else
        for (int x = 0; x < w; ++x) a[x] = sample(0, x) == res.transparentIndex ? 0 : 255;
    }
    progress.Step();
  }
}
