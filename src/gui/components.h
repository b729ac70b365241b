// The window's component layer: one thin Qt subclass per kind of component,
// each carrying its component name as object name and publishing, under the
// names language files use (Caption, Hint, Text, Items, ItemIndex, Enabled,
// Visible, Width, Height, Tag), the properties SetPropertyText may set.
//
// Only properties declared by these classes are published; Qt's own ones
// (objectName, styleSheet, ...) stay out of a language file's reach.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QString>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

// Width and Height setters shared by the widget kinds: a component keeps its
// place and changes only that side.
void SetComponentWidth(QWidget* widget, int width);
void SetComponentHeight(QWidget* widget, int height);

// Makes a widget a move band: pressing the left button on it and dragging
// moves its window (the window manager's own move where it offers one).
void MakeMoveBand(QWidget* band);

// The properties and accessors every widget component shares. moc expands
// the macro, so the properties are published like the ones written out.
#define VELMORA_WIDGET_COMPONENT                             \
  Q_PROPERTY(QString Hint READ toolTip WRITE setToolTip)     \
  Q_PROPERTY(bool Enabled READ isEnabled WRITE setEnabled)   \
  Q_PROPERTY(bool Visible READ Visible WRITE setVisible)     \
  Q_PROPERTY(int Width READ width WRITE SetWidth)            \
  Q_PROPERTY(int Height READ height WRITE SetHeight)         \
  Q_PROPERTY(int Tag READ Tag WRITE SetTag)                  \
                                                             \
public:                                                      \
  bool Visible() const { return !isHidden(); }               \
  void SetWidth(int w) { SetComponentWidth(this, w); }       \
  void SetHeight(int h) { SetComponentHeight(this, h); }     \
  int Tag() const { return tag_; }                           \
  void SetTag(int tag) { tag_ = tag; }                       \
                                                             \
private:                                                     \
  int tag_ = 0;

// A button drawn as a picture with an optional white caption under it (the
// big buttons of the title band, and the minimise and close buttons).
class TPictureButton : public QAbstractButton {
  Q_OBJECT
  Q_PROPERTY(QString Caption READ text WRITE setText)
  VELMORA_WIDGET_COMPONENT
public:
  TPictureButton(const QString& name, QWidget* parent);

  // The picture, drawn at its own logical size, centred at the top; the
  // icon's @2x form serves screens with a device pixel ratio of 2.
  void SetPicture(const QIcon& picture, QSize size);

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

private:
  QIcon picture_;
  QSize pictureSize_;
  bool hover_ = false;
};

class TToolButton : public QToolButton {
  Q_OBJECT
  Q_PROPERTY(QString Caption READ text WRITE setText)
  VELMORA_WIDGET_COMPONENT
public:
  TToolButton(const QString& name, QWidget* parent);
};

// A label; transparent unless given a background. It reports presses so a
// label can act as a move band or open a menu.
class TLabel : public QLabel {
  Q_OBJECT
  Q_PROPERTY(QString Caption READ text WRITE setText)
  VELMORA_WIDGET_COMPONENT
public:
  TLabel(const QString& name, QWidget* parent);

signals:
  void MouseDown(QMouseEvent* event);
  void Clicked();

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  bool pressed_ = false;
};

// A drop-down list. Replacing Items leaves the list without a selection, as
// the window expects when a language replaces them.
class TComboBox : public QComboBox {
  Q_OBJECT
  Q_PROPERTY(QStringList Items READ Items WRITE SetItems)
  Q_PROPERTY(int ItemIndex READ currentIndex WRITE SetItemIndex)
  Q_PROPERTY(QString Text READ currentText)
  VELMORA_WIDGET_COMPONENT
public:
  TComboBox(const QString& name, QWidget* parent);
  QStringList Items() const;
  void SetItems(const QStringList& items);
  // An index outside the list leaves no selection.
  void SetItemIndex(int index);
};

// A spin field for integers (Decimals 0) or for one decimal. An empty field
// counts as EmptyValue, and leaving it shows that value.
class TSpinEdit : public QDoubleSpinBox {
  Q_OBJECT
  Q_PROPERTY(QString Text READ Text)
  VELMORA_WIDGET_COMPONENT
public:
  TSpinEdit(const QString& name, QWidget* parent, double minimum, double maximum, double step, int decimals,
            double emptyValue);

  // The value rounded to an integer, ties to even.
  int IntValue() const;
  double EmptyValue() const { return emptyValue_; }
  QString Text() const { return text(); }

  QValidator::State validate(QString& input, int& pos) const override;
  double valueFromText(const QString& text) const override;

private:
  double emptyValue_;
};

class TCheckBox : public QCheckBox {
  Q_OBJECT
  Q_PROPERTY(QString Caption READ text WRITE setText)
  Q_PROPERTY(bool Checked READ isChecked WRITE setChecked)
  VELMORA_WIDGET_COMPONENT
public:
  TCheckBox(const QString& name, QWidget* parent);
};

class TEdit : public QLineEdit {
  Q_OBJECT
  Q_PROPERTY(QString Text READ text WRITE setText)
  VELMORA_WIDGET_COMPONENT
public:
  TEdit(const QString& name, QWidget* parent);
};

// A container; with a background picture it draws that picture instead of a
// frame (the progress panel).
class TPanel : public QFrame {
  Q_OBJECT
  Q_PROPERTY(QString Caption MEMBER caption_)
  VELMORA_WIDGET_COMPONENT
public:
  TPanel(const QString& name, QWidget* parent);
  void SetBackground(const QIcon& picture);

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QString caption_;
  QIcon background_;
};

// Counts parts (Max) and parts done (Position); no percent text.
class TProgressBar : public QProgressBar {
  Q_OBJECT
  Q_PROPERTY(int Max READ maximum WRITE setMaximum)
  Q_PROPERTY(int Position READ value WRITE setValue)
  VELMORA_WIDGET_COMPONENT
public:
  TProgressBar(const QString& name, QWidget* parent);

protected:
  void paintEvent(QPaintEvent* event) override;
};

class TMenuItem : public QAction {
  Q_OBJECT
  Q_PROPERTY(QString Caption READ text WRITE setText)
  Q_PROPERTY(QString Hint READ toolTip WRITE setToolTip)
  Q_PROPERTY(bool Enabled READ isEnabled WRITE setEnabled)
  Q_PROPERTY(bool Visible READ isVisible WRITE setVisible)
  Q_PROPERTY(bool Checked READ isChecked WRITE setChecked)
  Q_PROPERTY(int Tag MEMBER tag_)
public:
  TMenuItem(const QString& name, QObject* parent);
  int Tag() const { return tag_; }
  void SetTag(int tag) { tag_ = tag; }

private:
  int tag_ = 0;
};

// A window of our own. Caption is its title.
class TForm : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString Caption READ windowTitle WRITE setWindowTitle)
  Q_PROPERTY(QString Hint READ toolTip WRITE setToolTip)
  Q_PROPERTY(bool Enabled READ isEnabled WRITE setEnabled)
  Q_PROPERTY(bool Visible READ Visible WRITE setVisible)
  Q_PROPERTY(int Width READ width WRITE SetWidth)
  Q_PROPERTY(int Height READ height WRITE SetHeight)
  Q_PROPERTY(int Tag MEMBER tag_)
public:
  TForm(const QString& name, QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  bool Visible() const { return !isHidden(); }
  // A form keeps the size it is given: it is drawn for that size.
  void SetWidth(int w) { setFixedWidth(w); }
  void SetHeight(int h) { setFixedHeight(h); }
  int Tag() const { return tag_; }

private:
  int tag_ = 0;
};
