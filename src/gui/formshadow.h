// The drop shadow of a borderless window: a separate frameless, click-through,
// translucent tool window 16 pixels larger on every side, kept behind its
// owner and following it on move, resize, minimise, restore, show and hide.
// The picture comes from the owner's shape (its mask, else its rectangle).
#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QWidget>
#include <cstdint>

#include "shadow.h"

// The shadows' colour as a QColor: red 74, green 121, blue 161.
QColor ShadowColour();

class TFormShadow : public QWidget {
  Q_OBJECT
public:
  // The one line a window needs: makes the shadow of `owner`, which then
  // follows it and is freed with it. Null where the desktop cannot show
  // translucent windows (they would show black). A second call for the same
  // owner returns its shadow.
  static TFormShadow* Attach(QWidget* owner, const QColor& colour);
  // The shadow of `owner`, or null.
  static TFormShadow* Of(const QWidget* owner);

  // Whether translucent windows blend with what lies beneath them here.
  // VELMORA_SHADOW=1 or 0 in the environment decides instead; otherwise X11
  // asks whether a compositing manager owns the screen's _NET_WM_CM_S
  // selection, Windows and macOS always composite, and every other platform
  // (Wayland, where a window cannot place itself; offscreen; framebuffers)
  // gets no shadow.
  static bool DesktopComposites();

  TFormShadow();
  ~TFormShadow() override;

  // Follows `window` from now on; null detaches.
  void AttachTo(QWidget* window);
  QWidget* Owner() const { return owner_; }
  // Whether the shadow shows while its owner does.
  void SetShown(bool shown);
  bool Shown() const { return shown_; }
  // A Windows colour value 0x00BBGGRR.
  void SetColor(uint32_t colour);
  uint32_t Color() const { return colour_; }
  // Added to both coordinates of the place.
  void SetOffset(int offset);

  const TShadowPicture& Picture() const { return picture_; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  // The owner moved, resized, showed or changed state: rebuild the picture
  // when its shape changed, then place and show or hide the shadow.
  void Follow();
  void Rebuild();
  void Recolour();
  bool OwnerNormal() const;

  QPointer<QWidget> owner_;
  bool shown_ = true;
  int offset_ = 0;
  uint32_t colour_ = kShadowColour;
  QRegion shape_;  // the owner's shape the picture was built from
  bool rebuild_ = true;
  bool followQueued_ = false;
  TShadowPicture picture_;
  QImage image_;  // over picture_.Pixels
};
