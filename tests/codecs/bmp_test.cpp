// The BMP reader: header variants, bit depths, bit fields, run-length data,
// alpha, and hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bmpfilt.h"
#include "iebitmap.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "pixelcheck.h"
#include "testsupport.h"

namespace {

using pixelcheck::PixelAt;
using pixelcheck::Describe;
using testsupport::Put16;
using testsupport::Put32;

// BmpLayout describes a BMP for Build to assemble. A headerSize of 12 selects the OS/2 core
// header, with 16-bit width and height and 3-byte palette entries. Any other size uses the 32-bit
// field layout, padded or cut to headerSize. A negative height marks top-down rows.
struct BmpLayout {
  int headerSize = 40;
  int32_t width = 0, height = 0;
  int bitCount = 24;
  uint32_t compression = 0;
  std::vector<TRGB> palette;
  uint32_t colorsUsed = 0;
  std::vector<uint32_t> masks;  // in the header for sizes >= 52, else after the palette
  // Pixels per metre for both axes; 2835 is about 72 dpi.
  int32_t ppm = 2835;
  std::vector<uint8_t> pixels;  // as stored
};

// Build lays out the 14-byte file header, then the info header, palette, masks (when they come
// after the palette) and the pixels. The pixel offset points just past the info header and
// palette, so the pixel data always follows them with no gap.
std::vector<uint8_t> Build(const BmpLayout& s) {
  std::vector<uint8_t> info;
  // The header size field counts itself, so it is part of the headerSize bytes.
  Put32(info, static_cast<uint32_t>(s.headerSize));
  // The 12-byte core header is four 16-bit fields after the size: width, height, planes (1) and
  // bit count.
  if (s.headerSize == 12) {
    Put16(info, static_cast<uint32_t>(s.width));
    Put16(info, static_cast<uint32_t>(s.height));
    Put16(info, 1);
    Put16(info, static_cast<uint32_t>(s.bitCount));
  } else {
    Put32(info, static_cast<uint32_t>(s.width));
    Put32(info, static_cast<uint32_t>(s.height));
    Put16(info, 1);
    Put16(info, static_cast<uint32_t>(s.bitCount));
    Put32(info, s.compression);
    // The image-size field is the byte count of the stored pixels, compressed or not.
    Put32(info, static_cast<uint32_t>(s.pixels.size()));
    Put32(info, static_cast<uint32_t>(s.ppm));
    Put32(info, static_cast<uint32_t>(s.ppm));
    Put32(info, s.colorsUsed);
    Put32(info, 0);
    // From 52 bytes on the masks sit inside the header: 40 + 3 * 4 = 52 for red, green and blue,
    // and 56 with alpha.
    if (s.headerSize >= 52)
      for (uint32_t m : s.masks) Put32(info, m);
    // Resizing zero-fills the rest of a version 4 or 5 header, and cuts any masks that do not fit
    // in headerSize.
    info.resize(static_cast<size_t>(s.headerSize), 0);
  }
  for (const TRGB& c : s.palette) {
    // Palette entries are stored blue, green, red. Only the longer headers add a fourth, reserved
    // zero byte.
    info.insert(info.end(), {c.b, c.g, c.r});
    if (s.headerSize != 12) info.push_back(0);
  }
  // Under 52 bytes (the 40-byte header) the masks follow the palette.
  if (s.headerSize < 52)
    for (uint32_t m : s.masks) Put32(info, m);
  std::vector<uint8_t> v = {'B', 'M'};
  // The file size is 14 header bytes plus the info block plus the pixels. The offset written two
  // fields later is 14 plus the info block.
  Put32(v, static_cast<uint32_t>(14 + info.size() + s.pixels.size()));
  Put32(v, 0);
  Put32(v, static_cast<uint32_t>(14 + info.size()));
  v.insert(v.end(), info.begin(), info.end());
  v.insert(v.end(), s.pixels.begin(), s.pixels.end());
  return v;
}

// Rows as stored (bottom-up unless topDown), each padded to 32 bits; pixel
// (x, y) of the picture is written by put(row bytes, x, y).
std::vector<uint8_t> Rows(int w, int h, int bitCount, bool topDown,
                          const std::function<void(std::vector<uint8_t>&, int, int)>& put) {
  // Each row is rounded up to a multiple of 32 bits. For example, 5 pixels at 4 bits is 20 bits,
  // so (20 + 31) / 32 * 4 = 4 bytes; at 24 bits it is 120 bits, giving 16 bytes.
  const size_t rowLen = static_cast<size_t>((w * bitCount + 31) / 32 * 4);
  std::vector<uint8_t> out;
  for (int r = 0; r < h; ++r) {
    // In bottom-up order the first stored row is picture row h - 1.
    const int y = topDown ? r : h - 1 - r;
    std::vector<uint8_t> row(rowLen, 0);
    for (int x = 0; x < w; ++x) put(row, x, y);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// The reference picture: 5 x 3 pixels of four colours that every depth can
// store exactly (5-bit channels, 6-bit green).
constexpr int kW = 5, kH = 3;
// Every value is a multiple of 8, so 5-bit channels hold it exactly, and therefore 6-bit green
// does too.
const TRGB kColors[4] = {{128, 64, 8}, {0, 0, 248}, {0, 248, 0}, {248, 0, 0}};  // blue, green, red
// Each row shifts the colour sequence by two. For example, (3, 1) gives (3 + 2) % 4 = 1.
int Index(int x, int y) { return (x + 2 * y) % 4; }
TRGB Color(int x, int y) { return kColors[Index(x, y)]; }

// Loaded keeps the load's result, the decoded bitmap and a copy of the parameters the reader
// filled in.
struct Loaded {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParams params;
};

// The options must be set on the reader's parameters before the load. The parameters are copied
// only after it, so they hold what the reader recorded about the file.
void LoadBytes(const std::vector<uint8_t>& bytes, Loaded& out, bool native = false, bool readAlpha = false) {
  TIEMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEImageIO io(&out.bitmap);
  io.Params().NativePixelFormat = native;
  io.Params().BmpReadAlpha = readAlpha;
  out.ok = io.LoadFromStreamBMP(s);
  out.params = io.Params();
}

// A failed ASSERT returns from this helper only. The calling test then goes on with its next
// checks.
void ExpectReference(TIEBitmap& b, const std::string& what) {
  ASSERT_EQ(b.Width(), kW) << what;
  ASSERT_EQ(b.Height(), kH) << what;
  ASSERT_EQ(b.PixelFormat(), ie24RGB) << what;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      EXPECT_EQ(PixelAt(b, x, y), Color(x, y)) << what << " at " << x << "," << y << ": "
                                               << Describe(PixelAt(b, x, y));
}

std::vector<TRGB> Palette4() { return {kColors[0], kColors[1], kColors[2], kColors[3]}; }

// Keeps each channel's top 5 bits: red at bits 10-14, green at 5-9, blue at 0-4. For example, {0,
// 0, 248} has red 248, giving 31 << 10 = 0x7C00.
uint16_t Pack555(TRGB c) { return uint16_t(((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3)); }
// Same as Pack555, but green keeps 6 bits at 5-10 and red moves to bits 11-15.
uint16_t Pack565(TRGB c) { return uint16_t(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3)); }

BmpLayout Indexed(int bitCount, int headerSize, bool topDown = false) {
  BmpLayout s;
  s.headerSize = headerSize;
  s.width = kW;
  // A negative height is how the file states top-down rows. Rows() is told the same, so the stored
  // order agrees.
  s.height = topDown ? -kH : kH;
  s.bitCount = bitCount;
  s.palette = Palette4();
  // A core header has no colours-used field, so the palette must be full: 16 entries for 4 bits,
  // 256 for 8. The added entries are zero.
  if (headerSize == 12) s.palette.resize(static_cast<size_t>(1) << bitCount);  // core headers: full palette
  else s.colorsUsed = 4;
  s.pixels = Rows(kW, kH, bitCount, topDown, [&](std::vector<uint8_t>& row, int x, int y) {
    if (bitCount == 8) row[static_cast<size_t>(x)] = uint8_t(Index(x, y));
    else row[static_cast<size_t>(x / 2)] |= uint8_t(Index(x, y) << ((x & 1) ? 0 : 4));
  });
  return s;
}

// pack gives each pixel's value, which is stored low byte first in bitCount / 8 bytes. With
// PackBGR, a 24-bit pixel is stored as blue, green, red.
BmpLayout Direct(int bitCount, int headerSize, uint32_t compression, std::vector<uint32_t> masks,
               const std::function<uint32_t(TRGB)>& pack) {
  BmpLayout s;
  s.headerSize = headerSize;
  s.width = kW;
  s.height = kH;
  s.bitCount = bitCount;
  s.compression = compression;
  s.masks = std::move(masks);
  const int bytes = bitCount / 8;
  s.pixels = Rows(kW, kH, bitCount, false, [&](std::vector<uint8_t>& row, int x, int y) {
    uint32_t v = pack(Color(x, y));
    for (int i = 0; i < bytes; ++i) row[static_cast<size_t>(x * bytes + i)] = uint8_t(v >> (8 * i));
  });
  return s;
}

// Blue goes in the low byte, so the stored order is B, G, R, plus a zero fourth byte for 32-bit
// pixels.
uint32_t PackBGR(TRGB c) { return c.b | (c.g << 8) | (uint32_t(c.r) << 16); }

// The colour at (x, y) of an ie1g, ie8p or ie24RGB bitmap.
TRGB ColourAt(TIEBitmap& b, int x, int y) {
  const uint8_t* row = b.Scanline(y);
  switch (b.PixelFormat()) {
    // 1-bit rows keep the leftmost pixel in the byte's most significant bit; a set bit reads as
    // white.
    case ie1g: return (row[x >> 3] & (0x80 >> (x & 7))) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    case ie8p: return b.PaletteEntry(row[x]);
    default: return PixelAt(b, x, y);
  }
}

// Without an alpha channel every pixel counts as 255, so opaque expectations hold for bitmaps that
// have none.
int AlphaAt(TIEBitmap& b, int x, int y) {
  TIEBitmap* a = b.AlphaChannelOrNull();
  return a ? a->Scanline(y)[x] : 255;
}

// Bit-field layouts with the pixels of one 4 x 1 row and what they show.
struct Rgba {
  uint8_t r, g, b, a;
};
struct BitFieldCase {
  const char* what;
  int headerSize;
  int bitCount;
  uint32_t compression;
  std::vector<uint32_t> masks;  // red, green, blue[, alpha]
  uint32_t pixels[4];
  Rgba want[4];
  // The two flags let the ImageMagick comparison skip a case's alpha, or the whole case.
  bool magickAlpha = true;  // ImageMagick reads the alpha as we do (else colours only)
  bool magick = true;       // ImageMagick reads the file at all
};

// P2101010 packs 2 bits of alpha at bit 30 and three 10-bit channels: red at 20, green at 10, blue
// at 0.
uint32_t P2101010(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return (a << 30) | (r << 20) | (g << 10) | b; }

const std::vector<BitFieldCase>& BitFieldCases() {
  // The wanted values show the widening rules. In 4-4-4-4, 0x1234 has red 2, green 3, blue 4 and
  // alpha 1; colours are shifted (2 gives 32, 15 gives 240), while alpha is replicated (1 gives
  // 17, 8 gives 136, 15 gives 255). 10-bit channels keep their top 8 bits: 1020 gives 255, 255
  // gives 63. 2-bit alpha 2 gives 170.
  static const std::vector<BitFieldCase> cases = {
      {"16-bit 4-4-4-4, version 5 header", 124, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000},
       {0xF00F, 0x80F0, 0x0F00, 0x1234}, {{0, 0, 240, 255}, {0, 240, 0, 136}, {240, 0, 0, 0}, {32, 48, 64, 17}}},
      {"16-bit 4-4-4-4, version 4 header", 108, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000},
       {0xF00F, 0x80F0, 0x0F00, 0x1234}, {{0, 0, 240, 255}, {0, 240, 0, 136}, {240, 0, 0, 0}, {32, 48, 64, 17}}},
      {"16-bit 4-4-4-4, 56-byte header", 56, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000},
       {0xF00F, 0x80F0, 0x0F00, 0x1234}, {{0, 0, 240, 255}, {0, 240, 0, 136}, {240, 0, 0, 0}, {32, 48, 64, 17}}},
      {"16-bit 4-4-4-4 with alpha in the low bits", 124, 16, 3, {0xF000, 0x0F00, 0x00F0, 0x000F},
       {0xF00F, 0x0F08, 0x00F1, 0x1234}, {{240, 0, 0, 255}, {0, 240, 0, 136}, {0, 0, 240, 17}, {16, 32, 48, 68}}},
      {"16-bit 1-5-5-5, version 5 header", 124, 16, 3, {0x7C00, 0x03E0, 0x001F, 0x8000},
       {0xFC00, 0x03E0, 0x801F, 0x2A55}, {{248, 0, 0, 255}, {0, 248, 0, 0}, {0, 0, 248, 255}, {80, 144, 168, 0}}},
      // ImageMagick takes all-zero alpha for transparent; we take it for unused.
      {"16-bit 1-5-5-5 whose alpha bits are all 0: opaque", 124, 16, 3, {0x7C00, 0x03E0, 0x001F, 0x8000},
       {0x7C00, 0x03E0, 0x001F, 0x2A55}, {{248, 0, 0, 255}, {0, 248, 0, 255}, {0, 0, 248, 255}, {80, 144, 168, 255}},
       false},
      {"32-bit 8-8-8-8, version 5 header", 124, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
       {0xFFFF0000, 0x8000FF00, 0x400000FF, 0x00FFFFFF},
       {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 64}, {255, 255, 255, 0}}},
      {"32-bit 8-8-8-8, 56-byte header", 56, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
       {0xFFFF0000, 0x8000FF00, 0x400000FF, 0x00FFFFFF},
       {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 64}, {255, 255, 255, 0}}},
      {"32-bit alpha bit fields (compression 6) after a 40-byte header", 40, 32, 6,
       {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {0xFFFF0000, 0x8000FF00, 0x400000FF, 0x00FFFFFF},
       {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 64}, {255, 255, 255, 0}}, false, false},
      {"32-bit 8-8-8-8, version 4 header, alpha mask 0", 108, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0},
       {0xFFFF0000, 0x8000FF00, 0x400000FF, 0x00FFFFFF},
       {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}}},
      {"32-bit 2-10-10-10, version 5 header", 124, 32, 3, {0x3FF00000, 0x000FFC00, 0x3FF, 0xC0000000},
       {P2101010(3, 1023, 0, 0), P2101010(2, 0, 1023, 0), P2101010(1, 0, 0, 1023), P2101010(0, 512, 256, 3)},
       {{255, 0, 0, 255}, {0, 255, 0, 170}, {0, 0, 255, 85}, {128, 64, 0, 0}}},
      {"32-bit 10-10-10 bit fields after a 40-byte header", 40, 32, 3, {0x3FF00000, 0x000FFC00, 0x3FF},
       {P2101010(0, 1023, 0, 0), P2101010(0, 1020, 4, 255), P2101010(0, 3, 1019, 768), P2101010(0, 100, 200, 300)},
       {{255, 0, 0, 255}, {255, 1, 63, 255}, {0, 254, 192, 255}, {25, 50, 75, 255}}},
      {"32-bit 5-6-5 bit fields", 124, 32, 3, {0xF800, 0x07E0, 0x001F, 0},
       {0xF800, 0x07E0, 0x001F, 0x8410}, {{248, 0, 0, 255}, {0, 252, 0, 255}, {0, 0, 248, 255}, {128, 128, 128, 255}}},
  };
  return cases;
}

// BuildBitFields builds one row of 4 pixels. At 2 or 4 bytes per pixel that is 8 or 16 bytes,
// already a multiple of 32 bits, so the row needs no padding.
std::vector<uint8_t> BuildBitFields(const BitFieldCase& c) {
  BmpLayout s;
  s.headerSize = c.headerSize;
  s.width = 4;
  s.height = 1;
  s.bitCount = c.bitCount;
  s.compression = c.compression;
  s.masks = c.masks;
  // Headers of 52 bytes or more get four mask slots, with a missing alpha mask written as 0.
  if (s.headerSize >= 52) s.masks.resize(4, 0);
  // Put16 or Put32 writes each pixel value little-endian, according to the bit count.
  for (uint32_t v : c.pixels) (c.bitCount == 16 ? Put16 : Put32)(s.pixels, v);
  return Build(s);
}

// 1-bit pictures of 10 x 2: bit (x, y) as stored.
bool StoredBit(int x, int y) { return ((x * 7 + y * 3) % 5) < 2; }

// OneBit builds a 10 x 2 picture. Its 10 bits per row pad to 4 bytes, with the leftmost pixel in
// the first byte's top bit. StoredBit picks the palette index.
BmpLayout OneBit(std::vector<TRGB> palette, int headerSize = 40) {
  BmpLayout s;
  s.headerSize = headerSize;
  s.width = 10;
  s.height = 2;
  s.bitCount = 1;
  s.palette = std::move(palette);
  s.pixels = Rows(10, 2, 1, false, [](std::vector<uint8_t>& row, int x, int y) {
    if (StoredBit(x, y)) row[static_cast<size_t>(x / 8)] |= uint8_t(0x80 >> (x % 8));
  });
  return s;
}

// An 8-bit run-length picture of 5 x 3 whose rows are coded 8 pixels wide,
// as ImageMagick writes them: index 0 red, 1 green, 2 blue.
std::vector<uint8_t> PaddedRunLength() {
  BmpLayout s;
  s.width = 5;
  s.height = 3;
  s.bitCount = 8;
  s.compression = 1;
  s.palette = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
  s.colorsUsed = 3;
  // The data are count/index runs, with 0, 0 ending a row and 0, 1 ending the bitmap. Each row
  // codes 8 pixels, so pixels 5 to 7 must be dropped. The bottom row is stored first, so index 1
  // (green) ends up in the bottom row and index 2 (blue) in the top row.
  s.pixels = {4, 0, 1, 1, 3, 0, 0, 0,  // bottom row: 0 0 0 0 1, then 3 pixels of padding
              8, 0, 0, 0,              // 8 pixels of 0
              4, 0, 1, 2, 3, 0, 0, 0,  // top row: 0 0 0 0 2, padding
              0, 1};
  return Build(s);
}

}  // namespace

// The same reference picture from each depth and header must decode identically. The version the
// reader reports follows the header size: 40 gives 1, 12 gives 2, 64 gives 3, 108 gives 4, 124
// gives 5 and 56 gives 0.
TEST(BmpReader, EveryDepthAndHeaderGivesTheSamePicture) {
  struct Case {
    const char* what;
    BmpLayout layout;
    int version;
  } cases[] = {
      {"4-bit, 40-byte header", Indexed(4, 40), 1},
      {"8-bit, 40-byte header", Indexed(8, 40), 1},
      {"8-bit, top-down", Indexed(8, 40, true), 1},
      {"4-bit, OS/2 core header", Indexed(4, 12), 2},
      {"8-bit, OS/2 core header", Indexed(8, 12), 2},
      {"8-bit, 64-byte header", Indexed(8, 64), 3},
      {"8-bit, version 4 header", Indexed(8, 108), 4},
      {"8-bit, version 5 header", Indexed(8, 124), 5},
      {"24-bit, 40-byte header", Direct(24, 40, 0, {}, PackBGR), 1},
      {"24-bit, OS/2 core header", Direct(24, 12, 0, {}, PackBGR), 2},
      {"24-bit, version 5 header", Direct(24, 124, 0, {}, PackBGR), 5},
      {"16-bit 555, no compression", Direct(16, 40, 0, {}, [](TRGB c) { return Pack555(c); }), 1},
      {"16-bit 565 bit fields after header",
       Direct(16, 40, 3, {0xF800, 0x07E0, 0x001F}, [](TRGB c) { return Pack565(c); }), 1},
      {"16-bit 565 bit fields, version 5 header",
       Direct(16, 124, 3, {0xF800, 0x07E0, 0x001F, 0}, [](TRGB c) { return Pack565(c); }), 5},
      {"16-bit 555 bit fields, 56-byte header",
       Direct(16, 56, 3, {0x7C00, 0x03E0, 0x001F, 0}, [](TRGB c) { return Pack555(c); }), 0},
      {"32-bit, no compression", Direct(32, 40, 0, {}, PackBGR), 1},
      {"32-bit bit fields in R, G, B, A byte order",
       Direct(32, 40, 3, {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000},
              [](TRGB c) { return c.r | (c.g << 8) | (uint32_t(c.b) << 16); }),
       1},
      {"32-bit bit fields, version 4 header",
       Direct(32, 108, 3, {0x0000FF00, 0x00FF0000, 0xFF000000, 0},
              [](TRGB c) { return (uint32_t(c.r) << 8) | (c.g << 16) | (uint32_t(c.b) << 24); }),
       4},
  };
  for (const Case& c : cases) {
    Loaded l;
    LoadBytes(Build(c.layout), l);
    ASSERT_TRUE(l.ok) << c.what;
    ExpectReference(l.bitmap, c.what);
    EXPECT_EQ(l.params.BmpHeaderVersion, c.version) << c.what;
    EXPECT_EQ(l.params.ImageCount(), 1) << c.what;
    EXPECT_EQ(l.params.Width, kW) << c.what;
    EXPECT_EQ(l.params.Height, kH) << c.what;
  }
}

TEST(BmpReader, FieldsOfTheParameterRecord) {
  struct Case {
    int bitCount;
    int bitsPerSample, samplesPerPixel;
  } cases[] = {{4, 4, 1}, {8, 8, 1}, {16, 5, 3}, {24, 8, 3}, {32, 8, 4}};
  for (const Case& c : cases) {
    BmpLayout s = c.bitCount <= 8 ? Indexed(c.bitCount, 40) : Direct(c.bitCount, 40, 0, {}, PackBGR);
    s.ppm = 3937;  // 100 dpi
    Loaded l;
    LoadBytes(Build(s), l);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.params.BitsPerSample, c.bitsPerSample) << c.bitCount;
    EXPECT_EQ(l.params.SamplesPerPixel, c.samplesPerPixel) << c.bitCount;
    EXPECT_EQ(l.params.DpiX(), 100);
    // Indexed() sets colorsUsed to 4, and that is the colour map count reported; direct depths
    // report none.
    EXPECT_EQ(l.params.ColorMapCount(), c.bitCount <= 8 ? 4 : 0) << c.bitCount;
    EXPECT_FALSE(l.params.BmpCompressed);
  }
  Loaded os2;
  LoadBytes(Build(Indexed(8, 12)), os2);
  EXPECT_EQ(os2.params.DpiX(), 300) << "core headers carry no resolution";
  EXPECT_EQ(os2.params.DpiY(), 300);
  // The core header's palette was padded to 256 entries, and all of them count.
  EXPECT_EQ(os2.params.ColorMapCount(), 256);
}

TEST(BmpReader, SixteenBitGreensKeepLowBitsZero) {
  Loaded l565, l555;
  // 0x07E0 is the full 6-bit green, 63. It widens by shifting to 63 << 2 = 252, not 255; in 5-5-5,
  // 0x03E0 gives 31 << 3 = 248.
  LoadBytes(Build(Direct(16, 40, 3, {0xF800, 0x07E0, 0x001F}, [](TRGB) { return 0x07E0u; })), l565);
  LoadBytes(Build(Direct(16, 40, 0, {}, [](TRGB) { return 0x03E0u; })), l555);
  ASSERT_TRUE(l565.ok && l555.ok);
  EXPECT_EQ(PixelAt(l565.bitmap, 0, 0), (TRGB{0, 252, 0}));
  EXPECT_EQ(PixelAt(l555.bitmap, 0, 0), (TRGB{0, 248, 0}));
}

TEST(BmpReader, SixteenBitGreyEncoding) {
  // A mask of all ones on red with no other channels gives a grey picture. In RGB mode 0xABCD
  // keeps its high byte 0xAB in each channel. In native mode it stays 16-bit grey, stored
  // little-endian as 0xCD, 0xAB.
  BmpLayout s = Direct(16, 40, 3, {0xFFFFFFFF, 0, 0}, [](TRGB) { return 0xABCDu; });
  Loaded rgb, native;
  LoadBytes(Build(s), rgb);
  LoadBytes(Build(s), native, true);
  EXPECT_EQ(PixelAt(rgb.bitmap, 1, 1), (TRGB{0xAB, 0xAB, 0xAB}));
  ASSERT_EQ(native.bitmap.PixelFormat(), ie16g);
  EXPECT_EQ(native.bitmap.Scanline(0)[0], 0xCD);
  EXPECT_EQ(native.bitmap.Scanline(0)[1], 0xAB);
}

TEST(BmpReader, NativeModeKeepsIndices) {
  Loaded l;
  // In native mode a 4-bit file becomes ie8p, with one palette index per byte.
  LoadBytes(Build(Indexed(4, 40)), l, true);
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.bitmap.PixelFormat(), ie8p);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) EXPECT_EQ(l.bitmap.Scanline(y)[x], Index(x, y));
  EXPECT_EQ(l.bitmap.PaletteEntry(3), kColors[3]);
}

TEST(BmpReader, TopDownEqualsBottomUp) {
  for (int bits : {4, 8}) {
    Loaded up, down;
    LoadBytes(Build(Indexed(bits, 40, false)), up);
    LoadBytes(Build(Indexed(bits, 40, true)), down);
    ASSERT_TRUE(up.ok && down.ok);
    for (int y = 0; y < kH; ++y)
      EXPECT_EQ(std::memcmp(up.bitmap.Scanline(y), down.bitmap.Scanline(y), kW * 3), 0) << bits << " row " << y;
  }
}

TEST(BmpReader, OneBitKeepsItsTwoColours) {
  // Black and white in either order make a bitmap; other colours stay
  // colours (indices in native mode).
  const TRGB K{0, 0, 0}, W{255, 255, 255}, R{0, 0, 255}, B{255, 0, 0};
  struct Case {
    const char* what;
    BmpLayout layout;
    bool native;
    TIEPixelFormat format;
  } cases[] = {
      {"black, white", OneBit({K, W}), false, ie1g},
      {"white, black", OneBit({W, K}), false, ie1g},
      {"white, black, OS/2 core header", OneBit({W, K}, 12), false, ie1g},
      {"white, black, native", OneBit({W, K}), true, ie1g},
      {"red, blue", OneBit({R, B}), false, ie24RGB},
      {"red, blue, native", OneBit({R, B}), true, ie8p},
      {"black, almost white", OneBit({K, {254, 255, 255}}), false, ie24RGB},
      {"white, white", OneBit({W, W}), false, ie24RGB},
  };
  for (const Case& c : cases) {
    Loaded l;
    LoadBytes(Build(c.layout), l, c.native);
    ASSERT_TRUE(l.ok) << c.what;
    ASSERT_EQ(l.bitmap.PixelFormat(), c.format) << c.what;
    EXPECT_EQ(l.params.BitsPerSample, 1) << c.what;
    EXPECT_EQ(l.params.ColorMapCount(), 2) << c.what;
    if (c.format == ie8p) {
      EXPECT_EQ(l.bitmap.PaletteUsed(), 2) << c.what;
    }
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 10; ++x)
        EXPECT_EQ(ColourAt(l.bitmap, x, y), c.layout.palette[StoredBit(x, y)])
            << c.what << " at " << x << "," << y << ": " << Describe(ColourAt(l.bitmap, x, y));
  }
}

TEST(BmpReader, ThirtyTwoBitAlpha) {
  auto withAlpha = [](const std::function<uint8_t(int, int)>& alpha) {
    BmpLayout s = Direct(32, 40, 0, {}, PackBGR);
    s.pixels = Rows(kW, kH, 32, false, [&](std::vector<uint8_t>& row, int x, int y) {
      // The fourth byte of each 32-bit pixel carries alpha. For example, x * 50 + y is at most 4 *
      // 50 + 2 = 202.
      uint32_t v = PackBGR(Color(x, y)) | (uint32_t(alpha(x, y)) << 24);
      for (int i = 0; i < 4; ++i) row[static_cast<size_t>(x * 4 + i)] = uint8_t(v >> (8 * i));
    });
    return Build(s);
  };
  const auto mixed = withAlpha([](int x, int y) { return uint8_t(x * 50 + y); });
  Loaded withRead, without, zeros, opaque;
  LoadBytes(mixed, withRead, false, true);
  LoadBytes(mixed, without, false, false);
  // A load asking for alpha must still make no alpha channel when all alpha bytes are 0 or all are
  // 255.
  LoadBytes(withAlpha([](int, int) { return uint8_t(0); }), zeros, false, true);
  LoadBytes(withAlpha([](int, int) { return uint8_t(255); }), opaque, false, true);
  ASSERT_TRUE(withRead.ok);
  ExpectReference(withRead.bitmap, "colours beside alpha");
  ASSERT_TRUE(withRead.bitmap.HasAlphaChannel());
  TIEBitmap* a = withRead.bitmap.AlphaChannel();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) EXPECT_EQ(a->Scanline(y)[x], x * 50 + y) << x << "," << y;
  EXPECT_FALSE(without.bitmap.HasAlphaChannel()) << "alpha is read only when asked";
  EXPECT_FALSE(zeros.bitmap.HasAlphaChannel()) << "all-zero alpha means no alpha";
  EXPECT_FALSE(opaque.bitmap.HasAlphaChannel());
}

TEST(BmpReader, RunLengthEightBitWithDeltasAndEndCodes) {
  // 6 x 4 picture, bottom-up. Index 0 black, 1 red, 2 green, 3 blue.
  const std::vector<uint8_t> rle = {
      3, 1, 0, 3, 2, 3, 2, 0,  // row 0 (bottom): 1 1 1 2 3 2, literal padded
      0, 0,                    // end of line
      0, 2, 2, 1,              // delta: two right, one up: skip row 1 at x 2 -> row 2, x 2
      2, 3,                    // row 2: x 2..3 = 3
      0, 0,                    // end of line -> row 3
      9, 2,                    // 9 pixels of 2 in a row of 6: the rest is dropped
      0, 1,                    // end of bitmap
      5, 1,                    // ignored
  };
  BmpLayout s;
  s.width = 6;
  s.height = 4;
  s.bitCount = 8;
  s.compression = 1;
  s.palette = {{0, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
  s.pixels = rle;
  Loaded l;
  LoadBytes(Build(s), l);
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(l.params.BmpCompressed);
  const TRGB K{0, 0, 0}, R{0, 0, 255}, G{0, 255, 0}, B{255, 0, 0};
  // The rows are listed top first, so y = 0 is file row 3. File row 1, jumped over by the delta,
  // stays index 0.
  const TRGB expected[4][6] = {
      {G, G, G, G, G, G},  // top: file row 3
      {K, K, B, B, K, K},  // file row 2
      {K, K, K, K, K, K},  // file row 1, skipped by the delta
      {R, R, R, G, B, G},  // bottom: file row 0
  };
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(PixelAt(l.bitmap, x, y), expected[y][x]) << x << "," << y;
}

TEST(BmpReader, RunLengthFourBit) {
  // 7 x 2: run alternating nibbles, literal with padding, pixels past the edge dropped.
  const std::vector<uint8_t> rle = {
      5, 0x12, 0, 0,           // row 0: 1 2 1 2 1
      0, 3, 0x32, 0x10, 0, 0,  // row 1: literal 3 2 1 (two bytes, padded to an even count) -- then EOL
      9, 0x33,                 // beyond the last row: ignored
  };
  BmpLayout s;
  s.width = 7;
  s.height = 2;
  s.bitCount = 4;
  // Compression 2 is 4-bit run-length. A run alternates the two nibbles of its byte: 5, 0x12 gives
  // 1 2 1 2 1.
  s.compression = 2;
  s.palette = {{0, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
  s.pixels = rle;
  Loaded l;
  LoadBytes(Build(s), l);
  ASSERT_TRUE(l.ok);
  const TRGB K{0, 0, 0}, R{0, 0, 255}, G{0, 255, 0}, B{255, 0, 0};
  // The first stored row is the bottom one, so the literal 3 2 1 of file row 1 is the top row, y =
  // 0.
  const TRGB expected[2][7] = {{B, G, R, K, K, K, K}, {R, G, R, G, R, K, K}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(PixelAt(l.bitmap, x, y), expected[y][x]) << x << "," << y;
}

TEST(BmpReader, RunLengthRowsCodedPastTheWidthDropTheExtraPixels) {
  const TRGB R{0, 0, 255}, G{0, 255, 0}, B{255, 0, 0};
  const TRGB expected[3][5] = {{R, R, R, R, B}, {R, R, R, R, R}, {R, R, R, R, G}};
  // Native mode keeps palette indices, so ColourAt looks them up and both modes must show the same
  // colours.
  for (bool native : {false, true}) {
    Loaded l;
    LoadBytes(PaddedRunLength(), l, native);
    ASSERT_TRUE(l.ok);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        EXPECT_EQ(ColourAt(l.bitmap, x, y), expected[y][x]) << native << " at " << x << "," << y;
  }
}

TEST(BmpReader, BitFieldsWithTheirAlpha) {
  // With the default parameters (the fourth byte of plain 32-bit pixels is
  // not alpha): an alpha mask the header states is alpha all the same.
  for (const BitFieldCase& c : BitFieldCases()) {
    for (bool readAlpha : {false, true}) {
      Loaded l;
      LoadBytes(BuildBitFields(c), l, false, readAlpha);
      ASSERT_TRUE(l.ok) << c.what;
      ASSERT_EQ(l.bitmap.PixelFormat(), ie24RGB) << c.what;
      const bool translucent = std::any_of(std::begin(c.want), std::end(c.want), [](const Rgba& p) { return p.a != 255; });
      EXPECT_EQ(l.bitmap.HasAlphaChannel(), translucent) << c.what;
      for (int x = 0; x < 4; ++x) {
        const Rgba& p = c.want[x];
        // Rgba lists red first, while TRGB's fields start with blue.
        EXPECT_EQ(ColourAt(l.bitmap, x, 0), (TRGB{p.b, p.g, p.r}))
            << c.what << " at " << x << ": " << Describe(ColourAt(l.bitmap, x, 0));
        EXPECT_EQ(AlphaAt(l.bitmap, x, 0), p.a) << c.what << " at " << x;
      }
    }
  }
}

TEST(BmpReader, RunLengthWithoutEndCodeStopsAtTheEndOfItsData) {
  BmpLayout s;
  s.width = 4;
  s.height = 3;
  s.bitCount = 8;
  s.compression = 1;
  s.palette = {{0, 0, 0}, {0, 0, 255}};
  // Run 4 of index 1 fills the bottom row and an end-of-line follows. Run 2 of index 1 fills x 0-1
  // of the middle row, and then the data end with no end code. The rest of the middle row and the
  // whole top row stay index 0, black.
  s.pixels = {4, 1, 0, 0, 2, 1};
  Loaded l;
  LoadBytes(Build(s), l);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(PixelAt(l.bitmap, 3, 2), (TRGB{0, 0, 255}));
  EXPECT_EQ(PixelAt(l.bitmap, 1, 1), (TRGB{0, 0, 255}));
  EXPECT_EQ(PixelAt(l.bitmap, 2, 1), (TRGB{0, 0, 0}));
  EXPECT_EQ(PixelAt(l.bitmap, 0, 0), (TRGB{0, 0, 0}));
}

TEST(BmpReader, OddCasesThatStillLoad) {
  BmpLayout zeroWidth = Indexed(8, 40);
  zeroWidth.width = 0;
  Loaded a;
  LoadBytes(Build(zeroWidth), a);
  EXPECT_TRUE(a.ok) << "a header with width 0 loads, without pixels";
  EXPECT_TRUE(a.bitmap.IsEmpty());

  BmpLayout beyond = Indexed(8, 40);
  beyond.colorsUsed = 2;
  beyond.palette.erase(beyond.palette.begin() + 2, beyond.palette.end());  // resize(2) draws a false GCC 12 warning
  // The first stored byte is the bottom row's first pixel, picture (0, kH - 1). Index 200 is past
  // the 2-entry palette and must read as black.
  beyond.pixels[0] = 200;  // index past the palette
  Loaded b;
  LoadBytes(Build(beyond), b);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(PixelAt(b.bitmap, 0, kH - 1), (TRGB{0, 0, 0}));

  BmpLayout odd = Direct(24, 40, 0, {}, PackBGR);
  // Bit count 7 is no known depth. The load must still succeed, with the width set.
  odd.bitCount = 7;
  Loaded c;
  LoadBytes(Build(odd), c);
  EXPECT_TRUE(c.ok) << "unknown depth: allocated, no pixels, no failure";
  EXPECT_EQ(c.bitmap.Width(), kW);

  std::vector<uint8_t> cut = Build(Direct(24, 40, 0, {}, PackBGR));
  // Rows are 16 bytes (15 padded). Cutting 20 bytes removes the stored top row and the last 4
  // bytes of the middle row, which leaves the bottom row whole.
  cut.resize(cut.size() - 20);  // last row partly missing
  Loaded d;
  LoadBytes(cut, d);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(PixelAt(d.bitmap, 0, kH - 1), Color(0, kH - 1)) << "rows that are there are read";
}

TEST(BmpReader, HostileFilesFailWithoutHugeAllocations) {
  // lying builds a 40-byte header with no palette and only 30 pixel bytes, whatever size it
  // claims.
  auto lying = [](int32_t w, int32_t h, int bits, uint32_t compression) {
    BmpLayout s;
    s.width = w;
    s.height = h;
    s.bitCount = bits;
    s.compression = compression;
    s.pixels.assign(30, 0x11);
    return Build(s);
  };
  BmpLayout wideHeader = Indexed(8, 40);
  std::vector<uint8_t> hugeHeader = Build(wideHeader);
  // Bytes 14-17 are the info header's size field, here set to 0x7FFFFFFF.
  hugeHeader[14] = 0xFF, hugeHeader[15] = 0xFF, hugeHeader[16] = 0xFF, hugeHeader[17] = 0x7F;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"100-byte file claiming 60000 x 60000", lying(60000, 60000, 24, 0)},
      {"RLE8 claiming 60000 x 60000", lying(60000, 60000, 8, 1)},
      {"1-bit claiming 30000 x 30000", lying(30000, 30000, 1, 0)},
      {"height INT32_MIN", lying(4, INT32_MIN, 24, 0)},
      {"negative width", lying(-4, 4, 24, 0)},
      {"width beyond the limits", lying(1 << 30, 1, 24, 0)},
      {"not BM", {'M', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0}},
      {"header cut short", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40}},
  };
  for (const Case& c : cases) {
    Loaded l;
    // A load of any of these cases must fail within 5 seconds, which the test uses as its sign
    // that no huge buffer was filled.
    auto start = std::chrono::steady_clock::now();
    LoadBytes(c.bytes, l);
    EXPECT_FALSE(l.ok) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
  }
  Loaded l;
  // Its result is not checked: the load only has to return.
  LoadBytes(hugeHeader, l);  // absurd header size: reads nothing sensible, must not crash
}

TEST(BmpReader, FilesCutAtEveryLengthNeverCrash) {
  std::vector<std::vector<uint8_t>> files = {Build(Indexed(4, 40)), Build(Indexed(8, 124)),
                                             Build(Direct(32, 108, 3, {0xFF00, 0xFF0000, 0xFF000000, 0xFF},
                                                          PackBGR))};
  BmpLayout rle;
  rle.width = 6;
  rle.height = 4;
  rle.bitCount = 8;
  rle.compression = 1;
  rle.palette = {{0, 0, 0}, {1, 2, 3}};
  // The data mix a padded literal, end-of-line codes and a run of index 5, which lies past its
  // 2-entry palette.
  rle.pixels = {3, 1, 0, 3, 1, 1, 1, 0, 0, 0, 2, 5, 5, 0, 0, 0, 1};
  files.push_back(Build(rle));
  files.push_back(BuildBitFields(BitFieldCases()[0]));
  files.push_back(PaddedRunLength());
  files.push_back(Build(OneBit({{0, 0, 255}, {255, 0, 0}})));
  for (const auto& full : files) {
    // Every prefix is loaded, from 0 bytes to the whole file. Odd lengths use native mode and all
    // of them ask for alpha; nothing is checked beyond the loads returning.
    for (size_t n = 0; n <= full.size(); ++n) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      Loaded l;
      LoadBytes(cut, l, n % 2 == 1, true);
    }
  }
}

TEST(BmpReader, MatchesAnIndependentDecoder) {
  // Files written by ImageMagick and the pixels ImageMagick decodes from them.
  struct Case {
    const char* name;
    int tolerance;  // 16-bit: ImageMagick widens 5 bits by replication, we by zeros
  } cases[] = {{"rgb24", 0}, {"p4", 0}, {"p8", 0}, {"rle8", 0}, {"rle4", 0},
               {"os2", 0},   {"mono", 0}, {"argb32", 0}, {"rgb565", 7}};
  for (const Case& c : cases) {
    TIEBitmap b;
    TIOParams params;
    // Each case reads bmp/<name>.bmp from the test data and compares it with bmp/<name>.ppm,
    // ImageMagick's decoding of the same file.
    ASSERT_TRUE(b.Read(testsupport::DataPath(std::string("bmp/") + c.name + ".bmp"), &params)) << c.name;
    std::vector<uint8_t> ppm = testsupport::ReadFileBytes(testsupport::DataPath(std::string("bmp/") + c.name + ".ppm"));
    // The first 20 bytes hold the P6 header.
    std::istringstream head(std::string(ppm.begin(), ppm.begin() + 20));
    std::string magic;
    int w = 0, h = 0, maxv = 0;
    head >> magic >> w >> h >> maxv;
    ASSERT_EQ(magic, "P6");
    // The RGB samples are taken as the last w * h * 3 bytes, so the header's exact whitespace does
    // not matter.
    const size_t offset = ppm.size() - static_cast<size_t>(w) * h * 3;
    ASSERT_EQ(b.Width(), w) << c.name;
    ASSERT_EQ(b.Height(), h) << c.name;
    // argb32's version 5 header states its alpha mask: alpha without asking.
    const bool alpha = std::string(c.name) == "argb32";
    ASSERT_EQ(b.HasAlphaChannel(), alpha) << c.name;
    if (alpha) {
      const pixelcheck::Netpbm ref = pixelcheck::ReadNetpbm(testsupport::DataPath("bmp/argb32-alpha.pgm"));
      ASSERT_EQ(ref.width, w);
      ASSERT_EQ(ref.height, h);
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) wrong += AlphaAt(b, x, y) != ref.samples[static_cast<size_t>(y) * w + x];
      EXPECT_EQ(wrong, 0) << c.name << " alpha";
    }
    // PixelAt expects ie24RGB, so indexed or bilevel results are converted first.
    if (b.PixelFormat() != ie24RGB) b.SetPixelFormat(ie24RGB);
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* ref = ppm.data() + offset + (static_cast<size_t>(y) * w + x) * 3;
        TRGB got = PixelAt(b, x, y);
        worst = std::max({worst, std::abs(got.r - ref[0]), std::abs(got.g - ref[1]), std::abs(got.b - ref[2])});
      }
    EXPECT_LE(worst, c.tolerance) << c.name;
  }
}

TEST(BmpReader, MatchesImageMagickOnHandMadeFiles) {
  if (!testsupport::HaveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> masks;  // bit fields: each channel's precision; else 8 bits each
    bool alpha;
  };
  std::vector<Case> cases;
  for (const BitFieldCase& c : BitFieldCases())
    if (c.magick) cases.push_back({c.what, BuildBitFields(c), c.masks, c.magickAlpha});
  const TRGB K{0, 0, 0}, W{255, 255, 255}, R{0, 0, 255}, B{255, 0, 0};
  cases.push_back({"1-bit red, blue", Build(OneBit({R, B})), {}, true});
  cases.push_back({"1-bit white, black", Build(OneBit({W, K})), {}, true});
  cases.push_back({"8-bit run-length rows coded past the width", PaddedRunLength(), {}, true});

  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("x.bmp");
    testsupport::WriteFileBytes(path, c.bytes);
    Loaded l;
    LoadBytes(c.bytes, l);
    ASSERT_TRUE(l.ok);
    // rgba:- writes w * h RGBA quadruples, 8 bits each, to standard output, row by row.
    const auto r = testsupport::RunCommand("/usr/bin/convert " + testsupport::Quote(path) + " -depth 8 rgba:-");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const int w = l.bitmap.Width(), h = l.bitmap.Height();
    ASSERT_EQ(r.output.size(), static_cast<size_t>(w) * h * 4);
    // ImageMagick widens narrow channels its own way (a 4-bit 15 is 240, a
    // 1-bit alpha of 1 is 128, a 5-bit 31 in 32 bits is 247) and rounds
    // 10-bit ones down: a channel may differ by less than one step of its
    // own precision.
    int tolerance[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < c.masks.size() && i < 4; ++i) {
      const int bits = std::popcount(c.masks[i]);
      // Fewer than 8 bits allows one step of that precision: 4 bits allow 15, 5 bits allow 7 and 1
      // bit allows 127. 8 bits must match exactly, and over 8 bits may differ by 1. With no masks
      // (palette cases) every channel must match exactly.
      tolerance[i] = bits == 0 ? 0 : bits < 8 ? (256 >> bits) - 1 : bits > 8 ? 1 : 0;
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* o = reinterpret_cast<const uint8_t*>(r.output.data()) + 4 * (static_cast<size_t>(y) * w + x);
        const TRGB p = ColourAt(l.bitmap, x, y);
        const int got[4] = {p.r, p.g, p.b, AlphaAt(l.bitmap, x, y)};
        // Alpha, channel 3, is compared only where ImageMagick is known to read it as the reader
        // does.
        for (int k = 0; k < (c.alpha ? 4 : 3); ++k)
          EXPECT_LE(std::abs(got[k] - o[k]), tolerance[k]) << "channel " << k << " at " << x << "," << y;
      }
  }
}
