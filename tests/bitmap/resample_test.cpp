/*
 * Checks the bitmap resampler byte for byte against a plain reference written here in doubles and
 * 64-bit sums, for every filter from rfTriangle to rfLinear, four pixel formats and SIMD on and
 * off. Further checks require banded threads, segmented memory and file-backed storage to give the
 * same bytes as a single in-memory pass. Sources are seeded noise from TNoise through FillNoise,
 * and Pixels reduces a bitmap to its meaningful row bytes so that pad bits never affect a
 * comparison. The ResampleTest fixture puts the global settings back after each test, because
 * several tests change thread limits, memory limits or the SIMD switch. The remaining tests pin
 * down result formats, final-size rules, edge cases, projection filters and progress reporting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "iebitmap.h"
#include "ieglobal.h"
#include "ieresample.h"

namespace {

// Deterministic noise: every value from 0 to 255 and hard edges, so kernel
// lobes overshoot both ways.
struct TNoise {
  uint32_t state;
  // An odd multiplier spreads nearby seeds apart, and the +1 keeps seed 0 from starting at state
  // 0.
  explicit TNoise(uint32_t seed) : state(seed * 2654435761u + 1) {}
  uint8_t Next() {
    // This is a linear congruential step modulo 2^32 through unsigned wrap-around; the top byte is
    // returned because the low bits of such a generator repeat with short periods.
    state = state * 1664525u + 1013904223u;
    return uint8_t(state >> 24);
  }
};

void FillNoise(TIEBitmap& b, uint32_t seed) {
  TNoise n(seed);
  // These are the bytes that hold pixels, rounded up: 33 pixels at 1 bit give 5 and 300 pixels at
  // 16 bits give 600. Row padding after them is left as allocated.
  const int64_t bytes = (int64_t(b.Width()) * b.BitCount() + 7) / 8;
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* row = b.Scanline(y);
    for (int64_t x = 0; x < bytes; ++x) row[x] = n.Next();
  }
}

// The caller owns the result; the same seed builds identical bitmaps, which the threading and
// storage tests rely on.
std::unique_ptr<TIEBitmap> Noise(int w, int h, TIEPixelFormat format, uint32_t seed = 1) {
  auto b = std::make_unique<TIEBitmap>(w, h, format);
  FillNoise(*b, seed);
  return b;
}

// The meaningful bytes of every row (pad bits of 1-bit rows masked off).
std::vector<uint8_t> Pixels(TIEBitmap& b) {
  std::vector<uint8_t> out;
  const int64_t bits = int64_t(b.Width()) * b.BitCount();
  const int64_t bytes = (bits + 7) / 8;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.Scanline(y);
    out.insert(out.end(), row, row + bytes);
    // This masks the last partial byte. 33 1-bit pixels leave 1 bit, so the mask is 0xFF << 7 cut
    // to 0x80, keeping only the first pixel bit, since pixels sit most significant bit first.
    if (bits % 8) out.back() &= uint8_t(0xFF << (8 - bits % 8));
  }
  return out;
}

// A straightforward rendering of the kernel resampler: double kernels,
// contributor lists of (index, weight) without any folding, 64-bit sums. The
// production code folds, packs and vectorises; both must give the same bytes.
namespace ref {

// The x == 0 case avoids 0/0; everywhere else this is the normalised sinc.
double Sinc(double x) { return x == 0 ? 1 : std::sin(M_PI * x) / (M_PI * x); }

double Kernel(TResampleFilter f, double x) {
  const double a = std::fabs(x);
  switch (f) {
    case rfTriangle:
      return a < 1 ? 1 - a : 0;
    case rfHermite:
      return a < 1 ? 2 * a * a * a - 3 * a * a + 1 : 0;
    case rfBell:
      return a < 0.5 ? 0.75 - a * a : a < 1.5 ? 0.5 * (a - 1.5) * (a - 1.5) : 0;
    case rfBSpline:
      return a < 1 ? a * a * a / 2 - a * a + 2.0 / 3 : a < 2 ? (2 - a) * (2 - a) * (2 - a) / 6 : 0;
    case rfLanczos3:
      return a < 3 ? Sinc(x) * Sinc(x / 3) : 0;
    case rfMitchell:
      return a < 1   ? (7 * a * a * a - 12 * a * a + 16.0 / 3) / 6
             : a < 2 ? (-7.0 / 3 * a * a * a + 12 * a * a - 20 * a + 32.0 / 3) / 6
                     : 0;
    // The interval is half-open, so a point exactly halfway between two pixels goes to only one of
    // them.
    case rfNearest:
      return x > -0.5 && x <= 0.5 ? 1 : 0;
    case rfLinear:
      return x >= 0 && x < 1 ? 1 - x : x >= -1 && x < 0 ? 1 + x : 0;
    // Filters without a kernel here weigh every tap zero.
    default:
      return 0;
  }
}

// This is the radius outside which Kernel returns 0; the default of 1 covers the triangle,
// Hermite, nearest and linear kernels.
double Support(TResampleFilter f) {
  switch (f) {
    case rfBell:
      return 1.5;
    case rfBSpline:
    case rfMitchell:
      return 2;
    case rfLanczos3:
      return 3;
    default:
      return 1;
  }
}

struct Entry {
  int index;
  // The weight is in 256ths and can be negative for Lanczos and Mitchell lobes.
  int64_t weight;
};

// Builds the source indices and weights of one axis for each target index. With neither side 1 the
// ends are aligned: 17 to 50 gives scale 49/16, so target 49 sits on source 16. With a side of 1
// the plain ratio is used, so 2 to 1 gives scale 0.5 with target 0 centred on source 0.
std::vector<std::vector<Entry>> Lists(int src, int dst, TResampleFilter filter) {
  const double s = Support(filter);
  const double scale = (src == 1 || dst == 1) ? double(dst) / src : double(dst - 1) / (src - 1);
  std::vector<std::vector<Entry>> lists(dst);
  for (int i = 0; i < dst; ++i) {
    const double c = i / scale;
    // When shrinking, the kernel is stretched by 1/scale and its weights are divided by the same
    // factor, so a list still sums to about 256.
    const double width = scale < 1 ? s / scale : s, f = scale < 1 ? 1 / scale : 1;
    double peak = 0;
    // The second pass runs only if the first left the list empty.
    for (int pass = 0; pass < 2 && lists[i].empty(); ++pass) {
      // A zero peak means the kernel was zero over the whole window, so there is nothing to
      // rescale and the list stays empty.
      if (pass == 1 && peak == 0) break;
      for (int64_t j = int64_t(std::floor(c - width)); j <= int64_t(std::ceil(c + width)); ++j) {
        const double k = scale < 1 ? Kernel(filter, (c - j) / f) : Kernel(filter, c - j);
        peak = std::max(peak, std::fabs(k));
        // Second pass: the list rounded to nothing; keep the kernel's shape.
        const double w = pass == 0 ? std::nearbyint(scale < 1 ? k * 256 / f : k * 256)
                                   : std::nearbyint(k * 256 / peak);
        if (w == 0) continue;
        // Taps past an edge are reflected without repeating the edge pixel: with src = 8, j = -1
        // reads 1 and j = 8 reads 7. The clamp then catches reflections that are still out of
        // range, as j = -3 with src = 2 reflects to 3 and becomes 1.
        int64_t idx = j < 0 ? -j : j >= src ? 2 * int64_t(src) - 1 - j : j;
        idx = std::clamp<int64_t>(idx, 0, src - 1);
        lists[i].push_back({int(idx), int64_t(w)});
      }
    }
  }
  return lists;
}

// Divides by the list's total weight when that is nonzero. A zero total, from lobes cancelling,
// falls back to a fixed 8-bit shift in one of two ways chosen by divideBy256. The result is
// clamped to 0..maxValue, so Lanczos overshoot on noise saturates instead of wrapping.
int64_t Finish(int64_t sum, int64_t total, bool divideBy256, int64_t maxValue) {
  int64_t v = total != 0 ? sum / total : divideBy256 ? sum / 256 : int64_t(uint32_t(sum) >> 8);
  return std::clamp<int64_t>(v, 0, maxValue);
}

// samples: h rows of w * c values.
std::vector<int64_t> Resample(const std::vector<int64_t>& in, int w, int h, int c, int W, int H,
                              TResampleFilter filter, bool colour, int64_t maxValue) {
  // The filter is separable: the horizontal lists map w to W and the vertical ones h to H, and
  // each set is built once and reused for every row or column.
  const auto hl = Lists(w, W, filter), vl = Lists(h, H, filter);
  // mid holds the W x h horizontal result, already rounded and clamped per value, and the vertical
  // pass reads only from it.
  std::vector<int64_t> mid(size_t(W) * h * c), out(size_t(W) * H * c);
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < W; ++i)
      for (int ch = 0; ch < c; ++ch) {
        int64_t sum = 0, total = 0;
        for (const Entry& e : hl[i]) {
          sum += e.weight * in[(size_t(y) * w + e.index) * c + ch];
          total += e.weight;
        }
        // Only the horizontal pass passes the colour flag, so divideBy256 can apply to
        // three-channel sources there and never in the vertical pass.
        mid[(size_t(y) * W + i) * c + ch] = Finish(sum, total, colour, maxValue);
      }
  for (int r = 0; r < H; ++r)
    for (int i = 0; i < W; ++i)
      for (int ch = 0; ch < c; ++ch) {
        int64_t sum = 0, total = 0;
        for (const Entry& e : vl[r]) {
          sum += e.weight * mid[(size_t(e.index) * W + i) * c + ch];
          total += e.weight;
        }
        out[(size_t(r) * W + i) * c + ch] = Finish(sum, total, false, maxValue);
      }
  return out;
}

// The expected bytes of Resample(W, H, filter) on b (kernel filters).
std::vector<uint8_t> Expected(TIEBitmap& b, int W, int H, TResampleFilter filter) {
  const int w = b.Width(), h = b.Height();
  const TIEPixelFormat f = b.PixelFormat();
  // Only ie24RGB is read as three channels; ie8g, ie1g and ie16g count as one.
  const int c = f == ie24RGB ? 3 : 1;
  const bool words = f == ie16g;
  std::vector<int64_t> in;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = b.Scanline(y);
    for (int x = 0; x < w * c; ++x) {
      // 1-bit samples become 0 or 255, read most significant bit first. 16-bit samples are
      // little-endian words, and that is why maxValue is 65535 for them.
      if (f == ie1g)
        in.push_back((row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0);
      else if (words)
        in.push_back(row[2 * x] | (row[2 * x + 1] << 8));
      else
        in.push_back(row[x]);
    }
  }
  const auto out = Resample(in, w, h, c, W, H, filter, c == 3, words ? 65535 : 255);
  std::vector<uint8_t> bytes;
  for (int64_t v : out) {
    // A resampled 1-bit bitmap comes back as ie24RGB, so each gray value is written three times;
    // 16-bit values go back low byte first.
    if (f == ie1g)
      bytes.insert(bytes.end(), 3, uint8_t(v));  // gray as ie24RGB
    else if (words)
      bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)});
    else
      bytes.push_back(uint8_t(v));
  }
  return bytes;
}

}  // namespace ref

// Puts the global resampler settings back after a test changes them.
class ResampleTest : public ::testing::Test {
 protected:
  // Writes set values for every setting except the memory threshold override, which is restored
  // from the value captured when the fixture was built.
  void TearDown() override {
    TIEGlobalSettings& g = IEGlobalSettings();
    g.MinPixelsForThreads = 65536;
    g.MaxThreadCount = 4;
    g.ResampleFallbackFilter = rfFastLinear;
    g.MemoryThresholdOverride = savedThreshold_;
    g.MaxMemoryBlock = -1;
    IEResampleSetSimd(true);
  }
  // Captured when the fixture is constructed, before the test body can change it.
  const int64_t savedThreshold_ = IEGlobalSettings().MemoryThresholdOverride;
};

// Names the format in failure messages; formats without a case print as other.
const char* FormatName(TIEPixelFormat f) {
  switch (f) {
    case ie1g:
      return "ie1g";
    case ie8g:
      return "ie8g";
    case ie16g:
      return "ie16g";
    case ie24RGB:
      return "ie24RGB";
    default:
      return "other";
  }
}

// Runs every combination of SIMD switch, size, format and filter from rfTriangle through rfLinear.
// The seed mixes filter and width, so each combination sees different noise. The 1500 to 2 case
// drives Lists into its second, peak-relative pass.
TEST_F(ResampleTest, KernelFiltersMatchTheReferenceByteForByte) {
  struct Case {
    int w, h, W, H;
  } sizes[] = {
      {123, 77, 40, 29},  // shrink both ways
      {17, 13, 50, 41},   // enlarge both ways
      {64, 9, 21, 30},    // shrink across, enlarge down
      {2, 2, 1, 1},       // both sides to one pixel
      {1, 5, 7, 3},       // one column
      {300, 7, 1, 1},     // weights of a few 256ths
      {1500, 3, 2, 2},    // every weight rounds to zero
      {40, 1, 97, 1},     // a single row
  };
  const TIEPixelFormat formats[] = {ie24RGB, ie8g, ie1g, ie16g};
  for (bool simd : {true, false}) {
    IEResampleSetSimd(simd);
    for (const Case& s : sizes)
      for (TIEPixelFormat format : formats)
        for (int f = rfTriangle; f <= rfLinear; ++f) {
          const TResampleFilter filter = TResampleFilter(f);
          auto b = Noise(s.w, s.h, format, uint32_t(f * 7 + s.w));
          const std::vector<uint8_t> expected = ref::Expected(*b, s.W, s.H, filter);
          ASSERT_TRUE(b->Resample(s.W, s.H, filter));
          const std::string where = std::string(FormatName(format)) + " " + std::to_string(s.w) +
                                    "x" + std::to_string(s.h) + " -> " + std::to_string(s.W) + "x" +
                                    std::to_string(s.H) + " filter " + std::to_string(f) +
                                    (simd ? " simd" : " plain");
          ASSERT_EQ(b->Width(), s.W) << where;
          ASSERT_EQ(b->Height(), s.H) << where;
          // 1-bit sources come back as ie24RGB, while the other three formats are kept.
          ASSERT_EQ(b->PixelFormat(), format == ie1g ? ie24RGB : format) << where;
          ASSERT_EQ(Pixels(*b), expected) << where;
        }
  }
}

// Four threads must give the same Lanczos bytes as one thread for each format, with SIMD on and
// off. The row counts include ones such as 403 that do not split evenly into four bands.
TEST_F(ResampleTest, ThreadedHorizontalPassGivesTheSameBytes) {
  struct Case {
    const char* name;
    TIEPixelFormat format;
    int w, h, W, H;
  } cases[] = {
      {"colour shrink, rows not a multiple of the bands", ie24RGB, 611, 403, 163, 109},
      {"colour enlarge", ie24RGB, 257, 255, 600, 301},
      {"gray", ie8g, 500, 333, 171, 90},
      {"1-bit", ie1g, 700, 301, 233, 100},
      {"16-bit gray", ie16g, 300, 250, 77, 400},
  };
  for (const Case& c : cases) {
    for (bool simd : {true, false}) {
      IEResampleSetSimd(simd);
      auto source = Noise(c.w, c.h, c.format, 99);
      TIEBitmap single, banded;
      TIEResampleOptions one, four;
      one.Threads = 1;
      four.Threads = 4;
      IEResample(*source, single, c.W, c.H, rfLanczos3, one);
      IEResample(*source, banded, c.W, c.H, rfLanczos3, four);
      EXPECT_EQ(Pixels(single), Pixels(banded)) << c.name << (simd ? " simd" : " plain");
    }
  }

  // Through the front, with the thread settings deciding.
  TIEGlobalSettings& g = IEGlobalSettings();
  // 800 x 600 = 480000 pixels is over the 65536 that TearDown writes back, so only MaxThreadCount
  // and the core count limit the threads; the one-thread and multi-thread paths must agree.
  auto a = Noise(800, 600, ie24RGB, 5), b = Noise(800, 600, ie24RGB, 5);
  g.MaxThreadCount = 1;
  EXPECT_EQ(IEResampleThreadCount(*a), 1);
  ASSERT_TRUE(a->Resample(1076 / 2, 718 / 2, rfLanczos3));
  g.MaxThreadCount = 4;
  EXPECT_EQ(IEResampleThreadCount(*b), std::min(4, g.ProcessorCoreCount()));
  ASSERT_TRUE(b->Resample(1076 / 2, 718 / 2, rfLanczos3));
  EXPECT_EQ(Pixels(*a), Pixels(*b));
}

TEST_F(ResampleTest, ThreadCountFollowsSizeAndStorage) {
  TIEGlobalSettings& g = IEGlobalSettings();
  // 255 x 256 = 65280 pixels falls below 65536 and gets one thread, while 256 x 256 = 65536
  // reaches the threshold, so reaching it exactly is enough.
  TIEBitmap small(255, 256, ie24RGB), large(256, 256, ie24RGB);
  EXPECT_EQ(IEResampleThreadCount(small), 1);  // 65,280 pixels
  EXPECT_EQ(IEResampleThreadCount(large), std::min(4, g.ProcessorCoreCount()));
  // With the threshold at 0 even the small bitmap is split, up to the new cap of 3.
  g.MinPixelsForThreads = 0;
  g.MaxThreadCount = 3;
  EXPECT_EQ(IEResampleThreadCount(small), std::min(3, g.ProcessorCoreCount()));

  // A memory threshold of 0 puts the pixels in a file, and such a bitmap gets one thread even with
  // the threshold at 0 and a cap of 3.
  TIEBitmap onFile;
  onFile.SetMemoryThreshold(0);
  ASSERT_TRUE(onFile.Allocate(403, 301, ie24RGB));
  ASSERT_EQ(onFile.Location(), ieFile);
  EXPECT_EQ(IEResampleThreadCount(onFile), 1);
}

TEST_F(ResampleTest, EveryStorageGivesTheSameBytes) {
  // Widths whose rows have no pad bytes, so that a read past a row's end
  // leaves a segment and the address sanitizer sees it.
  struct Case {
    const char* name;
    TIEPixelFormat format;
    int w, h, W, H;
  } cases[] = {
      {"colour shrink", ie24RGB, 124, 40, 37, 13},
      {"colour enlarge", ie24RGB, 40, 12, 131, 50},
      {"gray shrink", ie8g, 124, 40, 37, 13},
      {"gray enlarge", ie8g, 40, 12, 131, 50},
  };
  TIEGlobalSettings& g = IEGlobalSettings();
  for (const Case& c : cases) {
    auto inMemory = Noise(c.w, c.h, c.format, 17);
    TIEBitmap expected;
    IEResample(*inMemory, expected, c.W, c.H, rfLanczos3);

    // A block limit one byte short of the whole image forces the rows into more than one segment.
    // Resetting it to -1 straight after keeps every other bitmap unsegmented.
    g.MaxMemoryBlock = inMemory->RowLen() * c.h - 1;
    TIEBitmap segmented(c.w, c.h, c.format);
    g.MaxMemoryBlock = -1;
    ASSERT_GT(segmented.SegmentCount(), 1) << c.name;
    // Uses the same seed as inMemory, so all three sources hold identical bytes, which the loop
    // asserts before resampling.
    FillNoise(segmented, 17);

    TIEBitmap onFile;
    onFile.SetMemoryThreshold(0);
    ASSERT_TRUE(onFile.Allocate(c.w, c.h, c.format));
    ASSERT_EQ(onFile.Location(), ieFile);
    FillNoise(onFile, 17);
    onFile.FlushRows();

    for (TIEBitmap* source : {&segmented, &onFile}) {
      ASSERT_EQ(Pixels(*source), Pixels(*inMemory)) << c.name;
      TIEBitmap target;
      TIEResampleOptions four;
      four.Threads = 4;  // one thread all the same for the file-stored source
      IEResample(*source, target, c.W, c.H, rfLanczos3, four);
      EXPECT_EQ(Pixels(target), Pixels(expected)) << c.name;
    }
    // Resampling the file-backed bitmap in place must give the same bytes as well.
    ASSERT_TRUE(onFile.Resample(c.W, c.H, rfLanczos3));
    EXPECT_EQ(Pixels(onFile), Pixels(expected)) << c.name;
  }
}

TEST_F(ResampleTest, TwoByTwoToOnePixelUsesMirroredLanczosWeights) {
  // Weights of the single column (and row): source 0 gets 128 - 17 + 3 =
  // 114, source 1 gets 78 + 78 - 17 + 3 = 142 of 256.
  TIEBitmap b(2, 2, ie8g);
  b.Scanline(0)[0] = 0;
  b.Scanline(0)[1] = 255;
  b.Scanline(1)[0] = 255;
  b.Scanline(1)[1] = 255;
  // With one target pixel the scale is 1/2, so the Lanczos window widens to plus or minus 6 source
  // pixels and the weights halve. The centre tap gets 128, and the two 1-away taps get 78 each,
  // both landing on source 1 after reflection. The 3-away lobes of -17 reflect to one source each,
  // and the 5-away taps of 3 do the same after clamping.
  ASSERT_TRUE(b.Resample(1, 1, rfLanczos3));
  // Top row: 142 * 255 div 256 = 141; then (114 * 141 + 142 * 255) div 256.
  EXPECT_EQ(b.Scanline(0)[0], 204);
}

TEST_F(ResampleTest, EdgeCases) {
  // Same size: untouched, even 1-bit.
  {
    auto b = Noise(33, 7, ie1g, 3);
    const auto before = Pixels(*b);
    // Equal sizes leave the bitmap as it is, without the 1-bit to ie24RGB change that a real
    // resize makes.
    ASSERT_TRUE(b->Resample(33, 7, rfLanczos3));
    EXPECT_EQ(b->PixelFormat(), ie1g);
    EXPECT_EQ(Pixels(*b), before);
  }

  // One pixel to any size: uniform, in the result format.
  struct OnePixel {
    const char* name;
    TIEPixelFormat format;
    TResampleFilter filter;
    TIEPixelFormat result;
    std::vector<uint8_t> pixel;  // result bytes of every pixel
  } singles[] = {
      {"colour lanczos", ie24RGB, rfLanczos3, ie24RGB, {10, 200, 77}},
      {"gray mitchell", ie8g, rfMitchell, ie8g, {0x5A}},
      {"1-bit white lanczos", ie1g, rfLanczos3, ie24RGB, {255, 255, 255}},
      {"palette triangle", ie8p, rfTriangle, ie24RGB, {30, 20, 10}},
      {"colour none", ie24RGB, rfNone, ie24RGB, {10, 200, 77}},
  };
  for (const OnePixel& c : singles) {
    TIEBitmap b(1, 1, c.format);
    uint8_t* p = b.Scanline(0);
    switch (c.format) {
      case ie24RGB:
        std::memcpy(p, c.pixel.data(), 3);
        break;
      case ie8g:
        p[0] = c.pixel[0];
        break;
      case ie1g:
        // 0x80 sets the first pixel bit, a white pixel, which must come back as 255, 255, 255.
        p[0] = 0x80;
        break;
      default:
        // Palette index 4 points at 30, 20, 10, so the ie8p source must become ie24RGB holding
        // that colour.
        b.SetPaletteEntry(4, TRGB{30, 20, 10});
        p[0] = 4;
    }
    ASSERT_TRUE(b.Resample(9, 5, c.filter)) << c.name;
    ASSERT_EQ(b.PixelFormat(), c.result) << c.name;
    std::vector<uint8_t> expected;
    // Every one of the 9 x 5 target pixels must equal the single source pixel, whatever the
    // filter.
    for (int i = 0; i < 9 * 5; ++i) expected.insert(expected.end(), c.pixel.begin(), c.pixel.end());
    EXPECT_EQ(Pixels(b), expected) << c.name;
  }

  // Enlarged 1-bit comes back as gray ie24RGB.
  {
    auto b = Noise(20, 11, ie1g, 8);
    ASSERT_TRUE(b->Resample(53, 31, rfLanczos3));
    ASSERT_EQ(b->PixelFormat(), ie24RGB);
    bool grays = false;
    for (int y = 0; y < b->Height(); ++y)
      for (int x = 0; x < b->Width(); ++x) {
        const uint8_t* p = b->Scanline(y) + 3 * x;
        ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;
        // At least one value strictly between black and white must appear, so the result is more
        // than the 1-bit picture spread over three channels.
        grays = grays || (p[0] != 0 && p[0] != 255);
      }
    EXPECT_TRUE(grays);
  }

  // Result formats by source format.
  struct Formats {
    TIEPixelFormat source;
    TResampleFilter filter;
    TIEPixelFormat result;
  } formats[] = {
      {ie8p, rfLanczos3, ie24RGB},   {ie8g, rfLanczos3, ie8g},       {ie16g, rfLanczos3, ie16g},
      {ieCMYK, rfLanczos3, ie24RGB}, {ie32RGB, rfLanczos3, ie24RGB}, {ieRGB48, rfLanczos3, ie24RGB},
      {ie32f, rfTriangle, ie24RGB},  {ieCIELab, rfHermite, ie24RGB}, {ie8p, rfNone, ie8p},
      {ie1g, rfNone, ie1g},          {ie1g, rfProjectBW, ie1g},      {ie1g, rfProjectWB, ie1g},
      {ie1g, rfBilinear, ie24RGB},   {ieRGB48, rfBicubic, ieRGB48},  {ie8p, rfBilinear, ie24RGB},
      {ie16g, rfFastLinear, ie16g},  {ie24RGB, rfWICFant, ie24RGB},  {ie8g, rfProjectWB, ie8g},
  };
  for (const Formats& c : formats) {
    auto b = Noise(30, 20, c.source, 4);
    // A uniform 0.5 replaces the noise, so the float source holds ordinary values rather than
    // arbitrary bit patterns.
    if (c.source == ie32f) b->Fill(0.5);
    ASSERT_TRUE(b->Resample(13, 41, c.filter));
    EXPECT_EQ(b->PixelFormat(), c.result) << int(c.source) << " filter " << int(c.filter);
    // IEResampleResultFormat must predict the format that Resample produces, for kernel and
    // non-kernel filters alike.
    EXPECT_EQ(IEResampleResultFormat(c.source, c.filter), c.result);
    EXPECT_EQ(b->Width(), 13);
    EXPECT_EQ(b->Height(), 41);
  }

  // The alpha channel follows at the new size and keeps its Full flag.
  {
    auto b = Noise(40, 30, ie24RGB, 6);
    TIEBitmap* alpha = b->AlphaChannel();
    // The alpha channel gets noise and a cleared Full flag; a separate copy resampled on its own
    // supplies the bytes the attached channel must match.
    FillNoise(*alpha, 7);
    alpha->SetFull(false);
    TIEBitmap alphaAlone;
    alphaAlone.Assign(alpha);
    ASSERT_TRUE(alphaAlone.Resample(17, 60, rfLanczos3));
    ASSERT_TRUE(b->Resample(17, 60, rfLanczos3));
    ASSERT_TRUE(b->HasAlphaChannel());
    TIEBitmap* scaled = b->AlphaChannelOrNull();
    EXPECT_EQ(scaled->Width(), 17);
    EXPECT_EQ(scaled->Height(), 60);
    EXPECT_EQ(scaled->PixelFormat(), ie8g);
    EXPECT_FALSE(scaled->Full());
    EXPECT_EQ(Pixels(*scaled), Pixels(alphaAlone));

    auto opaque = Noise(40, 30, ie8g, 6);
    // A fill of 255 marks the channel Full, and an rfNone resample must keep that flag.
    opaque->AlphaChannel()->Fill(255);
    ASSERT_TRUE(opaque->AlphaChannel()->Full());
    ASSERT_TRUE(opaque->Resample(90, 10, rfNone));
    EXPECT_TRUE(opaque->AlphaChannelOrNull()->Full());
    EXPECT_EQ(opaque->AlphaChannelOrNull()->Width(), 90);
  }

  // Lanczos lobes over a hard edge are clamped, never wrapped around.
  {
    // Enlarging 8 to 64 gives scale 63/7 = 9, so the edge between sources 3 and 4 lands near
    // target 31.5. Pixels well clear of it must stay near black or white despite Lanczos ringing,
    // and the two ends must be exactly 0 and 255.
    TIEBitmap b(8, 1, ie8g);
    for (int x = 0; x < 8; ++x) b.Scanline(0)[x] = x < 4 ? 0 : 255;
    ASSERT_TRUE(b.Resample(64, 1, rfLanczos3));
    const uint8_t* row = b.Scanline(0);
    for (int x = 0; x < 64; ++x) {
      if (x < 24) {
        EXPECT_LT(row[x], 40) << x;
      }
      if (x >= 40) {
        EXPECT_GT(row[x], 215) << x;
      }
    }
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(row[63], 255);
  }

  // Empty bitmaps stay empty.
  {
    TIEBitmap b;
    // An empty bitmap has nothing to resample, so Resample returns false and the bitmap stays
    // empty.
    EXPECT_FALSE(b.Resample(10, 10, rfLanczos3));
    EXPECT_TRUE(b.IsEmpty());
  }
}

// Traced rules: -1 scales from the other side, so 400 x 100 / 200 gives width 200; 0 keeps the
// source side; other negatives count by magnitude. 1000 x 10 at width 5 gives height 0.05, raised
// to 1. Keep-aspect takes the smaller factor, so 300 x 50 on 400 x 200 gives 0.25 and 100 x 50. A
// width of 2147483647 on 2 x 1 gives height 1073741823, and a zero source width fails.
TEST_F(ResampleTest, FinalSizeRules) {
  struct Case {
    const char* name;
    int w, h, reqW, reqH;
    bool keepAspect;
    int finalW, finalH;
  } cases[] = {
      {"width from height", 400, 200, -1, 100, false, 200, 100},
      {"height from width", 400, 200, 100, -1, false, 100, 50},
      {"zero keeps the side", 400, 200, 0, 50, false, 400, 50},
      {"other negatives are magnitudes", 400, 200, -30, -20, false, 30, 20},
      {"width -1 with a negative height", 400, 200, -1, -100, false, 200, 100},
      {"width -1 with height 0", 400, 200, -1, 0, false, 400, 200},
      {"never below one", 1000, 10, 5, -1, false, 5, 1},
      {"both -1 keep the size", 400, 200, -1, -1, false, 400, 200},
      {"keep-aspect, width binds", 400, 200, 100, 100, true, 100, 50},
      {"keep-aspect, height binds", 400, 200, 300, 50, true, 100, 50},
      {"keep-aspect never below one", 4000, 2, 100, 100, true, 100, 1},
      {"keep-aspect ignored with -1", 400, 200, -1, 100, true, 200, 100},
      {"huge request saturates", 2, 1, 2147483647, -1, false, 2147483647, 1073741823},
  };
  for (const Case& c : cases) {
    int w = 0, h = 0;
    ASSERT_TRUE(IEResampleFinalSize(c.w, c.h, c.reqW, c.reqH, c.keepAspect, w, h)) << c.name;
    EXPECT_EQ(w, c.finalW) << c.name;
    EXPECT_EQ(h, c.finalH) << c.name;
  }
  int w = 0, h = 0;
  EXPECT_FALSE(IEResampleFinalSize(0, 10, 5, 5, false, w, h));
}

// shrinkOnly changes nothing unless both requested sides are smaller, and that still counts as
// success. A request beyond the image limits returns false and leaves the bitmap as it was; the
// pixel check confirms this for every case that keeps width 400.
TEST_F(ResampleTest, FrontAppliesSizeRulesAndShrinkOnly) {
  struct Case {
    const char* name;
    int reqW, reqH;
    bool keepAspect, shrinkOnly;
    int finalW, finalH;
    bool ok;
  } cases[] = {
      {"width from height", -1, 100, false, false, 200, 100, true},
      {"keep-aspect", 50, 50, true, false, 50, 25, true},
      {"shrink-only shrinks", 100, 50, false, true, 100, 50, true},
      {"shrink-only leaves an enlargement", 800, 100, false, true, 400, 200, true},
      {"shrink-only needs both sides smaller", 400, 100, false, true, 400, 200, true},
      {"beyond the image limits", 1 << 21, 4, false, false, 400, 200, false},
  };
  for (const Case& c : cases) {
    auto b = Noise(400, 200, ie24RGB, 2);
    const auto before = Pixels(*b);
    EXPECT_EQ(b->Resample(c.reqW, c.reqH, rfTriangle, c.keepAspect, c.shrinkOnly), c.ok) << c.name;
    EXPECT_EQ(b->Width(), c.finalW) << c.name;
    EXPECT_EQ(b->Height(), c.finalH) << c.name;
    if (c.finalW == 400) {
      EXPECT_EQ(Pixels(*b), before) << c.name;
    }
  }
}

// Both target pixels must keep the bytes that Fill wrote, 0x33, 0x66, 0x99 in memory order,
// although the first-pass weights of the 1/1499 scale all round away.
TEST_F(ResampleTest, ExtremeShrinkKeepsTheColour) {
  // Weights of 256 x 1/1499 round to zero; the picture must not turn black.
  TIEBitmap b(1500, 4, ie24RGB);
  b.Fill(0x00336699);
  ASSERT_TRUE(b.Resample(2, 1, rfLanczos3));
  for (int x = 0; x < 2; ++x) {
    const uint8_t* p = b.Scanline(0) + 3 * x;
    EXPECT_EQ(p[0], 0x33);
    EXPECT_EQ(p[1], 0x66);
    EXPECT_EQ(p[2], 0x99);
  }
}

// A uniform source must stay uniform and keep its format under each non-kernel filter, enlarging
// one side while shrinking the other, both ways round. ie8p is the exception: it becomes ie24RGB
// in its palette colour 7, 8, 9.
TEST_F(ResampleTest, OtherFiltersKeepUniformPicturesAndTheirFormat) {
  struct Case {
    TIEPixelFormat format;
    TResampleFilter filter;
  } cases[] = {
      {ie24RGB, rfFastLinear}, {ie8g, rfFastLinear},  {ie16g, rfFastLinear}, {ie24RGB, rfBilinear},
      {ie8g, rfBicubic},       {ie16g, rfBilinear},   {ieRGB48, rfBicubic},  {ie24RGB, rfProjectBW},
      {ie8g, rfProjectWB},     {ie24RGB, rfWICCubic}, {ie8p, rfBicubic},     {ie24RGB, rfNone},
  };
  for (const Case& c : cases) {
    for (auto size : {std::pair{7, 45}, std::pair{90, 3}}) {
      TIEBitmap b(31, 17, c.format);
      std::vector<uint8_t> pixel;
      switch (c.format) {
        case ie24RGB:
          pixel = {12, 34, 56};
          break;
        case ie8g:
          pixel = {200};
          break;
        case ie16g:
          pixel = {0x34, 0x12};
          break;
        case ieRGB48:
          pixel = {1, 2, 3, 4, 5, 6};
          break;
        default:
          pixel = {9};
      }
      if (c.format == ie8p) b.SetPaletteEntry(9, TRGB{7, 8, 9});
      for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 31; ++x) std::memcpy(b.PixelAddress(y, x), pixel.data(), pixel.size());
      ASSERT_TRUE(b.Resample(size.first, size.second, c.filter));
      if (c.format == ie8p) pixel = {7, 8, 9};
      std::vector<uint8_t> expected;
      for (int i = 0; i < size.first * size.second; ++i)
        expected.insert(expected.end(), pixel.begin(), pixel.end());
      EXPECT_EQ(Pixels(b), expected) << int(c.format) << " filter " << int(c.filter);
    }
  }
}

// Each platform filter must give exactly the bytes of its paired kernel filter.
TEST_F(ResampleTest, PlatformFiltersRunAsTheirKernelStandIns) {
  const std::pair<TResampleFilter, TResampleFilter> pairs[] = {
      {rfWICNearestNeighbor, rfNearest},
      {rfWICLinear, rfLinear},
      {rfWICCubic, rfMitchell},
      {rfWICFant, rfTriangle},
  };
  for (auto [platform, kernel] : pairs) {
    auto a = Noise(50, 40, ie24RGB, 11), b = Noise(50, 40, ie24RGB, 11);
    ASSERT_TRUE(a->Resample(23, 71, platform));
    ASSERT_TRUE(b->Resample(23, 71, kernel));
    EXPECT_EQ(Pixels(*a), Pixels(*b)) << int(platform);
  }
}

TEST_F(ResampleTest, PointSamplingAndLinearInterpolation) {
  // rfNone: each target pixel copies the source pixel under its centre.
  TIEBitmap g(4, 2, ie8g);
  const uint8_t values[2][4] = {{10, 20, 30, 40}, {50, 60, 70, 80}};
  for (int y = 0; y < 2; ++y) std::memcpy(g.Scanline(y), values[y], 4);
  TIEBitmap copy;
  copy.Assign(&g);
  // Going 4 to 2 across picks the pixel under each target centre, source columns 1 and 3; going 2
  // to 4 down repeats each row twice.
  ASSERT_TRUE(copy.Resample(2, 4, rfNone));
  EXPECT_EQ(Pixels(copy), (std::vector<uint8_t>{20, 40, 20, 40, 60, 80, 60, 80}));

  // 1-bit stays 1-bit under rfNone.
  TIEBitmap bw(3, 1, ie1g);
  bw.Scanline(0)[0] = 0xA0;  // white, black, white
  // 0xA0 holds white, black, white; doubling gives 110011 followed by two pad bits, which is 0xCC
  // after masking.
  ASSERT_TRUE(bw.Resample(6, 1, rfNone));
  EXPECT_EQ(bw.PixelFormat(), ie1g);
  EXPECT_EQ(Pixels(bw), (std::vector<uint8_t>{0xCC}));

  // rfFastLinear halfway between two columns.
  TIEBitmap ramp(2, 1, ie8g);
  ramp.Scanline(0)[0] = 0;
  ramp.Scanline(0)[1] = 200;
  // Each value is the linear mix of the two pixels around its centre: 0.25 gives 200 x 0.25 = 50,
  // and 0.75 gives 150.
  ASSERT_TRUE(ramp.Resample(4, 1, rfFastLinear));
  // Centres at -0.25 (clamped), 0.25, 0.75, 1.25 (clamped).
  EXPECT_EQ(Pixels(ramp), (std::vector<uint8_t>{0, 50, 150, 200}));
}

TEST_F(ResampleTest, ProjectionsKeepThinLines) {
  // A one-pixel black line on white, and its inverse, shrunk eight times.
  for (bool blackLine : {true, false}) {
    TIEBitmap b(64, 64, ie1g);
    for (int y = 0; y < 64; ++y) {
      uint8_t* row = b.Scanline(y);
      std::memset(row, blackLine ? 0xFF : 0x00, 8);
      row[2] = blackLine ? 0xFB : 0x04;  // column 21
    }
    TIEBitmap keep, drop;
    keep.Assign(&b);
    drop.Assign(&b);
    // rfProjectBW keeps the black line on white and rfProjectWB the white line on black; the other
    // projection loses the line entirely.
    ASSERT_TRUE(keep.Resample(8, 8, blackLine ? rfProjectBW : rfProjectWB));
    ASSERT_TRUE(drop.Resample(8, 8, blackLine ? rfProjectWB : rfProjectBW));
    ASSERT_EQ(keep.PixelFormat(), ie1g);
    // In the 8-pixel target rows, 0xDF has only bit 2 clear and 0x20 has only bit 2 set, so target
    // column 2 alone carries the line.
    for (int y = 0; y < 8; ++y) {
      // Column 21 lies in target column 2.
      EXPECT_EQ(keep.Scanline(y)[0], blackLine ? 0xDF : 0x20) << y;
      EXPECT_EQ(drop.Scanline(y)[0], blackLine ? 0xFF : 0x00) << y;
    }
  }
}

// With MinPixelsForThreads at 0 the resample runs in threads. Even so, every progress callback
// must come on the calling thread, name the bitmap as sender and report strictly rising
// percentages no lower than 0, ending at 99 or 100.
TEST_F(ResampleTest, ReportsProgressOnTheCallingThread) {
  auto b = Noise(700, 500, ie24RGB, 12);
  std::vector<int> seen;
  const auto caller = std::this_thread::get_id();
  bool otherThread = false;
  b->SetOnProgress([&](void* sender, int percent) {
    EXPECT_EQ(sender, b.get());
    otherThread = otherThread || std::this_thread::get_id() != caller;
    seen.push_back(percent);
  });
  IEGlobalSettings().MinPixelsForThreads = 0;
  ASSERT_TRUE(b->Resample(200, 900, rfLanczos3));
  EXPECT_FALSE(otherThread);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_GE(seen.front(), 0);
  EXPECT_LE(seen.back(), 100);
  EXPECT_GE(seen.back(), 99);
}

}  // namespace
