// The WebP reader: still pictures made by cwebp against dwebp's decoding of
// the same files, animations made by img2webp against their source frames,
// the EXIF orientation, the frame count, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "webpjxlcheck.h"

namespace {

using namespace webpjxlcheck;

// Each of the five tools must be found by testsupport::HaveTool; the first missing one returns
// false, and every test that needs them then skips instead of failing.
bool HaveWebpTools() {
  for (const char* tool : {"cwebp", "dwebp", "img2webp", "webpmux", "/usr/bin/convert"})
    if (!testsupport::HaveTool(tool)) return false;
  return true;
}

// dwebp's decoding of a file, through the PNG it writes.
Rgba Dwebp(const std::string& webp, const std::string& scratch) {
  // The PNG sits beside the scratch name so the reference decoding goes through ImageMagick, the
  // same reader the source images use.
  const std::string png = scratch + "-dwebp.png";
  auto r = RunCommand("dwebp -quiet " + Quote(webp) + " -o " + Quote(png));
  // A failing dwebp gives a default-constructed Rgba rather than stopping the test, so the
  // mismatch shows up in the caller's Difference check.
  if (r.exitCode != 0) return Rgba{};
  return ReadWithImageMagick(png, scratch);
}

// Options are pasted in unquoted so one string can carry several flags, such as "-q 50
// -sharp_yuv".
std::string Cwebp(const testsupport::TempDir& dir, const std::string& source, const std::string& options,
                  const std::string& name) {
  const std::string out = dir.File(name);
  auto r = RunCommand("cwebp -quiet " + options + " " + Quote(source) + " -o " + Quote(out));
  // A failed encode is recorded but the output path is still returned, so the caller's later
  // checks run and report against it.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return out;
}

// A little-endian TIFF structure with one Orientation entry, as the EXIF
// chunk carries it.
std::vector<uint8_t> ExifWithOrientation(int orientation, bool withIdentifier) {
  std::vector<uint8_t> v;
  if (withIdentifier) v = {'E', 'x', 'i', 'f', 0, 0};
  // Bytes: "II" and 42 mark little-endian TIFF; the first IFD is at offset 8, counted from the
  // TIFF start, so the optional six-byte identifier does not move it; one entry with tag 0x0112
  // (Orientation), type 3 (SHORT), count 1, value in its low byte; then a zero next-IFD offset.
  const std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                     static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
  v.insert(v.end(), tiff.begin(), tiff.end());
  return v;
}

TEST(WebpReader, StillPicturesEqualDwebp) {
  if (!HaveWebpTools()) GTEST_SKIP() << "libwebp's tools are not installed";
  testsupport::TempDir dir;
  const std::string rgb = WritePpm(dir.File("rgb.ppm"), 97, 61);
  const std::string rgba = WriteRgbaPng(dir.File("rgba.png"), dir.File("rgba.ppm"), 97, 61);
  const std::string one = WritePpm(dir.File("one.ppm"), 1, 1, 3);
  const std::string column = WritePpm(dir.File("column.ppm"), 1, 37, 5);
  // fileStorage is copied into LoadOptions, so the same encodings are read through both load paths
  // and must give the same pixels.
  struct Case {
    const char* name;
    std::string source;
    const char* options;
    bool alpha, lossless, fileStorage;
  } cases[] = {
      {"lossy.webp", rgb, "-q 80", false, false, false},
      {"lossy-file-storage.webp", rgb, "-q 80", false, false, true},
      {"lossy-sharp-yuv.webp", rgb, "-q 50 -sharp_yuv", false, false, false},
      {"lossless.webp", rgb, "-lossless", false, true, false},
      {"lossless-file-storage.webp", rgb, "-lossless", false, true, true},
      {"lossy-alpha.webp", rgba, "-q 70", true, false, false},
      {"lossy-alpha-file-storage.webp", rgba, "-q 70", true, false, true},
      {"lossless-alpha-exact.webp", rgba, "-lossless -exact", true, true, false},
      {"lossless-alpha.webp", rgba, "-lossless", true, false, false},
      {"one-pixel.webp", one, "-q 90", false, false, false},
      {"one-column-lossless.webp", column, "-lossless", false, true, false},
  };
  // Every case, lossy or not, must match dwebp's decoding exactly, and it must report one image
  // with three or four samples according to alpha.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string webp = Cwebp(dir, c.source, c.options, c.name);
    LoadOptions o;
    o.fileStorage = c.fileStorage;
    TIOParams params;
    const Rgba got = Load(webp, o, &params);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.hasAlpha, c.alpha);
    EXPECT_EQ(params.SamplesPerPixel, c.alpha ? 4 : 3);
    EXPECT_EQ(params.ImageCount(), 1);
    EXPECT_EQ(params.FileType, ioWEBP);
    EXPECT_EQ(params.DpiX(), 300);
    EXPECT_EQ(Difference(got, Dwebp(webp, dir.File("ref"))), "");
    // Lossless is lossless: the source comes back (-exact keeps the colour
    // under transparent pixels, which cwebp otherwise may change).
    if (c.lossless) {
      EXPECT_EQ(Difference(got, ReadWithImageMagick(c.source, dir.File("src"))), "");
    }
  }
}

TEST(WebpReader, AnimationFramesAreTheCompositedCanvas) {
  if (!HaveWebpTools()) GTEST_SKIP() << "libwebp's tools are not installed";
  testsupport::TempDir dir;
  // The frames are encoded with -lossless so each decoded frame can be compared with its source
  // frame.
  const std::vector<std::string> sources = MovingSquareFrames(dir.File("f"));
  const std::string anim = dir.File("anim.webp");
  auto r = RunCommand("img2webp -lossless" + QuotedList(sources) + " -o " + Quote(anim));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ExpectFrames(anim, sources, dir.File("src"), true);

  // A still picture counts one frame.
  const std::string still = Cwebp(dir, sources[0], "-q 80", "still.webp");
  EXPECT_EQ(CountFileFrames(still), 1);
  LoadOptions past;
  // A still picture has only index 0, so asking for index 1 must fail rather than repeat the first
  // frame.
  past.index = 1;
  EXPECT_FALSE(Load(still, past).ok);
}

// A document of every frame reads them in order: each load goes on from the
// frame before instead of compositing the animation from its start again
// (libwebp's steps show in the progress reports below 100 %).
TEST(WebpReader, FramesReadInOrderAreCompositedOnce) {
  if (!HaveWebpTools()) GTEST_SKIP() << "libwebp's tools are not installed";
  testsupport::TempDir dir;
  const std::vector<std::string> sources = MovingSquareFrames(dir.File("f"));
  const std::string anim = dir.File("anim.webp");
  ASSERT_EQ(RunCommand("img2webp -lossless" + QuotedList(sources) + " -o " + Quote(anim)).exitCode, 0);
  // Each call reads into a fresh bitmap with fresh params, so any carrying on from the previous
  // frame must be kept by the reader outside both.
  auto stepsBefore100 = [&](int index) {
    TIEBitmap bitmap;
    int steps = 0;
    bitmap.SetOnProgress([&](void*, int percent) { steps += percent < 100 ? 1 : 0; });
    TIOParams params;
    params.SetImageIndex(index);
    EXPECT_TRUE(bitmap.Read(anim, &params)) << "frame " << index;
    return steps;
  };
  // Reading frames 0 to 9 in order, no load reports progress below 100, because each one builds on
  // the frame before.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(stepsBefore100(i), 0) << "frame " << i;
  EXPECT_EQ(stepsBefore100(5), 5);  // back to an earlier frame: from the start
  // Frame 6, right after frame 5, again goes on from the frame before, with no reports below 100.
  EXPECT_EQ(stepsBefore100(6), 0);
}

TEST(WebpReader, ExifOrientationTurnsThePictureWhenAsked) {
  if (!HaveWebpTools()) GTEST_SKIP() << "libwebp's tools are not installed";
  testsupport::TempDir dir;
  const std::string rgba = WriteRgbaPng(dir.File("rgba.png"), dir.File("rgba.ppm"), 31, 17);
  const std::string plain = Cwebp(dir, rgba, "-lossless -exact", "plain.webp");
  const Rgba stored = Load(plain);
  ASSERT_TRUE(stored.ok);
  struct Case {
    int orientation;
    bool identifier;  // the chunk starts with "Exif\0\0"
    const char* turn;  // ImageMagick's operations that make the stored picture upright
  } cases[] = {{6, false, "-rotate 90"}, {3, true, "-rotate 180"}, {8, false, "-rotate 270"},
               {2, false, "-flop"}, {5, true, "-transpose"}, {1, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    // The same two file names are overwritten on every pass; webpmux builds each o.webp from the
    // untouched plain.webp.
    const std::string exif = dir.File("exif.bin"), webp = dir.File("o.webp");
    testsupport::WriteFileBytes(exif, ExifWithOrientation(c.orientation, c.identifier));
    auto r = RunCommand("webpmux -set exif " + Quote(exif) + " " + Quote(plain) + " -o " + Quote(webp));
    ASSERT_EQ(r.exitCode, 0) << r.output;

    TIOParams params;
    // Without upright the pixels stay as stored, and the orientation from the chunk is only
    // reported.
    EXPECT_EQ(Difference(Load(webp, {}, &params), stored), "");
    EXPECT_EQ(params.ExifOrientation, c.orientation);

    LoadOptions o;
    o.upright = true;
    const Rgba upright = Load(webp, o, &params);
    const std::string want = dir.File("want.png");
    ASSERT_EQ(RunCommand("dwebp -quiet " + Quote(plain) + " -o " + Quote(dir.File("ref-dwebp.png"))).exitCode, 0);
    // The expected picture is dwebp's decoding of plain.webp turned by ImageMagick, for example
    // "-rotate 90" for orientation 6.
    ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(dir.File("ref-dwebp.png")) + " " + c.turn + " " + Quote(want))
                  .exitCode,
              0);
    EXPECT_EQ(Difference(upright, ReadWithImageMagick(want, dir.File("want"))), "");
    EXPECT_TRUE(upright.hasAlpha);
    // Once turned, the picture is reported as upright (1), and the width in params follows the
    // turned picture: for orientations 5, 6 and 8 the 31 x 17 source reads as 17 wide.
    EXPECT_EQ(params.ExifOrientation, 1);
    EXPECT_EQ(params.Width, upright.width);
  }
}

TEST(WebpReader, DamagedFilesFailCleanly) {
  if (!HaveWebpTools()) GTEST_SKIP() << "libwebp's tools are not installed";
  testsupport::TempDir dir;
  const std::string rgb = WritePpm(dir.File("rgb.ppm"), 40, 30);
  const std::string rgba = WriteRgbaPng(dir.File("rgba.png"), dir.File("rgba.ppm"), 40, 30);
  std::vector<std::string> files = {Cwebp(dir, rgb, "-q 80", "lossy.webp"),
                                    Cwebp(dir, rgba, "-lossless", "lossless-alpha.webp"),
                                    Cwebp(dir, rgba, "-q 80", "lossy-alpha.webp")};
  const std::string anim = dir.File("anim.webp");
  // One animation mixes a lossy frame without alpha and a lossless frame with alpha, so cuts land
  // in both kinds of frame data.
  ASSERT_EQ(RunCommand("img2webp -lossy " + Quote(rgb) + " -lossless " + Quote(rgba) + " -o " + Quote(anim)).exitCode, 0);
  files.push_back(anim);
  ExpectEveryCutFails(files, ioWEBP, 2);

  // A VP8X header claiming a canvas of 16777216 x 16777216 (and one of
  // 30000 x 30000) over a 100-byte file fails before any pixel is allocated.
  struct Lie {
    const char* name;
    uint32_t w, h;
  } lies[] = {{"16777216 x 16777216", 1u << 24, 1u << 24}, {"30000 x 30000", 30000, 30000}};
  for (const Lie& l : lies) {
    // RIFF size 92 is the 100-byte file less the eight bytes of "RIFF" and the size field; the
    // VP8X payload is 10 bytes: a flags byte, three reserved bytes, then width and height.
    std::vector<uint8_t> v = {'R', 'I', 'F', 'F', 92, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
                              0x02, 0, 0, 0};  // animation flag
    // Width and height are stored minus one in three little-endian bytes: 1 << 24 becomes
    // 16777215, bytes FF FF FF, the largest a header can hold; 30000 becomes 29999, bytes 2F 75
    // 00.
    for (uint32_t x : {l.w - 1, l.h - 1})
      for (int i = 0; i < 3; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    // The ANIM payload of 6 zero bytes is a background colour and a loop count; no frame chunk
    // follows.
    const std::vector<uint8_t> anim = {'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    v.insert(v.end(), anim.begin(), anim.end());
    // Zero-padding to 100 bytes makes the file match the RIFF size, so only the claimed canvas is
    // out of proportion.
    v.resize(100, 0);
    TIEBitmap bitmap;
    EXPECT_FALSE(LoadBytes(v, ioWEBP, bitmap)) << l.name;
    // A failed load must also leave the bitmap empty, with nothing partly filled in.
    EXPECT_TRUE(bitmap.IsEmpty()) << l.name;
  }
}

TEST(WebpReader, IsRegisteredAsLoadable) {
  // The extension is given in upper case, so the match must not depend on case.
  EXPECT_TRUE(IsLoadableFile("photo.WEBP"));
  EXPECT_NE(IEStreamReaderFor(ioWEBP), nullptr);
}

}  // namespace
