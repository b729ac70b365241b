// JPEG reading: colour spaces, resolution rules, scaled decoding, markers,
// ICC profiles, orientation, and damaged or lying files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "ieconvert.h"
#include "iebitmap.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "jpegfilt.h"
#include "jpegscan.h"
#include "testsupport.h"

namespace {

// Holds what Encode needs for one file. The defaults make a 16 x 16 YCbCr JFIF picture at quality
// 90 from the pattern below.
struct JpegRecipe {
  int w = 16, h = 16;
  J_COLOR_SPACE input = JCS_RGB;     // JCS_RGB (red, green, blue bytes), JCS_GRAYSCALE or JCS_CMYK
  J_COLOR_SPACE coded = JCS_YCbCr;   // colour space stored in the file
  int quality = 90;
  bool full = false;                 // every component at full resolution
  bool jfif = true;
  // Copied into libjpeg's JFIF density fields: unit 0 states only the aspect ratio, 1 means dots
  // per inch and 2 dots per centimetre.
  int densityUnit = 0, xDensity = 1, yDensity = 1;
  bool progressive = false;
  bool arithmetic = false;
  std::vector<std::pair<int, std::vector<uint8_t>>> markers;  // written after the headers
  // Fills one input pixel; Encode gives it a slot with as many bytes as the input colour space has
  // components. The default pattern is red 13x, green 7y and blue x*y, each wrapping at 256.
  std::function<void(int x, int y, uint8_t* pixel)> pixel = [](int x, int y, uint8_t* p) {
    p[0] = uint8_t(x * 13);
    p[1] = uint8_t(y * 7);
    p[2] = uint8_t(x * y);
  };
};

// Builds the file in memory in the order libjpeg needs. The input colour space comes before
// jpeg_set_defaults, then the stored colour space, and the sampling factors only after that, since
// jpeg_set_colorspace sets them.
std::vector<uint8_t> Encode(const JpegRecipe& s) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // jpeg_mem_dest allocates the output buffer and fills in out and outSize as compression
  // finishes.
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = static_cast<JDIMENSION>(s.w);
  c.image_height = static_cast<JDIMENSION>(s.h);
  c.input_components = s.input == JCS_GRAYSCALE ? 1 : s.input == JCS_CMYK ? 4 : 3;
  c.in_color_space = s.input;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, s.coded);
  // TRUE limits the quantisation tables to baseline values.
  jpeg_set_quality(&c, s.quality, TRUE);
  if (s.full)
    for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (!s.jfif) c.write_JFIF_header = FALSE;  // RGB and CMYK coding never write it
  c.density_unit = static_cast<UINT8>(s.densityUnit);
  c.X_density = static_cast<UINT16>(s.xDensity);
  c.Y_density = static_cast<UINT16>(s.yDensity);
  // The progression script depends on the components set so far, so it comes after the colour
  // space.
  if (s.progressive) jpeg_simple_progression(&c);
  c.arith_code = s.arithmetic;
  // Writes the headers, JFIF APP0 among them when enabled. Extra markers must come after this and
  // before the first scanline.
  jpeg_start_compress(&c, TRUE);
  for (const auto& m : s.markers)
    jpeg_write_marker(&c, m.first, m.second.data(), static_cast<unsigned>(m.second.size()));
  // One row buffer is reused for every scanline.
  std::vector<uint8_t> row(static_cast<size_t>(s.w) * c.input_components);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < s.w; ++x) s.pixel(x, static_cast<int>(c.next_scanline), row.data() + x * c.input_components);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // Copies the bytes out before destroying the compressor, then frees the buffer jpeg_mem_dest
  // allocated.
  std::vector<uint8_t> bytes(out, out + outSize);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

using testsupport::Put16;
using testsupport::Put32;

// An EXIF APP1 payload: resolution (x/1), unit and orientation in IFD0.
std::vector<uint8_t> ExifBlock(uint32_t xNum, uint32_t xDen, uint32_t unit, uint32_t orientation = 1) {
  // "Exif" and two zero bytes, then a little-endian TIFF header whose IFD0 starts 8 bytes in; all
  // offsets count from the 'II'.
  std::vector<uint8_t> v = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0};
  Put32(v, 8);
  // IFD0 has four entries.
  Put16(v, 4);
  // The rationals go right after IFD0: 8 header bytes, 2 for the count, four 12-byte entries and
  // the 4-byte next-IFD link, 62 bytes in all.
  const uint32_t dataAt = 8 + 2 + 4 * 12 + 4;
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    Put16(v, tag);
    Put16(v, type);
    Put32(v, count);
    Put32(v, value);
  };
  // Tags in ascending order: Orientation (SHORT), XResolution and YResolution (RATIONAL, by
  // offset), then ResolutionUnit (SHORT: 2 for inches, 3 for centimetres).
  entry(274, 3, 1, orientation);
  entry(282, 5, 1, dataAt);
  entry(283, 5, 1, dataAt + 8);
  entry(296, 3, 1, unit);
  // No next IFD.
  Put32(v, 0);
  // XResolution, then YResolution, both xNum / xDen.
  Put32(v, xNum);
  Put32(v, xDen);
  Put32(v, xNum);
  Put32(v, xDen);
  return v;
}

struct Loaded {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParams params;
};

// Reads bytes through LoadFromStreamJpeg. setup edits the params before reading, and the params
// are copied out afterwards, whether or not the load succeeded.
void Load(const std::vector<uint8_t>& bytes, Loaded& out, const std::function<void(TIOParams&)>& setup = {}) {
  TIEMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEImageIO io(&out.bitmap);
  if (setup) setup(io.Params());
  out.ok = io.LoadFromStreamJpeg(s);
  out.params = io.Params();
}

// Largest channel difference between two ie24RGB bitmaps of the same size.
int MaxDiff(TIEBitmap& a, TIEBitmap& b) {
  int worst = 0;
  for (int y = 0; y < a.Height(); ++y) {
    const uint8_t* p = a.Scanline(y);
    std::vector<uint8_t> rowA(p, p + a.Width() * 3);
    const uint8_t* q = b.Scanline(y);
    for (int i = 0; i < a.Width() * 3; ++i) worst = std::max(worst, std::abs(rowA[static_cast<size_t>(i)] - q[i]));
  }
  return worst;
}

// A P6 file as an ie24RGB-ordered comparison: max difference to the bitmap.
int MaxDiffToPpm(TIEBitmap& b, const std::vector<uint8_t>& ppm) {
  // Parses the header from the first 20 bytes as "P6 width height maxval".
  std::istringstream head(std::string(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 20)));
  std::string magic;
  int w = 0, h = 0, maxv = 0;
  head >> magic >> w >> h >> maxv;
  // 999 can't be a byte difference, so any mismatch of kind or size fails the caller's check.
  if (magic != "P6" || w != b.Width() || h != b.Height()) return 999;
  // Takes the pixels as the last w × h × 3 bytes, one byte per sample, which skips the header
  // whatever its length.
  const size_t offset = ppm.size() - static_cast<size_t>(w) * h * 3;
  int worst = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = b.Scanline(y);
    for (int x = 0; x < w; ++x) {
      const uint8_t* ref = ppm.data() + offset + (static_cast<size_t>(y) * w + x) * 3;
      // PPM order is red, green, blue, while the bitmap stores blue first, so byte 2 meets ref[0].
      worst = std::max({worst, std::abs(row[3 * x + 2] - ref[0]), std::abs(row[3 * x + 1] - ref[1]),
                        std::abs(row[3 * x] - ref[2])});
    }
  }
  return worst;
}

}  // namespace

TEST(JpegReader, ResolutionRules) {
  struct Case {
    const char* what;
    JpegRecipe recipe;
    int dpiX;
  } cases[] = {
      {"JFIF dots per cm 118", [] { JpegRecipe s; s.densityUnit = 2, s.xDensity = s.yDensity = 118; return s; }(), 299},
      {"JFIF 300 dpi", [] { JpegRecipe s; s.densityUnit = 1, s.xDensity = s.yDensity = 300; return s; }(), 300},
      {"JFIF aspect only, EXIF 72/1 inches",
       [] { JpegRecipe s; s.markers = {{JPEG_APP0 + 1, ExifBlock(72, 1, 2)}}; return s; }(), 72},
      {"JFIF aspect only, EXIF 28/1 centimetres",
       [] { JpegRecipe s; s.markers = {{JPEG_APP0 + 1, ExifBlock(28, 1, 3)}}; return s; }(), 71},
      {"no JFIF, EXIF 96/1", [] { JpegRecipe s; s.jfif = false; s.markers = {{JPEG_APP0 + 1, ExifBlock(96, 1, 2)}}; return s; }(), 96},
      {"JFIF 300 dpi beats EXIF 72",
       [] { JpegRecipe s; s.densityUnit = 1, s.xDensity = s.yDensity = 300; s.markers = {{JPEG_APP0 + 1, ExifBlock(72, 1, 2)}}; return s; }(), 300},
      {"neither: the default", [] { JpegRecipe s; s.jfif = false; return s; }(), 300},
      {"JFIF aspect only: the default", JpegRecipe(), 300},
  };
  // A JFIF density in real units wins, even over EXIF; JFIF unit 0 gives way to EXIF; with
  // neither, the default is 300. Values are truncated: 118 dots per cm is 299.72 dpi, giving 299,
  // and EXIF 28 per cm is 71.12, giving 71.
  for (const Case& c : cases) {
    Loaded l;
    Load(Encode(c.recipe), l);
    ASSERT_TRUE(l.ok) << c.what;
    EXPECT_EQ(l.params.DpiX(), c.dpiX) << c.what;
    // Both axes carry the same density in every case.
    EXPECT_EQ(l.params.DpiY(), c.dpiX) << c.what;
  }
  Loaded exact;
  JpegRecipe s;
  // 7201 / 100 gives 72.01 per inch.
  s.markers = {{JPEG_APP0 + 1, ExifBlock(7201, 100, 2)}};
  Load(Encode(s), exact);
  EXPECT_EQ(exact.params.DpiX(), 72);
  EXPECT_DOUBLE_EQ(exact.params.ExifXResolution, 72.01) << "EXIF keeps the exact value";
  EXPECT_TRUE(exact.params.ExifHasExifData);
}

TEST(JpegReader, GarbageBeforeStartOfImage) {
  const std::vector<uint8_t> jpeg = Encode(JpegRecipe());
  // Up to 149 junk bytes before the start-of-image marker are skipped; 150 or more make the load
  // fail.
  for (size_t garbage : {0, 10, 149, 150, 200}) {
    std::vector<uint8_t> bytes(garbage, 0x42);
    bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
    Loaded l;
    Load(bytes, l);
    EXPECT_EQ(l.ok, garbage < 150) << garbage;
  }
}

TEST(JpegReader, ScaledDecodingSizes) {
  JpegRecipe s;
  s.w = 64;
  s.h = 48;
  const std::vector<uint8_t> jpeg = Encode(s);
  struct Case {
    int scale;
    // JpegScale 1 to 4 decode at 1, 1/2, 1/4 and 1/8. Scale 3 gives 64 / 4 = 16 by 12 with
    // JpegScaleUsed 4. Scale 0 with no requested size gives full size.
    int w, h, used;
  } cases[] = {{1, 64, 48, 1}, {2, 32, 24, 2}, {3, 16, 12, 4}, {4, 8, 6, 8}, {0, 64, 48, 1}};
  for (const Case& c : cases) {
    Loaded l;
    Load(jpeg, l, [&](TIOParams& p) {
      p.JpegScale = c.scale;
      // Zero sizes, so no requested size steers scale 0.
      p.Width = p.Height = 0;
    });
    ASSERT_TRUE(l.ok) << c.scale;
    EXPECT_EQ(l.bitmap.Width(), c.w) << c.scale;
    EXPECT_EQ(l.bitmap.Height(), c.h) << c.scale;
    EXPECT_EQ(l.params.Width, c.w) << c.scale;
    EXPECT_EQ(l.params.JpegScaleUsed, c.used) << c.scale;
    // OriginalWidth and OriginalHeight keep the coded size whatever the scale.
    EXPECT_EQ(l.params.OriginalWidth, 64);
    EXPECT_EQ(l.params.OriginalHeight, 48);
  }
}

TEST(JpegReader, AutomaticScaleForARequestedSize) {
  struct Case {
    // With scale 0 and 400 x 300 asked, the reader takes the strongest reduction that still
    // reaches both sides. 3200 x 2400 at 1/8 is exactly 400 x 300. 3000 x 2000 at 1/8 is 375 x
    // 250, too small, so 1/4 gives 750 x 500. 500 x 300 at 1/2 falls short, so it stays full size.
    int w, h, outW, outH;
  } cases[] = {{3200, 2400, 400, 300}, {3000, 2000, 750, 500}, {500, 300, 500, 300}};
  for (const Case& c : cases) {
    JpegRecipe s;
    s.w = c.w;
    s.h = c.h;
    s.quality = 30;
    // A flat colour at quality 30 keeps the large pictures small.
    s.pixel = [](int, int, uint8_t* p) { p[0] = 90, p[1] = 120, p[2] = 200; };
    Loaded l;
    Load(Encode(s), l, [](TIOParams& p) {
      p.JpegScale = 0;
      p.Width = 400;
      p.Height = 300;
    });
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.bitmap.Width(), c.outW) << c.w;
    EXPECT_EQ(l.bitmap.Height(), c.outH) << c.w;
  }
}

TEST(JpegReader, MatchesDjpegPixelForPixel) {
  // Reference images written by libjpeg-turbo's djpeg from the same files:
  // the glue must deliver exactly the decoder's pixels, in blue-green-red order.
  for (const char* name : {"base", "prog", "rgb", "restart", "arith", "gray", "exif"}) {
    TIEBitmap b;
    ASSERT_TRUE(b.Read(testsupport::DataPath(std::string("jpeg/") + name + ".jpg"))) << name;
    // MaxDiffToPpm reads three bytes per pixel, so the format must be ie24RGB.
    ASSERT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(MaxDiffToPpm(b, testsupport::ReadFileBytes(testsupport::DataPath(std::string("jpeg/") + name + ".ppm"))), 0)
        << name;
  }
}

TEST(JpegReader, ScaledDecodingMatchesDjpeg) {
  if (!testsupport::HaveTool("djpeg")) GTEST_SKIP() << "djpeg not installed";
  testsupport::TempDir dir;
  JpegRecipe s;
  // 80 x 56 divides by 8, so every scale gives whole sides: 10 x 7 at 1/8.
  s.w = 80;
  s.h = 56;
  const std::string jpg = dir.File("s.jpg");
  testsupport::WriteFileBytes(jpg, Encode(s));
  for (int scale : {2, 3, 4}) {
    const std::string ppm = dir.File("s.ppm");
    // JpegScale 2, 3 and 4 match djpeg's 1/2, 1/4 and 1/8.
    const char* fraction = scale == 2 ? "1/2" : scale == 3 ? "1/4" : "1/8";
    ASSERT_EQ(testsupport::RunCommand("djpeg -scale " + std::string(fraction) + " -outfile " +
                                      testsupport::Quote(ppm) + " " + testsupport::Quote(jpg)).exitCode, 0);
    TIEBitmap b;
    TIOParams p;
    p.JpegScale = scale;
    ASSERT_TRUE(b.Read(jpg, &p));
    EXPECT_EQ(MaxDiffToPpm(b, testsupport::ReadFileBytes(ppm)), 0) << fraction;
  }
}

TEST(JpegReader, GrayFiles) {
  JpegRecipe s;
  s.input = JCS_GRAYSCALE;
  s.coded = JCS_GRAYSCALE;
  // x * 10 + y stays below 256 over 16 x 16, at most 165.
  s.pixel = [](int x, int y, uint8_t* p) { p[0] = uint8_t(x * 10 + y); };
  const std::vector<uint8_t> jpeg = Encode(s);
  Loaded rgb, native;
  Load(jpeg, rgb);
  Load(jpeg, native, [](TIOParams& p) { p.NativePixelFormat = true; });
  ASSERT_TRUE(rgb.ok && native.ok);
  ASSERT_EQ(rgb.bitmap.PixelFormat(), ie24RGB);
  ASSERT_EQ(native.bitmap.PixelFormat(), ie8g);
  // JpegColorSpace is 1 for grey; the tests below give 0 for RGB, 2 for YCbCr, 3 for CMYK and 4
  // for YCCK.
  EXPECT_EQ(rgb.params.JpegColorSpace, 1);
  EXPECT_EQ(rgb.params.SamplesPerPixel, 1);
  // Grey expanded to RGB repeats the sample in all three bytes, equal to the native byte.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const uint8_t* p = rgb.bitmap.Scanline(y) + 3 * x;
      EXPECT_EQ(p[0], p[1]);
      EXPECT_EQ(p[1], p[2]);
      EXPECT_EQ(p[0], native.bitmap.Scanline(y)[x]);
    }
}

TEST(JpegReader, CmykAndYcckFiles) {
  for (J_COLOR_SPACE coded : {JCS_CMYK, JCS_YCCK}) {
    JpegRecipe s;
    s.input = JCS_CMYK;
    s.coded = coded;
    // Quality 100 and full-resolution components keep the decoded CMYK values within 2 of the
    // coded ones.
    s.quality = 100;
    s.full = true;
    s.pixel = [](int x, int, uint8_t* p) {
      p[0] = x < 8 ? 200 : 30;
      p[1] = 100;
      p[2] = 50;
      p[3] = 180;
    };
    const std::vector<uint8_t> jpeg = Encode(s);
    Loaded rgb, native;
    Load(jpeg, rgb);
    Load(jpeg, native, [](TIOParams& p) { p.NativePixelFormat = true; });
    ASSERT_TRUE(rgb.ok && native.ok) << coded;
    ASSERT_EQ(native.bitmap.PixelFormat(), ieCMYK);
    ASSERT_EQ(rgb.bitmap.PixelFormat(), ie24RGB);
    EXPECT_EQ(rgb.params.JpegColorSpace, coded == JCS_CMYK ? 3 : 4);
    EXPECT_EQ(rgb.params.SamplesPerPixel, 4);
    const uint8_t* k = native.bitmap.Scanline(3) + 4 * 2;  // a pixel in the left half
    EXPECT_NEAR(k[0], 200, 2);
    EXPECT_NEAR(k[1], 100, 2);
    EXPECT_NEAR(k[2], 50, 2);
    EXPECT_NEAR(k[3], 180, 2);
    // The RGB load must equal IECMYKToRGB of the native samples, pixel by pixel.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const uint8_t* c = native.bitmap.Scanline(y) + 4 * x;
        TRGB want = IECMYKToRGB(c[0], c[1], c[2], c[3]);
        const uint8_t* p = rgb.bitmap.Scanline(y) + 3 * x;
        EXPECT_EQ((TRGB{p[0], p[1], p[2]}), want) << x << "," << y;
      }
  }
  // A CMYK file from the test data must load too, 12 pixels wide.
  TIEBitmap editorFile;
  EXPECT_TRUE(editorFile.Read(testsupport::DataPath("jpeg/cmyk.jpg")));
  EXPECT_EQ(editorFile.Width(), 12);
}

TEST(JpegReader, RgbCodedEqualsItsYCbCrTwin) {
  JpegRecipe rgb, ycc;
  rgb.coded = JCS_RGB;
  rgb.quality = ycc.quality = 100;
  rgb.full = ycc.full = true;
  Loaded a, b;
  Load(Encode(rgb), a);
  Load(Encode(ycc), b);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.params.JpegColorSpace, 0);
  EXPECT_EQ(b.params.JpegColorSpace, 2);
  // At quality 100 with full sampling, RGB coding and YCbCr coding of the same picture differ by
  // at most 3 per channel.
  EXPECT_LE(MaxDiff(a.bitmap, b.bitmap), 3);
  // And both are the encoded picture, not its red and blue swapped.
  const uint8_t* p = a.bitmap.Scanline(5) + 3 * 9;
  // At x = 9, y = 5 the pattern gives red 117, green 35 and blue 9 × 5 = 45.
  EXPECT_NEAR(p[2], 9 * 13, 3);  // red
  EXPECT_NEAR(p[1], 5 * 7, 3);   // green
  EXPECT_NEAR(p[0], 45, 3);      // blue
}

TEST(JpegReader, MarkersInFileOrderWithoutTheJfifHeader) {
  JpegRecipe s;
  // With jfif left on, Encode's own JFIF APP0 comes first. The reader drops that one and keeps the
  // four given markers in file order, the later APP0 included.
  s.markers = {{JPEG_APP0 + 1, ExifBlock(72, 1, 2)}, {JPEG_COM, {'h', 'i'}}, {JPEG_APP0 + 13, {1, 2, 3}},
               {JPEG_APP0, {'X', 'Y'}}};
  Loaded l;
  Load(Encode(s), l);
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.params.JpegMarkers.size(), 4u);
  EXPECT_EQ(l.params.JpegMarkers[0].type, 0xE1);
  EXPECT_EQ(l.params.JpegMarkers[1].type, 0xFE);
  // data holds the payload alone, without marker or length.
  EXPECT_EQ(l.params.JpegMarkers[1].data, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(l.params.JpegMarkers[2].type, 0xED);
  EXPECT_EQ(l.params.JpegMarkers[3].type, 0xE0) << "only the first APP0 is dropped";
}

TEST(JpegReader, IccProfileFromChunks) {
  auto chunk = [](int seq, int total, const std::vector<uint8_t>& payload) {
    // Each chunk is "ICC_PROFILE" and a zero byte, then its sequence number, the chunk total and
    // the payload.
    std::vector<uint8_t> v = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(seq), uint8_t(total)};
    for (uint8_t b : payload) v.push_back(b);  // not insert: GCC 12 warns wrongly (-Warray-bounds) on it here
    return v;
  };
  JpegRecipe whole;
  // Chunks that arrive out of order are joined by sequence number: 1, 2, 3, then 4, 5.
  whole.markers = {{JPEG_APP0 + 2, chunk(2, 2, {4, 5})}, {JPEG_APP0 + 2, chunk(1, 2, {1, 2, 3})}};
  JpegRecipe holed;
  // Chunk 2 of 3 is absent, so no profile is kept.
  holed.markers = {{JPEG_APP0 + 2, chunk(1, 3, {1, 2, 3})}, {JPEG_APP0 + 2, chunk(3, 3, {9})}};
  Loaded a, b;
  Load(Encode(whole), a);
  Load(Encode(holed), b);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.params.InputICCProfile, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // The bitmap carries the profile as well as the params.
  EXPECT_EQ(a.bitmap.InputICCProfile(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(b.params.InputICCProfile.empty());
}

TEST(JpegReader, OrientationOnlyWhenAsked) {
  JpegRecipe s;
  s.w = 32;
  s.h = 16;
  s.quality = 100;
  // Left half red, right half blue, in input RGB order.
  s.pixel = [](int x, int, uint8_t* p) {
    p[0] = x < 16 ? 255 : 0;
    p[1] = 0;
    p[2] = x < 16 ? 0 : 255;
  };
  s.markers = {{JPEG_APP0 + 1, ExifBlock(72, 1, 2, 6)}};
  const std::vector<uint8_t> jpeg = Encode(s);
  Loaded plain, turned;
  Load(jpeg, plain);
  Load(jpeg, turned, [](TIOParams& p) { p.SetEnableAdjustOrientation(true); });
  ASSERT_TRUE(plain.ok && turned.ok);
  EXPECT_EQ(plain.bitmap.Width(), 32);
  // Without the option the picture stays as coded, and the tag is only reported.
  EXPECT_EQ(plain.params.ExifOrientation, 6);
  ASSERT_EQ(turned.bitmap.Width(), 16);
  ASSERT_EQ(turned.bitmap.Height(), 32);
  EXPECT_EQ(turned.params.Width, 16);
  EXPECT_EQ(turned.params.Height, 32);
  // After turning, width and height swap and the orientation reads 1.
  EXPECT_EQ(turned.params.ExifOrientation, 1);
  // Turned a quarter clockwise: the red left half is now the top half.
  EXPECT_GT(turned.bitmap.Scanline(4)[3 * 8 + 2], 200);
  // Row 4 is in the top half and row 28 in the bottom; byte 2 is red and byte 0 blue.
  EXPECT_LT(turned.bitmap.Scanline(4)[3 * 8 + 0], 50);
  EXPECT_GT(turned.bitmap.Scanline(28)[3 * 8 + 0], 200);
}

TEST(JpegReader, OrientationTransformsEveryCase) {
  // 3 x 2 ie8g picture with distinct values; the expected upright rows.
  struct Case {
    int orientation;
    std::vector<std::vector<uint8_t>> rows;
  } cases[] = {
      {1, {{1, 2, 3}, {4, 5, 6}}},          {2, {{3, 2, 1}, {6, 5, 4}}},
      {3, {{6, 5, 4}, {3, 2, 1}}},          {4, {{4, 5, 6}, {1, 2, 3}}},
      {5, {{1, 4}, {2, 5}, {3, 6}}},        {6, {{4, 1}, {5, 2}, {6, 3}}},
      {7, {{6, 3}, {5, 2}, {4, 1}}},        {8, {{3, 6}, {2, 5}, {1, 4}}},
  };
  for (const Case& c : cases) {
    // Pixels 1 to 6 go row by row, {1, 2, 3} over {4, 5, 6}.
    TIEBitmap b(3, 2, ie8g);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) b.Scanline(y)[x] = uint8_t(1 + x + 3 * y);
    // Orientations 5 to 8 swap the sides, giving 2 wide by 3 high. For 6, the picture turns a
    // quarter clockwise, so the bottom-left 4 becomes the top-left pixel.
    IEApplyExifOrientation(b, c.orientation);
    ASSERT_EQ(b.Height(), static_cast<int>(c.rows.size())) << c.orientation;
    for (int y = 0; y < b.Height(); ++y) {
      ASSERT_EQ(b.Width(), static_cast<int>(c.rows[static_cast<size_t>(y)].size())) << c.orientation;
      for (int x = 0; x < b.Width(); ++x)
        EXPECT_EQ(b.Scanline(y)[x], c.rows[static_cast<size_t>(y)][static_cast<size_t>(x)])
            << "orientation " << c.orientation << " at " << x << "," << y;
    }
  }
}

TEST(JpegReader, TruncatedFilesNeverCrash) {
  JpegRecipe base, progressive;
  base.w = progressive.w = 40;
  base.h = progressive.h = 24;
  progressive.progressive = true;
  for (const JpegRecipe& s : {base, progressive}) {
    const std::vector<uint8_t> full = Encode(s);
    // Tries every third prefix, the empty one included. A cut may load, but then only as the
    // full-width picture with at least one decoder warning counted.
    for (size_t n = 0; n < full.size(); n += 3) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      Loaded l;
      Load(cut, l);
      if (l.ok) {
        EXPECT_EQ(l.bitmap.Width(), 40);
        EXPECT_GT(l.params.JpegWarningTot, 0) << "cut at " << n;
      }
    }
  }
}

TEST(JpegReader, LyingSizeFailsBeforeAllocating) {
  std::vector<uint8_t> jpeg = Encode(JpegRecipe());
  // Patch the frame header to claim 60000 x 60000 pixels.
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // The SOF0 segment is the marker, two length bytes and a precision byte, so height sits at i
      // + 5 and width at i + 7, both big-endian.
      jpeg[i + 5] = 60000 >> 8, jpeg[i + 6] = 60000 & 255;
      jpeg[i + 7] = 60000 >> 8, jpeg[i + 8] = 60000 & 255;
      break;
    }
  }
  Loaded l;
  const auto start = std::chrono::steady_clock::now();
  Load(jpeg, l);
  EXPECT_FALSE(l.ok);
  // Failure must come within two seconds, yet after the header was read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(l.params.OriginalWidth, 60000) << "the header was read";
}

// Arithmetic coding has no floor of bits per block, so a blank page codes
// smaller than the Huffman bound allows and must still load; claiming a
// far larger size on the same bytes must fail at once.
TEST(JpegReader, ArithmeticCodedBlankPagesLoadAndLyingOnesFailAtOnce) {
  // blank is reused for both cases, with its size and progression set per case.
  JpegRecipe blank;
  blank.input = JCS_GRAYSCALE;
  blank.coded = JCS_GRAYSCALE;
  blank.arithmetic = true;
  struct Case {
    const char* name;
    int w, h;
    bool progressive, blank;
  } cases[] = {
      // Over 65,000 pixels a byte; 30000 x 30000 on its bytes is past the bound.
      {"blank sequential A4 page", 2480, 3508, false, true},
      // Within the bound at 30000 x 30000, but its coefficients would need far
      // more memory than its bytes justify.
      {"blank progressive picture", 500, 500, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blank.w = c.w;
    blank.h = c.h;
    blank.progressive = c.progressive;
    // Captures the case by reference; Encode runs within the same iteration.
    blank.pixel = [&c](int x, int y, uint8_t* p) { p[0] = c.blank ? 255 : uint8_t(x * 7 ^ y * 13); };
    const std::vector<uint8_t> page = Encode(blank);
    Loaded l;
    Load(page, l);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.bitmap.Width(), blank.w);
    if (c.blank) {
      // The last row's first pixel is white, so decoding reached the bottom.
      EXPECT_EQ(l.bitmap.Scanline(blank.h - 1)[0], 255);
    }

    std::vector<uint8_t> lying = page;
    for (size_t i = 0; i + 8 < lying.size(); ++i) {
      // C9 and CA are the sequential and progressive arithmetic frame markers; their size bytes
      // sit at the same offsets as in SOF0.
      if (lying[i] == 0xFF && (lying[i + 1] == 0xC9 || lying[i + 1] == 0xCA)) {
        lying[i + 5] = 30000 >> 8, lying[i + 6] = 30000 & 255;
        lying[i + 7] = 30000 >> 8, lying[i + 8] = 30000 & 255;
        break;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    // l is reused, and Load overwrites its ok and params.
    Load(lying, l);
    EXPECT_FALSE(l.ok) << page.size() << " bytes";
    EXPECT_EQ(l.params.OriginalWidth, 30000) << "the header was read";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(JpegReader, GarbageAndEmptyStreamsFail) {
  // Empty input, a bare start marker, a start marker plus a lone 0xFF, start then end with nothing
  // between, and 500 fill bytes must all fail.
  for (const std::vector<uint8_t>& bytes : std::vector<std::vector<uint8_t>>{
           {}, {0xFF, 0xD8}, {0xFF, 0xD8, 0xFF}, {0xFF, 0xD8, 0xFF, 0xD9}, std::vector<uint8_t>(500, 0xFF)}) {
    Loaded l;
    Load(bytes, l);
    EXPECT_FALSE(l.ok) << bytes.size();
  }
}

TEST(JpegReader, ProgressAndCancel) {
  JpegRecipe s;
  s.w = 40;
  // 300 rows give many progress steps.
  s.h = 300;
  const std::vector<uint8_t> jpeg = Encode(s);
  TIEMemoryStream stream(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  TIEBitmap b;
  TIEImageIO io(&b);
  int calls = 0;
  io.OnProgress = [&](void*, int percent) {
    ++calls;
    // Aborting once past half makes the load report failure; calls counts the reports up to then.
    if (percent >= 50 && percent < 100) io.SetLoadAborted(true);
  };
  EXPECT_FALSE(io.LoadFromStreamJpeg(stream));
  EXPECT_GT(calls, 2);
}

TEST(JpegReader, HeaderOnlyAndRowLimit) {
  JpegRecipe s;
  s.w = 24;
  s.h = 40;
  const std::vector<uint8_t> jpeg = Encode(s);
  TIEMemoryStream a(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  TIOParams p;
  bool aborting = false;
  TProgressRecord progress;
  // The reader signals an abort through this flag, and it must stay false for both calls.
  progress.Aborting = &aborting;
  TIEJpegReadOptions header;
  header.HeaderOnly = true;
  // With HeaderOnly and no bitmap, the call returns 0 rows but fills the size into p.
  EXPECT_EQ(IEJpegReadStream(a, nullptr, p, progress, header), 0);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(p.Width, 24);
  EXPECT_EQ(p.Height, 40);

  TIEMemoryStream b(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  TIEBitmap bitmap;
  TIEJpegReadOptions rows;
  rows.MaxRows = 10;
  // MaxRows stops after 10 of the 40 rows and returns that count.
  EXPECT_EQ(IEJpegReadStream(b, &bitmap, p, progress, rows), 10);
  EXPECT_FALSE(aborting) << "stopping at the row limit is no failure";
}

// --- The marker walk that decides whether JPEG data can be kept -------------

TEST(JpegLayout, ReadsWhatTheMarkersSay) {
  struct Case {
    const char* name;
    JpegRecipe recipe;
    // frame is the SOF marker's second byte. adobe is the Adobe segment's transform, or -1 when
    // there is no such segment.
    int frame, components, adobe;
    bool jfif;
    int orientation;
  };
  JpegRecipe grey, rgb, cmyk, ycck, progressive, arithmetic, turned;
  grey.input = grey.coded = JCS_GRAYSCALE;
  grey.pixel = [](int x, int y, uint8_t* p) { p[0] = uint8_t(x * y); };
  rgb.coded = JCS_RGB;
  cmyk.input = cmyk.coded = JCS_CMYK;
  ycck.input = JCS_CMYK;
  ycck.coded = JCS_YCCK;
  progressive.progressive = true;
  arithmetic.arithmetic = true;
  turned.markers = {{JPEG_APP0 + 1, ExifBlock(72, 1, 2, 6)}};
  // libjpeg writes an Adobe segment and no JFIF header for RGB, CMYK and YCCK coding, with
  // transforms 0, 0 and 2. Baseline is 0xC0, progressive 0xC2 and arithmetic 0xC9.
  const Case cases[] = {
      {"baseline YCbCr", JpegRecipe(), 0xC0, 3, -1, true, 1},
      {"grey", grey, 0xC0, 1, -1, true, 1},
      {"RGB", rgb, 0xC0, 3, 0, false, 1},
      {"CMYK", cmyk, 0xC0, 4, 0, false, 1},
      {"YCCK", ycck, 0xC0, 4, 2, false, 1},
      {"progressive", progressive, 0xC2, 3, -1, true, 1},
      {"arithmetic", arithmetic, 0xC9, 3, -1, true, 1},
      {"EXIF orientation 6", turned, 0xC0, 3, -1, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> jpeg = Encode(c.recipe);
    TJpegLayout l;
    ASSERT_TRUE(IEScanJpegLayout(jpeg.data(), jpeg.size(), l));
    EXPECT_EQ(l.FrameMarker, c.frame);
    EXPECT_EQ(l.Components, c.components);
    EXPECT_EQ(l.AdobeTransform, c.adobe);
    EXPECT_EQ(l.Jfif, c.jfif);
    EXPECT_EQ(l.Orientation, c.orientation);
    EXPECT_EQ(l.Precision, 8);
    EXPECT_EQ(l.Width, 16);
    EXPECT_EQ(l.Height, 16);
    // End is the offset just past the end-of-image marker, here the whole file.
    EXPECT_EQ(l.End, jpeg.size());
  }
}

TEST(JpegLayout, OnlyAWholeStreamPasses) {
  JpegRecipe s;
  s.w = 64;
  s.h = 48;
  const std::vector<uint8_t> jpeg = Encode(s);
  TJpegLayout l;

  // Bytes after the end of image are not part of the data.
  std::vector<uint8_t> trailing = jpeg;
  // Only the first end-of-image marker counts; the junk and the second 0xFF 0xD9 lie beyond End.
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k', 0xFF, 0xD9});
  ASSERT_TRUE(IEScanJpegLayout(trailing.data(), trailing.size(), l));
  EXPECT_EQ(l.End, jpeg.size());

  // Fill bytes before a marker are allowed.
  std::vector<uint8_t> filled = jpeg;
  // Puts two 0xFF bytes right after the start marker, before the next marker.
  filled.insert(filled.begin() + 2, {0xFF, 0xFF});
  EXPECT_TRUE(IEScanJpegLayout(filled.data(), filled.size(), l));

  // Every cut fails, from inside the first marker to one byte short of the end.
  for (size_t cut : {size_t(1), size_t(3), size_t(20), jpeg.size() / 2, jpeg.size() - 1})
    EXPECT_FALSE(IEScanJpegLayout(jpeg.data(), cut, l)) << "cut at " << cut;

  // Finds the first SOF0 after the start marker, or returns 0 if there is none.
  auto frameAt = [&] {
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
      if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) return i;
    return size_t(0);
  };
  const size_t sof = frameAt();
  ASSERT_GT(sof, 0u);
  // The big-endian segment length counts itself but not the marker, so the segment spans 2 +
  // sofLength bytes.
  const size_t sofLength = (size_t(jpeg[sof + 2]) << 8) | jpeg[sof + 3];

  // A copy of the frame header right before the original gives the stream two frames.
  std::vector<uint8_t> twoFrames = jpeg;
  twoFrames.insert(twoFrames.begin() + static_cast<long>(sof), jpeg.begin() + static_cast<long>(sof),
                   jpeg.begin() + static_cast<long>(sof + 2 + sofLength));
  EXPECT_FALSE(IEScanJpegLayout(twoFrames.data(), twoFrames.size(), l));

  std::vector<uint8_t> lying = jpeg;
  // A length high byte of 0xFF claims at least 65280 bytes.
  lying[sof + 2] = 0xFF;  // a segment longer than the file
  EXPECT_FALSE(IEScanJpegLayout(lying.data(), lying.size(), l));

  std::vector<uint8_t> noStart = jpeg;
  // The file now opens with end-of-image instead of start-of-image.
  noStart[1] = 0xD9;
  EXPECT_FALSE(IEScanJpegLayout(noStart.data(), noStart.size(), l));

  // Start and end markers with no frame or scan between them.
  const uint8_t noScan[] = {0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_FALSE(IEScanJpegLayout(noScan, sizeof noScan, l));
}
