// The main window: the image list on the left, the page and document options
// on the right, its own skinned frame, the language menu, and the conversion
// job hosted on the window's thread.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "apptexts.h"
#include "components.h"
#include "convjob.h"
#include "inifile.h"
#include "settings.h"

class QMenu;
class QActionGroup;
class TIEMView;

// Where the window finds its files; tests give temporary folders.
struct TWindowPaths {
  QString ExeFolder;        // AppDirectory
  QString SettingsFile;     // Options.ini
  QString LanguagesFolder;  // empty: no languages offered
  // The folder of the running executable, and the rest derived from it.
  static TWindowPaths ForExecutable();
};

// The first entry of the list as the page preview wants it.
struct TFirstEntry {
  QString Path;  // empty for an empty list
  int Frame = 0;
};

class TFrmVelmora : public TForm, public TConvertHost {
  Q_OBJECT
public:
  explicit TFrmVelmora(const TWindowPaths& paths, QWidget* parent = nullptr);
  ~TFrmVelmora() override;

  static constexpr int kWidth = 782, kHeight = 516;

  // --- The image list (Part of the window's left half) ---
  TIEMView& Grid() const { return *grid_; }
  // Sorts the names, appends their entries with the progress panel showing,
  // then rewrites the status line. Files that are missing or of no loadable
  // type are passed over.
  void AddImageFiles(std::vector<std::string> names);
  void UpdateInfoLabel();
  // Files and folders named at start or by a later start: folders add their
  // pictures, the window comes forward, the first-picture size follows.
  void OpenShellFiles(const QStringList& names);
  // Files dropped from the file manager onto the grid, in drop order.
  void HandleShellDrop(const QStringList& names);

  // --- Page options ---
  void FillPaperSizes();
  void UpdateFirstPictureSize();
  TFirstEntry GetFirstEntry() const;
  // The custom page size the window remembers (points).
  int CustomWidth() const { return customWidth_; }
  int CustomHeight() const { return customHeight_; }
  // What the job reads from the window.
  TConvertOptions ConvertOptions() const;

  // --- Languages ---
  void BuildLanguageMenu();
  // The menu item offering that language (exact name), or null.
  TMenuItem* FindLanguageMenuItem(const QString& name) const;
  void SetLanguage(const QString& name, int flagIndex);
  void ShowLanguageFlag(int flagIndex);
  QString CurrentLanguage() const { return language_; }
  const TMessageTexts& Texts() const { return texts_; }
  QMenu& LanguageMenu() const { return *languageMenu_; }
  QMenu& ListMenu() const { return *listMenu_; }

  // --- Skin ---
  // Gives the window its rounded shape and paints the background from the
  // main skin of that face ("skin-main-cn" or "skin-main-en").
  void PaintSkin(const QString& face);
  QString SkinFace() const { return face_; }
  const QImage& Background() const { return background_; }

  // The job's settings as they would be saved now.
  TWindowSettings CurrentSettings() const;

  // Whether a conversion or an adding of files is under way.
  bool Busy() const { return busy_; }

public slots:
  void ComboBoxSizeChange();
  void SpinEditWidthChange();
  void SpinEditScaleChange();
  void ComboBoxPosChange();
  void BtnConvertClick();
  void BtnOpenFilesClick();
  void BtnOpenFolderClick();
  void BtnPrevClick();
  void BtnHelpClick();
  void LabelLanguageClick();
  void BtnSysMinSizeClick();
  void BtnSysCloseClick();
  void LanguageMenuClick();
  void PopupMenu1Popup(const QPoint& globalPos);
  void PM_PrevClick();
  void PM_SelAllClick();
  void PM_SelBackClick();
  void PM_SelNoneClick();
  void PM_DelSelClick();
  void PM_DelAllClick();
  void PM_ProClick();

public:
  // --- The job's host ---
  bool ChooseOutputFile(const std::string& title, std::string& fileName) override;
  void ShowMessage(const TJobMessage& message) override;
  void BeginProgress(int total, const std::string& caption) override;
  void StepProgress(int done, int total, const TImageEntry& entry) override;
  void EndProgress() override;
  void ProcessEvents() override;

protected:
  // What the user is asked; tests answer these themselves.
  enum TBoxKind : uint8_t { bkInformation, bkError, bkQuestion };
  // Question boxes return true for Yes; the others return true.
  virtual bool ShowMessageBox(const QString& text, const QString& caption, TBoxKind kind,
                              const QString& detail = QString());
  // The save dialog; false when cancelled.
  virtual bool AskSaveFileName(const QString& title, const QString& folder, QString& fileName);
  // The open dialog (several files); empty when cancelled.
  virtual QStringList AskOpenFiles(const QString& title, const QString& folder, const QString& filter);
  // The folder picker; empty when cancelled.
  virtual QString AskFolder(const QString& folder);
  // The properties box of an entry.
  virtual void ShowProperties(int entry);
  // Hands the page options to the page preview; nothing while there is none.
  virtual void RefreshPagePreview();
  // Whether the preview windows exist to open.
  virtual bool PreviewAvailable() const { return true; }

  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void CreateComponents();
  void ApplyBuiltInTexts();
  void LoadSettingsIntoControls();
  void SetSizeFields(int width, int height);
  TPageSize FirstPictureFieldSize();
  void SetBusy(bool busy, const QString& caption, int total);
  void DeleteSelectedConfirmed();
  void StartMove(QMouseEvent* event);
  void CloseWhenIdle();
  QString Text(TMessageId id) const;

  TWindowPaths paths_;
  TMessageTexts texts_;
  TIniFile builtInTexts_;   // the built-in design texts
  TIniFile languageTexts_;  // the language file applied last
  QString language_;
  QString curPath_;
  std::string ocrLanguages_;  // as Options.ini names them; empty: by the window's language
  int customWidth_ = 595, customHeight_ = 842;
  QString face_;
  QImage background_;
  bool busy_ = false;
  bool closePending_ = false;
  bool jobAbandoned_ = false;

  // Components, by their names.
  TLabel* LabelMove = nullptr;
  TLabel* Label13 = nullptr;
  TPictureButton* BtnSysMinSize = nullptr;
  TPictureButton* BtnSysClose = nullptr;
  TLabel* LabelLanguage = nullptr;
  TLabel* ImageLanguage = nullptr;
  TLabel* LabelVer = nullptr;
  TPictureButton* BtnOpenFiles = nullptr;
  TPictureButton* BtnOpenFolder = nullptr;
  TPictureButton* BtnConvert = nullptr;
  TPictureButton* BtnHelp = nullptr;
  TLabel* LabelImage = nullptr;
  TLabel* LabelPDF = nullptr;
  TPanel* PanelGrid = nullptr;
  TIEMView* grid_ = nullptr;
  TLabel* LabelInfo = nullptr;
  TLabel* LabelPaper = nullptr;
  TComboBox* ComboBoxSize = nullptr;
  TCheckBox* CheckBoxHor = nullptr;
  TLabel* LabelLandscape = nullptr;
  TLabel* LabelScale = nullptr;
  TSpinEdit* SpinEditScale = nullptr;
  TLabel* LabelWidth = nullptr;
  TSpinEdit* SpinEditWidth = nullptr;
  TLabel* LabelHeight = nullptr;
  TSpinEdit* SpinEditHeight = nullptr;
  TLabel* LabelMargin = nullptr;
  TSpinEdit* SpinEditMargin = nullptr;
  TLabel* LabelCM = nullptr;
  TLabel* LabelPos = nullptr;
  TComboBox* ComboBoxPos = nullptr;
  TToolButton* BtnPrev = nullptr;
  TLabel* Labelcompress = nullptr;
  TComboBox* ComboBoxCop = nullptr;
  TLabel* LabelQuality = nullptr;
  TSpinEdit* SpinEditQuality = nullptr;
  TLabel* LabelTitle = nullptr;
  TEdit* EditTitle = nullptr;
  TLabel* LabelAuthor = nullptr;
  TEdit* EditAuthor = nullptr;
  TLabel* LabelSubject = nullptr;
  TEdit* EditSubject = nullptr;
  TLabel* LabelKeywords = nullptr;
  TEdit* EditKeywords = nullptr;
  TPanel* PanelState = nullptr;
  TLabel* LabelWait = nullptr;
  TProgressBar* ProgressBar1 = nullptr;
  QMenu* listMenu_ = nullptr;  // PopupMenu1
  TMenuItem* PM_Prev = nullptr;
  TMenuItem* PM_SelAll = nullptr;
  TMenuItem* PM_SelBack = nullptr;
  TMenuItem* PM_SelNone = nullptr;
  TMenuItem* PM_DelSel = nullptr;
  TMenuItem* PM_DelAll = nullptr;
  TMenuItem* PM_Pro = nullptr;
  TMenuItem* PM_Ocr = nullptr;
  QMenu* languageMenu_ = nullptr;  // PopupMenuLanguage
  QActionGroup* languageGroup_ = nullptr;
  std::vector<QIcon> flags_;  // the language menu's pictures, by flag index
};
