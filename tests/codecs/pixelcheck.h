// Pixel access and reference pictures shared by the reader tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "testsupport.h"

namespace pixelcheck {

// A load through the front: whether it worked, the picture and the record.
struct Loaded {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParams params;
};

// Loads bytes through the reader of one format after setup has prepared the
// parameter record.
inline void LoadAs(const std::vector<uint8_t>& bytes, int32_t type, Loaded& out,
                   const std::function<void(TIOParams&)>& setup = {}) {
  TIEMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEImageIO io(&out.bitmap);
  if (setup) setup(io.Params());
  out.ok = io.LoadFromStreamFormat(s, type);
  out.params = io.Params();
}

// The colour at (x, y) of an ie24RGB bitmap.
inline TRGB PixelAt(TIEBitmap& b, int x, int y) {
  const uint8_t* p = b.Scanline(y) + 3 * x;
  return TRGB{p[0], p[1], p[2]};
}

// Red, green, blue and alpha of every pixel of a 1-bit, grey or RGB bitmap,
// top row first.
inline std::vector<uint8_t> Canonical(TIEBitmap& b) {
  std::vector<uint8_t> v;
  TIEBitmap* alpha = b.AlphaChannelOrNull();
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const uint8_t* row = b.Scanline(y);
      uint8_t r = 0, g = 0, bl = 0;
      switch (b.PixelFormat()) {
        case ie1g: r = g = bl = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0; break;
        case ie8g: r = g = bl = row[x]; break;
        default: bl = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2]; break;
      }
      v.insert(v.end(), {r, g, bl, alpha ? alpha->Scanline(y)[x] : uint8_t(255)});
    }
  return v;
}

inline std::string Describe(TRGB c) {
  std::ostringstream s;
  s << "(r " << int(c.r) << ", g " << int(c.g) << ", b " << int(c.b) << ")";
  return s.str();
}

// A binary PPM (P6) or PGM (P5) of maximum 255: size and samples.
struct Netpbm {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> samples;
};

inline Netpbm ReadNetpbm(const std::string& path) {
  std::vector<uint8_t> f = testsupport::ReadFileBytes(path);
  Netpbm n;
  std::istringstream head(std::string(f.begin(), f.begin() + std::min<size_t>(f.size(), 40)));
  std::string magic;
  int maxValue = 0;
  head >> magic >> n.width >> n.height >> maxValue;
  n.channels = magic == "P6" ? 3 : 1;
  const size_t bytes = static_cast<size_t>(n.width) * n.height * n.channels;
  if (bytes <= f.size()) n.samples.assign(f.end() - static_cast<std::ptrdiff_t>(bytes), f.end());
  return n;
}

}  // namespace pixelcheck
