// Decoding a 12-megapixel photo in HEIC, AVIF, WebP, JPEG 2000 and JPEG XL
// through TIEBitmap::Read, against each library's own command-line decoder
// on the same file. The files are made here from one photo-like picture by
// the formats' own encoders. The tools write their output to a file in
// memory (/dev/shm) in the cheapest form they offer, which is part of their
// time: PPM for dwebp, opj_decompress and djxl; heif-convert has no PPM
// writer, and its Y4M output skips the conversion to RGB that our reader
// does, so that comparison leans towards the tool. Prints the best of
// several runs, wall time, and the process time of the tools.
//
//   bench_decode_further [runs]     (default 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "benchphoto.h"
#include "benchsupport.h"

#include "iebitmap.h"
#include "ieparams.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct TCase {
  const char* name;
  const char* file;
  std::string encode;                 // from src.ppm (or src.png) to file
  std::vector<std::string> decode;    // the library's own decoder, OUT for its output
  const char* out;
};

// Wall seconds of the best run, and the process time of that run.
struct TTiming {
  double wall = 1e9, cpu = 0;
};

TTiming TimeTool(std::vector<std::string> args, const std::string& out, int runs) {
  for (auto& a : args)
    if (a == "OUT") a = out;
  TTiming best;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = RunProgram(args, true);
    const double wall = Seconds(std::chrono::steady_clock::now() - start);
    if (cpu < 0) return {-1, -1};
    if (wall < best.wall) best = {wall, cpu / 1e3};
    fs::remove(out);
  }
  return best;
}

TTiming TimeOurs(const std::string& path, int runs) {
  TTiming best;
  for (int i = 0; i < runs; ++i) {
    TIEBitmap bitmap;
    TIOParams params;
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    const bool ok = bitmap.Read(path, &params);
    const double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    const double wall = Seconds(std::chrono::steady_clock::now() - start);
    if (!ok || bitmap.Width() != kWidth || bitmap.Height() != kHeight) return {-1, -1};
    if (wall < best.wall) best = {wall, cpu};
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm/velmora-bench-further")
                                              : fs::temp_directory_path() / "velmora-bench-further";
  fs::create_directories(dir);
  const std::string d = dir.string() + "/";
  WritePhoto(d + "src.jpg", 7, kWidth, kHeight);
  if (!Shell("djpeg -pnm -outfile " + d + "src.ppm " + d + "src.jpg") ||
      !Shell("/usr/bin/convert " + d + "src.ppm " + d + "src.png")) {
    std::fprintf(stderr, "could not make the source picture (djpeg, ImageMagick)\n");
    return 1;
  }
  const std::string src = d + "src.ppm", png = d + "src.png";
  const TCase cases[] = {
      {"HEIC", "photo.heic", "heif-enc -q 80 -o " + d + "photo.heic " + png, {"heif-convert", "IN", "OUT"}, "out.y4m"},
      {"AVIF", "photo.avif", "heif-enc -A -q 80 -o " + d + "photo.avif " + png, {"heif-convert", "IN", "OUT"},
       "out.y4m"},
      {"WebP", "photo.webp", "cwebp -quiet -q 85 " + png + " -o " + d + "photo.webp", {"dwebp", "IN", "-ppm", "-o", "OUT"},
       "out.ppm"},
      {"JPEG 2000", "photo.jp2", "opj_compress -i " + src + " -o " + d + "photo.jp2 -r 20",
       {"opj_decompress", "-i", "IN", "-o", "OUT"}, "out.ppm"},
      {"JPEG XL", "photo.jxl", "cjxl " + png + " " + d + "photo.jxl -q 85", {"djxl", "IN", "OUT"}, "out.ppm"},
  };
  std::printf("%d x %d photo, best of %d runs; wall seconds (process seconds)\n", kWidth, kHeight, runs);
  std::printf("%-10s %8s  %-18s %-18s %s\n", "format", "MB", "ours", "library's tool", "ours / tool (wall)");
  for (const TCase& c : cases) {
    const std::string file = d + c.file;
    if (!Shell(c.encode)) {
      std::printf("%-10s could not encode (%s)\n", c.name, c.encode.c_str());
      continue;
    }
    std::vector<std::string> decode = c.decode;
    for (auto& a : decode)
      if (a == "IN") a = file;
    const TTiming ours = TimeOurs(file, runs);
    const TTiming tool = TimeTool(decode, d + c.out, runs);
    if (ours.wall < 0 || tool.wall < 0) {
      std::printf("%-10s %s failed\n", c.name, ours.wall < 0 ? "our reader" : decode[0].c_str());
      continue;
    }
    std::printf("%-10s %8.2f  %6.3f (%6.3f)    %6.3f (%6.3f)    %.2f\n", c.name,
                double(fs::file_size(file)) / 1e6, ours.wall, ours.cpu, tool.wall, tool.cpu, ours.wall / tool.wall);
  }
  fs::remove_all(dir);
  return 0;
}
