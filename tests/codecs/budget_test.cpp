// Pixel budgets in every reader: a picture over the budget and a file whose
// frames together are over theirs fail before anything is decoded, saying
// why; at the budget they load.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ieformats.h"
#include "ieglobal.h"
#include "ieparams.h"
#include "testsupport.h"

namespace {

using testsupport::DataPath;
using testsupport::Quote;
using testsupport::RunCommand;
using testsupport::TempDir;

struct TBudgetGuard {
  int64_t saved = IEGlobalSettings().MaxPixels;
  explicit TBudgetGuard(int64_t budget) { IEGlobalSettings().MaxPixels = budget; }
  ~TBudgetGuard() { IEGlobalSettings().MaxPixels = saved; }
};

struct TLoad {
  bool ok = false;
  TIOParams params;
  int width = 0, height = 0;
};

TLoad Load(const std::string& path, int frame = 0) {
  TLoad r;
  TIEBitmap bitmap;
  r.params.SetImageIndex(frame);
  r.ok = bitmap.Read(path, &r.params);
  r.width = bitmap.Width();
  r.height = bitmap.Height();
  return r;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Files made by the formats' own tools from a picture of ours.
std::string Made(const TempDir& dir, const std::string& name, const std::string& command) {
  const std::string out = dir.File(name);
  auto r = RunCommand(command + " " + Quote(out));
  EXPECT_EQ(r.exitCode, 0) << command << ": " << r.output;
  return out;
}

TEST(PixelBudget, EveryReaderRefusesAPictureOverIt) {
  TempDir dir;
  const std::string ppm = DataPath("tiff/rgb.ppm");
  struct TCase {
    const char* name;
    std::string path;
    int64_t share;  // the part of the budget the reader's library leaves a picture
  };
  const TCase cases[] = {
      {"BMP", DataPath("bmp/argb32.bmp"), 1},
      {"GIF", DataPath("gif/plasma.gif"), 1},
      {"JPEG", DataPath("jpeg/base.jpg"), 1},
      {"PCX", DataPath("pcx/im256.pcx"), 1},
      {"PNG", DataPath("png/rgb16.png"), 1},
      {"TGA", DataPath("tga/cmap.tga"), 1},
      {"TIFF", DataPath("tiff/rgb-tiled.tif"), 1},
      {"ICO", DataPath("ico/png256.ico"), 1},
      {"PNM", ppm, 1},
      {"HEIF", DataPath("heif/rotated-irot-exif6.heic"), 1},
      {"WebP", Made(dir, "still.webp", "cwebp -quiet " + Quote(ppm) + " -o"), 1},
      {"JPEG XL", Made(dir, "still.jxl", "cjxl --quiet " + Quote(ppm)), 4},
      {"JPEG 2000", Made(dir, "still.jp2", "opj_compress -n 2 -i " + Quote(ppm) + " -o"), 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TLoad whole = Load(c.path);
    ASSERT_TRUE(whole.ok) << c.path;
    const int64_t pixels = int64_t(whole.width) * whole.height;
    {
      const TBudgetGuard guard(pixels * c.share - 1);
      const TLoad refused = Load(c.path);
      EXPECT_FALSE(refused.ok);
      EXPECT_TRUE(Contains(refused.params.LoadError, " is " + std::to_string(pixels) + " pixels, more than the budget"))
          << refused.params.LoadError;
      EXPECT_TRUE(Contains(refused.params.LoadError, "--max-pixels")) << refused.params.LoadError;
    }
    const TBudgetGuard guard(pixels * c.share);
    const TLoad loaded = Load(c.path);
    EXPECT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.params.LoadError, "");
  }
}

void Put16(std::vector<uint8_t>& v, uint32_t x) { v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8)}); }
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
}

// An icon file of `entries` entries that all point at the same PNG.
std::string IconOfOnePng(const TempDir& dir, const std::string& png, int entries) {
  const std::vector<uint8_t> picture = testsupport::ReadFileBytes(png);
  std::vector<uint8_t> v;
  Put16(v, 0);
  Put16(v, 1);
  Put16(v, entries);
  for (int i = 0; i < entries; ++i) {
    v.insert(v.end(), {0, 0, 0, 0});  // 256 x 256 as the directory says; the PNG tells
    Put16(v, 1);
    Put16(v, 32);
    Put32(v, static_cast<uint32_t>(picture.size()));
    Put32(v, static_cast<uint32_t>(6 + 16 * entries));
  }
  v.insert(v.end(), picture.begin(), picture.end());
  testsupport::WriteFileBytes(dir.File("same.ico"), v);
  return dir.File("same.ico");
}

// A DCX file of `pages` pages that all point at the same PCX page.
std::string DcxOfOnePage(const TempDir& dir, const std::string& pcx, int pages) {
  const std::vector<uint8_t> page = testsupport::ReadFileBytes(pcx);
  std::vector<uint8_t> v;
  Put32(v, 0x3ADE68B1u);
  for (int i = 0; i < pages; ++i) Put32(v, static_cast<uint32_t>(4 + 4 * pages + 4));
  Put32(v, 0);
  v.insert(v.end(), page.begin(), page.end());
  testsupport::WriteFileBytes(dir.File("same.dcx"), v);
  return dir.File("same.dcx");
}

// anim12.gif twice over: 24 frames on a 40 x 30 screen, a kilobyte. A file
// that small gets four pictures' worth; its frames need 24 canvases, so a
// budget of six canvases lets every frame load and one pixel less refuses them
// all.
TEST(PixelBudget, FramesOfAFileShareOne) {
  TempDir dir;
  const std::string twelve = Quote(DataPath("gif/anim12.gif"));
  const std::string gif = Made(dir, "anim24.gif", "/usr/bin/convert " + twelve + " " + twelve);
  const std::string g4 = DataPath("tiff/bw-g4.tif");
  std::string pages = "tiffcp";
  for (int i = 0; i < 8; ++i) pages += " " + Quote(g4);
  struct TCase {
    const char* name;
    std::string path;
  };
  const TCase cases[] = {
      {"GIF", gif},
      {"WebP", Made(dir, "anim.webp", "gif2webp -quiet " + Quote(gif) + " -o")},
      {"JPEG XL", Made(dir, "anim.jxl", "cjxl --quiet " + Quote(gif))},
      {"TIFF pages", Made(dir, "pages.tif", pages)},
      {"ICO entries", IconOfOnePng(dir, DataPath("png/rgb16.png"), 8)},
      {"DCX pages", DcxOfOnePage(dir, DataPath("pcx/im256.pcx"), 8)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TLoad first = Load(c.path);
    ASSERT_TRUE(first.ok) << c.path;
    const int frames = first.params.ImageCount();
    ASSERT_GE(frames, 8);
    ASSERT_EQ(frames % 4, 0);
    const int64_t all = int64_t(first.width) * first.height * frames;
    {
      const TBudgetGuard guard(all / 4 - 1);
      for (int k : {0, 1, frames - 1}) {
        const TLoad refused = Load(c.path, k);
        EXPECT_FALSE(refused.ok) << "frame " << k;
        EXPECT_TRUE(Contains(refused.params.LoadError,
                             "its " + std::to_string(frames) + " frames come to " + std::to_string(all) + " pixels"))
            << refused.params.LoadError;
      }
    }
    const TBudgetGuard guard(all / 4);
    for (int k = 0; k < frames; ++k) EXPECT_TRUE(Load(c.path, k).ok) << "frame " << k;
  }
}

// Counting frames reads headers only: a file refused for its frames still
// counts them all.
TEST(PixelBudget, CountingIgnoresTheBudget) {
  const TBudgetGuard guard(1);
  EXPECT_EQ(CountFileFrames(DataPath("gif/anim12.gif")), 12);
  EXPECT_FALSE(Load(DataPath("gif/anim12.gif")).ok);
}

}  // namespace
