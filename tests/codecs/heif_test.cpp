// The HEIF reader: HEIC (x265) and AVIF (aom) files made by heif-enc at test
// time against heif-convert's decoding of the same files (same decoders;
// heif-convert keeps deep samples in 16 bits and premultiplied colour as
// stored, the reader scales the one and straightens the other); top-level
// images as frames, primary first; the file's rotation; a picture coded in
// layers of several sizes; and damaged and lying files.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ieformats.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "pixelcheck.h"
#include "testsupport.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

bool HaveTools() {
  return testsupport::HaveTool("heif-enc") && testsupport::HaveTool("heif-convert") &&
         testsupport::HaveTool("/usr/bin/convert");
}

using TPixelFn = std::function<std::array<uint16_t, 4>(int x, int y)>;

// A PNG of the picture (samples of 8 bits, or 16 with deep), with alpha when
// withAlpha, through a PAM that ImageMagick converts.
std::string WritePng(testsupport::TempDir& dir, const std::string& name, int w, int h,
                     bool withAlpha, bool deep, const TPixelFn& pixel) {
  const int depth = withAlpha ? 4 : 3;
  std::string head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                     "\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + (deep ? "65535" : "255") +
                     "\nTUPLTYPE " + (withAlpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
  std::vector<uint8_t> v(head.begin(), head.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto p = pixel(x, y);
      for (int c = 0; c < depth; ++c) {
        if (deep) v.push_back(static_cast<uint8_t>(p[c] >> 8));
        v.push_back(static_cast<uint8_t>(p[c]));
      }
    }
  const std::string pam = dir.File(name + ".pam"), png = dir.File(name + ".png");
  testsupport::WriteFileBytes(pam, v);
  const std::string kind =
      std::string(deep ? (withAlpha ? "png64" : "png48") : (withAlpha ? "png32" : "png24"));
  const auto r = RunCommand("/usr/bin/convert " + Quote(pam) + " " + kind + ":" + Quote(png));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return png;
}

std::array<uint16_t, 4> Varied(int x, int y) {
  return {uint16_t(x * 11 + y * 3), uint16_t(255 - y * 9), uint16_t((x * y * 7) % 256), 255};
}

std::array<uint16_t, 4> VariedAlpha(int x, int y) {
  auto p = Varied(x, y);
  p[3] = uint16_t((x + y) % 4 == 0 ? 0 : (x * 23 + y * 5) % 256);
  return p;
}

// Colour already multiplied by alpha, as a premultiplied file holds it.
std::array<uint16_t, 4> Premultiplied(int x, int y) {
  auto p = VariedAlpha(x, y);
  for (int c = 0; c < 3; ++c) p[c] = uint16_t(p[c] * p[3] / 255);
  return p;
}

std::array<uint16_t, 4> Deep(int x, int y) {
  return {uint16_t(x * 1777 + y * 301), uint16_t(65535 - y * 2100), uint16_t((x * y * 911) % 65536),
          65535};
}

bool Encode(const std::string& options, const std::string& inputs, const std::string& out) {
  const auto r = RunCommand("heif-enc " + options + " " + inputs + " -o " + Quote(out));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.exitCode == 0;
}

// heif-convert's decoding of every top-level image of a file, in its order,
// as red, green, blue, alpha samples of 16 bits (its PNGs hold deep samples
// shifted to the top of 16 bits).
struct TReference {
  int width = 0, height = 0;
  bool deep = false;
  std::vector<uint16_t> rgba;
};

std::vector<TReference> HeifConvert(testsupport::TempDir& dir, const std::string& file,
                                    int images, const std::string& options = "") {
  std::vector<TReference> out;
  const std::string base = dir.File("ref.png");
  const auto r = RunCommand("heif-convert --quiet " + options + " " + Quote(file) + " " + Quote(base));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  for (int i = 0; i < images; ++i) {
    const std::string png = images == 1 ? base : dir.File("ref-" + std::to_string(i + 1) + ".png");
    TReference ref;
    const auto size = RunCommand("/usr/bin/identify -format '%w %h %z' " + Quote(png));
    int depth = 8;
    if (std::sscanf(size.output.c_str(), "%d %d %d", &ref.width, &ref.height, &depth) != 3) {
      ADD_FAILURE() << size.output;
      return out;
    }
    ref.deep = depth > 8;
    const std::string raw = dir.File("ref.rgba");
    const auto d =
        RunCommand("/usr/bin/convert " + Quote(png) + " -depth 16 -endian MSB rgba:" + Quote(raw));
    EXPECT_EQ(d.exitCode, 0) << d.output;
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(raw);
    for (size_t k = 0; k + 1 < bytes.size(); k += 2)
      ref.rgba.push_back(uint16_t(bytes[k] << 8 | bytes[k + 1]));
    out.push_back(std::move(ref));
  }
  return out;
}

using pixelcheck::Loaded;

void Load(const std::vector<uint8_t>& bytes, Loaded& out, int index = 0, bool upright = true) {
  pixelcheck::LoadAs(bytes, ioHEIF, out, [&](TIOParams& p) {
    p.SetImageIndex(index);
    p.SetEnableAdjustOrientation(upright);
  });
}

// The reference in 8 bits: deep samples (v << (16 - bits)) scaled to 8 bits
// and rounded as the reader does; premultiplied colour made straight as the
// reader does (heif-convert leaves it).
std::vector<uint8_t> Narrowed(const TReference& ref, int bits, bool premultiplied = false) {
  std::vector<uint8_t> v;
  const uint32_t top = (1u << bits) - 1;
  for (uint16_t s : ref.rgba) {
    if (!ref.deep) {
      v.push_back(static_cast<uint8_t>(s >> 8));
      continue;
    }
    const uint32_t x = s >> (16 - bits);
    v.push_back(static_cast<uint8_t>((x * 255 + top / 2) / top));
  }
  if (premultiplied)
    for (size_t i = 0; i + 3 < v.size(); i += 4) {
      const uint32_t a = v[i + 3];
      if (a == 0 || a == 255) continue;
      for (size_t c = 0; c < 3; ++c)
        v[i + c] = uint8_t(std::min<uint32_t>(255, (v[i + c] * 255u + a / 2) / a));
    }
  return v;
}

void ExpectSamePixels(Loaded& got, const TReference& ref, int bits, const std::string& name,
                      bool premultiplied = false) {
  ASSERT_TRUE(got.ok) << name;
  ASSERT_EQ(got.bitmap.Width(), ref.width) << name;
  ASSERT_EQ(got.bitmap.Height(), ref.height) << name;
  const std::vector<uint8_t> a = pixelcheck::Canonical(got.bitmap), b = Narrowed(ref, bits, premultiplied);
  ASSERT_EQ(a.size(), b.size()) << name;
  size_t first = a.size();
  for (size_t k = 0; k < a.size() && first == a.size(); ++k)
    if (a[k] != b[k]) first = k;
  EXPECT_EQ(first, a.size()) << name << ": first difference at pixel " << first / 4 << " channel "
                             << first % 4 << ": " << int(a[first]) << " against " << int(b[first]);
}

// The coded data of a file, the boxes after the metadata: a file cut
// before it has no picture.
size_t MdatOffset(const std::vector<uint8_t>& f) {
  for (size_t at = 0; at + 8 <= f.size();) {
    const uint32_t n =
        uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
    if (std::memcmp(&f[at + 4], "mdat", 4) == 0) return at;
    if (n < 8) break;
    at += n;
  }
  return f.size();
}

}  // namespace

TEST(HeifReader, MatchesHeifConvert) {
  if (!HaveTools()) GTEST_SKIP() << "heif-enc, heif-convert or ImageMagick not installed";
  struct Case {
    const char* name;
    const char* options;  // for heif-enc
    bool alpha, deep;
    int bits;  // of the coded samples
    bool premultiplied = false;
  } cases[] = {
      {"heic-lossless-rgb.heic", "-L -p chroma=444 --matrix_coefficients=0", false, false, 8},
      {"heic-lossy-420.heic", "-q 50", false, false, 8},
      {"heic-lossy-alpha.heic", "-q 70", true, false, 8},
      {"heic-10bit.heic", "-q 80 -b 10", false, true, 10},
      {"avif-lossless-alpha.avif", "-L -p chroma=444 --matrix_coefficients=0", true, false, 8},
      {"avif-lossy.avif", "-q 40", false, false, 8},
      {"avif-12bit-alpha.avif", "-q 60 -b 12", true, true, 12},
      {"avif-premultiplied.avif", "-L -p chroma=444 --matrix_coefficients=0 --premultiplied-alpha",
       true, false, 8, true},
  };
  testsupport::TempDir dir;
  // Odd sizes: the coded picture is padded to whole blocks.
  const int w = 37, h = 23;
  for (const Case& c : cases) {
    const TPixelFn fn = c.premultiplied ? TPixelFn(Premultiplied)
                        : c.deep        ? TPixelFn(Deep)
                        : c.alpha       ? TPixelFn(VariedAlpha)
                                        : TPixelFn(Varied);
    const std::string png = WritePng(dir, c.name, w, h, c.alpha, c.deep, fn);
    const std::string file = dir.File(c.name);
    ASSERT_TRUE(Encode(c.options, Quote(png), file)) << c.name;
    const std::vector<TReference> ref = HeifConvert(dir, file, 1);
    ASSERT_EQ(ref.size(), 1u) << c.name;
    Loaded got;
    Load(testsupport::ReadFileBytes(file), got);
    ExpectSamePixels(got, ref[0], c.bits, c.name, c.premultiplied);
    EXPECT_EQ(got.bitmap.HasAlphaChannel(), c.alpha) << c.name;
    EXPECT_EQ(got.params.BitsPerSample, c.bits) << c.name;
    EXPECT_EQ(got.params.SamplesPerPixel, c.alpha ? 4 : 3) << c.name;
    EXPECT_EQ(got.params.ImageCount(), 1) << c.name;
    EXPECT_EQ(got.params.DpiX(), 300) << c.name;
    EXPECT_EQ(got.params.FileType, ioHEIF) << c.name;
  }
}

TEST(HeifReader, TopLevelImagesAreFramesPrimaryFirst) {
  if (!HaveTools()) GTEST_SKIP() << "heif-enc, heif-convert or ImageMagick not installed";
  testsupport::TempDir dir;
  const std::string a = WritePng(dir, "a", 19, 11, false, false, Varied);
  const std::string b = WritePng(dir, "b", 8, 14, true, false, VariedAlpha);
  const std::string file = dir.File("two.heic");
  ASSERT_TRUE(Encode("-q 60", Quote(a) + " " + Quote(b), file));
  const std::vector<TReference> ref = HeifConvert(dir, file, 2);
  ASSERT_EQ(ref.size(), 2u);
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file);

  EXPECT_EQ(CountFileFrames(file), 2);
  for (int i = 0; i < 2; ++i) {
    Loaded got;
    Load(bytes, got, i);
    ExpectSamePixels(got, ref[static_cast<size_t>(i)], 8, "frame " + std::to_string(i));
    EXPECT_EQ(got.params.ImageCount(), 2);
  }
  Loaded past;
  Load(bytes, past, 2);
  EXPECT_FALSE(past.ok);
  EXPECT_EQ(past.params.ImageCount(), 2);

  // The same file with the second image made primary: it becomes frame 0.
  heif_context* ctx = heif_context_alloc();
  ASSERT_EQ(
      heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code,
      heif_error_Ok);
  heif_item_id ids[2] = {0, 0};
  ASSERT_EQ(heif_context_get_list_of_top_level_image_IDs(ctx, ids, 2), 2);
  heif_context_free(ctx);
  std::vector<uint8_t> swapped = bytes;
  auto pitm = std::search(swapped.begin(), swapped.end(), std::begin("pitm"), std::end("pitm") - 1);
  ASSERT_NE(pitm, swapped.end());
  const size_t at = static_cast<size_t>(pitm - swapped.begin()) + 8;  // after version and flags
  ASSERT_EQ(swapped[at] << 8 | swapped[at + 1], static_cast<int>(ids[0]));
  swapped[at] = static_cast<uint8_t>(ids[1] >> 8);
  swapped[at + 1] = static_cast<uint8_t>(ids[1]);
  for (int i = 0; i < 2; ++i) {
    Loaded got;
    Load(swapped, got, i);
    ExpectSamePixels(got, ref[static_cast<size_t>(1 - i)], 8, "swapped frame " + std::to_string(i));
  }
}

// A phone's photo taken with the camera turned: the coded picture lies on
// its side, irot turns it upright, and EXIF orientation 6 says the same of
// the coded picture. It must be turned once.
TEST(HeifReader, FileRotationAppliedOnceOrNotAtAll) {
  const std::string file = testsupport::DataPath("heif/rotated-irot-exif6.heic");
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file);
  auto red = [](const uint8_t* p) { return p[2] > 200 && p[1] < 60 && p[0] < 60; };
  auto green = [](const uint8_t* p) { return p[1] > 200 && p[2] < 60 && p[0] < 60; };
  auto grey = [](const uint8_t* p) {
    return std::abs(p[0] - 128) < 30 && std::abs(p[2] - 128) < 30;
  };

  Loaded up;
  Load(bytes, up, 0, true);
  ASSERT_TRUE(up.ok);
  ASSERT_EQ(up.bitmap.Width(), 16);
  ASSERT_EQ(up.bitmap.Height(), 24);
  EXPECT_EQ(up.params.Width, 16);
  EXPECT_EQ(up.params.Height, 24);
  EXPECT_EQ(up.params.ExifOrientation, 1);
  EXPECT_TRUE(red(up.bitmap.Scanline(1) + 3 * 10)) << "top band";
  EXPECT_TRUE(green(up.bitmap.Scanline(15) + 3 * 1)) << "left band";
  EXPECT_TRUE(grey(up.bitmap.Scanline(20) + 3 * 12)) << "bottom right";
  if (HaveTools()) {
    testsupport::TempDir dir;
    const std::vector<TReference> ref = HeifConvert(dir, file, 1);
    ASSERT_EQ(ref.size(), 1u);
    ExpectSamePixels(up, ref[0], 8, "upright");
  }

  // As coded: the scene's top band down the left side, its left band along
  // the bottom; the EXIF orientation still tells how to turn it.
  Loaded stored;
  Load(bytes, stored, 0, false);
  ASSERT_TRUE(stored.ok);
  ASSERT_EQ(stored.bitmap.Width(), 24);
  ASSERT_EQ(stored.bitmap.Height(), 16);
  EXPECT_EQ(stored.params.ExifOrientation, 6);
  EXPECT_TRUE(red(stored.bitmap.Scanline(8) + 3 * 1));
  EXPECT_TRUE(green(stored.bitmap.Scanline(14) + 3 * 12));

  // Through the load front by name, as the job reads it.
  TIEBitmap viaRead;
  TIOParams params;
  params.SetEnableAdjustOrientation(true);
  ASSERT_TRUE(viaRead.Read(file, &params));
  EXPECT_EQ(viaRead.Width(), 16);
  EXPECT_EQ(params.FileType, ioHEIF);
  EXPECT_EQ(CountFileFrames(file), 1);
}

// One AV1 picture of 64 x 48 coded in three spatial layers (16 x 12, 32 x 24
// and the whole): dav1d gives libheif the first layer, aom the picture.
TEST(HeifReader, LayeredAv1PictureComesOutWhole) {
  const std::string file = testsupport::DataPath("heif/layered-3res.avif");
  const heif_decoder_descriptor* decoders[8] = {};
  bool aom = false;
  for (int i = 0, n = heif_get_decoder_descriptors(heif_compression_AV1, decoders, 8); i < n; ++i)
    aom = aom || std::string(heif_decoder_descriptor_get_id_name(decoders[i])) == "aom";
  Loaded got;
  Load(testsupport::ReadFileBytes(file), got);
  if (!aom) {
    // No decoder here gives the picture; a layer is no page.
    EXPECT_FALSE(got.ok && got.bitmap.Width() != 64);
    GTEST_SKIP() << "libheif has no aom decoder";
  }
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.bitmap.Width(), 64);
  EXPECT_EQ(got.bitmap.Height(), 48);
  EXPECT_EQ(got.params.ImageCount(), 1);
  EXPECT_EQ(CountFileFrames(file), 1);
  if (HaveTools()) {
    testsupport::TempDir dir;
    const std::vector<TReference> ref = HeifConvert(dir, file, 1, "-d aom");
    ASSERT_EQ(ref.size(), 1u);
    ExpectSamePixels(got, ref[0], 8, "layered");
  }
}

TEST(HeifReader, DamagedAndLyingFilesFail) {
  if (!HaveTools()) GTEST_SKIP() << "heif-enc, heif-convert or ImageMagick not installed";
  testsupport::TempDir dir;
  const std::string png = WritePng(dir, "p", 37, 23, true, false, VariedAlpha);
  for (const char* name : {"cut.heic", "cut.avif"}) {
    const std::string file = dir.File(name);
    ASSERT_TRUE(Encode("-q 50", Quote(png), file));
    const std::vector<uint8_t> whole = testsupport::ReadFileBytes(file);
    const size_t mdat = MdatOffset(whole);
    ASSERT_LT(mdat, whole.size());
    // Before the coded data nothing can be shown; within it the decoder may
    // make something of what is left, but every pixel it hands over is set.
    for (size_t n = 0; n < whole.size(); n += (n < mdat ? 1 : 7)) {
      Loaded got;
      Load(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)),
           got);
      if (n <= mdat) {
        EXPECT_FALSE(got.ok) << name << " cut at " << n;
      } else if (got.ok) {
        EXPECT_EQ(got.bitmap.Width(), 37) << name << " cut at " << n;
        EXPECT_EQ(got.bitmap.Height(), 23) << name << " cut at " << n;
      }
    }
  }

  // Sizes that lie: every ispe of the file, and the grid's own size.
  const std::string file = dir.File("lie.heic");
  ASSERT_TRUE(Encode("-q 50 --no-alpha", Quote(png), file));
  const std::vector<uint8_t> good = testsupport::ReadFileBytes(file);
  auto put32 = [](std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      f[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  int ispes = 0;
  for (auto it = good.begin();
       (it = std::search(it, good.end(), std::begin("ispe"), std::end("ispe") - 1)) != good.end();
       ++it) {
    const size_t at = static_cast<size_t>(it - good.begin()) + 8;
    for (uint32_t side : {100000u, 30000u, 0u}) {
      std::vector<uint8_t> lie = good;
      put32(lie, at, side);
      put32(lie, at + 4, side);
      Loaded got;
      Load(lie, got);
      EXPECT_FALSE(got.ok && got.bitmap.Width() != 37) << "ispe " << ispes << " of " << side;
      // The metadata alone: a few hundred bytes that claim the size.
      lie.resize(MdatOffset(lie));
      Load(lie, got);
      EXPECT_FALSE(got.ok) << "ispe " << ispes << " of " << side << " without data";
    }
    ++ispes;
  }
  EXPECT_GE(ispes, 1);
  // heif-enc stores an odd-sized picture as a grid of one padded tile; the
  // grid says its output size in the item's data (version, flags, rows - 1,
  // columns - 1, then 16-bit width and height).
  auto idat = std::search(good.begin(), good.end(), std::begin("idat"), std::end("idat") - 1);
  if (idat != good.end()) {
    const size_t at = static_cast<size_t>(idat - good.begin()) + 4;
    ASSERT_EQ(good[at + 4] << 8 | good[at + 5], 37);
    for (uint16_t side : {30000, 5000, 20}) {
      std::vector<uint8_t> lie = good;
      lie[at + 4] = lie[at + 6] = static_cast<uint8_t>(side >> 8);
      lie[at + 5] = lie[at + 7] = static_cast<uint8_t>(side);
      Loaded got;
      Load(lie, got);
      EXPECT_FALSE(got.ok) << "grid of " << side;
    }
  }

  for (const std::vector<uint8_t>& junk : {std::vector<uint8_t>{}, std::vector<uint8_t>(100, 0),
                                           std::vector<uint8_t>(good.begin(), good.begin() + 28)}) {
    Loaded got;
    Load(junk, got);
    EXPECT_FALSE(got.ok);
  }
}

TEST(HeifReader, ProgressHandlerCanCancel) {
  if (!HaveTools()) GTEST_SKIP() << "heif-enc, heif-convert or ImageMagick not installed";
  testsupport::TempDir dir;
  const std::string file = dir.File("c.heic");
  ASSERT_TRUE(Encode("-q 50", Quote(WritePng(dir, "c", 40, 30, false, false, Varied)), file));
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file);
  TIEMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEBitmap bitmap;
  TIEImageIO io(&bitmap);
  int calls = 0;
  io.OnProgress = [&](void*, int percent) {
    ++calls;
    if (percent >= 50) io.SetLoadAborted(true);
  };
  EXPECT_FALSE(io.LoadFromStreamFormat(s, ioHEIF));
  EXPECT_GT(calls, 1);
}
