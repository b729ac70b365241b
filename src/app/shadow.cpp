/*
 * Builds a soft drop shadow around a shape mask and colours it. BuildShadowAlpha paints the mask
 * into a grey plane with a margin on every side, blurs it three times, then clears the shape's own
 * pixels, so only the rim outside the shape keeps any alpha. Pixels stays zero until
 * RecolourShadow fills it from Alpha and a colour, using the shared product table built once.
 */
#include "shadow.h"

#include <algorithm>
#include <cstddef>

namespace {

TShadowTable MakeTable() {
  TShadowTable t{};
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) t[i][j] = static_cast<uint8_t>(i * j / 255);
  return t;
}

}  // namespace

const TShadowTable& ShadowTable() {
  static const TShadowTable table = MakeTable();
  return table;
}

// Works in place, row by row from the top, so the upper neighbours a pixel reads already hold this
// pass's values.
void ShadowBlurPass(uint8_t* grey, int width, int height, int radius) {
  if (grey == nullptr || width <= 0 || height <= 0 || radius < 0) return;
  const auto clampX = [width](int x) { return std::clamp(x, 0, width - 1); };
  const auto clampY = [height](int y) { return std::clamp(y, 0, height - 1); };
  const auto w = static_cast<size_t>(width);
  for (int y = 0; y < height; ++y) {
    const uint8_t* above = grey + static_cast<size_t>(clampY(y - radius)) * w;
    const uint8_t* below = grey + static_cast<size_t>(clampY(y + radius)) * w;
    uint8_t* row = grey + static_cast<size_t>(y) * w;
    for (int x = 0; x < width; ++x) {
      const int left = clampX(x - radius), right = clampX(x + radius);
      // The four corners radius away, clamped to the edges, are averaged with truncation: 255 +
      // 255 + 0 + 0 gives 127.
      row[x] = static_cast<uint8_t>((above[left] + above[right] + below[left] + below[right]) >> 2);
    }
  }
}

bool BuildShadowAlpha(const TShadowShape& shape, TShadowPicture& picture) {
  picture = TShadowPicture();
  if (shape.Width <= 0 || shape.Height <= 0 || shape.Width > kShadowMaxSide || shape.Height > kShadowMaxSide)
    return false;
  const auto sw = static_cast<size_t>(shape.Width), sh = static_cast<size_t>(shape.Height);
  // The mask is one byte per pixel, row by row; any nonzero byte is inside the shape.
  if (shape.Inside.size() != sw * sh) return false;

  // Sides are at most kShadowMaxSide + 32, so the products fit easily.
  const int width = shape.Width + 2 * kShadowMargin, height = shape.Height + 2 * kShadowMargin;
  const auto w = static_cast<size_t>(width);
  std::vector<uint8_t> grey(w * static_cast<size_t>(height), 0);
  const auto paintShape = [&](uint8_t value) {
    for (size_t y = 0; y < sh; ++y) {
      const uint8_t* in = shape.Inside.data() + y * sw;
      uint8_t* out = grey.data() + (y + kShadowMargin) * w + kShadowMargin;
      for (size_t x = 0; x < sw; ++x)
        if (in[x] != 0) out[x] = value;
    }
  };
  paintShape(255);
  // Radii 1, 2 and 3 spread the edge further out with each pass.
  for (int radius = 1; radius <= 3; ++radius) ShadowBlurPass(grey.data(), width, height, radius);
  // Only the rim outside the shape remains.
  paintShape(0);

  picture.Width = width;
  picture.Height = height;
  picture.Alpha = std::move(grey);
  picture.Pixels.assign(picture.Alpha.size(), 0);
  return true;
}

void RecolourShadow(TShadowPicture& picture, uint32_t colour) {
  const TShadowTable& t = ShadowTable();
  // The colour's low byte is red, as 0x00BBGGRR; each pixel comes out as alpha, red, green, blue
  // from the high byte down, scaled by alpha: red 0x000000FF at alpha 128 gives 0x80800000.
  const uint8_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
  // Resizing lets this run on a picture whose Pixels was emptied or never set.
  picture.Pixels.resize(picture.Alpha.size());
  for (size_t i = 0; i < picture.Alpha.size(); ++i) {
    const uint8_t a = picture.Alpha[i];
    picture.Pixels[i] = uint32_t(a) << 24 | uint32_t(t[red][a]) << 16 | uint32_t(t[green][a]) << 8 | t[blue][a];
  }
}
