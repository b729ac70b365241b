/*
 * Holds the process-wide settings object and the pixel-budget checks that readers call before
 * decoding. Instance builds the settings once on the heap. ProcessorCoreCount caches a core count
 * read from the Linux sysfs topology files. The budget checks read MaxPixels from those settings;
 * on refusal they write the reason into the record's LoadError and set the progress abort flag, so
 * the caller sees both.
 */
#include "ieglobal.h"

#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

TIEGlobalSettings& TIEGlobalSettings::Instance() {
  // Initialised once, thread-safe; never destroyed, so that bitmaps freed
  // during static destruction can still read it.
  static TIEGlobalSettings* instance = new TIEGlobalSettings();
  return *instance;
}

namespace {

// Physical cores: distinct (package, core) pairs of the online processors.
int32_t CountCores() {
  // Hyperthreads of one core share a core_id and package id, so the set counts each core once. A
  // CPU whose files cannot be read is skipped. A sysconf failure returns -1 and ends the loop at
  // once.
  long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  std::set<std::pair<int, int>> cores;
  for (long cpu = 0; cpu < cpus && cpu < 4096; ++cpu) {
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::ifstream coreFile(base + "core_id"), packageFile(base + "physical_package_id");
    int core = -1, package = -1;
    if (!(coreFile >> core) || !(packageFile >> package)) continue;
    cores.emplace(package, core);
  }
  // With no topology read at all, fall back to the logical count, and to 1 when even that is
  // unknown.
  if (!cores.empty()) return static_cast<int32_t>(cores.size());
  unsigned logical = std::thread::hardware_concurrency();
  return logical > 0 ? static_cast<int32_t>(logical) : 1;
}

}  // namespace

int32_t TIEGlobalSettings::ProcessorCoreCount() const {
  // Function-local static, so the count runs on the first call only (thread-safe) and is shared by
  // every caller.
  static const int32_t count = CountCores();
  return count;
}

int64_t IEPhysicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<int64_t>(pages) * static_cast<int64_t>(pageSize);
}

namespace {

// Appended to both refusal texts so the user learns how to raise the budget.
const char kRaise[] = " (raise it with --max-pixels or MaxPixels in Options.ini)";

}  // namespace

std::string IEPictureBudgetText(int64_t width, int64_t height, int64_t budget) {
  int64_t pixels = 0;
  // An overflowing product is printed as "too many" rather than a wrapped number.
  const std::string count = IECheckedMul(width, height, pixels) ? std::to_string(pixels) : "too many";
  return std::to_string(width) + " x " + std::to_string(height) + " is " + count +
         " pixels, more than the budget of " + std::to_string(budget) + " pixels for one picture" + kRaise;
}

std::string IEFileBudgetText(int64_t frames, int64_t pixels, int64_t fileBytes, int64_t budget) {
  return "its " + std::to_string(frames) + (frames == 1 ? " frame comes to " : " frames come to ") +
         std::to_string(pixels) +
         " pixels, more than the budget of " + std::to_string(budget) + " pixels for a file of " +
         std::to_string(fileBytes) + " bytes" + kRaise;
}

bool IEPictureWithinBudget(int64_t width, int64_t height, TIOParams& params, TProgressRecord& progress,
                           int64_t share) {
  // A share of 0 or less counts as 1. With MaxPixels 2^28 and share 4 the budget is 67108864, so
  // 10000 x 8000 (80,000,000) is refused. A negative side fails IECheckedMul and is refused too.
  const int64_t budget = IEGlobalSettings().MaxPixels / (share > 1 ? share : 1);
  int64_t pixels = 0;
  if (IECheckedMul(width, height, pixels) && pixels <= budget) return true;
  params.LoadError = IEPictureBudgetText(width, height, budget);
  progress.Abort();
  return false;
}

bool IEFileWithinBudget(int64_t frames, int64_t pixels, int64_t fileBytes, TIOParams& params,
                        TProgressRecord& progress) {
  // A 1 MiB file gets 1048576 / 131072 = 8 pictures' worth, 8 x MaxPixels. A 100 KB file gets the
  // minimum of 4.
  const int64_t budget = IEFilePixelBudget(fileBytes, IEGlobalSettings().MaxPixels);
  if (pixels <= budget) return true;
  params.LoadError = IEFileBudgetText(frames, pixels, fileBytes, budget);
  progress.Abort();
  return false;
}
