/*
 * Draws a soft shadow behind a frameless owner window as a separate translucent tool window that
 * ignores input. Attach makes one only where the desktop composites and stores it in a dynamic
 * property of the owner so Of can find it. The shadow is deleted when its owner is destroyed. An
 * event filter on the owner queues Follow after moves, resizes, shows and state changes. Follow
 * hides the shadow unless the owner is visible in its normal state; otherwise it rebuilds the
 * alpha picture from the owner's shape when size or shape changed and places the shadow under the
 * owner. A colour change only recolours the alpha already built.
 */
#include "formshadow.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <cstdlib>
#include <string>

#if QT_CONFIG(xcb) && __has_include(<xcb/xcb.h>) && __has_include(<dlfcn.h>)
// Set only where Qt has xcb support and the xcb and dlfcn headers exist; otherwise X11 is never
// reported as compositing.
#define VELMORA_ASK_X11 1
#include <dlfcn.h>
#include <xcb/xcb.h>
#endif

namespace {

const char* const kOwnerProperty = "velmoraShadow";

// Packs red into the lowest byte, the layout ShadowColour unpacks: (0x12,0x34,0x56) gives
// 0x563412.
uint32_t WindowsColour(const QColor& c) {
  return uint32_t(c.red()) | uint32_t(c.green()) << 8 | uint32_t(c.blue()) << 16;
}

#ifdef VELMORA_ASK_X11
// The screen number of the X display name (":0.1" is screen 1).
int X11ScreenNumber() {
  const QByteArray display = qgetenv("DISPLAY");
  const int colon = display.lastIndexOf(':');
  // The dot is searched from the last colon, so a dot in the host part is ignored: "a.b:0" has no
  // screen and gives 0, ":0.1" gives 1. A non-numeric screen also gives 0.
  const int dot = display.indexOf('.', colon < 0 ? 0 : colon);
  if (colon < 0 || dot < 0) return 0;
  bool ok = false;
  const int n = display.mid(dot + 1).toInt(&ok);
  return ok && n >= 0 ? n : 0;
}

// Whether a compositing manager owns _NET_WM_CM_S<screen>, the selection the
// window-manager conventions reserve for it. libxcb is not linked: the X11
// platform plugin has it loaded already, and off X11 the question is moot.
bool X11Composites() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  // Without a live X connection there is nothing to ask.
  if (connection == nullptr) return false;
  // RTLD_NOLOAD returns a handle only if the library is already loaded; the dlclose below drops
  // the reference taken here.
  void* lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return false;
  using InternAtom = xcb_intern_atom_cookie_t (*)(xcb_connection_t*, uint8_t, uint16_t, const char*);
  using InternAtomReply = xcb_intern_atom_reply_t* (*)(xcb_connection_t*, xcb_intern_atom_cookie_t,
                                                       xcb_generic_error_t**);
  using GetOwner = xcb_get_selection_owner_cookie_t (*)(xcb_connection_t*, xcb_atom_t);
  using GetOwnerReply = xcb_get_selection_owner_reply_t* (*)(xcb_connection_t*, xcb_get_selection_owner_cookie_t,
                                                             xcb_generic_error_t**);
  const auto internAtom = reinterpret_cast<InternAtom>(dlsym(lib, "xcb_intern_atom"));
  const auto internAtomReply = reinterpret_cast<InternAtomReply>(dlsym(lib, "xcb_intern_atom_reply"));
  const auto getOwner = reinterpret_cast<GetOwner>(dlsym(lib, "xcb_get_selection_owner"));
  const auto getOwnerReply = reinterpret_cast<GetOwnerReply>(dlsym(lib, "xcb_get_selection_owner_reply"));
  bool composited = false;
  if (internAtom && internAtomReply && getOwner && getOwnerReply) {
    const std::string name = "_NET_WM_CM_S" + std::to_string(X11ScreenNumber());
    // only_if_exists is 1, so an atom nobody created comes back as XCB_ATOM_NONE and means no
    // compositor.
    xcb_intern_atom_reply_t* atom =
        internAtomReply(connection, internAtom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str()),
                        nullptr);
    if (atom != nullptr && atom->atom != XCB_ATOM_NONE) {
      xcb_get_selection_owner_reply_t* owner = getOwnerReply(connection, getOwner(connection, atom->atom), nullptr);
      // Composited exactly when some window owns the selection; xcb replies are allocated with
      // malloc and are released with free.
      composited = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
      std::free(owner);
    }
    std::free(atom);
  }
  dlclose(lib);
  return composited;
}
#else
bool X11Composites() { return false; }
#endif

}  // namespace

QColor ShadowColour() { return QColor(kShadowColour & 0xFF, (kShadowColour >> 8) & 0xFF, (kShadowColour >> 16) & 0xFF); }

bool TFormShadow::DesktopComposites() {
  // VELMORA_SHADOW set to "0" or "1" overrides detection; any other value is ignored.
  const QByteArray forced = qgetenv("VELMORA_SHADOW");
  if (forced == "0") return false;
  if (forced == "1") return true;
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("xcb")) return X11Composites();
  // Windows and macOS are taken to composite; any other platform, such as wayland, gets no shadow.
  return platform == QLatin1String("windows") || platform == QLatin1String("cocoa");
}

TFormShadow* TFormShadow::Attach(QWidget* owner, const QColor& colour) {
  if (owner == nullptr) return nullptr;
  // An existing shadow is only recoloured and returned, even if compositing is now off.
  if (TFormShadow* existing = Of(owner)) {
    existing->SetColor(WindowsColour(colour));
    return existing;
  }
  // The caller gets nullptr when no shadow can show.
  if (!DesktopComposites()) return nullptr;
  auto* shadow = new TFormShadow();
  shadow->SetColor(WindowsColour(colour));
  shadow->AttachTo(owner);
  // Stored as a plain QObject pointer so Of can recover it with qobject_cast; a missing property
  // gives nullptr there.
  owner->setProperty(kOwnerProperty, QVariant::fromValue(static_cast<QObject*>(shadow)));
  // Freed with its owner; a parent would make it a child window instead.
  QObject::connect(owner, &QObject::destroyed, shadow, [shadow] { delete shadow; });
  return shadow;
}

TFormShadow* TFormShadow::Of(const QWidget* owner) {
  if (owner == nullptr) return nullptr;
  return qobject_cast<TFormShadow*>(owner->property(kOwnerProperty).value<QObject*>());
}

TFormShadow::TFormShadow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint) {
  setObjectName(QStringLiteral("FormShadow"));
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
}

TFormShadow::~TFormShadow() { AttachTo(nullptr); }

void TFormShadow::AttachTo(QWidget* window) {
  if (owner_) {
    owner_->removeEventFilter(this);
    // The property is cleared only while it names this shadow, so an entry left by another shadow
    // stays.
    if (Of(owner_) == this) owner_->setProperty(kOwnerProperty, QVariant());
  }
  owner_ = window;
  // A new owner always gets a freshly built picture.
  rebuild_ = true;
  if (owner_) {
    owner_->installEventFilter(this);
    Follow();
  } else {
    hide();
  }
}

void TFormShadow::SetShown(bool shown) {
  // Unchanged values return without repositioning; SetColor and SetOffset do the same.
  if (shown == shown_) return;
  shown_ = shown;
  Follow();
}

void TFormShadow::SetColor(uint32_t colour) {
  // Only the low 24 colour bits count.
  colour = colour & 0xFFFFFF;
  if (colour == colour_) return;
  colour_ = colour;
  Recolour();
  update();
}

void TFormShadow::SetOffset(int offset) {
  if (offset == offset_) return;
  offset_ = offset;
  Follow();
}

bool TFormShadow::OwnerNormal() const {
  // A minimised, maximised or full-screen owner has no shadow.
  return owner_ && !(owner_->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

bool TFormShadow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == owner_) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::WindowStateChange:
        // After the owner's own handlers: a resize gives it its new shape.
        if (!followQueued_) {
          // followQueued_ folds a burst of events, such as a drag's many moves, into one Follow
          // per pass of the event loop.
          followQueued_ = true;
          QMetaObject::invokeMethod(
              this,
              [this] {
                followQueued_ = false;
                Follow();
              },
              Qt::QueuedConnection);
        }
        break;
      case QEvent::Hide:
        // Hiding is immediate, not queued.
        hide();
        break;
      case QEvent::WindowActivate:
        // The desktop raised the owner alone: bring the shadow up behind it.
        if (isVisible()) {
          // Raising the shadow and then the owner leaves the shadow directly beneath its owner.
          raise();
          owner_->raise();
        }
        break;
      default:
        break;
    }
  }
  // Events are never swallowed; the owner still receives them.
  return QWidget::eventFilter(watched, event);
}

void TFormShadow::Follow() {
  if (!owner_ || !shown_ || !owner_->isVisible() || !OwnerNormal()) {
    hide();
    return;
  }
  Rebuild();
  const QRect place = owner_->geometry();
  // Owner at (100,200) with offset 4 puts the shadow's corner at (104,204) less the margin, so the
  // margin of blur surrounds the owner on every side.
  setGeometry(place.x() + offset_ - kShadowMargin, place.y() + offset_ - kShadowMargin, picture_.Width,
              picture_.Height);
  setWindowOpacity(owner_->windowOpacity());
  if (!isVisible()) {
    show();
    // Qt stacks a new window on top; the owner goes back above it.
    owner_->raise();
  }
  update();
}

void TFormShadow::Rebuild() {
  const QSize size = owner_->size();
  // The owner's shape: its mask when it has one (the rounded windows do),
  // else its whole rectangle.
  QRegion shape = owner_->mask();
  // Clipping the mask to the owner's rectangle keeps every region rectangle inside the mask buffer
  // filled below.
  shape = shape.isEmpty() ? QRegion(QRect(QPoint(0, 0), size)) : shape.intersected(QRect(QPoint(0, 0), size));
  // A new size or shape forces a rebuild, as does AttachTo through rebuild_.
  if (picture_.Width != size.width() + 2 * kShadowMargin || picture_.Height != size.height() + 2 * kShadowMargin ||
      shape != shape_)
    rebuild_ = true;
  if (!rebuild_) return;
  rebuild_ = false;
  shape_ = shape;

  TShadowShape mask;
  mask.Width = size.width();
  mask.Height = size.height();
  // For a zero side, or a side over kShadowMaxSide, Inside stays empty.
  if (mask.Width > 0 && mask.Height > 0 && mask.Width <= kShadowMaxSide && mask.Height <= kShadowMaxSide) {
    // One byte per owner pixel, row by row, set to 1 inside the shape.
    mask.Inside.assign(static_cast<size_t>(mask.Width) * static_cast<size_t>(mask.Height), 0);
    for (const QRect& r : shape) {
      for (int y = r.top(); y <= r.bottom(); ++y) {
        uint8_t* row = mask.Inside.data() + static_cast<size_t>(y) * static_cast<size_t>(mask.Width);
        // QRect's right() and bottom() are inclusive, hence the <= and the +1.
        std::fill(row + r.left(), row + r.right() + 1, uint8_t(1));
      }
    }
  }
  image_ = QImage();  // it shows the picture about to be replaced
  // If building fails image_ stays null and paintEvent clears the window to transparent.
  if (!BuildShadowAlpha(mask, picture_)) return;
  Recolour();
}

void TFormShadow::Recolour() {
  if (picture_.Alpha.empty()) return;
  RecolourShadow(picture_, colour_);
  // This QImage constructor wraps Pixels without copying, so the buffer must stay unchanged while
  // image_ uses it; that is why Rebuild drops image_ before rebuilding.
  image_ = QImage(reinterpret_cast<const uchar*>(picture_.Pixels.data()), picture_.Width, picture_.Height,
                  picture_.Width * 4, QImage::Format_ARGB32_Premultiplied);
}

void TFormShadow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Source mode replaces pixels rather than blending, so the translucent shadow is not drawn over
  // what the window showed before.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  if (image_.isNull())
    p.fillRect(rect(), Qt::transparent);
  else
    p.drawImage(QPoint(0, 0), image_);
}
