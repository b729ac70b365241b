#include "propbox.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

#include "components.h"
#include "ieformats.h"
#include "langapply.h"

TFrmProperties::TFrmProperties(QWidget* parent, const TIniFile& builtInTexts, const TIniFile& languageTexts)
    : QDialog(parent) {
  setObjectName(QStringLiteral("FrmProperties"));
  if (parent) setFont(parent->font());

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  // Each row: a caption a language may replace, then the value.
  auto row = [this, grid](int r, const char* name, const char* valueName, QWidget* after = nullptr) {
    auto* label = new TLabel(QString::fromLatin1(name), this);
    auto* value = new TLabel(QString::fromLatin1(valueName), this);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(label, r, 0, Qt::AlignLeft | Qt::AlignTop);
    auto* line = new QHBoxLayout;
    line->addWidget(value, after ? 0 : 1);
    if (after) {
      line->addWidget(after);
      line->addStretch();
    }
    grid->addLayout(line, r, 1);
    return value;
  };
  ValuePath = row(0, "LabelPathName", "ValuePath");
  ValuePath->setWordWrap(true);
  ValuePath->setMinimumWidth(320);
  // The byte count is followed by its unit, a text of the language.
  ValueFileSize = row(1, "LabelFileSize", "ValueFileSize", new TLabel(QStringLiteral("LabelBytes"), this));
  ValuePictureSize = row(2, "LabelPictureSize", "ValuePictureSize");
  ValueFormat = row(3, "LabelFormat", "ValueFormat");

  auto* ok = new TToolButton(QStringLiteral("BtnOK"), this);
  ok->setMinimumWidth(80);
  connect(ok, &QAbstractButton::clicked, this, &QDialog::accept);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addSpacing(8);
  layout->addLayout(buttons);

  ApplyLanguageToForm(this, builtInTexts);
  ApplyLanguageToForm(this, languageTexts);
}

void TFrmProperties::ShowEntry(const TImageEntry& entry, QSize pictureSize) {
  const QString path = QFile::decodeName(QByteArray::fromStdString(entry.Path));
  ValuePath->setText(QDir::toNativeSeparators(path));
  const QFileInfo info(path);
  ValueFileSize->setText(info.isFile() ? QLocale().toString(info.size()) : QStringLiteral("-"));
  ValuePictureSize->setText(pictureSize.isValid()
                                ? QStringLiteral("%1 × %2").arg(pictureSize.width()).arg(pictureSize.height())
                                : QStringLiteral("-"));
  const TIEFileFormatInfo* format = FormatInfoById(DetectFileFormat(entry.Path, 2));
  ValueFormat->setText(format ? QString::fromStdString(format->Description) : QStringLiteral("-"));
}

QString TFrmProperties::PathText() const { return ValuePath->text(); }
QString TFrmProperties::BytesText() const { return ValueFileSize->text(); }
QString TFrmProperties::PictureSizeText() const { return ValuePictureSize->text(); }
QString TFrmProperties::FormatText() const { return ValueFormat->text(); }
