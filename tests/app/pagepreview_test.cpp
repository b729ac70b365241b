/*
 * Checks the print preview: the margin field in tenths of a centimetre, the picture's layout on
 * the preview page, rendering that page into a 24-bit bitmap without alpha, and where the preview
 * window opens. The expected places follow the same margin, fitting and position rules as the page
 * geometry cases. Rendered pages are read back through the helpers below, and every pixel outside
 * the placed picture must stay white.
 */
#include "pagepreview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "iebitmap.h"

namespace {

// Tenths are the centimetres times ten, rounded to even and held to 0 through 1000. So 0.25 gives
// 2.5, then 2, and 0.75 gives 8. Negatives and NaN give 0.
TEST(PagePreview, MarginFieldInTenths) {
  struct Case {
    double cm;
    int32_t tenths;
  } cases[] = {{0, 0}, {0.5, 5}, {1, 10}, {0.25, 2}, {0.75, 8}, {10, 100}, {-1, 0}, {1e9, 1000}};
  for (const Case& c : cases) EXPECT_EQ(MarginTenths(c.cm), c.tenths) << c.cm;
  EXPECT_EQ(MarginTenths(std::nan("")), 0);
}

TEST(PagePreview, MarginInTenthsMatchesTheConversion) {
  struct Case {
    int32_t tenths, points;
  } cases[] = {{0, 0}, {5, 14}, {10, 28}, {15, 43}, {25, 71}, {100, 283}, {-10, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(PreviewMarginPoints(c.tenths), c.points) << c.tenths;
    if (c.tenths >= 0) {
      EXPECT_EQ(PreviewMarginPoints(c.tenths), MarginPoints(c.tenths / 10.0)) << c.tenths;
    }
  }
}

// An empty list is a 0 x 0 picture. Margins that leave no area give a blank page, as does an area
// of exactly zero: 56 less 2 x 28 is 0. Page sides are held to 1 through 10000 first, so a 5 x 5
// picture shrinks to 1 x 1.
TEST(PagePreview, Layout) {
  struct Case {
    const char* name;
    int32_t pageW, pageH, tenths;
    int position;
    int32_t picW, picH;
    TPreviewLayout expected;
  } cases[] = {
      {"empty list: blank page of the page size", 595, 842, 10, 8, 0, 0, {595, 842, false, {}}},
      {"100 x 100 on A4, margin 1 cm, bottom right", 595, 842, 10, 8, 100, 100, {595, 842, true, {100, 100, 467, 714}}},
      {"top left", 595, 842, 10, 0, 100, 100, {595, 842, true, {100, 100, 28, 28}}},
      {"centre", 595, 842, 10, 4, 100, 100, {595, 842, true, {100, 100, 247, 371}}},
      {"no selection places like bottom right", 595, 842, 10, -1, 100, 100, {595, 842, true, {100, 100, 467, 714}}},
      {"large picture shrinks to the area", 595, 842, 0, 4, 3000, 2000, {595, 842, true, {595, 397, 0, 222}}},
      {"margins leave no area: blank page", 50, 50, 10, 4, 100, 100, {50, 50, false, {}}},
      {"margins leave exactly nothing", 56, 300, 10, 4, 10, 10, {56, 300, false, {}}},
      {"page sides held to the fields' range", 0, 20000, 0, 0, 5, 5, {1, 10000, true, {1, 1, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TPreviewLayout l = PagePreviewLayout(c.pageW, c.pageH, c.tenths, c.position, c.picW, c.picH);
    EXPECT_EQ(l.PageWidth, c.expected.PageWidth);
    EXPECT_EQ(l.PageHeight, c.expected.PageHeight);
    ASSERT_EQ(l.HasPicture, c.expected.HasPicture);
    if (!l.HasPicture) continue;
    EXPECT_EQ(l.Place.Width, c.expected.Place.Width);
    EXPECT_EQ(l.Place.Height, c.expected.Place.Height);
    EXPECT_EQ(l.Place.X, c.expected.Place.X);
    EXPECT_EQ(l.Place.Y, c.expected.Place.Y);
  }
}

// The page pixel at (x, y) as 0x00BBGGRR.
uint32_t PagePixel(TIEBitmap& page, int x, int y) {
  const uint8_t* p = page.Scanline(y) + x * 3;
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Compares only the three low bytes, each within the tolerance.
bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  return true;
}

// Every pixel outside the rectangle is white.
void ExpectWhiteOutside(TIEBitmap& page, int x0, int y0, int w, int h) {
  // A zero-sized rectangle excludes nothing, so the whole page must be white.
  int wrong = 0;
  for (int y = 0; y < page.Height(); ++y)
    for (int x = 0; x < page.Width(); ++x) {
      const bool inside = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
      if (!inside && PagePixel(page, x, y) != 0xFFFFFF) ++wrong;
    }
  EXPECT_EQ(wrong, 0) << "pixels of the border that are not white";
}

TEST(PagePreview, EmptyListGivesAWhitePageOfThePageSize) {
  // A null pointer and an empty bitmap both count as an empty list. Deleting at the end of each
  // pass frees the new bitmap and does nothing for null.
  for (TIEBitmap* none : {static_cast<TIEBitmap*>(nullptr), new TIEBitmap()}) {
    TIEBitmap page;
    const TPreviewLayout l = RenderPreviewPage(none, 595, 842, 10, 4, page);
    EXPECT_FALSE(l.HasPicture);
    ASSERT_EQ(page.Width(), 595);
    ASSERT_EQ(page.Height(), 842);
    EXPECT_EQ(page.PixelFormat(), ie24RGB);
    EXPECT_FALSE(page.HasAlphaChannel());
    ExpectWhiteOutside(page, 0, 0, 0, 0);
    delete none;
  }
}

TEST(PagePreview, PictureLandsAtItsPlace) {
  struct Case {
    const char* name;
    int w, h;
    TIEPixelFormat format;
    uint32_t colour;  // 0x00BBGGRR, for ie24RGB
    int alpha;        // 255: no alpha channel
    int tenths, position;
    int x, y, placedW, placedH;
    uint32_t expected;
    int tolerance;
  } cases[] = {
      {"kept size, bottom right of A4 with 1 cm", 100, 100, ie24RGB, 0x0000FF, 255, 10, 8, 467, 714, 100, 100, 0x0000FF, 0},
      {"shrunk with the triangle filter", 1000, 500, ie24RGB, 0x00FF00, 255, 0, 4, 0, 272, 595, 298, 0x00FF00, 1},
      {"black and white picture", 40, 30, ie1g, 0, 255, 5, 0, 14, 14, 40, 30, 0x000000, 0},
      {"half transparent black blends onto white", 20, 20, ie24RGB, 0x000000, 128, 0, 0, 0, 0, 20, 20, 0x7F7F7F, 0},
  };
  // The filtered case shrinks 1000 x 500 to 595 x 297.5, rounded to 298 and placed at (842 - 298)
  // / 2 = 272. Alpha 128 over white gives 127 in each channel.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap picture;
    if (c.format == ie24RGB)
      ASSERT_TRUE(picture.AllocateFilled(c.w, c.h, c.colour, uint8_t(c.alpha)));
    else
      ASSERT_TRUE(picture.Allocate(c.w, c.h, c.format));  // zero: black
    TIEBitmap page;
    const TPreviewLayout l = RenderPreviewPage(&picture, 595, 842, c.tenths, c.position, page);
    ASSERT_TRUE(l.HasPicture);
    EXPECT_EQ(l.Place.X, c.x);
    EXPECT_EQ(l.Place.Y, c.y);
    EXPECT_EQ(l.Place.Width, c.placedW);
    EXPECT_EQ(l.Place.Height, c.placedH);
    ASSERT_EQ(page.Width(), 595);
    ASSERT_EQ(page.Height(), 842);
    EXPECT_FALSE(page.HasAlphaChannel());
    for (auto [px, py] : {std::pair{c.x, c.y}, std::pair{c.x + c.placedW - 1, c.y + c.placedH - 1},
                          std::pair{c.x + c.placedW / 2, c.y + c.placedH / 2}})
      EXPECT_TRUE(Near(PagePixel(page, px, py), c.expected, c.tolerance))
          << px << "," << py << ": " << std::hex << PagePixel(page, px, py);
    ExpectWhiteOutside(page, c.x, c.y, c.placedW, c.placedH);
    // The cached picture is only read.
    EXPECT_EQ(picture.Width(), c.w);
    EXPECT_EQ(picture.Height(), c.h);
  }
}

TEST(PagePreview, MarginsWithoutRoomGiveABlankPage) {
  TIEBitmap picture;
  ASSERT_TRUE(picture.AllocateFilled(30, 30, 0));
  TIEBitmap page;
  const TPreviewLayout l = RenderPreviewPage(&picture, 50, 50, 10, 4, page);
  EXPECT_FALSE(l.HasPicture);
  ASSERT_EQ(page.Width(), 50);
  ASSERT_EQ(page.Height(), 50);
  ExpectWhiteOutside(page, 0, 0, 0, 0);
}

// The window opens at the main window's right edge when 450 remain to the screen's right.
// Otherwise, if the main window's left edge is at least 450 in, it opens at that edge less 434, so
// 689 gives 255. Failing both, it ends at the screen's right edge: 1024 - 450 = 574.
TEST(PagePreview, WindowOpensBesideTheMainWindow) {
  struct Case {
    const char* name;
    int32_t screenLeft, screenWidth, mainLeft, mainWidth, left;
  } cases[] = {
      {"no room either side of a 1024 screen", 0, 1024, 0, 782, 574},
      {"room on the right", 0, 1920, 100, 782, 882},
      {"exactly 450 on the right", 0, 1232, 0, 782, 782},
      {"449 on the right, room on the left", 0, 1920, 689, 782, 255},
      {"left edge exactly 450", 0, 1300, 450, 782, 16},
      {"second screen to the right of the first", 1920, 1024, 1920, 782, 2494},
      {"second screen, room on the right", 1920, 1920, 2020, 782, 2802},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PagePreviewLeft(c.screenLeft, c.screenWidth, c.mainLeft, c.mainWidth), c.left) << c.name;
}

}  // namespace
