// The properties box of a list entry: where the file is, how large it is,
// the picture's size and its format. It stands in for the shell's properties
// dialog, which Linux desktops do not share.
#pragma once

#include <QDialog>
#include <QSize>

#include "imagelist.h"

class TIniFile;
class TLabel;

class TFrmProperties : public QDialog {
  Q_OBJECT
public:
  // The texts come from the built-in design texts, then the current
  // language's section "FrmProperties".
  TFrmProperties(QWidget* parent, const TIniFile& builtInTexts, const TIniFile& languageTexts);

  // `pictureSize` is the full size the grid knows; invalid when unreadable.
  void ShowEntry(const TImageEntry& entry, QSize pictureSize);

  QString PathText() const;
  QString BytesText() const;
  QString PictureSizeText() const;
  QString FormatText() const;

private:
  TLabel* ValuePath = nullptr;
  TLabel* ValueFileSize = nullptr;
  TLabel* ValuePictureSize = nullptr;
  TLabel* ValueFormat = nullptr;
};
