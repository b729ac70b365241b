// Adds 300 colour photos of 4000 x 3000 (JPEG quality 90, made here) to a
// shown thumbnail grid, one file per turn of the event loop as the window's
// adding does, and reports the time until every thumbnail is there and the
// longest stall of the event loop meanwhile. Targets: all thumbnails within
// 10 s on 2 cores, no stall over 50 ms.
//
//   bench_thumbnails [photos]     (default 300)
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "benchphoto.h"

#include "imagegrid.h"
#include "imagelist.h"

namespace fs = std::filesystem;

namespace {

// Processor time of this process so far (all threads), seconds.
double CpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(use.ru_utime) + s(use.ru_stime);
}

constexpr int kWidth = 4000, kHeight = 3000;
// Distinct photos written; the rest are links to them, which the decoder
// reads in full just the same.
constexpr int kDistinct = 12;

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("velmora-bench-thumbs-" + std::to_string(rd()));
  fs::create_directories(dir);
  std::printf("Writing %d photos of %d x %d (%d distinct) in %s ...\n", count, kWidth, kHeight,
              std::min(count, kDistinct), dir.c_str());
  std::vector<std::string> photos;
  for (int i = 0; i < count; ++i) {
    photos.push_back((dir / ("photo" + std::to_string(i) + ".jpg")).string());
    if (i < kDistinct) {
      WritePhoto(photos.back(), i);
    } else {
      std::error_code ec;
      fs::create_hard_link(photos[size_t(i % kDistinct)], photos.back(), ec);
      if (ec) fs::copy_file(photos[size_t(i % kDistinct)], photos.back());
    }
  }
  std::printf("  %.1f MB of JPEG per photo\n", double(fs::file_size(photos[0])) / 1e6);

  TIEMView view;
  view.resize(551, 342);
  view.show();
  QCoreApplication::processEvents();
  TImageListModel& model = view.Model();

  // The event loop's heartbeat: the longest gap between two ticks is the
  // longest time the window could not repaint or take input.
  QElapsedTimer clock, beat;
  qint64 longestStall = 0, lastTick = 0;
  QTimer ticker;
  ticker.setInterval(5);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = beat.elapsed();
    longestStall = std::max(longestStall, now - lastTick);
    lastTick = now;
  });

  qint64 added = -1, firstScreen = -1, done = -1;
  QObject::connect(&model, &TImageListModel::ThumbnailReady, [&](int) {
    // The first screenful: every cell the grid shows at the start.
    if (firstScreen < 0) {
      bool all = true;
      for (int i = 0; i < model.Count() && all; ++i) {
        if (!view.viewport()->rect().intersects(view.CellRect(i))) break;
        all = model.GridEntry(i).Loaded;
      }
      if (all && model.Count() > 0) firstScreen = clock.elapsed();
    }
  });
  QObject::connect(&model, &TImageListModel::AllThumbnailsLoaded, [&] {
    if (model.Count() == count && done < 0) {
      done = clock.elapsed();
      QCoreApplication::quit();
    }
  });

  // One file per turn of the event loop, as the window adds them.
  size_t next = 0;
  std::function<void()> addOne = [&] {
    std::vector<TImageEntry> entries;
    AddImageFile(entries, photos[next++]);
    model.Append(entries);
    if (next < photos.size())
      QTimer::singleShot(0, addOne);
    else
      added = clock.elapsed();
  };

  const double cpuBefore = CpuSeconds();
  clock.start();
  beat.start();
  ticker.start();
  QTimer::singleShot(0, addOne);
  QTimer::singleShot(120000, [] { QCoreApplication::quit(); });
  app.exec();
  ticker.stop();
  const double cpu = CpuSeconds() - cpuBefore;

  std::printf("Thumbnail workers: %d threads\n", QThread::idealThreadCount());
  std::printf("  all %d entries added after   %7.2f s\n", count, double(added) / 1e3);
  std::printf("  first screenful shown after %7.2f s\n", double(firstScreen) / 1e3);
  if (done >= 0)
    std::printf("  every thumbnail shown after %7.2f s   (target 10 s)  %.1f photos/s\n",
                double(done) / 1e3, count * 1e3 / double(done));
  else
    std::printf("  NOT every thumbnail shown within 120 s (%d of %d)\n", model.LoadedCount(),
                count);
  // On a machine shared with other work the wall time says little; the
  // processor time does.
  std::printf("  processor time              %7.2f s   (%.1f ms per photo)\n", cpu,
              cpu * 1e3 / count);
  std::printf("  longest event-loop stall    %7lld ms  (target 50 ms)\n",
              static_cast<long long>(longestStall));

  std::error_code ec;
  fs::remove_all(dir, ec);
  return done >= 0 ? 0 : 1;
}
