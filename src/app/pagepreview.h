// The page miniature of the page preview: where the first picture lands on
// the page, the page drawn one pixel per point, and where the preview window
// opens beside the main window. No toolkit here; the window only shows the
// result.
#pragma once

#include <cstdint>

#include "pagegeom.h"

class TIEBitmap;

// The margin field's centimetres in tenths, as the main window hands them to
// the page preview: Round(cm x 10), ties to even, held to 0..1000.
int32_t MarginTenths(double cm);

// Margin in points for a margin in tenths of a centimetre, the form the main
// window hands over (1 cm arrives as 10 and gives 28, as in the conversion).
// Negative tenths count as 0.
int32_t PreviewMarginPoints(int32_t tenths);

struct TPreviewLayout {
  int32_t PageWidth = 1, PageHeight = 1;  // points = pixels of the miniature
  bool HasPicture = false;                // false: the page stays blank white
  TImagePlace Place;                      // the picture's size and place, when HasPicture
};

// Lays out a picture of pictureWidth x pictureHeight pixels (0 x 0: none, the
// list is empty or the picture unreadable) on a page of the width and height
// fields' size with margin `marginTenths` at grid position `position` (outside
// 0..8 places like 8), the same way the conversion does. Page sides are held
// to the fields' range 1..10000. When the margins leave no area inside them
// the conversion refuses to run, and the preview shows the blank page.
TPreviewLayout PagePreviewLayout(int32_t pageWidth, int32_t pageHeight, int32_t marginTenths, int position,
                                 int32_t pictureWidth, int32_t pictureHeight);

// Draws the miniature into `page` (ie24RGB, PageWidth x PageHeight, white):
// the picture, when there is one, scaled to its placed size with rfTriangle
// and blended by its alpha channel onto the white page. `picture` may be null
// or empty; it is only read. Returns the layout used. When memory runs out
// the page is left empty (0 x 0); exceptions of the resampler pass through.
TPreviewLayout RenderPreviewPage(TIEBitmap* picture, int32_t pageWidth, int32_t pageHeight, int32_t marginTenths,
                                 int position, TIEBitmap& page);

// Width of the page preview window; the main window keeps 450 pixels of free
// screen beside itself for it (its width and some room for the shadow).
inline constexpr int kPagePreviewWidth = 434;
inline constexpr int kPagePreviewRoom = 450;

// Left edge of the page preview: right of the main window when 450 pixels of
// screen remain there, else left of it when 450 remain there, else flush with
// the screen's right side less 450. Edges are screen coordinates; the rule is
// applied relative to the screen's own left edge so that it holds on a
// screen that does not start at 0.
int32_t PagePreviewLeft(int32_t screenLeft, int32_t screenWidth, int32_t mainLeft, int32_t mainWidth);
