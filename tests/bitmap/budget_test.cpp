// The pixel budgets: a file's share of them, and the refusal a reader leaves.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "iecore.h"
#include "ieglobal.h"
#include "ieparams.h"

namespace {

// 2^28 = 268435456 pixels, the per-picture budget quoted in the refusal text; a 16384 x 16384
// picture is exactly this size.
constexpr int64_t kPicture = int64_t(1) << 28;

// The cases pin the budget at maxPixels times the larger of 4 and the file's whole 131072-byte
// steps: 655359 bytes is still 4 and 655360 is 5, 6000000 bytes gives 45, and 1 MiB with 1000
// pixels gives 8000. The product saturates at the int64 maximum, and a zero budget stays zero.
TEST(PixelBudget, AFileGetsFourPicturesAndOneMorePer128KiB) {
  struct TCase {
    const char* name;
    int64_t fileBytes, maxPixels, want;
  };
  const TCase cases[] = {
      {"empty file", 0, kPicture, 4 * kPicture},
      {"a few kilobytes", 10044, kPicture, 4 * kPicture},
      {"just below five steps", 5 * 131072 - 1, kPicture, 4 * kPicture},
      {"five steps", 5 * 131072, kPicture, 5 * kPicture},
      // 300 pages of A4 at 600 dpi take 10.4 gigapixels; as 20 KB pages of
      // text in group 4 they are 6 MB, which allows 46 pictures' worth.
      {"300 scanned pages", 300 * 20000, kPicture, 45 * kPicture},
      {"a small budget", 1 << 20, 1000, 8000},
      {"no overflow", std::numeric_limits<int64_t>::max(), kPicture, std::numeric_limits<int64_t>::max()},
      {"no budget", 1000, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IEFilePixelBudget(c.fileBytes, c.maxPixels), c.want);
  }
  // 300 A4 pages at 600 dpi are 300 x 4960 x 7016 = 10439808000 pixels, under the 45 x 2^28 =
  // 12079595520 allowed.
  EXPECT_GE(IEFilePixelBudget(300 * 20000, kPicture), int64_t(300) * 4960 * 7016);
}

struct TBudgetGuard {
  // This is initialised before the constructor body runs, so it holds the setting from before the
  // test; the destructor writes it back so later tests see it unchanged.
  int64_t saved = IEGlobalSettings().MaxPixels;
  explicit TBudgetGuard(int64_t budget) { IEGlobalSettings().MaxPixels = budget; }
  ~TBudgetGuard() { IEGlobalSettings().MaxPixels = saved; }
};

TEST(PixelBudget, ARefusalAbortsTheLoadAndSaysWhy) {
  const TBudgetGuard guard(kPicture);
  bool aborted = false;
  TProgressRecord progress;
  progress.Aborting = &aborted;
  TIOParams params;

  // 16384 squared equals the budget, so a picture at the limit itself is accepted.
  EXPECT_TRUE(IEPictureWithinBudget(16384, 16384, params, progress));
  EXPECT_TRUE(IEFileWithinBudget(4, 4 * kPicture, 1000, params, progress));
  EXPECT_FALSE(aborted);
  EXPECT_EQ(params.LoadError, "");

  EXPECT_FALSE(IEPictureWithinBudget(30000, 30000, params, progress));
  EXPECT_TRUE(aborted);
  EXPECT_EQ(params.LoadError,
            "30000 x 30000 is 900000000 pixels, more than the budget of 268435456 pixels for one picture "
            "(raise it with --max-pixels or MaxPixels in Options.ini)");

  aborted = false;
  // The fifth argument divides the budget, here 2^28 / 4 = 67108864, which 16384 squared exceeds.
  EXPECT_FALSE(IEPictureWithinBudget(16384, 16384, params, progress, 4));
  EXPECT_TRUE(aborted);
  EXPECT_NE(params.LoadError.find("the budget of 67108864 pixels"), std::string::npos) << params.LoadError;

  aborted = false;
  // A 10044-byte file gets 4 pictures, 4 x 2^28 = 1073741824, and 200 x 16383 x 16383 =
  // 53680537800 exceeds it.
  EXPECT_FALSE(IEFileWithinBudget(200, int64_t(200) * 16383 * 16383, 10044, params, progress));
  EXPECT_TRUE(aborted);
  EXPECT_EQ(params.LoadError,
            "its 200 frames come to 53680537800 pixels, more than the budget of 1073741824 pixels for a file of "
            "10044 bytes (raise it with --max-pixels or MaxPixels in Options.ini)");

  // Sides whose product does not fit are refused, not wrapped around.
  aborted = false;
  // 2^40 x 2^40 = 2^80 does not fit in int64.
  EXPECT_FALSE(IEPictureWithinBudget(int64_t(1) << 40, int64_t(1) << 40, params, progress));
  EXPECT_TRUE(aborted);
  EXPECT_NE(params.LoadError.find("is too many pixels"), std::string::npos) << params.LoadError;
}

}  // namespace
