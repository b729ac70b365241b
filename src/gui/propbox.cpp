/*
 * Lists a picture file's name, folder, byte count, modification time, format, frame count,
 * resolution and pixel size in caption and value rows. The constructor builds the rows, then
 * applies the window's language section twice: built-in texts first, so the current language's
 * lines override them. ShowEntry fills the values from the file and from one small read of the
 * picture. The text getters return what each value row shows.
 */
#include "propbox.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

#include "components.h"
#include "iebitmap.h"
#include "ieformats.h"
#include "ieparams.h"
#include "langapply.h"

namespace {

// Shown in any row whose value cannot be had.
const QString kNone = QStringLiteral("-");

}  // namespace

TFrmProperties::TFrmProperties(QWidget* parent, const TIniFile& builtInTexts, const TIniFile& languageTexts)
    : QDialog(parent) {
  // ApplyLanguageToForm reads the section named after this object name, so the name must match the
  // language files' section.
  setObjectName(QStringLiteral("FrmProperties"));
  if (parent) setFont(parent->font());

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  // Each row: a caption the built-in and language texts set, then the value.
  auto row = [this, grid](int r, const char* name, const char* valueName, QWidget* after = nullptr) {
    auto* label = new TLabel(QString::fromLatin1(name), this);
    auto* value = new TLabel(QString::fromLatin1(valueName), this);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(label, r, 0, Qt::AlignLeft | Qt::AlignTop);
    auto* line = new QHBoxLayout;
    // Alone, the value takes the spare width. With a following widget it keeps its own width, and
    // a trailing stretch holds the unit beside the number.
    line->addWidget(value, after ? 0 : 1);
    if (after) {
      line->addWidget(after);
      line->addStretch();
    }
    grid->addLayout(line, r, 1);
    return value;
  };
  ValueName = row(0, "LabelFileName", "ValueName");
  ValuePath = row(1, "LabelPathName", "ValuePath");
  for (TLabel* v : {ValueName, ValuePath}) {
    v->setWordWrap(true);
    v->setMinimumWidth(320);
  }
  // The byte count is followed by its unit, a text of the language.
  ValueFileSize = row(2, "LabelFileSize", "ValueFileSize", new TLabel(QStringLiteral("LabelBytes"), this));
  ValueModified = row(3, "LabelModified", "ValueModified");
  ValueFormat = row(4, "LabelFormat", "ValueFormat");
  ValuePictureSize = row(5, "LabelPictureSize", "ValuePictureSize");
  ValueFrames = row(6, "LabelFrames", "ValueFrames");
  ValueResolution = row(7, "LabelResolution", "ValueResolution");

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

  // This runs only after every row exists, because FindComponent can reach only children already
  // created. The second call wins for any line both sections set.
  ApplyLanguageToForm(this, builtInTexts);
  ApplyLanguageToForm(this, languageTexts);
}

void TFrmProperties::ShowEntry(const TImageEntry& entry, QSize pictureSize) {
  path_ = QFile::decodeName(QByteArray::fromStdString(entry.Path));
  const QFileInfo info(path_);
  ValueName->setText(info.fileName());
  ValuePath->setText(QDir::toNativeSeparators(info.absolutePath()));
  const bool isFile = info.isFile();
  // A folder or missing path shows dashes for size and date. QLocale groups the digits as the
  // user's locale does.
  ValueFileSize->setText(isFile ? QLocale().toString(info.size()) : kNone);
  ValueModified->setText(isFile ? QLocale().toString(info.lastModified(), QLocale::ShortFormat) : kNone);
  // The description comes only when the detected id maps to a known format, otherwise a dash.
  const TIEFileFormatInfo* format = FormatInfoById(DetectFileFormat(entry.Path, 2));
  ValueFormat->setText(format ? QString::fromStdString(format->Description) : kNone);
  // Frames are counted only for regular files; a count of zero or below shows a dash.
  const int32_t frames = isFile ? CountFileFrames(entry.Path) : 0;
  ValueFrames->setText(frames > 0 ? QLocale().toString(frames) : kNone);

  // The resolution is only known from a load of the frame; the smallest
  // decoding will do, the size is the full one all the same.
  QString resolution = kNone;
  if (isFile) {
    try {
      TEntryReader reader;
      TIEBitmap bitmap;
      if (reader.Read(entry, bitmap, [](int32_t, int32_t) { return std::pair<int32_t, int32_t>(1, 1); })) {
        const int32_t dx = reader.Params().DpiX(), dy = reader.Params().DpiY();
        // A dpi value that is missing or zero on either axis leaves the dash.
        if (dx > 0 && dy > 0) resolution = QStringLiteral("%1 × %2 dpi").arg(dx).arg(dy);
        // The size passed in wins. The reader's full size is used only when that size is invalid
        // and both of the reader's sides are positive.
        if (!pictureSize.isValid() && reader.FullWidth() > 0 && reader.FullHeight() > 0)
          pictureSize = QSize(reader.FullWidth(), reader.FullHeight());
      }
    } catch (...) {
      // Unreadable: the row keeps its dash.
    }
  }
  // Both rows are set after the read, so a size found by the reader is shown. An exception leaves
  // the dash and the size passed in.
  ValueResolution->setText(resolution);
  ValuePictureSize->setText(pictureSize.isValid()
                                ? QStringLiteral("%1 × %2").arg(pictureSize.width()).arg(pictureSize.height())
                                : kNone);
}

QString TFrmProperties::NameText() const { return ValueName->text(); }
QString TFrmProperties::FolderText() const { return ValuePath->text(); }
QString TFrmProperties::BytesText() const { return ValueFileSize->text(); }
QString TFrmProperties::ModifiedText() const { return ValueModified->text(); }
QString TFrmProperties::PictureSizeText() const { return ValuePictureSize->text(); }
QString TFrmProperties::FormatText() const { return ValueFormat->text(); }
QString TFrmProperties::FramesText() const { return ValueFrames->text(); }
QString TFrmProperties::ResolutionText() const { return ValueResolution->text(); }
