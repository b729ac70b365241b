// The preview windows, headless: the image preview of a frame with its
// labels, the viewer's wheel zoom, and the page preview's miniature, its
// picture cache and its single window, alone and driven by the main window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <memory>
#include <string>
#include <vector>

#include "components.h"
#include "frmpreview.h"
#include "frmpreviewpdf.h"
#include "imagegrid.h"
#include "inifile.h"
#include "langfile.h"
#include "pagepreview.h"
#include "testsupport.h"
#include "unitvelmora.h"

namespace {

using testsupport::Put16;
using testsupport::Put32;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A grey TIFF with one uncompressed 8-bit page per (width, height, grey).
struct TPage {
  int w, h;
  uint8_t grey;
};
void WriteGreyTiff(const std::string& path, const std::vector<TPage>& pages) {
  std::vector<uint8_t> v = {'I', 'I', 42, 0};
  size_t link = v.size();  // where the offset of the next IFD goes
  Put32(v, 0);
  for (const TPage& p : pages) {
    const uint32_t data = uint32_t(v.size());
    v.insert(v.end(), size_t(p.w) * p.h, p.grey);
    if (v.size() % 2) v.push_back(0);
    const uint32_t ifd = uint32_t(v.size());
    for (int k = 0; k < 4; ++k) v[link + k] = uint8_t(ifd >> (8 * k));
    struct TEntry {
      uint16_t tag, type;  // 3 SHORT, 4 LONG
      uint32_t value;
    } entries[] = {
        {256, 4, uint32_t(p.w)}, {257, 4, uint32_t(p.h)}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
        {273, 4, data},          {277, 3, 1},             {278, 4, uint32_t(p.h)}, {279, 4, uint32_t(p.w * p.h)},
    };
    Put16(v, 9);
    for (const TEntry& e : entries) {
      Put16(v, e.tag);
      Put16(v, e.type);
      Put32(v, 1);
      Put32(v, e.value);  // a SHORT sits in the low half, little-endian
    }
    link = v.size();
    Put32(v, 0);
  }
  WriteFileBytes(path, v);
}

// A 24-bit BMP of one colour (blue, green, red).
void WriteBmp(const std::string& path, int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  WriteFileBytes(path, testsupport::Bmp24(w, h, [=](int, int) { return std::array<uint8_t, 3>{b, g, r}; }));
}

TIniFile Language(const char* name) {
  TIniFile ini;
  if (name) LoadLanguageFile(std::string(VELMORA_SOURCE_DIR) + "/data/Languages/" + name + ".isl", ini);
  return ini;
}

template <class T>
T* Get(const QWidget& w, const char* name) {
  T* c = w.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// Every top-level page preview, open or about to be deleted.
int PagePreviewWindows() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<TFrmPreviewPDF*>(w)) ++n;
  return n;
}

void ClosePagePreview() {
  if (TFrmPreviewPDF* w = TFrmPreviewPDF::Instance()) {
    w->WaitForIdle();
    w->close();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QRgb Pixel(const QImage& page, int x, int y) { return page.pixel(x, y) & 0xFFFFFF; }

// --- Image preview --------------------------------------------------------------------

TEST(ImagePreview, FrameOfAMultiPageTiffWithItsLabels) {
  // The TIFF has three frames, and every case reads frame 1 or frame 2 of it or one of the two
  // files that hold no picture.
  TempDir dir;
  const std::string tiff = dir.File("pages.tif");
  WriteGreyTiff(tiff, {{4, 3, 40}, {5, 2, 120}, {7, 5, 200}});
  const std::string text = dir.File("notes.tif");
  // A 13-byte text file with a .tif name, so the load finds a file but no picture: the file label
  // is filled, the size label stays N/A.
  WriteFileBytes(text, "not a picture", 13);
  struct TCase {
    const char* name;
    const char* language;  // null: the built-in texts
    std::string path;
    int frame;
    QString file, index, size;
    QSize picture;
    int grey;
  } cases[] = {
      {"frame 2, built-in texts", nullptr, tiff, 2, Q("File name: " + tiff), "Image index: 2", "Size: 7x5", {7, 5}, 200},
      {"frame 1, built-in texts", nullptr, tiff, 1, Q("File name: " + tiff), "Image index: 1", "Size: 5x2", {5, 2}, 120},
      {"frame 2 in Chinese", "Chinese", tiff, 2, Q("文件名: " + tiff), "图片序号: 2", "尺寸: 7x5", {7, 5}, 200},
      {"missing file keeps N/A", nullptr, dir.File("gone.tif"), 0, "N/A", "N/A", "N/A", {0, 0}, 0},
      {"unreadable file has no size", nullptr, text, 0, Q("File name: " + text), "Image index: 0", "N/A", {0, 0}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TIniFile language = Language(c.language);
    // An empty language name stands for the built-in texts, matching the empty TIniFile that
    // Language(nullptr) returns.
    TFrmPreview w(language, QString::fromLatin1(c.language ? c.language : ""));
    EXPECT_EQ(w.size(), QSize(634, 452));
    w.SetTitle(QStringLiteral("Preview"));
    w.LoadEntry(Q(c.path), c.frame);
    // Loading finishes later than LoadEntry returns, so the labels and picture are checked only
    // after WaitForLoad reports success.
    ASSERT_TRUE(w.WaitForLoad());
    EXPECT_EQ(w.FileText(), c.file);
    EXPECT_EQ(w.IndexText(), c.index);
    EXPECT_EQ(w.SizeText(), c.size);
    const QImage& shown = w.View().Image();
    EXPECT_EQ(shown.size(), c.picture);
    // The missing and unreadable cases leave a null picture, and reading a pixel of it would be
    // meaningless.
    if (!shown.isNull()) {
      // Point (3, 1) lies inside every frame tested, including the 5x2 frame 1 where y = 1 is the
      // last row.
      EXPECT_EQ(Pixel(shown, 3, 1), qRgb(c.grey, c.grey, c.grey) & 0xFFFFFF);
    }
    EXPECT_EQ(w.Title(), QStringLiteral("Preview"));
    // The OK button's caption follows the language too: 确定 from the Chinese file, OK from the
    // built-in texts.
    EXPECT_EQ(Get<TToolButton>(w, "BtnOk")->text(), c.language ? QStringLiteral("确定") : QStringLiteral("OK"));
  }
}

TEST(ImagePreview, ShowImagePreviewIsModalAndReturnsOnOk) {
  TempDir dir;
  const std::string bmp = dir.File("one.bmp");
  WriteBmp(bmp, 30, 20, 0, 0, 255);
  bool sawWindow = false;
  // A timer of its own, not a posted call: events posted while a posted
  // call runs wait for it to end, and the window's load is one of them.
  QTimer::singleShot(20, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = qobject_cast<TFrmPreview*>(w); p && p->isVisible()) {
        // Modality and title are read while ShowImagePreview is still inside its own loop, the
        // only time the window exists.
        sawWindow = p->isModal() && p->Title() == QStringLiteral("Look");
        // Waiting for the load before clicking OK keeps the window from closing while its picture
        // is still being read.
        p->WaitForLoad();
        Get<TToolButton>(*p, "BtnOk")->click();
      }
  });
  // This call blocks until OK is clicked, so the timer above is what ends it.
  ShowImagePreview(QStringLiteral("Look"), Q(bmp), 0, TIniFile(), QString(), nullptr);
  EXPECT_TRUE(sawWindow);
}

TEST(ImagePreview, WheelZoomsAboutThePointer) {
  TFrmPreview w{TIniFile(), QString()};
  TIEView& view = w.View();
  QImage picture(2000, 1500, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  view.SetImage(picture);
  // Fitted: shrunk to the view's height, centred across.
  EXPECT_DOUBLE_EQ(view.Zoom(), 354.0 / 1500);
  const QPointF at(300, 200);
  // PicturePoint maps a view position to picture coordinates; comparing it before and after the
  // wheel shows the picture point under the pointer stays put.
  const QPointF before = view.PicturePoint(at);
  // An angle delta of 360 is three notches of 120, and each notch multiplies the zoom by 1.25,
  // giving 1.953125 times the fitted zoom.
  QWheelEvent wheel(at, view.mapToGlobal(at), QPoint(), QPoint(0, 360), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(&view, &wheel);
  EXPECT_NEAR(view.Zoom(), 354.0 / 1500 * 1.25 * 1.25 * 1.25, 1e-9);
  const QPointF after = view.PicturePoint(at);
  EXPECT_NEAR(after.x(), before.x(), 1e-6);
  EXPECT_NEAR(after.y(), before.y(), 1e-6);
  // Zooming out stops at the fitted size.
  QWheelEvent out(at, view.mapToGlobal(at), QPoint(), QPoint(0, -1200), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
  QApplication::sendEvent(&view, &out);
  EXPECT_DOUBLE_EQ(view.Zoom(), 354.0 / 1500);
}

// --- Page preview ----------------------------------------------------------------------

struct PagePreviewWindow : ::testing::Test {
  // Each test gets its own folder; a red 100x100 and a green 50x40 BMP are written into it by
  // SetUp.
  TempDir dir;
  std::string red, green;
  void SetUp() override {
    ClosePagePreview();
    red = dir.File("red.bmp");
    green = dir.File("green.bmp");
    WriteBmp(red, 100, 100, 0, 0, 255);
    WriteBmp(green, 50, 40, 0, 255, 0);
  }
  void TearDown() override { ClosePagePreview(); }
  // Rendering runs after ShowPagePreview returns, so Page and Layout are read only once
  // WaitForIdle has reported the window idle.
  static TFrmPreviewPDF& Open() {
    TFrmPreviewPDF* w = TFrmPreviewPDF::Instance();
    EXPECT_NE(w, nullptr);
    EXPECT_TRUE(w->WaitForIdle());
    return *w;
  }
};

TEST_F(PagePreviewWindow, EmptyListGivesAWhitePageOfThePageSize) {
  // The window lands at x 20, y 10, and the page is 595 wide and 842 high, so the two numbers
  // before the page size give top then left. Position 4 with no picture still gives a plain white
  // page.
  ShowPagePreview("PDF preview", QString(), 0, 10, 20, 4, 10, 842, 595, TIniFile(), QString());
  TFrmPreviewPDF& w = Open();
  EXPECT_EQ(w.pos(), QPoint(20, 10));
  // A fixed window size, independent of the page size passed in.
  EXPECT_EQ(w.size(), QSize(434, 412));
  EXPECT_EQ(w.Title(), QStringLiteral("PDF preview"));
  const QImage page = w.Page();
  ASSERT_EQ(page.size(), QSize(595, 842));
  int notWhite = 0;
  for (int y = 0; y < page.height(); ++y)
    for (int x = 0; x < page.width(); ++x) notWhite += Pixel(page, x, y) != 0xFFFFFF;
  EXPECT_EQ(notWhite, 0);
  // An empty path means no file is opened at all, so the read counter stays at zero.
  EXPECT_EQ(w.ReadCount(), 0);
  // Shrunk to fit the viewer.
  EXPECT_DOUBLE_EQ(w.View().Zoom(), 334.0 / 842);
}

TEST_F(PagePreviewWindow, PictureOnA4WithMarginBottomRight) {
  // Position 8 puts the picture bottom right; 10 tenths of a centimetre become a 28-point margin,
  // so X = 595 - 100 - 28 = 467 and Y = 842 - 100 - 28 = 714.
  ShowPagePreview("PDF", Q(red), 0, 0, 0, 8, 10, 842, 595, TIniFile(), QString());
  TFrmPreviewPDF& w = Open();
  const QImage page = w.Page();
  ASSERT_EQ(page.size(), QSize(595, 842));
  EXPECT_EQ(w.Layout().Place.X, 467);
  EXPECT_EQ(w.Layout().Place.Y, 714);
  // The red square covers columns 467 to 566 and rows 714 to 813 exactly, so the picture is drawn
  // unscaled; the white neighbours on each side prove there is no one-pixel shift.
  EXPECT_EQ(Pixel(page, 467, 714), 0xFF0000u);
  EXPECT_EQ(Pixel(page, 566, 813), 0xFF0000u);
  EXPECT_EQ(Pixel(page, 466, 714), 0xFFFFFFu);
  EXPECT_EQ(Pixel(page, 467, 713), 0xFFFFFFu);
  EXPECT_EQ(Pixel(page, 567, 813), 0xFFFFFFu);
  EXPECT_EQ(Pixel(page, 566, 814), 0xFFFFFFu);
  EXPECT_EQ(w.ReadCount(), 1);
}

TEST_F(PagePreviewWindow, PageOptionsAloneDoNotReadTheFileAgain) {
  ShowPagePreview("PDF", Q(red), 0, 0, 0, 8, 10, 842, 595, TIniFile(), QString());
  TFrmPreviewPDF& w = Open();
  ASSERT_EQ(w.ReadCount(), 1);
  struct TCase {
    const char* name;
    int width, height, tenths, position;
    int x, y;
  } cases[] = {
      {"margin 2 cm", 595, 842, 20, 8, 595 - 100 - 57, 842 - 100 - 57},
      {"margin 0", 595, 842, 0, 8, 495, 742},
      {"top left", 595, 842, 0, 0, 0, 0},
      {"landscape", 842, 595, 10, 4, 371, 247},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatePagePreview(Q(red), 0, c.width, c.height, c.tenths, c.position);
    ASSERT_TRUE(w.WaitForIdle());
    EXPECT_EQ(w.Page().size(), QSize(c.width, c.height));
    EXPECT_EQ(w.Layout().Place.X, c.x);
    EXPECT_EQ(w.Layout().Place.Y, c.y);
    EXPECT_EQ(Pixel(w.Page(), c.x, c.y), 0xFF0000u);
    EXPECT_EQ(w.ReadCount(), 1);
  }
  // Many changes in a row: the last one is what shows.
  for (int t = 0; t <= 20; ++t) UpdatePagePreview(Q(red), 0, 595, 842, t, 8);
  ASSERT_TRUE(w.WaitForIdle());
  EXPECT_EQ(w.Layout().Place.X, 595 - 100 - PreviewMarginPoints(20));
  EXPECT_EQ(w.ReadCount(), 1);
}

TEST_F(PagePreviewWindow, NewFirstEntryIsRead) {
  ShowPagePreview("PDF", Q(red), 0, 0, 0, 0, 0, 842, 595, TIniFile(), QString());
  TFrmPreviewPDF& w = Open();
  // A different first file is read again: the count goes from 1 to 2 and the cache now names the
  // green file.
  UpdatePagePreview(Q(green), 0, 595, 842, 0, 0);
  ASSERT_TRUE(w.WaitForIdle());
  EXPECT_EQ(w.ReadCount(), 2);
  EXPECT_EQ(w.CachedPath(), Q(green));
  EXPECT_EQ(Pixel(w.Page(), 0, 0), 0x00FF00u);
  // The green picture is 50 wide, so column 50 is the first white one.
  EXPECT_EQ(Pixel(w.Page(), 50, 0), 0xFFFFFFu);
  // Another frame of the same file is another picture too.
  const std::string tiff = dir.File("pages.tif");
  WriteGreyTiff(tiff, {{60, 40, 40}, {30, 20, 200}});
  // Frame 0 of the TIFF is the third read and frame 1 the fourth, since the cache is keyed on the
  // frame as well as the path.
  UpdatePagePreview(Q(tiff), 0, 595, 842, 0, 0);
  ASSERT_TRUE(w.WaitForIdle());
  EXPECT_EQ(w.Layout().Place.Width, 60);
  UpdatePagePreview(Q(tiff), 1, 595, 842, 0, 0);
  ASSERT_TRUE(w.WaitForIdle());
  EXPECT_EQ(w.ReadCount(), 4);
  EXPECT_EQ(w.CachedFrame(), 1);
  EXPECT_EQ(w.Layout().Place.Width, 30);
  // Frame 1 was written with grey 200, which is 0xC8 in each channel.
  EXPECT_EQ(Pixel(w.Page(), 0, 0), 0xC8C8C8u);
  // The list emptied: a blank page, nothing read.
  UpdatePagePreview(QString(), 0, 595, 842, 0, 0);
  ASSERT_TRUE(w.WaitForIdle());
  EXPECT_EQ(w.ReadCount(), 4);
  EXPECT_EQ(Pixel(w.Page(), 0, 0), 0xFFFFFFu);
}

TEST_F(PagePreviewWindow, OneWindowAtATime) {
  ShowPagePreview("PDF", Q(red), 0, 0, 0, 8, 10, 842, 595, TIniFile(), QString());
  TFrmPreviewPDF* first = &Open();
  // A second ShowPagePreview while one is open returns the same window; the new title, position
  // and page size are all ignored.
  ShowPagePreview("PDF again", Q(green), 0, 50, 50, 0, 0, 100, 100, TIniFile(), QString());
  EXPECT_EQ(TFrmPreviewPDF::Instance(), first);
  EXPECT_EQ(PagePreviewWindows(), 1);
  // Brought up as it is: the second call's values are not applied.
  EXPECT_EQ(first->Title(), QStringLiteral("PDF"));
  EXPECT_EQ(first->pos(), QPoint(0, 0));
  ASSERT_TRUE(first->WaitForIdle());
  EXPECT_EQ(first->Page().size(), QSize(595, 842));

  // Closing ends it; updates then do nothing until it is opened again.
  Get<TToolButton>(*first, "BtnOk")->click();
  EXPECT_EQ(TFrmPreviewPDF::Instance(), nullptr);
  UpdatePagePreview(Q(red), 0, 595, 842, 10, 8);
  EXPECT_EQ(PagePreviewWindows(), 0);
  ShowPagePreview("PDF", QString(), 0, 0, 0, 8, 10, 842, 595, TIniFile(), QString());
  EXPECT_EQ(PagePreviewWindows(), 1);
  // The system close button ends the window the same way OK does.
  Get<TPictureButton>(Open(), "BtnSysClose")->click();
  EXPECT_EQ(PagePreviewWindows(), 0);
}

// --- Both through the main window --------------------------------------------------------

class TPreviewWindow : public TFrmVelmora {
public:
  using TFrmVelmora::TFrmVelmora;

protected:
  // Every message box is answered with true without being shown, so no dialog waits for input in a
  // headless run.
  bool ShowMessageBox(const QString&, const QString&, TBoxKind, const QString&) override { return true; }
};

// The main window gets a temporary folder as its program folder and an Options.ini inside it as
// its settings file.
struct TMainWindowSetup {
  TempDir dir;
  TWindowPaths Paths;
  TMainWindowSetup() {
    Paths.ExeFolder = QString::fromStdString(dir.Path().string());
    Paths.SettingsFile = QString::fromStdString(dir.File("Options.ini"));
  }
};

TEST_F(PagePreviewWindow, MainWindowOpensAndFeedsThePagePreview) {
  TMainWindowSetup setup;
  auto owner = std::make_unique<TPreviewWindow>(setup.Paths);
  TPreviewWindow& main = *owner;
  main.show();
  main.AddImageFiles({red, green});
  ASSERT_EQ(main.Grid().Count(), 2);
  // Size index 4 gives a page 595 points wide, as the X checks below show; position 8 is bottom
  // right, and a margin of 1.0 cm gives 28 points.
  Get<TComboBox>(main, "ComboBoxSize")->SetItemIndex(4);
  main.ComboBoxSizeChange();
  Get<TComboBox>(main, "ComboBoxPos")->SetItemIndex(8);
  Get<TSpinEdit>(main, "SpinEditMargin")->setValue(1.0);

  auto* prev = Get<TToolButton>(main, "BtnPrev");
  ASSERT_TRUE(prev->isEnabled());
  prev->click();
  TFrmPreviewPDF& w = Open();
  const QRect screen = main.screen()->geometry();
  // The left edge comes from PagePreviewLeft given the screen and the main window; the top simply
  // matches the main window's.
  EXPECT_EQ(w.x(), PagePreviewLeft(screen.left(), screen.width(), main.x(), main.width()));
  EXPECT_EQ(w.y(), main.y());
  EXPECT_EQ(w.Title(), QStringLiteral("PDF ") + prev->text());
  // green.bmp sorts before red.bmp, so green is the first entry and the one drawn: X = 595 - 50 -
  // 28 = 517.
  EXPECT_EQ(w.CachedPath(), Q(green)) << "the list is sorted: green.bmp first";
  EXPECT_EQ(w.Layout().Place.X, 595 - 50 - 28);
  EXPECT_EQ(w.ReadCount(), 1);

  // Only the margin changes: drawn again, not read again.
  Get<TSpinEdit>(main, "SpinEditMargin")->setValue(2.0);
  ASSERT_TRUE(w.WaitForIdle());
  EXPECT_EQ(w.Layout().Place.X, 595 - 50 - 57);
  EXPECT_EQ(w.ReadCount(), 1);

  // Removing the first entry reads the new first one.
  main.Grid().SelectOnly(0);
  main.PM_DelSelClick();
  ASSERT_EQ(main.Grid().Count(), 1);
  ASSERT_TRUE(w.WaitForIdle());
  EXPECT_EQ(w.CachedPath(), Q(red));
  EXPECT_EQ(w.ReadCount(), 2);
  EXPECT_EQ(w.Layout().Place.Width, 100);

  // A second click brings the same window up.
  prev->click();
  EXPECT_EQ(TFrmPreviewPDF::Instance(), &w);
  EXPECT_EQ(PagePreviewWindows(), 1);

  // The page preview goes with the main window.
  ASSERT_TRUE(w.WaitForIdle());
  // Destroying the main window takes the page preview down with it; WaitForIdle first means no
  // rendering is still running at that moment.
  owner.reset();
  EXPECT_EQ(TFrmPreviewPDF::Instance(), nullptr);
  EXPECT_EQ(PagePreviewWindows(), 0);
}

TEST(ImagePreview, MainWindowPreviewsTheCurrentEntry) {
  TempDir dir;
  const std::string tiff = dir.File("pages.tif");
  WriteGreyTiff(tiff, {{4, 3, 40}, {5, 2, 120}, {7, 5, 200}});
  TMainWindowSetup setup;
  TPreviewWindow main(setup.Paths);
  main.AddImageFiles({tiff});
  // Each of the TIFF's three frames becomes its own grid entry.
  ASSERT_EQ(main.Grid().Count(), 3);
  main.Grid().SelectOnly(2);
  // The menu is popped up for the selected entry before PM_Prev is checked, then hidden so it does
  // not stay open.
  main.PopupMenu1Popup(QPoint(0, 0));
  main.ListMenu().hide();
  auto* item = main.findChild<QAction*>(QStringLiteral("PM_Prev"));
  ASSERT_TRUE(item->isEnabled());
  QString index, title;
  // A timer of its own, not a posted call: events posted while a posted
  // call runs wait for it to end, and the window's load is one of them.
  QTimer::singleShot(20, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = qobject_cast<TFrmPreview*>(w); p && p->isVisible()) {
        p->WaitForLoad();
        index = p->IndexText();
        title = p->Title();
        p->close();
      }
  });
  // A double click runs the menu item.
  emit main.Grid().PreviewRequested();
  EXPECT_EQ(index, QStringLiteral("Image index: 2"));
  EXPECT_EQ(title, item->text());
}

}  // namespace
