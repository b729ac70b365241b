#include "pagepreview.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "iebitmap.h"
#include "ieconvert.h"
#include "ieresample.h"

namespace {

// The width and height fields' range: no page of the window is larger.
constexpr int32_t kMaxPageSide = 10000;

constexpr uint32_t kWhite = 0x00FFFFFF;

// Copies picture rows into the page at (x, y), blending by alpha onto the
// page's white. Both are ie24RGB; the picture lies inside the page.
void PutPicture(TIEBitmap& picture, TIEBitmap* alpha, TIEBitmap& page, int x, int y) {
  const int w = picture.Width(), h = picture.Height();
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (int r = 0; r < h; ++r) {
    // Under file storage a Scanline pointer lives until the next call on the
    // same bitmap, so the row is taken out first.
    const uint8_t* s = picture.Scanline(r);
    if (!s) return;
    std::copy(s, s + row.size(), row.begin());
    if (alpha) {
      const uint8_t* a = alpha->Scanline(r);
      if (!a) return;
      for (int c = 0; c < w; ++c)
        for (int k = 0; k < 3; ++k) {
          uint8_t& v = row[static_cast<size_t>(c) * 3 + k];
          v = static_cast<uint8_t>((v * a[c] + 255 * (255 - a[c]) + 127) / 255);
        }
    }
    uint8_t* d = page.Scanline(y + r);
    if (!d) return;
    std::copy(row.begin(), row.end(), d + static_cast<size_t>(x) * 3);
  }
}

}  // namespace

int32_t MarginTenths(double cm) {
  if (!(cm > 0)) return 0;  // also NaN
  return static_cast<int32_t>(std::min<int64_t>(RoundEven(static_cast<long double>(cm) * 10), 1000));
}

int32_t PreviewMarginPoints(int32_t tenths) {
  // The tenths times 7.2 is the centimetres times 72, with the same factor as
  // the conversion's margin.
  const long double points = static_cast<long double>(std::max<int32_t>(0, tenths)) * 0.3937007874015748L * 7.2L;
  return static_cast<int32_t>(RoundEven(points));
}

TPreviewLayout PagePreviewLayout(int32_t pageWidth, int32_t pageHeight, int32_t marginTenths, int position,
                                 int32_t pictureWidth, int32_t pictureHeight) {
  TPreviewLayout l;
  l.PageWidth = std::clamp<int32_t>(pageWidth, 1, kMaxPageSide);
  l.PageHeight = std::clamp<int32_t>(pageHeight, 1, kMaxPageSide);
  if (pictureWidth <= 0 || pictureHeight <= 0) return l;
  const int32_t m = PreviewMarginPoints(marginTenths);
  if (int64_t(l.PageWidth) - 2 * int64_t(m) <= 0 || int64_t(l.PageHeight) - 2 * int64_t(m) <= 0) return l;
  l.Place = FitImageOnPage(l.PageWidth, l.PageHeight, m, pictureWidth, pictureHeight, position);
  l.HasPicture = true;
  return l;
}

TPreviewLayout RenderPreviewPage(TIEBitmap* picture, int32_t pageWidth, int32_t pageHeight, int32_t marginTenths,
                                 int position, TIEBitmap& page) {
  const bool hasPicture = picture && !picture->IsEmpty();
  const TPreviewLayout l = PagePreviewLayout(pageWidth, pageHeight, marginTenths, position,
                                             hasPicture ? picture->Width() : 0, hasPicture ? picture->Height() : 0);
  if (!page.AllocateFilled(l.PageWidth, l.PageHeight, kWhite)) {
    page.FreeImage();
    return l;
  }
  if (!l.HasPicture) return l;

  const TImagePlace& p = l.Place;
  TIEBitmap scaled;
  TIEBitmap* placed = picture;
  if (picture->Width() != p.Width || picture->Height() != p.Height) {
    IEResample(*picture, scaled, p.Width, p.Height, rfTriangle);
    if (scaled.Width() != p.Width || scaled.Height() != p.Height) return l;
    placed = &scaled;
  }
  TIEBitmap rgb;
  if (placed->PixelFormat() != ie24RGB) {
    if (!rgb.Allocate(p.Width, p.Height, ie24RGB)) return l;
    IECopyAndConvertFormat(*placed, rgb);
    placed = &rgb;
  }
  TIEBitmap* alpha = placed->AlphaChannelOrNull();
  if (alpha && (alpha->Width() != p.Width || alpha->Height() != p.Height || alpha->PixelFormat() != ie8g))
    alpha = nullptr;
  PutPicture(*placed, alpha, page, p.X, p.Y);
  return l;
}

int32_t PagePreviewLeft(int32_t screenLeft, int32_t screenWidth, int32_t mainLeft, int32_t mainWidth) {
  const int64_t left = int64_t(mainLeft) - screenLeft;
  int64_t x;
  if (int64_t(screenWidth) - left - mainWidth >= kPagePreviewRoom)
    x = left + mainWidth;
  else if (left >= kPagePreviewRoom)
    x = left - kPagePreviewWidth;
  else
    x = int64_t(screenWidth) - kPagePreviewRoom;
  return static_cast<int32_t>(std::clamp<int64_t>(x + screenLeft, INT32_MIN, INT32_MAX));
}
