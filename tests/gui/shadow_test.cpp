// The drop-shadow window, headless: it follows its owner through move,
// resize, minimise, maximise, restore, hide and show, lets clicks through,
// shows the owner's rounded shape as a rim transparent under the window, and
// is left out where the desktop does not composite.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "formshadow.h"
#include "shadow.h"
#include "skin.h"
#include "testsupport.h"
#include "unitvelmora.h"

namespace {

// VELMORA_SHADOW for one test; the offscreen platform has no compositor.
class TShadowSwitch {
public:
  // Records whether the variable existed and its old value before changing it, so the destructor
  // can tell "was unset" apart from "was set to empty". A null value removes the variable instead
  // of setting it.
  explicit TShadowSwitch(const char* value) : had_(qEnvironmentVariableIsSet(kName)), old_(qgetenv(kName)) {
    if (value)
      qputenv(kName, value);
    else
      qunsetenv(kName);
  }
  // Puts back exactly what the constructor found: the old value when the variable existed,
  // otherwise removes it again.
  ~TShadowSwitch() {
    if (had_)
      qputenv(kName, old_);
    else
      qunsetenv(kName);
  }

private:
  static constexpr const char* kName = "VELMORA_SHADOW";
  bool had_;
  QByteArray old_;
};

// The mask is set once, for the size given here. Nothing re-shapes the window later, so any caller
// that resizes it must call setMask again, as the "resized" step below does.
std::unique_ptr<QWidget> RoundedWindow(QRect place) {
  auto w = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
  w->setGeometry(place);
  w->setMask(WindowShape(place.size()));
  return w;
}

// Takes its shape in its own resize handler, as the skinned windows do.
class TShapedWindow : public QWidget {
public:
  // Unlike RoundedWindow, this window recomputes its mask on every resize. A shadow that reads the
  // owner's shape therefore sees the new shape after a resize.
  explicit TShapedWindow(QRect place) : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
    setGeometry(place);
  }

protected:
  // Recomputed from the current size, so the mask always matches the window's latest geometry.
  void resizeEvent(QResizeEvent*) override { setMask(WindowShape(size())); }
};

// Runs several passes of the event loop rather than one. Events posted while one pass runs, such
// as the shadow reacting to its owner moving, are handled by a later pass.
void Settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// The shadow's expected place is 16 pixels larger on every side. For example, 200,150 120x90
// becomes 184,134 152x122.
QRect Around(const QWidget& w) { return w.geometry().adjusted(-16, -16, 16, 16); }

TEST(ShadowWindow, FollowsItsOwner) {
  TShadowSwitch on("1");
  auto owner = RoundedWindow(QRect(200, 150, 120, 90));
  // Attach is expected to return an existing shadow when called again for the same owner. Of looks
  // the shadow up from its owner.
  TFormShadow* shadow = TFormShadow::Attach(owner.get(), ShadowColour());
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(TFormShadow::Of(owner.get()), shadow);
  EXPECT_EQ(TFormShadow::Attach(owner.get(), ShadowColour()), shadow) << "one shadow per window";
  // Attaching alone must not show the shadow; it appears only once the owner is shown.
  EXPECT_FALSE(shadow->isVisible()) << "not before its owner shows";

  owner->show();
  Settle();
  ASSERT_TRUE(shadow->isVisible());
  // Around applied by hand: 200-16=184, 150-16=134, 120+32=152 and 90+32=122.
  EXPECT_EQ(shadow->geometry(), QRect(184, 134, 152, 122));

  // Each step names an action on the owner and whether the shadow should be visible afterwards.
  // Note that a maximised owner casts no shadow, just like a minimised or hidden one.
  struct Step {
    const char* name;
    void (*act)(QWidget&);
    bool visible;
  } steps[] = {
      {"moved", [](QWidget& w) { w.move(300, 260); }, true},
      {"resized", [](QWidget& w) {
         // RoundedWindow does not re-shape itself on resize, so the mask is reset by hand to match
         // the new size.
         w.resize(200, 100);
         w.setMask(WindowShape(w.size()));
       }, true},
      {"minimised", [](QWidget& w) { w.showMinimized(); }, false},
      {"restored", [](QWidget& w) { w.showNormal(); }, true},
      {"maximised", [](QWidget& w) { w.showMaximized(); }, false},
      {"restored again", [](QWidget& w) { w.showNormal(); }, true},
      {"hidden", [](QWidget& w) { w.hide(); }, false},
      {"shown", [](QWidget& w) { w.show(); }, true},
  };
  // The steps run in order on one owner, each starting from the state the previous step left.
  // "restored" undoes "minimised", and "shown" undoes "hidden".
  for (const Step& s : steps) {
    s.act(*owner);
    Settle();
    EXPECT_EQ(shadow->isVisible(), s.visible) << s.name;
    if (s.visible) {
      // Geometry is only compared while the shadow is visible; a hidden shadow's place is not
      // checked.
      EXPECT_EQ(shadow->geometry(), Around(*owner)) << s.name;
    }
  }
  // The picture follows the owner's last normal size of 200x100 from the "resized" step, plus 16
  // on each side: 200+32=232 and 100+32=132.
  EXPECT_EQ(shadow->Picture().Width, 232);
  EXPECT_EQ(shadow->Picture().Height, 132);

  // SetShown changes visibility directly, whatever the owner's state.
  shadow->SetShown(false);
  EXPECT_FALSE(shadow->isVisible());
  shadow->SetShown(true);
  EXPECT_TRUE(shadow->isVisible());

  // QPointer becomes null once the shadow object is deleted. Destroying the owner must therefore
  // take the shadow with it.
  QPointer<TFormShadow> alive(shadow);
  owner.reset();
  EXPECT_TRUE(alive.isNull()) << "freed with its owner";
}

TEST(ShadowWindow, ClickThroughToolWindowThatTakesNoFocus) {
  TShadowSwitch on("1");
  auto owner = RoundedWindow(QRect(50, 50, 80, 60));
  TFormShadow* shadow = TFormShadow::Attach(owner.get(), ShadowColour());
  ASSERT_NE(shadow, nullptr);
  owner->show();
  Settle();
  // The shadow must be a frameless tool window that takes no focus and no input, so it never
  // steals activation or clicks from the windows beneath it.
  const Qt::WindowFlags f = shadow->windowFlags();
  EXPECT_TRUE(f.testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(f.testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(f.testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(shadow->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(shadow->testAttribute(Qt::WA_TranslucentBackground));
  // The point lies 2 pixels inside the shadow's 16-pixel margin, outside the owner. Because the
  // shadow is transparent for input, no widget is found there.
  EXPECT_EQ(QApplication::widgetAt(shadow->geometry().topLeft() + QPoint(2, 2)), nullptr);
}

TEST(ShadowWindow, DrawsTheRimOfTheRoundedShape) {
  TShadowSwitch on("1");
  // TShapedWindow is used so the owner's mask follows later resizes, which the last check depends
  // on.
  auto owner = std::make_unique<TShapedWindow>(QRect(100, 100, 60, 40));
  TFormShadow* shadow = TFormShadow::Attach(owner.get(), ShadowColour());
  ASSERT_NE(shadow, nullptr);
  owner->show();
  Settle();
  // Transparent under the window, whatever its size.
  auto expectClearUnder = [&](QSize size) {
    // Premultiplied ARGB keeps each colour channel already scaled by alpha. The channel values can
    // then be compared with the premultiplication table below.
    const QImage drawn = shadow->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The grabbed image is the owner's size plus the 16-pixel margin on each side.
    ASSERT_EQ(drawn.size(), size + QSize(32, 32));
    const QRegion shape(WindowShape(size));
    // Every pixel inside the owner's rounded shape, shifted by the 16-pixel margin, must be fully
    // transparent. Pixels in the cut-off corners are not checked.
    for (int y = 0; y < size.height(); ++y)
      for (int x = 0; x < size.width(); ++x)
        if (shape.contains(QPoint(x, y))) {
          ASSERT_EQ(qAlpha(drawn.pixel(x + 16, y + 16)), 0) << x << "," << y;
        }
  };
  expectClearUnder(QSize(60, 40));
  const QImage drawn = shadow->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // The top-left corner lies outside the rounded shape and catches the rim.
  EXPECT_GT(qAlpha(drawn.pixel(16, 16)), 0);
  // Just above the window: the colour premultiplied by the rim's alpha.
  const QRgb rim = drawn.pixel(16 + 30, 15);
  const int a = qAlpha(rim);
  ASSERT_GT(a, 0);
  // The table is indexed by a colour channel and an alpha, and gives that channel premultiplied by
  // the alpha. It is used here to check each of the rim's three channels.
  const TShadowTable& t = ShadowTable();
  EXPECT_EQ(qRed(rim), t[74][a]);
  EXPECT_EQ(qGreen(rim), t[121][a]);
  EXPECT_EQ(qBlue(rim), t[161][a]);
  // Nothing seven rows above the window.
  EXPECT_EQ(qAlpha(drawn.pixel(16 + 30, 16 - 7)), 0);

  // A new colour keeps the rim.
  shadow->SetColor(0x0000FF);
  // Color returns the value exactly as set.
  EXPECT_EQ(shadow->Color(), 0x0000FFu);
  const QImage red = shadow->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // After the colour change the same pixel keeps its alpha a. With 0x0000FF the red channel is
  // full, so premultiplied red equals a, while green and blue drop to 0.
  EXPECT_EQ(red.pixel(16 + 30, 15), qRgba(a, 0, 0, a));

  // The shape the window takes as it resizes, not the one it had.
  owner->resize(90, 50);
  Settle();
  expectClearUnder(QSize(90, 50));
}

TEST(ShadowWindow, LeftOutWithoutACompositor) {
  {
    TShadowSwitch off("0");
    auto owner = RoundedWindow(QRect(10, 10, 50, 50));
    // With VELMORA_SHADOW set to "0" no compositing is reported. Attach then refuses to make a
    // shadow, and Of has none to return.
    EXPECT_FALSE(TFormShadow::DesktopComposites());
    EXPECT_EQ(TFormShadow::Attach(owner.get(), ShadowColour()), nullptr);
    EXPECT_EQ(TFormShadow::Of(owner.get()), nullptr);
  }
  {
    // The offscreen platform draws no desktop at all.
    TShadowSwitch unset(nullptr);
    // With the variable removed, the offscreen platform decides, and it reports no compositing
    // either.
    EXPECT_FALSE(TFormShadow::DesktopComposites());
  }
}

// The main window attaches a shadow itself when it is built with the switch on; the test only
// looks it up with Of.
TEST(ShadowWindow, MainWindowCastsOne) {
  testsupport::TempDir dir;
  TWindowPaths paths;
  paths.ExeFolder = QString::fromStdString(dir.Path().string());
  paths.SettingsFile = QString::fromStdString(dir.File("Options.ini"));
  {
    TShadowSwitch on("1");
    TFrmVelmora w(paths);
    TFormShadow* shadow = TFormShadow::Of(&w);
    ASSERT_NE(shadow, nullptr);
    // Checks the colour the main window gives its shadow.
    EXPECT_EQ(shadow->Color(), 10582346u);
    w.show();
    Settle();
    EXPECT_TRUE(shadow->isVisible());
    EXPECT_EQ(shadow->geometry(), Around(w));
    // Closing the window must hide the shadow too.
    w.close();
    Settle();
    EXPECT_FALSE(shadow->isVisible());
  }
  {
    TShadowSwitch off("0");
    TFrmVelmora w(paths);
    // With the switch off, building the main window attaches no shadow at all.
    EXPECT_EQ(TFormShadow::Of(&w), nullptr);
  }
}

}  // namespace
