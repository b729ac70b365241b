// Shared by the WebP and JPEG XL reader tests: a load through the front into
// plain RGBA samples, the same from a PNG the format's own decoder wrote, and
// the pictures the encoders start from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ieformats.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "testsupport.h"

namespace webpjxlcheck {

using testsupport::Quote;
using testsupport::RunCommand;

// Red, green, blue, alpha, top row first.
struct Rgba {
  bool ok = false;
  int width = 0, height = 0;
  bool hasAlpha = false;
  std::vector<uint8_t> samples;
};

struct LoadOptions {
  int index = 0;
  bool upright = false;
  bool native = false;
  bool fileStorage = false;  // pixels in a temporary file, one row mapped at a time
};

// The file through the load front; params gets the record it filled.
inline Rgba Load(const std::string& path, const LoadOptions& o = {}, TIOParams* paramsOut = nullptr) {
  TIEBitmap bitmap;
  if (o.fileStorage) bitmap.SetMemoryThreshold(1);
  TIOParams params;
  params.SetImageIndex(o.index);
  params.SetEnableAdjustOrientation(o.upright);
  params.NativePixelFormat = o.native;
  Rgba r;
  r.ok = bitmap.Read(path, &params);
  if (paramsOut) *paramsOut = params;
  if (!r.ok) return r;
  r.width = bitmap.Width();
  r.height = bitmap.Height();
  TIEBitmap* alpha = bitmap.AlphaChannelOrNull();
  r.hasAlpha = alpha != nullptr;
  const bool grey = bitmap.PixelFormat() == ie8g;
  EXPECT_TRUE(grey || bitmap.PixelFormat() == ie24RGB);
  for (int y = 0; y < r.height; ++y) {
    const uint8_t* p = bitmap.Scanline(y);
    std::vector<uint8_t> row(p, p + (grey ? 1 : 3) * static_cast<size_t>(r.width));
    const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
    for (int x = 0; x < r.width; ++x) {
      if (grey) r.samples.insert(r.samples.end(), {row[x], row[x], row[x]});
      else r.samples.insert(r.samples.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
      r.samples.push_back(a ? a[x] : 255);
    }
  }
  return r;
}

// Any picture file ImageMagick reads (frame 0), as RGBA without colour
// management.
inline Rgba ReadWithImageMagick(const std::string& path, const std::string& scratch) {
  Rgba r;
  auto size = RunCommand("/usr/bin/convert -quiet " + Quote(path + "[0]") + " -format '%w %h' info:");
  if (size.exitCode != 0 || std::sscanf(size.output.c_str(), "%d %d", &r.width, &r.height) != 2) return r;
  const std::string raw = scratch + ".rgba";
  if (RunCommand("/usr/bin/convert -quiet " + Quote(path + "[0]") + " -depth 8 rgba:" + Quote(raw)).exitCode != 0) return r;
  r.samples = testsupport::ReadFileBytes(raw);
  r.ok = r.samples.size() == static_cast<size_t>(r.width) * r.height * 4;
  return r;
}

// The first place two pictures differ, or "" when they are the same.
inline std::string Difference(const Rgba& got, const Rgba& want, bool compareAlpha = true) {
  if (!got.ok || !want.ok) return got.ok ? "no reference" : "not loaded";
  if (got.width != want.width || got.height != want.height)
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", want " +
           std::to_string(want.width) + "x" + std::to_string(want.height);
  for (size_t i = 0; i < got.samples.size(); ++i) {
    if (i % 4 == 3 && !compareAlpha) continue;
    if (got.samples[i] != want.samples[i]) {
      const size_t px = i / 4;
      return "pixel (" + std::to_string(px % got.width) + ", " + std::to_string(px / got.width) + ") sample " +
             std::to_string(i % 4) + ": " + std::to_string(got.samples[i]) + ", want " +
             std::to_string(want.samples[i]);
    }
  }
  return "";
}

// Writes a colourful PPM of w x h (seed shifts the pattern).
inline std::string WritePpm(const std::string& path, int w, int h, int seed = 0) {
  std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> v(head.begin(), head.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      v.insert(v.end(), {uint8_t(x * 7 + seed * 20), uint8_t(y * 5 + seed * 3), uint8_t((x * y + seed * 40) % 256)});
  testsupport::WriteFileBytes(path, v);
  return path;
}

// A PAM with alpha (a ramp, and a transparent corner) or a PGM, from the
// same pattern.
inline std::string WritePam(const std::string& path, int w, int h, bool alpha) {
  std::string head = alpha ? "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                                 "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                           : "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> v(head.begin(), head.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!alpha) {
        v.push_back(uint8_t(x * 3 + y * 2));
        continue;
      }
      v.insert(v.end(), {uint8_t(x * 7), uint8_t(y * 5), uint8_t((x * y) % 256)});
      v.push_back(x < 6 && y < 6 ? 0 : uint8_t(255 - y * 4));
    }
  testsupport::WriteFileBytes(path, v);
  return path;
}

// The same with a ramp of alpha and fully transparent corner, as PNG.
inline std::string WriteRgbaPng(const std::string& path, const std::string& scratchPpm, int w, int h) {
  WritePpm(scratchPpm, w, h);
  auto r = RunCommand("/usr/bin/convert " + Quote(scratchPpm) + " '(' -size " + std::to_string(w) + "x" +
                      std::to_string(h) + " gradient:white-black -fill black -draw 'rectangle 0,0 5,5' ')' " +
                      "-alpha off -compose copy_opacity -composite " + Quote(path));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return path;
}

// Every prefix length worth trying of a file: the first bytes one by one,
// then spread over the rest.
inline std::vector<size_t> CutPoints(size_t size) {
  std::vector<size_t> cuts;
  for (size_t n = 0; n < size && n < 40; ++n) cuts.push_back(n);
  for (size_t n = 40; n < size; n += std::max<size_t>(1, size / 37)) cuts.push_back(n);
  if (size > 0) cuts.push_back(size - 1);
  return cuts;
}

// Loads bytes through one reader of the front; false when it fails.
inline bool LoadBytes(const std::vector<uint8_t>& bytes, int32_t type, TIEBitmap& bitmap) {
  TIEMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEImageIO io(&bitmap);
  return io.LoadFromStreamFormat(stream, type);
}

// Each file loads whole, and every cut of it fails to load and counts at
// most maxFrames frames.
inline void ExpectEveryCutFails(const std::vector<std::string>& files, int32_t type, int32_t maxFrames) {
  for (const std::string& file : files) {
    const std::vector<uint8_t> whole = testsupport::ReadFileBytes(file);
    TIEBitmap full;
    ASSERT_TRUE(LoadBytes(whole, type, full)) << file;
    for (size_t cut : CutPoints(whole.size())) {
      const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
      TIEBitmap bitmap;
      EXPECT_FALSE(LoadBytes(part, type, bitmap)) << file << " cut at " << cut;
      TIEMemoryStream stream(part.data(), static_cast<int64_t>(part.size()));
      EXPECT_LE(CountStreamFrames(stream, type), maxFrames) << file << " cut at " << cut;
    }
  }
}

// Ten 60 x 40 frames of an orange square moving over blue, as PNG files
// named stem0.png to stem9.png. Most of their pixels are shared, so encoders
// store only the changed rectangles and a reader must put them together.
inline std::vector<std::string> MovingSquareFrames(const std::string& stem) {
  std::vector<std::string> frames;
  for (int i = 0; i < 10; ++i) {
    const std::string png = stem + std::to_string(i) + ".png";
    auto r = RunCommand("/usr/bin/convert -size 60x40 xc:'rgb(30,120,200)' -fill 'rgb(250," + std::to_string(i * 25) +
                        ",0)' -draw 'rectangle " + std::to_string(i * 5) + ",10 " + std::to_string(i * 5 + 8) +
                        ",20' " + Quote(png));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    frames.push_back(png);
  }
  return frames;
}

// The files as arguments of a command line, each after a blank.
inline std::string QuotedList(const std::vector<std::string>& files) {
  std::string list;
  for (const std::string& f : files) list += " " + Quote(f);
  return list;
}

// Each frame of anim loads as the file want[i] shows (opaque: without an
// alpha channel), the record counting them all; the frame past the last
// does not load.
inline void ExpectFrames(const std::string& anim, const std::vector<std::string>& want, const std::string& scratch,
                         bool opaque = false) {
  const int n = static_cast<int>(want.size());
  EXPECT_EQ(CountFileFrames(anim), n);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    LoadOptions o;
    o.index = i;
    TIOParams params;
    const Rgba got = Load(anim, o, &params);
    EXPECT_EQ(params.ImageCount(), n);
    if (opaque) {
      EXPECT_FALSE(got.hasAlpha);
    }
    EXPECT_EQ(Difference(got, ReadWithImageMagick(want[static_cast<size_t>(i)], scratch)), "");
  }
  // Backwards, each frame is decoded afresh rather than from the one before.
  for (int i = n - 1; i >= 0; --i) {
    SCOPED_TRACE("backwards, frame " + std::to_string(i));
    LoadOptions o;
    o.index = i;
    EXPECT_EQ(Difference(Load(anim, o), ReadWithImageMagick(want[static_cast<size_t>(i)], scratch)), "");
  }
  LoadOptions past;
  past.index = n;
  EXPECT_FALSE(Load(anim, past).ok);
}

}  // namespace webpjxlcheck
