// The camera raw reader on tiny hand-made DNG files: its pixels against
// LibRaw's own tool (dcraw_emu -w), orientation, half-size development,
// the record's fields, and damaged or lying files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ieformats.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "rawdng.h"
#include "pixelcheck.h"
#include "testsupport.h"

namespace {

using rawdng::BuildDng;
using rawdng::TDngLayout;
using testsupport::Quote;
using testsupport::RunCommand;

using pixelcheck::Loaded;

// Decodes the bytes as ioRAW through pixelcheck::LoadAs. A need with zero width leaves SizeNeeded
// unset, so the full size is asked for. Otherwise the callback ignores both of its arguments and
// always answers need.
void Load(const std::vector<uint8_t>& bytes, Loaded& out, bool upright = true, TIESize need = {}) {
  pixelcheck::LoadAs(bytes, ioRAW, out, [&](TIOParams& p) {
    p.SetEnableAdjustOrientation(upright);
    if (need.Width > 0) p.SizeNeeded = [need](int32_t, int32_t) { return need; };
  });
}

// A decoded PPM. Width and height stay 0 and rgb stays empty when the header isn't "P6" with a
// maxval of 255.
struct TPpm {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// A binary 8-bit PPM as dcraw_emu writes it.
TPpm ReadPpm(const std::string& path) {
  TPpm p;
  const std::vector<uint8_t> f = testsupport::ReadFileBytes(path);
  size_t at = 0;
  // Skips whitespace, then collects one run of non-space bytes. It returns what it collected and
  // yields nothing once the bytes run out.
  auto token = [&] {
    while (at < f.size() && std::isspace(f[at])) ++at;
    std::string t;
    while (at < f.size() && !std::isspace(f[at])) t += static_cast<char>(f[at++]);
    return t;
  };
  if (token() != "P6") return p;
  p.width = std::stoi(token());
  p.height = std::stoi(token());
  if (token() != "255") return p;
  // A single whitespace byte follows the maxval, hence at + 1. The rest is the samples, row after
  // row, as R,G,B.
  p.rgb.assign(f.begin() + static_cast<std::ptrdiff_t>(at + 1), f.end());
  return p;
}

// Flattens the bitmap into the PPM's packed order. Each scanline pixel is read as B,G,R and
// written reversed, so the bytes 10,20,30 become 30,20,10, with no row padding.
std::vector<uint8_t> Rgb(TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const uint8_t* p = b.Scanline(y) + 3 * x;
      v.insert(v.end(), {p[2], p[1], p[0]});
    }
  return v;
}

bool HaveDcrawEmu() { return testsupport::HaveTool("dcraw_emu"); }

}  // namespace

// Each case builds a DNG, develops it with dcraw_emu (-w uses the camera's white balance), and
// then requires the reader's pixels to match byte for byte.
TEST(RawReader, MatchesDcrawEmu) {
  if (!HaveDcrawEmu()) GTEST_SKIP() << "dcraw_emu not installed";
  struct Case {
    const char* name;
    // Width, height, sample bits and orientation of the hand-made file.
    TDngLayout layout;
    bool upright;
    TIESize need;         // asked for; 0 = full size
    const char* options;  // dcraw_emu's besides -w
    // The size and reduction the reader must produce. Half size is used only when half of the
    // stored size still covers need, so 48x32 asked for 25x16 stays full at 48x32. An odd 47x33
    // halves to 23x16. For orientation 8, need is given upright, so 16x24 is half of 32x48.
    int width, height, reduction;
  } cases[] = {
      {"16-bit", {32, 24, 16, 1}, true, {}, "", 32, 24, 1},
      {"8-bit", {32, 24, 8, 1}, true, {}, "", 32, 24, 1},
      {"odd size", {33, 25, 16, 1}, true, {}, "", 33, 25, 1},
      {"turned a quarter, upright", {32, 24, 16, 6}, true, {}, "", 24, 32, 1},
      {"turned a quarter, as stored", {32, 24, 16, 6}, false, {}, "-t 0", 32, 24, 1},
      {"upside down", {32, 24, 16, 3}, true, {}, "", 32, 24, 1},
      {"half is enough", {48, 32, 16, 1}, true, {24, 16}, "-h", 24, 16, 2},
      {"half is one pixel short", {48, 32, 16, 1}, true, {25, 16}, "", 48, 32, 1},
      {"half of an upright picture", {48, 32, 16, 8}, true, {16, 24}, "-h", 16, 24, 2},
      {"half of an odd size", {47, 33, 16, 1}, true, {23, 16}, "-h", 23, 16, 2},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> dng = BuildDng(c.layout);
    // Both files are overwritten for each case.
    const std::string file = dir.File("in.dng"), ref = dir.File("ref.ppm");
    testsupport::WriteFileBytes(file, dng);
    // "-t 0" keeps dcraw_emu from turning the picture, to match upright = false. -Z names the
    // output file.
    const auto r = RunCommand(std::string("dcraw_emu -w ") + c.options + " -Z " + Quote(ref) + " " + Quote(file));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const TPpm want = ReadPpm(ref);
    Loaded l;
    Load(dng, l, c.upright, c.need);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.bitmap.Width(), c.width);
    EXPECT_EQ(l.bitmap.Height(), c.height);
    EXPECT_EQ(l.params.ReductionUsed, c.reduction);
    // Checking the reference's size too tells a wrong size in dcraw_emu's output from one in ours.
    ASSERT_EQ(want.width, c.width);
    ASSERT_EQ(want.height, c.height);
    EXPECT_TRUE(Rgb(l.bitmap) == want.rgb);
    // The full size as it stands, whatever was decoded.
    const bool turned = c.upright && c.layout.orientation >= 5;
    EXPECT_EQ(l.params.FullSize.Width, turned ? c.layout.height : c.layout.width);
    EXPECT_EQ(l.params.FullSize.Height, turned ? c.layout.width : c.layout.height);
  }
}

TEST(RawReader, RecordFields) {
  Loaded l;
  Load(BuildDng({32, 24, 16, 1}), l);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.params.Width, 32);
  EXPECT_EQ(l.params.OriginalWidth, 32);
  EXPECT_EQ(l.params.OriginalHeight, 24);
  // The 16-bit source still comes out as 8 bits in each of 3 samples.
  EXPECT_EQ(l.params.BitsPerSample, 8);
  EXPECT_EQ(l.params.SamplesPerPixel, 3);
  EXPECT_EQ(l.params.ImageCount(), 1);
  EXPECT_EQ(l.bitmap.PixelFormat(), ie24RGB);
  EXPECT_FALSE(l.bitmap.HasAlphaChannel());
}

TEST(RawReader, DamagedAndLyingFilesFail) {
  const std::vector<uint8_t> good = BuildDng({32, 24, 16, 1});
  // Copies the good file and overwrites bytes starting at the given offset.
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> v = good;
    for (size_t i = 0; i < bytes.size(); ++i) v[at + i] = bytes[i];
    return v;
  };
  // The directory's entries are 12 bytes from +2.
  const size_t ifd = 8;
  // Offset of the value field of entry index: 8 + 2 + 12 * index + 8, so entry 1 is at 30. The
  // bytes 0x60,0xEA,0,0 are read little-endian as 60000.
  auto entryValue = [&](int index) { return ifd + 2 + 12 * size_t(index) + 8; };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"not a raw file", std::vector<uint8_t>(4000, 0x55)},
      {"60000 x 60000 in a small file", [&] {
         std::vector<uint8_t> v = patched(entryValue(1), {0x60, 0xEA, 0, 0});
         // Copies entry 1's value into entry 2 as well, so both sides claim 60000.
         for (size_t i = 0; i < 4; ++i) v[entryValue(2) + i] = v[entryValue(1) + i];
         return v;
       }()},
      {"width 60000 in a small file", patched(entryValue(1), {0x60, 0xEA, 0, 0})},
      {"strip beyond the end", patched(entryValue(8), {0xFF, 0xFF, 0xFF, 0x7F})},
      {"strip ends past the end", patched(entryValue(8), {0x00, 0x04, 0, 0})},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
  };
  for (const Case& c : cases) {
    Loaded l;
    Load(c.bytes, l);
    EXPECT_FALSE(l.ok) << c.what;
  }
}

TEST(RawReader, FilesCutShortFail) {
  const std::vector<uint8_t> full = BuildDng({32, 24, 16, 1});
  Loaded whole;
  Load(full, whole);
  ASSERT_TRUE(whole.ok);
  // Steps by 13 through the first 400 bytes, where the header and directory lie, and by 97 after
  // that. The loop starts at an empty file and stops before the full length, so every load here
  // gets a strict prefix.
  for (size_t n = 0; n < full.size(); n += n < 400 ? 13 : 97) {
    Loaded l;
    Load(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)), l);
    EXPECT_FALSE(l.ok) << "cut at " << n;
  }
}

TEST(RawReader, LoadsThroughReadByExtension) {
  testsupport::TempDir dir;
  const std::string path = dir.File("photo.dng");
  testsupport::WriteFileBytes(path, BuildDng({32, 24, 16, 6}));
  TIEBitmap bitmap;
  TIOParams params;
  params.SetEnableAdjustOrientation(true);
  // Goes through the path-based read, which picks the reader from the file rather than from an
  // explicit type. Orientation 6 with adjustment on gives 24x32.
  ASSERT_TRUE(bitmap.Read(path, &params));
  EXPECT_EQ(params.FileType, ioRAW);
  EXPECT_EQ(bitmap.Width(), 24);
  EXPECT_EQ(bitmap.Height(), 32);
  EXPECT_EQ(DetectFileFormat(path, 2), ioRAW);
  EXPECT_EQ(CountFileFrames(path), 1);
}
