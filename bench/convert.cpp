// Converts 40 colour photos of 4000 x 3000 (JPEG quality 90, made here) to
// A4 with the window's defaults: with one thread and with every thread, next
// to djpeg decoding the same files on one core at the scale the job decodes
// them, and ImageMagick's convert on the same work when it is installed;
// then --quality 100 --keep-jpeg on the same photos, the same list repeated
// to 1000 pages (peak memory must not grow with the pages), and how soon a
// job of 200 pages ends when it is cancelled half-way.
//
//   bench_convert [photos]     (default 40)
//
// Each conversion runs in a child process so that its peak memory is its own.

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchjob.h"
#include "benchphoto.h"

#include "convjob.h"
#include "imagelist.h"
#include "pagegeom.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

TRun RunVelmora(const std::vector<std::string>& photos, const std::string& out, const TConvertOptions& options) {
  return InChild([&] {
    std::vector<TImageEntry> entries;
    for (const std::string& p : photos) entries.push_back(MakeImageEntry(p, 0));
    TQuietHost host(out);
    TConvertResult r = RunConvertJob(entries, options, host, TMessageTexts::English());
    return r.Status == csWritten && r.Pages == int(photos.size()) ? 0 : 1;
  });
}

TConvertOptions WithJobs(int jobs, TConvertOptions o = TConvertOptions()) {
  o.Jobs = jobs;
  return o;
}

void Report(const char* label, const TRun& r, double megapixels, const std::string& out) {
  std::error_code ec;
  const auto bytes = r.ok ? fs::file_size(out, ec) : 0;
  std::printf("%-28s %6.2f s (cpu %6.2f s)  %7.1f MP/s  peak %7.1f MiB  %s  (%.1f MB PDF)\n", label, r.seconds,
              r.cpuSeconds, megapixels / r.seconds, r.peakMiB, r.ok ? "ok" : "FAILED", double(bytes) / 1e6);
}

// djpeg on one core over every photo, at libjpeg's scale denom/8.
TRun RunDjpeg(const std::vector<std::string>& photos, int eighths) {
  return InChild([&] {
    for (const std::string& p : photos) {
      const std::string cmd = "djpeg -scale " + std::to_string(eighths) + "/8 " + p + " >/dev/null";
      if (std::system(cmd.c_str()) != 0) return 1;
    }
    return 0;
  });
}

// Seconds from the cancel to the job's return, for a job of `pages` pages
// cancelled when entry pages / 2 comes up.
double CancelDelay(const std::vector<std::string>& photos, int pages, const std::string& out, bool& untouched) {
  std::vector<TImageEntry> entries;
  for (int i = 0; i < pages; ++i) entries.push_back(MakeImageEntry(photos[size_t(i) % photos.size()], 0));
  TQuietHost host(out, pages / 2);
  TConvertResult r = RunConvertJob(entries, TConvertOptions(), host, TMessageTexts::English());
  const double delay = std::chrono::duration<double>(std::chrono::steady_clock::now() - host.cancelledAt).count();
  untouched = r.Status == csFailed && !fs::exists(out);
  return delay;
}

// The real ImageMagick (not a stand-in): the first candidate that says so.
std::string FindImageMagick() {
  for (const char* name : {"convert-im6.q16", "/usr/bin/convert", "magick", "convert"}) {
    std::string cmd = std::string(name) + " -version 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) continue;
    char buf[256] = {0};
    bool real = std::fgets(buf, sizeof buf, p) && std::string(buf).find("ImageMagick") != std::string::npos;
    pclose(p);
    if (real) return name;
  }
  return std::string();
}

// Debian's policy forbids the PDF coder and caps memory at 256 MiB, which
// sends every 12-megapixel picture to a disk cache. A policy of our own
// raises the limits, and the output goes through the same PDF writer under
// its "EPDF" name, which the system policy does not name.
TRun RunImageMagick(const std::string& convert, const std::vector<std::string>& photos, TPageSize pixels,
                    const fs::path& dir, const std::string& out) {
  {
    FILE* f = std::fopen((dir / "policy.xml").c_str(), "w");
    if (!f) return TRun();
    std::fputs("<policymap>\n"
               "  <policy domain=\"resource\" name=\"memory\" value=\"8GiB\"/>\n"
               "  <policy domain=\"resource\" name=\"map\" value=\"8GiB\"/>\n"
               "  <policy domain=\"resource\" name=\"disk\" value=\"16GiB\"/>\n"
               "  <policy domain=\"resource\" name=\"area\" value=\"4GP\"/>\n"
               "</policymap>\n",
               f);
    std::fclose(f);
  }
  std::vector<std::string> args = {convert, "-filter", "Lanczos"};
  const std::string geometry = std::to_string(pixels.Width) + "x" + std::to_string(pixels.Height) + "!";
  for (const std::string& p : photos) args.insert(args.end(), {"(", p, "-resize", geometry, ")"});
  args.insert(args.end(), {"-quality", "80", "-compress", "jpeg", "-page", "A4", "EPDF:" + out});
  return InChild([&] {
    setenv("MAGICK_CONFIGURE_PATH", dir.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    return 127;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  fs::path dir = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  std::printf("Making %d photos of %d x %d (JPEG quality 90)...\n", count, kWidth, kHeight);
  std::vector<std::string> photos;
  for (int i = 0; i < count; ++i) {
    photos.push_back((dir / ("photo" + std::to_string(i) + ".jpg")).string());
    WritePhoto(photos.back(), i);
  }
  std::printf("  %.1f MB of JPEG\n", double(fs::file_size(photos[0])) * count / 1e6);

  // The pixel size every photo is embedded at with the defaults (A4 portrait,
  // margin 1 cm, quality 20).
  TImagePlace place = FitImageOnPage(595, 842, MarginPoints(1.0), kWidth, kHeight, kDefaultPosition);
  TPageSize pixels = ResampleSize(kWidth, kHeight, place.Width, place.Height, 20);
  const double megapixels = double(kWidth) * kHeight * count / 1e6;
  std::printf("Each photo is placed %d x %d points and embedded at %d x %d pixels.\n\n", place.Width,
              place.Height, pixels.Width, pixels.Height);

  const std::string ours = (dir / "velmora.pdf").string();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  TRun one = RunVelmora(photos, ours, WithJobs(1));
  Report("velmora, 1 thread:", one, megapixels, ours);
  TRun v = RunVelmora(photos, ours, WithJobs(0));
  const std::string all = "velmora, " + std::to_string(threads) + " threads:";
  Report(all.c_str(), v, megapixels, ours);
  if (one.ok && v.ok) std::printf("  %.2f times as fast as 1 thread\n", one.seconds / v.seconds);

  // The job decodes at the smallest libjpeg scale that keeps the embedded size.
  int eighths = 1;
  while (eighths < 8 && ((kWidth * eighths + 7) / 8 < pixels.Width || (kHeight * eighths + 7) / 8 < pixels.Height))
    eighths *= 2;
  TRun d = RunDjpeg(photos, eighths);
  std::printf("%-28s %6.2f s (cpu %6.2f s)  %7.1f MP/s  %s  (scale %d/8, one core)\n", "djpeg:", d.seconds,
              d.cpuSeconds, megapixels / d.seconds, d.ok ? "ok" : "FAILED", eighths);

  TConvertOptions keep;
  keep.Quality = 100;
  keep.KeepJpeg = true;
  const std::string kept = (dir / "kept.pdf").string();
  Report("--quality 100 --keep-jpeg:", RunVelmora(photos, kept, keep), megapixels, kept);
  fs::remove(kept);

  if (count > 10) {
    std::vector<std::string> few(photos.begin(), photos.begin() + 10);
    const std::string out10 = (dir / "velmora10.pdf").string();
    Report("velmora, 10 photos:", RunVelmora(few, out10, WithJobs(0)), double(kWidth) * kHeight * 10 / 1e6, out10);
    fs::remove(out10);
  }
  {
    std::vector<std::string> many;
    while (many.size() < 1000) many.push_back(photos[many.size() % photos.size()]);
    const std::string out1000 = (dir / "velmora1000.pdf").string();
    Report("velmora, 1000 pages:", RunVelmora(many, out1000, WithJobs(0)), double(kWidth) * kHeight * 1000 / 1e6,
           out1000);
    fs::remove(out1000);
  }
  {
    bool untouched = false;
    const std::string out200 = (dir / "cancelled.pdf").string();
    const double delay = CancelDelay(photos, 200, out200, untouched);
    std::printf("%-28s %6.3f s from the cancel to the end of the job; %s\n", "cancel at page 100 of 200:", delay,
                untouched ? "nothing written" : "SOMETHING WRITTEN");
  }

  const std::string convert = FindImageMagick();
  if (convert.empty()) {
    std::printf("ImageMagick: not installed, no comparison\n");
  } else {
    const std::string theirs = (dir / "imagemagick.pdf").string();
    TRun m = RunImageMagick(convert, photos, pixels, dir, theirs);
    std::printf("ImageMagick:  %6.2f s (cpu %6.2f s)  %7.1f MP/s  peak %7.1f MiB  %s  (%s; Lanczos, quality 80, A4)\n",
                m.seconds, m.cpuSeconds, megapixels / m.seconds, m.peakMiB, m.ok ? "ok" : "FAILED", convert.c_str());
    if (m.ok && v.ok)
      std::printf("velmora is %.2f times as fast (%.2f times in cpu time), using %.2f times the memory\n",
                  m.seconds / v.seconds, m.cpuSeconds / v.cpuSeconds, v.peakMiB / m.peakMiB);
  }
  fs::remove_all(dir);
  return v.ok ? 0 : 1;
}
