// The image list in the window: the model's edits, the grid's selection,
// mouse, key and drop rules, its geometry, the thumbnails made on worker
// threads, and how a cell is painted.
#include "imagegrid.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QThread>
#include <QUrl>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../codecs/codecoracle.h"
#include "imagelist.h"
#include "testsupport.h"
#include "thumbnailer.h"

namespace {

using testsupport::TempDir;

// Polls the condition while pumping the Qt event queue, so results that worker threads post back
// as queued signals get delivered on this thread between checks. It returns false once more than
// timeoutMs has passed. With a condition that is never true, as later tests use it, it becomes a
// fixed delay that still delivers events. The 2 ms sleep keeps the loop from spinning a core.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QThread::msleep(2);
  }
  return true;
}

// Entries named e0, e1, ... for files that need not exist.
std::vector<TImageEntry> NamedEntries(int count) {
  // The tests read these back through Captions, which keeps two characters per entry. So e0 to e9
  // stay distinct, but a count above ten would make e10 read as e1.
  std::vector<TImageEntry> list;
  for (int i = 0; i < count; ++i)
    list.push_back(MakeImageEntry("/nonexistent/e" + std::to_string(i) + ".png", 0));
  return list;
}

// Joins the first two characters of each caption with single spaces, giving strings such as "e0 e3
// e4". An empty model gives "", which the "all" removal case expects.
std::string Captions(const TImageListModel& model) {
  std::string s;
  for (int i = 0; i < model.Count(); ++i) s += (i ? " " : "") + model.Entry(i).Caption.substr(0, 2);
  return s;
}

void WriteJpeg(const std::string& path, int width, int height) {
  // The error manager from jpeg_std_error is libjpeg's default one. On a fatal error it ends the
  // process rather than returning to the test.
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // This must follow in_color_space, because jpeg_set_defaults picks its colour defaults from the
  // input colour space.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  // One row holds three bytes per pixel, matching input_components = 3. A single row is reused for
  // every scanline.
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Red rises across the picture and green down it. Because x < width, x * 255 / width stays
      // in 0..254; for width 1600 and x 1599 it is 254.
      row[size_t(x) * 3] = static_cast<uint8_t>(x * 255 / width);
      row[size_t(x) * 3 + 1] = static_cast<uint8_t>(y * 255 / height);
      row[size_t(x) * 3 + 2] = 128;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Finishing writes the last compressed data through the stdio destination, so it has to come
  // before fclose.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

// A TIFF whose pages are blank 1-bit pictures of the given sizes.
void WriteTiffPages(const std::string& path,
                    const std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
  std::vector<codecoracle::TiffPage> pages;
  for (auto [w, h] : sizes) {
    codecoracle::TiffPage p;
    p.width = w;
    p.height = h;
    // Each page is one strip of 1-bit rows, each padded to whole bytes. A 30 x 20 page needs (30 +
    // 7) / 8 = 4 bytes a row, so 80 zero bytes.
    p.strips.push_back(std::vector<uint8_t>(size_t((w + 7) / 8) * h, 0));
    pages.push_back(p);
  }
  testsupport::WriteFileBytes(path, codecoracle::BuildTiff(pages));
}

// A shown grid, laid out, with the given entries.
struct Grid {
  // Showing the view and then processing events lets resize and layout run before any test asks
  // for CellRect or EntryAt. The default 300 x 400 size is what the geometry cases below are
  // worked out for.
  explicit Grid(int count = 0, QSize size = QSize(300, 400)) {
    view.resize(size);
    view.show();
    if (count > 0) view.Model().Append(NamedEntries(count));
    QCoreApplication::processEvents();
  }
  // Clearing first makes the given rows the whole selection. Rows are added through the selection
  // model one by one, and duplicates or rows in any order are simply selected again.
  void Select(const std::vector<int>& rows) {
    view.ClearSelection();
    for (int r : rows)
      view.selectionModel()->select(view.Model().index(r), QItemSelectionModel::Select);
  }
  // Events go to the viewport, which is where the item view takes mouse input. A release reports
  // no buttons held, while a press or double click reports the button itself as held, as a real
  // mouse would. The event is delivered synchronously.
  void Mouse(QEvent::Type type, Qt::MouseButton button, QPoint at,
             Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* vp = view.viewport();
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent e(type, QPointF(at), vp->mapToGlobal(QPointF(at)), button, held, mods);
    QCoreApplication::sendEvent(vp, &e);
  }
  // Key presses go to the view itself rather than its viewport.
  void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent e(QEvent::KeyPress, key, mods);
    QCoreApplication::sendEvent(&view, &e);
  }
  // Enter, move and drop at one point; whether the drop was accepted.
  bool Drop(QMimeData* data, QPoint at) {
    // The three events are sent in the order a real drag would produce them. The mime data stays
    // owned by the caller, so one data object can be dropped more than once. The answer is read
    // from the drop event after it has been handled.
    QWidget* vp = view.viewport();
    QDragEnterEvent enter(at, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &enter);
    QDragMoveEvent move(at, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &move);
    QDropEvent drop(QPointF(at), Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &drop);
    return drop.isAccepted();
  }
  TIEMView view;
};

// ---------------------------------------------------------------------------
// Model edits

struct MoveCase {
  // The rows are passed to MoveBefore as written, and before is an index into the list as it was
  // before the move. order is the expected Captions result.
  const char* name;
  std::vector<int> rows;
  int before;
  const char* order;
};

TEST(ImageGridModel, MoveBeforeKeepsTheMovedOrderAndTheOthers) {
  // Tracing "rows in any order, twice": rows {4, 1, 4} move e1 and e4, each once and in list
  // order. They go before e3, giving e0 e2 e1 e4 e3 e5. Out-of-range rows are ignored, and an
  // index past the end acts as the end.
  const MoveCase cases[] = {
      {"before an index", {3, 4}, 1, "e0 e3 e4 e1 e2 e5"},
      {"to the front", {2, 5}, 0, "e2 e5 e0 e1 e3 e4"},
      {"to the end", {0, 2}, 6, "e1 e3 e4 e5 e0 e2"},
      {"rows in any order, twice", {4, 1, 4}, 3, "e0 e2 e1 e4 e3 e5"},
      {"before one of the moved rows", {1, 3}, 3, "e0 e2 e1 e3 e4 e5"},
      {"onto themselves", {2, 3}, 2, "e0 e1 e2 e3 e4 e5"},
      {"rows out of range ignored", {-1, 9, 1}, 0, "e1 e0 e2 e3 e4 e5"},
      {"index past the end", {0}, 99, "e1 e2 e3 e4 e5 e0"},
  };
  // Each case starts from a fresh six-entry model, so the cases do not affect one another.
  for (const MoveCase& c : cases) {
    TImageListModel model;
    model.Append(NamedEntries(6));
    model.MoveBefore(c.rows, c.before);
    EXPECT_EQ(Captions(model), c.order) << c.name;
  }
}

// Duplicates and rows outside 0..5 are ignored. In the second case only e1 and e4 go.
TEST(ImageGridModel, RemoveTakesRowsInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<int> rows;
    const char* left;
  } const cases[] = {
      {"nothing", {}, "e0 e1 e2 e3 e4 e5"},
      {"unsorted with duplicates and strays", {4, 1, 1, 9, -2}, "e0 e2 e3 e5"},
      {"both ends", {5, 0}, "e1 e2 e3 e4"},
      {"a run", {2, 3, 4}, "e0 e1 e5"},
      {"all", {0, 1, 2, 3, 4, 5}, ""},
  };
  for (const Case& c : cases) {
    TImageListModel model;
    model.Append(NamedEntries(6));
    model.Remove(c.rows);
    EXPECT_EQ(Captions(model), c.left) << c.name;
  }
}

// Append returns the row of its first new entry, which is the count before the call. An empty
// append therefore returns 2. Entries built from the same file names still get different Ids, and
// after Clear rows start again at 0.
TEST(ImageGridModel, AppendAddsAtTheEndWithFreshIds) {
  TImageListModel model;
  EXPECT_EQ(model.Append(NamedEntries(2)), 0);
  EXPECT_EQ(model.Append({}), 2);
  EXPECT_EQ(model.Append(NamedEntries(3)), 2);
  EXPECT_EQ(Captions(model), "e0 e1 e0 e1 e2");
  EXPECT_NE(model.GridEntry(0).Id, model.GridEntry(2).Id);
  model.Clear();
  EXPECT_EQ(model.Count(), 0);
  EXPECT_EQ(model.Append(NamedEntries(1)), 0);
}

// AddImageFile returns how many entries it added, one per page. Adding the same file twice adds
// the pages again. Source is the path with "::" and the page number, while Caption is the bare
// file name.
TEST(ImageGridModel, MultiPageFileGivesOneEntryPerPageAndRepeatsWhenAddedTwice) {
  TempDir dir;
  const std::string tif = dir.File("pages.tif");
  WriteTiffPages(tif, {{8, 8}, {16, 4}, {30, 20}});
  std::vector<TImageEntry> list;
  EXPECT_EQ(AddImageFile(list, tif), 3);
  EXPECT_EQ(AddImageFile(list, tif), 3);
  TImageListModel model;
  model.Append(list);
  ASSERT_EQ(model.Count(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(model.Entry(i).Source, tif + "::" + std::to_string(i % 3));
    EXPECT_EQ(model.Entry(i).Caption, "pages.tif");
  }
  // Each entry is its own page.
  EXPECT_EQ(model.FullSize(0), QSize(8, 8));
  EXPECT_EQ(model.FullSize(1), QSize(16, 4));
  EXPECT_EQ(model.FullSize(5), QSize(30, 20));
}

// ---------------------------------------------------------------------------
// Selection, mouse and keys

TEST(ImageGridView, RightClickOnAnUnselectedEntrySelectsOnlyItAndAsksForTheMenu) {
  // For clicked = -1 the point (290, 390) is used, which lies below the five entries of the 300 x
  // 400 grid. A current value of -1 means no current entry.
  struct Case {
    const char* name;
    std::vector<int> selected;
    int clicked;  // -1: empty space
    std::vector<int> after;
    int current;
  } const cases[] = {
      {"unselected entry", {0, 1}, 3, {3}, 3},
      {"selected entry keeps the selection", {0, 1}, 1, {0, 1}, 1},
      {"empty space clears", {0, 1}, -1, {}, -1},
  };
  for (const Case& c : cases) {
    Grid g(5);
    g.Select(c.selected);
    int menus = 0;
    // Checking the selection inside the slot shows that the selection rule has already been
    // applied when the menu request is emitted. The connection goes away with each iteration's
    // grid.
    QObject::connect(&g.view, &TIEMView::ContextMenuRequested, [&](const QPoint&) {
      ++menus;
      EXPECT_EQ(g.view.SelectedRows(), c.after) << c.name << ": the rule runs first";
    });
    const QPoint at = c.clicked >= 0 ? g.view.CellRect(c.clicked).center() : QPoint(290, 390);
    g.Mouse(QEvent::MouseButtonPress, Qt::RightButton, at);
    g.Mouse(QEvent::MouseButtonRelease, Qt::RightButton, at);
    EXPECT_EQ(menus, 1) << c.name;
    EXPECT_EQ(g.view.SelectedRows(), c.after) << c.name;
    EXPECT_EQ(g.view.CurrentEntry(), c.current) << c.name;
  }
}

TEST(ImageGridView, LeftClicksSelectAndEmptySpaceClears) {
  Grid g(5);
  // A plain left click selects only that cell. The Ctrl click that follows adds cell 4 and makes
  // it current.
  g.Mouse(QEvent::MouseButtonPress, Qt::LeftButton, g.view.CellRect(2).center());
  g.Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, g.view.CellRect(2).center());
  EXPECT_EQ(g.view.SelectedRows(), std::vector<int>{2});
  g.Mouse(QEvent::MouseButtonPress, Qt::LeftButton, g.view.CellRect(4).center(),
          Qt::ControlModifier);
  g.Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, g.view.CellRect(4).center(),
          Qt::ControlModifier);
  EXPECT_EQ(g.view.SelectedRows(), (std::vector<int>{2, 4}));
  EXPECT_EQ(g.view.CurrentEntry(), 4);
  // The gap between two cells is empty space too.
  const QPoint gap(g.view.CellRect(0).right() + 3, g.view.CellRect(0).center().y());
  // Cell 0 ends at x = 82 and cell 1 starts at 89, so x = 85 lies in the gap. A click there counts
  // as empty space and clears the selection.
  g.Mouse(QEvent::MouseButtonPress, Qt::LeftButton, gap);
  g.Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, gap);
  EXPECT_EQ(g.view.SelectedCount(), 0);
}

TEST(ImageGridView, KeysAndDoubleClickAreReported) {
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
    int deletes, inserts, selectAlls;
  } const cases[] = {
      {"Delete", Qt::Key_Delete, Qt::NoModifier, 1, 0, 0},
      {"Insert", Qt::Key_Insert, Qt::NoModifier, 0, 1, 0},
      {"Alt+A", Qt::Key_A, Qt::AltModifier, 0, 0, 1},
      {"Ctrl+A is not Alt+A", Qt::Key_A, Qt::ControlModifier, 0, 0, 0},
  };
  // Only the Delete, Insert and Alt+A signals are expected. Ctrl+A raises none of the three.
  for (const Case& c : cases) {
    Grid g(3);
    g.Select({1});
    int deletes = 0, inserts = 0, selectAlls = 0;
    QObject::connect(&g.view, &TIEMView::DeletePressed, [&] { ++deletes; });
    QObject::connect(&g.view, &TIEMView::InsertPressed, [&] { ++inserts; });
    QObject::connect(&g.view, &TIEMView::SelectAllPressed, [&] { ++selectAlls; });
    g.Key(c.key, c.mods);
    EXPECT_EQ(deletes, c.deletes) << c.name;
    EXPECT_EQ(inserts, c.inserts) << c.name;
    EXPECT_EQ(selectAlls, c.selectAlls) << c.name;
    // The window decides: the grid deletes nothing by itself.
    EXPECT_EQ(g.view.Count(), 3) << c.name;
  }
  Grid g(3);
  int previews = 0;
  QObject::connect(&g.view, &TIEMView::PreviewRequested, [&] { ++previews; });
  // A double click on a cell, sent with no press before it, raises a preview request exactly once.
  g.Mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, g.view.CellRect(1).center());
  EXPECT_EQ(previews, 1);
}

// With nothing selected, DeleteSelected leaves all four entries. After a real deletion, no entry
// is selected or current.
TEST(ImageGridView, DeleteSelectedWithNothingSelectedDoesNothing) {
  Grid g(4);
  g.view.DeleteSelected();
  EXPECT_EQ(g.view.Count(), 4);
  g.Select({0, 2});
  g.view.DeleteSelected();
  EXPECT_EQ(Captions(g.view.Model()), "e1 e3");
  EXPECT_EQ(g.view.SelectedCount(), 0);
  EXPECT_EQ(g.view.CurrentEntry(), -1);
}

TEST(ImageGridView, SelectionOperations) {
  Grid g(5);
  g.Select({1, 3});
  g.view.InvertSelection();
  EXPECT_EQ(g.view.SelectedRows(), (std::vector<int>{0, 2, 4}));
  // Inverting {1, 3} gives {0, 2, 4}, and the last row selected, 4, becomes current.
  EXPECT_EQ(g.view.CurrentEntry(), 4) << "the last one selected becomes current";
  g.view.SelectOnly(2);
  EXPECT_EQ(g.view.SelectedRows(), std::vector<int>{2});
  EXPECT_EQ(g.view.CurrentEntry(), 2);
  g.view.SelectAll();
  EXPECT_EQ(g.view.SelectedCount(), 5);
  g.view.ClearSelection();
  EXPECT_EQ(g.view.SelectedCount(), 0);
  EXPECT_EQ(g.view.CurrentEntry(), -1);
  // Inverting an empty selection selects every entry.
  g.view.InvertSelection();
  EXPECT_EQ(g.view.SelectedCount(), 5);
}

// ---------------------------------------------------------------------------
// Geometry

TEST(ImageGridView, CellsAndHitTests) {
  // 300 pixels hold three 86-pixel slots a row: 8 entries make rows of 3, 3, 2.
  Grid g(8);
  // Cells are 80 x 80 on an 86-pixel pitch from (3, 3), so column c starts at x = 3 + 86c and row
  // r at y = 3 + 86r. Entry 7 is in row 2, column 1, which puts it at (89, 175). Three slots take
  // 258 pixels, and a fourth would need 344.
  ASSERT_EQ(g.view.CellRect(0), QRect(3, 3, 80, 80));
  ASSERT_EQ(g.view.CellRect(1), QRect(89, 3, 80, 80));
  ASSERT_EQ(g.view.CellRect(3), QRect(3, 89, 80, 80));
  ASSERT_EQ(g.view.CellRect(7), QRect(89, 175, 80, 80));
  // EntryAt is -1 anywhere outside a cell, while InsertionIndexAt always gives a row from 0 to the
  // count. For example, x = 84 in the gap after cell 0 still inserts at 0, while x = 87 inserts at
  // 1. Points past the last entry or below every row give 8.
  struct Case {
    const char* name;
    QPoint at;
    int entry, insertion;
  } const cases[] = {
      {"first cell", {10, 10}, 0, 0},
      {"first cell's caption band", {40, 80}, 0, 0},
      {"gap right of the first cell", {84, 40}, -1, 0},
      {"gap left of the second cell", {87, 40}, -1, 1},
      {"gap between rows", {40, 87}, -1, 3},
      {"third cell", {200, 40}, 2, 2},
      {"right of the last column", {290, 40}, -1, 2},
      {"second row", {100, 120}, 4, 4},
      {"last entry", {120, 200}, 7, 7},
      {"after the last entry", {200, 200}, -1, 8},
      {"below every row", {10, 380}, -1, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(g.view.EntryAt(c.at), c.entry) << c.name;
    EXPECT_EQ(g.view.InsertionIndexAt(c.at), c.insertion) << c.name;
  }
  // In an empty grid there is no entry to hit, and the only place to insert is 0.
  Grid empty;
  EXPECT_EQ(empty.view.EntryAt({10, 10}), -1);
  EXPECT_EQ(empty.view.InsertionIndexAt({10, 10}), 0);
}

// ---------------------------------------------------------------------------
// Reordering by drag

TEST(ImageGridView, DropOntoTheFirstCellMovesToTheFront) {
  Grid g(6);
  g.Select({2, 4});
  std::vector<int> moved;
  QObject::connect(&g.view, &TIEMView::EntriesMoved, [&](int before) { moved.push_back(before); });
  // The drag data comes from the view's own selection, here e2 and e4. The same data is reused for
  // the second drop below.
  std::unique_ptr<QMimeData> data(g.view.EntryDragData());
  EXPECT_TRUE(g.Drop(data.get(), g.view.CellRect(0).center()));
  EXPECT_EQ(Captions(g.view.Model()), "e2 e4 e0 e1 e3 e5");
  EXPECT_EQ(moved, std::vector<int>{0});
  EXPECT_EQ(g.view.SelectedRows(), (std::vector<int>{0, 1})) << "the moved entries stay selected";

  // After the last entry: to the end.
  EXPECT_TRUE(g.Drop(data.get(), QPoint(40, 200)));
  // The earlier drop left e2 and e4 selected at rows 0 and 1. With six entries, row 2 starting at
  // y = 175 is empty, so (40, 200) inserts at 6 and the selection moves to the end.
  EXPECT_EQ(Captions(g.view.Model()), "e0 e1 e3 e5 e2 e4");
  EXPECT_EQ(moved, (std::vector<int>{0, 6}));
}

TEST(ImageGridView, DropsThatAreRefused) {
  struct Case {
    const char* name;
    std::vector<int> selected;
    int onto;
    bool foreign;
  } const cases[] = {
      {"onto a selected entry", {1, 3}, 3, false},
      {"nothing selected", {}, 0, false},
      {"files from elsewhere", {1}, 0, true},
  };
  for (const Case& c : cases) {
    Grid g(5);
    g.Select(c.selected);
    int moves = 0;
    QObject::connect(&g.view, &TIEMView::EntriesMoved, [&](int) { ++moves; });
    // The foreign case carries only a file URL, with none of the view's own drag data.
    std::unique_ptr<QMimeData> data(c.foreign ? new QMimeData : g.view.EntryDragData());
    if (c.foreign) data->setUrls({QUrl::fromLocalFile("/tmp/x.png")});
    EXPECT_FALSE(g.Drop(data.get(), g.view.CellRect(c.onto).center())) << c.name;
    EXPECT_EQ(Captions(g.view.Model()), "e0 e1 e2 e3 e4") << c.name;
    EXPECT_EQ(moves, 0) << c.name;
  }
  // Another grid's drag is not ours.
  Grid a(3), b(3);
  // Grid a has a selection, yet the data made by grid b is still refused.
  a.Select({2});
  std::unique_ptr<QMimeData> fromB(b.view.EntryDragData());
  EXPECT_FALSE(a.Drop(fromB.get(), a.view.CellRect(0).center()));
}

// ---------------------------------------------------------------------------
// Thumbnails

struct Pictures {
  // Four files are made: a 1600 x 1200 JPEG, a 40 x 30 red PNG, a two-page TIFF with pages of 100
  // x 50 and 20 x 10, and an 18-byte text file named as a PNG.
  Pictures() {
    WriteJpeg(photo, 1600, 1200);
    QImage small(40, 30, QImage::Format_RGB32);
    small.fill(qRgb(255, 0, 0));
    small.save(QString::fromStdString(smallPng), "PNG");
    WriteTiffPages(tiff, {{100, 50}, {20, 10}});
    testsupport::WriteFileBytes(broken, "this is no picture", 18);
  }
  // dir must stay declared before the paths, since members are initialised in declaration order
  // and the paths call dir.File.
  TempDir dir;
  std::string photo = dir.File("photo.jpg"), smallPng = dir.File("small.png"),
              tiff = dir.File("two.tif"), broken = dir.File("broken.png");
};

TEST(ImageGridThumbnails, ArriveForReadableFilesAndFailCleanlyForOthers) {
  Pictures p;
  std::vector<TImageEntry> list;
  // The TIFF adds two entries, one for each page. Together with the missing file this makes six
  // entries.
  for (const std::string& f : {p.photo, p.smallPng, p.tiff, p.broken}) AddImageFile(list, f);
  list.push_back(MakeImageEntry(p.dir.File("gone.png"), 0));
  ASSERT_EQ(list.size(), 6u);

  TImageListModel model;
  // At scale 1.0 a thumbnail's pixels equal its device-independent size, which is what the sizes
  // below are given in.
  model.SetThumbnailScale(1.0);
  int ready = 0, all = 0;
  QObject::connect(&model, &TImageListModel::ThumbnailReady, [&](int) { ++ready; });
  QObject::connect(&model, &TImageListModel::AllThumbnailsLoaded, [&] { ++all; });
  model.Append(list);
  // Nobody draws: the background loads them all anyway.
  ASSERT_TRUE(WaitFor([&] { return all > 0; }));
  EXPECT_EQ(model.LoadedCount(), 6);
  EXPECT_EQ(ready, 6);

  // Thumbnails fit an 80 x 60 box and keep the aspect ratio. So 1600 x 1200 gives 80 x 60 and 100
  // x 50 gives 80 x 40, while smaller pictures keep their own size. Failed entries still count as
  // loaded, with a null thumbnail and no full size.
  struct Expect {
    const char* name;
    QSize full, thumb;  // thumb: device-independent size, invalid for none
  } const expect[] = {
      {"photo: decoded reduced, full size kept", {1600, 1200}, {80, 60}},
      {"small picture: own size", {40, 30}, {40, 30}},
      {"page 1 of two", {100, 50}, {80, 40}},
      {"page 2 of two", {20, 10}, {20, 10}},
      {"not a picture", {}, {}},
      {"file gone", {}, {}},
  };
  for (int i = 0; i < 6; ++i) {
    const TGridEntry& e = model.GridEntry(i);
    EXPECT_TRUE(e.Loaded) << expect[i].name;
    EXPECT_FALSE(e.Pending) << expect[i].name;
    EXPECT_EQ(e.FullSize, expect[i].full) << expect[i].name;
    if (expect[i].thumb.isValid()) {
      EXPECT_EQ(e.Thumbnail.deviceIndependentSize().toSize(), expect[i].thumb) << expect[i].name;
    } else {
      EXPECT_TRUE(e.Thumbnail.isNull()) << expect[i].name;
    }
  }
  // The centre of the 40 x 30 thumbnail keeps the source's pure red.
  EXPECT_EQ(model.GridEntry(1).Thumbnail.pixel(20, 15), qRgb(255, 0, 0));
  // Entry 4 is the broken file. Asking for its size again still gives an invalid size.
  EXPECT_EQ(model.FullSize(4), QSize()) << "a failed load is not repeated";
}

TEST(ImageGridThumbnails, MadeForTheScreensPixelRatio) {
  Pictures p;
  TImageListModel model;
  // At scale 2 the photo's thumbnail has 160 x 120 device pixels and still measures 80 x 60 in
  // device-independent units.
  model.SetThumbnailScale(2.0);
  model.Append({MakeImageEntry(p.photo, 0), MakeImageEntry(p.smallPng, 0)});
  ASSERT_TRUE(WaitFor([&] { return model.LoadedCount() == 2; }));
  const QImage& photo = model.GridEntry(0).Thumbnail;
  EXPECT_EQ(photo.size(), QSize(160, 120));
  EXPECT_EQ(photo.devicePixelRatio(), 2.0);
  // Never enlarged: the painter does that.
  const QImage& small = model.GridEntry(1).Thumbnail;
  EXPECT_EQ(small.size(), QSize(40, 30));
  EXPECT_EQ(small.deviceIndependentSize().toSize(), QSize(40, 30));
}

TEST(ImageGridThumbnails, FullSizeLoadsAtOnceAndOnlyOnce) {
  Pictures p;
  TImageListModel model;
  int ready = 0;
  QObject::connect(&model, &TImageListModel::ThumbnailReady, [&](int) { ++ready; });
  // No events run before the checks below, so anything FullSize reports comes from work done
  // inside the call itself.
  model.Append({MakeImageEntry(p.photo, 0), MakeImageEntry(p.broken, 0)});
  // No event has run: the workers' results cannot have arrived.
  EXPECT_EQ(model.FullSize(0), QSize(1600, 1200));
  EXPECT_TRUE(model.GridEntry(0).Loaded);
  EXPECT_FALSE(model.GridEntry(0).Thumbnail.isNull());
  // The broken file gives an invalid size, as do rows outside the list.
  EXPECT_EQ(model.FullSize(1), QSize());
  EXPECT_EQ(model.FullSize(2), QSize()) << "out of range";
  EXPECT_EQ(model.FullSize(-1), QSize()) << "out of range";
  EXPECT_EQ(model.LoadedCount(), 2);
  // The workers' late results change nothing.
  ASSERT_TRUE(WaitFor([&] { return !model.GridEntry(0).Pending && !model.GridEntry(1).Pending; }));
  EXPECT_EQ(model.LoadedCount(), 2);
  EXPECT_EQ(ready, 2);
}

// Eight photos are appended and the first six removed, leaving two. The small PNG then lands at
// row 2, making three loads in all.
TEST(ImageGridThumbnails, ResultsForRemovedEntriesAreDropped) {
  Pictures p;
  TImageListModel model;
  int ready = 0;
  QObject::connect(&model, &TImageListModel::ThumbnailReady, [&](int) { ++ready; });
  std::vector<TImageEntry> photos(8, MakeImageEntry(p.photo, 0));
  model.Append(photos);
  // The removed rows may already be decoding on a worker when they are removed.
  model.Remove({0, 1, 2, 3, 4, 5});
  model.Append({MakeImageEntry(p.smallPng, 0)});
  ASSERT_TRUE(WaitFor([&] { return model.LoadedCount() == 3; }));
  // Let any stray result of the removed entries come in.
  WaitFor([] { return false; }, 300);
  EXPECT_EQ(model.LoadedCount(), 3);
  EXPECT_EQ(ready, 3);
  EXPECT_EQ(model.GridEntry(2).FullSize, QSize(40, 30));
  // Clear, then append, then clear again in a row. Nothing from those eight photos may be counted
  // afterwards.
  model.Clear();
  model.Append(photos);
  model.Clear();
  WaitFor([] { return false; }, 300);
  EXPECT_EQ(model.LoadedCount(), 0);
}

TEST(ImageGridThumbnails, RequestedEntriesGoBeforeTheBackground) {
  Pictures p;
  TImageListModel model;
  // A thousand entries keep every worker busy with the start of the list for a while.
  std::vector<TImageEntry> list(1000, MakeImageEntry(p.smallPng, 0));
  model.Append(list);
  // Asked for while every worker is busy with the start of the list: the
  // first worker to come free takes it.
  model.RequestThumbnail(999);
  bool checked = false;
  // On the first result to arrive, row 999 must already be pending or loaded while row 998 is
  // untouched. That shows the requested row went ahead of the rows before it.
  QObject::connect(&model, &TImageListModel::ThumbnailReady, [&](int) {
    if (checked) return;
    checked = true;
    EXPECT_TRUE(model.GridEntry(999).Pending || model.GridEntry(999).Loaded);
    EXPECT_FALSE(model.GridEntry(998).Pending || model.GridEntry(998).Loaded);
  });
  ASSERT_TRUE(WaitFor([&] { return checked; }));
  // Clearing here drops the rest of the thousand loads before the model goes out of scope.
  model.Clear();
}

TEST(ImageGridThumbnails, RemovingTheLastLoadsInFlightCompletesTheList) {
  Pictures p;
  TImageListModel model;
  model.Append({MakeImageEntry(p.smallPng, 0)});
  ASSERT_TRUE(WaitFor([&] { return model.LoadedCount() == 1; }));
  int all = 0;
  QObject::connect(&model, &TImageListModel::AllThumbnailsLoaded, [&] { ++all; });
  // The photo's load is still in flight when its row is removed. No events run in between, so the
  // completion signal must be emitted synchronously by Remove.
  model.Append({MakeImageEntry(p.photo, 0)});
  model.Remove({1});
  EXPECT_EQ(all, 1);
}

TEST(ImageGridThumbnails, DrawRuleCentresSmallPicturesAndFitsLargeOnes) {
  // The box is 80 x 60 at (10, 20). For the 40 x 30 case, (80 - 40) / 2 = 20 and (60 - 30) / 2 =
  // 15 place it at (30, 35). For 70 x 70 the height limit of 60 gives 60 x 60, centred at x = 10 +
  // 10 = 20.
  const QRect box(10, 20, 80, 60);
  struct Case {
    const char* name;
    QSize full, draw;
    QRect at;
  } const cases[] = {
      {"small: own size, centred", {40, 30}, {40, 30}, {30, 35, 40, 30}},
      {"odd margins round to even", {41, 29}, {41, 29}, {30, 36, 41, 29}},
      {"narrow but as high as the box", {70, 70}, {60, 60}, {20, 20, 60, 60}},
      {"wide", {400, 100}, {80, 20}, {10, 40, 80, 20}},
      {"4:3 photo", {4000, 3000}, {80, 60}, {10, 20, 80, 60}},
      {"one pixel high strip", {10000, 1}, {80, 1}, {10, 49, 80, 1}},
  };
  for (const Case& c : cases) {
    const QSize draw = ThumbnailDrawSize(c.full.width(), c.full.height());
    EXPECT_EQ(draw, c.draw) << c.name;
    EXPECT_EQ(ThumbnailDrawRect(box, draw), c.at) << c.name;
  }
  // A zero width gives an empty size.
  EXPECT_EQ(ThumbnailDrawSize(0, 10), QSize());
}

// ---------------------------------------------------------------------------
// Painting

QRgb At(const QImage& image, int x, int y) { return image.pixel(x, y) | 0xFF000000u; }

// A selected cell shows a frame colour in the 3 pixels of gap around it, and its own inside stays
// white. The picture is centred in the top 80 x 60 of the cell. Captions sit in a band below the
// picture.
TEST(ImageGridPainting, FrameCaptionAndPicture) {
  Pictures p;
  Grid g;
  g.view.Model().SetThumbnailScale(1.0);
  TImageEntry longName = MakeImageEntry(p.smallPng, 0);
  longName.Caption = "a caption far too long to fit under one thumbnail.png";
  g.view.Model().Append({MakeImageEntry(p.smallPng, 0), longName});
  ASSERT_TRUE(WaitFor([&] { return g.view.Model().LoadedCount() == 2; }));
  g.Select({0});
  QCoreApplication::processEvents();
  // This grab is taken after the selection change has been processed, so it shows the frame.
  const QImage shot = g.view.viewport()->grab().toImage();
  const QRect c0 = g.view.CellRect(0), c1 = g.view.CellRect(1);
  const QRgb frame = qRgb(0x02, 0x7F, 0xBA), white = qRgb(255, 255, 255), red = qRgb(255, 0, 0);

  // A selected cell has a 3-pixel frame in the gap, an unselected one none.
  for (int d = 1; d <= 3; ++d) {
    EXPECT_EQ(At(shot, c0.left() - d, c0.center().y()), frame) << d;
    EXPECT_EQ(At(shot, c0.center().x(), c0.bottom() + d), frame) << d;
    EXPECT_EQ(At(shot, c1.left() - d, c1.center().y()), white) << d;
  }
  EXPECT_EQ(At(shot, c0.left(), c0.top()), white);

  // The 40 x 30 picture at its own size, centred in the top 80 x 60.
  const QRect pic(c0.left() + 20, c0.top() + 15, 40, 30);
  // Rows 0 to 44 of the cell hold the picture; 15 + 30 = 45.
  EXPECT_EQ(At(shot, pic.left(), pic.top()), red);
  EXPECT_EQ(At(shot, pic.right(), pic.bottom()), red);
  EXPECT_EQ(At(shot, pic.left() - 1, pic.center().y()), white);
  EXPECT_EQ(At(shot, pic.right() + 1, pic.center().y()), white);
  EXPECT_EQ(At(shot, pic.center().x(), pic.bottom() + 1), white);

  // Captions stay inside their band: the long one is cut with an ellipsis,
  // leaving the cell's outer two columns blank.
  auto inked = [&](const QRect& r) {
    // The lambda reports whether any pixel in the rectangle differs from white.
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (At(shot, x, y) != white) return true;
    return false;
  };
  EXPECT_TRUE(inked(QRect(c0.left() + 2, c0.top() + 62, 76, 16)));
  EXPECT_TRUE(inked(QRect(c1.left() + 2, c1.top() + 62, 76, 16)));
  // The long caption leaves the two outer columns at each side of cell 1 blank, which is where its
  // ellipsis cut shows.
  EXPECT_FALSE(inked(QRect(c1.left(), c1.top() + 60, 2, 20)));
  EXPECT_FALSE(inked(QRect(c1.right() - 1, c1.top() + 60, 2, 20)));
  // Rows 45 to 59 of the cell, between the picture and the caption band, must stay blank.
  EXPECT_FALSE(inked(QRect(c1.left(), c1.top() + 45, 80, 15)))
      << "nothing between picture and caption";
}

TEST(ImageGridPainting, CrispAtPixelRatioTwo) {
  TempDir dir;
  const std::string checker = dir.File("checker.png");
  // A one-pixel checkerboard makes any resampling show up as a mismatch.
  QImage source(160, 120, QImage::Format_RGB32);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x)
      source.setPixel(x, y, (x + y) % 2 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
  ASSERT_TRUE(source.save(QString::fromStdString(checker), "PNG"));

  Grid g;
  g.view.Model().SetThumbnailScale(2.0);
  g.view.Model().Append({MakeImageEntry(checker, 0)});
  ASSERT_TRUE(WaitFor([&] { return g.view.Model().LoadedCount() == 1; }));
  // The canvas is twice the viewport's size at ratio 2, so each logical pixel covers 2 x 2 device
  // pixels. The gray fill makes any unpainted pixel differ from the picture.
  QImage canvas(g.view.viewport()->size() * 2, QImage::Format_ARGB32_Premultiplied);
  canvas.setDevicePixelRatio(2.0);
  canvas.fill(Qt::gray);
  g.view.viewport()->render(&canvas);
  const QRect cell = g.view.CellRect(0);
  int wrong = 0;
  // The 160 x 120 device pixels of the thumbnail start at twice the cell's logical corner. Each
  // one must equal the source pixel at the same place.
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x)
      if (At(canvas, cell.left() * 2 + x, cell.top() * 2 + y) != (source.pixel(x, y) | 0xFF000000u))
        ++wrong;
  EXPECT_EQ(wrong, 0) << "every device pixel is the picture's own";
}

// ---------------------------------------------------------------------------

TEST(ImageGridDialog, FilterListsTheLoadableExtensions) {
  // The filter is the label, the extensions in parentheses, and then ";;All files (*)". Each
  // extension is checked with a following blank or ")", so "*.tif" is not satisfied by "*.tiff"
  // alone. The uppercase "*.JPG" form is expected too.
  const QString f = OpenDialogFilter("Pictures");
  EXPECT_TRUE(f.startsWith("Pictures (*.")) << f.toStdString();
  EXPECT_TRUE(f.endsWith(");;All files (*)")) << f.toStdString();
  for (const char* ext :
       {"*.jpg", "*.jpeg", "*.png", "*.tif", "*.tiff", "*.gif", "*.bmp", "*.pcx", "*.dcx", "*.tga",
        "*.ico", "*.cur", "*.pbm", "*.pgm", "*.ppm", "*.wbmp", "*.JPG"})
    EXPECT_TRUE(f.contains(QString(ext) + " ") || f.contains(QString(ext) + ")")) << ext;
  // Extensions of formats the dialog does not load are left out.
  EXPECT_FALSE(f.contains("*.avi ") || f.contains("*.avi)"));
  EXPECT_FALSE(f.contains("*.pdf "));
}

}  // namespace
