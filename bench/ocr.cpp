// Searchable scans: seconds per A4 page at 300 dpi when the text of each
// page is read (English and Chinese), on one thread and on every thread, next
// to the same conversion without text recognition.
//
//   bench_ocr [pages]     (default 8)
//
// The page is drawn by tests/support/make-ocr-page.py --full (a page filled
// with text, as a scanned letter is); each conversion runs in a child process.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchjob.h"
#include "imagelist.h"

namespace fs = std::filesystem;

namespace {

TRun Convert(const std::vector<std::string>& pages, const std::string& out, int jobs, const std::string& languages) {
  return InChild([&] {
    std::vector<TImageEntry> entries;
    for (const std::string& p : pages) entries.push_back(MakeImageEntry(p, 0));
    TConvertOptions o;
    o.Jobs = jobs;
    o.MarginCm = 0;
    o.OcrLanguages = languages;
    TQuietHost host(out);
    const TConvertResult r = RunConvertJob(entries, o, host, TMessageTexts::English());
    return r.Status == csWritten && r.Pages == static_cast<int>(pages.size()) ? 0 : 1;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const fs::path dir = fs::temp_directory_path() / ("velmora-bench-ocr-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string page = (dir / "page.png").string();
  const std::string script = (fs::path(VELMORA_SOURCE_DIR) / "tests/support/make-ocr-page.py").string();
  if (std::system(("/usr/bin/python3 '" + script + "' '" + page + "' '" + (dir / "words.tsv").string() +
                   "' --full").c_str()) != 0) {
    std::fprintf(stderr, "cannot draw the page (python3-pil and fonts-noto-cjk needed)\n");
    return 1;
  }
  const std::vector<std::string> pages(static_cast<size_t>(count), page);
  const std::string out = (dir / "out.pdf").string();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::printf("%d pages of A4 at 300 dpi (2480 x 3508, about 360 words each), %u hardware threads\n", count,
              threads);
  struct {
    const char* label;
    int jobs;
    const char* languages;
  } runs[] = {
      {"no text recognition, 1 thread", 1, ""},
      {"eng+chi_sim, 1 thread", 1, "eng+chi_sim"},
      {"eng+chi_sim, all threads", 0, "eng+chi_sim"},
      {"eng, all threads", 0, "eng"},
  };
  for (const auto& run : runs) {
    const TRun r = Convert(pages, out, run.jobs, run.languages);
    if (!r.ok) {
      std::printf("%-32s failed\n", run.label);
      continue;
    }
    std::printf("%-32s %6.2f s/page (cpu %6.2f s/page)  peak %6.1f MiB\n", run.label, r.seconds / count,
                r.cpuSeconds / count, r.peakMiB);
  }
  fs::remove_all(dir);
  return 0;
}
