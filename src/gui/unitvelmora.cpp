/*
 * Main window of an image-to-PDF converter: a frameless, fixed-size form with a painted skin, a
 * grid of image entries, and an options column for page size, margin, position, compression and
 * document properties. Construction builds the controls, applies built-in texts, loads saved
 * settings and then a language file; settings are saved again on close. A busy_ flag keeps work
 * from starting twice while adding files or converting calls processEvents. A close request during
 * that work only sets closePending_, which stops the adding loop or makes ProcessEvents throw
 * TJobAbandoned; CloseWhenIdle then closes the window. TTagGuard marks changes that code makes to
 * the width and height fields, so SpinEditWidthChange stores only what the user types as the
 * custom size.
 */
#include "unitvelmora.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "formshadow.h"
#include "frmpreview.h"
#include "frmpreviewpdf.h"
#include "imagegrid.h"
#include "inifile.h"
#include "langapply.h"
#include "langfile.h"
#include "ocr.h"
#include "pagegeom.h"
#include "pagepreview.h"
#include "propbox.h"
#include "single.h"
#include "skin.h"

namespace {

// The application title: the product name, and its Chinese form for the
// Chinese language.
const char* const kTitle = "Velmora";
const char* const kTitleChinese = "Velmora 图片转PDF";

// Skin artwork names for PaintSkin: the first for the Chinese language, the second for every other
// one. PaintSkin keeps the chosen name so paintEvent and resizeEvent can redraw it.
const char* const kFaceChinese = "skin-main-cn";
const char* const kFaceOther = "skin-main-en";

// Colours of the texts on the skin: dark on the light body, white on the
// blue bands.
const QColor kBodyText(0x1b, 0x3a, 0x5c);
const QColor kBandText(Qt::white);

// The settings, language and imaging helpers take file names as std::string bytes. Both directions
// use Qt's file-name encoding, so a name sent out and read back matches the original.
std::string FileNameBytes(const QString& name) { return QFile::encodeName(name).toStdString(); }
QString FileNameText(const std::string& name) { return QFile::decodeName(QByteArray::fromStdString(name)); }

// Writes -1 into the width field's tag while code itself fills the width and
// height fields, and puts back what was there.
class TTagGuard {
public:
  // The constructor saves the current tag before writing -1, and the destructor restores it, so
  // nested guards unwind in order. For example, with a tag of 0 the outer guard saves 0, an inner
  // guard saves -1, the inner one puts back -1 and the outer one puts back 0.
  explicit TTagGuard(TSpinEdit* field) : field_(field), saved_(field->Tag()) { field_->SetTag(-1); }
  ~TTagGuard() { field_->SetTag(saved_); }
  // Copying is disabled because two guards holding the same saved value would each restore it, the
  // first one too early.
  TTagGuard(const TTagGuard&) = delete;
  TTagGuard& operator=(const TTagGuard&) = delete;

private:
  TSpinEdit* field_;
  int saved_;
};

// Ends a job from inside its event processing when the window is closed.
struct TJobAbandoned : std::runtime_error {
  // Thrown only by ProcessEvents, after jobAbandoned_ is set, so ShowMessage drops failure
  // messages while the job unwinds.
  TJobAbandoned() : std::runtime_error("The window was closed.") {}
};

// Changes only the WindowText role, so labels and buttons that draw in that role take the colour
// while every other role stays inherited.
void SetTextColour(QWidget* w, const QColor& colour) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, colour);
  w->setPalette(pal);
}

// A font that sets only the weight, so family and size still come from the
// window.
QFont WeightOnly(bool bold) {
  // Properties left unset on a font resolve from the widget's own font. After SetLanguage changes
  // the window font, these labels therefore follow the new family and size and keep only their own
  // weight.
  QFont f;
  f.setBold(bold);
  return f;
}

}  // namespace

// The settings file and the languages folder are both derived from the executable's folder. The
// path passes through byte form because the path helpers take std::string.
TWindowPaths TWindowPaths::ForExecutable() {
  TWindowPaths p;
  p.ExeFolder = QCoreApplication::applicationDirPath();
  const std::string exe = FileNameBytes(p.ExeFolder);
  p.SettingsFile = FileNameText(SettingsFilePath(exe));
  p.LanguagesFolder = FileNameText(::LanguagesFolder(exe));
  return p;
}

// --- Creation -------------------------------------------------------------------

TFrmVelmora::TFrmVelmora(const TWindowPaths& paths, QWidget* parent)
    : TForm(QStringLiteral("FrmVelmora"), parent, Qt::Window | Qt::FramelessWindowHint), paths_(paths) {
  // Every child geometry below and the skin artwork are laid out in fixed pixels for this size.
  setFixedSize(kWidth, kHeight);
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  setWindowTitle(QString::fromUtf8(kTitle));
  SetTextColour(this, kBodyText);

  // The order matters. Components must exist before texts are applied to them by name. The paper
  // list must be filled before the settings select an index in it. The language menu must exist
  // before FindLanguageMenuItem searches it.
  CreateComponents();
  ApplyBuiltInTexts();
  LabelVer->setText(QString::fromStdString(ReplaceAll(texts_[msVer], "%1", AppVersion)));
  FillPaperSizes();
  LoadSettingsIntoControls();
  BuildLanguageMenu();
  // language_ was set by LoadSettingsIntoControls. When it names an item in the menu, SetLanguage
  // loads its file, which also paints the skin.
  if (TMenuItem* item = FindLanguageMenuItem(language_)) {
    SetLanguage(language_, item->Tag());
  } else {
    // No language to apply. The window still needs its skin; the built-in
    // texts are Chinese, so the Chinese one.
    PaintSkin(QString::fromUtf8(kFaceChinese));
  }
  UpdateInfoLabel();
  // Called after the first PaintSkin, so the shadow is attached to a window that already has its
  // shape.
  TFormShadow::Attach(this, ShadowColour());

  if (QScreen* s = screen()) {
    const QRect area = s->availableGeometry();
    // Places the top-left corner at the centre of the available area minus half of kWidth and
    // kHeight, which centres the window on that screen.
    move(area.center() - QPoint(kWidth / 2, kHeight / 2));
  }
}

// Child widgets, menus and actions are owned by their Qt parents and deleted with the window, so
// nothing is freed here.
TFrmVelmora::~TFrmVelmora() = default;

// Builds every control at a fixed position, connects its signals and sets the first enabled
// states. Texts and settings are applied afterwards by the constructor.
void TFrmVelmora::CreateComponents() {
  // Created bottom to top: the move band lies under everything of the band.
  LabelMove = new TLabel(QStringLiteral("LabelMove"), this);
  LabelMove->setGeometry(0, 0, kWidth, 112);
  Label13 = new TLabel(QStringLiteral("Label13"), this);
  Label13->setGeometry(0, 0, 257, 113);
  for (TLabel* band : {LabelMove, Label13}) MakeMoveBand(band);

  // Each picture button gets a picture the size of its geometry and band-coloured text. The helper
  // returns the button so the caller can store and connect it.
  auto pictureButton = [this](const char* name, const char* art, QSize size, QRect place) {
    auto* b = new TPictureButton(QString::fromLatin1(name), this);
    b->SetPicture(ArtIcon(QString::fromLatin1(art)), size);
    b->setGeometry(place);
    SetTextColour(b, kBandText);
    return b;
  };
  BtnSysMinSize = pictureButton("BtnSysMinSize", "btn-min", QSize(26, 20), QRect(722, 6, 26, 20));
  BtnSysClose = pictureButton("BtnSysClose", "btn-close", QSize(26, 20), QRect(750, 6, 26, 20));
  connect(BtnSysMinSize, &QAbstractButton::clicked, this, &TFrmVelmora::BtnSysMinSizeClick);
  connect(BtnSysClose, &QAbstractButton::clicked, this, &TFrmVelmora::BtnSysCloseClick);

  LabelLanguage = new TLabel(QStringLiteral("LabelLanguage"), this);
  LabelLanguage->setGeometry(606, 7, 90, 18);
  LabelLanguage->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  LabelLanguage->setFont(WeightOnly(true));
  LabelLanguage->setCursor(Qt::PointingHandCursor);
  SetTextColour(LabelLanguage, kBandText);
  ImageLanguage = new TLabel(QStringLiteral("ImageLanguage"), this);
  ImageLanguage->setGeometry(699, 10, kFlagSize.width(), kFlagSize.height());
  ImageLanguage->setCursor(Qt::PointingHandCursor);
  // Clicking the language name or its flag opens the same menu.
  connect(LabelLanguage, &TLabel::Clicked, this, &TFrmVelmora::LabelLanguageClick);
  connect(ImageLanguage, &TLabel::Clicked, this, &TFrmVelmora::LabelLanguageClick);

  // The four big buttons of the title band, right of the logo.
  BtnOpenFiles = pictureButton("BtnOpenFiles", "btn-open", QSize(100, 82), QRect(270, 24, 100, 82));
  BtnOpenFolder = pictureButton("BtnOpenFolder", "btn-folder", QSize(100, 82), QRect(374, 24, 100, 82));
  BtnConvert = pictureButton("BtnConvert", "btn-convert", QSize(100, 82), QRect(478, 24, 100, 82));
  BtnHelp = pictureButton("BtnHelp", "btn-help", QSize(82, 82), QRect(582, 24, 82, 82));
  connect(BtnOpenFiles, &QAbstractButton::clicked, this, &TFrmVelmora::BtnOpenFilesClick);
  connect(BtnOpenFolder, &QAbstractButton::clicked, this, &TFrmVelmora::BtnOpenFolderClick);
  connect(BtnConvert, &QAbstractButton::clicked, this, &TFrmVelmora::BtnConvertClick);
  connect(BtnHelp, &QAbstractButton::clicked, this, &TFrmVelmora::BtnHelpClick);

  LabelImage = new TLabel(QStringLiteral("LabelImage"), this);
  LabelImage->setGeometry(16, 113, 300, 17);
  LabelPDF = new TLabel(QStringLiteral("LabelPDF"), this);
  LabelPDF->setGeometry(571, 113, 190, 17);
  for (TLabel* l : {LabelImage, LabelPDF}) l->setFont(WeightOnly(true));

  // The grid in its framed panel: 551 x 342 inside.
  PanelGrid = new TPanel(QStringLiteral("PanelGrid"), this);
  PanelGrid->setGeometry(10, 132, 555, 346);
  PanelGrid->setFrameStyle(QFrame::Box | QFrame::Plain);
  {
    QPalette pal = PanelGrid->palette();
    pal.setColor(QPalette::WindowText, QColor(0x8f, 0xa9, 0xc6));
    pal.setColor(QPalette::Window, Qt::white);
    PanelGrid->setPalette(pal);
    PanelGrid->setAutoFillBackground(true);
  }
  // Inset by 2 on each side: 555 - 2*2 = 551 and 346 - 2*2 = 342. This leaves the panel's frame
  // and a strip of its white background showing around the grid.
  grid_ = new TIEMView(PanelGrid);
  grid_->setObjectName(QStringLiteral("IEMView"));
  grid_->setGeometry(2, 2, 551, 342);
  grid_->setFrameShape(QFrame::NoFrame);

  LabelInfo = new TLabel(QStringLiteral("LabelInfo"), this);
  LabelInfo->setGeometry(16, 491, 580, 18);
  SetTextColour(LabelInfo, kBandText);
  LabelVer = new TLabel(QStringLiteral("LabelVer"), this);
  LabelVer->setGeometry(600, 491, 162, 18);
  LabelVer->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  SetTextColour(LabelVer, kBandText);

  // The options column.
  const int x = 569;
  auto label = [this](const char* name, QRect place) {
    auto* l = new TLabel(QString::fromLatin1(name), this);
    l->setGeometry(place);
    return l;
  };
  auto edit = [this](const char* name, QRect place) {
    auto* e = new TEdit(QString::fromLatin1(name), this);
    e->setGeometry(place);
    return e;
  };
  LabelPaper = label("LabelPaper", QRect(x, 134, 193, 16));
  ComboBoxSize = new TComboBox(QStringLiteral("ComboBoxSize"), this);
  ComboBoxSize->setGeometry(x, 151, 193, 22);
  ComboBoxSize->setMaxVisibleItems(kPaperItemCount);
  // The scale label and field share the paper row with a narrowed paper list. ComboBoxSizeChange
  // shows them, and shrinks the list to 90, only for the first-picture item.
  LabelScale = label("LabelScale", QRect(x + 93, 154, 49, 16));
  SpinEditScale = new TSpinEdit(QStringLiteral("SpinEditScale"), this, 1, 100, 10, 0, 5);
  SpinEditScale->setGeometry(x + 142, 151, 51, 22);
  CheckBoxHor = new TCheckBox(QStringLiteral("CheckBoxHor"), this);
  CheckBoxHor->setGeometry(x, 178, 18, 18);
  LabelLandscape = label("LabelLandscape", QRect(x + 20, 179, 170, 16));
  LabelWidth = label("LabelWidth", QRect(x, 203, 48, 16));
  // The range 1..10000 matches the clamp that LoadSettingsIntoControls applies to the saved custom
  // size.
  SpinEditWidth = new TSpinEdit(QStringLiteral("SpinEditWidth"), this, 1, 10000, 5, 0, 1);
  SpinEditWidth->setGeometry(x + 48, 200, 50, 22);
  LabelHeight = label("LabelHeight", QRect(x + 101, 203, 42, 16));
  SpinEditHeight = new TSpinEdit(QStringLiteral("SpinEditHeight"), this, 1, 10000, 5, 0, 1);
  SpinEditHeight->setGeometry(x + 143, 200, 50, 22);
  LabelMargin = label("LabelMargin", QRect(x, 230, 48, 16));
  SpinEditMargin = new TSpinEdit(QStringLiteral("SpinEditMargin"), this, 0, 10, 0.5, 1, 0);
  SpinEditMargin->setGeometry(x + 48, 227, 50, 22);
  LabelCM = label("LabelCM", QRect(x + 102, 230, 40, 16));
  LabelPos = label("LabelPos", QRect(x, 254, 193, 16));
  ComboBoxPos = new TComboBox(QStringLiteral("ComboBoxPos"), this);
  ComboBoxPos->setGeometry(x, 271, 118, 22);
  BtnPrev = new TToolButton(QStringLiteral("BtnPrev"), this);
  BtnPrev->setGeometry(x + 122, 271, 71, 22);
  Labelcompress = label("Labelcompress", QRect(x, 298, 193, 16));
  ComboBoxCop = new TComboBox(QStringLiteral("ComboBoxCop"), this);
  ComboBoxCop->setGeometry(x, 315, 193, 22);
  LabelQuality = label("LabelQuality", QRect(x, 345, 48, 16));
  SpinEditQuality = new TSpinEdit(QStringLiteral("SpinEditQuality"), this, 0, 100, 10, 0, 5);
  SpinEditQuality->setGeometry(x + 48, 342, 50, 22);
  LabelTitle = label("LabelTitle", QRect(x, 373, 60, 16));
  EditTitle = edit("EditTitle", QRect(x + 60, 370, 133, 22));
  LabelAuthor = label("LabelAuthor", QRect(x, 399, 60, 16));
  EditAuthor = edit("EditAuthor", QRect(x + 60, 396, 133, 22));
  LabelSubject = label("LabelSubject", QRect(x, 425, 60, 16));
  EditSubject = edit("EditSubject", QRect(x + 60, 422, 133, 22));
  LabelKeywords = label("LabelKeywords", QRect(x, 451, 60, 16));
  EditKeywords = edit("EditKeywords", QRect(x + 60, 448, 133, 22));

  // The position list is filled here. SetLanguage keeps the selected index when a language file
  // replaces the item texts.
  for (int i = 0; i < kPositionCount; ++i) ComboBoxPos->addItem(QString::fromUtf8(PositionNames[i]));
  ComboBoxPos->SetItemIndex(kDefaultPosition);

  // Only what the user does starts a change handler; code that selects an
  // item runs what it needs itself.
  connect(ComboBoxSize, &QComboBox::activated, this, &TFrmVelmora::ComboBoxSizeChange);
  // The landscape box shares the paper handler because turning the page recomputes the width and
  // height fields.
  connect(CheckBoxHor, &QAbstractButton::clicked, this, &TFrmVelmora::ComboBoxSizeChange);
  connect(ComboBoxPos, &QComboBox::activated, this, &TFrmVelmora::ComboBoxPosChange);
  // Field changes are seen whoever makes them; the tag guard tells code's own.
  for (TSpinEdit* field : {SpinEditWidth, SpinEditHeight, SpinEditMargin})
    connect(field, &QDoubleSpinBox::valueChanged, this, &TFrmVelmora::SpinEditWidthChange);
  connect(SpinEditScale, &QDoubleSpinBox::valueChanged, this, &TFrmVelmora::SpinEditScaleChange);
  connect(BtnPrev, &QAbstractButton::clicked, this, &TFrmVelmora::BtnPrevClick);
  BtnPrev->setEnabled(PreviewAvailable());

  // The progress panel, over the middle of the grid.
  PanelState = new TPanel(QStringLiteral("PanelState"), this);
  PanelState->SetBackground(ArtIcon(QStringLiteral("panel-state")));
  // Centres the 271x52 state panel on the grid panel. With the grid panel at (10,132) and 555x346,
  // center() is (287,304), so the state panel lands at (153,279).
  PanelState->setGeometry(PanelGrid->geometry().center().x() - 271 / 2 + 1,
                          PanelGrid->geometry().center().y() - 52 / 2 + 1, 271, 52);
  LabelWait = new TLabel(QStringLiteral("LabelWait"), PanelState);
  LabelWait->setGeometry(26, 9, 219, 16);
  SetTextColour(LabelWait, kBandText);
  ProgressBar1 = new TProgressBar(QStringLiteral("ProgressBar1"), PanelState);
  ProgressBar1->setGeometry(26, 30, 219, 11);
  // Stays hidden until SetBusy(true) shows it and raises it over the grid.
  PanelState->hide();

  // The list's context menu.
  listMenu_ = new QMenu(this);
  listMenu_->setObjectName(QStringLiteral("PopupMenu1"));
  // Each item is parented to the menu and deleted with it. The handler is a member-function
  // pointer connected to triggered.
  auto item = [this](const char* name, void (TFrmVelmora::*handler)()) {
    auto* a = new TMenuItem(QString::fromLatin1(name), listMenu_);
    connect(a, &QAction::triggered, this, handler);
    listMenu_->addAction(a);
    return a;
  };
  PM_Prev = item("PM_Prev", &TFrmVelmora::PM_PrevClick);
  listMenu_->addSeparator();
  PM_SelAll = item("PM_SelAll", &TFrmVelmora::PM_SelAllClick);
  PM_SelBack = item("PM_SelBack", &TFrmVelmora::PM_SelBackClick);
  PM_SelNone = item("PM_SelNone", &TFrmVelmora::PM_SelNoneClick);
  listMenu_->addSeparator();
  PM_DelSel = item("PM_DelSel", &TFrmVelmora::PM_DelSelClick);
  PM_DelAll = item("PM_DelAll", &TFrmVelmora::PM_DelAllClick);
  listMenu_->addSeparator();
  PM_Pro = item("PM_Pro", &TFrmVelmora::PM_ProClick);
  listMenu_->addSeparator();
  // An option of the conversion rather than of the list: always at hand.
  PM_Ocr = new TMenuItem(QStringLiteral("PM_Ocr"), listMenu_);
  PM_Ocr->setCheckable(true);
  listMenu_->addAction(PM_Ocr);
  // This is only the first state. PopupMenu1Popup recomputes every item's enabled state each time
  // the menu opens.
  PM_Prev->setEnabled(PreviewAvailable());

  languageMenu_ = new QMenu(this);
  languageMenu_->setObjectName(QStringLiteral("PopupMenuLanguage"));
  // In an exclusive group, checking one language item unchecks the previous one, so SetLanguage
  // only has to check the new item.
  languageGroup_ = new QActionGroup(languageMenu_);
  languageGroup_->setExclusive(true);

  connect(grid_, &TIEMView::ContextMenuRequested, this, &TFrmVelmora::PopupMenu1Popup);
  connect(grid_, &TIEMView::DeletePressed, this, &TFrmVelmora::PM_DelSelClick);
  connect(grid_, &TIEMView::InsertPressed, this, &TFrmVelmora::BtnOpenFilesClick);
  // Shortcuts act through the menu items, so they respect both busy_ and the enabled state last
  // set on those items.
  connect(grid_, &TIEMView::SelectAllPressed, this, [this] {
    if (!busy_ && PM_SelAll->isEnabled()) PM_SelAll->trigger();
  });
  connect(grid_, &TIEMView::PreviewRequested, this, [this] {
    if (!busy_ && PM_Prev->isEnabled()) PM_Prev->trigger();
  });
  // Only the grid takes files from the file manager. Queued: the file
  // manager is not kept waiting while they load.
  grid_->SetAcceptFileDrops(true);
  // FilesDropped arrives after the drop has finished. HandleShellDrop then runs its own loading.
  connect(grid_, &TIEMView::FilesDropped, this, &TFrmVelmora::HandleShellDrop, Qt::QueuedConnection);
  connect(grid_, &TIEMView::EntriesMoved, this, [this](int) {
    // Any move may change the first entry, not only a drop at the front.
    UpdateFirstPictureSize();
    RefreshPagePreview();
  });
}

void TFrmVelmora::ApplyBuiltInTexts() {
  // The built-in design texts are kept in the form of a language file, so
  // every text a language may replace is listed in one place.
  InitArtwork();
  QFile file(QStringLiteral(":/velmora/builtin.isl"));
  // Without the resource, builtInTexts_ stays empty and the form keeps the texts set at creation.
  // The properties dialog also receives builtInTexts_.
  if (!file.open(QIODevice::ReadOnly)) return;
  builtInTexts_.Parse(file.readAll().toStdString());
  ApplyLanguageToForm(this, builtInTexts_);
}

// After the kPaperCount named sizes come two fixed items: first picture at index count-2 and
// custom at count-1. Every handler finds them by those positions, so nothing may be appended after
// them. For example, with 10 named papers the first picture is item 10 and custom is item 11.
void TFrmVelmora::FillPaperSizes() {
  ComboBoxSize->clear();
  for (int i = 0; i < kPaperCount; ++i) ComboBoxSize->addItem(QString::fromUtf8(PaperNames[i]));
  ComboBoxSize->addItem(QString::fromUtf8(PaperFirstPictureText));
  ComboBoxSize->addItem(QString::fromUtf8(PaperCustomText));
  ComboBoxSize->SetItemIndex(0);
}

void TFrmVelmora::LoadSettingsIntoControls() {
  const TWindowSettings s = LoadSettings(FileNameBytes(paths_.SettingsFile));
  ApplyImagingSettings(s);
  language_ = QString::fromStdString(s.Language);
  curPath_ = QString::fromStdString(s.CurPath);
  {
    // Filling the fields is not the user typing a custom size.
    TTagGuard guard(SpinEditWidth);
    // While the guard holds, each setValue reaches SpinEditWidthChange with the tag at -1. Nothing
    // is then stored as the custom size and no preview is drawn for each field.
    ComboBoxCop->SetItemIndex(s.Compression);
    ComboBoxSize->SetItemIndex(s.Paper);
    CheckBoxHor->setChecked(s.Landscape);
    SpinEditScale->setValue(s.Scale);
    // The fields cannot show more than their range; neither is a page.
    customWidth_ = std::clamp<int32_t>(s.CustomWidth, 1, 10000);
    customHeight_ = std::clamp<int32_t>(s.CustomHeight, 1, 10000);
    ComboBoxPos->SetItemIndex(s.Position);
    // A NaN or infinite margin read from the file falls back to 1.0.
    SpinEditMargin->setValue(std::isfinite(s.Margin) ? s.Margin : 1.0);
    SpinEditQuality->setValue(s.Quality);
  }
  PM_Ocr->setChecked(s.Ocr);
  ocrLanguages_ = s.OcrLanguages;
  // Runs after the guard ends. It enables the fields that suit the restored paper item, fills
  // width and height, and draws the preview once.
  ComboBoxSizeChange();
}

// Saves customWidth_ and customHeight_ rather than the fields, so a computed paper or
// first-picture size is never saved as the custom size.
TWindowSettings TFrmVelmora::CurrentSettings() const {
  TWindowSettings s;
  s.Language = language_.toStdString();
  s.CurPath = curPath_.toStdString();
  s.Compression = ComboBoxCop->currentIndex();
  s.Landscape = CheckBoxHor->isChecked();
  s.Paper = ComboBoxSize->currentIndex();
  s.Scale = SpinEditScale->IntValue();
  s.CustomWidth = customWidth_;
  s.CustomHeight = customHeight_;
  s.Position = ComboBoxPos->currentIndex();
  s.Margin = SpinEditMargin->value();
  s.Quality = SpinEditQuality->IntValue();
  s.Ocr = PM_Ocr->isChecked();
  s.OcrLanguages = ocrLanguages_;
  return s;
}

void TFrmVelmora::closeEvent(QCloseEvent* event) {
  if (busy_) {
    // Closing in the middle of a job or of adding files ends that first.
    closePending_ = true;
    event->ignore();
    return;
  }
  // FormClose. A settings file that cannot be written is no reason to stay.
  SaveSettings(FileNameBytes(paths_.SettingsFile), CurrentSettings());
  event->accept();
}

// Called at the end of each busy stretch. Its close() comes back to closeEvent with busy_ false,
// which saves the settings and accepts.
void TFrmVelmora::CloseWhenIdle() {
  if (!closePending_ || busy_) return;
  closePending_ = false;
  close();
}

// texts_ is indexed by message id. It holds the built-in texts until SetLanguage loads a
// language's messages into it.
QString TFrmVelmora::Text(TMessageId id) const { return QString::fromStdString(texts_[id]); }

// --- Page options ---------------------------------------------------------------

void TFrmVelmora::SetSizeFields(int width, int height) {
  SpinEditWidth->setValue(width);
  SpinEditHeight->setValue(height);
}

// With an empty grid, or a first entry without a valid full size, FirstPictureSize receives false
// and zero dimensions and decides the result itself.
TPageSize TFrmVelmora::FirstPictureFieldSize() {
  const int scale = SpinEditScale->IntValue();
  if (grid_->Count() == 0) return FirstPictureSize(false, 0, 0, scale);
  const QSize full = grid_->Model().FullSize(0);
  return FirstPictureSize(full.isValid(), full.width(), full.height(), scale);
}

// The last item is custom and the one before it is first picture. For example, with 12 items,
// index 11 enables the size fields and index 10 shows the scale field and disables landscape.
// Index -1 on an empty list matches neither.
void TFrmVelmora::ComboBoxSizeChange() {
  const int n = ComboBoxSize->count(), i = ComboBoxSize->currentIndex();
  const bool custom = i >= 0 && i == n - 1;
  const bool first = i >= 0 && i == n - 2;
  SpinEditWidth->setEnabled(custom);
  SpinEditHeight->setEnabled(custom);
  // Landscape applies only to named papers. Custom sizes come from the user and first-picture
  // sizes from the image.
  CheckBoxHor->setEnabled(!custom && !first);
  LabelLandscape->setEnabled(!custom && !first);
  {
    TTagGuard guard(SpinEditWidth);
    LabelScale->setVisible(first);
    SpinEditScale->setVisible(first);
    ComboBoxSize->SetWidth(first ? 90 : 193);
    if (first) {
      const TPageSize s = FirstPictureFieldSize();
      SetSizeFields(s.Width, s.Height);
    } else if (custom) {
      // Custom brings back the stored custom size, not whatever the fields showed for the previous
      // item.
      SetSizeFields(customWidth_, customHeight_);
    } else {
      // PageSize also receives the current field values and the item count.
      const TPageSize s = PageSize(i, CheckBoxHor->isChecked(), SpinEditWidth->IntValue(),
                                   SpinEditHeight->IntValue(), n);
      SetSizeFields(s.Width, s.Height);
    }
  }
  // Runs after the guard, so the preview is drawn once for the final field values.
  RefreshPagePreview();
}

// A tag of 0 marks a user edit, and any other tag marks code's own change. Both sizes are stored
// together because either field may have fired. They are stored only while the fields are enabled,
// which happens only for the custom item.
void TFrmVelmora::SpinEditWidthChange() {
  if (SpinEditWidth->isEnabled() && SpinEditWidth->Tag() == 0) {
    customWidth_ = SpinEditWidth->IntValue();
    customHeight_ = SpinEditHeight->IntValue();
  }
  // Margin edits also arrive here, so the refresh does not depend on the fields being enabled.
  if (SpinEditWidth->Tag() == 0) RefreshPagePreview();
}

// A scale change recomputes the size only while the first-picture item is selected. The preview is
// refreshed in every case.
void TFrmVelmora::SpinEditScaleChange() {
  {
    TTagGuard guard(SpinEditWidth);
    const int n = ComboBoxSize->count(), i = ComboBoxSize->currentIndex();
    if (i >= 0 && i == n - 2) {
      const TPageSize s = FirstPictureFieldSize();
      SetSizeFields(s.Width, s.Height);
    }
  }
  RefreshPagePreview();
}

void TFrmVelmora::ComboBoxPosChange() { RefreshPagePreview(); }

// Called after the list changes. It rewrites the fields only when the computed size differs, and
// it draws no preview; its callers refresh the preview afterwards.
void TFrmVelmora::UpdateFirstPictureSize() {
  const int n = ComboBoxSize->count(), i = ComboBoxSize->currentIndex();
  if (i < 0 || i != n - 2) return;
  TTagGuard guard(SpinEditWidth);
  const TPageSize s = FirstPictureFieldSize();
  if (s.Width != SpinEditWidth->IntValue() || s.Height != SpinEditHeight->IntValue()) SetSizeFields(s.Width, s.Height);
}

// An empty grid yields a default-constructed TFirstEntry for both previews.
TFirstEntry TFrmVelmora::GetFirstEntry() const {
  TFirstEntry e;
  if (grid_->Count() == 0) return e;
  const TImageEntry& first = grid_->Model().Entry(0);
  e.Path = FileNameText(first.Path);
  e.Frame = FrameIndexOf(first.Source);
  return e;
}

// Reads the size fields as they stand, so it must run after any code that rewrites them.
void TFrmVelmora::RefreshPagePreview() {
  const TFirstEntry e = GetFirstEntry();
  UpdatePagePreview(e.Path, e.Frame, SpinEditWidth->IntValue(), SpinEditHeight->IntValue(),
                    MarginTenths(SpinEditMargin->value()), ComboBoxPos->currentIndex());
}

// Width and Height come from the fields, which already hold the computed size for named papers and
// for the first picture. The paper index and item count are passed along as well.
TConvertOptions TFrmVelmora::ConvertOptions() const {
  TConvertOptions o;
  o.PaperIndex = ComboBoxSize->currentIndex();
  o.PaperItemCount = ComboBoxSize->count();
  o.Landscape = CheckBoxHor->isChecked();
  o.Width = SpinEditWidth->IntValue();
  o.Height = SpinEditHeight->IntValue();
  o.MarginCm = SpinEditMargin->value();
  o.Position = ComboBoxPos->currentIndex();
  o.Compression = ComboBoxCop->currentIndex();
  o.Quality = SpinEditQuality->IntValue();
  // The job wants UTF-8 and makes PDF text strings of it.
  o.Title = EditTitle->text().toStdString();
  o.Author = EditAuthor->text().toStdString();
  o.Subject = EditSubject->text().toStdString();
  o.Keywords = EditKeywords->text().toStdString();
  o.WriteEmptyDocument = true;
  if (PM_Ocr->isChecked())
    o.OcrLanguages = ocrLanguages_.empty() ? OcrLanguagesFor(language_.toStdString()) : ocrLanguages_;
  return o;
}

void TFrmVelmora::BtnPrevClick() {
  // Falls back to a 1024x768 area when the window has no screen. Note that ShowPagePreview takes
  // the height before the width, unlike UpdatePagePreview.
  const QRect area = screen() ? screen()->geometry() : QRect(0, 0, 1024, 768);
  const int left = PagePreviewLeft(area.left(), area.width(), x(), width());
  const TFirstEntry e = GetFirstEntry();
  ShowPagePreview(QStringLiteral("PDF ") + BtnPrev->text(), e.Path, e.Frame, y(), left, ComboBoxPos->currentIndex(),
                  MarginTenths(SpinEditMargin->value()), SpinEditHeight->IntValue(), SpinEditWidth->IntValue(),
                  languageTexts_, language_, this);
}

void TFrmVelmora::BtnHelpClick() { OpenDocument(HelpPagePath(paths_.ExeFolder, language_)); }

// --- The image list -------------------------------------------------------------

void TFrmVelmora::SetBusy(bool busy, const QString& caption, int total) {
  // A negative total becomes 0, and a 0..0 range makes QProgressBar show a busy indicator instead
  // of a percentage.
  busy_ = busy;
  if (busy) {
    ProgressBar1->setRange(0, std::max(total, 0));
    ProgressBar1->setValue(0);
    LabelWait->setText(caption);
  }
  // Only the three main buttons are disabled. Other handlers check busy_ themselves, because the
  // rest of the window stays enabled.
  for (QWidget* w : {static_cast<QWidget*>(BtnOpenFiles), static_cast<QWidget*>(BtnOpenFolder),
                     static_cast<QWidget*>(BtnConvert)})
    w->setEnabled(!busy);
  PanelState->setVisible(busy);
  if (busy) PanelState->raise();
}

// Takes the names by value so it can sort them. Re-entry is refused while busy, because the
// processEvents calls inside let the user click again.
void TFrmVelmora::AddImageFiles(std::vector<std::string> names) {
  if (busy_) return;
  SortFileNames(names);
  // The count is clamped so that a list longer than INT_MAX still gives a valid range; done is
  // clamped to the same total.
  const int total = static_cast<int>(std::min<size_t>(names.size(), INT_MAX));
  SetBusy(true, Text(msOpening), total);
  // Lets the progress panel paint before the first file is read.
  QCoreApplication::processEvents();
  // Painting is paused so that each Append does not repaint the grid. It is turned back on after
  // the loop, whatever ended it.
  grid_->setUpdatesEnabled(false);
  try {
    int done = 0;
    for (const std::string& name : names) {
      // A close request stops before the next file, and the files already appended stay in the
      // grid.
      if (closePending_) break;
      ProgressBar1->setValue(std::min(++done, total));
      QCoreApplication::processEvents();
      std::vector<TImageEntry> entries;
      // One file may give no entries or several; the ones it gives are appended in one call.
      AddImageFile(entries, name);
      if (!entries.empty()) grid_->Model().Append(entries);
    }
  } catch (...) {
    // Adding ends silently; what was added stays.
  }
  // Reached after the loop finishes, breaks or throws: busy is cleared, the grid repaints, the
  // label updates, and a pending close is carried out last.
  SetBusy(false, QString(), 0);
  grid_->ClearSelection();
  grid_->setUpdatesEnabled(true);
  UpdateInfoLabel();
  CloseWhenIdle();
}

void TFrmVelmora::UpdateInfoLabel() {
  const int n = grid_->Count();
  // With 3 entries, this is the total text with %1 replaced by 3, a space, then msTip2. With no
  // entries, msTip1 follows instead.
  LabelInfo->setText(QString::fromStdString(ReplaceAll(texts_[msTotal], "%1", std::to_string(n))) +
                     QLatin1Char(' ') + Text(n > 0 ? msTip2 : msTip1));
}

void TFrmVelmora::BtnOpenFilesClick() {
  if (busy_) return;
  QCoreApplication::processEvents();
  const QStringList files = AskOpenFiles(Text(msSelImage), curPath_, OpenDialogFilter(LabelImage->text()));
  if (files.isEmpty()) return;
  // The folder of the first chosen file becomes the starting folder next time and is saved with
  // the settings.
  curPath_ = QFileInfo(files.first()).absolutePath();
  std::vector<std::string> names;
  for (const QString& f : files) names.push_back(FileNameBytes(f));
  AddImageFiles(std::move(names));
  // AddImageFiles leaves the page fields alone, so the first-picture size and the preview are
  // brought up to date here.
  UpdateFirstPictureSize();
  RefreshPagePreview();
}

void TFrmVelmora::BtnOpenFolderClick() {
  if (busy_) return;
  const QString folder = AskFolder(curPath_);
  if (folder.isEmpty()) return;
  curPath_ = folder;
  QCoreApplication::processEvents();
  AddImageFiles(ListFolderImages(FileNameBytes(folder)));
  UpdateFirstPictureSize();
  RefreshPagePreview();
}

// Preview and properties need exactly one selected entry. Select all needs something still
// unselected. Invert and delete all need a non-empty list. popup returns at once, without waiting
// for a choice.
void TFrmVelmora::PopupMenu1Popup(const QPoint& globalPos) {
  if (busy_) return;
  const int n = grid_->Count(), s = grid_->SelectedCount();
  PM_Prev->setEnabled(s == 1 && PreviewAvailable());
  PM_SelAll->setEnabled(n > 0 && s < n);
  PM_SelBack->setEnabled(n > 0);
  PM_SelNone->setEnabled(s > 0);
  PM_DelSel->setEnabled(s > 0);
  PM_DelAll->setEnabled(n > 0);
  PM_Pro->setEnabled(s == 1);
  listMenu_->popup(globalPos);
}

// Uses the current entry, not the selection, and checks that it is still in range before copying
// it.
void TFrmVelmora::PM_PrevClick() {
  if (busy_) return;
  const int i = grid_->CurrentEntry();
  if (i < 0 || i >= grid_->Count()) return;
  const TImageEntry entry = grid_->Model().Entry(i);
  // Removes the & mnemonic markers from the menu text so it can serve as the preview title.
  ShowImagePreview(PM_Prev->text().remove(QLatin1Char('&')), FileNameText(entry.Path), FrameIndexOf(entry.Source),
                   languageTexts_, language_, this);
}

void TFrmVelmora::PM_SelAllClick() { grid_->SelectAll(); }

void TFrmVelmora::PM_SelBackClick() { grid_->InvertSelection(); }

void TFrmVelmora::PM_SelNoneClick() { grid_->ClearSelection(); }

// Also reached from the Delete key, so it checks busy_ and the selection itself instead of relying
// on the menu's enabled state.
void TFrmVelmora::PM_DelSelClick() {
  if (busy_ || grid_->SelectedCount() == 0) return;
  if (!ShowMessageBox(Text(msTip7), Text(msInfo), bkQuestion)) return;
  grid_->DeleteSelected();
  grid_->ClearSelection();
  UpdateInfoLabel();
  UpdateFirstPictureSize();
  RefreshPagePreview();
}

void TFrmVelmora::PM_DelAllClick() {
  if (busy_ || grid_->Count() == 0) return;
  if (!ShowMessageBox(Text(msTip6), Text(msInfo), bkQuestion)) return;
  // Clearing can empty the first-picture size, so the fields and the preview are recomputed below.
  grid_->Model().Clear();
  UpdateInfoLabel();
  UpdateFirstPictureSize();
  RefreshPagePreview();
}

void TFrmVelmora::PM_ProClick() {
  if (busy_) return;
  QCoreApplication::processEvents();
  const int i = grid_->CurrentEntry();
  if (i >= 0 && i < grid_->Count()) ShowProperties(i);
}

// A modal dialog on the stack. It gets both the built-in and the language texts, and returns when
// the user closes it.
void TFrmVelmora::ShowProperties(int entry) {
  TFrmProperties box(this, builtInTexts_, languageTexts_);
  box.setWindowTitle(PM_Pro->text().remove(QLatin1Char('&')));
  box.ShowEntry(grid_->Model().Entry(entry), grid_->Model().FullSize(entry));
  box.exec();
}

// --- The conversion --------------------------------------------------------------

void TFrmVelmora::BtnConvertClick() {
  if (busy_) return;
  std::vector<TImageEntry> entries;
  entries.reserve(static_cast<size_t>(grid_->Count()));
  for (int i = 0; i < grid_->Count(); ++i) entries.push_back(grid_->Model().Entry(i));
  jobAbandoned_ = false;
  RunConvertJob(entries, ConvertOptions(), *this, texts_);
  jobAbandoned_ = false;
  CloseWhenIdle();
}

// Returns false when the dialog is cancelled or gives an empty name; fileName is then left
// untouched. curPath_ is not changed by saving.
bool TFrmVelmora::ChooseOutputFile(const std::string& title, std::string& fileName) {
  QString name;
  if (!AskSaveFileName(QString::fromStdString(title), curPath_, name) || name.isEmpty()) return false;
  fileName = FileNameBytes(name);
  return true;
}

void TFrmVelmora::ShowMessage(const TJobMessage& message) {
  // A job ended by closing the window ends without a word.
  if (jobAbandoned_ && message.Kind == jmFailed) return;
  QString text = QString::fromStdString(message.Text);
  // Windows line ends become single newlines before the text reaches the message box.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  ShowMessageBox(text, QString::fromStdString(message.Caption), message.Icon == miError ? bkError : bkInformation,
                 QString::fromStdString(message.Detail));
}

void TFrmVelmora::BeginProgress(int total, const std::string& caption) {
  SetBusy(true, QString::fromStdString(caption), total);
}

// Only the done count is shown; the total was set by BeginProgress.
void TFrmVelmora::StepProgress(int done, int, const TImageEntry&) { ProgressBar1->setValue(done); }

void TFrmVelmora::EndProgress() { SetBusy(false, QString(), 0); }

// The only point where a job sees a close request: after letting events run, a pending close
// throws. closePending_ stays set, so CloseWhenIdle closes the window once RunConvertJob returns.
void TFrmVelmora::ProcessEvents() {
  QCoreApplication::processEvents();
  if (closePending_) {
    jobAbandoned_ = true;
    throw TJobAbandoned();
  }
}

// --- Dialogs ----------------------------------------------------------------------

bool TFrmVelmora::ShowMessageBox(const QString& text, const QString& caption, TBoxKind kind, const QString& detail) {
  QMessageBox box(this);
  box.setWindowTitle(caption);
  box.setText(text);
  if (!detail.isEmpty()) box.setInformativeText(detail);
  switch (kind) {
    case bkInformation:
      box.setIcon(QMessageBox::Information);
      break;
    case bkError:
      box.setIcon(QMessageBox::Critical);
      break;
    case bkQuestion:
      box.setIcon(QMessageBox::Question);
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      return box.exec() == QMessageBox::Yes;
  }
  box.exec();
  return true;
}

bool TFrmVelmora::AskSaveFileName(const QString& title, const QString& folder, QString& fileName) {
  QFileDialog dialog(this, title, folder, QStringLiteral("Adobe PDF (*.pdf)"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // The suffix is added when the typed name has none, so "report" is saved as "report.pdf".
  dialog.setDefaultSuffix(QStringLiteral("pdf"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  fileName = dialog.selectedFiles().first();
  return true;
}

QStringList TFrmVelmora::AskOpenFiles(const QString& title, const QString& folder, const QString& filter) {
  return QFileDialog::getOpenFileNames(this, title, folder, filter);
}

QString TFrmVelmora::AskFolder(const QString& folder) {
  // A folder that no longer exists is replaced by an empty start path, leaving the dialog to
  // choose its own.
  return QFileDialog::getExistingDirectory(this, QString(), QDir(folder).exists() ? folder : QString());
}

// --- Languages ---------------------------------------------------------------------

void TFrmVelmora::BuildLanguageMenu() {
  for (QAction* a : languageMenu_->actions()) {
    languageMenu_->removeAction(a);
    delete a;
  }
  flags_.clear();
  const QString folder = paths_.LanguagesFolder;
  // With no languages folder the menu stays empty, and the constructor then paints the Chinese
  // skin itself.
  if (folder.isEmpty()) return;
  for (const std::string& n : ReadLanguageIndex(FileNameBytes(folder))) {
    const QString name = QString::fromStdString(n);
    const QString component = QStringLiteral("PM_") + name;
    // A language whose item name is taken would make language files set
    // the wrong component.
    if (FindComponent(this, component)) continue;
    const int index = static_cast<int>(flags_.size());
    // Each language's flag picture sits beside its language file in the same folder.
    flags_.push_back(LoadFlagPicture(folder + QLatin1Char('/') + name + QStringLiteral(".bmp")));
    auto* item = new TMenuItem(component, languageMenu_);
    item->setText(name);
    item->setCheckable(true);
    item->SetTag(index);
    item->setIcon(flags_.back());
    languageGroup_->addAction(item);
    connect(item, &QAction::triggered, this, &TFrmVelmora::LanguageMenuClick);
    languageMenu_->addAction(item);
  }
}

// Strips the three-character "PM_" prefix from each object name. Scanning continues, so with
// duplicate names the last match wins; returns null when nothing matches.
TMenuItem* TFrmVelmora::FindLanguageMenuItem(const QString& name) const {
  TMenuItem* found = nullptr;
  for (QAction* a : languageMenu_->actions())
    if (auto* item = qobject_cast<TMenuItem*>(a); item && item->objectName().mid(3) == name) found = item;
  return found;
}

void TFrmVelmora::LanguageMenuClick() {
  auto* item = qobject_cast<TMenuItem*>(sender());
  if (!item) return;
  const QString name = item->objectName().mid(3);
  // Choosing the language already in use reloads nothing.
  if (name == language_) return;
  SetLanguage(name, item->Tag());
  UpdateInfoLabel();
}

void TFrmVelmora::SetLanguage(const QString& name, int flagIndex) {
  language_ = name;
  const QString file = paths_.LanguagesFolder + QLatin1Char('/') + name + QStringLiteral(".isl");
  // Replacing a list's items clears its selection. The compression list is
  // one a language may replace too.
  const int pos = ComboBoxPos->currentIndex(), size = ComboBoxSize->currentIndex(),
            compression = ComboBoxCop->currentIndex();
  // The loaded file stays in languageTexts_ for the preview and properties dialogs.
  TIniFile& ini = languageTexts_;
  LoadLanguageFile(FileNameBytes(file), ini);
  LoadMessageTexts(ini, texts_);
  ApplyLanguageToForm(this, ini);
  ShowLanguageFlag(flagIndex);
  const int n = ComboBoxSize->count();
  // The two extra paper items are not components, so they are renamed from message texts after the
  // form's texts have been applied. The count checks guard against a shorter list.
  if (n >= 1) ComboBoxSize->setItemText(n - 1, Text(msCustom));
  if (n >= 2) ComboBoxSize->setItemText(n - 2, Text(msFirstPic));
  // Puts back the indices saved above, after every text replacement.
  ComboBoxPos->SetItemIndex(pos);
  ComboBoxSize->SetItemIndex(size);
  ComboBoxCop->SetItemIndex(compression);

  // The name must match exactly; any other name uses the other title, font and skin.
  const bool chinese = name == QLatin1String("Chinese");
  const QString title = QString::fromUtf8(chinese ? kTitleChinese : kTitle);
  QGuiApplication::setApplicationDisplayName(title);
  setWindowTitle(title);
  // Setting the window's font reaches every control that has not set its own.
  setFont(chinese ? QFont(QStringLiteral("宋体"), 9) : QFont(QStringLiteral("Tahoma"), 8));
  // The image and PDF headings are bold for every language except Chinese.
  LabelImage->setFont(WeightOnly(!chinese));
  LabelPDF->setFont(WeightOnly(!chinese));
  PaintSkin(QString::fromUtf8(chinese ? kFaceChinese : kFaceOther));

  // The version text is rebuilt from the new language's message text.
  LabelVer->setText(QString::fromStdString(ReplaceAll(texts_[msVer], "%1", AppVersion)));
  // Needed when called from the constructor, where no click has checked the item.
  if (TMenuItem* item = FindLanguageMenuItem(name)) item->setChecked(true);
}

// With no flags the current picture is kept. An index out of range leaves the label empty.
void TFrmVelmora::ShowLanguageFlag(int flagIndex) {
  if (flags_.empty()) return;
  ImageLanguage->clear();
  ImageLanguage->resize(kFlagSize);
  if (flagIndex >= 0 && flagIndex < static_cast<int>(flags_.size()))
    ImageLanguage->setPixmap(flags_[static_cast<size_t>(flagIndex)].pixmap(kFlagSize, devicePixelRatioF()));
}

void TFrmVelmora::LabelLanguageClick() {
  // Opens the menu just below the flag's bottom-left corner.
  languageMenu_->popup(ImageLanguage->mapToGlobal(QPoint(0, ImageLanguage->height())));
}

// --- Frame ------------------------------------------------------------------------

void TFrmVelmora::PaintSkin(const QString& face) {
  face_ = face;
  background_ = ::PaintSkin(ArtImage(face, devicePixelRatioF()), slMain, size());
  setMask(WindowShape(size()));
  update();
}

void TFrmVelmora::paintEvent(QPaintEvent*) {
  // Moved to a screen of another pixel ratio: draw the skin for that one.
  const qreal ratio = devicePixelRatioF() > 1.0 ? 2.0 : 1.0;
  if (!face_.isEmpty() && background_.devicePixelRatio() != ratio)
    background_ = ::PaintSkin(ArtImage(face_, ratio), slMain, size());
  QPainter p(this);
  if (!background_.isNull()) p.drawImage(QPoint(0, 0), background_);
}

void TFrmVelmora::resizeEvent(QResizeEvent* event) {
  TForm::resizeEvent(event);
  // LabelMove can still be null if a resize arrives during construction. The move band follows the
  // window's width, and the skin is repainted at the new size.
  if (LabelMove) LabelMove->resize(width(), LabelMove->height());
  if (!face_.isEmpty()) PaintSkin(face_);
}

void TFrmVelmora::BtnSysMinSizeClick() { showMinimized(); }

// Goes through closeEvent, so closing while busy is deferred as described there.
void TFrmVelmora::BtnSysCloseClick() { close(); }
