// A photo-like JPEG for the benchmarks that decode photos: smooth light, a
// horizon, a round shape and fine grain, different for every index, so the
// decoder and encoder do real work. Quality 90.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

inline void WritePhoto(const std::string& path, int index, int width = 4000, int height = 3000) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  jpeg_stdio_dest(&c, f);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(width) * 3);
  uint32_t seed = 0x9E3779B9u * uint32_t(index + 1);
  const int horizon = height / 2 + (index * 97) % 600 - 300;
  const int cx = 600 + (index * 331) % 2800, cy = 500 + (index * 211) % 1200, r2 = 400 * 400;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = int(seed >> 27) - 16;
      int r, g, b;
      if (y < horizon) {
        r = 90 + y * 100 / height + x * 40 / width;
        g = 140 + y * 60 / height;
        b = 220 - y * 50 / height;
      } else {
        const int wave = ((x / 13 + y / 7 + index) % 9) * 4;
        r = 40 + wave;
        g = 90 + (y - horizon) * 80 / height + wave;
        b = 50 + wave;
      }
      const int dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy < r2) {
        r = 240;
        g = 200 - (dx * dx + dy * dy) * 60 / r2;
        b = 90;
      }
      auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      row[size_t(x) * 3] = clamp(r + grain);
      row[size_t(x) * 3 + 1] = clamp(g + grain);
      row[size_t(x) * 3 + 2] = clamp(b + grain);
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}
