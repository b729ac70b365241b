/*
 * Gives the window's component widgets their behaviour on top of their Qt bases: each constructor
 * stores the component name as object name, and a few kinds add painting or input handling of
 * their own. Picture buttons, panels and progress bars draw themselves from the icon, size and
 * range they were given. Labels turn a press and release into a Clicked signal, and spin fields
 * treat an empty entry as a fixed value. A small event filter lets any widget drag its top-level
 * window. It first asks the platform for a system move and otherwise moves the window by hand.
 */
#include "components.h"

#include <QMouseEvent>
#include <QWindow>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOption>
#include <algorithm>
#include <cmath>

#include "pagegeom.h"

// Negative sizes clamp to zero, so a width of -5 resizes to 0 wide; the other side and the
// position stay as they are.
void SetComponentWidth(QWidget* widget, int width) { widget->resize(std::max(width, 0), widget->height()); }

void SetComponentHeight(QWidget* widget, int height) { widget->resize(widget->width(), std::max(height, 0)); }

namespace {

// Parented to the band it filters, so it is deleted with that band; moving_ and origin_ carry the
// drag from press to release.
class TMoveBandFilter : public QObject {
public:
  explicit TMoveBandFilter(QObject* parent) : QObject(parent) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // The watched object is taken to be a widget; window() gives the top-level widget that is
    // moved.
    QWidget* window = static_cast<QWidget*>(watched)->window();
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        if (auto* mouse = static_cast<QMouseEvent*>(event); mouse->button() == Qt::LeftButton) {
          // When the window manager accepts a system move the press is consumed but moving_ stays
          // false, so the following mouse moves pass through untouched.
          if (window->windowHandle() && window->windowHandle()->startSystemMove()) return true;
          moving_ = true;
          // Offset of the pointer from the frame's corner: a pointer at (500,300) over a frame at
          // (420,280) gives (80,20), and a later pointer at (600,350) moves the window to
          // (520,330).
          origin_ = mouse->globalPosition().toPoint() - window->frameGeometry().topLeft();
          return true;
        }
        break;
      case QEvent::MouseMove:
        // Only while the left button is still held; a release clears moving_ and is not consumed.
        if (auto* mouse = static_cast<QMouseEvent*>(event); moving_ && (mouse->buttons() & Qt::LeftButton)) {
          window->move(mouse->globalPosition().toPoint() - origin_);
          return true;
        }
        break;
      case QEvent::MouseButtonRelease:
        moving_ = false;
        break;
      default:
        break;
    }
    return false;
  }

private:
  bool moving_ = false;
  QPoint origin_;
};

}  // namespace

void MakeMoveBand(QWidget* band) { band->installEventFilter(new TMoveBandFilter(band)); }

// --- TPictureButton ------------------------------------------------------------

TPictureButton::TPictureButton(const QString& name, QWidget* parent) : QAbstractButton(parent) {
  // No focus policy keeps a click from taking keyboard focus away from other components.
  setObjectName(name);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
}

void TPictureButton::SetPicture(const QIcon& picture, QSize size) {
  picture_ = picture;
  pictureSize_ = size;
  update();
}

// Until SetPicture gives a valid size the button asks for 100 by 82.
QSize TPictureButton::sizeHint() const { return pictureSize_.isValid() ? pictureSize_ : QSize(100, 82); }

void TPictureButton::enterEvent(QEnterEvent* event) {
  // hover_ selects the veil in paintEvent; update() repaints at once.
  hover_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void TPictureButton::leaveEvent(QEvent* event) {
  hover_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void TPictureButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool captioned = !text().isEmpty();
  // Alpha 70 while pressed, 38 while only hovered; a disabled button shows no veil.
  if (isEnabled() && (hover_ || isDown())) {
    // A light veil shows which button the pointer is on.
    QPainterPath path;
    // The half-pixel inset puts the antialiased outline on pixel centres; the corner radius is 5.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    p.fillPath(path, QColor(255, 255, 255, isDown() ? 70 : 38));
    if (captioned) {
      p.setPen(QColor(255, 255, 255, 90));
      p.drawPath(path);
    }
  }
  if (!picture_.isNull() && pictureSize_.isValid()) {
    QPixmap pm = picture_.pixmap(pictureSize_, devicePixelRatioF(), isEnabled() ? QIcon::Normal : QIcon::Disabled);
    // Centred horizontally; vertically centred only without a caption, else at the top. Width 100,
    // picture 64 gives x 18, and height 82 uncaptioned gives y 9.
    QPoint at((width() - pictureSize_.width()) / 2, captioned ? 0 : (height() - pictureSize_.height()) / 2);
    if (isDown()) at += QPoint(0, 1);
    p.drawPixmap(at, pm);
  }
  if (captioned) {
    p.setPen(isEnabled() ? QColor(Qt::white) : QColor(255, 255, 255, 120));
    // A strip one line plus 4 pixels high, 2 pixels clear of the bottom and sides. A line of 16 at
    // height 82 gives y 60, height 20.
    QRect band(2, height() - fontMetrics().height() - 6, width() - 4, fontMetrics().height() + 4);
    p.drawText(band, Qt::AlignCenter | Qt::TextSingleLine,
               fontMetrics().elidedText(text(), Qt::ElideRight, band.width()));
  }
}

// --- TToolButton -------------------------------------------------------------------

TToolButton::TToolButton(const QString& name, QWidget* parent) : QToolButton(parent) {
  setObjectName(name);
  setToolButtonStyle(Qt::ToolButtonTextOnly);
}

// --- TLabel ---------------------------------------------------------------------

TLabel::TLabel(const QString& name, QWidget* parent) : QLabel(parent) { setObjectName(name); }

void TLabel::mousePressEvent(QMouseEvent* event) {
  // Only a left press arms a click; any other button disarms it. MouseDown is sent for every
  // button before the base handler runs.
  pressed_ = event->button() == Qt::LeftButton;
  emit MouseDown(event);
  QLabel::mousePressEvent(event);
}

void TLabel::mouseReleaseEvent(QMouseEvent* event) {
  // A click needs a left press and a left release inside the label; releasing outside cancels it.
  // Clicked is sent last, after pressed_ is cleared.
  const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  QLabel::mouseReleaseEvent(event);
  if (click) emit Clicked();
}

// --- TComboBox --------------------------------------------------------------------

TComboBox::TComboBox(const QString& name, QWidget* parent) : QComboBox(parent) { setObjectName(name); }

QStringList TComboBox::Items() const {
  QStringList items;
  for (int i = 0; i < count(); ++i) items << itemText(i);
  return items;
}

void TComboBox::SetItems(const QStringList& items) {
  clear();
  addItems(items);
  // Adding items to an empty combo box selects the first one, so the index is reset to leave no
  // selection.
  setCurrentIndex(-1);
}

// With 3 items, index 3 or -2 both become -1.
void TComboBox::SetItemIndex(int index) { setCurrentIndex(index >= 0 && index < count() ? index : -1); }

// --- TSpinEdit ----------------------------------------------------------------------

TSpinEdit::TSpinEdit(const QString& name, QWidget* parent, double minimum, double maximum, double step,
                     int decimals, double emptyValue)
    : QDoubleSpinBox(parent), emptyValue_(emptyValue) {
  setObjectName(name);
  setDecimals(decimals);
  setRange(minimum, maximum);
  setSingleStep(step);
  // Typed values count at once, as the window reacts to every keystroke.
  setKeyboardTracking(true);
}

// Ties go to even, so 2.5 gives 2 and 3.5 gives 4.
int TSpinEdit::IntValue() const { return static_cast<int>(RoundEven(value())); }

QValidator::State TSpinEdit::validate(QString& input, int& pos) const {
  // Empty or whitespace-only input is accepted so the field can be cleared; anything else goes
  // through the normal number check.
  if (input.trimmed().isEmpty()) return QValidator::Acceptable;
  return QDoubleSpinBox::validate(input, pos);
}

double TSpinEdit::valueFromText(const QString& text) const {
  // A cleared field reads as emptyValue_ instead of failing to parse.
  if (text.trimmed().isEmpty()) return emptyValue_;
  return QDoubleSpinBox::valueFromText(text);
}

// --- TCheckBox, TEdit -----------------------------------------------------------------

TCheckBox::TCheckBox(const QString& name, QWidget* parent) : QCheckBox(parent) { setObjectName(name); }

TEdit::TEdit(const QString& name, QWidget* parent) : QLineEdit(parent) { setObjectName(name); }

// --- TPanel ------------------------------------------------------------------------

TPanel::TPanel(const QString& name, QWidget* parent) : QFrame(parent) { setObjectName(name); }

void TPanel::SetBackground(const QIcon& picture) {
  background_ = picture;
  update();
}

void TPanel::paintEvent(QPaintEvent* event) {
  // Without a picture the panel draws as an ordinary frame.
  if (background_.isNull()) {
    QFrame::paintEvent(event);
    return;
  }
  QPainter p(this);
  // The picture is stretched over the whole widget at the screen's pixel ratio, and no frame is
  // drawn.
  p.drawPixmap(rect(), background_.pixmap(size(), devicePixelRatioF()));
}

// --- TProgressBar ---------------------------------------------------------------------

TProgressBar::TProgressBar(const QString& name, QWidget* parent) : QProgressBar(parent) {
  setObjectName(name);
  setTextVisible(false);
  // The range 0 to 0 leaves span zero, so only the empty track is drawn until Max is set.
  setRange(0, 0);
}

void TProgressBar::paintEvent(QPaintEvent*) {
  // Flat, to sit on the panel's picture: a white track and a blue fill.
  QPainter p(this);
  QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QColor(0x1d, 0x4f, 0x86));
  p.setBrush(Qt::white);
  p.drawRect(track);
  const int span = maximum() - minimum();
  if (span > 0) {
    // Min 0, Max 8 and Position 3 give 0.375 of the inner width; a value below the minimum clamps
    // to an empty fill.
    const double part = std::clamp(double(value() - minimum()) / span, 0.0, 1.0);
    // The fill sits 1.5 pixels inside the track so the border stays visible.
    QRectF fill = track.adjusted(1.5, 1.5, -1.5, -1.5);
    fill.setWidth(fill.width() * part);
    p.fillRect(fill, QColor(0x2f, 0x7f, 0xd6));
  }
}

// --- TMenuItem, TForm --------------------------------------------------------------------

TMenuItem::TMenuItem(const QString& name, QObject* parent) : QAction(parent) { setObjectName(name); }

TForm::TForm(const QString& name, QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {
  setObjectName(name);
}
