/*
 * Checks TIEBitmap and TIEMask: row length arithmetic, refusal of impossible sizes, and the three
 * kinds of pixel storage chosen from global settings (one memory block, several segments, a
 * temporary file). It also covers row access, palettes, the lazily made alpha channel, Assign,
 * Fill, Resize, masks and in-place format conversion. A test that bends the global storage
 * settings first constructs StorageSettings, which puts them back when it goes out of scope. Force
 * sets the globals before each bitmap is made, and Expect checks that the bitmap got the storage
 * Force aimed for.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "iecore.h"
#include "ieglobal.h"

namespace {

// Puts the storage settings back after a test that bends them.
struct StorageSettings {
  // Copies of the four storage settings, taken at construction.
  int64_t threshold, maxBlock;
  bool segments, fallback;
  StorageSettings() {
    auto& s = IEGlobalSettings();
    threshold = s.MemoryThresholdOverride;
    maxBlock = s.MaxMemoryBlock;
    segments = s.AllowSegmentedAllocation;
    fallback = s.TempFileFallback;
  }
  // Runs at scope end, so the settings are restored even when an ASSERT leaves the test early.
  ~StorageSettings() {
    auto& s = IEGlobalSettings();
    s.MemoryThresholdOverride = threshold;
    s.MaxMemoryBlock = maxBlock;
    s.AllowSegmentedAllocation = segments;
    s.TempFileFallback = fallback;
  }
  StorageSettings(const StorageSettings&) = delete;
  StorageSettings& operator=(const StorageSettings&) = delete;
};

// File and FileByFallback both end in a temporary file, by different routes: a zero threshold, or
// no memory block being allowed.
enum class Storage { Contiguous, Segmented, File, FileByFallback };

const char* Name(Storage s) {
  switch (s) {
    case Storage::Contiguous: return "contiguous";
    case Storage::Segmented: return "segmented";
    case Storage::File: return "file";
    case Storage::FileByFallback: return "file by fallback";
  }
  // Reached only for a value outside the enum.
  return "?";
}

// Sets the settings so that a bitmap of `bytes` pixel bytes created next
// gets the given storage.
void Force(Storage s, int64_t bytes) {
  // Every pass first resets all four settings, so one storage's values never carry into the next
  // loop pass.
  auto& g = IEGlobalSettings();
  g.MemoryThresholdOverride = -1;
  g.MaxMemoryBlock = -1;
  g.AllowSegmentedAllocation = true;
  g.TempFileFallback = true;
  switch (s) {
    case Storage::Contiguous: break;
    // A block cap of half the pixel bytes forces at least two segments. For 37 x 23 in 24 bits, a
    // 112-byte row times 23 is 2576 bytes, so the cap is 1288.
    case Storage::Segmented: g.MaxMemoryBlock = bytes / 2; break;
    // With a threshold of 0, any bitmap's bytes are above it, so the pixels go to a file.
    case Storage::File: g.MemoryThresholdOverride = 0; break;
    // No block of more than one byte may be allocated, and TempFileFallback (set true above) sends
    // the pixels to a file instead.
    case Storage::FileByFallback: g.MaxMemoryBlock = 1; break;
  }
}

// Contiguous means one block with SegmentCount 0 and segmented means at least two segments. For
// the file kinds only the location is checked.
void Expect(Storage s, TIEBitmap& b) {
  switch (s) {
    case Storage::Contiguous:
      EXPECT_EQ(b.Location(), ieMemory);
      EXPECT_EQ(b.SegmentCount(), 0);
      break;
    case Storage::Segmented:
      EXPECT_EQ(b.Location(), ieMemory);
      EXPECT_GE(b.SegmentCount(), 2);
      break;
    case Storage::File:
    case Storage::FileByFallback:
      EXPECT_EQ(b.Location(), ieFile);
      break;
  }
}

// Copies the row's bytes, so the result stays valid after later Scanline calls.
std::vector<uint8_t> Row(TIEBitmap& b, int y) {
  const uint8_t* p = b.Scanline(y);
  return std::vector<uint8_t>(p, p + b.RowLen());
}

// The value changes with row and offset and wraps at 256. The +1 makes byte 0 of row 0 non-zero,
// so it differs from zeroed storage.
uint8_t Pattern(int y, int64_t i) { return static_cast<uint8_t>(y * 31 + i * 7 + 1); }

const Storage kStorages[] = {Storage::Contiguous, Storage::Segmented, Storage::File,
                             Storage::FileByFallback};

}  // namespace

// Row length is width times bits, rounded up to the alignment. For example, 33 one-bit pixels make
// 33 bits, rounded to 64 bits, which is 8 bytes. Three 24-bit pixels make 72 bits: that is 12
// bytes at 32-bit alignment, 9 at byte alignment, and 16 at 64-bit alignment.
TEST(BitmapRowLen, FollowsWidthBitsAndAlignment) {
  struct Case {
    const char* name;
    int width;
    TIEPixelFormat format;
    int align;
    int64_t rowLen;
  } cases[] = {
      {"1 x 1 ie1g", 1, ie1g, 32, 4},
      {"33 wide ie1g", 33, ie1g, 32, 8},
      {"3 wide ie24RGB pads 3 bytes", 3, ie24RGB, 32, 12},
      {"3 wide ie24RGB byte aligned", 3, ie24RGB, 8, 9},
      {"3 wide ie24RGB 64-bit aligned", 3, ie24RGB, 64, 16},
      {"1 wide ieRGB48", 1, ieRGB48, 32, 8},
      {"5 wide ie16g", 5, ie16g, 32, 12},
      {"widest side, ieRGB48", 1 << 20, ieRGB48, 32, int64_t(6) << 20},
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    b.SetRowAlign(c.align);
    ASSERT_TRUE(b.Allocate(c.width, 1, c.format)) << c.name;
    EXPECT_EQ(b.RowLen(), c.rowLen) << c.name;
    EXPECT_EQ(b.BitCount(), IEBitsPerPixel(c.format)) << c.name;
  }
  // Sizes that overflow 32 bits are computed in 64.
  EXPECT_EQ(IERowLen(int64_t(1) << 31, 48), int64_t(3) << 32);
  EXPECT_EQ(IERowLen(INT64_MAX / 2, 48), -1);
}

TEST(BitmapAllocate, RefusesImpossibleSizesAndLeavesAnEmptyBitmap) {
  struct Case {
    const char* name;
    int w, h;
    TIEPixelFormat format;
  } cases[] = {
      {"zero width", 0, 10, ie24RGB},
      {"negative height", 10, -3, ie24RGB},
      {"no format", 10, 10, ieNull},
      {"unknown format value", 10, 10, static_cast<TIEPixelFormat>(42)},
      {"wider than the side limit", (1 << 20) + 1, 1, ie8g},
      {"int32 extremes", 0x7FFFFFFF, 0x7FFFFFFF, ieRGB48},
      {"past the pixel limit", 1 << 20, 1 << 11, ie1g},
  };
  for (const Case& c : cases) {
    // Starts as a real 4 x 4 bitmap, so each failure must also drop the old pixels and leave the
    // bitmap empty.
    TIEBitmap b(4, 4, ie24RGB);
    ASSERT_FALSE(b.Allocate(c.w, c.h, c.format)) << c.name;
    EXPECT_EQ(b.Width(), 0) << c.name;
    EXPECT_EQ(b.Height(), 0) << c.name;
    EXPECT_TRUE(b.IsEmpty()) << c.name;
    EXPECT_EQ(b.Scanline(0), nullptr) << c.name;
  }
}

TEST(BitmapStorage, EveryStorageGivesTheSameRowsAndStartsZeroed) {
  StorageSettings restore;
  const int w = 37, h = 23;
  for (Storage s : kStorages) {
    SCOPED_TRACE(Name(s));
    // For 37 x 23 in 24 bits: a 112-byte row times 23 rows is 2576 bytes.
    Force(s, IERowLen(w, 24) * h);
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(w, h, ie24RGB));
    Expect(s, b);
    for (int y = 0; y < h; ++y) {
      // The zero check covers the whole row length, padding included.
      for (int64_t i = 0; i < b.RowLen(); ++i) ASSERT_EQ(b.Scanline(y)[i], 0) << y << "," << i;
    }
    for (int y = 0; y < h; ++y) {
      uint8_t* p = b.Scanline(y);
      for (int64_t i = 0; i < b.RowLen(); ++i) p[i] = Pattern(y, i);
    }
    // Read back in another order, through Scanline, GetRow and PixelAddress.
    for (int y = h - 1; y >= 0; y -= 2) {
      std::vector<uint8_t> row = Row(b, y);
      for (int64_t i = 0; i < b.RowLen(); ++i) ASSERT_EQ(row[i], Pattern(y, i));
    }
    uint8_t* r3 = b.GetRow(3);
    uint8_t* r17 = b.GetRow(17);
    EXPECT_EQ(r3[5], Pattern(3, 5));
    EXPECT_EQ(r17[5], Pattern(17, 5));
    b.FreeRow(r3);
    b.FreeRow(r17);
    // PixelAddress takes the row first: (9, 4) is pixel 4 of row 9, which is byte 12 of a 24-bit
    // row.
    EXPECT_EQ(*b.PixelAddress(9, 4), Pattern(9, 12));
    // An out-of-range column, or a row of h or -1, gives null.
    EXPECT_EQ(b.PixelAddress(9, w), nullptr);
    EXPECT_EQ(b.Scanline(h), nullptr);
    EXPECT_EQ(b.Scanline(-1), nullptr);
  }
}

// A 5-wide 24-bit row is 15 bytes padded to 16, so row 0 starts 96 bytes after row 6.
TEST(BitmapStorage, ContiguousBlockIsBottomUpWithAnAlignedRowBase) {
  TIEBitmap b(5, 7, ie24RGB);
  ASSERT_EQ(b.Location(), ieMemory);
  ASSERT_EQ(b.SegmentCount(), 0);
  // The bottom row is stored first, at the 64-byte aligned base; the top row last.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Scanline(6)) % 64, 0u);
  EXPECT_EQ(b.Scanline(0), b.Scanline(6) + 6 * b.RowLen());
  EXPECT_EQ(b.Scanline(1) + b.RowLen(), b.Scanline(0));
}

TEST(BitmapStorage, ReversedRowOrderMirrorsRows) {
  TIEBitmap b(2, 3, ie8g);
  uint8_t* top = b.Scanline(0);
  // After reversal, row index 2 gives the pointer that row 0 had before.
  b.SetRowOrderReversed(1);
  EXPECT_EQ(b.Scanline(2), top);
}

// While rows are held with GetRow, their pointers stay valid until FreeRow. FreeRow writes the
// held copy back, so row 1 ends up 0x11, overwriting the 0x99 that went in through Scanline.
TEST(BitmapStorage, FileRowsHeldWithGetRowStayValidTogether) {
  StorageSettings restore;
  Force(Storage::File, 0);
  TIEBitmap b(16, 8, ie8g);
  ASSERT_EQ(b.Location(), ieFile);
  uint8_t* a = b.GetRow(1);
  uint8_t* c = b.GetRow(6);
  std::memset(a, 0x11, 16);
  std::memset(c, 0x66, 16);
  // Scanline in between must not disturb the held rows.
  b.Scanline(1)[0] = 0x99;
  b.Scanline(2)[0] = 0x22;
  EXPECT_EQ(a[0], 0x11);
  EXPECT_EQ(c[0], 0x66);
  b.FreeRow(a);
  b.FreeRow(c);
  EXPECT_EQ(b.Scanline(1)[0], 0x11);  // written back by FreeRow after the Scanline copy
  EXPECT_EQ(b.Scanline(6)[15], 0x66);
  EXPECT_EQ(b.Scanline(2)[0], 0x22);
}

// Moving to another row with Scanline is what drops the buffer of the previous row. Under ieaRead
// only, the change to row 0 is discarded.
TEST(BitmapStorage, FileAccessLimitsReadsAndWrites) {
  StorageSettings restore;
  Force(Storage::File, 0);
  TIEBitmap b(8, 4, ie8g);
  std::memset(b.Scanline(0), 7, 8);
  std::memset(b.Scanline(1), 9, 8);

  b.SetAccess(ieaRead);  // changes are not written back
  b.Scanline(0)[0] = 100;
  b.Scanline(1);
  EXPECT_EQ(b.Scanline(0)[0], 7);

  b.SetAccess(ieaWrite);  // rows are not read: they come up zeroed
  // Row 1 held 9 but comes up zeroed, because write-only access does not read the file.
  EXPECT_EQ(b.Scanline(1)[3], 0);
  std::memset(b.Scanline(2), 5, 8);
  b.SetAccess(ieaRead | ieaWrite);
  // Row 2, written under write-only access, persisted, while row 0 still holds 7 from before the
  // discarded change.
  EXPECT_EQ(b.Scanline(2)[7], 5);
  EXPECT_EQ(b.Scanline(0)[1], 7);
}

TEST(BitmapStorage, ReallocationNeverHandsBackOldPixels) {
  StorageSettings restore;
  for (Storage s : kStorages) {
    SCOPED_TRACE(Name(s));
    // For 9 x 12 in 8 bits: a 9-byte row padded to 12, times 12 rows, is 144 bytes.
    Force(s, IERowLen(9, 8) * 12);
    TIEBitmap b(9, 12, ie8g);
    Expect(s, b);
    for (int y = 0; y < 12; ++y) std::memset(b.Scanline(y), 0xAB, b.RowLen());
    // Even with the same geometry, where storage could be reused, every pixel must come back zero.
    ASSERT_TRUE(b.Allocate(9, 12, ie8g));  // same geometry
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 9; ++x) ASSERT_EQ(b.Scanline(y)[x], 0);
    for (int y = 0; y < 12; ++y) std::memset(b.Scanline(y), 0xCD, b.RowLen());
    ASSERT_TRUE(b.Allocate(8, 12, ie8g));
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(b.Scanline(y)[x], 0);
  }
}

// One picture of the whole pixel budget must not take a gigabyte of memory
// on a machine with plenty: by default its pixels go to a temporary file.
TEST(BitmapStorage, APictureOfTheWholeBudgetGoesToAFileByDefault) {
  TIEBitmap budget, smaller;
  // 16384 × 16384 × 3 bytes is 768 MiB, and 16384 × 16384 is 1 << 28 pixels. The global settings
  // are left as they are here.
  ASSERT_TRUE(budget.Allocate(16384, 16384, ie24RGB));  // 768 MiB
  EXPECT_EQ(budget.Location(), ieFile);
  ASSERT_TRUE(smaller.Allocate(8192, 8192, ie24RGB));  // 192 MiB
  EXPECT_EQ(smaller.Location(), ieMemory);
}

TEST(BitmapStorage, MemoryThresholdComesFromTheOverride) {
  StorageSettings restore;
  // For 40 x 30 in 8 bits, 1200 bytes exceed the threshold and go to a file. 40 x 25 is exactly
  // 1000 bytes and stays in memory, so a size equal to the threshold counts as fitting.
  IEGlobalSettings().MemoryThresholdOverride = 1000;
  TIEBitmap large, small;
  EXPECT_EQ(large.MemoryThreshold(), 1000);
  ASSERT_TRUE(large.Allocate(40, 30, ie8g));  // 1200 bytes
  EXPECT_EQ(large.Location(), ieFile);
  ASSERT_TRUE(small.Allocate(40, 25, ie8g));  // 1000 bytes
  EXPECT_EQ(small.Location(), ieMemory);

  // With -1 the threshold comes from the machine: positive and no larger than physical memory.
  IEGlobalSettings().MemoryThresholdOverride = -1;
  TIEBitmap machine;
  EXPECT_GT(machine.MemoryThreshold(), 0);
  EXPECT_LE(machine.MemoryThreshold(), IEPhysicalMemory());
}

// With no memory block allowed and no file fallback, Allocate fails and the size stays 0 x 0.
TEST(BitmapStorage, FailsCleanlyWhenNoStorageIsAllowed) {
  StorageSettings restore;
  IEGlobalSettings().MaxMemoryBlock = 1;
  IEGlobalSettings().TempFileFallback = false;
  TIEBitmap b;
  EXPECT_FALSE(b.Allocate(100, 100, ie24RGB));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);
}

// An ie8p bitmap gets 256 zeroed entries. Setting an entry out of range is ignored, and reading
// one gives a zero TRGB. Reallocating to 24 bits drops the palette.
TEST(BitmapPalette, Ie8pGetsAZeroedPaletteAndIgnoresBadIndexes) {
  TIEBitmap b(2, 2, ie8p);
  ASSERT_EQ(b.PaletteLength(), 256);
  EXPECT_EQ(b.PaletteEntry(255), TRGB{});
  b.SetPaletteEntry(3, TRGB{1, 2, 3});
  b.SetPaletteEntry(256, TRGB{9, 9, 9});
  b.SetPaletteEntry(-1, TRGB{9, 9, 9});
  EXPECT_EQ(b.PaletteEntry(3), (TRGB{1, 2, 3}));
  EXPECT_EQ(b.PaletteEntry(300), TRGB{});
  ASSERT_TRUE(b.Allocate(3, 3, ie24RGB));
  EXPECT_EQ(b.PaletteLength(), 0);
}

// AlphaChannel makes an opaque 8-bit channel of the same size on first call and returns the same
// pointer afterwards. Allocate keeps the channel at the same size and drops it at another size.
TEST(BitmapAlpha, CreatedOpaqueOnFirstUseAndDroppedByAllocate) {
  TIEBitmap b(3, 2, ie24RGB);
  EXPECT_FALSE(b.HasAlphaChannel());
  TIEBitmap* a = b.AlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(b.HasAlphaChannel());
  EXPECT_TRUE(a->IsAlphaChannel());
  EXPECT_EQ(a->PixelFormat(), ie8g);
  EXPECT_EQ(a->Width(), 3);
  EXPECT_EQ(a->Height(), 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(a->Scanline(y)[x], 255);
  EXPECT_EQ(a->AlphaChannel(), nullptr);  // no alpha of an alpha
  EXPECT_EQ(b.AlphaChannel(), a);

  ASSERT_TRUE(b.Allocate(3, 2, ie24RGB));  // same size keeps it
  EXPECT_TRUE(b.HasAlphaChannel());
  ASSERT_TRUE(b.Allocate(4, 2, ie24RGB));
  EXPECT_FALSE(b.HasAlphaChannel());
}

// The expected values fit bg + ((pixel − bg) × alpha >> 8) with an arithmetic shift. For pixel 0,
// alpha 128 and background 255: (−255 × 128) >> 8 = −128, and 255 − 128 = 127. Opaque 200 over 0
// gives 200 × 255 >> 8 = 199.
TEST(BitmapAlpha, MergeBlendsOntoTheBackground) {
  struct Case {
    const char* name;
    uint8_t pixel, alpha, background, expected;
  } cases[] = {
      {"opaque keeps almost all", 200, 255, 0, 199},
      {"transparent gives the background", 200, 0, 90, 90},
      {"half over black", 255, 128, 0, 127},
      {"half towards white shifts arithmetically", 0, 128, 255, 127},
      {"equal to background stays", 77, 40, 77, 77},
  };
  for (const Case& c : cases) {
    TIEBitmap b(1, 1, ie24RGB);
    uint8_t* p = b.Scanline(0);
    p[0] = p[1] = p[2] = c.pixel;
    b.AlphaChannel()->Scanline(0)[0] = c.alpha;
    // A grey background: the same byte in all three channels.
    const uint32_t bg = c.background * 0x010101u;
    b.RemoveAlphaChannel(true, bg);
    EXPECT_FALSE(b.HasAlphaChannel()) << c.name;
    EXPECT_EQ(b.Scanline(0)[0], c.expected) << c.name;
    EXPECT_EQ(b.Scanline(0)[2], c.expected) << c.name;
  }
  // Each channel blends with its own background channel: red in the low byte.
  TIEBitmap b(1, 1, ie24RGB);
  b.AlphaChannel()->Scanline(0)[0] = 0;
  // The low byte 0x11 is red, so byte 2 (red in the stored order) gets 0x11 and byte 0 (blue) gets
  // 0x33. Alpha 0 gives the background exactly.
  b.RemoveAlphaChannel(true, 0x00332211);
  EXPECT_EQ(b.Scanline(0)[0], 0x33);  // blue
  EXPECT_EQ(b.Scanline(0)[2], 0x11);  // red
  // Without merge the pixels stay.
  TIEBitmap k(1, 1, ie24RGB);
  k.AlphaChannel()->Scanline(0)[0] = 0;
  // Without merge, the pixel keeps 0 despite the white background, and only the channel goes.
  k.RemoveAlphaChannel(false, 0xFFFFFF);
  EXPECT_EQ(k.Scanline(0)[0], 0);
}

TEST(BitmapAlpha, ReplacedChannelIsMadeToFit) {
  TIEBitmap b(4, 3, ie24RGB);
  auto alpha = std::make_unique<TIEBitmap>(2, 2, ie1g);
  alpha->Fill(0);
  // A 2 x 2 one-bit channel is converted to 8 bits and fitted to 4 x 3. The given pixels keep 0,
  // and the added area is opaque.
  b.ReplaceAlphaChannel(std::move(alpha));
  TIEBitmap* a = b.AlphaChannelOrNull();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IsAlphaChannel());
  EXPECT_EQ(a->PixelFormat(), ie8g);
  EXPECT_EQ(a->Width(), 4);
  EXPECT_EQ(a->Height(), 3);
  EXPECT_EQ(a->Scanline(0)[0], 0);    // the given pixels
  EXPECT_EQ(a->Scanline(2)[3], 255);  // padding is opaque
  // Passing null removes the channel.
  b.ReplaceAlphaChannel(nullptr);
  EXPECT_FALSE(b.HasAlphaChannel());
}

TEST(BitmapAssign, CopiesPixelsPaletteAlphaAndSettingsIndependently) {
  StorageSettings restore;
  for (Storage s : {Storage::Contiguous, Storage::File}) {
    SCOPED_TRACE(Name(s));
    // The byte count is unused by both kinds; File sets the threshold to 0.
    Force(s, 0);
    TIEBitmap src(5, 4, ie8p);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) src.Scanline(y)[x] = static_cast<uint8_t>(y * 5 + x);
    src.SetPaletteEntry(7, TRGB{1, 2, 3});
    src.SetPaletteUsed(20);
    src.SetMonoConversion(0);
    src.SetDisplayRange(10, 20);
    src.InputICCProfile() = {1, 2, 3};
    src.AlphaChannel()->Scanline(2)[1] = 33;

    TIEBitmap dst(9, 9, ie24RGB);
    dst.Assign(&src);
    EXPECT_EQ(dst.Width(), 5);
    EXPECT_EQ(dst.Height(), 4);
    EXPECT_EQ(dst.PixelFormat(), ie8p);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(dst.Scanline(y)[x], y * 5 + x);
    EXPECT_EQ(dst.PaletteEntry(7), (TRGB{1, 2, 3}));
    EXPECT_EQ(dst.PaletteUsed(), 20);
    EXPECT_EQ(dst.MonoConversion(), 0);
    EXPECT_EQ(dst.DisplayRange().Max, 20);
    EXPECT_EQ(dst.InputICCProfile().size(), 3u);
    ASSERT_TRUE(dst.HasAlphaChannel());
    EXPECT_EQ(dst.AlphaChannelOrNull()->Scanline(2)[1], 33);

    // Changes to the source after Assign must not reach the copy, in pixels or in alpha.
    src.Scanline(0)[0] = 200;
    src.AlphaChannel()->Scanline(2)[1] = 44;
    EXPECT_EQ(dst.Scanline(0)[0], 0);
    EXPECT_EQ(dst.AlphaChannelOrNull()->Scanline(2)[1], 33);

    TIEBitmap noAlpha(2, 2, ie8g);
    dst.Assign(&noAlpha);
    EXPECT_FALSE(dst.HasAlphaChannel());
    // Assign(nullptr) leaves the bitmap as it was, still 2 wide from noAlpha.
    dst.Assign(nullptr);
    EXPECT_EQ(dst.Width(), 2);
  }
}

TEST(BitmapAssign, SubRectangleConstructorClipsToTheSource) {
  TIEBitmap src(10, 3, ie1g);
  src.Scanline(1)[0] = 0b00110000;  // pixels 2 and 3 of row 1 white
  // The rectangle at (2, 1), 20 x 5, is clipped to the 10 x 3 source, giving 8 x 2. Row 1's white
  // pixels 2 and 3 become pixels 0 and 1, the top two bits.
  TIEBitmap part(src, 2, 1, 20, 5);
  EXPECT_EQ(part.Width(), 8);
  EXPECT_EQ(part.Height(), 2);
  EXPECT_EQ(part.PixelFormat(), ie1g);
  EXPECT_EQ(part.Scanline(0)[0], 0b11000000);
}

TEST(BitmapFill, WritesTheValueAndSetsFull) {
  struct Case {
    const char* name;
    TIEPixelFormat format;
    double value;
    std::vector<uint8_t> pixel;
    bool full;
  } cases[] = {
      {"ie1g non-zero is white", ie1g, 3, {0xFF}, true},
      {"ie1g zero is black", ie1g, 0, {0x00}, false},
      {"ie8g low byte", ie8g, 0x1FF, {0xFF}, true},
      {"ie8g truncates", ie8g, 12.9, {12}, false},
      {"ie16g low word", ie16g, 65535, {0xFF, 0xFF}, true},
      {"ie16g partial", ie16g, 0x1234, {0x34, 0x12}, false},
      {"ie24RGB red low byte", ie24RGB, 0x00332211, {0x33, 0x22, 0x11}, false},
      {"ie32RGB fourth byte opaque", ie32RGB, 0x000000FF, {0, 0, 0xFF, 0xFF}, false},
  };
  for (const Case& c : cases) {
    TIEBitmap b(9, 2, c.format);
    // Full is true in these cases only for the all-ones value of the 1-, 8- and 16-bit formats.
    // 16-bit values are stored low byte first, and 24-bit colours are stored blue, green, red,
    // with red taken from the low byte.
    b.Fill(c.value);
    EXPECT_EQ(b.Full(), c.full) << c.name;
    for (size_t i = 0; i < c.pixel.size(); ++i) {
      EXPECT_EQ(b.Scanline(1)[i], c.pixel[i]) << c.name << " byte " << i;
      EXPECT_EQ(b.Scanline(0)[i], c.pixel[i]) << c.name << " byte " << i;
    }
  }
  TIEBitmap f(2, 1, ie32f);
  // ie32f stores each pixel as a 32-bit float, so pixel 1 starts at byte 4.
  f.Fill(0.25);
  float v;
  std::memcpy(&v, f.Scanline(0) + 4, 4);
  EXPECT_EQ(v, 0.25f);
}

TEST(BitmapResize, AnchorsOldPixelsAndFillsNewArea) {
  struct Case {
    const char* name;
    TIEHAlign h;
    TIEVAlign v;
    int ox, oy;  // where the old top-left pixel lands in a 6 x 5 canvas
  } cases[] = {
      {"top left", iehLeft, ievTop, 0, 0},
      {"centre", iehCenter, ievCenter, 1, 1},
      {"bottom right", iehRight, ievBottom, 3, 2},
  };
  for (const Case& c : cases) {
    TIEBitmap b(3, 3, ie24RGB);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) b.PixelAddress(y, x)[0] = static_cast<uint8_t>(10 * y + x + 1);
    b.AlphaChannel()->Scanline(0)[0] = 7;
    // The new canvas is filled with 0x00FF0000, which sets blue to 0xFF, and new alpha is 0.
    // Centre puts the old top-left at ((6−3)/2, (5−3)/2) = (1, 1), and bottom right puts it at (3,
    // 2).
    ASSERT_TRUE(b.Resize(6, 5, 0x00FF0000, 0, c.h, c.v)) << c.name;
    EXPECT_EQ(b.Width(), 6);
    EXPECT_EQ(b.Height(), 5);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) {
        int sx = x - c.ox, sy = y - c.oy;
        bool old = sx >= 0 && sx < 3 && sy >= 0 && sy < 3;
        uint8_t blue = b.PixelAddress(y, x)[0];
        EXPECT_EQ(blue, old ? 10 * sy + sx + 1 : 0xFF) << c.name << " " << x << "," << y;
        uint8_t alpha = b.AlphaChannelOrNull()->Scanline(y)[x];
        EXPECT_EQ(alpha, old ? (sx == 0 && sy == 0 ? 7 : 255) : 0) << c.name;
      }
  }
  // Shrinking crops; 1-bit rows keep their bits at odd offsets.
  TIEBitmap m(10, 2, ie1g);
  m.Scanline(0)[0] = 0b01010101;
  m.Scanline(0)[1] = 0b11000000;
  // Right alignment keeps pixels 5 to 9 of the 10. The bits are 1, 0, 1 from byte 0 and 1, 1 from
  // byte 1, so the byte reads 10111 followed by three unused bits. Top alignment keeps row 0.
  ASSERT_TRUE(m.Resize(5, 1, 0, 255, iehRight, ievTop));
  EXPECT_EQ(m.Scanline(0)[0] & 0xF8, 0b10111000);
}

TEST(BitmapMask, CopiedIntoBitmapsAndAlphaChannels) {
  TIEMask mask(10, 2, 1);
  mask.SetPixel(0, 0, 1);
  mask.SetPixel(9, 1, 1);
  TIEBitmap plain;
  // Copied into a plain bitmap, the mask becomes 1-bit. Pixel 9 of row 1 is the second bit of byte
  // 1, 0x40.
  plain.CopyFromTIEMask(&mask);
  EXPECT_EQ(plain.PixelFormat(), ie1g);
  EXPECT_EQ(plain.Scanline(0)[0], 0x80);
  EXPECT_EQ(plain.Scanline(1)[1], 0x40);

  TIEBitmap image(10, 2, ie24RGB);
  // Copied into an alpha channel, the 1-bit values become 0 or 255 in 8 bits.
  image.AlphaChannel()->CopyFromTIEMask(&mask);
  TIEBitmap* a = image.AlphaChannelOrNull();
  EXPECT_EQ(a->PixelFormat(), ie8g);
  EXPECT_EQ(a->Scanline(0)[0], 255);
  EXPECT_EQ(a->Scanline(0)[1], 0);
  EXPECT_EQ(a->Scanline(1)[9], 255);

  // A mask of another size than the picture (a lying file) is made to fit.
  TIEMask small(4, 1, 8);
  small.Fill(0);
  // The smaller 8-bit mask is made to fit: the channel stays 10 x 2, the covered pixels get 0, and
  // the uncovered ones are opaque.
  image.AlphaChannel()->CopyFromTIEMask(&small);
  EXPECT_EQ(a->Width(), 10);
  EXPECT_EQ(a->Height(), 2);
  EXPECT_EQ(a->Scanline(0)[3], 0);
  EXPECT_EQ(a->Scanline(1)[9], 255);

  // A null mask makes the whole channel opaque.
  image.AlphaChannel()->CopyFromTIEMask(nullptr);
  EXPECT_EQ(a->Scanline(0)[0], 255);
  EXPECT_TRUE(a->Full());
}

TEST(BitmapMask, PixelsBoundingBoxAndFull) {
  // TIEMask takes width, height and bits per pixel. SetPixel outside the mask is ignored, and
  // GetPixel outside gives 0.
  TIEMask m(20, 10, 8);
  EXPECT_TRUE(m.IsEmpty());
  m.SetPixel(5, 3, 200);
  m.SetPixel(12, 7, 1);
  m.SetPixel(-1, 0, 9);  // ignored
  m.SetPixel(20, 0, 9);
  EXPECT_FALSE(m.IsEmpty());
  // The box is inclusive: {5, 3, 12, 7} runs from pixel (5, 3) to pixel (12, 7).
  EXPECT_EQ(m.BoundingBox(), (TIERect{5, 3, 12, 7}));
  EXPECT_EQ(m.GetPixel(5, 3), 200);
  EXPECT_EQ(m.GetPixel(50, 3), 0);
  // Rows are bottom-up in the block: row 0 is the last one.
  EXPECT_EQ(m.Scanline(0), m.Scanline(9) + 9 * m.RowLen());

  // For 8 bits, Full means every pixel is 255; one pixel at 254 clears it.
  m.Fill(255);
  EXPECT_TRUE(m.Full());
  m.SetPixel(0, 0, 254);
  EXPECT_FALSE(m.Full());
  m.Clear();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.GetPixel(0, 0), 0);

  TIEMask bits(9, 3, 1);
  // Nine 1-bit pixels make 9 bits, padded to 32, which is 4 bytes. Pixel 8 is the top bit of byte
  // 1.
  EXPECT_EQ(bits.RowLen(), 4);
  bits.SetPixel(8, 2, 1);
  EXPECT_EQ(bits.GetPixel(8, 2), 1);
  EXPECT_EQ(bits.Scanline(2)[1], 0x80);
  // Growing taller keeps the pixels, while narrowing to 4 crops pixel 8 away and leaves the mask
  // empty.
  ASSERT_TRUE(bits.Resize(9, 5));
  EXPECT_EQ(bits.GetPixel(8, 2), 1);
  EXPECT_EQ(bits.BoundingBox(), (TIERect{8, 2, 8, 2}));
  ASSERT_TRUE(bits.Resize(4, 5));
  EXPECT_TRUE(bits.IsEmpty());

  // A depth of 4 bits is refused, as is a size that cannot be held.
  EXPECT_FALSE(TIEMask().Allocate(10, 10, 4));
  EXPECT_FALSE(TIEMask().Allocate(0x7FFFFFFF, 0x7FFFFFFF, 8));
}

TEST(BitmapPixelFormat, SameFormatLeavesPixelsAndEmptyBitmapRecordsFormat) {
  TIEBitmap b(3, 3, ie24RGB);
  b.Scanline(1)[4] = 42;
  uint8_t* row = b.Scanline(1);
  // Asking for the format the bitmap already has changes nothing: the same row pointer, the same
  // bytes.
  b.SetPixelFormat(ie24RGB);
  EXPECT_EQ(b.Scanline(1), row);
  EXPECT_EQ(row[4], 42);

  TIEBitmap empty;
  // An empty bitmap only records the format and stays empty.
  empty.SetPixelFormat(ie8g);
  EXPECT_EQ(empty.PixelFormat(), ie8g);
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(BitmapPixelFormat, InPlaceConversionKeepsAlphaUnderEveryStorage) {
  StorageSettings restore;
  for (Storage s : kStorages) {
    SCOPED_TRACE(Name(s));
    // For 7 x 9 in 24 bits: a 21-byte row padded to 24, times 9 rows, is 216 bytes.
    Force(s, IERowLen(7, 24) * 9);
    TIEBitmap b(7, 9, ie24RGB);
    Expect(s, b);
    // A fixed seed gives the same pixels on every run.
    std::mt19937 rng(5);
    for (int y = 0; y < 9; ++y)
      for (int64_t i = 0; i < 21; ++i) b.Scanline(y)[i] = static_cast<uint8_t>(rng());
    b.AlphaChannel()->Scanline(4)[2] = 9;
    std::vector<uint8_t> expected;
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 7; ++x) {
        const uint8_t* p = b.PixelAddress(y, x);
        // The grey value is (21 × red + 71 × green + 8 × blue) / 100 in integer division. p[2] is
        // red and p[0] is blue.
        expected.push_back(static_cast<uint8_t>((p[2] * 21 + p[1] * 71 + p[0] * 8) / 100));
      }
    b.SetPixelFormat(ie8g);
    EXPECT_EQ(b.PixelFormat(), ie8g);
    EXPECT_EQ(b.BitCount(), 8);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 7; ++x) ASSERT_EQ(b.Scanline(y)[x], expected[y * 7 + x]);
    ASSERT_TRUE(b.HasAlphaChannel());
    // The conversion keeps the alpha channel and its pixels.
    EXPECT_EQ(b.AlphaChannelOrNull()->Scanline(4)[2], 9);
  }
}
