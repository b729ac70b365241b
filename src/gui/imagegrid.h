// The image list as the window shows it: a model that owns the entries with
// their thumbnails and full sizes, and the thumbnail grid `TIEMView` with its
// mouse, key and drag handling. Thumbnails are made on worker threads through
// the load front and come back through queued signals; a result for an entry
// that is gone by then is dropped.
#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <QListView>
#include <QPersistentModelIndex>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

#include "imagelist.h"

class QMimeData;
class QThreadPool;

// One list entry and what the grid has learned about it.
struct TGridEntry {
  TImageEntry Entry;
  uint64_t Id = 0;        // unique for the life of the model; worker results carry it
  QImage Thumbnail;       // null until loaded (or when the file cannot be read); made
                          // for the screen's pixel ratio, its device-independent size
                          // is the size it is drawn at
  QSize FullSize;         // the picture's full upright size in pixels; invalid until loaded
  bool Loaded = false;    // a load was attempted and finished
  bool Pending = false;   // a worker is loading it
};

class TImageListModel : public QAbstractListModel {
  Q_OBJECT
public:
  explicit TImageListModel(QObject* parent = nullptr);
  ~TImageListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  // DisplayRole: EntryCaption; ToolTipRole: EntryPath; DecorationRole: the
  // thumbnail (a load is queued on first request).
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  Qt::DropActions supportedDropActions() const override;

  int Count() const;
  const TImageEntry& Entry(int i) const;
  const TGridEntry& GridEntry(int i) const;
  // Appends entries at the end; returns the index of the first one.
  int Append(const std::vector<TImageEntry>& entries);
  // Removes the entries at the given rows (any order, duplicates allowed).
  void Remove(std::vector<int> rows);
  void Clear();
  // Moves the given rows, keeping their order, to stand before `before`
  // (0..Count(); Count() moves them to the end). The others keep their order.
  void MoveBefore(std::vector<int> rows, int before);

  // The full upright size of entry i, reading the picture now on this thread
  // when no worker has yet (the first-picture page size needs it at once).
  // An unreadable picture gives an invalid size.
  QSize FullSize(int i);
  // Queues a thumbnail load of entry i unless it is loaded or pending.
  void RequestThumbnail(int i) const;
  // Number of entries whose thumbnail load has finished.
  int LoadedCount() const;

  // Device pixel ratio thumbnails are made for (1 to 4); at first the
  // largest ratio of the screens. Thumbnails made before a change stay.
  void SetThumbnailScale(double scale);

  // Thumbnails fit inside this box (the cell less its caption band).
  static constexpr int kThumbWidth = 80, kThumbHeight = 60;

signals:
  // A thumbnail (or the failure to make one) arrived for row `row`.
  void ThumbnailReady(int row);
  // Every entry present has its thumbnail load finished.
  void AllThumbnailsLoaded();

private:
  struct TImpl;
  std::unique_ptr<TImpl> d_;
};

// The thumbnail grid: 80 x 80 cells, 6-pixel gaps, caption band with an end
// ellipsis, selection frame in the list's colour, hover hints. The window
// decides what the context menu and keys do; the grid reports them.
class TIEMView : public QListView {
  Q_OBJECT
public:
  explicit TIEMView(QWidget* parent = nullptr);

  TImageListModel& Model() const;

  int Count() const;
  bool IsSelected(int i) const;
  int SelectedCount() const;
  std::vector<int> SelectedRows() const;  // ascending
  void SelectAll();
  void ClearSelection();
  // Selects exactly the unselected entries; the last one becomes current.
  void InvertSelection();
  // Makes i the only selected entry and the current one.
  void SelectOnly(int i);
  // The current entry (the one last made selected), or -1.
  int CurrentEntry() const;
  // The entry under a point of the viewport, or -1.
  int EntryAt(const QPoint& viewportPoint) const;
  // Where a drop at that point inserts: the cell under it, or Count() after
  // the last entry.
  int InsertionIndexAt(const QPoint& viewportPoint) const;
  // Deletes the selected entries and clears the selection.
  void DeleteSelected();
  // Moves the selected entries before index `before`; true when moved.
  bool MoveSelectedBefore(int before);

  // The 80 x 80 cell of entry i in viewport coordinates (its picture in the
  // top 80 x 60, its caption below); empty for an index out of range.
  QRect CellRect(int i) const;
  // What a drag of the selection carries; the only entries a drop onto this
  // grid takes. The caller owns the result.
  QMimeData* EntryDragData() const;
  // Whether files from the file manager may be dropped here (reported by
  // FilesDropped); off until the window asks for them.
  void SetAcceptFileDrops(bool accept) { acceptFileDrops_ = accept; }

  // The selection frame colour (the list's blue) and cell geometry.
  static constexpr int kCell = 80, kGap = 6;

signals:
  void ContextMenuRequested(const QPoint& globalPos);  // after the right-click selection rule
  void DeletePressed();
  void InsertPressed();
  void SelectAllPressed();     // Alt+A
  void PreviewRequested();     // double click
  // Entries were reordered by a drag; `before` is the insertion index.
  void EntriesMoved(int before);
  // Files or folders from the file manager were dropped here, in drop
  // order, with their whole names.
  void FilesDropped(const QStringList& names);

protected:
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void startDrag(Qt::DropActions supportedActions) override;

private:
  bool IsOwnDrag(const QMimeData* data) const;
  bool IsFileDrop(const QMimeData* data) const;
  // What a drag would do: add files from outside, move this grid's selected
  // entries, or nothing.
  enum TDropKind : uint8_t { dkNone, dkFiles, dkEntries };
  TDropKind DropKind(const QMimeData* data) const;

  TImageListModel* model_;
  QPersistentModelIndex lastSelected_;  // the entry most recently made selected
  QPoint pressPos_;
  bool dragCandidate_ = false;  // left button went down on an entry
  bool acceptFileDrops_ = false;
};

// The picture files a dialog offers: "Pictures (*.jpg *.jpeg ...)" from the
// registry's loadable extensions, then "All files (*)".
QString OpenDialogFilter(const QString& picturesLabel);
