// The main window, headless: the page options and their fields, the tag
// guard, settings kept between runs, languages applied to the window, the
// list's menu and keys, adding files, and a conversion judged against
// velmora-cli.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apptexts.h"
#include "components.h"
#include "imagegrid.h"
#include "inifile.h"
#include "langapply.h"
#include "langfile.h"
#include "pagegeom.h"
#include "propbox.h"
#include "settings.h"
#include "skin.h"
#include "testsupport.h"
#include "unitvelmora.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::ReadFileBytes;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// Writes the string's bytes exactly as they are, with no newline translation, so settings and
// language files reach the window unchanged.
void WriteText(const std::string& path, const std::string& text) { WriteFileBytes(path, text.data(), text.size()); }

std::string ReadText(const std::string& path) {
  // Returns the file's raw bytes as a string, so the two PDFs can be compared byte for byte.
  std::vector<uint8_t> b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// A 24-bit BMP with a diagonal pattern.
void WriteBmp(const std::string& path, int w, int h) {
  // The callback gives the three channel bytes of each pixel. The uint8_t casts wrap the values
  // modulo 256; for example, x = 40 gives 280, which is stored as 24.
  WriteFileBytes(path, testsupport::Bmp24(w, h, [](int x, int y) {
                   return std::array<uint8_t, 3>{uint8_t(x * 7), uint8_t(y * 5), uint8_t((x + y) * 3)};
                 }));
}

// A plain grey PGM: quick to write at any size.
void WritePgm(const std::string& path, int w, int h) {
  // The header is the binary greyscale magic, then width and height, then a maximum value of 255.
  // One byte per pixel follows.
  std::string text = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  // The size_t cast keeps w * h from overflowing int for large pictures. Every pixel is the middle
  // grey value 0x80.
  text.append(size_t(w) * h, '\x80');
  WriteText(path, text);
}

// The window with every question answered by the test.
class TTestWindow : public TFrmVelmora {
public:
  using TFrmVelmora::TFrmVelmora;

  // One record for each message box the window asked for; no real dialog is ever shown.
  struct TBox {
    QString Text, Caption, Detail;
    TBoxKind Kind;
  };
  std::vector<TBox> Boxes;
  // This is the answer given to question boxes only. Every other kind of box returns true.
  bool AnswerYes = true;
  QString SaveAs;  // empty: the save dialog is cancelled
  // Counts every call to the save dialog, cancelled ones included, so a test can tell whether a
  // job got as far as asking for a name.
  int SaveDialogs = 0;
  QString SaveTitle;
  // AskOpenFiles hands this list back unchanged, so a test fills it before clicking the open
  // button.
  QStringList OpenFiles;
  QString OpenTitle, OpenFolder, OpenFilter;
  // AskFolder returns this path as the chosen folder.
  QString Folder;
  // Stays -1 until ShowProperties is called; after that it holds the index of the entry whose
  // properties were asked for.
  int PropertiesOf = -1;
  // Counts RefreshPagePreview calls. The override replaces the base version, so no preview is ever
  // drawn and only the number of requests is seen.
  int Previews = 0;
  std::function<void()> OnSave;  // runs when the save dialog is answered
  // Seen at each step of a job: the panel and the convert button.
  std::vector<std::pair<bool, bool>> Steps;

  bool IsQuestion(const TBox& b) const { return b.Kind == bkQuestion; }
  bool IsError(const TBox& b) const { return b.Kind == bkError; }

  // Before handing the step on to the real window, it records whether the state panel is visible
  // and the convert button enabled. isVisibleTo(this) measures against the window itself, so it
  // works while the window is never shown.
  void StepProgress(int done, int total, const TImageEntry& entry) override {
    Steps.emplace_back(findChild<TPanel*>("PanelState")->isVisibleTo(this),
                       findChild<TPictureButton*>("BtnConvert")->isEnabled());
    TFrmVelmora::StepProgress(done, total, entry);
  }

protected:
  // Records the box and answers at once: AnswerYes for questions, true for everything else.
  bool ShowMessageBox(const QString& text, const QString& caption, TBoxKind kind, const QString& detail) override {
    Boxes.push_back({text, caption, detail, kind});
    return kind == bkQuestion ? AnswerYes : true;
  }
  // OnSave runs before the answer is settled, which lets a test act at the moment a job is about
  // to begin. An empty SaveAs makes the dialog count as cancelled (false), and fileName is left
  // untouched.
  bool AskSaveFileName(const QString& title, const QString&, QString& fileName) override {
    ++SaveDialogs;
    SaveTitle = title;
    if (OnSave) OnSave();
    if (SaveAs.isEmpty()) return false;
    fileName = SaveAs;
    return true;
  }
  // Keeps the title, folder and filter the window passed in, so tests can check them, then returns
  // the prepared OpenFiles.
  QStringList AskOpenFiles(const QString& title, const QString& folder, const QString& filter) override {
    OpenTitle = title;
    OpenFolder = folder;
    OpenFilter = filter;
    return OpenFiles;
  }
  QString AskFolder(const QString&) override { return Folder; }
  // Records the entry index instead of opening the properties box.
  void ShowProperties(int entry) override { PropertiesOf = entry; }
  // Counts refresh requests only.
  void RefreshPagePreview() override { ++Previews; }
};

// A program folder of its own for each test: settings file and languages.
struct TSetup {
  TempDir dir;
  TWindowPaths Paths;
  // Each TSetup owns a fresh temporary folder, so settings written by one test never reach
  // another. With shippedLanguages the real Languages folder from the source tree is copied in and
  // pointed to; otherwise LanguagesFolder is left as it is.
  explicit TSetup(bool shippedLanguages = true) {
    Paths.ExeFolder = QString::fromStdString(dir.Path().string());
    Paths.SettingsFile = QString::fromStdString(dir.File("Options.ini"));
    if (shippedLanguages) {
      fs::copy(fs::path(VELMORA_SOURCE_DIR) / "data" / "Languages", dir.Path() / "Languages");
      Paths.LanguagesFolder = QString::fromStdString((dir.Path() / "Languages").string());
    }
  }
  std::string File(const std::string& name) const { return dir.File(name); }
  // Overwrites Options.ini. It has to run before the window is built for the window to read the
  // text at start.
  void Settings(const std::string& text) const { WriteText(File("Options.ini"), text); }
};

template <class T>
T* Get(const QWidget& w, const char* name) {
  // findChild searches all descendants by object name. EXPECT_NE records a failure that names the
  // missing control, but the test keeps running.
  T* c = w.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// What a user does: choose a list item, tick a box, type into a field.
void Choose(TComboBox* box, int index) {
  // setCurrentIndex alone does not emit activated, which is the signal for a user's choice.
  // Emitting it by hand runs the window's handler as a real selection would.
  box->setCurrentIndex(index);
  emit box->activated(index);
}

void TypeInto(QWidget* field, const QString& text) {
  for (QChar c : text) {
    // One key press per character, carrying the character as its text. The key code is Key_0
    // offset by the digit, so the text is expected to be digits.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_0 + (c.unicode() - '0'), Qt::NoModifier, QString(c));
    QApplication::sendEvent(field, &press);
  }
}

void ClearField(TSpinEdit* field) {
  // Selecting everything and then pressing Delete leaves the field empty, as a user would, rather
  // than setting a value through code.
  field->selectAll();
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QApplication::sendEvent(field, &del);
}

std::pair<int, int> Fields(const QWidget& w) {
  return {Get<TSpinEdit>(w, "SpinEditWidth")->IntValue(), Get<TSpinEdit>(w, "SpinEditHeight")->IntValue()};
}

// The last two items of the paper list: the second to last takes the size from the first picture,
// and the last is the user's own size.
constexpr int kFirstItem = kPaperItemCount - 2, kCustomItem = kPaperItemCount - 1;

// --- Page options -------------------------------------------------------------

TEST(MainWindowPage, FieldsFollowThePaper) {
  // Each case chooses a paper, may tick landscape, and then checks the size fields, which controls
  // are enabled or shown, and the combo box's width.
  struct TCase {
    const char* name;
    int paper;
    bool tick;  // the user ticks landscape after choosing the paper
    std::pair<int, int> fields;
    bool fieldsEnabled, landscapeEnabled, scaleShown;
    int comboWidth;
  };
  const TCase cases[] = {
      {"A4", 4, false, {595, 842}, false, true, false, 193},
      {"A4 landscape", 4, true, {842, 595}, false, true, false, 193},
      {"US Ledger landscape is Tabloid", 10, true, {792, 1224}, false, true, false, 193},
      {"custom shows the remembered size", kCustomItem, false, {595, 842}, true, false, false, 193},
      {"custom ignores a click on landscape", kCustomItem, true, {595, 842}, true, false, false, 193},
      {"first picture of an empty list", kFirstItem, false, {1, 1}, false, false, true, 90},
  };
  // Every case gets a new folder and window, so nothing chosen in one case carries over.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSetup setup;
    TTestWindow w(setup.Paths);
    Choose(Get<TComboBox>(w, "ComboBoxSize"), c.paper);
    // click() toggles the box and emits clicked, as a mouse click would.
    if (c.tick) Get<TCheckBox>(w, "CheckBoxHor")->click();
    EXPECT_EQ(Fields(w), c.fields);
    EXPECT_EQ(Get<TSpinEdit>(w, "SpinEditWidth")->isEnabled(), c.fieldsEnabled);
    EXPECT_EQ(Get<TSpinEdit>(w, "SpinEditHeight")->isEnabled(), c.fieldsEnabled);
    EXPECT_EQ(Get<TCheckBox>(w, "CheckBoxHor")->isEnabled(), c.landscapeEnabled);
    EXPECT_EQ(Get<TLabel>(w, "LabelLandscape")->isEnabled(), c.landscapeEnabled);
    // isVisibleTo(&w) is used because the window is never shown. The scale field appears only for
    // the first-picture item.
    EXPECT_EQ(Get<TSpinEdit>(w, "SpinEditScale")->isVisibleTo(&w), c.scaleShown);
    EXPECT_EQ(Get<TLabel>(w, "LabelScale")->isVisibleTo(&w), c.scaleShown);
    EXPECT_EQ(Get<TComboBox>(w, "ComboBoxSize")->width(), c.comboWidth);
    // Unticking is checked only where landscape can be used. It must swap the fields back, for
    // example 842x595 back to 595x842 for A4.
    if (c.tick && c.landscapeEnabled) {
      Get<TCheckBox>(w, "CheckBoxHor")->click();
      EXPECT_EQ(Fields(w), std::make_pair(c.fields.second, c.fields.first)) << "unticked";
    }
  }
}

TEST(MainWindowPage, CustomSizeIsRememberedAsItIsTyped) {
  TSetup setup;
  TTestWindow w(setup.Paths);
  auto* width = Get<TSpinEdit>(w, "SpinEditWidth");
  auto* height = Get<TSpinEdit>(w, "SpinEditHeight");
  Choose(Get<TComboBox>(w, "ComboBoxSize"), kCustomItem);
  // Once cleared, the stored custom width reads 1, as the message below states.
  ClearField(width);
  EXPECT_EQ(w.CustomWidth(), 1) << "an empty width counts as 1";
  // Each key press updates the stored value at once: "3" gives 3, and appending "00" gives 300.
  TypeInto(width, "3");
  EXPECT_EQ(w.CustomWidth(), 3);
  TypeInto(width, "00");
  EXPECT_EQ(w.CustomWidth(), 300);
  ClearField(height);
  TypeInto(height, "400");
  EXPECT_EQ(w.CustomHeight(), 400);

  // A named paper shows its own size and forgets nothing.
  Choose(Get<TComboBox>(w, "ComboBoxSize"), 4);
  EXPECT_EQ(Fields(w), std::make_pair(595, 842));
  EXPECT_EQ(w.CustomWidth(), 300);
  EXPECT_EQ(w.CustomHeight(), 400);
  // Going back to the custom item puts the remembered size back into the fields.
  Choose(Get<TComboBox>(w, "ComboBoxSize"), kCustomItem);
  EXPECT_EQ(Fields(w), std::make_pair(300, 400));
}

TEST(MainWindowPage, FirstPictureSizeFollowsTheListAndTheScale) {
  TSetup setup;
  const std::string big = setup.File("big.pgm"), small = setup.File("a-small.pgm");
  WritePgm(big, 1000, 800);
  WritePgm(small, 40, 30);
  TTestWindow w(setup.Paths);
  auto* scale = Get<TSpinEdit>(w, "SpinEditScale");
  Choose(Get<TComboBox>(w, "ComboBoxSize"), kFirstItem);
  // With no entries the first-picture size is 1x1.
  EXPECT_EQ(Fields(w), std::make_pair(1, 1));

  // The scale is set before the file is added, so the first computed size already uses 50.
  scale->setValue(50);
  w.OpenFiles = {QString::fromStdString(big)};
  w.BtnOpenFilesClick();
  // The picture is 1000x800; at a scale of 50 this gives 500x400.
  EXPECT_EQ(Fields(w), std::make_pair(500, 400));
  scale->setValue(30);
  // Changing the scale alone recomputes the size: 1000x800 at 30 gives 300x240.
  EXPECT_EQ(Fields(w), std::make_pair(300, 240));
  ClearField(scale);
  // An empty scale counts as 5: 1000*5/100 = 50 and 800*5/100 = 40.
  EXPECT_EQ(Fields(w), std::make_pair(50, 40)) << "an empty scale counts as 5";
  scale->setValue(30);

  // A new first entry (sorted before the big one) changes the size; removing
  // it brings the old one back.
  w.OpenFiles = {QString::fromStdString(small)};
  // A second open appends after the existing entry, so the small picture is at index 1.
  w.BtnOpenFilesClick();
  ASSERT_EQ(w.Grid().Count(), 2);
  EXPECT_EQ(w.Grid().Model().Entry(1).Path, small) << "added after what was listed";
  // The test reorders the model directly, then emits EntriesMoved itself so that the window's
  // handler recomputes the first picture.
  w.Grid().Model().MoveBefore({1}, 0);
  emit w.Grid().EntriesMoved(0);
  // The small picture is now first: 40x30 at a scale of 30 gives 12x9.
  EXPECT_EQ(Fields(w), std::make_pair(12, 9));
  // Moving the first entry away changes the first picture too.
  w.Grid().Model().MoveBefore({0}, 2);
  emit w.Grid().EntriesMoved(2);
  EXPECT_EQ(Fields(w), std::make_pair(300, 240));
  w.Grid().Model().MoveBefore({1}, 0);
  emit w.Grid().EntriesMoved(0);
  EXPECT_EQ(Fields(w), std::make_pair(12, 9));
  w.Grid().SelectOnly(0);
  // AnswerYes is still true, so the delete question is answered yes and the first entry goes.
  w.PM_DelSelClick();
  EXPECT_EQ(Fields(w), std::make_pair(300, 240));
  // The custom size keeps its default of 595x842, because code filling the fields does not count
  // as the user typing.
  EXPECT_EQ(w.CustomWidth(), 595) << "code filling the fields is not the user typing";
  EXPECT_EQ(w.CustomHeight(), 842);
  EXPECT_EQ(w.GetFirstEntry().Path, QString::fromStdString(big));
  EXPECT_EQ(w.GetFirstEntry().Frame, 0);
}

TEST(MainWindowPage, TagGuardKeepsCodesOwnWritesApart) {
  // previews counts the refresh requests one action causes; custom is the remembered width and
  // height afterwards.
  struct TCase {
    const char* name;
    int paper;
    std::function<void(TTestWindow&)> act;
    int previews;  // page preview refreshes the action causes
    std::pair<int, int> custom;
  };
  auto field = [](TTestWindow& w, const char* name) { return Get<TSpinEdit>(w, name); };
  // Clearing and then typing one digit are two edits, so "typing a custom width" expects two
  // refreshes.
  const TCase cases[] = {
      {"choosing custom fills both fields once", 4,
       [](TTestWindow& w) { Choose(Get<TComboBox>(w, "ComboBoxSize"), kCustomItem); }, 1, {595, 842}},
      {"typing a custom width", kCustomItem,
       [&](TTestWindow& w) {
         ClearField(field(w, "SpinEditWidth"));
         TypeInto(field(w, "SpinEditWidth"), "7");
       },
       2, {7, 842}},
      {"a margin change with a named paper", 4, [&](TTestWindow& w) { field(w, "SpinEditMargin")->setValue(2); }, 1,
       {595, 842}},
      {"a scale change for the first picture", kFirstItem,
       [&](TTestWindow& w) { field(w, "SpinEditScale")->setValue(40); }, 1, {595, 842}},
      {"a change while the tag says code is writing", kCustomItem,
       [&](TTestWindow& w) {
         // Tag -1 marks a write by code. The change must then cause no refresh and no custom
         // update, and the tag is set back to 0 afterwards.
         field(w, "SpinEditWidth")->SetTag(-1);
         field(w, "SpinEditWidth")->setValue(123);
         field(w, "SpinEditWidth")->SetTag(0);
       },
       0, {595, 842}},
      {"landscape ticked", 4, [](TTestWindow& w) { Get<TCheckBox>(w, "CheckBoxHor")->click(); }, 1, {595, 842}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSetup setup;
    TTestWindow w(setup.Paths);
    Choose(Get<TComboBox>(w, "ComboBoxSize"), c.paper);
    auto* width = field(w, "SpinEditWidth");
    // The counter is reset after choosing the paper, so only the case's own action is counted.
    w.Previews = 0;
    c.act(w);
    EXPECT_EQ(w.Previews, c.previews);
    EXPECT_EQ(std::make_pair(w.CustomWidth(), w.CustomHeight()), c.custom);
    // After every action the width field's tag must be back at 0; otherwise later user edits would
    // be ignored.
    EXPECT_EQ(width->Tag(), 0);
  }
}

// --- Settings ------------------------------------------------------------------

TEST(MainWindowSettings, OptionsComeBackNextTime) {
  TSetup setup;
  {
    TTestWindow w(setup.Paths);
    // The defaults in a fresh folder: index 4 for compression, paper and position, margin 1.0,
    // quality 20 and English.
    EXPECT_EQ(Get<TComboBox>(w, "ComboBoxCop")->currentIndex(), 4);
    EXPECT_EQ(Get<TComboBox>(w, "ComboBoxSize")->currentIndex(), 4);
    EXPECT_EQ(Get<TComboBox>(w, "ComboBoxPos")->currentIndex(), 4);
    EXPECT_EQ(Get<TSpinEdit>(w, "SpinEditMargin")->value(), 1.0);
    EXPECT_EQ(Get<TSpinEdit>(w, "SpinEditQuality")->IntValue(), 20);
    EXPECT_EQ(w.CurrentLanguage(), "English");

    Choose(Get<TComboBox>(w, "ComboBoxSize"), kCustomItem);
    ClearField(Get<TSpinEdit>(w, "SpinEditWidth"));
    TypeInto(Get<TSpinEdit>(w, "SpinEditWidth"), "300");
    ClearField(Get<TSpinEdit>(w, "SpinEditHeight"));
    TypeInto(Get<TSpinEdit>(w, "SpinEditHeight"), "400");
    // Switching back to a named paper after typing a custom size makes the stored Size 4, while
    // Width and Height keep the custom values.
    Choose(Get<TComboBox>(w, "ComboBoxSize"), 4);
    Get<TCheckBox>(w, "CheckBoxHor")->click();
    Choose(Get<TComboBox>(w, "ComboBoxCop"), 5);
    Choose(Get<TComboBox>(w, "ComboBoxPos"), 2);
    Get<TSpinEdit>(w, "SpinEditMargin")->setValue(2.5);
    Get<TSpinEdit>(w, "SpinEditQuality")->setValue(35);
    Get<TSpinEdit>(w, "SpinEditScale")->setValue(70);
    w.Folder = QString::fromStdString(setup.dir.Path().string());
    // Choosing a folder is what sets the CurPath that is checked below.
    w.BtnOpenFolderClick();
    // Closing writes the settings. The file is read only after this window has been destroyed, at
    // the end of the block.
    w.close();
  }
  TIniFile ini;
  ASSERT_TRUE(ini.Load(setup.File("Options.ini")));
  EXPECT_EQ(ini.ReadInteger("OPTION", "Size", -1), 4);
  EXPECT_EQ(ini.ReadInteger("OPTION", "Width", -1), 300);
  EXPECT_EQ(ini.ReadInteger("OPTION", "Height", -1), 400);
  EXPECT_EQ(ini.ReadString("OPTION", "Margin", ""), "2.5");
  EXPECT_EQ(ini.ReadString("OPTION", "CurPath", ""), setup.dir.Path().string());

  // A second window in the same folder must read back everything the first one wrote.
  TTestWindow w(setup.Paths);
  EXPECT_EQ(Get<TComboBox>(w, "ComboBoxSize")->currentIndex(), 4);
  // A4 with landscape restored gives 842x595.
  EXPECT_EQ(Fields(w), std::make_pair(842, 595));
  EXPECT_TRUE(Get<TCheckBox>(w, "CheckBoxHor")->isChecked());
  EXPECT_EQ(Get<TComboBox>(w, "ComboBoxCop")->currentIndex(), 5);
  EXPECT_EQ(Get<TComboBox>(w, "ComboBoxPos")->currentIndex(), 2);
  EXPECT_EQ(Get<TSpinEdit>(w, "SpinEditMargin")->value(), 2.5);
  EXPECT_EQ(Get<TSpinEdit>(w, "SpinEditQuality")->IntValue(), 35);
  EXPECT_EQ(Get<TSpinEdit>(w, "SpinEditScale")->IntValue(), 70);
  Choose(Get<TComboBox>(w, "ComboBoxSize"), kCustomItem);
  EXPECT_EQ(Fields(w), std::make_pair(300, 400));
}

TEST(MainWindowSettings, StoredValuesTheControlsCannotHold) {
  TSetup setup;
  // Each stored value is out of range or malformed, so the test shows how each control copes.
  setup.Settings("[OPTION]\nSize=13\nWidth=0\nHeight=99999\nMargin=abc\nHor=2\nCop=0x5\nPos=9\nJPEGQuality=500\n");
  TTestWindow w(setup.Paths);
  // Size 13 lies past the list, yet the fields show the stored custom size. Width 0 is raised to 1
  // and 99999 is capped at 10000.
  EXPECT_EQ(Fields(w), std::make_pair(1, 10000));
  EXPECT_EQ(std::make_pair(w.CustomWidth(), w.CustomHeight()), std::make_pair(1, 10000));
  // Margin abc falls back to 1.0.
  EXPECT_EQ(Get<TSpinEdit>(w, "SpinEditMargin")->value(), 1.0);
  // Hor=2 counts as ticked.
  EXPECT_TRUE(Get<TCheckBox>(w, "CheckBoxHor")->isChecked());
  // Cop=0x5 is read as 5.
  EXPECT_EQ(Get<TComboBox>(w, "ComboBoxCop")->currentIndex(), 5);
  // Pos 9 falls back to the default of 4.
  EXPECT_EQ(Get<TComboBox>(w, "ComboBoxPos")->currentIndex(), 4);
  // JPEGQuality 500 is capped at 100.
  EXPECT_EQ(Get<TSpinEdit>(w, "SpinEditQuality")->IntValue(), 100);
}

// --- Languages -------------------------------------------------------------------

// A Languages folder written by the test.
struct TLanguages {
  // No shipped languages: the constructor builds the folder itself, with Lug.idx listing the names
  // and the given files beside it.
  TSetup setup{false};
  TLanguages(const std::string& index, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(setup.dir.Path() / "Languages");
    setup.Paths.LanguagesFolder = QString::fromStdString((setup.dir.Path() / "Languages").string());
    WriteText(setup.File("Languages/Lug.idx"), index);
    for (const auto& [name, text] : files) WriteText(setup.File("Languages/" + name), text);
  }
};

TEST(MainWindowLanguage, MenuOffersTheLanguagesWithFiles) {
  // "DelSel" would make a second PM_DelSel, and language files would set it.
  TLanguages l("English\nDelSel\nChinese\nFrench\n",
               {{"English.isl", ""}, {"DelSel.isl", ""}, {"Chinese.isl", ""}});
  TTestWindow w(l.setup.Paths);
  const QList<QAction*> items = w.LanguageMenu().actions();
  // Only names that have a file are offered, and DelSel is left out as well; French has no file.
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0]->objectName(), "PM_English");
  // Tag is the position among the offered items (0, then 1), not the line in Lug.idx.
  EXPECT_EQ(static_cast<TMenuItem*>(items[0])->Tag(), 0);
  EXPECT_EQ(items[1]->objectName(), "PM_Chinese");
  EXPECT_EQ(static_cast<TMenuItem*>(items[1])->Tag(), 1);
  // English is ticked because it is the default language when no setting names one.
  EXPECT_TRUE(items[0]->isChecked());
  EXPECT_EQ(w.FindLanguageMenuItem("Chinese"), items[1]);
  // Lookup by name is case sensitive, and a name with no item returns null.
  EXPECT_EQ(w.FindLanguageMenuItem("chinese"), nullptr);
  EXPECT_EQ(w.FindLanguageMenuItem("French"), nullptr);
}

TEST(MainWindowLanguage, FileSetsTheWindowsTexts) {
  // Each line tests one rule. Values are trimmed, and keys ignore letter case. Unknown components
  // are skipped, and booleans are not set. Items are split on "||", and a line without a component
  // name is skipped. The bad number "abc" ends the section, so the LabelMargin line after it never
  // applies.
  const std::string english =
      "[Messages]\nMS_Total=%1 pictures,\nMS_Tip2=Convert them.\nMS_Custom=Own size\n"
      "[FrmVelmora]\n"
      "LabelPaper.Caption = Paper: \n"
      "NoSuchComponent.Caption=x\n"
      "ComboBoxPos.Items=Top left||Top centre||Top right||Middle left||Centre||Middle right||"
      "Bottom left||Bottom centre||Bottom right\n"
      "labelpos.CAPTION=Position:\n"
      "ComboBoxCop.Items=None||RLE||G4||G3||JPEG||LZW\n"
      "LabelPaper.Enabled=0\n"
      "BtnConvert.Hint=Make the PDF\n"
      "PM_DelAll.Caption=Empty the list\n"
      ".Caption=Window title\n"
      "LabelCM.Width=abc\n"
      "LabelMargin.Caption=never reached\n";
  // The Chinese file sets only LabelCM's caption, so the window starts in Chinese with that text.
  TLanguages l("English\nChinese\n", {{"English.isl", english}, {"Chinese.isl", "[FrmVelmora]\nLabelCM.Caption=厘米\n"}});
  // Position 7 and compression 1 are stored, to check that new item lists keep the selection.
  l.setup.Settings("[LANGUAGE]\nDefault=Chinese\n[OPTION]\nPos=7\nCop=1\n");
  TTestWindow w(l.setup.Paths);
  ASSERT_EQ(w.CurrentLanguage(), "Chinese");
  // Three pictures are added, so the info label will read "3 pictures,".
  for (int i = 0; i < 3; ++i) {
    std::string name = l.setup.File("p" + std::to_string(i) + ".bmp");
    WriteBmp(name, 4, 4);
    w.AddImageFiles({name});
  }
  // Switching to English applies English.isl on top of the texts already shown.
  w.findChild<QAction*>("PM_English")->trigger();

  EXPECT_EQ(w.CurrentLanguage(), "English");
  // The trailing space of "Paper: " is trimmed.
  EXPECT_EQ(Get<TLabel>(w, "LabelPaper")->text(), "Paper:");
  EXPECT_TRUE(Get<TLabel>(w, "LabelPaper")->isEnabled()) << "a boolean is not set from text";
  EXPECT_EQ(Get<TLabel>(w, "LabelPos")->text(), "Position:") << "letter case ignored, unknown line skipped";
  EXPECT_EQ(Get<TPictureButton>(w, "BtnConvert")->toolTip(), "Make the PDF");
  EXPECT_EQ(w.findChild<QAction*>("PM_DelAll")->text(), "Empty the list");
  auto* pos = Get<TComboBox>(w, "ComboBoxPos");
  EXPECT_EQ(pos->count(), 9);
  EXPECT_EQ(pos->itemText(0), "Top left");
  // Setting Items empties the selection (see the SetPropertyText cases), so the window must put
  // index 7 back after applying the list.
  EXPECT_EQ(pos->currentIndex(), 7) << "the selected position survives the new items";
  EXPECT_EQ(Get<TComboBox>(w, "ComboBoxCop")->currentText(), "RLE") << "so does the compression";
  auto* size = Get<TComboBox>(w, "ComboBoxSize");
  EXPECT_EQ(size->itemText(kCustomItem), "Own size");
  // The language file has no line for the first-picture item, so it shows the built-in text.
  EXPECT_EQ(size->itemText(kFirstItem), QString::fromUtf8(MessageEntry(msFirstPic).BuiltIn));
  // English.isl never sets LabelCM's caption, so the text from the previous language stays.
  EXPECT_EQ(Get<TLabel>(w, "LabelCM")->text(), "厘米") << "the bad number ends the section, earlier lines stay";
  // The LabelMargin line comes after the bad number, so this label also keeps its text from the
  // previous language.
  EXPECT_EQ(Get<TLabel>(w, "LabelMargin")->text(), "边距:");
  // With entries in the list, MS_Total with 3 in place of %1 is followed by a space and MS_Tip2.
  // An empty list uses Tip1 instead, as a later test shows.
  EXPECT_EQ(Get<TLabel>(w, "LabelInfo")->text(), "3 pictures, Convert them.");
  // The version label is the built-in text with %1 replaced by AppVersion.
  EXPECT_EQ(Get<TLabel>(w, "LabelVer")->text(), QString::fromUtf8(ReplaceAll(MessageEntry(msVer).BuiltIn, "%1",
                                                                              AppVersion).c_str()));
  EXPECT_EQ(w.windowTitle(), "Velmora") << "the application title follows the language";

  // Choosing the language in use again changes nothing.
  Get<TLabel>(w, "LabelPaper")->setText("changed");
  w.findChild<QAction*>("PM_English")->trigger();
  EXPECT_EQ(Get<TLabel>(w, "LabelPaper")->text(), "changed");
}

TEST(MainWindowLanguage, ChineseSwitchesFontAndSkin) {
  TLanguages l("English\nChinese\nFrench\n", {{"English.isl", ""}, {"Chinese.isl", ""}, {"French.isl", ""}});
  TTestWindow w(l.setup.Paths);
  struct TCase {
    const char* language;
    const char* family;
    int points;
    bool headingBold;
    const char* face;
  };
  // The cases alternate, so switching away from Chinese and back again is checked both ways. Only
  // Chinese changes the font, the point size, the bold headings and the skin face.
  const TCase cases[] = {
      {"Chinese", "宋体", 9, false, "skin-main-cn"},
      {"French", "Tahoma", 8, true, "skin-main-en"},
      {"Chinese", "宋体", 9, false, "skin-main-cn"},
      {"English", "Tahoma", 8, true, "skin-main-en"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.language);
    w.findChild<QAction*>(QStringLiteral("PM_") + c.language)->trigger();
    EXPECT_EQ(w.font().family(), QString::fromUtf8(c.family));
    EXPECT_EQ(w.font().pointSize(), c.points);
    EXPECT_EQ(Get<TPictureButton>(w, "BtnConvert")->font().pointSize(), c.points);
    EXPECT_EQ(Get<TLabel>(w, "LabelVer")->font().family(), QString::fromUtf8(c.family));
    EXPECT_EQ(Get<TLabel>(w, "LabelImage")->font().bold(), c.headingBold);
    EXPECT_EQ(Get<TLabel>(w, "LabelPDF")->font().bold(), c.headingBold);
    EXPECT_EQ(Get<TLabel>(w, "LabelPDF")->font().pointSize(), c.points);
    EXPECT_EQ(w.SkinFace(), c.face);
    // Every switch must leave a loaded background picture.
    EXPECT_FALSE(w.Background().isNull());
  }
  w.findChild<QAction*>("PM_Chinese")->trigger();
  // After switching back to Chinese, the window title comes from that language.
  EXPECT_EQ(w.windowTitle(), QString::fromUtf8("Velmora 图片转PDF"));
}

TEST(MainWindowLanguage, WithoutALanguageTheBuiltInTextsShow) {
  struct TCase {
    const char* name;
    bool languages;
    std::string settings;
  };
  // Two ways of ending up with no language file: no Languages folder at all, or a stored name
  // whose file does not exist.
  const TCase cases[] = {
      {"no Languages folder", false, ""},
      {"the stored language is gone", true, "[LANGUAGE]\nDefault=Klingon\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSetup setup(c.languages);
    if (!c.settings.empty()) setup.Settings(c.settings);
    {
      TTestWindow w(setup.Paths);
      // A default-constructed TMessageTexts holds the built-in texts, so every message must equal
      // its built-in one.
      const TMessageTexts builtIn;
      for (int id = 0; id < msCount; ++id)
        EXPECT_EQ(w.Texts()[TMessageId(id)], builtIn[TMessageId(id)]) << MessageEntry(TMessageId(id)).Key;
      // For an empty list, the info label is the count text with 0, a space, and Tip1.
      EXPECT_EQ(Get<TLabel>(w, "LabelInfo")->text().toStdString(),
                ReplaceAll(builtIn[msTotal], "%1", "0") + " " + builtIn[msTip1]);
      // The button keeps its built-in caption when no language file is applied.
      EXPECT_EQ(Get<TPictureButton>(w, "BtnConvert")->text(), "开始转换");
      // The default compression index 4 is JPEG.
      EXPECT_EQ(Get<TComboBox>(w, "ComboBoxCop")->currentText(), "JPEG");
      EXPECT_EQ(Get<TComboBox>(w, "ComboBoxSize")->itemText(kFirstItem), QString::fromUtf8(PaperFirstPictureText));
      EXPECT_FALSE(w.Background().isNull()) << "the window is never left without its skin";
      // Converting an empty list stops with the Tip4 information box before any save dialog is
      // shown.
      w.BtnConvertClick();
      ASSERT_EQ(w.Boxes.size(), 1u);
      EXPECT_EQ(w.Boxes[0].Text.toStdString(), builtIn[msTip4]);
      EXPECT_EQ(w.Boxes[0].Caption.toStdString(), builtIn[msInfo]);
      w.close();
    }
    TIniFile ini;
    ini.Load(setup.File("Options.ini"));
    // When the folder exists, the stored name Klingon is written back unchanged; with no folder at
    // all, English is stored.
    EXPECT_EQ(ini.ReadString("LANGUAGE", "Default", "?"), c.languages ? "Klingon" : "English")
        << "the stored name is kept for a later run";
  }
}

// Every Component.Property key in the shipped files must name a component the window really has,
// so a renamed control shows up here.
TEST(MainWindowLanguage, ShippedLanguagesNameEveryComponentTheyMention) {
  TSetup setup;
  TTestWindow w(setup.Paths);
  for (const char* language : {"English", "Chinese"}) {
    SCOPED_TRACE(language);
    TIniFile ini;
    ASSERT_TRUE(ini.Load(setup.File(std::string("Languages/") + language + ".isl")));
    for (const auto& [key, value] : ini.SectionPairs("FrmVelmora")) {
      const QString k = QString::fromStdString(key);
      const int dot = k.indexOf('.');
      // Keys with no dot, or starting with one, have no component name and are skipped.
      if (dot <= 0) continue;
      EXPECT_NE(FindComponent(&w, k.left(dot).trimmed()), nullptr) << key;
    }
  }
}

TEST(SetPropertyText, ByKindOfProperty) {
  QWidget form;
  TLabel label("LabelX", &form);
  TComboBox combo("ComboBoxX", &form);
  // A spin field built without a window, to check that hints reach it as well.
  TSpinEdit spin("SpinEditX", &form, 0, 10, 1, 0, 0);
  struct TCase {
    const char* name;
    QObject* target;
    const char* property;
    const char* text;
    TPropertySetResult result;
    std::function<bool()> check;
  };
  // The cases run in order on the same controls, so some checks rely on earlier ones. Tag stays -3
  // after the 32-bit overflow fails, and "read-only text" expects the index 2 set by the case
  // before.
  const TCase cases[] = {
      {"string", &label, "Caption", "Hello", psSet, [&] { return label.text() == "Hello"; }},
      {"letter case ignored", &label, "cAPTION", "Again", psSet, [&] { return label.text() == "Again"; }},
      {"hint", &label, "Hint", "Tip", psSet, [&] { return label.toolTip() == "Tip"; }},
      {"integer", &label, "Width", "77", psSet, [&] { return label.width() == 77; }},
      {"negative integer", &label, "Tag", "-3", psSet, [&] { return label.Tag() == -3; }},
      {"integer from no number", &label, "Height", "12px", psBadValue, [&] { return true; }},
      {"integer beyond 32 bits", &label, "Tag", "4294967296", psBadValue, [&] { return label.Tag() == -3; }},
      {"boolean left alone", &label, "Visible", "0", psIgnored, [&] { return !label.isHidden(); }},
      {"unknown property", &label, "Colour", "red", psIgnored, [&] { return true; }},
      {"Qt's own property unreachable", &label, "objectName", "Other", psIgnored,
       [&] { return label.objectName() == "LabelX"; }},
      {"string list", &combo, "Items", "a||b||||c||", psSet,
       [&] { return combo.Items() == QStringList{"a", "b", "", "c"} && combo.currentIndex() == -1; }},
      {"item index", &combo, "ItemIndex", "2", psSet, [&] { return combo.currentIndex() == 2; }},
      {"read-only text", &combo, "Text", "b", psIgnored, [&] { return combo.currentIndex() == 2; }},
      {"spin field hint", &spin, "hint", "h", psSet, [&] { return spin.toolTip() == "h"; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetPropertyText(c.target, c.property, c.text), c.result);
    EXPECT_TRUE(c.check());
  }
}

// --- The list's menu and keys --------------------------------------------------------

struct TListed {
  TSetup setup;
  std::unique_ptr<TTestWindow> w;
  explicit TListed(int count) {
    w = std::make_unique<TTestWindow>(setup.Paths);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      names.push_back(setup.File("e" + std::to_string(i) + ".bmp"));
      WriteBmp(names.back(), 8 + i, 6);
    }
    w->AddImageFiles(names);
  }
  TIEMView& Grid() { return w->Grid(); }
  std::vector<int> Selected() { return Grid().SelectedRows(); }
};

TEST(MainWindowList, MenuItemsEnabledByListAndSelection) {
  struct TCase {
    const char* name;
    int entries;
    std::vector<int> selected;
    // PM_Prev, PM_SelAll, PM_SelBack, PM_SelNone, PM_DelSel, PM_DelAll, PM_Pro
    std::array<bool, 7> enabled;
  };
  // As the cases show, Prev and Pro need exactly one entry selected. SelAll is off when the list
  // is empty or everything is selected, and SelBack is on whenever there are entries.
  const TCase cases[] = {
      {"empty list", 0, {}, {false, false, false, false, false, false, false}},
      {"nothing selected", 3, {}, {false, true, true, false, false, true, false}},
      {"one selected", 3, {1}, {true, true, true, true, true, true, true}},
      {"two selected", 3, {0, 2}, {false, true, true, true, true, true, false}},
      {"all selected", 2, {0, 1}, {false, false, true, true, true, true, false}},
  };
  const char* names[] = {"PM_Prev", "PM_SelAll", "PM_SelBack", "PM_SelNone", "PM_DelSel", "PM_DelAll", "PM_Pro"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TListed l(c.entries);
    // The selection is made through the selection model, with no mouse involved.
    for (int i : c.selected) l.Grid().selectionModel()->select(l.Grid().model()->index(i, 0),
                                                               QItemSelectionModel::Select);
    // Preparing the popup is what sets the items' enabled state. It is hidden again so the next
    // case starts with no menu open.
    l.w->PopupMenu1Popup(QPoint(10, 10));
    for (int k = 0; k < 7; ++k) EXPECT_EQ(l.w->findChild<QAction*>(names[k])->isEnabled(), c.enabled[k]) << names[k];
    l.w->ListMenu().hide();
  }
}

// The text recognition item: a check item of the list's menu, remembered in
// Options.ini; the languages are those the file names, else the window's.
TEST(MainWindowList, SearchableTextItemIsRememberedAndChoosesLanguages) {
  // OCR on with no OCRLanguages takes the languages from the window's language (eng, or
  // chi_sim+eng for Chinese). OCRLanguages replaces those, and OCR=0 passes no languages even when
  // OCRLanguages is set.
  struct TCase {
    const char* settings;
    bool checked;
    const char* languages;  // handed to the job
  } cases[] = {
      {"[LANGUAGE]\nDefault=English\n", false, ""},
      {"[LANGUAGE]\nDefault=English\n[OPTION]\nOCR=1\n", true, "eng"},
      {"[LANGUAGE]\nDefault=Chinese\n[OPTION]\nOCR=1\n", true, "chi_sim+eng"},
      {"[LANGUAGE]\nDefault=Chinese\n[OPTION]\nOCR=1\nOCRLanguages=deu+eng\n", true, "deu+eng"},
      {"[LANGUAGE]\nDefault=Chinese\n[OPTION]\nOCR=0\nOCRLanguages=deu\n", false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.settings);
    TSetup setup;
    setup.Settings(c.settings);
    {
      TTestWindow w(setup.Paths);
      QAction* item = w.findChild<QAction*>("PM_Ocr");
      ASSERT_NE(item, nullptr);
      EXPECT_TRUE(item->isCheckable());
      EXPECT_TRUE(item->isEnabled()) << "an option, with or without entries";
      EXPECT_EQ(item->isChecked(), c.checked);
      EXPECT_EQ(w.ConvertOptions().OcrLanguages, c.languages);
      // The Chinese caption is written as UTF-8 bytes; any other language expects the English
      // caption.
      EXPECT_EQ(item->text().toStdString(),
                w.CurrentLanguage() == "Chinese" ? "\xE5\x8F\xAF\xE6\x90\x9C\xE7\xB4\xA2\xE7\x9A\x84\xE6\x96\x87\xE5\xAD\x97 (OCR)"
                                                 : "Searchable text (OCR)");
      // Triggering toggles the check. Closing then writes it, so the stored value must be the
      // opposite of the starting one.
      item->trigger();  // the user ticks or clears it
      w.close();
    }
    TIniFile ini;
    ASSERT_TRUE(ini.Load(setup.File("Options.ini")));
    // Passing c.checked as the default makes a missing key fail the check, because the opposite
    // value is expected.
    EXPECT_EQ(ini.ReadBool("OPTION", "OCR", c.checked), !c.checked);
    TTestWindow again(setup.Paths);
    EXPECT_EQ(again.findChild<QAction*>("PM_Ocr")->isChecked(), !c.checked);
  }
}

TEST(MainWindowList, RightClickSelectsTheEntryUnderThePointer) {
  TListed l(3);
  // The window is shown and events are processed so the grid has real item geometry for
  // visualRect.
  l.w->show();
  QCoreApplication::processEvents();
  l.Grid().SelectAll();
  // Row 2 is left out of the selection, so the right-click lands on an unselected entry.
  l.Grid().selectionModel()->select(l.Grid().model()->index(2, 0), QItemSelectionModel::Deselect);
  ASSERT_EQ(l.Selected(), (std::vector<int>{0, 1}));
  const QPoint at = l.Grid().visualRect(l.Grid().model()->index(2, 0)).center();
  // Viewport coordinates of row 2's centre, with the global position derived from the viewport.
  QMouseEvent press(QEvent::MouseButtonPress, at, l.Grid().viewport()->mapToGlobal(at), Qt::RightButton,
                    Qt::RightButton, Qt::NoModifier);
  QApplication::sendEvent(l.Grid().viewport(), &press);
  // The right-click replaces the selection with the entry under the pointer and opens the list's
  // menu.
  EXPECT_EQ(l.Selected(), (std::vector<int>{2}));
  EXPECT_TRUE(l.w->ListMenu().isVisible());
  EXPECT_TRUE(l.w->findChild<QAction*>("PM_Pro")->isEnabled());
  EXPECT_TRUE(l.w->findChild<QAction*>("PM_Prev")->isEnabled());
  l.w->findChild<QAction*>("PM_Pro")->trigger();
  // The properties item opens them for the single selected entry, index 2.
  EXPECT_EQ(l.w->PropertiesOf, 2);
  l.w->ListMenu().hide();
}

TEST(MainWindowList, DeletingAsksFirst) {
  struct TCase {
    const char* name;
    std::vector<int> selected;
    const char* command;  // a menu item, or "Delete" for the key
    bool yes;
    int asked;  // question boxes shown
    int left;   // entries left
  };
  // The Delete key with nothing selected asks nothing. PM_DelAll asks with Tip6 and the others
  // with Tip7; a "no" answer leaves all three entries.
  const TCase cases[] = {
      {"Delete with nothing selected", {}, "Delete", true, 0, 3},
      {"Delete, answered no", {0, 2}, "Delete", false, 1, 3},
      {"Delete, answered yes", {0, 2}, "Delete", true, 1, 1},
      {"remove the selection", {1}, "PM_DelSel", true, 1, 2},
      {"empty the list", {}, "PM_DelAll", true, 1, 0},
      {"empty the list, answered no", {}, "PM_DelAll", false, 1, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TListed l(3);
    for (int i : c.selected) l.Grid().selectionModel()->select(l.Grid().model()->index(i, 0),
                                                               QItemSelectionModel::Select);
    l.w->AnswerYes = c.yes;
    if (std::string(c.command) == "Delete") {
      QKeyEvent key(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
      // The key goes to the grid itself, not through a menu item.
      QApplication::sendEvent(&l.Grid(), &key);
    } else {
      l.w->findChild<QAction*>(c.command)->trigger();
    }
    ASSERT_EQ(static_cast<int>(l.w->Boxes.size()), c.asked);
    if (c.asked) {
      EXPECT_TRUE(l.w->IsQuestion(l.w->Boxes[0]));
      EXPECT_EQ(l.w->Boxes[0].Caption.toStdString(), l.w->Texts()[msInfo]);
      EXPECT_EQ(l.w->Boxes[0].Text.toStdString(),
                l.w->Texts()[std::string(c.command) == "PM_DelAll" ? msTip6 : msTip7]);
    }
    EXPECT_EQ(l.Grid().Count(), c.left);
    // The selection is empty after any deletion, and also when nothing was selected to begin with.
    EXPECT_EQ(l.Selected().empty(), c.left != 3 || c.selected.empty());
    // The info label starts with the count text for the entries left.
    EXPECT_TRUE(Get<TLabel>(*l.w, "LabelInfo")->text().startsWith(
        QString::fromStdString(ReplaceAll(l.w->Texts()[msTotal], "%1", std::to_string(c.left)))));
  }
}

TEST(MainWindowList, SelectionCommands) {
  TListed l(4);
  l.Grid().SelectOnly(1);
  // Invert selection: only 1 was selected, so 0, 2 and 3 become selected.
  l.w->findChild<QAction*>("PM_SelBack")->trigger();
  EXPECT_EQ(l.Selected(), (std::vector<int>{0, 2, 3}));
  l.w->findChild<QAction*>("PM_SelNone")->trigger();
  EXPECT_TRUE(l.Selected().empty());
  // Alt+A selects everything through the PM_SelAll item.
  QKeyEvent altA(QEvent::KeyPress, Qt::Key_A, Qt::AltModifier, "a");
  QApplication::sendEvent(&l.Grid(), &altA);
  EXPECT_EQ(l.Selected().size(), 4u);
  // Alt+A goes through the menu item: not while it is disabled.
  l.w->PopupMenu1Popup(QPoint(0, 0));
  l.w->ListMenu().hide();
  l.w->findChild<QAction*>("PM_SelNone")->trigger();
  QApplication::sendEvent(&l.Grid(), &altA);
  EXPECT_TRUE(l.Selected().empty());
}

// --- Adding files ---------------------------------------------------------------------

TEST(MainWindowList, AddingFilesSortsAndShowsNoPanelAfterwards) {
  TSetup setup;
  // Names in mixed letter case, to show the sorting ignores case.
  for (const char* n : {"Two.bmp", "one.bmp", "three.bmp"}) WriteBmp(setup.File(n), 5, 5);
  WriteText(setup.File("notes.txt"), "text");
  fs::copy(fs::path(VELMORA_TEST_DATA_DIR) / "gif" / "anim12.gif", setup.dir.Path() / "anim.gif");
  TTestWindow w(setup.Paths);
  // The file does not exist yet, so this call adds nothing.
  w.AddImageFiles({setup.File("zzz.bmp")});  // listed first, added before the rest
  EXPECT_EQ(w.Grid().Count(), 0) << "a missing file adds nothing";
  WriteBmp(setup.File("zzz.bmp"), 3, 3);
  // Now the file exists and is added on its own, ahead of the batch below.
  w.AddImageFiles({setup.File("zzz.bmp")});
  w.OpenFiles = {QString::fromStdString(setup.File("Two.bmp")), QString::fromStdString(setup.File("one.bmp")),
                 QString::fromStdString(setup.File("three.bmp")), QString::fromStdString(setup.File("notes.txt")),
                 QString::fromStdString(setup.File("one.bmp"))};
  // The batch is sorted by name ignoring case and appended after what is listed. The text file is
  // skipped, and the repeated one.bmp is kept twice.
  w.BtnOpenFilesClick();
  std::vector<std::string> captions;
  for (int i = 0; i < w.Grid().Count(); ++i) captions.push_back(w.Grid().Model().Entry(i).Caption);
  EXPECT_EQ(captions, (std::vector<std::string>{"zzz.bmp", "one.bmp", "one.bmp", "three.bmp", "Two.bmp"}));
  EXPECT_EQ(w.OpenTitle.toStdString(), w.Texts()[msSelImage]);
  EXPECT_TRUE(w.OpenFilter.contains("*.bmp"));
  // After adding, the state panel is hidden, both buttons are enabled, and nothing is selected.
  EXPECT_FALSE(Get<TPanel>(w, "PanelState")->isVisibleTo(&w));
  EXPECT_TRUE(Get<TPictureButton>(w, "BtnOpenFiles")->isEnabled());
  EXPECT_TRUE(Get<TPictureButton>(w, "BtnConvert")->isEnabled());
  EXPECT_EQ(w.Grid().SelectedCount(), 0);

  // A folder: its pictures, not its subfolders; a multi-frame file gives one
  // entry per frame.
  const fs::path folder = setup.dir.Path() / "folder";
  fs::create_directories(folder / "z");
  WriteBmp((folder / "x.bmp").string(), 4, 4);
  WriteBmp((folder / "z" / "w.bmp").string(), 4, 4);
  fs::copy(setup.dir.Path() / "anim.gif", folder / "anim.gif");
  WriteText((folder / "y.txt").string(), "text");
  w.Folder = QString::fromStdString(folder.string());
  w.BtnOpenFolderClick();
  // Five files were listed before. The GIF adds one entry per frame (12) and x.bmp one; the
  // subfolder and y.txt add nothing.
  ASSERT_EQ(w.Grid().Count(), 5 + 12 + 1);
  for (int k = 0; k < 12; ++k) {
    // Each frame's Source is the path followed by "::" and the frame index, while the caption
    // stays the file name.
    EXPECT_EQ(w.Grid().Model().Entry(5 + k).Source, (folder / "anim.gif").string() + "::" + std::to_string(k));
    EXPECT_EQ(w.Grid().Model().Entry(5 + k).Caption, "anim.gif");
  }
  // anim.gif sorts before x.bmp, so x.bmp is last, at 5 + 12 = 17.
  EXPECT_EQ(w.Grid().Model().Entry(17).Caption, "x.bmp");
  // Opening a folder records it as CurPath.
  EXPECT_EQ(w.CurrentSettings().CurPath, folder.string());
}

// --- The properties box and the artwork ---------------------------------------------------

TEST(MainWindowProperties, BoxShowsTheEntrysFacts) {
  TSetup setup;
  const std::string path = setup.File("pic.bmp");
  WriteBmp(path, 10, 7);
  // The artwork is loaded first, because the box uses it when it is built.
  InitArtwork();
  QFile res(":/velmora/builtin.isl");
  ASSERT_TRUE(res.open(QIODevice::ReadOnly));
  TIniFile builtIn, language;
  // The built-in texts come from the Qt resource. The language file overrides only LabelBytes, so
  // other labels show their built-in texts.
  builtIn.Parse(res.readAll().toStdString());
  language.Parse("[FrmProperties]\nLabelBytes.Caption=bytes\n");
  TFrmProperties box(nullptr, builtIn, language);
  box.ShowEntry(MakeImageEntry(path, 0), QSize(10, 7));
  EXPECT_EQ(box.PathText().toStdString(), path);
  // The byte count is formatted with the default QLocale, so the expected text is built the same
  // way.
  EXPECT_EQ(box.BytesText(), QLocale().toString(qint64(fs::file_size(path))));
  // Width and height are separated by the multiplication sign.
  EXPECT_EQ(box.PictureSizeText(), QString::fromUtf8("10 × 7"));
  // Either spelling of the format name is accepted.
  EXPECT_TRUE(box.FormatText().contains("Bitmap", Qt::CaseInsensitive) ||
              box.FormatText().contains("BMP", Qt::CaseInsensitive))
      << box.FormatText().toStdString();
  EXPECT_EQ(Get<TLabel>(box, "LabelFileSize")->text(), "大小:");
  EXPECT_EQ(Get<TLabel>(box, "LabelBytes")->text(), "bytes");
}

TEST(Artwork, PicturesHaveTheSizesTheWindowDrawsThemAt) {
  struct TCase {
    const char* name;
    QSize size;
  };
  const TCase cases[] = {
      {"skin-main-cn", {300, 200}}, {"skin-main-en", {300, 200}}, {"skin-dialog", {100, 100}},
      {"btn-open", {100, 82}},      {"btn-folder", {100, 82}},    {"btn-convert", {100, 82}},
      {"btn-help", {82, 82}},       {"btn-min", {26, 20}},        {"btn-close", {26, 20}},
      {"panel-state", {271, 52}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each picture is asked for at ratio 1 and ratio 2. The ratio 2 image has twice the pixels and
    // a device pixel ratio of 2.
    const QImage one = ArtImage(c.name, 1), two = ArtImage(c.name, 2);
    EXPECT_EQ(one.size(), c.size);
    EXPECT_EQ(two.size(), c.size * 2);
    EXPECT_EQ(two.devicePixelRatio(), 2);
    if (QString(c.name).startsWith("skin")) {
      EXPECT_FALSE(one.hasAlphaChannel()) << "skins are 24-bit";
    }
  }
}

// A skin whose pixels tell which piece they belong to.
QRgb PieceColour(int piece) { return qRgb(20 * piece + 10, 255 - 20 * piece, 100); }

TEST(Skin, NinePiecesLandWhereTheLayoutPutsThem) {
  struct TCase {
    const char* name;
    TSkinLayout layout;
    QSize skin, target;
    qreal ratio;
  };
  const TCase cases[] = {
      {"main", slMain, {300, 200}, {782, 516}, 1},
      {"main at ratio 2", slMain, {300, 200}, {782, 516}, 2},
      {"dialog", slDialog, {100, 100}, {450, 380}, 1},
      {"dialog at ratio 2", slDialog, {100, 100}, {450, 380}, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = SkinPieces(c.layout, c.skin, c.target);
    // The skin is built in physical pixels, skin size times ratio.
    QImage skin(c.skin * c.ratio, QImage::Format_RGB32);
    skin.fill(Qt::black);
    for (int k = 0; k < 9; ++k) {
      const QRect s = pieces[size_t(k)].Source;
      // QRect's bottom() and right() are inclusive, hence the +1; both ends are scaled by the
      // ratio into physical pixels.
      for (int y = int(s.top() * c.ratio); y < int((s.bottom() + 1) * c.ratio); ++y)
        for (int x = int(s.left() * c.ratio); x < int((s.right() + 1) * c.ratio); ++x) skin.setPixel(x, y, PieceColour(k));
    }
    // Setting the ratio lets PaintSkin treat the image in logical units.
    skin.setDevicePixelRatio(c.ratio);
    const QImage out = PaintSkin(skin, c.layout, c.target);
    ASSERT_EQ(out.size(), c.target * c.ratio);
    EXPECT_EQ(out.devicePixelRatio(), c.ratio);
    for (int k = 0; k < 9; ++k) {
      const QRect t = pieces[size_t(k)].Target;
      // Sources may share an edge column, so look inside each target.
      const QPoint q(t.width() / 4, t.height() / 4);
      for (QPoint p : {t.topLeft() + q, t.center(), t.bottomRight() - q})
        EXPECT_EQ(out.pixel(p * c.ratio), PieceColour(k)) << "piece " << k << " at " << p.x() << "," << p.y();
    }
    // Together the targets cover the window.
    QRegion covered;
    for (const TSkinPiece& p : pieces) covered += p.Target;
    // Comparing the union with the full rectangle finds gaps, but not overlaps between targets.
    EXPECT_EQ(covered, QRegion(QRect(QPoint(0, 0), c.target)));
  }
}

TEST(Skin, WindowShapeIsARoundedRectangleFromOneOne) {
  const QRegion shape(WindowShape(QSize(782, 516)));
  struct TCase {
    QPoint at;
    bool inside;
  };
  // Row and column 0 lie outside, while 1 and the last column 781 lie inside. The corner points
  // (1,1) and (781,515) lie outside because of the rounding, and (5,5) is already inside.
  const TCase cases[] = {
      {{0, 258}, false}, {{391, 0}, false},  {{1, 258}, true},    {{391, 1}, true},   {{781, 258}, true},
      {{391, 515}, true}, {{1, 1}, false},   {{781, 515}, false}, {{5, 5}, true},     {{391, 258}, true},
  };
  for (const TCase& c : cases) EXPECT_EQ(shape.contains(c.at), c.inside) << c.at.x() << "," << c.at.y();
}

// --- The frame ------------------------------------------------------------------------------

void Click(QWidget* w, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
  // Press, then release with no buttons still held, both at the same spot, as a full click.
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), button, button, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

TEST(MainWindowFrame, BandButtonsAndLanguageLabel) {
  TSetup setup;
  TTestWindow w(setup.Paths);
  w.show();
  QCoreApplication::processEvents();
  // The window is frameless at a fixed 782x516 and has a shape mask set.
  EXPECT_EQ(w.size(), QSize(782, 516));
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(w.mask().isEmpty());

  for (const char* name : {"LabelLanguage", "ImageLanguage"}) {
    SCOPED_TRACE(name);
    auto* label = Get<TLabel>(w, name);
    // Both the text label and the flag open the language menu.
    Click(label, QPoint(2, 2));
    ASSERT_TRUE(w.LanguageMenu().isVisible());
    // At the flag's bottom left corner, or pushed left to stay on the screen.
    const QPoint corner = Get<TLabel>(w, "ImageLanguage")->mapToGlobal(QPoint(0, 13));
    // The menu's top sits at global y of the flag's point (0,13). Its left may be pushed further
    // left to stay on the screen.
    EXPECT_EQ(w.LanguageMenu().pos().y(), corner.y());
    EXPECT_LE(w.LanguageMenu().pos().x(), corner.x());
    w.LanguageMenu().hide();
  }

  // Dragging the band moves the window (by itself where no window manager
  // does it).
  auto* band = Get<TLabel>(w, "LabelMove");
  const QPoint from = w.pos();
  const QPoint at(200, 50);
  // Press at (200,50) on the band, then move by (30,20) with the left button held; the window must
  // move by the same amount.
  QMouseEvent press(QEvent::MouseButtonPress, at, band->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(band, &press);
  QMouseEvent move(QEvent::MouseMove, at + QPoint(30, 20), band->mapToGlobal(at) + QPoint(30, 20), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(band, &move);
  EXPECT_EQ(w.pos(), from + QPoint(30, 20));

  // The close button hides the window, and closing writes Options.ini.
  Get<TPictureButton>(w, "BtnSysClose")->click();
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(fs::exists(setup.File("Options.ini")));
}

// --- The conversion ---------------------------------------------------------------------

// The PDF with its creation date and identifier blanked, which differ from
// run to run; both have fixed widths, so nothing else moves.
std::string WithoutDateAndId(std::string pdf) {
  // Overwrites with X every character after the first match of start, up to the end character, so
  // the length and every later byte stay the same.
  auto blank = [&pdf](const std::string& start, char end) {
    size_t at = pdf.find(start);
    if (at == std::string::npos) return;
    at += start.size();
    for (size_t i = at; i < pdf.size() && pdf[i] != end; ++i) pdf[i] = 'X';
  };
  blank("/CreationDate (", ')');
  blank("/ID [", ']');
  return pdf;
}

// A "Name:   value" line of pdfinfo's report.
std::string InfoField(const std::string& report, const std::string& name) {
  // The leading newline lets a field on the first line match too.
  const std::string text = "\n" + report;
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return "<missing>";
  // Skips the spaces after "Name:". For example, "Pages:   14" yields "14".
  at = text.find_first_not_of(' ', at + name.size() + 2);
  // When there is no newline after the value, find returns npos and the rest of the report is
  // taken.
  return text.substr(at, text.find('\n', at) - at);
}

TEST(MainWindowConvert, WritesWhatTheCommandLineWrites) {
  TSetup setup;
  std::vector<std::string> names = {setup.File("b-wide.bmp"), setup.File("a-tall.bmp"),
                                    setup.File("c-anim.gif")};
  WriteBmp(names[0], 900, 300);
  WriteBmp(names[1], 120, 700);
  fs::copy(fs::path(VELMORA_TEST_DATA_DIR) / "gif" / "anim12.gif", names[2]);
  TTestWindow w(setup.Paths);
  w.AddImageFiles(names);
  // Index 8 is US Letter, the same paper given to the command-line tool below.
  Choose(Get<TComboBox>(w, "ComboBoxSize"), 8);  // US Letter
  Get<TCheckBox>(w, "CheckBoxHor")->click();
  Get<TSpinEdit>(w, "SpinEditMargin")->setValue(1.5);
  Choose(Get<TComboBox>(w, "ComboBoxPos"), 0);
  Choose(Get<TComboBox>(w, "ComboBoxCop"), 5);
  Get<TSpinEdit>(w, "SpinEditQuality")->setValue(50);
  // Non-ASCII text, to check that the information is written as text.
  const std::string title = "Käse & 文档", author = "Zoë", subject = "Tests", keywords = "one two";
  Get<TEdit>(w, "EditTitle")->setText(QString::fromStdString(title));
  Get<TEdit>(w, "EditAuthor")->setText(QString::fromStdString(author));
  Get<TEdit>(w, "EditSubject")->setText(QString::fromStdString(subject));
  Get<TEdit>(w, "EditKeywords")->setText(QString::fromStdString(keywords));

  const std::string fromWindow = setup.File("window.pdf"), fromCli = setup.File("cli.pdf");
  w.SaveAs = QString::fromStdString(fromWindow);
  // click() goes through the button's handler. The save dialog gets SaveAs, and the whole job runs
  // inside this call.
  Get<TPictureButton>(w, "BtnConvert")->click();
  EXPECT_EQ(w.SaveTitle.toStdString(), w.Texts()[msSaveAs]);
  ASSERT_EQ(w.Boxes.size(), 1u);
  EXPECT_EQ(w.Boxes[0].Text.toStdString(), fromWindow + "\n" + SuccessText);
  EXPECT_EQ(w.Boxes[0].Caption.toStdString(), SuccessCaption);
  // Two BMPs plus twelve GIF frames give 14 entries, with one step recorded for each.
  EXPECT_EQ(w.Steps.size(), 14u);
  // During every step the panel is shown and the convert button disabled.
  for (const auto& [panel, convert] : w.Steps) EXPECT_TRUE(panel && !convert) << "busy while converting";
  EXPECT_FALSE(Get<TPanel>(w, "PanelState")->isVisibleTo(&w));
  EXPECT_TRUE(Get<TPictureButton>(w, "BtnConvert")->isEnabled());
  // The test expects an empty report, that is, no problems found in the written file.
  EXPECT_EQ(testsupport::QpdfProblems(fromWindow), "");

  // The same choices as in the window, given as command-line flags, with Quote wrapping each
  // value.
  std::string command = Quote(VELMORA_CLI) + " -q --paper 'US Letter' --landscape --margin 1.5 --position top-left" +
                        " --compression lzw --quality 50 --title " + Quote(title) + " --author " + Quote(author) +
                        " --subject " + Quote(subject) + " --keywords " + Quote(keywords);
  // Consecutive frames of one file share a Path, so each file is passed once, in the grid's order.
  std::vector<std::string> listed;
  for (int i = 0; i < w.Grid().Count(); ++i)
    if (listed.empty() || listed.back() != w.Grid().Model().Entry(i).Path) listed.push_back(w.Grid().Model().Entry(i).Path);
  ASSERT_EQ(listed.size(), 3u);
  for (const std::string& n : listed) command += " " + Quote(n);
  command += " -o " + Quote(fromCli);
  testsupport::CommandResult r = RunCommand(command);
  ASSERT_EQ(r.exitCode, 0) << r.output;

  const std::string a = ReadText(fromWindow), b = ReadText(fromCli);
  // The sizes must match first; then only the date and the identifier may differ.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_TRUE(WithoutDateAndId(a) == WithoutDateAndId(b)) << "the documents differ beyond date and identifier";
  // The information typed in the window arrives as text, not as mangled bytes.
  r = RunCommand("pdfinfo -enc UTF-8 " + Quote(fromWindow));
  EXPECT_EQ(InfoField(r.output, "Title"), title) << r.output;
  EXPECT_EQ(InfoField(r.output, "Author"), author);
  // One page per entry.
  EXPECT_EQ(InfoField(r.output, "Pages"), "14");
}

TEST(MainWindowConvert, OutcomesWithoutADocument) {
  struct TCase {
    const char* name;
    int entries;
    double margin;
    const char* saveAs;  // "" cancels; a relative name goes into a missing folder
    int saveDialogs;
    TMessageId text;     // msCount: no box
    bool error;
  };
  // The empty list and the too-large margin are refused before any save dialog. A cancelled dialog
  // shows no box, and a missing folder gives an error box with a reason.
  const TCase cases[] = {
      {"empty list", 0, 1, "x.pdf", 0, msTip4, false},
      {"margins too large", 1, 10, "x.pdf", 0, msTip8, false},
      {"save dialog cancelled", 1, 1, "", 1, msCount, false},
      {"the folder is gone", 1, 1, "missing/x.pdf", 1, msTip5, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TListed l(c.entries);
    Get<TSpinEdit>(*l.w, "SpinEditMargin")->setValue(c.margin);
    // SaveAs is left empty for the cancel case, which makes AskSaveFileName return false.
    if (*c.saveAs) l.w->SaveAs = QString::fromStdString(l.setup.File(c.saveAs));
    l.w->BtnConvertClick();
    EXPECT_EQ(l.w->SaveDialogs, c.saveDialogs);
    if (c.text == msCount) {
      EXPECT_TRUE(l.w->Boxes.empty());
    } else {
      ASSERT_EQ(l.w->Boxes.size(), 1u);
      EXPECT_EQ(l.w->Boxes[0].Text.toStdString(), l.w->Texts()[c.text]);
      EXPECT_EQ(l.w->Boxes[0].Caption.toStdString(), l.w->Texts()[c.error ? msError : msInfo]);
      EXPECT_EQ(l.w->IsError(l.w->Boxes[0]), c.error);
      if (c.error) {
        EXPECT_FALSE(l.w->Boxes[0].Detail.isEmpty()) << "the reason is shown too";
      }
    }
    EXPECT_FALSE(Get<TPanel>(*l.w, "PanelState")->isVisibleTo(l.w.get()));
    EXPECT_TRUE(Get<TPictureButton>(*l.w, "BtnConvert")->isEnabled());
    // No case creates x.pdf in the test folder.
    EXPECT_FALSE(fs::exists(l.setup.File("x.pdf")));
  }
}

TEST(MainWindowConvert, ClosingTheWindowEndsTheJobQuietly) {
  TListed l(3);
  const std::string out = l.setup.File("out.pdf");
  l.w->SaveAs = QString::fromStdString(out);
  TTestWindow* w = l.w.get();
  // Closing is queued from inside the save answer. It runs once events are processed while the job
  // is working, which ends the job with the window closing.
  l.w->OnSave = [w] { QTimer::singleShot(0, w, [w] { w->close(); }); };
  l.w->BtnConvertClick();
  // A job ended by closing shows no failure box and leaves no output file.
  EXPECT_TRUE(l.w->Boxes.empty()) << "no failure message for a job the user ended";
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(l.w->Busy());
  // Options.ini exists, so the close was carried out once the job had ended.
  EXPECT_TRUE(fs::exists(l.setup.File("Options.ini"))) << "the window closed once the job had ended";
}

}  // namespace
