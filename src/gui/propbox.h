// The properties box of a list entry: what a file manager shows of a file
// (name, folder, size, modified date) and what the load front reads of the
// picture (format, pixel size, frame count, resolution). It stands in for
// the shell's properties dialog, which Linux desktops do not share.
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

  // `pictureSize` is the full size the grid knows; invalid when not known,
  // and then read here. The picture's frame is read for its resolution.
  void ShowEntry(const TImageEntry& entry, QSize pictureSize);

  QString PathText() const { return path_; }  // the entry's whole file name
  QString NameText() const;
  QString FolderText() const;
  QString BytesText() const;
  QString ModifiedText() const;
  QString PictureSizeText() const;
  QString FormatText() const;
  QString FramesText() const;
  QString ResolutionText() const;

private:
  QString path_;
  TLabel* ValueName = nullptr;
  TLabel* ValuePath = nullptr;  // the folder
  TLabel* ValueFileSize = nullptr;
  TLabel* ValueModified = nullptr;
  TLabel* ValueFormat = nullptr;
  TLabel* ValuePictureSize = nullptr;
  TLabel* ValueFrames = nullptr;
  TLabel* ValueResolution = nullptr;
};
