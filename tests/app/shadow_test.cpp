// The drop shadow's picture: the product table, one blur pass against values
// worked out by hand, and the whole shadow of small shapes.
#include "shadow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TShadowShape FullShape(int w, int h) {
  TShadowShape s;
  s.Width = w;
  s.Height = h;
  s.Inside.assign(static_cast<size_t>(w) * h, 1);
  return s;
}

int AlphaAt(const TShadowPicture& p, int x, int y) { return p.Alpha[static_cast<size_t>(y) * p.Width + x]; }

TEST(ShadowPicture, ProductTable) {
  struct Case {
    int i, j, out;
  } cases[] = {
      {0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {128, 255, 128}, {254, 254, 253},
      // The shadow colour's channels at alpha 140.
      {74, 140, 40}, {121, 140, 66}, {161, 140, 88}, {74, 1, 0},
  };
  const TShadowTable& t = ShadowTable();
  for (const Case& c : cases) EXPECT_EQ(t[c.i][c.j], c.out) << c.i << " x " << c.j;
}

// Worked by hand, left to right and top to bottom; the first row reads itself
// (clamped above) and the pixels already written in it, every later row reads
// the blurred row above and, on the last row, itself again.
TEST(ShadowPicture, BlurPassIsInPlaceAndClamped) {
  std::vector<uint8_t> grey = {
      0, 0,   0,   0,  //
      0, 200, 100, 0,  //
      0, 0,   0,   0,  //
  };
  ShadowBlurPass(grey.data(), 4, 3, 1);
  const std::vector<uint8_t> expected = {
      50, 37, 59, 39,  //
      21, 27, 19, 24,  //
      12, 13, 16, 14,  //
  };
  EXPECT_EQ(grey, expected);

  // A radius past the picture clamps every read to the edges.
  std::vector<uint8_t> one = {100};
  ShadowBlurPass(one.data(), 1, 1, 3);
  EXPECT_EQ(one[0], 100);
}

TEST(ShadowPicture, SmallWindowIsTheThreePassesWithTheShapeCleared) {
  // A 6 x 4 window whose top-left pixel lies outside its shape, like a
  // rounded corner.
  TShadowShape shape = FullShape(6, 4);
  shape.Inside[0] = 0;
  TShadowPicture pic;
  ASSERT_TRUE(BuildShadowAlpha(shape, pic));
  ASSERT_EQ(pic.Width, 6 + 32);
  ASSERT_EQ(pic.Height, 4 + 32);

  // The same by the steps: the shape white at (16, 16), radius 1, 2, 3.
  std::vector<uint8_t> grey(static_cast<size_t>(pic.Width) * pic.Height, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      if (shape.Inside[static_cast<size_t>(y) * 6 + x]) grey[static_cast<size_t>(y + 16) * pic.Width + x + 16] = 255;
  for (int r = 1; r <= 3; ++r) ShadowBlurPass(grey.data(), pic.Width, pic.Height, r);
  for (int y = 0; y < pic.Height; ++y) {
    for (int x = 0; x < pic.Width; ++x) {
      const bool inside = x >= 16 && x < 22 && y >= 16 && y < 20 && shape.Inside[static_cast<size_t>(y - 16) * 6 + x - 16];
      EXPECT_EQ(AlphaAt(pic, x, y), inside ? 0 : grey[static_cast<size_t>(y) * pic.Width + x]) << x << "," << y;
    }
  }
  // The corner outside the shape casts none itself but catches the rim.
  EXPECT_GT(AlphaAt(pic, 16, 16), 0);
}

TEST(ShadowPicture, RimAroundAWindow) {
  TShadowPicture pic;
  ASSERT_TRUE(BuildShadowAlpha(FullShape(40, 30), pic));
  // Transparent under the window.
  for (int y = 16; y < 46; ++y)
    for (int x = 16; x < 56; ++x) ASSERT_EQ(AlphaAt(pic, x, y), 0) << x << "," << y;

  // Above the window the rim is 1 + 2 + 3 = 6 pixels. The passes read rows
  // they have already blurred, so the rim trails further sideways (13 pixels)
  // and downward (to the picture's edge, faint there).
  const int cx = 16 + 20, cy = 16 + 15;
  EXPECT_EQ(AlphaAt(pic, cx, 16 - 7), 0);
  for (int y = 16 - 6; y < 16; ++y) EXPECT_GT(AlphaAt(pic, cx, y), 0) << y;
  EXPECT_EQ(AlphaAt(pic, 15 - 13, cy), 0);
  EXPECT_GT(AlphaAt(pic, 16 - 13, cy), 0);
  EXPECT_GT(AlphaAt(pic, 56 + 12, cy), 0);
  EXPECT_EQ(AlphaAt(pic, 56 + 13, cy), 0);
  for (int y = 46; y < pic.Height; ++y) EXPECT_GT(AlphaAt(pic, cx, y), 0) << y;
  EXPECT_LE(AlphaAt(pic, cx, pic.Height - 1), 3);
  // Darkest next to the window.
  EXPECT_GT(AlphaAt(pic, cx, 15), AlphaAt(pic, cx, 12));
}

TEST(ShadowPicture, ColourPremultipliedByAlpha) {
  TShadowPicture pic;
  ASSERT_TRUE(BuildShadowAlpha(FullShape(8, 8), pic));
  RecolourShadow(pic, kShadowColour);
  ASSERT_EQ(pic.Pixels.size(), pic.Alpha.size());
  const TShadowTable& t = ShadowTable();
  bool sawRim = false;
  for (size_t i = 0; i < pic.Alpha.size(); ++i) {
    const uint8_t a = pic.Alpha[i];
    ASSERT_EQ(pic.Pixels[i], uint32_t(a) << 24 | uint32_t(t[74][a]) << 16 | uint32_t(t[121][a]) << 8 | t[161][a]);
    sawRim = sawRim || a > 0;
  }
  EXPECT_TRUE(sawRim);

  // A new colour keeps the alpha.
  const std::vector<uint8_t> alpha = pic.Alpha;
  RecolourShadow(pic, 0x0000FF);  // red
  EXPECT_EQ(pic.Alpha, alpha);
  for (size_t i = 0; i < pic.Alpha.size(); ++i) ASSERT_EQ(pic.Pixels[i], uint32_t(alpha[i]) * 0x01010000u);
}

TEST(ShadowPicture, RefusesBadShapes) {
  TShadowShape mismatched = FullShape(4, 4);
  mismatched.Inside.pop_back();
  TShadowShape tooWide;
  tooWide.Width = kShadowMaxSide + 1;
  tooWide.Height = 1;
  tooWide.Inside.assign(static_cast<size_t>(tooWide.Width), 1);
  struct Case {
    const char* name;
    TShadowShape shape;
  } cases[] = {
      {"empty", TShadowShape()}, {"zero height", FullShape(5, 0)}, {"negative", {-3, 2, {}}},
      {"mask of the wrong size", mismatched}, {"too wide", tooWide},
  };
  for (const Case& c : cases) {
    TShadowPicture pic;
    pic.Width = 7;
    EXPECT_FALSE(BuildShadowAlpha(c.shape, pic)) << c.name;
    EXPECT_EQ(pic.Width, 0) << c.name;
    EXPECT_TRUE(pic.Alpha.empty()) << c.name;
  }
}

}  // namespace
