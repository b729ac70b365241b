// The TGA reader: every image type against independent decoders, row and
// pixel order, 16-bit pixels, alpha, packets across rows, colour maps and
// their defaults, the version 2.0 extension area, and hostile files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ieformats.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "ietgafil.h"
#include "pixelcheck.h"
#include "testsupport.h"

namespace {

using pixelcheck::PixelAt;
using pixelcheck::Describe;
using pixelcheck::Netpbm;
using pixelcheck::ReadNetpbm;
using testsupport::Put16;
using testsupport::Put32;

// Fields of one hand-made TGA file, written by Build in header order. The defaults give an
// uncompressed true-colour picture (type 2) of 3 x 2 pixels at 24 bits, with no image ID and no
// colour map. Descriptor 0 stores rows bottom-up and pixels left to right. Each test changes only
// the fields its case needs.
struct TgaLayout {
  // Descriptor bit 0x20 marks top-down rows and bit 0x10 right-to-left pixels; the tests set only
  // these two bits.
  uint8_t type = 2, depth = 24, descriptor = 0;
  int width = 3, height = 2;
  std::string id;
  // mapType 1 says a colour map follows the ID. firstEntry, mapLength and entryBits describe that
  // map, and map must hold mapLength entries of entryBits each, because Build writes the bytes
  // without checking them.
  uint8_t mapType = 0, entryBits = 0;
  uint16_t firstEntry = 0, mapLength = 0;
  std::vector<uint8_t> map;   // entries as stored
  std::vector<uint8_t> data;  // pixel data as stored
  std::vector<uint8_t> tail;  // after the data (extension area and footer)
};

// Lays out the 18-byte header: ID length, map type, image type, the map's first entry, length and
// entry size, x and y origin, width, height, depth and descriptor. Then come the ID, the map
// bytes, the pixel data and the tail, in that order. Nothing is validated, so hostile tests can
// build any header; the ID length is the ID's size cut to one byte.
std::vector<uint8_t> Build(const TgaLayout& s) {
  std::vector<uint8_t> v = {uint8_t(s.id.size()), s.mapType, s.type};
  Put16(v, s.firstEntry);
  Put16(v, s.mapLength);
  v.push_back(s.entryBits);
  // The origin is nonzero so a test can see both values come back in TgaXPos and TgaYPos; the
  // origin does not move the picture.
  Put16(v, 5);  // x origin
  Put16(v, 7);  // y origin
  // Width and height are written as 16-bit fields, so 65535 is the largest size a hostile case can
  // claim.
  Put16(v, static_cast<uint32_t>(s.width));
  Put16(v, static_cast<uint32_t>(s.height));
  v.push_back(s.depth);
  v.push_back(s.descriptor);
  v.insert(v.end(), s.id.begin(), s.id.end());
  v.insert(v.end(), s.map.begin(), s.map.end());
  v.insert(v.end(), s.data.begin(), s.data.end());
  // The tail starts right after everything before it. That is why a test uses Build(...).size() of
  // the tail-less layout as the offset of its extension area.
  v.insert(v.end(), s.tail.begin(), s.tail.end());
  return v;
}

// The picture of the hand-made 24-bit files: pixel (x, y) of 3 x 2.
TRGB Color(int x, int y) { return TRGB{uint8_t(10 + x), uint8_t(20 + y), uint8_t(100 + 10 * x + y)}; }

// Rows of a picture in file order: bottom-up unless topDown, right to left
// when rightToLeft; each pixel written by put.
template <typename Put>
std::vector<uint8_t> Rows(int w, int h, bool topDown, bool rightToLeft, Put put) {
  // Pixels are appended in file order while put receives picture coordinates, so one put yields
  // the same picture for every order. For 3 x 2 bottom-up, left to right, put sees (0,1), (1,1),
  // (2,1), (0,0), (1,0), (2,0); with rightToLeft each row starts at x = 2 instead.
  std::vector<uint8_t> v;
  for (int r = 0; r < h; ++r)
    for (int i = 0; i < w; ++i) put(v, rightToLeft ? w - 1 - i : i, topDown ? r : h - 1 - r);
  return v;
}

// Writes Color(x, y) as blue, green, red bytes, the order in which TGA stores true colour; for (0,
// 0) that is 10, 20, 100.
void PutBGR(std::vector<uint8_t>& v, int x, int y) {
  TRGB c = Color(x, y);
  v.insert(v.end(), {c.b, c.g, c.r});
}

// Outcome of one load: whether LoadFromStreamTGA reported success, the bitmap it filled and a copy
// of the parameters it left behind.
struct Loaded {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParams params;
};

// The memory stream reads the caller's bytes in place, so they must stay alive for the call. The
// parameters are copied even when loading fails, so hostile tests can see what was filled in
// before the failure.
void LoadBytes(const std::vector<uint8_t>& bytes, Loaded& out) {
  TIEMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEImageIO io(&out.bitmap);
  out.ok = io.LoadFromStreamTGA(s);
  out.params = io.Params();
}

// Checks a decoded bitmap against the 3 x 2 picture of Color, with y = 0 as the top row whatever
// order the file used. The size checks are assertions, so a bitmap of the wrong size never reaches
// the pixel loop.
void ExpectPicture(TIEBitmap& b, const std::string& what) {
  ASSERT_EQ(b.Width(), 3) << what;
  ASSERT_EQ(b.Height(), 2) << what;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(PixelAt(b, x, y), Color(x, y)) << what << " at " << x << "," << y << ": " << Describe(PixelAt(b, x, y));
}

// Path of a fixture in the tga folder of the test data.
std::string Data(const std::string& name) { return testsupport::DataPath("tga/" + name); }

// Extension area (495 bytes) and footer for a version 2.0 file whose
// extension area starts at offset.
std::vector<uint8_t> Version2Tail(uint32_t offset, const std::string& author, const std::string& software,
                                  std::vector<uint16_t> date, uint16_t aspect[2], uint16_t gamma[2],
                                  uint32_t keyColor) {
  // A zero-filled 495-byte extension area, so every string left out is empty and every number left
  // out is zero; the 26-byte footer follows it. The first two bytes hold 495, the area's own size,
  // low byte first.
  std::vector<uint8_t> e(495, 0);
  e[0] = 0xEF, e[1] = 0x01;
  // Strings are copied without a terminator. The zero fill ends them, so each must stay shorter
  // than its field.
  std::memcpy(e.data() + 2, author.data(), author.size());
  // The date stamp is six 16-bit values from byte 367, low byte first, in the order month, day,
  // year, hour, minute, second. So {12, 24, 2019, 23, 59, 58} reads back as 2019-12-24 23:59:58.
  for (size_t i = 0; i < date.size(); ++i) e[367 + 2 * i] = uint8_t(date[i]), e[368 + 2 * i] = uint8_t(date[i] >> 8);
  std::memcpy(e.data() + 426, software.data(), software.size());
  // The key colour is a 32-bit value stored low byte first, so 0xFF102030 is written 30 20 10 FF,
  // and its lowest byte is the blue that the reader reports.
  for (int i = 0; i < 4; ++i) e[470 + i] = uint8_t(keyColor >> (8 * i));
  // Pixel aspect ratio as a 16-bit numerator and denominator; {4, 3} reads back as 4.0 / 3.0.
  e[474] = uint8_t(aspect[0]), e[475] = uint8_t(aspect[0] >> 8), e[476] = uint8_t(aspect[1]), e[477] = uint8_t(aspect[1] >> 8);
  // Gamma is stored the same way: {22, 10} gives 2.2.
  e[478] = uint8_t(gamma[0]), e[479] = uint8_t(gamma[0] >> 8), e[480] = uint8_t(gamma[1]), e[481] = uint8_t(gamma[1] >> 8);
  // Footer: the offset of the extension area, a zero developer-directory offset, then the
  // signature.
  Put32(e, offset);
  Put32(e, 0);
  const char sig[] = "TRUEVISION-XFILE.";
  // sizeof sig counts the terminating zero, so the signature takes 18 bytes and the footer 4 + 4 +
  // 18 = 26.
  e.insert(e.end(), sig, sig + sizeof sig);
  return e;
}

// The date the reader is expected to report when a file has none: today's local date, with hour,
// minute and second zero.
TIEDateTime Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's tm instead of a shared buffer.
  localtime_r(&now, &tm);
  return TIEDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0};
}

}  // namespace

TEST(TgaReader, MatchesIndependentDecoders) {
  // Files written by netpbm's ppmtotga (bottom-up, with an image ID) and by
  // ImageMagick (top-down); references are what netpbm's tgatoppm and
  // ImageMagick decode from them (they agree).
  struct Case {
    const char* file;
    const char* reference;
    const char* id;
    bool compressed, grey, alpha;
    int colorMapCount, bits, samples;
  } cases[] = {
      {"rgb24.tga", "base.ppm", "base", false, false, false, 0, 8, 3},
      {"rgb24-rle.tga", "base.ppm", "base", true, false, false, 0, 8, 3},
      {"cmap.tga", "p200.ppm", "p200", false, false, false, 186, 8, 1},
      {"cmap-rle.tga", "p200.ppm", "p200", true, false, false, 186, 8, 1},
      {"grey-rle.tga", "grey.ppm", "grey", true, true, false, 0, 8, 1},
      {"grey.tga", "grey.ppm", "", false, true, false, 0, 8, 1},
      {"rgba.tga", "rgba.ppm", "", false, false, true, 0, 8, 4},
      {"rgba-rle.tga", "rgba.ppm", "", true, false, true, 0, 8, 4},
  };
  // One grey plane is the alpha reference for both rgba files.
  const Netpbm refAlpha = ReadNetpbm(Data("rgba-alpha.pgm"));
  for (const Case& c : cases) {
    TIEBitmap b;
    TIOParams params;
    // Read goes through the general loader by file name, so this also checks that the TGA reader
    // is chosen and that it fills FileType.
    ASSERT_TRUE(b.Read(Data(c.file), &params)) << c.file;
    EXPECT_EQ(params.FileType, ioTGA) << c.file;
    // DetectFileFormat judges by content, so both routes to the format are covered.
    EXPECT_EQ(DetectFileFormat(Data(c.file)), ioTGA) << c.file << ": content detection";
    EXPECT_EQ(params.TgaImageId, c.id) << c.file;
    EXPECT_EQ(params.TgaCompressed, c.compressed) << c.file;
    EXPECT_EQ(params.TgaGrayLevel, c.grey) << c.file;
    // Only the colour-mapped files report a map, 186 entries here; the grey files are stored
    // without one.
    EXPECT_EQ(params.ColorMapCount(), c.colorMapCount) << c.file;
    EXPECT_EQ(params.BitsPerSample, c.bits) << c.file;
    EXPECT_EQ(params.SamplesPerPixel, c.samples) << c.file;
    EXPECT_EQ(params.ImageCount(), 1) << c.file;
    // Every case expects the reader to report 300 dots per inch.
    EXPECT_EQ(params.DpiX(), 300) << c.file;
    // Grey, colour-mapped and true-colour files all come out as 24-bit RGB, so the reader expands
    // indices and grey levels into colours.
    ASSERT_EQ(b.PixelFormat(), ie24RGB) << c.file;
    ASSERT_EQ(b.HasAlphaChannel(), c.alpha) << c.file;
    const Netpbm ref = ReadNetpbm(Data(c.reference));
    ASSERT_EQ(b.Width(), ref.width) << c.file;
    ASSERT_EQ(b.Height(), ref.height) << c.file;
    // Mismatches are counted instead of asserted one by one, which gives one failure line per
    // file.
    int wrong = 0, wrongAlpha = 0;
    for (int y = 0; y < ref.height; ++y)
      for (int x = 0; x < ref.width; ++x) {
        // Reference samples are red, green, blue bytes, row by row: pixel (x, y) starts at (y *
        // width + x) * 3.
        const uint8_t* r = ref.samples.data() + (static_cast<size_t>(y) * ref.width + x) * 3;
        // The reference holds red first while TRGB takes blue first, so the triple is reversed
        // before comparing.
        wrong += PixelAt(b, x, y) != TRGB{r[2], r[1], r[0]};
        if (c.alpha)
          wrongAlpha += b.AlphaChannel()->Scanline(y)[x] != refAlpha.samples[static_cast<size_t>(y) * ref.width + x];
      }
    EXPECT_EQ(wrong, 0) << c.file;
    EXPECT_EQ(wrongAlpha, 0) << c.file;
  }
}

// Every combination of row order, pixel order and run-length coding must give the same picture.
// Rows writes the pixels in the order the descriptor claims.
TEST(TgaReader, RowAndPixelOrderGiveTheSamePicture) {
  struct Case {
    const char* what;
    bool topDown, rightToLeft, rle;
  } cases[] = {
      {"bottom-up", false, false, false},         {"top-down", true, false, false},
      {"bottom-up, right to left", false, true, false}, {"top-down, right to left", true, true, false},
      {"top-down, run-length", true, false, true},     {"bottom-up, right to left, run-length", false, true, true},
  };
  for (const Case& c : cases) {
    TgaLayout s;
    // 0x20 sets top-down rows and 0x10 right-to-left pixels, matching the flags Rows receives.
    s.descriptor = uint8_t((c.topDown ? 0x20 : 0) | (c.rightToLeft ? 0x10 : 0));
    s.data = Rows(3, 2, c.topDown, c.rightToLeft, PutBGR);
    if (c.rle) {
      // Type 10 is run-length true colour. A packet header below 0x80 starts a raw packet of
      // header + 1 pixels, so 5 covers all six pixels of the 3 x 2 picture.
      s.type = 10;
      s.data.insert(s.data.begin(), 5);  // one raw packet of all six pixels
    }
    Loaded l;
    LoadBytes(Build(s), l);
    ASSERT_TRUE(l.ok) << c.what;
    ExpectPicture(l.bitmap, c.what);
    // The origin fields come back as Build wrote them, 5 and 7, for every order.
    EXPECT_EQ(l.params.TgaXPos, 5);
    EXPECT_EQ(l.params.TgaYPos, 7);
  }
  // Right to left at 32 bits: the alpha follows its pixel.
  TgaLayout s;
  // At 32 bits each pixel is blue, green, red, alpha. Descriptor 0x30 sets both the top-down and
  // the right-to-left bit.
  s.depth = 32;
  s.descriptor = 0x30;
  s.data = Rows(3, 2, true, true, [](std::vector<uint8_t>& v, int x, int y) {
    PutBGR(v, x, y);
    // Alpha x * 100 + y differs for all six pixels (0, 1, 100, 101, 200, 201). An alpha byte
    // separated from its pixel when the row is reversed would therefore show as a mismatch.
    v.push_back(uint8_t(x * 100 + y));
  });
  Loaded l;
  LoadBytes(Build(s), l);
  ASSERT_TRUE(l.ok);
  ExpectPicture(l.bitmap, "32-bit right to left");
  ASSERT_TRUE(l.bitmap.HasAlphaChannel());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(l.bitmap.AlphaChannel()->Scanline(y)[x], x * 100 + y) << x << "," << y;
}

TEST(TgaReader, SixteenBitPixels) {
  // Depths 16 and 15 are both read as five bits each of red, green and blue.
  for (uint8_t depth : {uint8_t(16), uint8_t(15)}) {
    TgaLayout s;
    s.depth = depth;
    s.width = 4;
    s.height = 1;
    // Red sits in bits 10..14, green in 5..9 and blue in 0..4; 0xFFFF also sets bit 15.
    for (uint16_t w : {0x7C00, 0x03E0, 0x001F, 0xFFFF}) Put16(s.data, w);
    Loaded l;
    LoadBytes(Build(s), l);
    ASSERT_TRUE(l.ok) << int(depth);
    // Five bits widen by a shift of three: 31 becomes 31 << 3 = 248, not 255.
    EXPECT_EQ(PixelAt(l.bitmap, 0, 0), (TRGB{0, 0, 248})) << "red";
    EXPECT_EQ(PixelAt(l.bitmap, 1, 0), (TRGB{0, 248, 0})) << "green";
    EXPECT_EQ(PixelAt(l.bitmap, 2, 0), (TRGB{248, 0, 0})) << "blue";
    // 0xFFFF gives 248 in every channel and no alpha channel, so bit 15 is ignored at both depths.
    EXPECT_EQ(PixelAt(l.bitmap, 3, 0), (TRGB{248, 248, 248})) << "the top bit is no alpha";
    EXPECT_FALSE(l.bitmap.HasAlphaChannel());
    // The parameters report five bits for each of three samples.
    EXPECT_EQ(l.params.BitsPerSample, 5);
    EXPECT_EQ(l.params.SamplesPerPixel, 3);
  }
}

// A 16-bit grey file stores each pixel as a grey byte followed by an alpha byte. The reader
// spreads the grey over red, green and blue and turns the second byte into an alpha channel.
TEST(TgaReader, SixteenBitGreyIsGreyAndAlpha) {
  // Grey, then alpha, of each pixel (x, y) of 3 x 2.
  const uint8_t grey[2][3] = {{10, 128, 200}, {0, 255, 77}}, alpha[2][3] = {{255, 0, 128}, {64, 255, 1}};
  // Writes grey, then alpha, for picture pixel (x, y) from the tables above, so Rows can lay the
  // pixels out in any order.
  auto put = [&](std::vector<uint8_t>& v, int x, int y) { v.insert(v.end(), {grey[y][x], alpha[y][x]}); };
  struct Case {
    const char* what;
    uint8_t type;
    bool topDown, rightToLeft;
  } cases[] = {
      {"type 3, bottom-up", 3, false, false},
      {"type 3, top-down, right to left", 3, true, true},
      {"type 11, top-down", 11, true, false},
      {"type 11, bottom-up, right to left", 11, false, true},
  };
  for (const Case& c : cases) {
    TgaLayout s;
    s.type = c.type;
    s.depth = 16;
    s.descriptor = uint8_t((c.topDown ? 0x20 : 0) | (c.rightToLeft ? 0x10 : 0));
    s.data = Rows(3, 2, c.topDown, c.rightToLeft, put);
    // Type 11 is run-length grey; header 5 is one raw packet covering all six pixels.
    if (c.type == 11) s.data.insert(s.data.begin(), 5);  // one raw packet of all six pixels
    Loaded l;
    LoadBytes(Build(s), l);
    ASSERT_TRUE(l.ok) << c.what;
    // Grey with alpha still becomes 24-bit RGB, while the parameters keep the stored layout: 8
    // bits, two samples.
    ASSERT_EQ(l.bitmap.PixelFormat(), ie24RGB) << c.what;
    EXPECT_TRUE(l.params.TgaGrayLevel) << c.what;
    EXPECT_EQ(l.params.BitsPerSample, 8) << c.what;
    EXPECT_EQ(l.params.SamplesPerPixel, 2) << c.what;
    ASSERT_TRUE(l.bitmap.HasAlphaChannel()) << c.what;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        const uint8_t g = grey[y][x];
        EXPECT_EQ(PixelAt(l.bitmap, x, y), (TRGB{g, g, g})) << c.what << " at " << x << "," << y;
        EXPECT_EQ(l.bitmap.AlphaChannel()->Scanline(y)[x], alpha[y][x]) << c.what << " at " << x << "," << y;
      }
  }

  // Runs repeat the alpha with the grey; alpha all 0 is taken as opaque,
  // alpha all 255 keeps an opaque alpha channel, as at 32 bits.
  struct Runs {
    const char* what;
    uint8_t alpha;
    bool alphaChannel;
  } runs[] = {{"alpha all 0", 0, false}, {"alpha all 255", 255, true}, {"alpha all 9", 9, true}};
  for (const Runs& r : runs) {
    TgaLayout s;
    s.type = 11;
    s.depth = 16;
    // 0x85 has the run bit set, so the one pixel after it (grey 33, alpha r.alpha) repeats 5 + 1 =
    // 6 times and fills the picture. An alpha of 0 on every pixel drops the channel; 255 or any
    // other level keeps it.
    s.data = {0x85, 33, r.alpha};
    Loaded l;
    LoadBytes(Build(s), l);
    ASSERT_TRUE(l.ok) << r.what;
    EXPECT_EQ(l.bitmap.HasAlphaChannel(), r.alphaChannel) << r.what;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(PixelAt(l.bitmap, x, y), (TRGB{33, 33, 33})) << r.what << " at " << x << "," << y;
        if (r.alphaChannel) {
          EXPECT_EQ(l.bitmap.AlphaChannel()->Scanline(y)[x], r.alpha) << r.what << " at " << x << "," << y;
        }
      }
  }
}

TEST(TgaReader, ThirtyTwoBitAlpha) {
  // Builds a bottom-up 3 x 2 file at 32 bits with Color's colours. The alpha byte for (x, y) comes
  // from alphaOf.
  auto file = [](auto alphaOf) {
    TgaLayout s;
    s.depth = 32;
    s.data = Rows(3, 2, false, false, [&](std::vector<uint8_t>& v, int x, int y) {
      PutBGR(v, x, y);
      v.push_back(alphaOf(x, y));
    });
    return Build(s);
  };
  Loaded zeros, opaque, mixed;
  LoadBytes(file([](int, int) { return uint8_t(0); }), zeros);
  LoadBytes(file([](int, int) { return uint8_t(255); }), opaque);
  // Alpha x * 20 + y gives 0, 1, 20, 21, 40, 41, a different value for each pixel.
  LoadBytes(file([](int x, int y) { return uint8_t(x * 20 + y); }), mixed);
  ASSERT_TRUE(zeros.ok && opaque.ok && mixed.ok);
  ExpectPicture(zeros.bitmap, "alpha all 0");
  EXPECT_FALSE(zeros.bitmap.HasAlphaChannel()) << "all-zero alpha is taken as opaque";
  ASSERT_TRUE(opaque.bitmap.HasAlphaChannel());
  ASSERT_TRUE(mixed.bitmap.HasAlphaChannel());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(opaque.bitmap.AlphaChannel()->Scanline(y)[x], 255);
      EXPECT_EQ(mixed.bitmap.AlphaChannel()->Scanline(y)[x], x * 20 + y);
    }

  // Alpha from a 32-bit colour map of an 8-bit image.
  TgaLayout s;
  // Type 1 is an uncompressed colour-mapped picture: each 8-bit pixel indexes the map that follows
  // the header.
  s.type = 1;
  s.depth = 8;
  s.mapType = 1;
  s.entryBits = 32;
  s.mapLength = 2;
  // Entries are stored blue, green, red, alpha. Entry 0 is colour 1, 2, 3 with alpha 0; entry 1 is
  // colour 4, 5, 6 with alpha 128.
  s.map = {1, 2, 3, 0, 4, 5, 6, 128};
  s.width = 2;
  s.height = 1;
  s.data = {0, 1};
  Loaded mapped;
  LoadBytes(Build(s), mapped);
  ASSERT_TRUE(mapped.ok);
  EXPECT_EQ(PixelAt(mapped.bitmap, 1, 0), (TRGB{4, 5, 6}));
  ASSERT_TRUE(mapped.bitmap.HasAlphaChannel());
  // Here a zero alpha sits next to 128 and is kept as 0, whereas a picture whose alpha is 0
  // everywhere gets no channel.
  EXPECT_EQ(mapped.bitmap.AlphaChannel()->Scanline(0)[0], 0);
  EXPECT_EQ(mapped.bitmap.AlphaChannel()->Scanline(0)[1], 128);
}

// Packets count pixels across the whole picture, not per row, so one packet may end a row and
// begin the next.
TEST(TgaReader, PacketsContinueAcrossRows) {
  TgaLayout s;
  s.type = 10;
  // Rows are top-down, so the packets fill rows in order from the top.
  s.descriptor = 0x20;
  // A run of four (row 0 and the first pixel of row 1), then a raw packet of
  // three that ends row 1 and starts row 2, then a run of two.
  const uint8_t A[3] = {1, 2, 3}, B[3] = {4, 5, 6}, C[3] = {7, 8, 9}, D[3] = {10, 11, 12}, E[3] = {13, 14, 15};
  s.height = 3;
  // 0x83 is a run of 3 + 1 = 4 copies of A: all of row 0 and the first pixel of row 1.
  s.data = {0x83};
  s.data.insert(s.data.end(), A, A + 3);
  // 0x02 is a raw packet of 2 + 1 = 3 pixels: B and C end row 1, and D begins row 2.
  s.data.push_back(0x02);
  for (const uint8_t* p : {B, C, D}) s.data.insert(s.data.end(), p, p + 3);
  // 0x81 is a run of two E that ends row 2. The packets total 4 + 3 + 2 = 9 pixels, exactly 3 x 3.
  s.data.push_back(0x81);
  s.data.insert(s.data.end(), E, E + 3);
  Loaded l;
  LoadBytes(Build(s), l);
  ASSERT_TRUE(l.ok);
  const uint8_t* want[3][3] = {{A, A, A}, {A, B, C}, {D, E, E}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(PixelAt(l.bitmap, x, y), (TRGB{want[y][x][0], want[y][x][1], want[y][x][2]})) << x << "," << y;
}

// A file without a footer keeps the reader's defaults, and a version 2.0 extension area fills the
// parameters. Dates, ratios and offsets that make no sense fall back to the defaults.
TEST(TgaReader, ExtensionAreaAndItsDefaults) {
  TgaLayout v1;
  v1.data = Rows(3, 2, false, false, PutBGR);
  Loaded old;
  LoadBytes(Build(v1), old);
  ASSERT_TRUE(old.ok);
  // The defaults for a file without an extension area: gamma 2.2, aspect 1.0, empty author and
  // software, a black key colour and today's date.
  EXPECT_EQ(old.params.TgaGamma, 2.2);
  EXPECT_EQ(old.params.TgaAspectRatio, 1.0);
  EXPECT_TRUE(old.params.TgaAuthor.empty());
  EXPECT_TRUE(old.params.TgaSoftware.empty());
  EXPECT_EQ(old.params.TgaKeyColor, (TRGB{0, 0, 0}));
  EXPECT_EQ(old.params.TgaDate, Today());

  // Version2Tail goes right after the pixel data, so its offset is the size of the file built
  // without it.
  const uint32_t at = static_cast<uint32_t>(Build(v1).size());
  // zero is a ratio with numerator 0 over 7.
  uint16_t aspect[2] = {4, 3}, gamma[2] = {22, 10}, zero[2] = {0, 7};
  TgaLayout v2 = v1;
  // The author is padded with trailing spaces, and the reader is expected to return it without
  // them.
  v2.tail = Version2Tail(at, "Ada Lovelace   ", "Velmora test", {12, 24, 2019, 23, 59, 58}, aspect, gamma,
                         0xFF102030);
  Loaded l;
  LoadBytes(Build(v2), l);
  ASSERT_TRUE(l.ok);
  ExpectPicture(l.bitmap, "version 2.0");
  EXPECT_EQ(l.params.TgaAuthor, "Ada Lovelace");
  EXPECT_EQ(l.params.TgaSoftware, "Velmora test");
  EXPECT_EQ(l.params.TgaDate, (TIEDateTime{2019, 12, 24, 23, 59, 58}));
  // Stored as 30 20 10 FF: blue 0x30, green 0x20 and red 0x10, with the top byte dropped.
  EXPECT_EQ(l.params.TgaKeyColor, (TRGB{0x30, 0x20, 0x10}));
  // 4 / 3 as stored; gamma 22 / 10 gives 2.2.
  EXPECT_DOUBLE_EQ(l.params.TgaAspectRatio, 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(l.params.TgaGamma, 2.2);

  struct Bad {
    const char* what;
    std::vector<uint16_t> date;
  } bad[] = {{"month 13", {13, 1, 2000, 0, 0, 0}}, {"day 0", {1, 0, 2000, 0, 0, 0}},
             {"year 2500", {1, 1, 2500, 0, 0, 0}}, {"hour 24", {1, 1, 2000, 24, 0, 0}},
             {"second 60", {1, 1, 2000, 0, 0, 60}}};
  // Each date puts one field out of range. The date falls back to today while the load still
  // succeeds.
  for (const Bad& b : bad) {
    TgaLayout s = v1;
    // Aspect and gamma both use zero, numerator 0, so the checks below also cover the default for
    // a zero numerator.
    s.tail = Version2Tail(at, "", "", b.date, zero, zero, 0);
    Loaded x;
    LoadBytes(Build(s), x);
    ASSERT_TRUE(x.ok) << b.what;
    EXPECT_EQ(x.params.TgaDate, Today()) << b.what;
    EXPECT_EQ(x.params.TgaAspectRatio, 1.0) << "a zero numerator keeps the default";
    EXPECT_EQ(x.params.TgaGamma, 2.2);
  }

  // Offsets that lead nowhere keep the defaults: 0 (no extension area) and
  // past the end.
  for (uint32_t offset : {0u, 100000u}) {
    // Offset 0 means there is no extension area, and 100000 lies past the end of these small
    // files; both files still carry the signature in the footer.
    TgaLayout s = v1;
    s.tail = Version2Tail(offset, "Someone", "Something", {1, 2, 2003, 4, 5, 6}, aspect, gamma, 0);
    Loaded x;
    LoadBytes(Build(s), x);
    ASSERT_TRUE(x.ok) << offset;
    EXPECT_TRUE(x.params.TgaAuthor.empty()) << offset;
    EXPECT_EQ(x.params.TgaGamma, 2.2) << offset;
  }
}

TEST(TgaReader, GreyAndColourMapsAndTheirDefaults) {
  // Grey without a colour map: the index is the grey level.
  TgaLayout grey;
  // Type 3 is uncompressed grey. Rows are bottom-up, so the first three bytes are row 1: (1, 1) is
  // 17, and (0, 0) is 128, the first byte of the second row in the file.
  grey.type = 3;
  grey.depth = 8;
  grey.data = {0, 17, 255, 128, 3, 200};
  Loaded g;
  LoadBytes(Build(grey), g);
  ASSERT_TRUE(g.ok);
  EXPECT_TRUE(g.params.TgaGrayLevel);
  // A grey file reports no colour map and still comes out as 24-bit RGB.
  EXPECT_EQ(g.params.ColorMapCount(), 0);
  ASSERT_EQ(g.bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(PixelAt(g.bitmap, 1, 1), (TRGB{17, 17, 17}));
  EXPECT_EQ(PixelAt(g.bitmap, 0, 0), (TRGB{128, 128, 128}));

  // A colour map of 16-bit entries from entry 2 on; the other indices keep
  // the default colour cube, and indices past the map are no trouble.
  TgaLayout mapped;
  mapped.type = 1;
  mapped.depth = 8;
  mapped.mapType = 1;
  mapped.entryBits = 16;
  // The map starts at entry 2 and holds two entries: 0x7C00 (red) for index 2 and 0x001F (blue)
  // for index 3.
  mapped.firstEntry = 2;
  mapped.mapLength = 2;
  Put16(mapped.map, 0x7C00);
  Put16(mapped.map, 0x001F);
  mapped.descriptor = 0x20;
  // Indices, top-down: row 0 is 2, 3, 0 and row 1 is 255, 173, 4, where 173 = 5 * 32 + 3 * 4 + 1.
  mapped.data = {2, 3, 0, 255, uint8_t(5 * 32 + 3 * 4 + 1), 4};
  // Colour of index r * 32 + g * 4 + b in the default map, a cube of 8 reds, 8 greens and 4 blues.
  // Red and green levels are n * 32 + 28, blue is n * 64 + 60, and TRGB takes blue first. Index
  // 255 is cube(7, 7, 3), which is 252 in every channel.
  auto cube = [](int r, int g, int b) { return TRGB{uint8_t(b * 64 + 60), uint8_t(g * 32 + 28), uint8_t(r * 32 + 28)}; };
  Loaded m;
  LoadBytes(Build(mapped), m);
  ASSERT_TRUE(m.ok);
  EXPECT_FALSE(m.params.TgaGrayLevel);
  EXPECT_EQ(PixelAt(m.bitmap, 0, 0), (TRGB{0, 0, 248}));
  EXPECT_EQ(PixelAt(m.bitmap, 1, 0), (TRGB{248, 0, 0}));
  // Index 0 lies before the map and index 4 after it, so both keep their cube colours.
  EXPECT_EQ(PixelAt(m.bitmap, 2, 0), cube(0, 0, 0));
  EXPECT_EQ(PixelAt(m.bitmap, 0, 1), cube(7, 7, 3));
  EXPECT_EQ(PixelAt(m.bitmap, 1, 1), cube(5, 3, 1));
  EXPECT_EQ(PixelAt(m.bitmap, 2, 1), cube(0, 1, 0));
  // The count is the map's own length, 2, not first entry + length.
  EXPECT_EQ(m.params.ColorMapCount(), 2);

  // Maps of 15, 24 and 32 bits, and a map that runs past entry 255.
  struct Entry {
    uint8_t bits;
    std::vector<uint8_t> bytes;
    TRGB color;
  } entries[] = {{15, {0xE0, 0x03}, {0, 248, 0}}, {24, {1, 2, 3}, {1, 2, 3}}, {32, {1, 2, 3, 255}, {1, 2, 3}}};
  for (const Entry& e : entries) {
    TgaLayout s;
    s.type = 1;
    s.depth = 8;
    s.mapType = 1;
    s.entryBits = e.bits;
    // Entries 250..259 run past the 256 indices an 8-bit pixel can reach, so only 250..255 can be
    // used.
    s.firstEntry = 250;
    s.mapLength = 10;
    for (int i = 0; i < 10; ++i) s.map.insert(s.map.end(), e.bytes.begin(), e.bytes.end());
    s.width = 2;
    s.height = 1;
    // Index 255 comes from the map. Index 249 lies just before it and keeps cube colour 7 * 32 + 6
    // * 4 + 1 = 249.
    s.data = {255, 249};
    Loaded x;
    LoadBytes(Build(s), x);
    ASSERT_TRUE(x.ok) << int(e.bits);
    EXPECT_EQ(PixelAt(x.bitmap, 0, 0), e.color) << int(e.bits);
    EXPECT_EQ(PixelAt(x.bitmap, 1, 0), cube(7, 6, 1)) << int(e.bits);
  }
}

// One-bit grey stays a one-bit bitmap, with its bytes as stored.
TEST(TgaReader, OneBitKeepsItsBits) {
  for (bool rle : {false, true}) {
    TgaLayout s;
    s.type = rle ? 11 : 3;
    s.depth = 1;
    s.width = 10;
    s.height = 2;
    s.descriptor = 0x20;
    // Each row of 10 pixels takes two bytes. The run-length form puts one raw packet header of 3
    // over all four bytes, so here the packet counts bytes, not pixels.
    s.data = rle ? std::vector<uint8_t>{0x03, 0xA5, 0xFF, 0x0F, 0x3F} : std::vector<uint8_t>{0xA5, 0xFF, 0x0F, 0x3F};
    Loaded l;
    LoadBytes(Build(s), l);
    ASSERT_TRUE(l.ok) << rle;
    ASSERT_EQ(l.bitmap.PixelFormat(), ie1g);
    EXPECT_EQ(l.bitmap.Scanline(0)[0], 0xA5) << rle;
    // Only the first two bits of the second byte are pixels: 0xFF comes back as 0xC0, with the six
    // padding bits cleared.
    EXPECT_EQ(l.bitmap.Scanline(0)[1], 0xC0) << rle;
    EXPECT_EQ(l.bitmap.Scanline(1)[0], 0x0F) << rle;
    // BitsPerSample reports 1.
    EXPECT_EQ(l.params.BitsPerSample, 1);
  }
}

TEST(TgaReader, OneBitColourMapsKeepTheirColours) {
  // Black and white in either order make a bitmap; other colours stay.
  const TRGB K{0, 0, 0}, W{255, 255, 255}, R{0, 0, 255}, B{255, 0, 0};
  struct Case {
    const char* what;
    TRGB map[2];
    bool rle;
    TIEPixelFormat format;
  } cases[] = {
      {"black, white", {K, W}, false, ie1g},
      {"white, black", {W, K}, false, ie1g},
      {"white, black, run-length", {W, K}, true, ie1g},
      {"red, blue", {R, B}, false, ie24RGB},
      {"red, blue, run-length", {R, B}, true, ie24RGB},
  };
  // Two bytes per row, rows top-down: row 0 is A5 FF and row 1 is 0F 3F.
  const std::vector<uint8_t> bits = {0xA5, 0xFF, 0x0F, 0x3F};  // 10 x 2, top-down
  for (const Case& c : cases) {
    TgaLayout s;
    s.type = c.rle ? 9 : 1;
    s.depth = 1;
    s.mapType = 1;
    s.entryBits = 24;
    s.mapLength = 2;
    // Map entries are stored blue, green, red, 24 bits each.
    for (const TRGB& e : c.map) s.map.insert(s.map.end(), {e.b, e.g, e.r});
    s.width = 10;
    s.height = 2;
    s.descriptor = 0x20;
    s.data = bits;
    // A raw packet header of 3 that covers all four bytes.
    if (c.rle) s.data.insert(s.data.begin(), 0x03);
    Loaded l;
    LoadBytes(Build(s), l);
    ASSERT_TRUE(l.ok) << c.what;
    // Black and white in either order give ie1g; red and blue stay 24-bit colour.
    ASSERT_EQ(l.bitmap.PixelFormat(), c.format) << c.what;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 10; ++x) {
        // The stored bit of pixel (x, y) is in byte 2 * y + x / 8, most significant bit first; for
        // (9, 0) that is byte 1, bit 6.
        const bool bit = (bits[static_cast<size_t>(2 * y + x / 8)] >> (7 - x % 8)) & 1;
        const uint8_t* row = l.bitmap.Scanline(y);
        // In ie1g a set bit is white. A black-first map keeps the stored bits, while a white-first
        // map must have them inverted to show the same colours.
        const TRGB got = c.format == ie1g ? ((row[x >> 3] >> (7 - (x & 7))) & 1 ? W : K) : PixelAt(l.bitmap, x, y);
        // The colour shown must be the map entry that the stored bit indexes.
        EXPECT_EQ(got, c.map[bit]) << c.what << " at " << x << "," << y << ": " << Describe(got);
      }
  }
}

// Pixel data that ends early still loads: what was read is kept, and the rest stays black.
TEST(TgaReader, ShortDataLeavesTheRestBlack) {
  TgaLayout s;
  s.descriptor = 0x20;
  s.data = Rows(3, 2, true, false, PutBGR);
  // 12 bytes are four pixels of 3 bytes: all of row 0 and pixel 0 of row 1.
  s.data.resize(12);  // row 0 and one pixel of row 1
  Loaded l;
  LoadBytes(Build(s), l);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(PixelAt(l.bitmap, 2, 0), Color(2, 0));
  EXPECT_EQ(PixelAt(l.bitmap, 0, 1), Color(0, 1));
  EXPECT_EQ(PixelAt(l.bitmap, 1, 1), (TRGB{0, 0, 0}));
}

// A progress handler can stop the load, and the reader then reports failure.
TEST(TgaReader, ProgressHandlerCanCancel) {
  TgaLayout s;
  s.data = Rows(3, 2, false, false, PutBGR);
  const std::vector<uint8_t> bytes = Build(s);
  TIEMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEBitmap bitmap;
  TIEImageIO io(&bitmap);
  int calls = 0;
  // Aborts at the first progress strictly between 0 and 100, so the start and end notifications
  // alone never cancel.
  io.OnProgress = [&](void*, int percent) {
    ++calls;
    if (percent > 0 && percent < 100) io.SetLoadAborted(true);
  };
  EXPECT_FALSE(io.LoadFromStreamTGA(stream));
  // The file is bottom-up, so the picture's row 0 is the second row stored. Cancelled after the
  // first row, it stays black.
  EXPECT_EQ(PixelAt(bitmap, 0, 0), (TRGB{0, 0, 0})) << "the second row was not read";
  EXPECT_GT(calls, 0);
}

// The good file is detected as TGA, and each damaged header must fail within five seconds.
TEST(TgaReader, ProbeAndHostileFiles) {
  TgaLayout good;
  good.data = Rows(3, 2, false, false, PutBGR);
  {
    const std::vector<uint8_t> b = Build(good);
    TIEMemoryStream s(b.data(), static_cast<int64_t>(b.size()));
    EXPECT_EQ(DetectStreamFormat(s), ioTGA);
  }
  // Copies the good layout, applies one change and builds the file.
  auto with = [&](auto change) {
    TgaLayout s = good;
    change(s);
    return Build(s);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"type 0", with([](TgaLayout& s) { s.type = 0; })},
      {"type 4", with([](TgaLayout& s) { s.type = 4; })},
      {"type 32", with([](TgaLayout& s) { s.type = 32; })},
      {"depth 4", with([](TgaLayout& s) { s.depth = 4; })},
      {"depth 7", with([](TgaLayout& s) { s.depth = 7; })},
      {"width 0", with([](TgaLayout& s) { s.width = 0; })},
      {"65535 x 65535 in 40 bytes", with([](TgaLayout& s) { s.width = s.height = 65535; })},
      {"run-length 65535 x 65535", with([](TgaLayout& s) { s.type = 10, s.width = s.height = 65535; })},
      {"header cut short", std::vector<uint8_t>(10, 2)},
  };
  // The time limit catches a reader that works through a claimed 65535 x 65535 when only a few
  // bytes follow. The 10-byte case is shorter than the 18-byte header.
  for (const Case& c : cases) {
    Loaded l;
    auto start = std::chrono::steady_clock::now();
    LoadBytes(c.bytes, l);
    EXPECT_FALSE(l.ok) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
  }
  // A map of 65535 entries in a file that ends inside it.
  Loaded l;
  // The map claims 65535 entries of 24 bits, but only 30 bytes follow. The result is not checked,
  // only that the load returns.
  LoadBytes(with([](TgaLayout& s) {
              s.type = 1, s.depth = 8, s.mapType = 1, s.entryBits = 24, s.mapLength = 65535;
              s.map.assign(30, 7);
            }),
            l);
}

// Each file is cut at every length below 100 and at every fifth length after that. Loading must
// return for every cut, whatever its result.
TEST(TgaReader, FilesCutAtEveryLengthNeverCrash) {
  std::vector<std::vector<uint8_t>> files;
  for (const char* name : {"rgb24-rle.tga", "cmap-rle.tga", "rgba-rle.tga", "grey.tga"}) {
    files.push_back(testsupport::ReadFileBytes(Data(name)));
    ASSERT_FALSE(files.back().empty()) << name;
  }
  // 0x82 is a run of three pixels of grey 10, alpha 20, and 0x02 is a raw packet of three more:
  // six pixels for the 3 x 2 picture.
  TgaLayout greyAlpha;  // 16-bit grey, run-length: a run and a raw packet
  greyAlpha.type = 11;
  greyAlpha.depth = 16;
  greyAlpha.data = {0x82, 10, 20, 0x02, 1, 2, 3, 4, 5, 6};
  files.push_back(Build(greyAlpha));
  // Run-length colour-mapped one-bit data (type 9) with a red entry and a blue entry; each row of
  // 10 pixels takes two bytes.
  TgaLayout mapped1;  // 1 bit through a map of two colours
  mapped1.type = 9;
  mapped1.depth = 1;
  mapped1.mapType = 1;
  mapped1.entryBits = 24;
  mapped1.mapLength = 2;
  mapped1.map = {0, 0, 255, 255, 0, 0};
  mapped1.width = 10;
  // A run of two bytes 0xA5, then a raw packet of the two bytes 0x0F and 0x3F: four bytes for both
  // rows.
  mapped1.data = {0x81, 0xA5, 0x01, 0x0F, 0x3F};
  files.push_back(Build(mapped1));
  for (const auto& full : files) {
    // Lengths step by one below 100 and by five after that, which keeps the test short.
    for (size_t n = 0; n <= full.size(); n += (n < 100 ? 1 : 5)) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      Loaded l;
      LoadBytes(cut, l);
    }
  }
}
