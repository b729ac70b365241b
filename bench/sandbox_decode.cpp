// What the decode helper costs: 40 HEIC photos of 12 megapixels decoded
// through the load front (TIEBitmap::Read) in a decode child each, against
// the same readers in process. The photos are made here (8 different ones,
// by heif-enc, each copied to 5 files). On one thread the two ways take
// turns file by file (the best time of each file, summed); on two threads
// at once, as the job runs, whole rounds take turns (the best round).
// Prints the child's cost in %.
//
// The helper's children allocate with transparent huge pages (see
// iesandbox.cpp), which in-process decoding does not have. So that the
// child's own cost shows apart from that, the in-process times are also
// taken with huge pages, by a second run of this program under
// GLIBC_TUNABLES.
//
//   bench_sandbox_decode [rounds]     (default 2)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "benchphoto.h"

#include "iebitmap.h"
#include "ieparams.h"
#include "iesandbox.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 4000, kHeight = 3000;
constexpr int kPhotos = 40, kDistinct = 8;

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Wall seconds to decode one file; -1 when it failed.
double DecodeOne(const std::string& file) {
  TIEBitmap bitmap;
  TIOParams params;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = bitmap.Read(file, &params) && bitmap.Width() == kWidth && bitmap.Height() == kHeight;
  return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1;
}

// On one thread: the best time of every file over the rounds, summed, the
// two ways taken by turns file by file so that other work on the machine
// falls on both alike. inChild < 0 measures in process only.
bool DecodeByTurns(const std::vector<std::string>& files, int rounds, double& inProcess, double* inChild) {
  std::vector<double> a(files.size(), 1e9), b(files.size(), 1e9);
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < files.size(); ++i)
      for (int k = 0; k < (inChild ? 2 : 1); ++k) {
        const bool child = inChild && (k + i + size_t(r)) % 2 == 1;
        IESandboxRunInProcess(!child);
        const double t = DecodeOne(files[i]);
        if (t < 0) return false;
        double& best = child ? b[i] : a[i];
        best = std::min(best, t);
      }
  inProcess = 0;
  for (double t : a) inProcess += t;
  if (inChild) {
    *inChild = 0;
    for (double t : b) *inChild += t;
  }
  return true;
}

// Wall seconds to decode every file, on the given number of threads; -1
// when a decode failed.
double DecodeAll(const std::vector<std::string>& files, int threads) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        TIEBitmap bitmap;
        TIOParams params;
        if (!bitmap.Read(files[i], &params) || bitmap.Width() != kWidth || bitmap.Height() != kHeight)
          failed = true;
      }
    });
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed ? -1 : seconds;
}

// The in-process times of this program run again with huge pages for
// malloc, by thread count; empty when that run failed.
std::vector<double> InProcessWithHugePages(const std::string& dir, int rounds) {
  std::vector<double> times;
  const std::string command = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1 /proc/" + std::to_string(::getpid()) +
                              "/exe --in-process " + dir + " " + std::to_string(rounds);
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return times;
  double t = 0;
  while (std::fscanf(p, "%lf", &t) == 1) times.push_back(t);
  ::pclose(p);
  return times;
}

std::vector<std::string> Files(const std::string& d) {
  std::vector<std::string> files;
  for (int i = 0; i < kPhotos; ++i) files.push_back(d + "p" + std::to_string(i) + ".heic");
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--in-process") {
    const std::vector<std::string> files = Files(argv[2]);
    const int rounds = std::max(1, std::atoi(argv[3]));
    double one = -1;
    if (!DecodeByTurns(files, rounds, one, nullptr)) return 1;
    IESandboxRunInProcess(true);
    double two = 1e9;
    for (int r = 0; r < rounds; ++r) two = std::min(two, DecodeAll(files, 2));
    std::printf("%.3f\n%.3f\n", one, two);
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm/velmora-bench-sandbox")
                                              : fs::temp_directory_path() / "velmora-bench-sandbox";
  fs::create_directories(dir);
  const std::string d = dir.string() + "/";
  for (int k = 0; k < kDistinct; ++k) {
    const std::string jpg = d + "src" + std::to_string(k) + ".jpg", png = d + "src" + std::to_string(k) + ".png";
    const std::string heic = d + "photo" + std::to_string(k) + ".heic";
    WritePhoto(jpg, k, kWidth, kHeight);
    if (!Shell("/usr/bin/convert " + jpg + " " + png) || !Shell("heif-enc -q 80 -o " + heic + " " + png)) {
      std::fprintf(stderr, "could not make the photos (ImageMagick, heif-enc)\n");
      return 1;
    }
    fs::remove(jpg);
    fs::remove(png);
  }
  const std::vector<std::string> files = Files(d);
  for (int i = 0; i < kPhotos; ++i)
    fs::copy_file(d + "photo" + std::to_string(i % kDistinct) + ".heic", files[size_t(i)],
                  fs::copy_options::overwrite_existing);

  double inProcess[2] = {1e9, 1e9}, sandboxed[2] = {1e9, 1e9};
  if (!DecodeByTurns(files, rounds, inProcess[0], &sandboxed[0])) {
    std::fprintf(stderr, "a decode failed\n");
    return 1;
  }
  for (int r = 0; r < rounds; ++r) {
    IESandboxRunInProcess(true);
    const double a = DecodeAll(files, 2);
    IESandboxRunInProcess(false);
    const double b = DecodeAll(files, 2);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a decode failed (%s)\n", a < 0 ? "in process" : "in a child");
      return 1;
    }
    inProcess[1] = std::min(inProcess[1], a);
    sandboxed[1] = std::min(sandboxed[1], b);
  }
  const std::vector<double> huge = InProcessWithHugePages(d, rounds);

  std::printf("%d HEIC photos of %d x %d, best of %d rounds; wall seconds\n", kPhotos, kWidth, kHeight, rounds);
  std::printf("%-8s %12s %12s %10s %16s %10s\n", "threads", "in process", "in a child", "child", "in process with",
              "child");
  std::printf("%-8s %12s %12s %10s %16s %10s\n", "", "", "", "vs that", "huge pages", "vs that");
  for (int t = 0; t < 2; ++t) {
    std::printf("%-8d %12.3f %12.3f %+9.1f%%", t + 1, inProcess[t], sandboxed[t],
                (sandboxed[t] / inProcess[t] - 1.0) * 100.0);
    if (huge.size() == 2)
      std::printf(" %16.3f %+9.1f%%", huge[size_t(t)], (sandboxed[t] / huge[size_t(t)] - 1.0) * 100.0);
    std::printf("\n");
  }
  fs::remove_all(dir);
  return 0;
}
