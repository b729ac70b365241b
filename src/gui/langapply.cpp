/*
 * Sets published properties of a window and its children from the lines of a language section, and
 * builds menu flag icons. ApplyLanguageToForm resolves each line's component with FindComponent,
 * or uses the window itself, and hands the property name and text to SetPropertyText.
 * SetPropertyText finds the property with FindPublishedProperty and converts the text by the
 * property's type.
 */
#include "langapply.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMetaProperty>
#include <QPixmap>
#include <QStringList>
#include <climits>

#include "inifile.h"
#include "langfile.h"

namespace {

// Our component classes are named T + capital (TLabel, TFrmVelmora); their
// properties are the published ones. Qt's classes above them are not.
bool IsComponentClass(const QMetaObject* mo) {
  const char* name = mo->className();
  // Only the first two characters are tested: "TLabel" passes, while "QLabel" and a bare "T" fail,
  // since a lone T has a NUL second character.
  return name[0] == 'T' && name[1] >= 'A' && name[1] <= 'Z';
}

QMetaProperty FindPublishedProperty(const QObject* component, const QString& name) {
  // Most derived class first, so that a subclass's property wins.
  for (const QMetaObject* mo = component->metaObject(); mo && IsComponentClass(mo); mo = mo->superClass()) {
    // propertyOffset to propertyCount covers only the properties this class declares. The walk
    // stops at the first non-component ancestor, so properties declared by Qt's own classes are
    // never found.
    for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
      QMetaProperty p = mo->property(i);
      if (QString::compare(QLatin1String(p.name()), name, Qt::CaseInsensitive) == 0) return p;
    }
  }
  return QMetaProperty();
}

// Decimal with an optional sign, within 32 bits; nothing else.
bool ParseDecimal(const QString& text, int& value) {
  if (text.isEmpty()) return false;
  // A lone sign is no number: "-" gives i == size and is refused.
  int i = text[0] == u'-' || text[0] == u'+' ? 1 : 0;
  if (i == text.size()) return false;
  for (int k = i; k < text.size(); ++k)
    if (text[k] < u'0' || text[k] > u'9') return false;
  bool ok = false;
  // The digits are already checked here. "3000000000" parses but exceeds INT_MAX and is refused,
  // while "-2147483648" fits.
  const qlonglong v = text.toLongLong(&ok, 10);
  if (!ok || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

TPropertySetResult SetPropertyText(QObject* component, const QString& name, const QString& text) {
  if (!component) return psIgnored;
  QMetaProperty p = FindPublishedProperty(component, name);
  if (!p.isValid() || !p.isWritable()) return psIgnored;
  switch (p.metaType().id()) {
    case QMetaType::Int: {
      int v = 0;
      // Only this branch yields psBadValue, which stops ApplyLanguageToForm. A write the property
      // rejects is reported as ignored instead.
      if (!ParseDecimal(text, v)) return psBadValue;
      return p.write(component, v) ? psSet : psIgnored;
    }
    case QMetaType::QString:
      return p.write(component, text) ? psSet : psIgnored;
    case QMetaType::QStringList: {
      QStringList items;
      for (const std::string& piece : SplitList(text.toStdString())) items << QString::fromStdString(piece);
      return p.write(component, items) ? psSet : psIgnored;
    }
    default:
      return psIgnored;
  }
}

QObject* FindComponent(QWidget* form, const QString& name) {
  if (!form || name.isEmpty()) return nullptr;
  // findChildren searches all descendants, and the first case-insensitive match wins. The window's
  // own name is never matched.
  const QList<QObject*> all = form->findChildren<QObject*>();
  for (QObject* o : all)
    if (QString::compare(o->objectName(), name, Qt::CaseInsensitive) == 0) return o;
  return nullptr;
}

int ApplyLanguageToForm(QWidget* form, const TIniFile& ini) {
  int applied = 0;
  for (const TPropertyLine& line : FormLines(ini, form->objectName().toStdString())) {
    QObject* target = form;
    if (!line.Component.empty()) {
      target = FindComponent(form, QString::fromStdString(line.Component));
      if (!target) continue;
    }
    TPropertySetResult r =
        SetPropertyText(target, QString::fromStdString(line.Property), QString::fromStdString(line.Value));
    // Lines applied so far stay; the rest of the section is not read.
    if (r == psBadValue) break;
    if (r == psSet) ++applied;
  }
  return applied;
}

QIcon LoadFlagPicture(const QString& path) {
  QImage image;
  if (QFile::exists(path)) {
    QImageReader reader(path);
    // A flag is tiny; a file claiming a huge picture is not one.
    reader.setAllocationLimit(4);
    image = reader.read();
  }
  if (image.isNull()) {
    QPixmap blank(kFlagSize);
    blank.fill(Qt::white);
    return QIcon(blank);
  }
  // ARGB32 makes each scan line an array of QRgb, as the loop below needs. Exactly magenta pixels,
  // whatever their alpha, become fully transparent.
  image = image.convertToFormat(QImage::Format_ARGB32);
  if (image.size() != kFlagSize) image = image.scaled(kFlagSize, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x)
      if ((row[x] & 0xFFFFFF) == 0xFF00FF) row[x] = 0;
  }
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(image));
  // Twice as large, pixel for pixel, so the flag stays sharp at ratio 2.
  QImage twice = image.scaled(kFlagSize * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  QPixmap pm2 = QPixmap::fromImage(twice);
  pm2.setDevicePixelRatio(2);
  icon.addPixmap(pm2);
  return icon;
}
