// The icon and cursor reader: directories, DIB images of every depth with
// their AND masks, PNG images, the size rules, cursors, and hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ieformats.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "icofilt.h"
#include "pixelcheck.h"
#include "testsupport.h"

namespace {

using pixelcheck::PixelAt;
using testsupport::Put16;
using testsupport::Put32;

// Rows bottom-up, padded to 32 bits; put(row, x, y) writes pixel (x, y).
std::vector<uint8_t> Rows(int w, int h, int bits, const std::function<void(uint8_t*, int, int)>& put) {
  // Each row is padded up to a multiple of 4 bytes. For 9 pixels at 4 bits: (36 + 31) / 32 * 4 = 8
  // bytes. At 24 bits: (216 + 31) / 32 * 4 = 28 bytes.
  const size_t rowLen = static_cast<size_t>((w * bits + 31) / 32 * 4);
  std::vector<uint8_t> out(rowLen * static_cast<size_t>(h), 0);
  // Stored row r holds picture line h - 1 - r because the rows go bottom-up. With h = 6, stored
  // row 0 is y = 5. The buffer starts zeroed, so callbacks may OR bits in.
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) put(out.data() + rowLen * r, x, h - 1 - r);
  return out;
}

// Sets the bit for pixel x, most significant bit first. For x = 10 that is byte 1, mask 0x80 >> 2
// = 0x20.
void SetBit(uint8_t* row, int x) { row[x >> 3] |= uint8_t(0x80 >> (x & 7)); }

// Builds a one-bit mask with the same bottom-up, 32-bit-padded layout, where a set bit marks a
// transparent pixel. For width 9 each row is 4 bytes.
std::vector<uint8_t> AndRows(int w, int h, const std::function<bool(int, int)>& transparent) {
  return Rows(w, h, 1, [&](uint8_t* row, int x, int y) {
    if (transparent(x, y)) SetBit(row, x);
  });
}

// Describes one DIB image for Build. The colour and AND byte arrays are appended verbatim, so
// their lengths decide what the reader finds after the palette.
struct Dib {
  int width = 0, height = 0;  // the picture's; the header stores twice the height
  int bitCount = 0;
  std::vector<TRGB> palette;
  uint32_t colorsUsed = 0;
  int32_t ppm = 0;
  std::vector<uint8_t> color, andMask;
};

// Writes a 40-byte info header, then the palette, colour rows and AND rows. The fields go in this
// order: header size, width, doubled height, one plane, bit count, compression 0, data size, two
// resolutions, colours used, important colours 0.
std::vector<uint8_t> Build(const Dib& d) {
  std::vector<uint8_t> v;
  Put32(v, 40);
  Put32(v, static_cast<uint32_t>(d.width));
  // The stored height counts the colour rows plus the AND rows, so the reader must halve it. The
  // size-rule tests depend on this.
  Put32(v, static_cast<uint32_t>(d.height * 2));
  Put16(v, 1);
  Put16(v, static_cast<uint32_t>(d.bitCount));
  Put32(v, 0);
  // The data size field is the sum of both row arrays. It is not checked against width and height
  // here.
  Put32(v, static_cast<uint32_t>(d.color.size() + d.andMask.size()));
  Put32(v, static_cast<uint32_t>(d.ppm));
  Put32(v, static_cast<uint32_t>(d.ppm));
  Put32(v, d.colorsUsed);
  Put32(v, 0);
  // Each palette entry takes 4 bytes, stored blue, green, red, then a zero.
  for (const TRGB& c : d.palette) v.insert(v.end(), {c.b, c.g, c.r, 0});
  v.insert(v.end(), d.color.begin(), d.color.end());
  v.insert(v.end(), d.andMask.begin(), d.andMask.end());
  return v;
}

// One directory entry as the test writes it. The casts to one byte make a width or height of 256
// come out as 0. For cursors, planes and bitCount carry the hotspot.
struct Entry {
  int width = 0, height = 0, colors = 0;
  int planes = 1, bitCount = 0;  // cursors: hotspot x and y
  std::vector<uint8_t> data;
  int64_t offset = -1;  // -1: where the data is put
};

// Writes the 6-byte header (zero, type, count), one 16-byte record per entry, then every entry's
// data in order. Type 1 is used for icons and 2 for cursors. With two entries the first data
// starts at 6 + 32 = 38.
std::vector<uint8_t> IconFile(const std::vector<Entry>& entries, int type = 1) {
  std::vector<uint8_t> v;
  Put16(v, 0);
  Put16(v, static_cast<uint32_t>(type));
  Put16(v, static_cast<uint32_t>(entries.size()));
  // The running offset starts just past the directory.
  uint32_t at = static_cast<uint32_t>(6 + 16 * entries.size());
  for (const Entry& e : entries) {
    // Sizes above 255 are truncated to their low byte, for example 300 becomes 44. The fourth byte
    // is the reserved field.
    v.insert(v.end(), {uint8_t(e.width), uint8_t(e.height), uint8_t(e.colors), 0});
    Put16(v, static_cast<uint32_t>(e.planes));
    Put16(v, static_cast<uint32_t>(e.bitCount));
    Put32(v, static_cast<uint32_t>(e.data.size()));
    // An explicit offset replaces only the stored pointer. The data is still appended and the
    // running offset still advances, so later entries point at their real data.
    Put32(v, e.offset >= 0 ? static_cast<uint32_t>(e.offset) : at);
    at += static_cast<uint32_t>(e.data.size());
  }
  for (const Entry& e : entries) v.insert(v.end(), e.data.begin(), e.data.end());
  return v;
}

// Copies the picture's size and bit count into the directory so that directory and header agree.
// Tests overwrite fields afterwards to make them disagree.
Entry EntryFor(const Dib& d) {
  Entry e;
  e.width = d.width;
  e.height = d.height;
  e.bitCount = d.bitCount;
  e.data = Build(d);
  return e;
}

const TRGB kWhite{255, 255, 255}, kBlack{0, 0, 0};
const TRGB kPalette16[4] = {{0, 0, 200}, {0, 200, 0}, {200, 0, 0}, {50, 60, 70}};  // blue, green, red

// Pixel (x, y) of the test pictures and its transparency.
int Index(int x, int y) { return (x + 2 * y) % 4; }
// Marks roughly one pixel in five as transparent, on a diagonal pattern: (0,0), (1,2) and (3,1)
// are holes, while (4,4) is not.
bool Hole(int x, int y) { return (x * 3 + y) % 5 == 0; }

// Builds a palette picture of 4 or 8 bits. Only indexes 0 to 3 occur, and the rest of the
// full-size palette is black. For 4 bits the even x goes in the high nibble.
Dib Indexed(int bits, int w = 9, int h = 6) {
  Dib d;
  d.width = w, d.height = h, d.bitCount = bits;
  // The palette always has 1 << bits entries, which is why the tests expect ColorMapCount to be 16
  // or 256.
  d.palette.assign(static_cast<size_t>(1) << bits, kBlack);
  for (int i = 0; i < 4; ++i) d.palette[static_cast<size_t>(i)] = kPalette16[i];
  d.color = Rows(w, h, bits, [&](uint8_t* row, int x, int y) {
    if (bits == 8) row[x] = uint8_t(Index(x, y));
    else row[x / 2] |= uint8_t(Index(x, y) << ((x & 1) ? 0 : 4));
  });
  d.andMask = AndRows(w, h, Hole);
  return d;
}

// At the default 9 x 6 size every channel stays within a byte: at most 80, 100 and 13.
TRGB Rgb(int x, int y) { return TRGB{uint8_t(10 * x), uint8_t(20 * y), uint8_t(x + y)}; }

// Builds a direct-colour picture. Alpha is only called for 32 bits, so callers pass nullptr for 24
// and for the 16-bit variant they make by relabelling a 24-bit one.
Dib Direct(int bits, const std::function<uint8_t(int, int)>& alpha, int w = 9, int h = 6) {
  Dib d;
  d.width = w, d.height = h, d.bitCount = bits;
  d.color = Rows(w, h, bits, [&](uint8_t* row, int x, int y) {
    // Pixels are bits / 8 bytes apart, and each starts with blue, green, red.
    uint8_t* p = row + x * (bits / 8);
    const TRGB c = Rgb(x, y);
    p[0] = c.b, p[1] = c.g, p[2] = c.r;
    if (bits == 32) p[3] = alpha(x, y);
  });
  d.andMask = AndRows(w, h, Hole);
  return d;
}

// Holds what one reader call produced. The params are copied after the load so that tests see the
// fields the reader filled.
struct Loaded {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParams params;
};

// Reads bytes from a memory stream with the icon or cursor reader. The image index is set before
// prepare, so a prepare callback could still change it.
void Load(const std::vector<uint8_t>& bytes, Loaded& out, int index = 0, bool cursor = false,
          const std::function<void(TIOParams&)>& prepare = nullptr) {
  TIEMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEImageIO io(&out.bitmap);
  io.Params().SetImageIndex(index);
  if (prepare) prepare(io.Params());
  out.ok = cursor ? io.LoadFromStreamCUR(s) : io.LoadFromStreamICO(s);
  out.params = io.Params();
}

// Reads one byte per pixel from the alpha plane. A bitmap without an alpha channel counts as fully
// opaque (255).
int AlphaAt(TIEBitmap& b, int x, int y) {
  TIEBitmap* a = b.AlphaChannelOrNull();
  return a ? a->Scanline(y)[x] : 255;
}

// Reads pixel x of a one-bit row, most significant bit first, with 1 standing for white in the
// expectations below.
bool BitAt(TIEBitmap& b, int x, int y) { return (b.Scanline(y)[x >> 3] >> (7 - (x & 7))) & 1; }

}  // namespace

// Every index reports the same directory data: three sizes and their bit counts. Only the decoded
// bitmap changes, with width 16 * (index + 1).
TEST(IcoReader, ThreeSizesAndTheChosenImage) {
  const std::vector<uint8_t> file = testsupport::ReadFileBytes(testsupport::DataPath("ico/three.ico"));
  for (int index = 0; index < 3; ++index) {
    Loaded l;
    Load(file, l, index);
    ASSERT_TRUE(l.ok) << index;
    EXPECT_EQ(l.params.ImageCount(), 3);
    EXPECT_EQ(l.params.IcoSizes, (std::vector<TIESize>{{16, 16}, {32, 32}, {48, 48}}));
    EXPECT_EQ(l.params.IcoBitCounts, (std::vector<int32_t>{32, 32, 32}));
    EXPECT_FALSE(l.params.IcoPng);
    EXPECT_EQ(l.bitmap.Width(), 16 * (index + 1)) << index;
    EXPECT_EQ(l.bitmap.Height(), l.bitmap.Width()) << index;
    EXPECT_TRUE(l.bitmap.HasAlphaChannel()) << index;
  }
  // CountFileFrames takes a path, so the bytes are written to a temporary file first.
  testsupport::TempDir dir;
  const std::string path = dir.File("three.ico");
  testsupport::WriteFileBytes(path, file);
  EXPECT_EQ(CountFileFrames(path), 3);
}

// A 256 x 256 entry holding PNG data is decoded through the PNG reader and flagged by IcoPng.
TEST(IcoReader, PngImageGoesThroughThePngReader) {
  Loaded l;
  Load(testsupport::ReadFileBytes(testsupport::DataPath("ico/png256.ico")), l);
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(l.params.IcoPng);
  EXPECT_EQ(l.params.ImageCount(), 1);
  EXPECT_EQ(l.params.IcoSizes, (std::vector<TIESize>{{256, 256}}));
  EXPECT_EQ(l.bitmap.Width(), 256);
  ASSERT_TRUE(l.bitmap.HasAlphaChannel());
  EXPECT_EQ(AlphaAt(l.bitmap, 2, 2), 0) << "corner outside every shape";
  EXPECT_EQ(PixelAt(l.bitmap, 128, 200), (TRGB{0x20, 0x20, 0xd0}));
  EXPECT_EQ(AlphaAt(l.bitmap, 128, 200), 255);
}

// Both committed icons against ImageMagick's decoding: alpha everywhere,
// colours where a pixel is not fully transparent.
TEST(IcoReader, MatchesAnIndependentDecoder) {
  // The comparison needs the external converter, so the test is skipped rather than failed when it
  // is absent.
  if (!testsupport::HaveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  // The PNG image has 16-bit samples: ImageMagick rounds them, we keep the
  // high bytes.
  struct Case {
    const char* file;
    int index;
    int tolerance;
  } cases[] = {{"three.ico", 0, 0}, {"three.ico", 1, 0}, {"three.ico", 2, 0}, {"png256.ico", 0, 1}};
  for (const Case& c : cases) {
    const std::string path = testsupport::DataPath(std::string("ico/") + c.file);
    TIEBitmap bitmap;
    TIOParams params;
    params.SetImageIndex(c.index);
    ASSERT_TRUE(bitmap.Read(path, &params)) << c.file << c.index;
    // The [index] suffix picks the image, and the converter writes raw 8-bit RGBA for every pixel
    // to standard output.
    auto r = testsupport::RunCommand("/usr/bin/convert " + testsupport::Quote(path + "[" + std::to_string(c.index) + "]") +
                                     " -depth 8 rgba:-");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The output must hold exactly 4 bytes per pixel before any pixel is compared.
    ASSERT_EQ(r.output.size(), static_cast<size_t>(bitmap.Width()) * bitmap.Height() * 4) << c.file << c.index;
    int mismatches = 0;
    for (int y = 0; y < bitmap.Height(); ++y)
      for (int x = 0; x < bitmap.Width(); ++x) {
        // The raw output is row-major from the top, 4 bytes per pixel.
        const uint8_t* o = reinterpret_cast<const uint8_t*>(r.output.data()) + 4 * (y * bitmap.Width() + x);
        const TRGB p = PixelAt(bitmap, x, y);
        const int a = AlphaAt(bitmap, x, y);
        auto off = [&](int v, uint8_t want) { return std::abs(v - int(want)) > c.tolerance; };
        // Colour is compared only where alpha is above 0, since the colour under a fully
        // transparent pixel is not defined by either decoder.
        if (off(a, o[3]) || (a > 0 && (off(p.r, o[0]) || off(p.g, o[1]) || off(p.b, o[2])))) ++mismatches;
      }
    EXPECT_EQ(mismatches, 0) << c.file << " image " << c.index;
  }
}

// Palette pictures become 24-bit with an alpha plane, while the params still report the file's own
// palette size and bits per sample.
TEST(IcoReader, PaletteImagesTakeTheBackgroundWhereTransparent) {
  for (int bits : {4, 8}) {
    for (bool customBackground : {false, true}) {
      const std::string what = std::to_string(bits) + "-bit" + (customBackground ? ", red background" : "");
      Loaded l;
      const TRGB background = customBackground ? TRGB{0, 0, 255} : kWhite;
      Load(IconFile({EntryFor(Indexed(bits))}), l, 0, false, [&](TIOParams& p) {
        if (customBackground) p.IcoBackground = background;
      });
      ASSERT_TRUE(l.ok) << what;
      // The output is 24-bit RGB with alpha, not a palette bitmap.
      ASSERT_EQ(l.bitmap.PixelFormat(), ie24RGB) << what;
      ASSERT_TRUE(l.bitmap.HasAlphaChannel()) << what;
      EXPECT_EQ(l.params.ColorMapCount(), 1 << bits) << what;
      EXPECT_EQ(l.params.BitsPerSample, bits) << what;
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) {
          // Where the AND bit is set, the colour is replaced by the background (white unless
          // IcoBackground is set) and alpha is 0.
          EXPECT_EQ(PixelAt(l.bitmap, x, y), Hole(x, y) ? background : kPalette16[Index(x, y)])
              << what << " at " << x << "," << y;
          EXPECT_EQ(AlphaAt(l.bitmap, x, y), Hole(x, y) ? 0 : 255) << what << " at " << x << "," << y;
        }
    }
  }
}

// With NativePixelFormat the palette picture stays ie8p, with a 16-entry palette and the raw
// indexes. Index(3, 1) is 1, and (0, 0) is a hole, so its alpha is 0.
TEST(IcoReader, NativeModeKeepsIndexes) {
  Loaded l;
  Load(IconFile({EntryFor(Indexed(4))}), l, 0, false, [](TIOParams& p) { p.NativePixelFormat = true; });
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.bitmap.PixelFormat(), ie8p);
  EXPECT_EQ(l.bitmap.PaletteUsed(), 16);
  EXPECT_EQ(l.bitmap.Scanline(1)[3], Index(3, 1));
  EXPECT_EQ(l.bitmap.PaletteEntry(2), kPalette16[2]);
  EXPECT_EQ(AlphaAt(l.bitmap, 0, 0), 0);

  // A 16-bit DIB in native mode raises EIEException, whereas the hostile-file test expects a plain
  // false without native mode.
  Dib sixteen = Direct(24, nullptr);
  sixteen.bitCount = 16;
  Loaded n;
  EXPECT_THROW(Load(IconFile({EntryFor(sixteen)}), n, 0, false, [](TIOParams& p) { p.NativePixelFormat = true; }),
               EIEException);
}

TEST(IcoReader, TrueColourTransparency) {
  const std::vector<uint8_t> fullAnd = AndRows(9, 6, Hole);
  Dib zeroAlpha = Direct(32, [](int, int) { return uint8_t(0); });
  // Alpha rises by 25 per column, from 0 at x = 0 to 200 at x = 8.
  Dib realAlpha = Direct(32, [](int x, int) { return uint8_t(x * 25); });
  Dib opaque32 = Direct(32, [](int, int) { return uint8_t(255); });
  // An empty AND mask together with all-255 alpha is expected to give no alpha channel at all.
  opaque32.andMask = AndRows(9, 6, [](int, int) { return false; });
  Dib zeroAlphaNoAnd = zeroAlpha;
  // Without AND rows, an alpha of all 0 cannot be replaced by the mask, so the picture loads
  // opaque.
  zeroAlphaNoAnd.andMask.clear();
  Dib rgb24 = Direct(24, nullptr);
  Dib rgb24NoAnd = rgb24;
  // The AND rows of a 9 x 6 image take 4 bytes * 6 = 24 bytes. At 23 they are incomplete and are
  // expected to be ignored.
  rgb24NoAnd.andMask.resize(rgb24NoAnd.andMask.size() - 1);  // one byte short: not complete
  struct Case {
    const char* what;
    Dib dib;
    std::function<int(int, int)> alpha;  // nullptr: no alpha channel
  } cases[] = {
      {"32-bit, alpha all 0: the AND mask decides", zeroAlpha, [](int x, int y) { return Hole(x, y) ? 0 : 255; }},
      {"32-bit with alpha", realAlpha, [](int x, int) { return x * 25; }},
      {"32-bit, all opaque", opaque32, nullptr},
      {"32-bit, alpha all 0, no AND rows: opaque", zeroAlphaNoAnd, nullptr},
      {"24-bit with AND rows", rgb24, [](int x, int y) { return Hole(x, y) ? 0 : 255; }},
      {"24-bit, AND rows cut short", rgb24NoAnd, nullptr},
  };
  for (const Case& c : cases) {
    Loaded l;
    Load(IconFile({EntryFor(c.dib)}), l);
    ASSERT_TRUE(l.ok) << c.what;
    ASSERT_EQ(l.bitmap.PixelFormat(), ie24RGB) << c.what;
    // The alpha channel exists exactly when the case lists an alpha function.
    EXPECT_EQ(l.bitmap.HasAlphaChannel(), c.alpha != nullptr) << c.what;
    // SamplesPerPixel follows the file's bit count, even when the alpha channel is dropped.
    EXPECT_EQ(l.params.SamplesPerPixel, c.dib.bitCount == 32 ? 4 : 3) << c.what;
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 9; ++x) {
        EXPECT_EQ(PixelAt(l.bitmap, x, y), Rgb(x, y)) << c.what << " at " << x << "," << y;
        if (c.alpha) {
          EXPECT_EQ(AlphaAt(l.bitmap, x, y), c.alpha(x, y)) << c.what << " at " << x << "," << y;
        }
      }
  }
}

TEST(IcoReader, OneBitIconsShowTransparentWhiteAndInvertedBlack) {
  // Colour and AND bit of four columns: black, white, transparent, inverted.
  // The same picture with the palette white, black stores the colour bits
  // the other way round.
  const bool white[4] = {false, true, false, true}, hole[4] = {false, false, true, true};
  for (bool whiteFirst : {false, true}) {
    Dib d;
    d.width = 4, d.height = 2, d.bitCount = 1;
    // Swapping the palette order means the same picture needs the opposite colour bits.
    d.palette = whiteFirst ? std::vector<TRGB>{kWhite, kBlack} : std::vector<TRGB>{kBlack, kWhite};
    d.color = Rows(4, 2, 1, [&](uint8_t* row, int x, int) {
      // With black, white the bit is set for white columns (index 1). With white, black it is set
      // for black columns.
      if (white[x] != whiteFirst) SetBit(row, x);
    });
    d.andMask = AndRows(4, 2, [&](int x, int) { return hole[x]; });
    for (bool whiteBackground : {true, false}) {
      const std::string what = std::string(whiteFirst ? "white, black" : "black, white") +
                               (whiteBackground ? "" : ", black background");
      Loaded l;
      Load(IconFile({EntryFor(d)}), l, 0, false, [&](TIOParams& p) {
        if (!whiteBackground) p.IcoBackground = TRGB{0, 0, 0};
      });
      ASSERT_TRUE(l.ok) << what;
      ASSERT_EQ(l.bitmap.PixelFormat(), ie1g) << what;
      // Transparent column 2 takes the background and inverted column 3 takes its opposite. On a
      // black background that gives {0, 1, 0, 1}.
      const bool want[4] = {false, true, whiteBackground, !whiteBackground};
      for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(BitAt(l.bitmap, x, 1), want[x]) << what << ", column " << x;
        // Alpha follows the AND bit alone, for both the transparent and the inverted column.
        EXPECT_EQ(AlphaAt(l.bitmap, x, 1), hole[x] ? 0 : 255) << what << ", column " << x;
      }
    }
  }
}

// A one-bit palette other than black and white is not read as a mask picture. It goes through the
// ordinary palette path.
TEST(IcoReader, OneBitIconsOfOtherColoursKeepThem) {
  // Palette red, blue: a palette picture like a 4-bit one, transparent
  // pixels taking the background (or keeping their index in native mode).
  const TRGB red{0, 0, 255}, blue{255, 0, 0};
  Dib d;
  d.width = 9, d.height = 6, d.bitCount = 1;
  d.palette = {red, blue};
  d.color = Rows(9, 6, 1, [](uint8_t* row, int x, int y) {
    // The colour bit is the low bit of Index, so index 1 (blue) falls on odd Index values.
    if (Index(x, y) & 1) SetBit(row, x);
  });
  d.andMask = AndRows(9, 6, Hole);
  for (bool native : {false, true}) {
    Loaded l;
    Load(IconFile({EntryFor(d)}), l, 0, false, [&](TIOParams& p) { p.NativePixelFormat = native; });
    ASSERT_TRUE(l.ok) << native;
    // Native mode keeps 8-bit palette indexes. Otherwise the result is 24-bit RGB with alpha.
    ASSERT_EQ(l.bitmap.PixelFormat(), native ? ie8p : ie24RGB);
    ASSERT_TRUE(l.bitmap.HasAlphaChannel());
    if (native) {
      EXPECT_EQ(l.bitmap.PaletteUsed(), 2);
      EXPECT_EQ(l.bitmap.PaletteEntry(0), red);
      EXPECT_EQ(l.bitmap.PaletteEntry(1), blue);
    }
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 9; ++x) {
        const int index = Index(x, y) & 1;
        if (native) {
          EXPECT_EQ(l.bitmap.Scanline(y)[x], index) << x << "," << y;
        } else {
          // Without a background set, holes become white.
          EXPECT_EQ(PixelAt(l.bitmap, x, y), Hole(x, y) ? kWhite : index ? blue : red) << x << "," << y;
        }
        EXPECT_EQ(AlphaAt(l.bitmap, x, y), Hole(x, y) ? 0 : 255) << native << " at " << x << "," << y;
      }
  }
}

// The header's size decides unless it is zero, in which case the directory's is used. A directory
// value of 0 reads as 256.
TEST(IcoReader, SizeRules) {
  // The directory and header sizes of one 8 x 6 image (header: width and
  // height of the colour rows); the data always follows the header.
  struct Case {
    const char* what;
    int dirW, dirH;
    int headerW, headerH;
    int wantW, wantH;
  } cases[] = {
      {"agreeing", 8, 6, 8, 6, 8, 6},
      {"directory 0 x 0 (256)", 0, 0, 8, 6, 8, 6},
      {"disagreeing, all small: header", 16, 16, 8, 6, 8, 6},
      {"header width 0: directory", 8, 6, 0, 6, 8, 6},
      {"header larger than 255 disagrees: header", 4, 4, 300, 2, 300, 2},
  };
  for (const Case& c : cases) {
    Dib d;
    // The header carries the case's size, while the rows are laid out for the expected size, so
    // only the right choice reads the data correctly.
    d.width = c.headerW, d.height = c.headerH, d.bitCount = 24;
    const int w = c.wantW, h = c.wantH;
    // Only the first byte of each pixel (blue) is set, so checking the last column of row 0 proves
    // the full width was read.
    d.color = Rows(w, h, 24, [](uint8_t* row, int x, int) { row[3 * x] = 7; });
    d.andMask = AndRows(w, h, [](int, int) { return false; });
    Entry e = EntryFor(d);
    // The directory is overwritten after EntryFor so that it can disagree with the header.
    e.width = c.dirW, e.height = c.dirH;
    Loaded l;
    Load(IconFile({e}), l);
    ASSERT_TRUE(l.ok) << c.what;
    EXPECT_EQ(l.bitmap.Width(), c.wantW) << c.what;
    EXPECT_EQ(l.bitmap.Height(), c.wantH) << c.what;
    EXPECT_EQ(l.params.Width, c.wantW) << c.what;
    EXPECT_EQ(PixelAt(l.bitmap, c.wantW - 1, 0).b, 7) << c.what;
  }
}

TEST(IcoReader, BitCountAndResolution) {
  Dib d = Indexed(4);
  // 3780 pixels per metre is about 96.01 dots per inch, which the reader reports as 96.
  d.ppm = 3780;
  Entry fromHeader = EntryFor(d);
  // The directory's bit count is cleared here, so the header's 4 bits must supply it.
  fromHeader.bitCount = 0;
  fromHeader.colors = 16;
  // Header bit count 0: the entry's bit count, else its colour count.
  Entry fromEntry = fromHeader;
  // Byte 14 is the low byte of the header's bit count (4 size + 4 width + 4 height + 2 planes).
  // With it zeroed, the entry's bit count is used.
  fromEntry.data[14] = 0;
  fromEntry.bitCount = 4;
  // With both bit counts zero, a colour count of 16 gives 4 bits.
  Entry fromColors = fromEntry;
  fromColors.bitCount = 0;
  Entry none = fromColors;
  // With every source empty the load fails, yet the directory still reports 24 bits.
  none.colors = 0;
  struct Case {
    const char* what;
    Entry entry;
    bool ok;
    int dirBits;
  } cases[] = {
      {"from the header", fromHeader, true, 4},
      {"from the entry's bit count", fromEntry, true, 4},
      {"from the entry's colour count", fromColors, true, 4},
      {"nowhere", none, false, 24},
  };
  for (const Case& c : cases) {
    Loaded l;
    Load(IconFile({c.entry}), l);
    EXPECT_EQ(l.ok, c.ok) << c.what;
    // IcoBitCounts is filled from the directory even when the image itself fails to load.
    EXPECT_EQ(l.params.IcoBitCounts, (std::vector<int32_t>{c.dirBits})) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(PixelAt(l.bitmap, 1, 0), kPalette16[Index(1, 0)]) << c.what;
    EXPECT_EQ(l.params.DpiX(), 96) << c.what;
  }
  Loaded noPpm;
  // A resolution field of 0 gives the default of 300 dpi.
  Load(IconFile({EntryFor(Indexed(8))}), noPpm);
  ASSERT_TRUE(noPpm.ok);
  EXPECT_EQ(noPpm.params.DpiX(), 300);
}

// With colorsUsed 4 only four palette entries are read, so the pixel rows that follow them line
// up.
TEST(IcoReader, ShortPaletteFromColoursUsed) {
  Dib d = Indexed(8);
  d.palette.resize(4);
  d.colorsUsed = 4;
  Loaded l;
  Load(IconFile({EntryFor(d)}), l);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.params.ColorMapCount(), 4);
  EXPECT_EQ(PixelAt(l.bitmap, 1, 0), kPalette16[Index(1, 0)]);
}

TEST(CurReader, HotspotsAndSizes) {
  Dib d = Direct(32, [](int, int) { return uint8_t(200); });
  Entry a = EntryFor(d), b = EntryFor(Indexed(4));
  // For a cursor these two fields are the hotspot x and y.
  a.planes = 3, a.bitCount = 5;  // hotspot
  b.planes = 1, b.bitCount = 2;
  // Type 2 marks the file as a cursor directory.
  const std::vector<uint8_t> file = IconFile({a, b}, 2);
  Loaded l;
  Load(file, l, 1, true);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.params.CurHotX, 1);
  EXPECT_EQ(l.params.CurHotY, 2);
  EXPECT_EQ(l.params.ImageCount(), 2);
  // Pixel (0, 0) of the second image is a hole, so it takes the default white background.
  EXPECT_EQ(PixelAt(l.bitmap, 0, 0), kWhite) << "transparent: CurBackground";
  EXPECT_EQ(PixelAt(l.bitmap, 1, 0), kPalette16[Index(1, 0)]);
  Loaded first;
  Load(file, first, 0, true);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.params.CurHotX, 3);
  EXPECT_EQ(first.params.CurHotY, 5);
  // Pixel (4, 4) is not a hole (16 % 5 is 1), so its alpha comes straight from the 32-bit data.
  EXPECT_EQ(AlphaAt(first.bitmap, 4, 4), 200);
  // An icon's bit count field is a cursor's hotspot: its bit counts come from
  // the colour counts.
  EXPECT_EQ(first.params.IcoBitCounts, (std::vector<int32_t>{24, 24}));

  // A bare cursor DIB: two hotspot words, then the DIB.
  std::vector<uint8_t> bare = {9, 0, 4, 0};
  const std::vector<uint8_t> dib = Build(d);
  bare.insert(bare.end(), dib.begin(), dib.end());
  Loaded b2;
  // BmpNoFileHeader makes the reader expect a bare DIB instead of a directory.
  Load(bare, b2, 0, true, [](TIOParams& p) { p.BmpNoFileHeader = true; });
  ASSERT_TRUE(b2.ok);
  EXPECT_EQ(b2.params.CurHotX, 9);
  EXPECT_EQ(b2.params.CurHotY, 4);
  EXPECT_EQ(b2.bitmap.Width(), 9);
}

TEST(IcoReader, BareDibAndBmpInDisguise) {
  Loaded bare;
  // Without a directory the doubled header height is still halved, giving 9 x 6.
  Load(Build(Indexed(8)), bare, 0, false, [](TIOParams& p) { p.BmpNoFileHeader = true; });
  ASSERT_TRUE(bare.ok);
  EXPECT_EQ(bare.bitmap.Width(), 9);
  EXPECT_EQ(bare.bitmap.Height(), 6);
  EXPECT_EQ(PixelAt(bare.bitmap, 2, 0), kPalette16[Index(2, 0)]);

  // A BMP file saved as .ico.
  std::vector<uint8_t> bmp = {'B', 'M'};
  // The 14-byte file header, the 40-byte info header and 2 rows of 6 pixel bytes, each padded to
  // 8, add up to 70 bytes.
  Put32(bmp, 14 + 40 + 4 * 4);
  Put32(bmp, 0);
  Put32(bmp, 14 + 40);
  Put32(bmp, 40);
  Put32(bmp, 2);
  Put32(bmp, 2);
  Put16(bmp, 1);
  Put16(bmp, 24);
  // Six zero fields: compression, image size, both resolutions, colours used and important
  // colours.
  for (int i = 0; i < 6; ++i) Put32(bmp, 0);
  bmp.insert(bmp.end(), {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0});
  testsupport::TempDir dir;
  const std::string path = dir.File("really-a-bmp.ico");
  testsupport::WriteFileBytes(path, bmp);
  TIEBitmap bitmap;
  TIOParams params;
  // Read detects BMP content even though the name ends in .ico.
  ASSERT_TRUE(bitmap.Read(path, &params));
  EXPECT_EQ(bitmap.Width(), 2);
  EXPECT_EQ(PixelAt(bitmap, 1, 0), (TRGB{10, 11, 12}));
}

TEST(IcoReader, HostileFilesFailCleanly) {
  const Entry good = EntryFor(Indexed(8));
  Entry outside = good;
  outside.offset = 1000000;
  Entry nearEnd = good;
  // The data starts so that exactly 40 bytes remain: enough for the info header, but not for its
  // palette and rows.
  nearEnd.offset = static_cast<int64_t>(6 + 16 + good.data.size() - 40);
  Dib hugeDib = Indexed(8);
  Entry huge = EntryFor(hugeDib);
  // Bytes 4 to 6 make the width 1048575. The height bytes below make the stored doubled height
  // 1048575 as well.
  huge.data[4] = 0xFF, huge.data[5] = 0xFF, huge.data[6] = 0x0F;  // width 1048575
  huge.data[8] = 0xFF, huge.data[9] = 0xFF, huge.data[10] = 0x0F;
  Entry negative = good;
  // Byte 11 is the top byte of the height field, so 0x80 makes the height negative.
  negative.data[11] = 0x80;
  Dib sixteen = Direct(24, nullptr);
  sixteen.bitCount = 16;
  Dib compressed = Indexed(8);
  Entry rle = EntryFor(compressed);
  // Byte 16 is the low byte of the compression field.
  rle.data[16] = 1;
  std::vector<uint8_t> manyEntries = IconFile({good});
  // The count bytes claim 65535 entries while only one record is present, and index 200 points
  // into the missing part.
  manyEntries[4] = 0xFF, manyEntries[5] = 0xFF;  // 65535 entries, one present
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int index;
  } cases[] = {
      {"entry pointing past the end", IconFile({outside}), 0},
      {"entry data closer than 40 bytes to the end", IconFile({nearEnd}), 0},
      {"index past the count", IconFile({good}), 1},
      {"negative index", IconFile({good}), -1},
      {"no entries", IconFile({}), 0},
      {"a million pixels square", IconFile({huge}), 0},
      {"negative height", IconFile({negative}), 0},
      {"16-bit colour", IconFile({EntryFor(sixteen)}), 0},
      {"run-length compressed", IconFile({rle}), 0},
      {"the chosen entry is missing from the directory", manyEntries, 200},
      {"header only", {0, 0, 1, 0}, 0},
  };
  for (const Case& c : cases) {
    Loaded l;
    Load(c.bytes, l, c.index);
    // Each case must end with a false result rather than a crash or a throw from Load.
    EXPECT_FALSE(l.ok) << c.what;
  }
}

TEST(IcoReader, FilesCutAtEveryLengthNeverCrash) {
  const std::vector<std::vector<uint8_t>> files = {
      IconFile({EntryFor(Indexed(4)), EntryFor(Direct(32, [](int x, int) { return uint8_t(x); }))}),
      testsupport::ReadFileBytes(testsupport::DataPath("ico/png256.ico")),
  };
  for (const auto& full : files)
    for (size_t n = 0; n < full.size(); n += (n < 400 ? 1 : 97))
      for (int index : {0, 1}) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        Loaded l;
        Load(cut, l, index);
        // A load that succeeds on a cut file must still produce a picture with a positive width.
        if (l.ok) {
          EXPECT_GT(l.bitmap.Width(), 0) << n;
        }
      }
}
