// A tiny hand-made DNG for the camera raw tests: an uncompressed RGGB Bayer
// mosaic in one strip, an identity colour matrix and an as-shot white
// balance. LibRaw wants at least 22 pixels on each side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rawdng {

struct TDngLayout {
  int width = 32, height = 24;
  int bits = 16;  // 8 or 16
  int orientation = 1;
};

// The sensor value at (x, y): each of the four Bayer sites its own ramp.
inline int Sample(int x, int y, int white) {
  const int site = (y % 2) * 2 + (x % 2);
  switch (site) {
    case 0: return (x * 37 + y * 11) % white;                 // red
    case 3: return (x * 13 + y * 7) % white;                  // blue
    default: return (x * 5 + y * 29 + site * 101) % white;  // greens
  }
}

inline std::vector<uint8_t> BuildDng(const TDngLayout& s) {
  constexpr int kWhite12 = 4095;
  std::vector<uint8_t> data;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const int v = Sample(x, y, kWhite12);
      if (s.bits == 16) data.insert(data.end(), {uint8_t(v), uint8_t(v >> 8)});
      else data.push_back(uint8_t(v * 255 / kWhite12));
    }
  if (data.size() & 1) data.push_back(0);

  struct TEntry {
    uint16_t tag, type;
    std::vector<uint8_t> bytes;  // little-endian values
    uint32_t count;
  };
  auto shorts = [](std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> b;
    for (uint32_t x : v) b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8)});
    return b;
  };
  auto longs = [](std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> b;
    for (uint32_t x : v) b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
    return b;
  };
  auto text = [](const std::string& t) { return std::vector<uint8_t>(t.c_str(), t.c_str() + t.size() + 1); };
  const uint32_t white = s.bits == 16 ? kWhite12 : 255;
  // Header, directory, its long values, then the pixels, as cameras lay
  // them out: a file cut short loses pixels first.
  constexpr uint32_t kEntries = 22;
  const uint32_t ifd = 8, extra = ifd + 2 + 12 * kEntries + 4;
  const uint32_t extraBytes = 8 + 13 + 1 + 9 * 8 + 3 * 8;
  const uint32_t dataOffset = extra + extraBytes;
  std::vector<TEntry> e = {
      {254, 4, longs({0}), 1},
      {256, 4, longs({uint32_t(s.width)}), 1},
      {257, 4, longs({uint32_t(s.height)}), 1},
      {258, 3, shorts({uint32_t(s.bits)}), 1},
      {259, 3, shorts({1}), 1},
      {262, 3, shorts({32803}), 1},  // colour filter array
      {271, 2, text("Velmora"), 8},
      {272, 2, text("Test"), 5},
      {273, 4, longs({dataOffset}), 1},
      {274, 3, shorts({uint32_t(s.orientation)}), 1},
      {277, 3, shorts({1}), 1},
      {278, 4, longs({uint32_t(s.height)}), 1},
      {279, 4, longs({uint32_t(s.width * s.height * s.bits / 8)}), 1},
      {284, 3, shorts({1}), 1},
      {33421, 3, shorts({2, 2}), 2},
      {33422, 1, {0, 1, 1, 2}, 4},  // R G / G B
      {50706, 1, {1, 4, 0, 0}, 4},  // DNG 1.4
      {50708, 2, text("Velmora Test"), 13},
      {50717, 4, longs({white}), 1},
      {50721, 10, longs({10000, 10000, 0, 10000, 0, 10000, 0, 10000, 10000, 10000, 0, 10000, 0, 10000, 0, 10000,
                         10000, 10000}),
       9},
      {50728, 5, longs({1, 2, 1, 1, 2, 3}), 3},  // as-shot neutral
      {50778, 3, shorts({21}), 1},               // D65
  };
  std::vector<uint8_t> f = {'I', 'I', 42, 0, uint8_t(ifd), 0, 0, 0};
  std::vector<uint8_t> tail;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f.push_back(uint8_t(v >> (8 * i)));
  };
  put(static_cast<uint32_t>(e.size()), 2);
  for (const TEntry& x : e) {
    put(x.tag, 2);
    put(x.type, 2);
    put(x.count, 4);
    if (x.bytes.size() <= 4) {
      std::vector<uint8_t> v = x.bytes;
      v.resize(4);
      f.insert(f.end(), v.begin(), v.end());
    } else {
      put(extra + static_cast<uint32_t>(tail.size()), 4);
      tail.insert(tail.end(), x.bytes.begin(), x.bytes.end());
      if (tail.size() & 1) tail.push_back(0);
    }
  }
  put(0, 4);
  f.insert(f.end(), tail.begin(), tail.end());
  f.resize(dataOffset);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

}  // namespace rawdng
