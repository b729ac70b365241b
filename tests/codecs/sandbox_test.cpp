// The decode helper as the load front uses it, with the test variant of the
// helper (velmora-decode-test), whose children crash, spin, eat memory,
// sleep, lie or try forbidden calls when a file says "VELMORA-TEST-<WORD>".
// A failing child fails its picture only, with the reason "the decoder
// failed", and leaves no process behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "iebitmap.h"
#include "ieformats.h"
#include "ieimageio.h"
#include "iesandbox.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DataPath;

// The test variant of the helper, found under the build directory given at compile time.
const std::string kTestHelper = std::string(VELMORA_BINARY_DIR) + "/src/decoder/velmora-decode-test";

// Processes whose parent is a child of ours: the helper's decode children.
int DecodeChildren() {
  // Maps each process id to its parent's id.
  std::map<long, long> parent;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* d = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(d->d_name, &end, 10);
      // Skips entries whose names aren't all digits.
      if (pid <= 0 || *end) continue;
      std::ifstream stat("/proc/" + std::string(d->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name in parentheses may itself contain spaces or ')', so the parse starts from
      // the last ')'. The state letter is 2 bytes after it and the parent id starts 4 bytes after
      // it.
      const size_t close = line.rfind(')');
      if (close == std::string::npos || close + 4 >= line.size()) continue;
      // Zombies have ended and are only waiting to be reaped, so they don't count.
      if (line[close + 2] == 'Z') continue;
      parent[pid] = std::strtol(line.c_str() + close + 4, nullptr, 10);
    }
    ::closedir(proc);
  }
  int n = 0;
  // Counts the grandchildren of this process. If this test is 100, the helper 200 with parent 100,
  // and a decode child 300 with parent 200, then 300 is counted.
  for (const auto& [pid, ppid] : parent) {
    const auto up = parent.find(ppid);
    if (up != parent.end() && up->second == ::getpid()) ++n;
  }
  return n;
}

// Waits a little for ended children to go.
int DecodeChildrenAfterAWhile(int atMost = 0) {
  // Polls up to 100 times, 50 ms apart (about 5 s), then counts once more. The result can still be
  // above atMost.
  for (int i = 0; i < 100 && DecodeChildren() > atMost; ++i) std::this_thread::sleep_for(50ms);
  return DecodeChildren();
}

struct TLoad {
  bool ok = false;
  std::string reason;
  double seconds = 0;
  TIOParams params;
};

// Loads one frame and times the whole read. A success must also leave a non-empty bitmap.
TLoad Load(const std::string& path, int index = 0) {
  TIEBitmap bitmap;
  TLoad r;
  r.params.SetImageIndex(index);
  const auto start = std::chrono::steady_clock::now();
  r.ok = bitmap.Read(path, &r.params);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.reason = r.params.LoadError;
  if (r.ok) {
    EXPECT_FALSE(bitmap.IsEmpty());
  }
  return r;
}

class Sandbox : public ::testing::Test {
protected:
  // Points the front at the test helper and stops any running helper. Limits are then 1 GiB of
  // address space, 2 processor seconds and 30 wall seconds.
  void SetUp() override {
    ::setenv("VELMORA_DECODE_HELPER", kTestHelper.c_str(), 1);
    IESandboxStopHelper();
    SetLimits(int64_t(1) << 30, 2, 30);
  }
  void TearDown() override {
    ::unsetenv("VELMORA_DECODE_HELPER");
    IESandboxStopHelper();
    // Passing nullptr drops the override.
    IESandboxOverrideLimits(nullptr);
  }
  static void SetLimits(int64_t addressSpace, int64_t cpu, int64_t wall) {
    TIESandboxLimits l;
    l.AddressSpace = addressSpace;
    l.CpuSeconds = cpu;
    l.WallSeconds = wall;
    IESandboxOverrideLimits(&l);
  }
  // A file of the type its name says whose content tells the test child
  // what to do.
  std::string Fixture(const std::string& word, const std::string& name) {
    const std::string path = dir_.File(name);
    const std::string text = "VELMORA-TEST-" + word + "\n";
    testsupport::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(Sandbox, AFailingChildFailsItsPictureOnly) {
  const std::string good = DataPath("heif/rotated-irot-exif6.heic");
  struct Case {
    const char* name;
    const char* word;
    const char* file;
    int64_t wallSeconds;
  } cases[] = {
      {"crash", "CRASH", "a.heic", 30},
      {"processor time", "SPIN", "b.webp", 30},
      {"address space", "HOG", "c.jxl", 30},
      {"wall clock", "SLEEP", "d.jp2", 2},
      {"malformed answer", "LIE", "e.dcm", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only SLEEP gets a 2-second wall limit. The others keep 30, so SPIN must be ended by the
    // 2-second processor limit.
    SetLimits(int64_t(1) << 30, 2, c.wallSeconds);
    const TLoad bad = Load(Fixture(c.word, c.file));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.reason, kIEDecoderFailed);
    // The processor limit, not the wall clock, ends a spinning child.
    if (c.wallSeconds > 2) {
      // Well under the 30-second wall limit, so the wall clock didn't end these.
      EXPECT_LT(bad.seconds, 20);
    }
    EXPECT_EQ(DecodeChildrenAfterAWhile(), 0);
    // The helper itself lives on.
    const TLoad next = Load(good);
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.reason, "");
  }
}

TEST_F(Sandbox, TheChildCannotOpenConnectOrRun) {
  // The SYSCALLS child reports the outcome of each call through Comments, and the load itself
  // succeeds. Each listed call must have been refused with EPERM.
  const TLoad r = Load(Fixture("SYSCALLS", "s.heic"));
  ASSERT_TRUE(r.ok) << r.reason;
  const std::string refused = std::to_string(EPERM);
  const std::vector<std::string> expected = {"open=" + refused,   "openat=" + refused, "socket=" + refused,
                                             "execve=" + refused, "fork=" + refused,   "thread=0"};
  EXPECT_EQ(r.params.Comments, expected);
}

TEST_F(Sandbox, CancellingEndsTheChild) {
  // Both limits are 60 s, so finishing under 10 s means the cancel ended the load.
  SetLimits(int64_t(1) << 30, 60, 60);
  const std::string path = Fixture("SLEEP", "z.webp");
  TIEBitmap bitmap;
  TIEImageIO io(&bitmap);
  std::atomic<bool> started{false};
  std::thread cancel([&] {
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(300ms);
    io.SetLoadAborted(true);
  });
  started = true;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = io.LoadFile(path);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cancel.join();
  EXPECT_FALSE(ok);
  EXPECT_LT(seconds, 10);
  // An empty LoadError is what tells a cancel from a failure.
  EXPECT_EQ(io.Params().LoadError, "");  // cancelled, not failed
  EXPECT_EQ(DecodeChildrenAfterAWhile(), 0);
}

TEST_F(Sandbox, WithoutAHelperTheLoadFailsWithItsReason) {
  ::setenv("VELMORA_DECODE_HELPER", "/nonexistent/velmora-decode", 1);
  // Stops the running helper so that the next load looks for the missing path.
  IESandboxStopHelper();
  const std::string good = DataPath("heif/rotated-irot-exif6.heic");
  const TLoad r = Load(good);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, kIEHelperMissing);
  EXPECT_EQ(CountFileFrames(good), 1);  // an entry that can say why it fails
  // Our own readers need no helper.
  const std::string png = dir_.File("p.bmp");
  // A 3x2 BMP in a single colour, decoded in this process.
  testsupport::WriteFileBytes(png, testsupport::Bmp24(3, 2, [](int, int) { return std::array<uint8_t, 3>{1, 2, 3}; }));
  EXPECT_TRUE(Load(png).ok);
}

TEST_F(Sandbox, FramesOfAnAnimationShareOneChild) {
  if (!testsupport::HaveTool("img2webp") || !testsupport::HaveTool("/usr/bin/convert"))
    GTEST_SKIP() << "img2webp or ImageMagick not installed";
  std::string frames;
  // Three 16x12 frames, filled with red values 0, 80 and 160.
  for (int i = 0; i < 3; ++i) {
    const std::string png = dir_.File("f" + std::to_string(i) + ".png");
    ASSERT_EQ(testsupport::RunCommand("/usr/bin/convert -size 16x12 xc:'rgb(" + std::to_string(80 * i) +
                                      ",0,0)' " + testsupport::Quote(png))
                  .exitCode,
              0);
    frames += " " + testsupport::Quote(png);
  }
  const std::string anim = dir_.File("anim.webp");
  ASSERT_EQ(testsupport::RunCommand("img2webp -lossless" + frames + " -o " + testsupport::Quote(anim)).exitCode, 0);
  ASSERT_EQ(CountFileFrames(anim), 3);
  EXPECT_TRUE(Load(anim, 0).ok);
  // After frame 0 the child is kept, because frames 1 and 2 may follow.
  EXPECT_EQ(DecodeChildrenAfterAWhile(1), 1);  // kept for frame 1
  EXPECT_TRUE(Load(anim, 1).ok);
  EXPECT_EQ(DecodeChildrenAfterAWhile(1), 1);
  EXPECT_TRUE(Load(anim, 2).ok);  // the last: nothing to keep it for
  EXPECT_EQ(DecodeChildrenAfterAWhile(), 0);
  EXPECT_TRUE(Load(anim, 0).ok);
  EXPECT_EQ(DecodeChildrenAfterAWhile(1), 1);
  // Another file ends the kept child.
  EXPECT_TRUE(Load(DataPath("heif/rotated-irot-exif6.heic")).ok);
  EXPECT_EQ(DecodeChildrenAfterAWhile(), 0);
}

TEST_F(Sandbox, ThreadsDecodeAtOnce) {
  const std::string good = DataPath("heif/rotated-irot-exif6.heic");
  const TLoad reference = Load(good);
  ASSERT_TRUE(reference.ok);
  std::atomic<int> loaded{0};
  std::vector<std::thread> workers;
  // Four threads make five loads each, 20 in all, at the same time, and every one must succeed.
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (Load(good).ok) ++loaded;
    });
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(loaded, 20);
}

}  // namespace
