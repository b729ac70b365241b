// Decoding a 12-megapixel photo as WebP (lossy, lossless) and JPEG XL (lossy,
// lossless, recompressed JPEG) through TIEBitmap::Read, against dwebp and
// djxl writing a PPM of the same file. Prints the best of several runs: wall
// time and processor time of ours, processor time of the tool.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchphoto.h"
#include "benchsupport.h"
#include "iebitmap.h"
#include "ieparams.h"

namespace {

// Each case is decoded this many times, and the smallest value of each measure is kept, so that
// one run slowed by other work on the machine does not count.
constexpr int kRuns = 3;

// Processor time of this whole process so far, user plus system, over all threads, in
// milliseconds. Taking the difference around one Read also covers any threads the reader starts.
double CpuMs() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(use.ru_utime) + ms(use.ru_stime);
}

}  // namespace

int main() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string jpg = (dir / "velmora-bench-webpjxl.jpg").string();
  const std::string ppm = (dir / "velmora-bench-webpjxl-out.ppm").string();
  WritePhoto(jpg, 3);
  struct Case {
    const char* name;
    std::vector<std::string> encode;  // the file's name follows
    std::vector<std::string> decode;  // then the file and the output
  } cases[] = {
      {"lossy.webp", {"cwebp", "-quiet", "-q", "80", jpg, "-o"}, {"dwebp", "-quiet", "-ppm"}},
      {"lossless.webp", {"cwebp", "-quiet", "-lossless", "-z", "1", jpg, "-o"}, {"dwebp", "-quiet", "-ppm"}},
      {"lossy.jxl", {"cjxl", "--quiet", "--lossless_jpeg=0", "-d", "1", "-e", "3", jpg}, {"djxl", "--quiet"}},
      {"lossless.jxl", {"cjxl", "--quiet", "--lossless_jpeg=0", "-d", "0", "-e", "1", jpg}, {"djxl", "--quiet"}},
      {"jpeg.jxl", {"cjxl", "--quiet", "--lossless_jpeg=1", jpg}, {"djxl", "--quiet"}},
  };
  std::printf("%-14s %9s %10s %10s %10s\n", "file", "MB", "ours wall", "ours cpu", "tool cpu");
  for (const Case& c : cases) {
    const std::string file = (dir / ("velmora-bench-" + std::string(c.name))).string();
    std::vector<std::string> encode = c.encode;
    encode.push_back(file);
    if (RunProgram(encode) < 0) {
      std::printf("%s: encoder failed\n", c.name);
      return 1;
    }
    // These start at 1e9 so that the first run's value always wins the std::min below.
    double wall = 1e9, cpu = 1e9, tool = 1e9;
    for (int i = 0; i < kRuns; ++i) {
      TIEBitmap bitmap;
      TIOParams params;
      const double c0 = CpuMs();
      const auto start = std::chrono::steady_clock::now();
      // A Read that succeeds with a width other than 4000 counts as a failure too.
      if (!bitmap.Read(file, &params) || bitmap.Width() != 4000) {
        std::printf("%s: Read failed\n", c.name);
        return 1;
      }
      // Wall and processor time are minimised apart, so the two printed values may come from
      // different runs.
      wall = std::min(wall, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      cpu = std::min(cpu, CpuMs() - c0);
      std::vector<std::string> decode = c.decode;
      // The two tools order their output differently. For example, dwebp gets "file -o out.ppm"
      // while djxl gets "file out.ppm".
      const bool webp = decode[0] == "dwebp";
      decode.push_back(file);
      if (webp) decode.push_back("-o");
      decode.push_back(ppm);
      // The tool runs right after our decode in the same run, so load on the machine falls on both
      // alike.
      tool = std::min(tool, RunProgram(decode));
    }
    std::printf("%-14s %9.2f %8.0fms %8.0fms %8.0fms\n", c.name,
                static_cast<double>(std::filesystem::file_size(file)) / 1e6, wall, cpu, tool);
    std::filesystem::remove(file);
  }
  // One PPM path serves every run and every case, so it is removed once at the end.
  std::filesystem::remove(jpg);
  std::filesystem::remove(ppm);
  return 0;
}
