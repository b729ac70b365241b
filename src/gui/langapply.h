// Applying language files to windows: a "Component.Property=value" line
// reaches a published property through Qt's meta-object system, the way
// language files written for the original program expect.
#pragma once

#include <QIcon>
#include <QObject>
#include <QSize>
#include <QString>
#include <QWidget>

class TIniFile;

// Outcome of setting one property from text.
enum TPropertySetResult : uint8_t {
  psSet,         // the property took the value
  psIgnored,     // no such published property, or one of a kind text does not set
  psBadValue,    // the text does not fit the property (not a number for an integer)
};

// Sets the published property `name` (letter case ignored) of a component
// from text: an integer property takes a decimal number, a string property
// the text, a string-list property the pieces of SplitList. Other kinds
// (booleans, numbers with fractions, pictures, ...) and read-only
// properties are left alone.
TPropertySetResult SetPropertyText(QObject* component, const QString& name, const QString& text);

// The component of that name (letter case ignored) among a window's
// children, or null.
QObject* FindComponent(QWidget* form, const QString& name);

// Applies the section named after the window's component name. A line for a
// component the window lacks is skipped; a value that does not fit its
// property ends the section, keeping the lines applied before it. Returns the
// number of properties set.
int ApplyLanguageToForm(QWidget* form, const TIniFile& ini);

// A language's flag for the menu: the picture file at 18 x 13 with magenta
// transparent; a file that cannot be read gives a blank white flag so that
// flags and menu items stay in step.
inline constexpr QSize kFlagSize(18, 13);
QIcon LoadFlagPicture(const QString& path);
