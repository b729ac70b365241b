// Skins: the window background assembled from nine pieces of a small skin
// picture, the rounded window shape, and the artwork kept as resources.
#pragma once

#include <QBitmap>
#include <QIcon>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <array>
#include <cstdint>

enum TSkinLayout : uint8_t {
  slMain,    // main window: 130-pixel top band, 20-pixel sides, 30-pixel bottom band
  slDialog,  // preview windows: 40-pixel top band, 20-pixel sides, 20-pixel bottom band
};

// One piece: a part of the skin, drawn over a part of the window. A piece
// with an intermediate size is first scaled into a picture of that size,
// which is then stretched over the target; else it is copied at its size.
struct TSkinPiece {
  QRect Source;        // in the skin's logical pixels
  QSize Intermediate;  // empty: none
  QRect Target;        // in the window's logical pixels
};

// The nine pieces in drawing order, for a skin of `skin` size and a window of
// `target` size.
std::array<TSkinPiece, 9> SkinPieces(TSkinLayout layout, QSize skin, QSize target);

// The background of a window of `target` logical size. The skin's device
// pixel ratio is kept: an @2x skin gives a background with ratio 2.
QImage PaintSkin(const QImage& skin, TSkinLayout layout, QSize target);

// The window's shape: a rounded rectangle from (1, 1) to the bottom right
// corner with 9 x 9 corner ellipses; set bits are inside.
QBitmap WindowShape(QSize size);

// Makes the window's resources (artwork, built-in texts) reachable. They
// live in a static library, whose resources must be registered by a call.
void InitArtwork();

// Artwork of the resources, by base name ("btn-open", "skin-main-en"). The
// icon carries the @2x form too; the image is the one for that ratio.
QIcon ArtIcon(const QString& name);
QImage ArtImage(const QString& name, qreal devicePixelRatio);
