// Thumbnails of list entries: made on worker threads from our own load front
// and resampler, handed back to the window's thread through a queued signal.
#pragma once

#include <QImage>
#include <QObject>
#include <QRect>
#include <QSize>
#include <cstdint>

#include "imagelist.h"

class QThreadPool;
class TIEBitmap;

// The box a thumbnail is drawn in, logical pixels: the 80 x 80 cell less its
// 20-pixel caption band.
inline constexpr int kThumbBoxWidth = 80, kThumbBoxHeight = 60;

// The size, in logical pixels, a picture of the given full size is drawn at:
// a picture narrower than the box and lower than it keeps its own size,
// anything else is fitted into the box keeping its aspect (at least 1 x 1).
// An empty size gives an empty size.
QSize ThumbnailDrawSize(int64_t fullWidth, int64_t fullHeight);

// Where a thumbnail of the given logical size is drawn inside the picture
// box `box` (80 x 60): at its own size and centred when it is narrower and
// lower than the box, else fitted into the box and centred.
QRect ThumbnailDrawRect(const QRect& box, const QSize& thumbSize);

// The bitmap's pixels as a QImage (RGB32, or premultiplied ARGB32 with an
// alpha channel); a null image for an empty bitmap or when memory runs out.
QImage BitmapToQImage(TIEBitmap& bitmap);

struct TThumbnail {
  QImage Image;    // null when the picture cannot be read
  QSize FullSize;  // full upright size in pixels; invalid when unreadable
};

// Reads an entry and makes its thumbnail for a screen of device pixel ratio
// `scale`: the image holds ThumbnailDrawSize times `scale` pixels (never more
// than the decoded picture has) and carries the ratio that makes its
// device-independent size the drawn size. Safe on any thread; never throws.
TThumbnail MakeThumbnail(const TImageEntry& entry, double scale);

// Runs MakeThumbnail on a thread pool of its own. Finished is emitted on the
// worker thread, so receivers connect to it queued. The destructor drops the
// loads not yet begun and waits for the running ones.
class TThumbnailer : public QObject {
  Q_OBJECT
 public:
  explicit TThumbnailer(QObject* parent = nullptr);
  ~TThumbnailer() override;

  void Start(uint64_t id, const TImageEntry& entry, double scale);
  int MaxThreads() const;

 signals:
  void Finished(quint64 id, const QImage& image, const QSize& fullSize);

 private:
  QThreadPool* pool_;
};
