/*
 * Makes list thumbnails. MakeThumbnail reads an entry asking only for the pixels the screen ratio
 * needs, resamples down, converts the result with BitmapToQImage and tags it with a device pixel
 * ratio. ThumbnailDrawSize fixes the logical size and ThumbnailDrawRect places it in the box.
 * TThumbnailer runs MakeThumbnail on its own pool and emits Finished from the worker thread.
 */
#include "thumbnailer.h"

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "iebitmap.h"
#include "ieconvert.h"
#include "ieresample.h"
#include "pagegeom.h"

// A picture under the box both ways keeps its size, so 50 x 40 stays 50 x 40. Anything else is
// scaled by the smaller box-to-picture ratio: 4000 x 3000 gives 80 x 60 and 1000 x 200 gives 80 x
// 16. The clamps keep each side between 1 and the box, so 10000 x 1 gives 80 x 1.
QSize ThumbnailDrawSize(int64_t fullWidth, int64_t fullHeight) {
  if (fullWidth <= 0 || fullHeight <= 0) return QSize();
  if (fullWidth < kThumbBoxWidth && fullHeight < kThumbBoxHeight)
    return QSize(static_cast<int>(fullWidth), static_cast<int>(fullHeight));
  const long double s = std::min(static_cast<long double>(kThumbBoxWidth) / fullWidth,
                                 static_cast<long double>(kThumbBoxHeight) / fullHeight);
  const int64_t w = std::clamp<int64_t>(RoundEven(fullWidth * s), 1, kThumbBoxWidth);
  const int64_t h = std::clamp<int64_t>(RoundEven(fullHeight * s), 1, kThumbBoxHeight);
  return QSize(static_cast<int>(w), static_cast<int>(h));
}

// A 50 x 40 thumbnail in the box (0, 0, 80, 60) lands at (15, 10); a 160 x 60 one is halved to 80
// x 30 and set at (0, 15).
QRect ThumbnailDrawRect(const QRect& box, const QSize& thumbSize) {
  const int tw = thumbSize.width(), th = thumbSize.height();
  if (tw <= 0 || th <= 0) return QRect();
  if (tw < box.width() && th < box.height()) {
    const int left = box.left() + static_cast<int>(RoundEven((box.width() - tw) / 2.0L));
    const int top = box.top() + static_cast<int>(RoundEven((box.height() - th) / 2.0L));
    return QRect(left, top, tw, th);
  }
  const long double s = std::min(static_cast<long double>(box.width()) / tw,
                                 static_cast<long double>(box.height()) / th);
  const int w = static_cast<int>(std::clamp<int64_t>(RoundEven(tw * s), 1, box.width()));
  const int h = static_cast<int>(std::clamp<int64_t>(RoundEven(th * s), 1, box.height()));
  return QRect(box.left() + (box.width() - w) / 2, box.top() + (box.height() - h) / 2, w, h);
}

QImage BitmapToQImage(TIEBitmap& bitmap) {
  if (bitmap.IsEmpty()) return QImage();
  const int w = bitmap.Width(), h = bitmap.Height();
  TIEBitmap converted;
  TIEBitmap* source = &bitmap;
  const TIEPixelFormat format = bitmap.PixelFormat();
  // Only these four formats are read row by row below; any other is first converted into a 24-bit
  // copy.
  if (format != ie24RGB && format != ie1g && format != ie8g && format != ie8p) {
    if (!converted.Allocate(w, h, ie24RGB)) return QImage();
    IECopyAndConvertFormat(bitmap, converted);
    source = &converted;
  }
  TIEBitmap* alpha = bitmap.AlphaChannelOrNull();
  // The alpha channel is used only when it matches the picture's size and is 8-bit grey; otherwise
  // the image is opaque.
  if (alpha && (alpha->Width() != w || alpha->Height() != h || alpha->PixelFormat() != ie8g))
    alpha = nullptr;

  QImage image(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (image.isNull()) return QImage();
  std::array<QRgb, 256> palette{};
  if (format == ie8p) {
    for (int i = 0; i < 256; ++i) {
      const TRGB c = bitmap.PaletteEntry(i);
      palette[static_cast<size_t>(i)] = qRgb(c.r, c.g, c.b);
    }
  }
  const TIEPixelFormat rows = source->PixelFormat();
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = source->Scanline(y);
    if (!s) return QImage();
    QRgb* d = reinterpret_cast<QRgb*>(image.scanLine(y));
    switch (rows) {
      case ie24RGB:
        for (int x = 0; x < w; ++x, s += 3) d[x] = qRgb(s[2], s[1], s[0]);
        break;
      case ie1g:
        for (int x = 0; x < w; ++x)
          d[x] = (s[x >> 3] & (0x80 >> (x & 7))) ? 0xFFFFFFFFu : 0xFF000000u;
        break;
      case ie8g:
        for (int x = 0; x < w; ++x) d[x] = qRgb(s[x], s[x], s[x]);
        break;
      default:  // ie8p
        for (int x = 0; x < w; ++x) d[x] = palette[s[x]];
        break;
    }
  }
  if (alpha) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* a = alpha->Scanline(y);
      if (!a) return QImage();
      QRgb* d = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < w; ++x) d[x] = (d[x] & 0x00FFFFFFu) | (QRgb(a[x]) << 24);
    }
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
  }
  return image;
}

TThumbnail MakeThumbnail(const TImageEntry& entry, double scale) {
  // A ratio beyond any screen would only make huge thumbnails.
  scale = std::isfinite(scale) ? std::clamp(scale, 1.0, 4.0) : 1.0;
  // The pixels to make are the drawn size times the ratio, rounded up; 80 x 60 at ratio 1.25 asks
  // for 100 x 75.
  auto pixelsFor = [scale](int64_t w, int64_t h) {
    const QSize d = ThumbnailDrawSize(w, h);
    return QSize(static_cast<int>(std::ceil(d.width() * scale)),
                 static_cast<int>(std::ceil(d.height() * scale)));
  };
  TThumbnail result;
  try {
    TEntryReader reader;
    TIEBitmap bitmap;
    // A JPEG decodes at 1/2 to 1/8 of its size when the thumbnail still gets
    // all the pixels it shows.
    auto needed = [&](int32_t w, int32_t h) {
      const QSize p = pixelsFor(w, h);
      return std::pair<int32_t, int32_t>(p.width(), p.height());
    };
    if (!reader.Read(entry, bitmap, needed) || bitmap.IsEmpty()) return result;
    const int64_t fw = reader.FullWidth(), fh = reader.FullHeight();
    if (fw <= 0 || fh <= 0) return result;
    result.FullSize = QSize(static_cast<int>(fw), static_cast<int>(fh));

    const QSize draw = ThumbnailDrawSize(fw, fh);
    const QSize want = pixelsFor(fw, fh);
    TIEBitmap scaled;
    TIEBitmap* source = &bitmap;
    // Never enlarged here: the painter scales a small picture when it draws.
    if (want.width() < bitmap.Width() && want.height() < bitmap.Height()) {
      TIEResampleOptions options;
      options.Threads = 1;  // the pool already keeps every core busy
      IEResample(bitmap, scaled, want.width(), want.height(), rfTriangle, options);
      if (scaled.IsEmpty()) return result;
      source = &scaled;
    }
    QImage image = BitmapToQImage(*source);
    if (image.isNull()) return result;
    // The ratio makes the logical size the drawn size. A 4000 x 3000 picture at scale 1.25
    // resampled to 100 x 75 gets ratio 1.25 and draws at 80 x 60; a 50 x 40 picture is not
    // enlarged and keeps ratio 1.
    image.setDevicePixelRatio(static_cast<double>(image.width()) / draw.width());
    result.Image = std::move(image);
  } catch (...) {
    // Unreadable or out of memory: the entry stays listed without a picture.
    result.Image = QImage();
  }
  return result;
}

TThumbnailer::TThumbnailer(QObject* parent) : QObject(parent), pool_(new QThreadPool(this)) {
  // Keeps at least one thread even when the ideal count is reported as zero or less.
  pool_->setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
}

TThumbnailer::~TThumbnailer() {
  // Queued tasks are dropped; running ones emit through `this`, so they are waited for before the
  // object goes.
  pool_->clear();
  pool_->waitForDone();
}

void TThumbnailer::Start(uint64_t id, const TImageEntry& entry, double scale) {
  // The entry is captured by value, so the task keeps its own copy after the caller's is gone.
  pool_->start([this, id, entry, scale] {
    TThumbnail t = MakeThumbnail(entry, scale);
    emit Finished(id, t.Image, t.FullSize);
  });
}

int TThumbnailer::MaxThreads() const { return pool_->maxThreadCount(); }
