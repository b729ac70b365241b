// The JPEG XL reader: pictures made by cjxl against djxl's decoding of the
// same files, lossless ones against their sources, animations against the
// frames ImageMagick composites from the GIF they were made from, the
// orientation, the frame count, and damaged files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webpjxlcheck.h"

namespace {

using namespace webpjxlcheck;

bool HaveJxlTools() {
  for (const char* tool : {"cjxl", "djxl", "/usr/bin/convert"})
    if (!testsupport::HaveTool(tool)) return false;
  return true;
}

// djxl's decoding of a file, through the PNG it writes: 16 bits per sample
// for pictures coded in the format's own colour space (its 8-bit netpbm
// output of those carries 16-bit samples), 8 for the others.
struct Rgba16 {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<uint16_t> samples;
};

Rgba16 Read16(const std::string& png, const std::string& scratch) {
  Rgba16 r;
  const std::string raw = scratch + ".rgba16";
  auto size = RunCommand("/usr/bin/convert -quiet " + Quote(png) + " -format '%w %h' info:");
  if (std::sscanf(size.output.c_str(), "%d %d", &r.width, &r.height) != 2 ||
      RunCommand("/usr/bin/convert -quiet " + Quote(png) + " -depth 16 -endian LSB rgba:" + Quote(raw)).exitCode != 0)
    return r;
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(raw);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) r.samples.push_back(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
  r.ok = r.samples.size() == static_cast<size_t>(r.width) * r.height * 4;
  return r;
}

Rgba16 Djxl(const std::string& jxl, const std::string& scratch) {
  const std::string png = scratch + "-djxl.png";
  if (RunCommand("djxl " + Quote(jxl) + " " + Quote(png) + " --quiet").exitCode != 0) return Rgba16{};
  return Read16(png, scratch);
}

// Where our 8-bit samples are not djxl's rounded either way; "" when none.
// Samples that djxl wrote at 8 bits must be equal.
std::string Difference(const Rgba& got, const Rgba16& want) {
  if (!got.ok || !want.ok) return got.ok ? "no reference" : "not loaded";
  if (got.width != want.width || got.height != want.height) return "size differs";
  for (size_t i = 0; i < got.samples.size(); ++i) {
    const int d = got.samples[i] * 257 - want.samples[i];
    if (d <= -257 || d >= 257) {
      const size_t px = i / 4;
      return "pixel (" + std::to_string(px % got.width) + ", " + std::to_string(px / got.width) + ") sample " +
             std::to_string(i % 4) + ": " + std::to_string(got.samples[i]) + ", want " +
             std::to_string(want.samples[i] / 257.0);
    }
  }
  return "";
}

std::string Cjxl(const testsupport::TempDir& dir, const std::string& source, const std::string& options,
                 const std::string& name) {
  const std::string out = dir.File(name);
  auto r = RunCommand("cjxl " + Quote(source) + " " + Quote(out) + " " + options + " --quiet");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return out;
}

// A big-endian code stream header claiming w x h, with default metadata and
// nothing usable after it: n bytes in all.
std::vector<uint8_t> LyingHeader(uint32_t w, uint32_t h, size_t n) {
  std::vector<int> bits;
  auto put = [&](uint32_t v, int k) {
    for (int i = 0; i < k; ++i) bits.push_back((v >> i) & 1);
  };
  auto u32 = [&](uint32_t v) {
    const int widths[] = {9, 13, 18, 30};
    for (int sel = 0; sel < 4; ++sel)
      if (v - 1 < (uint32_t(1) << widths[sel])) {
        put(static_cast<uint32_t>(sel), 2);
        put(v - 1, widths[sel]);
        return;
      }
  };
  put(0, 1);  // sizes not in multiples of 8
  u32(h);
  put(0, 3);  // width given, not a ratio
  u32(w);
  put(1, 1);  // all metadata default
  std::vector<uint8_t> v = {0xFF, 0x0A};
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (size_t j = 0; j < 8 && i + j < bits.size(); ++j) b |= static_cast<uint8_t>(bits[i + j] << j);
    v.push_back(b);
  }
  v.resize(n, 0);
  return v;
}

// A JPEG with an EXIF block that gives its orientation.
std::string JpegWithOrientation(const testsupport::TempDir& dir, int orientation) {
  const std::string jpg = dir.File("plain.jpg");
  EXPECT_EQ(RunCommand("/usr/bin/convert " + Quote(WritePpm(dir.File("o.ppm"), 23, 15)) + " -quality 92 " + Quote(jpg))
                .exitCode,
            0);
  std::vector<uint8_t> f = testsupport::ReadFileBytes(jpg);
  const std::vector<uint8_t> tiff = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0,
                                     0, 1, 0, static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, static_cast<uint8_t>(tiff.size() + 2)};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  f.insert(f.begin() + 2, app1.begin(), app1.end());
  const std::string out = dir.File("exif-" + std::to_string(orientation) + ".jpg");
  testsupport::WriteFileBytes(out, f);
  return out;
}

TEST(JxlReader, StillPicturesEqualDjxl) {
  if (!HaveJxlTools()) GTEST_SKIP() << "libjxl's tools are not installed";
  testsupport::TempDir dir;
  // Netpbm sources: cjxl takes them as sRGB, the space our reader asks for.
  const std::string rgb = WritePpm(dir.File("rgb.ppm"), 97, 61);
  const std::string rgba = WritePam(dir.File("rgba.pam"), 97, 61, true);
  const std::string grey = WritePam(dir.File("grey.pgm"), 97, 61, false);
  const std::string deep = dir.File("deep.png");
  ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(rgb) + " -depth 16 " + Quote(deep)).exitCode, 0);
  struct Case {
    const char* name;
    std::string source;
    const char* options;
    bool alpha, lossless, native, fileStorage;
  } cases[] = {
      {"lossless.jxl", rgb, "-d 0", false, true, false, false},
      {"lossless-file-storage.jxl", rgb, "-d 0", false, true, false, true},
      {"lossy.jxl", rgb, "-d 1", false, false, false, false},
      {"lossy-fast.jxl", rgb, "-d 3 -e 3", false, false, false, false},
      {"lossy-file-storage.jxl", rgb, "-d 1", false, false, false, true},
      {"lossless-alpha.jxl", rgba, "-d 0", true, true, false, false},
      {"lossy-alpha.jxl", rgba, "-d 1", true, false, false, false},
      {"grey-lossless.jxl", grey, "-d 0", false, true, false, false},
      {"grey-lossless-native.jxl", grey, "-d 0", false, true, true, false},
      {"grey-lossy-native.jxl", grey, "-d 1", false, false, true, false},
      {"deep-lossless.jxl", deep, "-d 0", false, false, false, false},
      {"lossy-progressive.jxl", rgb, "-d 1 -p", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jxl = Cjxl(dir, c.source, c.options, c.name);
    LoadOptions o;
    o.native = c.native;
    o.fileStorage = c.fileStorage;
    TIOParams params;
    const Rgba got = Load(jxl, o, &params);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.hasAlpha, c.alpha);
    EXPECT_EQ(params.ImageCount(), 1);
    EXPECT_EQ(params.FileType, ioJXL);
    EXPECT_EQ(params.DpiX(), 300);
    EXPECT_EQ(Difference(got, Djxl(jxl, dir.File("ref"))), "");
    if (c.lossless) {
      EXPECT_EQ(Difference(got, ReadWithImageMagick(c.source, dir.File("src"))), "");
    }
  }
}

TEST(JxlReader, AnimationFramesAreBlendedAsShown) {
  if (!HaveJxlTools()) GTEST_SKIP() << "libjxl's tools are not installed";
  testsupport::TempDir dir;
  // ImageMagick's optimised GIF keeps only the changed rectangles, with
  // transparency around them, so the frames must be blended to be right.
  const std::string gif = dir.File("anim.gif");
  ASSERT_EQ(RunCommand("/usr/bin/convert -delay 10" + QuotedList(MovingSquareFrames(dir.File("f"))) +
                       " -layers optimize " + Quote(gif)).exitCode, 0);
  const std::string jxl = Cjxl(dir, gif, "-d 0", "anim.jxl");
  ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(gif) + " -coalesce " + Quote(dir.File("want-%d.png"))).exitCode, 0);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(dir.File("want-" + std::to_string(i) + ".png"));
  ExpectFrames(jxl, want, dir.File("w"));

  const std::string still = Cjxl(dir, dir.File("want-0.png"), "-d 1", "still.jxl");
  EXPECT_EQ(CountFileFrames(still), 1);
  LoadOptions past;
  past.index = 1;
  EXPECT_FALSE(Load(still, past).ok);
}

TEST(JxlReader, OrientationIsAppliedOnceAndOnlyWhenAsked) {
  if (!HaveJxlTools()) GTEST_SKIP() << "libjxl's tools are not installed";
  testsupport::TempDir dir;
  struct Case {
    int orientation;
    const char* back;  // ImageMagick's operations from upright to stored
  } cases[] = {{6, "-rotate 270"}, {3, "-rotate 180"}, {8, "-rotate 90"}, {2, "-flop"}, {7, "-transverse"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    // cjxl takes the orientation of a JPEG's EXIF block into the code stream.
    const std::string jxl = Cjxl(dir, JpegWithOrientation(dir, c.orientation), "", "o.jxl");
    const Rgba16 shown = Djxl(jxl, dir.File("ref"));  // djxl always turns it
    LoadOptions o;
    o.upright = true;
    TIOParams params;
    const Rgba upright = Load(jxl, o, &params);
    EXPECT_EQ(Difference(upright, shown), "");
    EXPECT_EQ(params.ExifOrientation, 1);
    EXPECT_EQ(params.Width, upright.width);

    const Rgba stored = Load(jxl, {}, &params);
    EXPECT_EQ(params.ExifOrientation, c.orientation);
    EXPECT_EQ(params.Width, 23);
    const std::string back = dir.File("back.png");
    ASSERT_EQ(RunCommand("/usr/bin/convert -quiet " + Quote(dir.File("ref-djxl.png")) + " " + c.back + " " + Quote(back))
                  .exitCode,
              0);
    EXPECT_EQ(Difference(stored, Read16(back, dir.File("back"))), "");
  }
}

TEST(JxlReader, DamagedFilesFailCleanly) {
  if (!HaveJxlTools()) GTEST_SKIP() << "libjxl's tools are not installed";
  testsupport::TempDir dir;
  const std::string rgba = WriteRgbaPng(dir.File("rgba.png"), dir.File("rgba.ppm"), 40, 30);
  std::vector<std::string> files = {Cjxl(dir, rgba, "-d 1", "lossy.jxl"), Cjxl(dir, rgba, "-d 0", "lossless.jxl"),
                                    Cjxl(dir, JpegWithOrientation(dir, 6), "", "jpeg.jxl")};
  ExpectEveryCutFails(files, ioJXL, 1);

  // Headers claiming more than 100 bytes can hold fail before any pixel is
  // allocated.
  struct Lie {
    const char* name;
    uint32_t w, h;
  } lies[] = {{"100000 x 100000", 100000, 100000}, {"30000 x 30000", 30000, 30000}, {"1 x 1000000000", 1, 1000000000}};
  for (const Lie& l : lies) {
    TIEBitmap bitmap;
    EXPECT_FALSE(LoadBytes(LyingHeader(l.w, l.h, 100), ioJXL, bitmap)) << l.name;
    EXPECT_TRUE(bitmap.IsEmpty()) << l.name;
  }
}

TEST(JxlReader, IsRegisteredAsLoadable) {
  EXPECT_TRUE(IsLoadableFile("photo.jxl"));
  EXPECT_NE(IEStreamReaderFor(ioJXL), nullptr);
}

}  // namespace
