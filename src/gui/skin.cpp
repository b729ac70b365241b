/*
 * Assembles a window background from a small skin picture cut into nine pieces, and gives the
 * rounded window mask and the artwork kept as resources. SkinPieces turns fixed layout tables into
 * rectangles in logical pixels. PaintSkin scales the sources by the skin's device pixel ratio and
 * draws each piece clipped to its target. Every artwork function first calls InitArtwork, so the
 * resources are registered before any is loaded.
 */
#include "skin.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

// Rectangles as the layout tables give them: left, top, right, bottom.
QRect Lrtb(int left, int top, int right, int bottom) { return QRect(left, top, right - left, bottom - top); }

QRectF Scaled(const QRect& r, qreal f) { return QRectF(r.x() * f, r.y() * f, r.width() * f, r.height() * f); }

}  // namespace

// The order is top left and top right corners, top band, bottom left and bottom right corners,
// left and right sides, bottom band, then centre. For a main skin of 300 x 200 on an 800 x 600
// window, the top band takes skin columns 266 to 281, is scaled into 60 x 130, then stretched over
// columns 265 to 780; the left side covers rows 130 to 570.
std::array<TSkinPiece, 9> SkinPieces(TSkinLayout layout, QSize skin, QSize target) {
  const int Sw = skin.width(), Sh = skin.height(), W = target.width(), H = target.height();
  if (layout == slMain) {
    return {{
        {Lrtb(0, 0, 265, 130), {}, Lrtb(0, 0, 265, 130)},
        {Lrtb(Sw - 20, 0, Sw, 130), {}, Lrtb(W - 20, 0, W, 130)},
        {Lrtb(266, 0, 281, 130), QSize(60, 130), Lrtb(265, 0, W - 20, 130)},
        {Lrtb(0, Sh - 30, 20, Sh), {}, Lrtb(0, H - 30, 20, H)},
        {Lrtb(Sw - 20, Sh - 30, Sw, Sh), {}, Lrtb(W - 20, H - 30, W, H)},
        {Lrtb(0, 130, 20, 170), QSize(20, 40), Lrtb(0, 130, 20, H - 30)},
        {Lrtb(Sw - 20, 130, Sw, 170), QSize(20, 40), Lrtb(W - 20, 130, W, H - 30)},
        {Lrtb(20, Sh - 30, Sw - 20, Sh), QSize(Sw - 40, 30), Lrtb(20, H - 30, W - 20, H)},
        {Lrtb(20, 130, Sw - 20, Sh - 30), QSize(Sw - 40, 40), Lrtb(20, 130, W - 20, H - 30)},
    }};
  }
  return {{
      {Lrtb(0, 0, 40, 40), {}, Lrtb(0, 0, 40, 40)},
      {Lrtb(Sw - 40, 0, Sw, 40), {}, Lrtb(W - 40, 0, W, 40)},
      {Lrtb(41, 0, 61, 40), QSize(20, 40), Lrtb(40, 0, W - 40, 40)},
      {Lrtb(0, Sh - 20, 20, Sh), {}, Lrtb(0, H - 20, 20, H)},
      {Lrtb(Sw - 20, Sh - 20, Sw, Sh), {}, Lrtb(W - 20, H - 20, W, H)},
      {Lrtb(0, 40, 20, 80), QSize(20, 40), Lrtb(0, 40, 20, H - 20)},
      {Lrtb(Sw - 20, 40, Sw, 80), QSize(20, 40), Lrtb(W - 20, 40, W, H - 20)},
      {Lrtb(20, Sh - 20, Sw - 20, Sh), QSize(Sw - 40, 20), Lrtb(20, H - 20, W - 20, H)},
      {Lrtb(20, 40, Sw - 20, Sh - 20), QSize(Sw - 40, 40), Lrtb(20, 40, W - 20, H - 20)},
  }};
}

QImage PaintSkin(const QImage& skin, TSkinLayout layout, QSize target) {
  // A ratio of zero or less counts as 1; a 600 x 400 skin at ratio 2 is a 300 x 200 skin to the
  // tables.
  const qreal ratio = skin.devicePixelRatio() > 0 ? skin.devicePixelRatio() : 1.0;
  const QSize logicalSkin(static_cast<int>(std::lround(skin.width() / ratio)),
                          static_cast<int>(std::lround(skin.height() / ratio)));
  QImage out(target * ratio, QImage::Format_RGB32);
  out.setDevicePixelRatio(ratio);
  out.fill(Qt::white);
  if (skin.isNull() || target.isEmpty()) return out;
  // Pixel copies, no smoothing: the bands are uniform along their stretch, so
  // nearest neighbour keeps their edges sharp.
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  for (const TSkinPiece& piece : SkinPieces(layout, logicalSkin, target)) {
    // A window smaller than the corners gives bands of no or negative size, such as top band
    // columns 265 to 180 for a main window 200 wide; such pieces are skipped.
    if (piece.Target.width() <= 0 || piece.Target.height() <= 0) continue;
    const QRectF source = Scaled(piece.Source, ratio);
    // A stretched piece may spill a pixel past its edge; each stays in its place.
    p.setClipRect(piece.Target);
    if (piece.Intermediate.isEmpty()) {
      p.drawImage(QRectF(piece.Target), skin, source);
      continue;
    }
    QImage mid(piece.Intermediate * ratio, QImage::Format_RGB32);
    {
      // This painter must end before `mid` is drawn from, hence its own block.
      QPainter q(&mid);
      q.setRenderHint(QPainter::SmoothPixmapTransform, false);
      q.drawImage(QRectF(QPointF(0, 0), QSizeF(mid.size())), skin, source);
    }
    p.drawImage(QRectF(piece.Target), mid, QRectF(QPointF(0, 0), QSizeF(mid.size())));
  }
  return out;
}

QBitmap WindowShape(QSize size) {
  QBitmap shape(size);
  shape.fill(Qt::color0);
  QPainter p(&shape);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::color1);
  // The corner ellipses are 9 x 9, so the radius is 4.5.
  QPainterPath path;
  path.addRoundedRect(QRectF(1, 1, size.width() - 1, size.height() - 1), 4.5, 4.5);
  p.drawPath(path);
  return shape;
}

// Outside any namespace: the macro declares the registering function.
static void RegisterResources() { Q_INIT_RESOURCE(velmora); }

void InitArtwork() {
  // The static is initialised once, on the first call, so the resources are registered once
  // however often this runs.
  static const bool registered = (RegisterResources(), true);
  (void)registered;
}

QIcon ArtIcon(const QString& name) {
  InitArtwork();
  // QIcon finds the "@2x" file beside the named one by itself.
  return QIcon(QStringLiteral(":/velmora/") + name + QStringLiteral(".png"));
}

QImage ArtImage(const QString& name, qreal devicePixelRatio) {
  InitArtwork();
  // Above ratio 1 the @2x file is tried first and marked ratio 2, so its logical size is half its
  // pixels; when it is missing, the plain file is returned instead.
  if (devicePixelRatio > 1.0) {
    QImage twice(QStringLiteral(":/velmora/") + name + QStringLiteral("@2x.png"));
    if (!twice.isNull()) {
      twice.setDevicePixelRatio(2);
      return twice;
    }
  }
  return QImage(QStringLiteral(":/velmora/") + name + QStringLiteral(".png"));
}
