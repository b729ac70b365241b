// The picture of a window's drop shadow: the window's shape, blurred into a
// soft rim, the shape itself cleared, coloured and premultiplied. Plain code;
// the shadow window only shows the result.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// The shadow picture is larger than its window by this many pixels on every
// side; the window's shape sits at (kShadowMargin, kShadowMargin) in it.
inline constexpr int kShadowMargin = 16;

// The colour of the shadows, as a Windows colour value 0x00BBGGRR:
// red 74, green 121, blue 161.
inline constexpr uint32_t kShadowColour = 10582346;

// Largest window side the shadow accepts; larger windows get none.
inline constexpr int kShadowMaxSide = 16384;

// entry [i][j] = i * j div 255: a channel scaled by an alpha, for
// premultiplying. Filled once for the process.
using TShadowTable = std::array<std::array<uint8_t, 256>, 256>;
const TShadowTable& ShadowTable();

// A window's shape: Width x Height bytes, rows top down, nonzero inside.
struct TShadowShape {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Inside;
};

// The shadow of one window. Alpha is the grey picture the blur leaves (0
// under the window); Pixels the coloured picture, premultiplied ARGB as
// 0xAARRGGBB words, rows top down.
struct TShadowPicture {
  int Width = 0;   // window width + 2 * kShadowMargin
  int Height = 0;  // window height + 2 * kShadowMargin
  std::vector<uint8_t> Alpha;
  std::vector<uint32_t> Pixels;
};

// One blur pass of radius `radius` over a grey picture, in place: row by row
// from the top, pixel by pixel from the left, each pixel becomes the sum of
// the four pixels at (x -/+ radius, y -/+ radius) shifted right by 2, with
// coordinates clamped to the picture. Rows above the current one are read
// already blurred: the pass leans downward on purpose.
void ShadowBlurPass(uint8_t* grey, int width, int height, int radius);

// The grey shadow of a shape: the shape white on black at the margin, blurred
// with radius 1, 2 and 3, the shape cleared again. False (and `picture`
// emptied) for a shape that is empty, inconsistent or larger than
// kShadowMaxSide on a side.
bool BuildShadowAlpha(const TShadowShape& shape, TShadowPicture& picture);

// Colours the picture from its alpha: each channel of `colour` (0x00BBGGRR)
// premultiplied by the pixel's alpha through ShadowTable. The alpha is kept,
// so a new colour needs no new blur.
void RecolourShadow(TShadowPicture& picture, uint32_t colour);
