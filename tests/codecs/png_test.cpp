// The PNG reader: every colour type and depth on both paths, interlacing,
// transparency, the record's fields, and damaged files. Test files are
// written with libpng's own writer from known samples; a few committed files
// made by ImageMagick are checked against ImageMagick's decoding.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "pngfilt.h"
#include "testsupport.h"

namespace {

// One text entry for the writer; compression takes libpng's text compression codes, and that value
// alone picks whether a tEXt, zTXt or iTXt chunk is written.
struct PngText {
  std::string key, text;
  int compression = PNG_TEXT_COMPRESSION_NONE;
};

// Describes one test image: WritePng turns it into file bytes and Expected works out from the same
// fields what the reader must decode, so both sides derive every pixel from the same functions.
struct PngSample {
  const char* what = "";
  int colorType = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  bool interlaced = false;
  int width = 13, height = 11;  // odd sizes leave Adam7 passes partly empty
  bool trns = false;
  int numPalette = 0;  // palette images: entries (default 2^depth, at most 256)
  bool phys = false;
  // Pixels per unit along each axis for pHYs, written only when phys is set; physUnit is the unit
  // code libpng writes with them.
  uint32_t ppmX = 0, ppmY = 0;
  int physUnit = PNG_RESOLUTION_METER;
  // background goes into bKGD only when bkgd is set; which of its fields is used depends on the
  // colour type: gray for grey, index for palette, red, green and blue for RGB.
  bool bkgd = false;
  png_color_16 background{};
  std::vector<PngText> texts;
};

// Samples per pixel as stored in the file; grey and palette both fall to the default of 1.
int FileChannels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// Palette length: numPalette when set, otherwise one entry per index value, e.g. 16 for depth 4
// and 256 for depth 8.
int PaletteSize(const PngSample& s) { return s.numPalette ? s.numPalette : std::min(1 << s.depth, 256); }

// Sample c of pixel (x, y) at the file's depth. 16-bit samples carry low
// bytes of 0x80 or more, so that rounding to 8 bits differs from taking the
// high byte.
uint32_t Sample(const PngSample& s, int x, int y, int c) {
  // Palette pixels are indexes cycling through the palette, shifted by three per row: pixel (4, 1)
  // is index 4 + 3 * 1 = 7.
  if (s.colorType == PNG_COLOR_TYPE_PALETTE) return static_cast<uint32_t>((x + 3 * y) % PaletteSize(s));
  // top is the largest value of the depth, e.g. 15 at 4 bits.
  const uint32_t top = (1u << s.depth) - 1;
  const uint32_t v = static_cast<uint32_t>(x * 37 + y * 11 + c * 71 + (x * y) % 5);
  // Worked case, pixel (3, 2), channel 0: v = 111 + 22 + 1 = 134; high byte 134 * 29 % 256 = 46,
  // low byte 0x80 + 1742 % 128 = 206, giving 46 * 256 + 206 = 11982.
  if (s.depth == 16) return ((v * 29) % 256) << 8 | (0x80 + (v * 13) % 128);
  // Below 16 bits the value wraps into range; at depth 1 only its lowest bit survives.
  return v % (top + 1);
}

png_color PaletteEntry(const PngSample& s, int i) {
  if (s.depth == 1) return i == 0 ? png_color{255, 255, 255} : png_color{0, 0, 0};  // white, black
  // Each component wraps at 256 for larger palettes, e.g. blue of entry 8 is 808 % 256 = 40.
  return png_color{uint8_t(i * 17 + 3), uint8_t(255 - i * 5), uint8_t(i * 101)};
}

// Past entry 4 the product wraps: entry 5 gets 300 % 256 = 44; Expected calls the same function,
// so the wrapped values are what the reader must return.
uint8_t TransAlpha(int i) { return uint8_t(i * 60); }  // entry 0 fully transparent
// Only the first half of the palette gets tRNS alpha, at least one entry: 1 for a 1-bit palette, 8
// for 4 bits, 128 for 8 bits.
int NumTrans(const PngSample& s) { return std::max(1, PaletteSize(s) / 2); }  // later entries opaque

png_color_16 TransColor(const PngSample& s) {
  // The colour of pixel (1, 0): it occurs, so some pixels turn transparent.
  png_color_16 t{};
  // For 1-bit grey this is 37 % 2 = 1, so every pixel whose sample is 1 turns transparent.
  if (s.colorType == PNG_COLOR_TYPE_GRAY) t.gray = static_cast<png_uint_16>(Sample(s, 1, 0, 0));
  if (s.colorType == PNG_COLOR_TYPE_RGB) {
    t.red = static_cast<png_uint_16>(Sample(s, 1, 0, 0));
    t.green = static_cast<png_uint_16>(Sample(s, 1, 0, 1));
    t.blue = static_cast<png_uint_16>(Sample(s, 1, 0, 2));
  }
  return t;
}

// libpng's error callback must not return to libpng; aborting stops the run at once, after
// printing which call failed.
void WriterError(png_structp, png_const_charp message) {
  std::fprintf(stderr, "test PNG writer: %s\n", message);
  std::abort();
}

// Encodes a sample with libpng's writer into memory; everything set on info before png_write_info
// goes into the chunks ahead of the image data, so PLTE, tRNS, pHYs, bKGD and text are all set
// first.
std::vector<uint8_t> WritePng(const PngSample& s) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, WriterError, nullptr);
  png_infop info = png_create_info_struct(png);
  // The write callback appends each block libpng hands over to out; no flush callback is passed.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), s.depth,
               s.colorType, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // For palette images trans gets NumTrans alpha values; for the other colour types it stays
  // empty, and that emptiness selects the single transparent colour in the tRNS call below.
  std::vector<png_color> palette;
  std::vector<png_byte> trans;
  if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < PaletteSize(s); ++i) palette.push_back(PaletteEntry(s, i));
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    for (int i = 0; i < NumTrans(s); ++i) trans.push_back(TransAlpha(i));
  }
  png_color_16 transColor = TransColor(s);
  // With an empty trans the tRNS chunk carries transColor, otherwise the palette alphas; the
  // unused argument is passed as null.
  if (s.trns)
    png_set_tRNS(png, info, trans.empty() ? nullptr : trans.data(), static_cast<int>(trans.size()),
                 trans.empty() ? &transColor : nullptr);
  if (s.phys) png_set_pHYs(png, info, s.ppmX, s.ppmY, s.physUnit);
  png_color_16 background = s.background;
  if (s.bkgd) png_set_bKGD(png, info, &background);
  // Copies each entry's compression code, key and text into libpng's png_text records; the
  // pointers lead into s.texts' own strings, and the casts are needed because png_text's fields
  // are not const.
  std::vector<png_text> texts(s.texts.size());
  for (size_t i = 0; i < s.texts.size(); ++i) {
    texts[i].compression = s.texts[i].compression;
    texts[i].key = const_cast<char*>(s.texts[i].key.c_str());
    texts[i].text = const_cast<char*>(s.texts[i].text.c_str());
  }
  if (!texts.empty()) png_set_text(png, info, texts.data(), static_cast<int>(texts.size()));
  png_write_info(png, info);

  const int channels = FileChannels(s.colorType);
  // Bytes per row, bits rounded up: 13 pixels of 1-bit grey need 2 bytes, 13 of 16-bit RGBA need
  // 104.
  const size_t rowBytes = (static_cast<size_t>(s.width) * channels * s.depth + 7) / 8;
  // Rows start zeroed because samples below 8 bits are ORed in below.
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(s.height), std::vector<uint8_t>(rowBytes, 0));
  std::vector<png_bytep> pointers;
  for (int y = 0; y < s.height; ++y) {
    std::vector<uint8_t>& row = rows[static_cast<size_t>(y)];
    for (int x = 0; x < s.width; ++x)
      for (int c = 0; c < channels; ++c) {
        const uint32_t v = Sample(s, x, y, c);
        // i counts samples across the row; at 16 bits sample i takes bytes 2i and 2i+1, high byte
        // first as PNG stores it.
        const size_t i = static_cast<size_t>(x) * channels + c;
        if (s.depth == 16) {
          row[2 * i] = uint8_t(v >> 8);
          row[2 * i + 1] = uint8_t(v);
        } else if (s.depth == 8) {
          row[i] = uint8_t(v);
        } else {
          // Samples below 8 bits are packed from the most significant bit: at depth 2, sample 5
          // starts at bit 10, lands in byte 1 and is shifted left by 8 - 2 - 2 = 4.
          const size_t bit = i * s.depth;
          row[bit / 8] |= uint8_t(v << (8 - s.depth - bit % 8));
        }
      }
    // One row pointer per row; png_write_image takes the full rows and does the Adam7 passes
    // itself when the IHDR asks for them.
    pointers.push_back(row.data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  // Both structs are freed once png_write_end has sent the last chunk; out then holds the complete
  // file.
  png_destroy_write_struct(&png, &info);
  return out;
}

// A picture as red, green, blue, alpha bytes per pixel.
using Rgba = std::vector<uint8_t>;

// Scales a sample to 8 bits: 16-bit samples keep only their high byte, so 11982 gives 46; smaller
// depths are stretched, e.g. 4-bit 5 gives 5 * 255 / 15 = 85 and 1-bit 1 gives 255.
uint8_t To8(const PngSample& s, uint32_t v) {
  if (s.depth == 16) return uint8_t(v >> 8);  // the high byte, not a rounded value
  return uint8_t(v * 255 / ((1u << s.depth) - 1));
}

// What the default (converting) path must give.
Rgba Expected(const PngSample& s) {
  // Four bytes per pixel, rows in order, the layout Canonical produces, so FirstDifference can
  // compare the two directly.
  Rgba out;
  const png_color_16 t = TransColor(s);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      uint8_t r = 0, g = 0, b = 0, a = 255;
      auto sample = [&](int c) { return Sample(s, x, y, c); };
      switch (s.colorType) {
        case PNG_COLOR_TYPE_GRAY:
          r = g = b = To8(s, sample(0));
          // Colour-key transparency compares the raw file samples, before scaling, with the tRNS
          // colour; a match gives alpha 0, every other pixel stays opaque.
          if (s.trns && sample(0) == t.gray) a = 0;
          break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
          r = g = b = To8(s, sample(0));
          a = To8(s, sample(1));
          break;
        case PNG_COLOR_TYPE_RGB:
          r = To8(s, sample(0)), g = To8(s, sample(1)), b = To8(s, sample(2));
          if (s.trns && sample(0) == t.red && sample(1) == t.green && sample(2) == t.blue) a = 0;
          break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
          r = To8(s, sample(0)), g = To8(s, sample(1)), b = To8(s, sample(2)), a = To8(s, sample(3));
          break;
        case PNG_COLOR_TYPE_PALETTE: {
          const int i = static_cast<int>(sample(0));
          const png_color c = PaletteEntry(s, i);
          r = c.red, g = c.green, b = c.blue;
          // Only entries below NumTrans take tRNS alpha; later entries keep 255.
          if (s.trns && i < NumTrans(s)) a = TransAlpha(i);
          break;
        }
      }
      out.insert(out.end(), {r, g, b, a});
    }
  return out;
}

// Reads a decoded bitmap back as RGBA bytes in Expected's layout; alpha comes from the separate
// alpha bitmap when there is one, else 255.
Rgba Canonical(TIEBitmap& bitmap) {
  Rgba out;
  TIEBitmap* alpha = bitmap.AlphaChannelOrNull();
  for (int y = 0; y < bitmap.Height(); ++y) {
    // Copies the whole row so each format case below can index its bytes.
    std::vector<uint8_t> row(bitmap.Scanline(y), bitmap.Scanline(y) + bitmap.RowLen());
    const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
    for (int x = 0; x < bitmap.Width(); ++x) {
      uint8_t r = 0, g = 0, b = 0;
      switch (bitmap.PixelFormat()) {
        // ie1g packs eight pixels per byte, most significant bit first; a set bit is white.
        case ie1g: r = g = b = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0; break;
        case ie8g: r = g = b = row[x]; break;
        // ie16g rows hold little-endian samples, so byte 2x+1 is the high byte, the same rule To8
        // uses for 16 bits.
        case ie16g: r = g = b = row[2 * x + 1]; break;
        case ie8p: {
          const TRGB c = bitmap.PaletteEntry(row[x]);
          r = c.r, g = c.g, b = c.b;
          break;
        }
        // ie24RGB pixels are stored blue, green, red.
        case ie24RGB: b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2]; break;
        // Any other format fails the test; the short output then also makes FirstDifference report
        // that sizes differ.
        default: ADD_FAILURE() << "unexpected format " << int(bitmap.PixelFormat()); return out;
      }
      out.insert(out.end(), {r, g, b, a ? a[x] : uint8_t(255)});
    }
  }
  return out;
}

// Empty string when the pictures match, else a message for the first differing byte: at width 13,
// byte 57 is pixel 14, i.e. (1, 1), channel 1.
std::string FirstDifference(const Rgba& got, const Rgba& want, int width) {
  if (got.size() != want.size()) return "sizes differ";
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) {
      std::ostringstream s;
      const size_t p = i / 4;
      s << "pixel (" << p % width << ", " << p / width << ") channel " << i % 4 << ": " << int(got[i])
        << " instead of " << int(want[i]);
      return s.str();
    }
  return "";
}

// Result of one load: whether LoadFromStreamPNG succeeded, the bitmap it filled and the parameters
// it left behind.
struct Loaded {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParams params;
};

// native sets NativePixelFormat before the load, choosing the path that keeps grey and palette
// samples; the parameters are copied out after the call so the record's fields can be checked.
void Load(const std::vector<uint8_t>& bytes, Loaded& out, bool native = false) {
  TIEMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEImageIO io(&out.bitmap);
  io.Params().NativePixelFormat = native;
  out.ok = io.LoadFromStreamPNG(stream);
  out.params = io.Params();
}

// Builds a test case; its argument types keep it apart from the pixel function Sample(s, x, y, c).
PngSample Sample(const char* what, int colorType, int depth, bool trns = false) {
  PngSample s;
  s.what = what;
  s.colorType = colorType;
  s.depth = depth;
  s.trns = trns;
  return s;
}

// Every colour type at each depth tested, with and without tRNS; interlacing is switched on per
// test, not stored here.
const PngSample kEveryKind[] = {
    Sample("grey 1", PNG_COLOR_TYPE_GRAY, 1),
    Sample("grey 2", PNG_COLOR_TYPE_GRAY, 2),
    Sample("grey 4", PNG_COLOR_TYPE_GRAY, 4),
    Sample("grey 8", PNG_COLOR_TYPE_GRAY, 8),
    Sample("grey 16", PNG_COLOR_TYPE_GRAY, 16),
    Sample("RGB 8", PNG_COLOR_TYPE_RGB, 8),
    Sample("RGB 16", PNG_COLOR_TYPE_RGB, 16),
    Sample("palette 1 (white, black)", PNG_COLOR_TYPE_PALETTE, 1),
    Sample("palette 2", PNG_COLOR_TYPE_PALETTE, 2),
    Sample("palette 4", PNG_COLOR_TYPE_PALETTE, 4),
    Sample("palette 8", PNG_COLOR_TYPE_PALETTE, 8),
    Sample("grey + alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8),
    Sample("grey + alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16),
    Sample("RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8),
    Sample("RGBA 16", PNG_COLOR_TYPE_RGB_ALPHA, 16),
    Sample("palette 1 + tRNS", PNG_COLOR_TYPE_PALETTE, 1, true),
    Sample("palette 4 + tRNS", PNG_COLOR_TYPE_PALETTE, 4, true),
    Sample("palette 8 + tRNS", PNG_COLOR_TYPE_PALETTE, 8, true),
    Sample("grey 1 + tRNS", PNG_COLOR_TYPE_GRAY, 1, true),
    Sample("grey 4 + tRNS", PNG_COLOR_TYPE_GRAY, 4, true),
    Sample("grey 8 + tRNS", PNG_COLOR_TYPE_GRAY, 8, true),
    Sample("grey 16 + tRNS", PNG_COLOR_TYPE_GRAY, 16, true),
    Sample("RGB 8 + tRNS", PNG_COLOR_TYPE_RGB, 8, true),
    Sample("RGB 16 + tRNS", PNG_COLOR_TYPE_RGB, 16, true),
};

// Whether the decoded bitmap must carry an alpha channel: any tRNS, or a colour type with alpha.
bool HasAlpha(const PngSample& s) {
  return s.trns || s.colorType == PNG_COLOR_TYPE_GRAY_ALPHA || s.colorType == PNG_COLOR_TYPE_RGB_ALPHA;
}

}  // namespace

TEST(PngReader, EveryColourTypeAndDepthInterlacedOrNot) {
  // s is a copy, so setting interlaced below never changes kEveryKind; want is computed once
  // because Expected does not look at interlacing.
  for (PngSample s : kEveryKind) {
    const Rgba want = Expected(s);
    // Each kind is written plain and with Adam7; the decoded pixels must be identical either way,
    // and PngInterlaced must say which it was.
    for (bool interlaced : {false, true}) {
      s.interlaced = interlaced;
      const std::string what = std::string(s.what) + (interlaced ? ", Adam7" : "");
      Loaded l;
      Load(WritePng(s), l);
      ASSERT_TRUE(l.ok) << what;
      // On the converting path only 1-bit grey keeps its own format; every other kind comes out as
      // ie24RGB.
      const bool oneBitGrey = s.colorType == PNG_COLOR_TYPE_GRAY && s.depth == 1;
      EXPECT_EQ(l.bitmap.PixelFormat(), oneBitGrey ? ie1g : ie24RGB) << what;
      EXPECT_EQ(l.bitmap.HasAlphaChannel(), HasAlpha(s)) << what;
      EXPECT_EQ(l.params.PngInterlaced, interlaced) << what;
      EXPECT_EQ(FirstDifference(Canonical(l.bitmap), want, s.width), "") << what;
    }
  }
}

TEST(PngReader, NativePathKeepsGreyAndPaletteSamples) {
  struct Case {
    PngSample sample;
    TIEPixelFormat format;
  } cases[] = {
      {Sample("grey 8", PNG_COLOR_TYPE_GRAY, 8), ie8g},
      {Sample("grey 16", PNG_COLOR_TYPE_GRAY, 16), ie16g},
      {Sample("grey 16 + tRNS", PNG_COLOR_TYPE_GRAY, 16, true), ie16g},
      {Sample("palette 8", PNG_COLOR_TYPE_PALETTE, 8), ie8p},
      {Sample("palette 8 + tRNS", PNG_COLOR_TYPE_PALETTE, 8, true), ie8p},
      // Not 8 or 16 bits, or not grey or palette: the converting path.
      {Sample("palette 4", PNG_COLOR_TYPE_PALETTE, 4), ie24RGB},
      {Sample("grey 4", PNG_COLOR_TYPE_GRAY, 4), ie24RGB},
      {Sample("RGB 16", PNG_COLOR_TYPE_RGB, 16), ie24RGB},
      {Sample("grey 1", PNG_COLOR_TYPE_GRAY, 1), ie1g},
  };
  // Taken by reference so that interlaced can be set on the case itself.
  for (Case& c : cases) {
    for (bool interlaced : {false, true}) {
      c.sample.interlaced = interlaced;
      const std::string what = std::string(c.sample.what) + (interlaced ? ", Adam7" : "");
      Loaded l;
      // The native path: 8- and 16-bit grey and 8-bit palettes keep their formats, everything else
      // falls back to the converting path's results.
      Load(WritePng(c.sample), l, true);
      ASSERT_TRUE(l.ok) << what;
      ASSERT_EQ(l.bitmap.PixelFormat(), c.format) << what;
      EXPECT_EQ(l.bitmap.HasAlphaChannel(), HasAlpha(c.sample)) << what;
      EXPECT_EQ(FirstDifference(Canonical(l.bitmap), Expected(c.sample), c.sample.width), "") << what;
      if (c.format == ie16g) {
        // Little-endian samples, all 16 bits of them.
        const uint8_t* row = l.bitmap.Scanline(2);
        // Pixel (3, 2) occupies bytes 6 and 7 of row 2; its sample is 11982, whose low byte 206
        // would be lost by a reader keeping only 8 bits.
        EXPECT_EQ(row[6] | row[7] << 8, static_cast<int>(Sample(c.sample, 3, 2, 0))) << what;
      }
      if (c.format == ie8p) {
        // An 8-bit palette here has all 256 entries, and the bitmap must report each of them as
        // used.
        EXPECT_EQ(l.bitmap.PaletteUsed(), 256) << what;
        // Pixel (4, 1) has index 4 + 3 * 1 = 7; the native path must store that index, not a
        // colour.
        EXPECT_EQ(l.bitmap.Scanline(1)[4], (4 + 3) % 256) << what << ": indexes kept";
      }
    }
  }
}

TEST(PngReader, FieldsOfTheParameterRecord) {
  struct Case {
    PngSample sample;
    int bits, samples;
  } cases[] = {
      {Sample("grey 1", PNG_COLOR_TYPE_GRAY, 1), 1, 1},    {Sample("grey 16", PNG_COLOR_TYPE_GRAY, 16), 16, 1},
      {Sample("RGB 8", PNG_COLOR_TYPE_RGB, 8), 8, 3},       {Sample("palette 4", PNG_COLOR_TYPE_PALETTE, 4), 8, 1},
      {Sample("grey + alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8), 8, 2},
      {Sample("RGBA 16", PNG_COLOR_TYPE_RGB_ALPHA, 16), 16, 4},
  };
  // The expected bits and samples come from the table: palette 4 reports 8 bits and one sample,
  // every other case its file depth and channel count; size, image count and file type are the
  // same for all.
  for (const Case& c : cases) {
    Loaded l;
    Load(WritePng(c.sample), l);
    ASSERT_TRUE(l.ok) << c.sample.what;
    EXPECT_EQ(l.params.BitsPerSample, c.bits) << c.sample.what;
    EXPECT_EQ(l.params.SamplesPerPixel, c.samples) << c.sample.what;
    EXPECT_EQ(l.params.Width, 13) << c.sample.what;
    EXPECT_EQ(l.params.Height, 11) << c.sample.what;
    EXPECT_EQ(l.params.OriginalWidth, 13) << c.sample.what;
    EXPECT_EQ(l.params.ImageCount(), 1) << c.sample.what;
    EXPECT_EQ(l.params.FileType, ioPNG) << c.sample.what;
    if (c.sample.colorType == PNG_COLOR_TYPE_PALETTE) {
      // A 4-bit palette has 16 entries; entry 5 is compared in the blue-first brace order used for
      // the TRGB literals in this file.
      ASSERT_EQ(l.params.ColorMapCount(), 16) << c.sample.what;
      const png_color e = PaletteEntry(c.sample, 5);
      EXPECT_EQ(l.params.ColorMap[5], (TRGB{e.blue, e.green, e.red})) << c.sample.what;
    } else {
      EXPECT_EQ(l.params.ColorMapCount(), 0) << c.sample.what;
    }
  }
}

TEST(PngReader, ResolutionFromPhys) {
  struct Case {
    const char* what;
    bool phys;
    uint32_t x, y;
    int unit;
    int dpiX, dpiY;
  } cases[] = {
      {"3780 per metre", true, 3780, 3780, PNG_RESOLUTION_METER, 96, 96},
      {"2835 x 11811 per metre", true, 2835, 11811, PNG_RESOLUTION_METER, 72, 300},
      {"unit unknown (aspect only)", true, 3780, 3780, PNG_RESOLUTION_UNKNOWN, 300, 300},
      {"no pHYs", false, 0, 0, 0, 300, 300},
  };
  // pHYs per metre turned into dots per inch: 3780 * 0.0254 = 96.01 gives 96, 2835 gives 72.01 and
  // 11811 gives 299.99, expected as 72 and 300; with an unknown unit or no pHYs the table expects
  // 300.
  for (const Case& c : cases) {
    PngSample s = Sample(c.what, PNG_COLOR_TYPE_RGB, 8);
    s.phys = c.phys, s.ppmX = c.x, s.ppmY = c.y, s.physUnit = c.unit;
    Loaded l;
    Load(WritePng(s), l);
    ASSERT_TRUE(l.ok) << c.what;
    EXPECT_EQ(l.params.DpiX(), c.dpiX) << c.what;
    EXPECT_EQ(l.params.DpiY(), c.dpiY) << c.what;
  }
}

TEST(PngReader, BackgroundAndText) {
  PngSample rgb = Sample("RGB 8", PNG_COLOR_TYPE_RGB, 8);
  rgb.bkgd = true;
  rgb.background.red = 10, rgb.background.green = 20, rgb.background.blue = 30;
  // One tEXt, one zTXt with a 300-byte value and one iTXt with bytes above 127; keys and values
  // must come back in file order whatever chunk carried them.
  rgb.texts = {{"Title", "A title"},
               {"Comment", std::string(300, 'z'), PNG_TEXT_COMPRESSION_zTXt},
               {"Author", "\xC3\x89milie", PNG_ITXT_COMPRESSION_NONE}};
  PngSample grey16 = Sample("grey 16", PNG_COLOR_TYPE_GRAY, 16);
  grey16.bkgd = true;
  // 0x8000 in a 16-bit file is expected as 128, its high byte.
  grey16.background.gray = 0x8000;
  PngSample palette = Sample("palette 4", PNG_COLOR_TYPE_PALETTE, 4);
  palette.bkgd = true;
  // For palette images bKGD holds an index; the record must hold the colour of entry 5.
  palette.background.index = 5;
  const png_color entry5 = PaletteEntry(palette, 5);
  struct Case {
    PngSample sample;
    TRGB background;
  } cases[] = {
      {rgb, TRGB{30, 20, 10}},
      {grey16, TRGB{128, 128, 128}},
      {palette, TRGB{entry5.blue, entry5.green, entry5.red}},
  };
  for (const Case& c : cases) {
    Loaded l;
    Load(WritePng(c.sample), l);
    ASSERT_TRUE(l.ok) << c.sample.what;
    EXPECT_EQ(l.params.PngBackground, c.background) << c.sample.what;
  }
  // The text fields are checked on a fresh load of the same RGB sample.
  Loaded l;
  Load(WritePng(rgb), l);
  EXPECT_EQ(l.params.PngTextKeys, (std::vector<std::string>{"Title", "Comment", "Author"}));
  EXPECT_EQ(l.params.PngTextValues,
            (std::vector<std::string>{"A title", std::string(300, 'z'), "\xC3\x89milie"}));

  // Without bKGD the record keeps the background it had.
  std::vector<uint8_t> plain = WritePng(Sample("plain", PNG_COLOR_TYPE_RGB, 8));
  TIEMemoryStream stream(plain.data(), static_cast<int64_t>(plain.size()));
  TIEBitmap bitmap;
  TIEImageIO io(&bitmap);
  // A colour set before the load, which must survive a file without bKGD.
  io.Params().PngBackground = TRGB{1, 2, 3};
  ASSERT_TRUE(io.LoadFromStreamPNG(stream));
  EXPECT_EQ(io.Params().PngBackground, (TRGB{1, 2, 3}));
}

namespace {

// Reads a big-endian 32-bit value, the way PNG stores chunk lengths.
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void PutBE32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

// Appends a whole chunk: length, type, data and a CRC over type and data only, which is why the
// CRC range begins at start, after the length.
void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  PutBE32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutBE32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Rewrites a PNG with all its image data in one IDAT whose zlib stream is
// followed by extra bytes.
std::vector<uint8_t> WithExtraCompressedData(const std::vector<uint8_t>& png) {
  // Keeps the 8-byte signature, then walks the chunks; each has 12 bytes of length, type and CRC
  // around its data.
  std::vector<uint8_t> out(png.begin(), png.begin() + 8), idat;
  bool idatWritten = false;
  for (size_t p = 8; p + 12 <= png.size();) {
    const uint32_t len = BE32(&png[p]);
    const std::string type(png.begin() + p + 4, png.begin() + p + 8);
    std::vector<uint8_t> data(png.begin() + p + 8, png.begin() + p + 8 + len);
    // All IDAT data is gathered into one buffer and written as a single IDAT in front of the first
    // chunk after it, normally IEND.
    if (type == "IDAT") {
      idat.insert(idat.end(), data.begin(), data.end());
    } else {
      if (!idat.empty() && !idatWritten) {
        // A second complete zlib stream after the first.
        const uint8_t junk[] = "trailing data";
        // compress writes a complete zlib stream of the 14 bytes of the string, its terminating
        // NUL included, and updates n to the stream's real length.
        uLongf n = compressBound(sizeof junk);
        std::vector<uint8_t> extra(n);
        compress(extra.data(), &n, junk, sizeof junk);
        idat.insert(idat.end(), extra.begin(), extra.begin() + n);
        PutChunk(out, "IDAT", idat);
        idatWritten = true;
      }
      // Other chunks keep their data; PutChunk recomputes their CRCs.
      PutChunk(out, type.c_str(), data);
    }
    // 12 + len skips the length, type, data and CRC of the chunk just handled.
    p += 12 + len;
  }
  return out;
}

}  // namespace

TEST(PngReader, ExtraCompressedDataStillCountsAsRead) {
  const PngSample s = Sample("RGB 8", PNG_COLOR_TYPE_RGB, 8);
  Loaded l;
  Load(WithExtraCompressedData(WritePng(s)), l);
  // A zlib stream followed by more data after the image is complete must still give a successful
  // read and the right pixels.
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(FirstDifference(Canonical(l.bitmap), Expected(s), s.width), "");
}

TEST(PngReader, DamagedFilesFail) {
  // 64 x 64 RGBA makes the image data large enough that the cuts and flips below land inside it.
  PngSample big = Sample("RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8);
  big.width = 64, big.height = 64;
  const std::vector<uint8_t> good = WritePng(big);
  ASSERT_GT(good.size(), 40u);
  // The image data is the last large chunk: cutting 40 bytes off the end
  // (12 of IEND) lands inside it.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 40);
  // Flipping a byte near the end of the last IDAT's data also makes that chunk's CRC disagree with
  // its contents.
  std::vector<uint8_t> badCrc = good;
  badCrc.at(good.size() - 20) ^= 0x55;  // a byte of the deflate data; at(): GCC 12 misreads [] here
  std::vector<uint8_t> notPng = good;
  // Changes the second signature byte, so the file is no PNG from its first bytes on.
  notPng[1] = 'Q';
  // IHDR claims a million by a million pixels; the file holds a few bytes.
  std::vector<uint8_t> huge = WritePng(Sample("grey 8", PNG_COLOR_TYPE_GRAY, 8));
  // Bytes 16 to 23 are IHDR's width and height, after the 8-byte signature and IHDR's length and
  // type; 0x000F4240 is 1000000 for each.
  for (int i = 16; i < 24; i += 4) {
    huge[i] = 0, huge[i + 1] = 0x0F, huge[i + 2] = 0x42, huge[i + 3] = 0x40;
  }
  // The IHDR CRC covers bytes 12 to 28, the type and 13 data bytes, and is stored big-endian at 29
  // to 32, so after recomputing it only the claimed size is wrong.
  std::vector<uint8_t> ihdr(huge.begin() + 12, huge.begin() + 29);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, ihdr.data(), static_cast<uInt>(ihdr.size())));
  for (int k = 0; k < 4; ++k) huge[29 + k] = uint8_t(crc >> (24 - 8 * k));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"cut in the image data", truncated},
      {"damaged deflate data", badCrc},
      {"bad signature", notPng},
      {"a million squared pixels from a tiny file", huge},
      {"empty", {}},
  };
  // Every damaged file, the empty one included, must make LoadFromStreamPNG return false.
  for (const Case& c : cases) {
    Loaded l;
    Load(c.bytes, l);
    EXPECT_FALSE(l.ok) << c.what;
  }
}

TEST(PngReader, FilesCutAtEveryLengthNeverCrash) {
  // An interlaced palette file with tRNS and a 16-bit RGBA file; every prefix, from zero bytes up
  // to one byte short of the whole file, is loaded.
  PngSample s = Sample("palette 2 + tRNS, Adam7", PNG_COLOR_TYPE_PALETTE, 2, true);
  s.interlaced = true;
  for (const std::vector<uint8_t>& full : {WritePng(s), WritePng(Sample("RGBA 16", PNG_COLOR_TYPE_RGB_ALPHA, 16))}) {
    for (size_t n = 0; n < full.size(); ++n) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      Loaded l;
      Load(cut, l);
      // Without its image data or the end chunk no file counts as read.
      EXPECT_FALSE(l.ok) << "cut at " << n;
    }
  }
}

TEST(PngReader, ProgressHandlerCanCancel) {
  PngSample s = Sample("RGB 8", PNG_COLOR_TYPE_RGB, 8);
  s.height = 50;
  const std::vector<uint8_t> bytes = WritePng(s);
  TIEMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEBitmap bitmap;
  TIEImageIO io(&bitmap);
  std::vector<int> seen;
  // The handler asks to abort at its first report from 50 up to 99; the load must then return
  // false, and the first report must come before the halfway mark.
  io.OnProgress = [&](void*, int percent) {
    seen.push_back(percent);
    if (percent >= 50 && percent < 100) io.SetLoadAborted(true);
  };
  EXPECT_FALSE(io.LoadFromStreamPNG(stream));
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.front(), 50);
}

TEST(PngReader, HeaderOnlyFillsTheRecord) {
  const std::vector<uint8_t> bytes = WritePng(Sample("palette 8", PNG_COLOR_TYPE_PALETTE, 8));
  TIEMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEBitmap bitmap;
  TIOParams params;
  bool aborting = false;
  TProgressRecord progress;
  progress.Aborting = &aborting;
  // The fourth argument asks for the header only: the record must get the width and the 256-entry
  // colour map, the bitmap must stay empty and the aborting flag untouched.
  IEPngReadStream(stream, bitmap, params, true, progress);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(params.Width, 13);
  EXPECT_EQ(params.ColorMapCount(), 256);
  EXPECT_TRUE(bitmap.IsEmpty());
}

TEST(PngReader, LoadsThroughReadByExtensionAndByContent) {
  testsupport::TempDir dir;
  const std::vector<uint8_t> bytes = WritePng(Sample("RGB 8", PNG_COLOR_TYPE_RGB, 8));
  // The same PNG bytes under a PNG name, a JPEG name and no extension; Read must detect PNG from
  // the content each time.
  for (const char* name : {"a.png", "png-named.jpg", "no-extension"}) {
    const std::string path = dir.File(name);
    testsupport::WriteFileBytes(path, bytes);
    TIEBitmap bitmap;
    TIOParams params;
    EXPECT_TRUE(bitmap.Read(path, &params)) << name;
    EXPECT_EQ(params.FileType, ioPNG) << name;
    EXPECT_EQ(bitmap.Width(), 13) << name;
  }
}

// Committed files written by ImageMagick, against ImageMagick's own decoding
// (which rounds 16-bit samples instead of keeping their high bytes: a
// difference of 1 is allowed there).
TEST(PngReader, MatchesAnIndependentDecoder) {
  // Skipped rather than failed when the converter is missing.
  if (!testsupport::HaveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  struct Case {
    const char* file;
    int tolerance;
  } cases[] = {
      {"grey4.png", 0},         {"palette-trns.png", 0}, {"rgba16-adam7.png", 1},
      {"grey-alpha8.png", 0},   {"rgb16.png", 1},        {"mono-adam7.png", 0},
  };
  for (const Case& c : cases) {
    const std::string path = testsupport::DataPath(std::string("png/") + c.file);
    TIEBitmap bitmap;
    ASSERT_TRUE(bitmap.Read(path)) << c.file;
    // The converter writes raw 8-bit RGBA to standard output, in the same layout as Canonical.
    testsupport::CommandResult r =
        testsupport::RunCommand("/usr/bin/convert " + testsupport::Quote(path) + " -depth 8 rgba:-");
    ASSERT_EQ(r.exitCode, 0) << c.file;
    const Rgba got = Canonical(bitmap);
    ASSERT_EQ(got.size(), r.output.size()) << c.file;
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::abs(int(got[i]) - int(uint8_t(r.output[i]))));
    EXPECT_LE(worst, c.tolerance) << c.file;
  }
}
