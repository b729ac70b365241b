/*
 * Keeps an ordered image list in a Qt list model and shows it as a wrapping grid of fixed 86-pixel
 * slots. The model hands thumbnail loads to a TThumbnailer. Rows a view paints are requested
 * through data() and stacked in `wanted`, and Pump() feeds them ahead of a background walk over
 * the list, with at most maxInFlight loads running. Results come back by queued signal keyed by
 * entry Id, so rowOf must be rebuilt after every insert, removal or reorder, and a result whose Id
 * is gone is discarded. The view paints slots with a private delegate and handles selection, hints
 * and context requests itself. It reorders entries by dragging the selection with a payload only
 * the same view recognises, and passes dropped files out as names.
 */
#include "imagegrid.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "iebitmap.h"
#include "ieformats.h"
#include "thumbnailer.h"

namespace {

// A cell with half a gap on every side: neighbouring slots tile, and the
// selection frame lies in the gap, inside the slot that owns it.
constexpr int kHalfGap = TIEMView::kGap / 2;
// 86 pixels square: the 80-pixel cell plus 3 pixels each side; the delegate's size hint and the
// drop-position arithmetic both use it.
constexpr int kSlot = TIEMView::kCell + TIEMView::kGap;
// Equal to kHalfGap, so the selection frame fills the gap exactly and the frame's outer rect is
// the whole slot.
constexpr int kFrameWidth = 3;
// Leaves the picture an 80 x 60 box above the caption, the size kThumbWidth and kThumbHeight name.
constexpr int kCaptionBand = 20;

// The list's selection colour, 12222210 as a 0x00BBGGRR value.
constexpr uint32_t kSelectionColor = 12222210;

// The private drag format; its payload names the view that started the drag (see EntryDragData).
constexpr char kDragFormat[] = "application/x-velmora-grid-entries";

QColor SelectionColor() {
  const TRGB c = IEColorToRGB(kSelectionColor);
  return QColor(c.r, c.g, c.b);
}

// The order after moving `rows` to stand before `before`: new position ->
// old row. The moved rows keep their order and go before the first row at
// or after `before` that does not move (the end when there is none).
std::vector<int> MovedOrder(std::vector<int> rows, int before, int count) {
  // One flag per row; out-of-range and duplicate rows collapse onto the same flag, so they change
  // nothing.
  std::vector<char> moving(static_cast<size_t>(std::max(count, 0)), 0);
  for (int r : rows)
    if (r >= 0 && r < count) moving[static_cast<size_t>(r)] = 1;
  // Example: count 5, rows {1,3}, before 3: row 3 is moving, so before becomes 4 and the order is
  // {0,2,1,3,4}.
  before = std::clamp(before, 0, count);
  while (before < count && moving[static_cast<size_t>(before)]) ++before;
  std::vector<int> order;
  order.reserve(static_cast<size_t>(count));
  for (int r = 0; r < before; ++r)
    if (!moving[static_cast<size_t>(r)]) order.push_back(r);
  for (int r = 0; r < count; ++r)
    if (moving[static_cast<size_t>(r)]) order.push_back(r);
  for (int r = before; r < count; ++r)
    if (!moving[static_cast<size_t>(r)]) order.push_back(r);
  return order;
}

// An empty order counts as identity, so a move on an empty list is a no-op.
bool IsIdentity(const std::vector<int>& order) {
  for (size_t i = 0; i < order.size(); ++i)
    if (order[i] != static_cast<int>(i)) return false;
  return true;
}

// Starts at 1.0, so with no screens, or only low-ratio ones, the result is 1.0.
double LargestScreenRatio() {
  double ratio = 1.0;
  for (const QScreen* s : QGuiApplication::screens())
    ratio = std::max(ratio, s->devicePixelRatio());
  return ratio;
}

// Paints each slot: white fill, the selection frame in the gap, the thumbnail fitted into the 80 x
// 60 box and the elided caption below it.
class TIEMDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Every slot is the same size, which the view's uniform item sizes rely on.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return QSize(kSlot, kSlot);
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // The pen, font and render hint set below are undone by restore at the end.
    painter->save();
    const QRect slot = option.rect;
    // The white fill also covers the gap, where a selection frame may have been painted before.
    painter->fillRect(slot, Qt::white);
    const QRect cell(slot.left() + kHalfGap, slot.top() + kHalfGap, TIEMView::kCell,
                     TIEMView::kCell);

    if (option.state & QStyle::State_Selected) {
      const QColor c = SelectionColor();
      // The outer rect equals the slot; the top and bottom bars span its full width and the side
      // bars only the cell's height, so corners are painted once.
      const QRect outer = cell.adjusted(-kFrameWidth, -kFrameWidth, kFrameWidth, kFrameWidth);
      painter->fillRect(QRect(outer.left(), outer.top(), outer.width(), kFrameWidth), c);
      painter->fillRect(QRect(outer.left(), cell.bottom() + 1, outer.width(), kFrameWidth), c);
      painter->fillRect(QRect(outer.left(), cell.top(), kFrameWidth, cell.height()), c);
      painter->fillRect(QRect(cell.right() + 1, cell.top(), kFrameWidth, cell.height()), c);
    }

    const QImage thumb = index.data(Qt::DecorationRole).value<QImage>();
    if (!thumb.isNull()) {
      const QSizeF logical = thumb.deviceIndependentSize();
      const QRect box(cell.left(), cell.top(), TIEMView::kCell, TIEMView::kCell - kCaptionBand);
      // The logical size is rounded and kept at least 1 x 1, so even a tiny image gives a size to
      // fit into the 80 x 60 box.
      const QRect target = ThumbnailDrawRect(
          box, QSize(qMax(1, qRound(logical.width())), qMax(1, qRound(logical.height()))));
      painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
      painter->drawImage(QRectF(target), thumb);
    }

    // The caption band: 2 pixels in from the sides, 2 up from the bottom.
    const QRect caption(cell.left() + 2, cell.bottom() + 1 - 18, TIEMView::kCell - 4, 16);
    painter->setFont(option.font);
    painter->setPen(Qt::black);
    // Elided at the right to the 76-pixel caption width.
    const QString text = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                                       Qt::ElideRight, caption.width());
    painter->drawText(caption, Qt::AlignCenter | Qt::TextSingleLine, text);
    painter->restore();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The model

struct TImageListModel::TImpl {
  std::vector<TGridEntry> entries;
  // Entry Id to its current row; kept in step with entries by Reindex after every change that
  // shifts rows, and used to place worker results.
  std::unordered_map<uint64_t, int> rowOf;
  // Starts at 1 and only grows, even across Clear, so a late result for an old entry never matches
  // a new one.
  uint64_t nextId = 1;
  // Number of entries with Loaded set; compared with Count() to report completion.
  int loaded = 0;
  double scale = 1.0;

  TThumbnailer* thumbnailer = nullptr;  // a child of the model
  // inFlight counts Start calls whose Finished has not arrived yet, including those for entries
  // removed since.
  int inFlight = 0, maxInFlight = 2;
  // Rows the view asked for, newest last: they go before the background.
  std::vector<uint64_t> wanted;
  // Keeps each Id in wanted at most once.
  std::unordered_set<uint64_t> wantedSet;
  // Background loads walk the list in order from here.
  size_t cursor = 0;

  // Rewrites the rows of entries from `from` to the end; the callers' edits leave rows before it
  // unchanged.
  void Reindex(size_t from) {
    for (size_t r = from; r < entries.size(); ++r) rowOf[entries[r].Id] = static_cast<int>(r);
  }

  // Keeps the pool fed: visible rows first, then the rest in list order. A
  // few more loads than threads are queued so no worker waits for the
  // window's thread to hand out the next.
  void Pump() {
    while (inFlight < maxInFlight) {
      int row = -1;
      // Takes the newest request first; Ids of removed, loaded or already pending entries are
      // discarded here.
      while (row < 0 && !wanted.empty()) {
        const uint64_t id = wanted.back();
        wanted.pop_back();
        wantedSet.erase(id);
        auto it = rowOf.find(id);
        if (it == rowOf.end()) continue;
        const TGridEntry& e = entries[static_cast<size_t>(it->second)];
        if (!e.Loaded && !e.Pending) row = it->second;
      }
      // Nothing requested is waiting: the cursor skips finished or pending entries. It is reset to
      // 0 whenever rows shift, since its row would then point elsewhere.
      if (row < 0) {
        while (cursor < entries.size() && (entries[cursor].Loaded || entries[cursor].Pending))
          ++cursor;
        if (cursor < entries.size()) row = static_cast<int>(cursor++);
      }
      // Every entry is loaded or pending.
      if (row < 0) return;
      TGridEntry& e = entries[static_cast<size_t>(row)];
      // Marked pending before Start so no later pass hands out the same entry twice.
      e.Pending = true;
      ++inFlight;
      thumbnailer->Start(e.Id, e.Entry, scale);
    }
  }
};

// Sets up image I/O before any load, starts at the largest screen ratio clamped to 1..4, and lets
// twice the loader's thread count be in flight.
TImageListModel::TImageListModel(QObject* parent)
    : QAbstractListModel(parent), d_(std::make_unique<TImpl>()) {
  IEInitializeImageIO();
  d_->scale = std::clamp(LargestScreenRatio(), 1.0, 4.0);
  d_->thumbnailer = new TThumbnailer(this);
  d_->maxInFlight = 2 * d_->thumbnailer->MaxThreads();
  // Queued, so results are handled on the model's thread, where the entries are touched.
  connect(
      d_->thumbnailer, &TThumbnailer::Finished, this,
      [this](quint64 id, const QImage& image, const QSize& fullSize) {
        // Counted down for every result, even one for a removed entry, so the pool keeps being
        // fed.
        --d_->inFlight;
        auto it = d_->rowOf.find(id);
        if (it != d_->rowOf.end()) {
          const int row = it->second;
          TGridEntry& e = d_->entries[static_cast<size_t>(row)];
          e.Pending = false;
          // FullSize may have loaded it on this thread meanwhile.
          if (!e.Loaded) {
            e.Thumbnail = image;
            e.FullSize = fullSize;
            e.Loaded = true;
            ++d_->loaded;
            // Refills the pool before the signals, so the loader is not idle while receivers run.
            d_->Pump();
            const QModelIndex at = index(row);
            emit dataChanged(at, at, {Qt::DecorationRole});
            emit ThumbnailReady(row);
            // Reported only for a non-empty list whose entries have all finished.
            if (d_->loaded == Count() && Count() > 0) emit AllThumbnailsLoaded();
            return;
          }
        }
        // The entry was removed or already loaded: the result is discarded.
        d_->Pump();
      },
      Qt::QueuedConnection);
}

TImageListModel::~TImageListModel() {
  // Wait for the running loads before the entries they report on go.
  delete d_->thumbnailer;
  d_->thumbnailer = nullptr;
}

int TImageListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: only the invisible root has rows.
  return parent.isValid() ? 0 : Count();
}

QVariant TImageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= Count()) return QVariant();
  const TGridEntry& e = d_->entries[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(e.Entry.Caption);
    case Qt::ToolTipRole:
      return QString::fromStdString(e.Entry.Path);
    case Qt::DecorationRole:
      // A view asking to paint a row is what puts it at the head of the load queue.
      if (!e.Loaded) RequestThumbnail(index.row());
      // Null until loaded, and stays null for an unreadable file.
      return e.Thumbnail.isNull() ? QVariant() : QVariant(e.Thumbnail);
    default:
      return QVariant();
  }
}

Qt::ItemFlags TImageListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // No ItemIsDropEnabled: drops are handled by the view's own drag events, not by model drop
  // handling.
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled |
         Qt::ItemNeverHasChildren;
}

Qt::DropActions TImageListModel::supportedDropActions() const { return Qt::MoveAction; }

int TImageListModel::Count() const { return static_cast<int>(d_->entries.size()); }

const TImageEntry& TImageListModel::Entry(int i) const { return GridEntry(i).Entry; }

const TGridEntry& TImageListModel::GridEntry(int i) const {
  // .at() throws std::out_of_range for a bad index.
  return d_->entries.at(static_cast<size_t>(i));
}

int TImageListModel::Append(const std::vector<TImageEntry>& entries) {
  const int first = Count();
  // Nothing to add: no signals, and the returned index is Count().
  if (entries.empty()) return first;
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(entries.size()) - 1);
  d_->entries.reserve(d_->entries.size() + entries.size());
  for (const TImageEntry& e : entries) {
    TGridEntry g;
    g.Entry = e;
    g.Id = d_->nextId++;
    // The size before push_back is the new entry's row.
    d_->rowOf[g.Id] = static_cast<int>(d_->entries.size());
    d_->entries.push_back(std::move(g));
  }
  endInsertRows();
  // Starts background loads for the new entries.
  d_->Pump();
  return first;
}

void TImageListModel::Remove(std::vector<int> rows) {
  const int n = Count();
  // Out-of-range rows are dropped; the rest are then sorted descending and deduplicated.
  rows.erase(std::remove_if(rows.begin(), rows.end(), [n](int r) { return r < 0 || r >= n; }),
             rows.end());
  if (rows.empty()) return;
  std::sort(rows.begin(), rows.end(), std::greater<int>());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // Recorded before removing, so completion is reported only when this removal brings it about.
  const bool allLoaded = d_->loaded == n;
  // One removal per run of neighbouring rows, from the bottom up so the rows
  // still to go keep their numbers.
  size_t i = 0;
  // Example: rows {2,7,3,5,6} sort to {7,6,5,3,2}; the first run removes 5..7, the next 2..3.
  while (i < rows.size()) {
    const int last = rows[i];
    int first = last;
    while (i + 1 < rows.size() && rows[i + 1] == first - 1) first = rows[++i];
    ++i;
    beginRemoveRows(QModelIndex(), first, last);
    for (int r = first; r <= last; ++r) {
      const TGridEntry& e = d_->entries[static_cast<size_t>(r)];
      if (e.Loaded) --d_->loaded;
      // A pending entry's result will find no row and is discarded.
      d_->rowOf.erase(e.Id);
    }
    d_->entries.erase(d_->entries.begin() + first, d_->entries.begin() + last + 1);
    // Rows from `first` on moved up by the run's length.
    d_->Reindex(static_cast<size_t>(first));
    endRemoveRows();
  }
  d_->cursor = 0;
  // Removing the last entries still loading completes the rest.
  if (!allLoaded && Count() > 0 && d_->loaded == Count()) emit AllThumbnailsLoaded();
}

void TImageListModel::Clear() {
  if (d_->entries.empty()) return;
  // A reset rather than row removals; inFlight is left alone because running loads still report
  // back.
  beginResetModel();
  d_->entries.clear();
  // With rowOf empty, every outstanding result finds no row.
  d_->rowOf.clear();
  d_->wanted.clear();
  d_->wantedSet.clear();
  d_->loaded = 0;
  d_->cursor = 0;
  endResetModel();
}

void TImageListModel::MoveBefore(std::vector<int> rows, int before) {
  const int n = Count();
  const std::vector<int> order = MovedOrder(std::move(rows), before, n);
  // Nothing changes: no layout signals.
  if (IsIdentity(order)) return;
  emit layoutAboutToBeChanged();
  std::vector<int> newRow(static_cast<size_t>(n));
  // Inverts order into old row -> new row; for {0,2,1,3,4} newRow[1] is 2 and newRow[2] is 1.
  for (int k = 0; k < n; ++k) newRow[static_cast<size_t>(order[static_cast<size_t>(k)])] = k;
  const QModelIndexList from = persistentIndexList();
  QModelIndexList to;
  to.reserve(from.size());
  // Persistent indexes, such as the selection's and the view's lastSelected_, follow their entries
  // to the new rows.
  for (const QModelIndex& i : from)
    to.append(i.row() >= 0 && i.row() < n ? index(newRow[static_cast<size_t>(i.row())])
                                          : QModelIndex());
  changePersistentIndexList(from, to);
  std::vector<TGridEntry> moved;
  moved.reserve(static_cast<size_t>(n));
  // Entries are moved, not copied, into the new order.
  for (int old : order) moved.push_back(std::move(d_->entries[static_cast<size_t>(old)]));
  d_->entries = std::move(moved);
  d_->Reindex(0);
  d_->cursor = 0;
  emit layoutChanged();
}

QSize TImageListModel::FullSize(int i) {
  if (i < 0 || i >= Count()) return QSize();
  TGridEntry& e = d_->entries[static_cast<size_t>(i)];
  // Already loaded: the stored size, which is invalid for an unreadable picture.
  if (e.Loaded) return e.FullSize;
  // Reads the picture synchronously on the caller's thread.
  TThumbnail t = MakeThumbnail(e.Entry, d_->scale);
  e.Thumbnail = t.Image;
  e.FullSize = t.FullSize;
  // If a worker is still loading this entry, Pending stays set until its result arrives; that
  // result is then discarded because Loaded is already set.
  e.Loaded = true;
  ++d_->loaded;
  const QModelIndex at = index(i);
  emit dataChanged(at, at, {Qt::DecorationRole});
  emit ThumbnailReady(i);
  // i is in range, so Count() is at least 1 here.
  if (d_->loaded == Count()) emit AllThumbnailsLoaded();
  return t.FullSize;
}

void TImageListModel::RequestThumbnail(int i) const {
  if (i < 0 || i >= Count()) return;
  const TGridEntry& e = d_->entries[static_cast<size_t>(i)];
  if (e.Loaded || e.Pending) return;
  // d_ is a pointer, so this const method can still change the queue. An Id already waiting is not
  // pushed again and keeps its place.
  if (d_->wantedSet.insert(e.Id).second) d_->wanted.push_back(e.Id);
  d_->Pump();
}

int TImageListModel::LoadedCount() const { return d_->loaded; }

void TImageListModel::SetThumbnailScale(double scale) {
  // Infinite and NaN values give 1.0, not the nearest bound.
  d_->scale = std::isfinite(scale) ? std::clamp(scale, 1.0, 4.0) : 1.0;
}


// ---------------------------------------------------------------------------
// The grid

TIEMView::TIEMView(QWidget* parent) : QListView(parent), model_(new TImageListModel(this)) {
  setModel(model_);
  setItemDelegate(new TIEMDelegate(this));
  // List mode flowing left to right with wrapping lays the uniform 86-pixel slots out as grid
  // rows; Adjust lays them out again on resize.
  setViewMode(QListView::ListMode);
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setUniformItemSizes(true);
  // The gaps lie inside each slot, so the layout adds none.
  setSpacing(0);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Drags are started and taken here, not by the base view's model drops.
  setDragEnabled(false);
  // Drops land on the viewport, so both the view and its viewport accept them.
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDropIndicatorShown(false);
  QPalette p = palette();
  p.setColor(QPalette::Base, Qt::white);
  setPalette(p);
  viewport()->setAutoFillBackground(true);

  // Tracks lastSelected_: the current index when it is among the newly selected rows, otherwise
  // the highest newly selected row. A change that only deselects leaves it alone; CurrentEntry
  // checks it is still selected.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected, const QItemSelection&) {
            const QModelIndex current = currentIndex();
            if (current.isValid() && selected.contains(current)) {
              lastSelected_ = current;
            } else if (!selected.isEmpty()) {
              const QModelIndexList added = selected.indexes();
              lastSelected_ = *std::max_element(
                  added.begin(), added.end(),
                  [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
            }
          });
}

TImageListModel& TIEMView::Model() const { return *model_; }

int TIEMView::Count() const { return model_->Count(); }

bool TIEMView::IsSelected(int i) const {
  return i >= 0 && i < Count() && selectionModel()->isSelected(model_->index(i));
}

int TIEMView::SelectedCount() const { return static_cast<int>(SelectedRows().size()); }

std::vector<int> TIEMView::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& i : selectionModel()->selectedIndexes()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

void TIEMView::SelectAll() { selectAll(); }

void TIEMView::ClearSelection() { clearSelection(); }

void TIEMView::InvertSelection() {
  QItemSelection invert;
  int last = -1;
  const int n = Count();
  // Collects each run of unselected rows as one range. Example: 6 rows with {1,2,4} selected gives
  // ranges 0..0, 3..3 and 5..5, and last is 5.
  for (int i = 0; i < n;) {
    if (IsSelected(i)) {
      ++i;
      continue;
    }
    const int first = i;
    while (i < n && !IsSelected(i)) ++i;
    invert.select(model_->index(first), model_->index(i - 1));
    last = i - 1;
  }
  // Replaces the selection; with every row selected the ranges are empty, so the selection clears
  // and the current index stays.
  selectionModel()->select(invert, QItemSelectionModel::ClearAndSelect);
  if (last >= 0) {
    // NoUpdate moves the current index without altering the new selection; lastSelected_ is set
    // directly so it agrees.
    selectionModel()->setCurrentIndex(model_->index(last), QItemSelectionModel::NoUpdate);
    lastSelected_ = model_->index(last);
  }
}

void TIEMView::SelectOnly(int i) {
  if (i < 0 || i >= Count()) return;
  // Selects i, drops every other row and makes i current in one call.
  selectionModel()->setCurrentIndex(model_->index(i), QItemSelectionModel::ClearAndSelect);
  lastSelected_ = model_->index(i);
}

int TIEMView::CurrentEntry() const {
  // Falls back to the lowest selected row when the remembered one was deselected or removed.
  if (lastSelected_.isValid() && IsSelected(lastSelected_.row())) return lastSelected_.row();
  const std::vector<int> rows = SelectedRows();
  return rows.empty() ? -1 : rows.front();
}

QRect TIEMView::CellRect(int i) const {
  if (i < 0 || i >= Count()) return QRect();
  // Runs any layout still pending after a model change so visualRect is current; the const_cast is
  // needed because that call is not const.
  const_cast<TIEMView*>(this)->executeDelayedItemsLayout();
  const QRect slot = visualRect(model_->index(i));
  if (!slot.isValid()) return QRect();
  // The 80 x 80 cell inside the 86 x 86 slot, inset by the half gap.
  return QRect(slot.left() + kHalfGap, slot.top() + kHalfGap, kCell, kCell);
}

int TIEMView::EntryAt(const QPoint& viewportPoint) const {
  const_cast<TIEMView*>(this)->executeDelayedItemsLayout();
  const QModelIndex at = indexAt(viewportPoint);
  if (!at.isValid()) return -1;
  // A point in the gap around a cell counts as empty space.
  return CellRect(at.row()).contains(viewportPoint) ? at.row() : -1;
}

int TIEMView::InsertionIndexAt(const QPoint& viewportPoint) const {
  const int n = Count();
  // An empty list takes a drop at index 0.
  if (n == 0) return 0;
  const_cast<TIEMView*>(this)->executeDelayedItemsLayout();
  // The layout's origin and columns, read from where it put the slots.
  const QRect first = visualRect(model_->index(0));
  int columns = 1;
  while (columns < n && visualRect(model_->index(columns)).top() == first.top()) ++columns;
  const int x = viewportPoint.x() - first.left(), y = viewportPoint.y() - first.top();
  // Example: 4 columns, 10 entries, a point 100, 90 from the first slot's corner gives row 1,
  // column 1, index 5. Points left of or above the grid count as column or row 0, points right of
  // the last column use it, and points past the last entry give Count().
  const int64_t row = y < 0 ? 0 : y / kSlot;
  const int64_t column = x < 0 ? 0 : std::min<int64_t>(x / kSlot, columns - 1);
  // 64-bit arithmetic keeps row * columns from overflowing for points far below.
  return static_cast<int>(std::min<int64_t>(row * columns + column, n));
}

void TIEMView::DeleteSelected() {
  const std::vector<int> rows = SelectedRows();
  if (!rows.empty()) model_->Remove(rows);
  clearSelection();
}

bool TIEMView::MoveSelectedBefore(int before) {
  const std::vector<int> rows = SelectedRows();
  // Checks that the move changes the order, so false is returned without touching the model.
  if (rows.empty() || IsIdentity(MovedOrder(rows, before, Count()))) return false;
  model_->MoveBefore(rows, before);
  return true;
}

QMimeData* TIEMView::EntryDragData() const {
  auto* data = new QMimeData;
  // The payload is the view's own address as decimal text, so a drag from another grid does not
  // match IsOwnDrag here.
  data->setData(kDragFormat, QByteArray::number(reinterpret_cast<quintptr>(this)));
  return data;
}

bool TIEMView::IsOwnDrag(const QMimeData* data) const {
  return data && data->hasFormat(kDragFormat) &&
         data->data(kDragFormat) == QByteArray::number(reinterpret_cast<quintptr>(this));
}

bool TIEMView::event(QEvent* event) {
  // The grid's keys win over shortcuts of the window while it has the focus.
  if (event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag is masked so keypad Delete and Insert count the same as the main keys.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    if (((key->key() == Qt::Key_Delete || key->key() == Qt::Key_Insert) &&
         mods == Qt::NoModifier) ||
        (key->key() == Qt::Key_A && mods == Qt::AltModifier)) {
      // Accepting the override sends these keys to keyPressEvent instead of the window's
      // shortcuts.
      event->accept();
      return true;
    }
  }
  return QListView::event(event);
}

bool TIEMView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    // Only a point inside a cell gets a hint.
    const int at = EntryAt(help->pos());
    if (at < 0) {
      QToolTip::hideText();
      event->ignore();
    } else {
      // The cell rect bounds the hint, so it hides when the pointer leaves that cell.
      QToolTip::showText(help->globalPos(), QString::fromStdString(model_->Entry(at).Path),
                         viewport(), CellRect(at));
    }
    // Handled either way, so the base view shows no hint of its own.
    return true;
  }
  return QListView::viewportEvent(event);
}

void TIEMView::mousePressEvent(QMouseEvent* event) {
  // Reset on every press, so only a left press on an entry can start a drag.
  dragCandidate_ = false;
  const QPoint pos = event->position().toPoint();
  const int at = EntryAt(pos);
  // A press on empty space or in a gap clears the selection and never reaches the base view.
  if (at < 0) {
    clearSelection();
    if (event->button() == Qt::RightButton)
      emit ContextMenuRequested(event->globalPosition().toPoint());
    event->accept();
    return;
  }
  if (event->button() == Qt::RightButton) {
    // A right click keeps an existing selection containing the entry; otherwise the entry becomes
    // the only one selected.
    if (!IsSelected(at)) SelectOnly(at);
    emit ContextMenuRequested(event->globalPosition().toPoint());
    event->accept();
    return;
  }
  // The base view applies the click selection, with Ctrl and Shift, before the press is marked as
  // a drag candidate.
  QListView::mousePressEvent(event);
  if (event->button() == Qt::LeftButton) {
    dragCandidate_ = true;
    pressPos_ = pos;
  }
}

void TIEMView::mouseMoveEvent(QMouseEvent* event) {
  // With the left button held the only thing a move does is start a drag of
  // the selection; a press over empty space starts nothing.
  if (event->buttons() & Qt::LeftButton) {
    event->accept();
    if (!dragCandidate_) return;
    // The drag starts only past the platform's start distance, and only once per press.
    if ((event->position().toPoint() - pressPos_).manhattanLength() <
        QApplication::startDragDistance())
      return;
    dragCandidate_ = false;
    if (SelectedCount() > 0) startDrag(Qt::MoveAction);
    return;
  }
  QListView::mouseMoveEvent(event);
}

void TIEMView::mouseDoubleClickEvent(QMouseEvent* event) {
  // Any left double click in the view, on an entry or not, asks for a preview; the base view does
  // not see it.
  if (event->button() == Qt::LeftButton) {
    event->accept();
    emit PreviewRequested();
    return;
  }
  QListView::mouseDoubleClickEvent(event);
}

void TIEMView::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  if (event->key() == Qt::Key_Delete && mods == Qt::NoModifier) {
    event->accept();
    emit DeletePressed();
    return;
  }
  if (event->key() == Qt::Key_Insert && mods == Qt::NoModifier) {
    event->accept();
    emit InsertPressed();
    return;
  }
  if (event->key() == Qt::Key_A && mods == Qt::AltModifier) {
    event->accept();
    emit SelectAllPressed();
    return;
  }
  QListView::keyPressEvent(event);
}

namespace {

// The local files a drag from the file manager carries, in its order.
QStringList DroppedLocalFiles(const QMimeData* data) {
  QStringList names;
  if (!data || !data->hasUrls()) return names;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile() && !url.toLocalFile().isEmpty()) names << url.toLocalFile();
  return names;
}

}  // namespace

bool TIEMView::IsFileDrop(const QMimeData* data) const {
  // A drag this grid started never counts as files, and file drops are refused until
  // SetAcceptFileDrops(true).
  return acceptFileDrops_ && !IsOwnDrag(data) && !DroppedLocalFiles(data).isEmpty();
}

TIEMView::TDropKind TIEMView::DropKind(const QMimeData* data) const {
  if (IsFileDrop(data)) return dkFiles;
  // An own drag with nothing selected would move nothing, so it is refused.
  return IsOwnDrag(data) && SelectedCount() > 0 ? dkEntries : dkNone;
}

namespace {

// Files are copied into the list, entries moved within it.
void AnswerDrop(QDropEvent* event, bool files, bool accept) {
  if (!accept) {
    event->ignore();
    return;
  }
  event->setDropAction(files ? Qt::CopyAction : Qt::MoveAction);
  event->accept();
}

}  // namespace

void TIEMView::dragEnterEvent(QDragEnterEvent* event) {
  const TDropKind kind = DropKind(event->mimeData());
  // An entry drag puts the view into its dragging state; dropEvent and startDrag return it to
  // NoState.
  if (kind == dkEntries) setState(DraggingState);
  AnswerDrop(event, kind == dkFiles, kind != dkNone);
}

void TIEMView::dragMoveEvent(QDragMoveEvent* event) {
  const TDropKind kind = DropKind(event->mimeData());
  const QPoint pos = event->position().toPoint();
  if (kind == dkEntries) {
    const int margin = autoScrollMargin();
    // Only entry drags scroll, while the pointer is within the auto-scroll margin of the top or
    // bottom edge.
    if (hasAutoScroll() && (pos.y() < margin || pos.y() > viewport()->height() - margin)) startAutoScroll();
  }
  // Entries cannot be dropped onto one of themselves.
  AnswerDrop(event, kind == dkFiles, kind == dkFiles || (kind == dkEntries && !IsSelected(InsertionIndexAt(pos))));
}

void TIEMView::dropEvent(QDropEvent* event) {
  // State is reset before deciding, so a refused drop leaves no drag state behind.
  stopAutoScroll();
  setState(NoState);
  const TDropKind kind = DropKind(event->mimeData());
  const int before = InsertionIndexAt(event->position().toPoint());
  // The same test as dragMoveEvent. Example: with {2,3} selected a drop on cell 3 is refused; on
  // cell 4 it is accepted, but the order is unchanged, so EntriesMoved is not sent. Count() is
  // never selected, so the end always accepts.
  const bool accept = kind == dkFiles || (kind == dkEntries && !IsSelected(before));
  AnswerDrop(event, kind == dkFiles, accept);
  if (!accept) return;
  if (kind == dkFiles)
    emit FilesDropped(DroppedLocalFiles(event->mimeData()));
  else if (MoveSelectedBefore(before))
    emit EntriesMoved(before);
}

void TIEMView::startDrag(Qt::DropActions) {
  // Parented to the view; the mime data is handed to the QDrag, which takes ownership of it.
  auto* drag = new QDrag(this);
  drag->setMimeData(EntryDragData());
  // The current entry's thumbnail, when loaded, becomes the drag image.
  const int current = CurrentEntry();
  if (current >= 0) {
    const QImage& thumb = model_->GridEntry(current).Thumbnail;
    if (!thumb.isNull()) drag->setPixmap(QPixmap::fromImage(thumb));
  }
  // Only a move is offered, whatever actions the base view passes. exec blocks until the drag
  // ends; a drop on this grid runs dropEvent meanwhile.
  drag->exec(Qt::MoveAction);
  stopAutoScroll();
  // Reset here too, since a drag that ends outside the grid never reaches dropEvent.
  setState(NoState);
}

QString OpenDialogFilter(const QString& picturesLabel) {
  QStringList patterns;
  const TIEFileFormats& formats = IEFileFormats();
  for (int i = 0; i < formats.Count(); ++i) {
    const QStringList extensions =
        QString::fromStdString(formats[i].ExtensionList).split(';', Qt::SkipEmptyParts);
    for (const QString& ext : extensions) {
      // Trimmed and lower-cased, then probed as a name like x.jpg so the same rule as opening a
      // file decides.
      const QString lower = ext.trimmed().toLower();
      // The first record listing an extension decides, as IsLoadableFile does.
      if (lower.isEmpty() || !IsLoadableFile(("x." + lower).toStdString(), false)) continue;
      const QString pattern = "*." + lower;
      // Each pattern is kept once, in registry order.
      if (!patterns.contains(pattern)) patterns << pattern;
    }
  }
  // Native dialogs match names with their case; cameras write upper case.
  const int n = static_cast<int>(patterns.size());
  // n is taken first so only the lower-case patterns are copied; *.jpg and *.png become *.jpg
  // *.png *.JPG *.PNG.
  for (int i = 0; i < n; ++i) patterns << patterns[i].toUpper();
  return picturesLabel + " (" + patterns.join(' ') + ");;All files (*)";
}
