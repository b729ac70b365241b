// The GIF reader and its LZW decoder: colour tables, transparency, frames
// drawn on the logical screen with their disposal methods, interlace, the
// decoder's rules, and hostile files. ImageMagick judges where it can.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "giffilter.h"
#include "giflzw.h"
#include "iebitmap.h"
#include "ieformats.h"
#include "ieglobal.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "testsupport.h"

namespace {

using testsupport::DataPath;
using testsupport::Quote;
using testsupport::RunCommand;

// An 8-bit colour with member-wise equality. Tests use it to compare pixels from any bitmap
// format, and from ImageMagick's output, against expected colours.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
constexpr Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{255, 0, 0}, kGreen{0, 255, 0},
    kBlue{0, 0, 255}, kYellow{255, 255, 0};

// A GIF encoder --------------------------------------------------------------

class BitWriter {
public:
  // Packs codes least significant bit first, as GIF's LZW data is stored. Each code sits above the
  // bits already waiting, and whole bytes leave from the bottom. Example: Put(4, 3) then Put(1, 3)
  // leave acc_ holding 4 + (1 << 3) = 12 in six bits, with no byte written yet.
  void Put(int code, int width) {
    acc_ |= static_cast<uint64_t>(code) << bits_;
    bits_ += width;
    while (bits_ >= 8) {
      out_.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
  }
  // Flushes a partial byte with its unused high bits zero, then clears the accumulator. The bytes
  // already in out_ stay there and are returned by value.
  std::vector<uint8_t> Finish() {
    if (bits_ > 0) out_.push_back(static_cast<uint8_t>(acc_));
    bits_ = 0;
    acc_ = 0;
    return out_;
  }

private:
  std::vector<uint8_t> out_;
  // At most 7 bits wait between calls, so 64 bits leave room for any code of up to 12 bits on top
  // of them.
  uint64_t acc_ = 0;
  int bits_ = 0;
};

// The streams encoders write: a leading clear code or none, a clear code
// when the table fills or a table left full ("deferred clear"), extra clear
// codes now and then.
struct LzwOptions {
  bool leadingClear = true;
  bool clearWhenFull = true;
  // 0 means never. A value n writes a clear code after every n-th data code.
  int clearEvery = 0;
  bool endCode = true;
};

// Greedy LZW. The dictionary maps a (prefix code, next index) pair to a code; the current string
// grows while the pair is known. On a miss, the string's code is written and the pair becomes a
// new entry. Indices must lie below the clear code, 1 << minCodeSize, for a decoder to read them
// as literals.
std::vector<uint8_t> LzwEncode(const std::vector<uint8_t>& indices, int minCodeSize, const LzwOptions& o = {}) {
  // Code size 2 gives clear 4 and end 5, the values the hand-made code streams further down rely
  // on.
  const int clear = 1 << minCodeSize, end = clear + 1;
  int next = 0, width = 0;
  std::unordered_map<uint32_t, int> dict;
  // Returns to the state after a clear: no multi-index strings, next free code clear + 2, and
  // codes one bit wider than the code size.
  auto reset = [&] {
    dict.clear();
    next = clear + 2;
    width = minCodeSize + 1;
  };
  reset();
  BitWriter w;
  // Without a leading clear, the decoder has to start from its own initial table.
  if (o.leadingClear) w.Put(clear, width);
  if (!indices.empty()) {
    int prefix = indices[0];
    int codes = 0;
    for (size_t i = 1; i < indices.size(); ++i) {
      const uint8_t c = indices[i];
      // Prefix codes stay below 4096 and c below 256, so prefix << 8 | c is distinct for every
      // pair.
      const uint32_t key = (static_cast<uint32_t>(prefix) << 8) | c;
      auto it = dict.find(key);
      if (it != dict.end()) {
        prefix = it->second;
        continue;
      }
      // The match broke at c, so the code of the longest match found so far goes out.
      w.Put(prefix, width);
      ++codes;
      // Example at code size 2: next starts at 6 with width 3. The third code written makes next
      // 9, past 8, so from the fourth code on, codes take 4 bits. The width never passes 12.
      if (next < 4096) {
        dict[key] = next++;
        if (next > (1 << width) && width < 12) ++width;
      }
      // With clearWhenFull false, next stays at 4096 and no more entries are made: the deferred
      // clear. clearEvery counts written codes since the start, not since the last clear. The
      // clear goes out at the current width, before reset narrows it.
      if ((next == 4096 && o.clearWhenFull) || (o.clearEvery && codes % o.clearEvery == 0)) {
        w.Put(clear, width);
        reset();
      }
      // The index that broke the match starts the next string.
      prefix = c;
    }
    // The last string is written even when the loop never ran, so a single index gives exactly one
    // code.
    w.Put(prefix, width);
    // The decoder adds an entry for this last code too and may widen.
    if (next < 4096 && ++next > (1 << width) && width < 12) ++width;
  }
  // Without the end code, the data simply stops after the byte holding the last code.
  if (o.endCode) w.Put(end, width);
  return w.Finish();
}

// One image descriptor and the extensions written before it. BuildGif encodes indices unless
// rawData is given.
struct Frame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;  // row order
  std::vector<Rgb> table;        // local table, none when empty
  bool interlaced = false;
  bool control = false;          // write a graphic control extension
  // disposal is shifted into the graphic control's packed byte above the transparency bit.
  // transparentIndex is written whether or not transparent is set.
  int disposal = 0, delay = 0, transparentIndex = 0;
  bool transparent = false;
  int minCodeSize = 0;           // 0: from the table sizes
  LzwOptions lzw;
  std::vector<uint8_t> rawData;  // LZW bytes to write instead of encoding indices
  std::vector<std::string> comments;  // comment extension before the frame
};

// The screen descriptor and its frames. An empty global list clears the global table flag and
// writes no table.
struct Gif {
  std::string version = "GIF89a";
  int width = 0, height = 0;
  std::vector<Rgb> global;
  int background = 0, aspect = 0;
  std::vector<Frame> frames;
  // false leaves off the 0x3B trailer, for files that just end.
  bool trailer = true;
};

// Returns the 3-bit size field of a colour table: the smallest code whose 2 << code entries hold
// all the given ones. Example: 5 entries give 2, a table of 8; 4 entries give 1; 0 to 2 entries
// give 0.
int SizeCode(size_t entries) {
  int code = 0;
  while ((size_t(2) << code) < entries) ++code;
  return code;
}

// Writes a 16-bit value low byte first, as GIF stores all its 16-bit fields.
void Put16(std::vector<uint8_t>& v, int x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// Pads with black up to the power of two its size code declares. So 5 colours write 8 entries, 24
// bytes.
void PutTable(std::vector<uint8_t>& v, const std::vector<Rgb>& table) {
  const size_t n = size_t(2) << SizeCode(table.size());
  for (size_t i = 0; i < n; ++i) {
    const Rgb c = i < table.size() ? table[i] : kBlack;
    v.insert(v.end(), {c.r, c.g, c.b});
  }
}

// Writes GIF data sub-blocks: each chunk of up to 255 bytes, with its length first. A zero-length
// block ends the sequence, so empty data writes only that zero.
void PutSubBlocks(std::vector<uint8_t>& v, const std::vector<uint8_t>& data) {
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, data.size() - i);
    v.push_back(static_cast<uint8_t>(n));
    v.insert(v.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
             data.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  v.push_back(0);
}

// Reorders rows into the four interlace passes: every eighth row from 0, every eighth from 4,
// every fourth from 2, then every second from 1. For 17 rows this gives 0, 8, 16, 4, 12, 2, 6, ...
// 15. rows must hold width * height bytes.
std::vector<uint8_t> InterlacedOrder(const std::vector<uint8_t>& rows, int width, int height) {
  std::vector<uint8_t> out;
  for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
    for (int y = start; y < height; y += step)
      out.insert(out.end(), rows.begin() + y * width, rows.begin() + (y + 1) * width);
  return out;
}

// Writes the signature as given, then the screen descriptor and global table. For each frame it
// adds comments, graphic control, image descriptor, local table, code size byte and data, then a
// trailer unless turned off.
std::vector<uint8_t> BuildGif(const Gif& g) {
  std::vector<uint8_t> v(g.version.begin(), g.version.end());
  Put16(v, g.width);
  Put16(v, g.height);
  // 0x80 flags a global table, with its size code in the low three bits. The colour resolution and
  // sort bits stay 0.
  v.push_back(static_cast<uint8_t>(g.global.empty() ? 0 : 0x80 | SizeCode(g.global.size())));
  v.push_back(static_cast<uint8_t>(g.background));
  v.push_back(static_cast<uint8_t>(g.aspect));
  if (!g.global.empty()) PutTable(v, g.global);
  for (const Frame& f : g.frames) {
    for (const std::string& c : f.comments) {
      v.insert(v.end(), {0x21, 0xFE});
      // Comment extension 0x21 0xFE; the text is written as ordinary sub-blocks.
      PutSubBlocks(v, std::vector<uint8_t>(c.begin(), c.end()));
    }
    if (f.control) {
      // Graphic control extension: introducer 0x21, label 0xF9 and block size 4, then flags,
      // delay, transparent index and a zero terminator.
      v.insert(v.end(), {0x21, 0xF9, 4});
      v.push_back(static_cast<uint8_t>((f.disposal << 2) | (f.transparent ? 1 : 0)));
      Put16(v, f.delay);
      v.push_back(static_cast<uint8_t>(f.transparentIndex));
      v.push_back(0);
    }
    // 0x2C starts the image descriptor.
    v.push_back(0x2C);
    Put16(v, f.left);
    Put16(v, f.top);
    Put16(v, f.width);
    Put16(v, f.height);
    // 0x40 marks interlace and 0x80 a local table, whose size code fills the low three bits.
    uint8_t flags = f.interlaced ? 0x40 : 0;
    if (!f.table.empty()) flags |= static_cast<uint8_t>(0x80 | SizeCode(f.table.size()));
    v.push_back(flags);
    if (!f.table.empty()) PutTable(v, f.table);
    // Counts entries in the table the frame will use: the local one if present, else the global
    // one, taken as at least 2.
    const size_t entries = !f.table.empty() ? f.table.size() : std::max<size_t>(2, g.global.size());
    // Examples: 4 entries give max(2, 1 + 1) = 2, 8 give 3, 256 give 8, and no table at all gives
    // 2. A nonzero minCodeSize overrides this, so a test can write sizes the reader must refuse.
    const int m = f.minCodeSize ? f.minCodeSize : std::max(2, SizeCode(entries) + 1);
    v.push_back(static_cast<uint8_t>(m));
    // rawData replaces encoding, for hand-made or broken streams; the code size byte above is
    // still written.
    if (!f.rawData.empty()) {
      PutSubBlocks(v, f.rawData);
    } else {
      // Interlaced frames store their rows in pass order, while indices stays in screen order.
      const auto stored = f.interlaced ? InterlacedOrder(f.indices, f.width, f.height) : f.indices;
      PutSubBlocks(v, LzwEncode(stored, m, f.lzw));
    }
  }
  if (g.trailer) v.push_back(0x3B);
  return v;
}

// Builds a frame of one index everywhere, with no local table and no control extension.
Frame Solid(int left, int top, int width, int height, uint8_t index) {
  Frame f;
  f.left = left;
  f.top = top;
  f.width = width;
  f.height = height;
  f.indices.assign(static_cast<size_t>(width * height), index);
  return f;
}

// Deterministic for a given seed, so every run sees the same pixels. rng() % colors gives indices
// 0 .. colors - 1.
std::vector<uint8_t> RandomIndices(size_t n, int colors, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(rng() % static_cast<uint32_t>(colors));
  return v;
}

// Loading --------------------------------------------------------------------

struct Loaded {
  // ok is the load's return value. params is copied after the load, whatever its outcome.
  bool ok = false;
  TIEBitmap bitmap;
  TIOParams params;
};

// Decodes bytes through TIEImageIO's GIF entry point into out.bitmap. The setup hook runs after
// the index and raw flag are set, so it can change those too.
void Load(const std::vector<uint8_t>& bytes, Loaded& out, int index = 0, bool raw = false,
          const std::function<void(TIOParams&)>& setup = {}) {
  TIEMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEImageIO io(&out.bitmap);
  io.Params().SetImageIndex(index);
  io.Params().GifRawFrame = raw;
  if (setup) setup(io.Params());
  out.ok = io.LoadFromStreamGIF(s);
  out.params = io.Params();
}

// Reads one pixel as colour in whichever format the reader chose. Any other format fails the
// calling test and returns black.
Rgb PixelAt(TIEBitmap& b, int x, int y) {
  const uint8_t* row = b.Scanline(y);
  switch (b.PixelFormat()) {
    case ie1g:
      // 1-bit rows pack pixels most significant bit first, and a set bit reads as white.
      return (row[x >> 3] & (0x80 >> (x & 7))) ? kWhite : kBlack;
    case ie8p: {
      const TRGB c = b.PaletteEntry(row[x]);
      return {c.r, c.g, c.b};
    }
    case ie24RGB:
      // 24-bit rows hold blue, green, red in that order.
      return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    default:
      ADD_FAILURE() << "unexpected pixel format " << int(b.PixelFormat());
      return {};
  }
}

// A bitmap without an alpha channel counts as fully opaque.
int AlphaAt(TIEBitmap& b, int x, int y) {
  TIEBitmap* a = b.AlphaChannelOrNull();
  return a ? a->Scanline(y)[x] : 255;
}

// "rgb" + "a" per pixel, as ImageMagick's rgba: output has it.
std::vector<uint8_t> Rgba(TIEBitmap& b) {
  // Rows top to bottom, four bytes per pixel, the layout Magick() returns.
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const Rgb c = PixelAt(b, x, y);
      v.insert(v.end(), {c.r, c.g, c.b, static_cast<uint8_t>(AlphaAt(b, x, y))});
    }
  return v;
}

// Pixels equal where visible, alpha equal everywhere: what lies under a
// fully transparent pixel is nobody's business.
::testing::AssertionResult SameVisible(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                                       int width) {
  // Sizes must match first, so the loop can index want at every offset of got.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
  for (size_t i = 0; i < got.size(); i += 4) {
    // Visibility comes from want alone; got's alpha must equal want's even where the colour is
    // ignored.
    const bool visible = want[i + 3] != 0;
    if (got[i + 3] != want[i + 3] || (visible && !std::equal(&got[i], &got[i] + 3, &want[i])))
      return ::testing::AssertionFailure()
             << "pixel (" << (i / 4) % width << ", " << (i / 4) / width << "): got " << int(got[i]) << ","
             << int(got[i + 1]) << "," << int(got[i + 2]) << " alpha " << int(got[i + 3]) << ", want "
             << int(want[i]) << "," << int(want[i + 1]) << "," << int(want[i + 2]) << " alpha "
             << int(want[i + 3]);
  }
  return ::testing::AssertionSuccess();
}

// By full path: another "convert" can come first on PATH.
const std::string kMagick = "/usr/bin/convert";
bool HaveMagick() { return testsupport::HaveTool(kMagick); }

// ImageMagick's decoding as 8-bit RGBA: "x.gif[5]" for one frame at its own
// size, or every frame drawn on the screen with "-coalesce".
std::vector<uint8_t> Magick(const std::vector<uint8_t>& gif, const std::string& input, const std::string& options) {
  // Writes the GIF into a fresh temporary directory and has convert write raw 8-bit RGBA beside
  // it. A nonzero exit fails the test non-fatally, and whatever the output file holds is still
  // returned.
  testsupport::TempDir dir;
  const std::string in = dir.File("in.gif"), out = dir.File("out.rgba");
  testsupport::WriteFileBytes(in, gif);
  // input is appended inside the quotes, so a frame selector such as [5] stays attached to the
  // file name.
  const auto r = RunCommand(kMagick + " " + Quote(in + input) + " " + options + " -depth 8 rgba:" + Quote(out));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return testsupport::ReadFileBytes(out);
}

std::vector<uint8_t> FileBytes(const std::string& name) {
  // An empty result means the data file is absent or empty, and it fails the calling test.
  auto v = testsupport::ReadFileBytes(DataPath("gif/" + name));
  EXPECT_FALSE(v.empty()) << name;
  return v;
}

// A bound for the decoder tests: a stream with the code size and sub-blocks.
std::vector<uint8_t> ImageData(int minCodeSize, const std::vector<uint8_t>& lzw, bool terminator = true) {
  // Starts with the code size byte, as the decoder reads it. terminator false drops the
  // zero-length block PutSubBlocks ends with.
  std::vector<uint8_t> v{static_cast<uint8_t>(minCodeSize)};
  PutSubBlocks(v, lzw);
  if (!terminator) v.pop_back();
  return v;
}

// Holds what one decoder run leaves behind: the stream position afterwards and the pixel buffer.
// The decoder's return value is not kept; tests judge by position.
struct Decoded {
  bool moved = false;
  int64_t position = 0;
  std::vector<uint8_t> out;
};

Decoded Decode(const std::vector<uint8_t>& data, int width, int height, bool interlaced = false,
               uint8_t fill = 0xEE) {
  // The buffer starts filled with fill, so pixels the decoder never writes stay visible, as 0xEE
  // by default.
  TIEMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  Decoded d;
  d.out.assign(static_cast<size_t>(width * height), fill);
  // The decoder takes the height before the width.
  GifLzwDecode(s, height, width, d.out.data(), interlaced);
  d.position = s.Position();
  // A position of 0 means the stream was left where it started, which is what the failure cases
  // expect.
  d.moved = d.position != 0;
  return d;
}

// LZW decoder -----------------------------------------------------------------

TEST(GifLzw, RoundTripsWhatEncodersWrite) {
  struct Case {
    const char* name;
    int minCodeSize, width, height, colors;
    LzwOptions lzw;
    bool runs;  // long runs of one index: long strings, a full table soon
  };
  // Every case encodes random indices with seed 17 and must decode back exactly, with the stream
  // read to its last byte.
  const Case cases[] = {
      {"2 colours", 2, 31, 17, 2, {}, false},
      {"4 colours", 2, 64, 40, 4, {}, false},
      {"16 colours", 4, 100, 70, 16, {}, false},
      {"256 colours, table refilled many times", 8, 300, 200, 256, {}, false},
      {"deferred clear: the table stays full", 8, 300, 200, 256, {true, false, 0, true}, false},
      {"deferred clear with long strings", 2, 500, 400, 3, {true, false, 0, true}, true},
      {"no leading clear code", 4, 50, 50, 16, {false, true, 0, true}, false},
      {"clear codes every 37 codes", 3, 80, 60, 8, {true, true, 37, true}, false},
      {"no end code", 5, 40, 30, 32, {true, true, 0, false}, false},
      {"one pixel", 2, 1, 1, 4, {}, false},
      {"code size 9", 9, 40, 30, 200, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> indices = RandomIndices(size_t(c.width * c.height), c.colors, 17);
    if (c.runs)
      for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>((i / 5000) % c.colors);
    const auto data = ImageData(c.minCodeSize, LzwEncode(indices, c.minCodeSize, c.lzw));
    const Decoded d = Decode(data, c.width, c.height);
    // The decoder must consume every sub-block, the zero-length terminator included.
    EXPECT_EQ(d.position, static_cast<int64_t>(data.size()));
    EXPECT_EQ(d.out, indices);
  }
}

TEST(GifLzw, InterlacedRowsGoToTheirPlaces) {
  // Heights 1 to 20 include images with fewer rows than a pass step, so some passes are empty.
  for (int height = 1; height <= 20; ++height) {
    SCOPED_TRACE(height);
    const int width = 3;
    const auto rows = RandomIndices(size_t(width * height), 4, uint32_t(height));
    const auto data = ImageData(2, LzwEncode(InterlacedOrder(rows, width, height), 2));
    EXPECT_EQ(Decode(data, width, height, true).out, rows);
  }
  // Stored row n lands on this screen row for 17 rows. Asking for row 17, one past the last, gives
  // -1.
  const int expected[] = {0, 8, 16, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15};
  for (int n = 0; n < 17; ++n) EXPECT_EQ(GifInterlacedRow(n, 17), expected[n]);
  EXPECT_EQ(GifInterlacedRow(17, 17), -1);
}

// Hand-made code streams for the rules of the decoder (code size 2: clear 4,
// end 5, first free code 6, codes of 3 bits at first).
std::vector<uint8_t> Codes(std::initializer_list<int> codes, int width = 3) {
  BitWriter w;
  for (int c : codes) w.Put(c, width);
  return w.Finish();
}

TEST(GifLzw, FailureRulesPutTheStreamBack) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
    std::vector<uint8_t> out;  // first pixels when ok
  };
  // Appends one byte after the codes, inside the same sub-block.
  auto withTail = [](std::vector<uint8_t> v) {
    v.push_back(0xAB);
    return v;
  };
  // Each case decodes into a 4 x 1 buffer. A failing case must leave the stream at 0; a passing
  // one must leave it at its end, with the listed pixels first.
  const Case cases[] = {
      {"clear, literals, end", ImageData(2, Codes({4, 1, 2, 3, 5})), true, {1, 2, 3}},
      {"no clear: a literal first", ImageData(2, Codes({1, 2, 5})), true, {1, 2}},
      {"no clear: the first free code first", ImageData(2, Codes({6, 1, 5})), false, {}},
      {"code beyond the next free code", ImageData(2, Codes({4, 1, 7, 5})), false, {}},
      {"the next free code itself (KwKwK)", ImageData(2, Codes({4, 1, 6, 5})), true, {1, 1, 1}},
      {"after a clear, a code not in the table counts as 0", ImageData(2, Codes({4, 7, 1, 5})), true, {0, 1}},
      {"repeated clear codes", ImageData(2, Codes({4, 4, 4, 2, 5})), true, {2}},
      {"clear then end: an empty frame", ImageData(2, Codes({4, 5})), true, {0xEE}},
      {"clear then end with data left", ImageData(2, withTail(Codes({4, 5}))), false, {}},
      {"data ends without an end code", ImageData(2, Codes({4, 3, 3})), true, {3, 3}},
      {"code size 1", ImageData(1, Codes({2, 1, 3}, 2)), false, {}},
      {"code size 10", ImageData(10, Codes({1024, 1, 1025}, 11)), false, {}},
      {"code size byte missing", {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(c.data, 4, 1);
    if (!c.ok) {
      EXPECT_EQ(d.position, 0);
      continue;
    }
    EXPECT_EQ(d.position, static_cast<int64_t>(c.data.size()));
    // Only the listed pixels are compared. The empty-frame case expects the fill 0xEE left
    // untouched.
    EXPECT_TRUE(std::equal(c.out.begin(), c.out.end(), d.out.begin()));
  }
}

TEST(GifLzw, DataPastTheFrameIsDroppedAndDataShortOfItLeavesTheRest) {
  // 1000 indices in one stream; the frame sizes below take fewer and more than that.
  const auto indices = RandomIndices(1000, 16, 5);
  const auto data = ImageData(4, LzwEncode(indices, 4));
  // 20 x 10 pixels take the first 200 indices; the stream still ends after
  // all of the frame's data.
  Decoded d = Decode(data, 20, 10);
  EXPECT_EQ(d.position, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), indices.begin()));
  // 50 x 30 pixels: the last 500 keep what the buffer held.
  d = Decode(data, 50, 30);
  EXPECT_EQ(d.position, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(std::equal(indices.begin(), indices.end(), d.out.begin()));
  // 50 * 30 = 1500 pixels, so the 500 beyond the data keep the fill.
  EXPECT_TRUE(std::all_of(d.out.begin() + 1000, d.out.end(), [](uint8_t v) { return v == 0xEE; }));
  // A cut sub-block: what arrived is decoded.
  auto cut = data;
  // Halving the bytes cuts a sub-block short, with no terminator. 20 x 50 asks for 1000 pixels,
  // the first 100 must already be right, and the stream ends at the cut.
  cut.resize(data.size() / 2);
  d = Decode(cut, 20, 50);
  EXPECT_EQ(d.position, static_cast<int64_t>(cut.size()));
  EXPECT_TRUE(std::equal(d.out.begin(), d.out.begin() + 100, indices.begin()));
}

// Frame reader: tables, formats, fields ------------------------------------------

TEST(GifReader, TwoColourTablesGiveBlackAndWhiteOnlyForBlackThenWhite) {
  struct Case {
    const char* name;
    std::vector<Rgb> table;
    bool native;
    TIEPixelFormat format;
    int bits;
    int indexRange = 2;  // indices used: 0 .. indexRange - 1
  };
  // A 1-bit bitmap results only from a table of exactly black then white, or from no table, read
  // as black and white. Other pairs or orders give 24-bit, or 8-bit with a palette when native.
  const Case cases[] = {
      {"black, white", {kBlack, kWhite}, false, ie1g, 1},
      {"black, white, native", {kBlack, kWhite}, true, ie1g, 1},
      {"white, black", {kWhite, kBlack}, false, ie24RGB, 1},
      {"black, almost white", {kBlack, {255, 255, 254}}, false, ie24RGB, 1},
      {"black, white and two more", {kBlack, kWhite, kRed, kGreen}, false, ie24RGB, 2},
      {"red, blue, native", {kRed, kBlue}, true, ie8p, 1},
      {"no table at all: a gray ramp", {}, false, ie1g, 1},
      // Code size 2 leaves room for indices 2 and 3, past the table: black.
      {"black, white, indices past the table", {kBlack, kWhite}, false, ie1g, 1, 4},
      {"white, black, indices past the table", {kWhite, kBlack}, false, ie24RGB, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gif g;
    // Width 11 is not a multiple of 8, so each 1-bit row ends in a partly padded byte.
    g.width = 11;
    g.height = 3;
    g.global = c.table;
    Frame f = Solid(0, 0, 11, 3, 0);
    f.indices = RandomIndices(33, c.indexRange, 3);
    g.frames = {f};
    Loaded l;
    Load(BuildGif(g), l, 0, false, [&](TIOParams& p) { p.NativePixelFormat = c.native; });
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.bitmap.PixelFormat(), c.format);
    EXPECT_EQ(l.params.BitsPerSample, c.bits);
    // With no table, the expected colours are black and white; indices past the table read as
    // black.
    const std::vector<Rgb> colors = c.table.empty() ? std::vector<Rgb>{kBlack, kWhite} : c.table;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 11; ++x) {
        const size_t index = f.indices[size_t(y * 11 + x)];
        EXPECT_EQ(PixelAt(l.bitmap, x, y), index < colors.size() ? colors[index] : kBlack) << x << "," << y;
      }
  }
}

TEST(GifReader, FillsTheFileAndFrameFields) {
  Gif g;
  g.version = "GIF87a";
  g.width = 20;
  g.height = 10;
  g.aspect = 49;
  g.global = {kRed, kGreen, kBlue, kYellow};
  // Index 2 of this global table is blue.
  g.background = 2;
  Frame a = Solid(0, 0, 20, 10, 1);
  // The middle comment holds a NUL byte. It is absent from the list expected below, while the
  // others stay in file order.
  a.comments = {"first", std::string("bin\0ary", 7), "second"};
  Frame b = Solid(3, 4, 5, 6, 0);
  // Eight local entries give code size 3, and BitsPerSample 3 below.
  b.table = {kBlack, kWhite, kBlue, kGreen, kRed, kYellow, kBlack, kBlack};
  b.control = true;
  b.delay = 250;
  b.disposal = 3;
  b.transparent = false;  // the colour is still reported
  b.transparentIndex = 4;
  b.interlaced = true;
  Frame c = Solid(0, 0, 2, 2, 0);
  c.comments = {"after"};
  g.frames = {a, b, c};
  Loaded l;
  // Frame 1 is loaded raw, so the fields describe that frame alone, at its own size and place.
  Load(BuildGif(g), l, 1, true);
  ASSERT_TRUE(l.ok);
  const TIOParams& p = l.params;
  EXPECT_EQ(p.GifVersion, "GIF87a");
  EXPECT_EQ(p.GifScreenWidth, 20);
  EXPECT_EQ(p.GifScreenHeight, 10);
  EXPECT_EQ(p.GifAspect, 49);
  // TRGB's braces follow its declared member order, which these expectations take as blue, green,
  // red. So {255, 0, 0} is blue, index 2 of the global table.
  EXPECT_EQ(p.GifBackgroundColor, (TRGB{255, 0, 0}));
  EXPECT_EQ(p.GifXPos, 3);
  EXPECT_EQ(p.GifYPos, 4);
  EXPECT_EQ(p.Width, 5);
  EXPECT_EQ(p.Height, 6);
  EXPECT_EQ(p.OriginalWidth, 5);
  EXPECT_EQ(p.OriginalHeight, 6);
  EXPECT_EQ(p.GifDelay, 250);
  EXPECT_EQ(p.GifDisposal, 3);
  EXPECT_FALSE(p.GifTransparent);
  // Index 4 of the local table is red, written {0, 0, 255} in that order.
  EXPECT_EQ(p.GifTransparentColor, (TRGB{0, 0, 255}));
  EXPECT_TRUE(p.GifInterlaced);
  EXPECT_EQ(p.BitsPerSample, 3);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  ASSERT_EQ(p.ColorMapCount(), 8);
  // Index 5 of the local table is yellow.
  EXPECT_EQ(p.ColorMap[5], (TRGB{0, 255, 255}));
  EXPECT_EQ(p.ImageCount(), 3);
  EXPECT_EQ(p.GifImageCount, 3);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_EQ(p.FileType, ioGIF);
  // Comments are gathered from the whole file, including those after the loaded frame.
  EXPECT_EQ(p.GifComments, (std::vector<std::string>{"first", "second", "after"}));
  EXPECT_FALSE(l.bitmap.HasAlphaChannel());
  // (4, 5) is the frame's last pixel; its index 0 is black in the local table.
  EXPECT_EQ(PixelAt(l.bitmap, 4, 5), kBlack);

  // Frame 2 has no extension of its own: nothing of frame 1's carries over.
  Loaded last;
  Load(BuildGif(g), last, 2, true);
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.params.GifDelay, 0);
  EXPECT_EQ(last.params.GifDisposal, 0);
  // Frame 2 uses the four-entry global table, so its code size and bits per sample are 2.
  EXPECT_EQ(last.params.BitsPerSample, 2);
}

TEST(GifReader, TransparentIndexMakesAnAlphaChannelOnlyWhenUsed) {
  struct Case {
    const char* name;
    bool flag;
    int index;
    bool alpha;
  };
  // Index 2 appears among the pixels; index 3 never does.
  const Case cases[] = {
      {"flag on, index used", true, 2, true},
      {"flag on, index unused", true, 3, false},
      {"flag off, index used", false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gif g;
    g.width = 4;
    g.height = 2;
    g.global = {kRed, kGreen, kBlue, kYellow};
    Frame f = Solid(0, 0, 4, 2, 0);
    f.indices = {0, 1, 2, 0, 2, 2, 1, 0};
    f.control = true;
    f.transparent = c.flag;
    f.transparentIndex = c.index;
    g.frames = {f};
    Loaded l;
    Load(BuildGif(g), l);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.params.GifTransparent, c.flag);
    // Index 2 is blue and index 3 yellow, in TRGB's order. The colour is reported even when the
    // flag is off.
    EXPECT_EQ(l.params.GifTransparentColor, c.index == 2 ? (TRGB{255, 0, 0}) : (TRGB{0, 255, 255}));
    ASSERT_EQ(l.bitmap.HasAlphaChannel(), c.alpha);
    for (int i = 0; i < 8; ++i) {
      // Only index 2 pixels turn transparent, and only when an alpha channel exists.
      EXPECT_EQ(AlphaAt(l.bitmap, i % 4, i / 4), c.alpha && f.indices[size_t(i)] == 2 ? 0 : 255);
      // Pixels under alpha 0 promise no colour, so only the others are compared.
      if (f.indices[size_t(i)] != 2) {
        EXPECT_EQ(PixelAt(l.bitmap, i % 4, i / 4), g.global[f.indices[size_t(i)]]);
      }
    }
  }
}

TEST(GifReader, InterlacedEqualsNonInterlaced) {
  Loaded plain, interlaced;
  Load(FileBytes("plasma.gif"), plain);
  Load(FileBytes("plasma-interlaced.gif"), interlaced);
  ASSERT_TRUE(plain.ok);
  ASSERT_TRUE(interlaced.ok);
  EXPECT_FALSE(plain.params.GifInterlaced);
  EXPECT_TRUE(interlaced.params.GifInterlaced);
  // Interlacing changes how rows are stored, not the decoded picture.
  EXPECT_EQ(Rgba(plain.bitmap), Rgba(interlaced.bitmap));
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick not installed";
  EXPECT_TRUE(SameVisible(Rgba(interlaced.bitmap), Magick(FileBytes("plasma-interlaced.gif"), "", ""), 37));
}

TEST(GifReader, MatchesImageMagickOnLargerPictures) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick not installed";
  struct Case {
    const char* name;
    std::string make;
  };
  // convert makes each picture, so the code streams come from its own encoder.
  const Case cases[] = {
      {"photo-like, 256 colours", "-seed 3 -size 301x203 plasma:fractal -colors 256"},
      {"photo-like, interlaced", "-seed 4 -size 260x190 plasma:fractal -colors 200 -interlace GIF"},
      {"flat drawing, long runs", "-size 640x480 xc:white -fill red -draw 'circle 320,240 320,40' -colors 4"},
      {"two colours", "-size 200x100 pattern:checkerboard -monochrome"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string file = dir.File("x.gif");
    const auto r = RunCommand(kMagick + " " + c.make + " " + Quote(file));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto gif = testsupport::ReadFileBytes(file);
    Loaded l;
    Load(gif, l);
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(SameVisible(Rgba(l.bitmap), Magick(gif, "", ""), l.bitmap.Width()));
  }
}

// Animations ----------------------------------------------------------------------

TEST(GifAnimation, TwelveFramesDrawnAsImageMagickCoalescesThem) {
  const auto gif = FileBytes("anim12.gif");
  const bool magick = HaveMagick();
  std::vector<uint8_t> all;
  if (magick) all = Magick(gif, "", "-coalesce");
  // ImageMagick's coalesced output holds one 40 x 30 RGBA screen per frame.
  const size_t frameBytes = 40 * 30 * 4;
  // 12 and 500 are past the last frame. They must match frame 11, while GifImageIndex keeps the
  // number asked for.
  for (int index : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 500}) {
    SCOPED_TRACE(index);
    Loaded l;
    Load(gif, l, index);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.params.ImageCount(), 12);
    EXPECT_EQ(l.params.GifImageIndex, index);
    ASSERT_EQ(l.bitmap.Width(), 40);
    ASSERT_EQ(l.bitmap.Height(), 30);
    // A composed frame reports the disposal, and the screen's origin rather than the frame's own
    // place.
    EXPECT_EQ(l.params.GifDisposal, 2);
    EXPECT_EQ(l.params.GifXPos, 0);
    if (!magick) continue;
    ASSERT_EQ(all.size(), 12 * frameBytes);
    const size_t k = static_cast<size_t>(std::min(index, 11));
    EXPECT_TRUE(SameVisible(Rgba(l.bitmap),
                            std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(k * frameBytes),
                                                 all.begin() + static_cast<std::ptrdiff_t>((k + 1) * frameBytes)),
                            40));
  }
}

// A document of every frame reads frame after frame of one file; each read
// goes on from the canvas the previous one left. Whatever the order, and
// after the file changed, a read must equal a fresh one.
TEST(GifAnimation, FramesReadFromAFileEqualFreshReadsInAnyOrder) {
  Gif mixed;
  mixed.width = 6;
  mixed.height = 4;
  mixed.global = {kBlack, kRed, kGreen, kBlue};
  // Five frames over a 6 x 4 screen, some partly covering it, with disposals 3 and 2, a
  // transparent index 0, and comments on separate frames.
  mixed.frames = {Solid(0, 0, 6, 4, 1), Solid(1, 1, 3, 2, 2), Solid(2, 0, 4, 4, 0), Solid(0, 2, 2, 2, 3),
                  Solid(4, 3, 2, 1, 2)};
  mixed.frames[1].control = true;
  mixed.frames[1].disposal = 3;
  mixed.frames[1].comments = {"first note"};
  mixed.frames[2].control = true;
  mixed.frames[2].disposal = 2;
  mixed.frames[2].transparent = true;
  mixed.frames[2].indices = RandomIndices(16, 4, 3);
  mixed.frames[3].comments = {"second note"};
  const std::vector<std::vector<uint8_t>> files = {FileBytes("anim12.gif"), BuildGif(mixed)};

  testsupport::TempDir dir;
  const std::string path = dir.File("anim.gif");
  // Both pixel format modes, each run over both files.
  for (const bool native : {false, true}) {
    for (size_t f = 0; f < files.size(); ++f) {
      // In order, a jump ahead, back to the start, the same frame twice, and
      // the next frame after the file was replaced by the other one.
      testsupport::WriteFileBytes(path, files[f]);
      const std::vector<std::pair<int, size_t>> reads = {{0, f}, {1, f}, {2, f}, {3, f}, {4, f}, {9, f},
                                                         {2, f}, {3, f}, {3, f}, {4, 1 - f}};
      for (const auto& [index, content] : reads) {
        SCOPED_TRACE("native " + std::to_string(native) + ", file " + std::to_string(f) + ", frame " +
                     std::to_string(index));
        if (content != f) testsupport::WriteFileBytes(path, files[content]);
        TIEBitmap bitmap;
        TIEImageIO io(&bitmap);
        io.Params().SetImageIndex(index);
        io.Params().NativePixelFormat = native;
        // The fresh load reads the same bytes from memory with the same settings, as the
        // reference.
        ASSERT_TRUE(io.LoadFromFileGIF(path));
        Loaded fresh;
        Load(files[content], fresh, index, false, [&](TIOParams& p) { p.NativePixelFormat = native; });
        ASSERT_TRUE(fresh.ok);
        EXPECT_EQ(bitmap.PixelFormat(), fresh.bitmap.PixelFormat());
        EXPECT_EQ(Rgba(bitmap), Rgba(fresh.bitmap));
        EXPECT_EQ(io.Params().ImageCount(), fresh.params.ImageCount());
        EXPECT_EQ(io.Params().GifComments, fresh.params.GifComments);
        EXPECT_EQ(io.Params().GifDelay, fresh.params.GifDelay);
        EXPECT_EQ(io.Params().ColorMap, fresh.params.ColorMap);
      }
    }
  }
}

TEST(GifAnimation, RawFrameKeepsItsOwnSizeAndPlace) {
  const auto gif = FileBytes("anim12.gif");
  Loaded raw;
  // Frame 5 raw: its own 16 x 6 pixels, placed at (12, 12).
  Load(gif, raw, 5, true);
  ASSERT_TRUE(raw.ok);
  EXPECT_EQ(raw.bitmap.Width(), 16);
  EXPECT_EQ(raw.bitmap.Height(), 6);
  EXPECT_EQ(raw.params.GifXPos, 12);
  EXPECT_EQ(raw.params.GifYPos, 12);
  EXPECT_EQ(raw.params.GifDisposal, 2);
  EXPECT_EQ(raw.params.ImageCount(), 12);
  Loaded composite;
  Load(gif, composite, 5);
  ASSERT_TRUE(composite.ok);
  // The frame is opaque: it shows as it is at its place on the screen.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(PixelAt(composite.bitmap, 12 + x, 12 + y), PixelAt(raw.bitmap, x, y));
  if (HaveMagick()) {
    EXPECT_TRUE(SameVisible(Rgba(raw.bitmap), Magick(gif, "[5]", ""), 16));
  }
  // No frame 12 in raw mode: the bitmap would be whatever it held before.
  Loaded none;
  Load(gif, none, 12, true);
  EXPECT_FALSE(none.ok);
  // A failed load still reports how many frames the file holds.
  EXPECT_EQ(none.params.ImageCount(), 12);
}

// Screen 4 x 1. Frame 0 paints A everywhere; the others are one or two pixels.
struct DisposalCase {
  const char* name;
  std::vector<Frame> frames;
  std::vector<std::vector<Rgb>> shown;  // per index; kBlack with alpha 0 is "clear"
};

TEST(GifAnimation, DisposalMethodsBetweenFrames) {
  // A one-row frame of one index, with a graphic control extension carrying the disposal.
  auto frame = [](int left, int width, uint8_t index, int disposal) {
    Frame f = Solid(left, 0, width, 1, index);
    f.control = true;
    f.disposal = disposal;
    return f;
  };
  const Rgb clear{1, 2, 3};  // marker: alpha 0
  // A = red (1), B = green (2), C = blue (3), D = yellow (4); background index 0.
  const DisposalCase cases[] = {
      {"2 clears the frame's place to transparent",
       {frame(0, 4, 1, 0), frame(1, 2, 2, 2), frame(3, 1, 3, 0)},
       {{kRed, kRed, kRed, kRed}, {kRed, kGreen, kGreen, kRed}, {kRed, clear, clear, kBlue}}},
      {"3 restores what was there, after the previous frame's own disposal",
       {frame(0, 4, 1, 0), frame(1, 2, 2, 2), frame(3, 1, 3, 3), frame(0, 1, 4, 0)},
       {{}, {}, {kRed, clear, clear, kBlue}, {kYellow, clear, clear, kRed}}},
      {"3 twice in a row",
       {frame(0, 4, 1, 0), frame(1, 1, 2, 3), frame(2, 1, 3, 3), frame(0, 1, 4, 0)},
       {{}, {kRed, kGreen, kRed, kRed}, {kRed, kRed, kBlue, kRed}, {kYellow, kRed, kRed, kRed}}},
      {"1 and 0 keep the frame",
       {frame(0, 4, 1, 1), frame(1, 1, 2, 0), frame(2, 1, 3, 1)},
       {{}, {}, {kRed, kGreen, kBlue, kRed}}},
  };
  // Trace of the second case: frame 1 paints green at x 1-2 and disposal 2 clears it. Frame 2
  // paints blue at x 3 with disposal 3, so before frame 3, x 3 returns to red. Frame 3 then gives
  // yellow, clear, clear, red. An empty entry in shown is checked against ImageMagick only.
  for (const DisposalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Gif g;
    g.width = 4;
    g.height = 1;
    // Index 0 is a grey no frame uses, so indices 1 to 4 are A to D. Five entries pad to a table
    // of 8, code size 3.
    g.global = {{9, 9, 9}, kRed, kGreen, kBlue, kYellow};
    g.frames = c.frames;
    const auto gif = BuildGif(g);
    std::vector<uint8_t> magick;
    if (HaveMagick()) magick = Magick(gif, "", "-coalesce");
    for (size_t index = 0; index < c.shown.size(); ++index) {
      SCOPED_TRACE(index);
      Loaded l;
      Load(gif, l, static_cast<int>(index));
      ASSERT_TRUE(l.ok);
      std::vector<uint8_t> want;
      for (const Rgb& p : c.shown[index])
        want.insert(want.end(), {p.r, p.g, p.b, static_cast<uint8_t>(p == clear ? 0 : 255)});
      if (!want.empty()) {
        EXPECT_TRUE(SameVisible(Rgba(l.bitmap), want, 4));
      }
      if (!magick.empty()) {
        EXPECT_TRUE(SameVisible(Rgba(l.bitmap),
                                std::vector<uint8_t>(magick.begin() + static_cast<std::ptrdiff_t>(index * 16),
                                                     magick.begin() + static_cast<std::ptrdiff_t>(index * 16 + 16)),
                                4));
      }
    }
  }
}

TEST(GifAnimation, UncoveredAreasAreTransparentAndFramesAreClippedToTheScreen) {
  Gif g;
  g.width = 6;
  g.height = 4;
  g.global = {kBlack, kRed, kGreen, kBlue};
  g.background = 3;
  Frame a = Solid(1, 1, 2, 2, 1);
  Frame b = Solid(4, 3, 5, 3, 2);  // runs off the right and bottom edges
  Frame c = Solid(200, 100, 3, 3, 3);  // wholly off the screen
  Frame d = Solid(0, 0, 1, 1, 0);
  d.control = true;
  d.transparent = true;  // index 0 is transparent: nothing drawn
  g.frames = {a, b, c, d};
  const auto gif = BuildGif(g);
  Loaded l;
  Load(gif, l, 3);
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.bitmap.Width(), 6);
  ASSERT_EQ(l.bitmap.Height(), 4);
  ASSERT_TRUE(l.bitmap.HasAlphaChannel());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      SCOPED_TRACE(testing::Message() << x << ", " << y);
      // Frame b sits at (4, 3) and is 5 x 3, but only x 4-5 of row 3 lie on the 6 x 4 screen.
      // Frame c lies wholly off it, and frame d's one pixel is transparent.
      const bool inA = x >= 1 && x <= 2 && y >= 1 && y <= 2, inB = x >= 4 && y == 3;
      // Nothing covers the other pixels, so they stay transparent.
      EXPECT_EQ(AlphaAt(l.bitmap, x, y), inA || inB ? 255 : 0);
      if (inA) {
        EXPECT_EQ(PixelAt(l.bitmap, x, y), kRed);
      }
      if (inB) {
        EXPECT_EQ(PixelAt(l.bitmap, x, y), kGreen);
      }
      if (!inA && !inB) {
        EXPECT_EQ(PixelAt(l.bitmap, x, y), kBlue);  // the background colour, for readers that drop alpha
      }
    }
  // No ImageMagick here: it paints a screen that no frame covers opaque
  // black unless the file starts out transparent; browsers leave it clear.
  // The frame off the screen still loads on its own.
  Loaded raw;
  // Frame 2 loaded raw has its own 3 x 3 pixels, all index 3, blue.
  Load(gif, raw, 2, true);
  ASSERT_TRUE(raw.ok);
  EXPECT_EQ(raw.params.GifXPos, 200);
  EXPECT_EQ(PixelAt(raw.bitmap, 2, 2), kBlue);
}

TEST(GifAnimation, FramesLargerThanTheScreenWidenTheCanvas) {
  Gif g;
  g.width = 2;
  g.height = 2;
  g.global = {kBlack, kRed, kGreen, kBlue};
  // The second frame is 5 x 3 on a 2 x 2 screen.
  g.frames = {Solid(0, 0, 2, 2, 1), Solid(0, 0, 5, 3, 2)};
  Loaded l;
  Load(BuildGif(g), l, 0);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.bitmap.Width(), 2);
  Load(BuildGif(g), l, 1);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.bitmap.Width(), 5);
  EXPECT_EQ(l.bitmap.Height(), 3);
  EXPECT_EQ(PixelAt(l.bitmap, 4, 2), kGreen);
  EXPECT_FALSE(l.bitmap.HasAlphaChannel());  // every pixel covered
}

TEST(GifAnimation, BlackAndWhiteAnimationStaysBlackAndWhiteWhenNothingElseShows) {
  Gif g;
  g.width = 9;
  g.height = 2;
  g.global = {kBlack, kWhite};
  Frame a = Solid(0, 0, 9, 2, 0);
  Frame b = Solid(3, 1, 4, 1, 1);
  g.frames = {a, b};
  Loaded l;
  Load(BuildGif(g), l, 1);
  ASSERT_TRUE(l.ok);
  // Both frames use a black and white table and nothing else shows, so the composite stays 1-bit.
  EXPECT_EQ(l.bitmap.PixelFormat(), ie1g);
  EXPECT_EQ(PixelAt(l.bitmap, 3, 1), kWhite);
  EXPECT_EQ(PixelAt(l.bitmap, 2, 1), kBlack);
  // A coloured frame before it: converting would lose colours, so it stays 24-bit.
  Frame colour = Solid(0, 0, 1, 1, 0);
  colour.table = {kRed, kGreen};
  g.frames = {a, colour, b};
  // Frame 2 does not cover (0, 0), so the coloured frame's red pixel stays there.
  Load(BuildGif(g), l, 2);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(PixelAt(l.bitmap, 0, 0), kRed);
}

TEST(GifAnimation, NativeFormatGivesAnExactPalette) {
  Gif g;
  g.width = 3;
  g.height = 1;
  g.global = {kRed, kGreen, kBlue, kYellow};
  Frame a = Solid(0, 0, 3, 1, 0);
  a.indices = {0, 1, 2};
  // Frame 1 paints yellow over the middle pixel. The native result must be 8-bit, with the global
  // table's colour at each spot.
  g.frames = {a, Solid(1, 0, 1, 1, 3)};
  Loaded l;
  Load(BuildGif(g), l, 1, false, [](TIOParams& p) { p.NativePixelFormat = true; });
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.bitmap.PixelFormat(), ie8p);
  EXPECT_EQ(PixelAt(l.bitmap, 0, 0), kRed);
  EXPECT_EQ(PixelAt(l.bitmap, 1, 0), kYellow);
  EXPECT_EQ(PixelAt(l.bitmap, 2, 0), kBlue);
}

TEST(GifAnimation, TruncatedLastSubBlockStillLoadsTheFramesBeforeTheCut) {
  const auto full = FileBytes("anim12.gif");
  ASSERT_EQ(full.back(), 0x3B);
  // No trailer, no terminator, and the last sub-block short by a byte.
  const std::vector<uint8_t> cut(full.begin(), full.end() - 3);
  // Frames 0 to 10 lie wholly before the cut and must equal the full file's frames.
  for (int index = 0; index < 11; ++index) {
    SCOPED_TRACE(index);
    Loaded a, b;
    Load(full, a, index);
    Load(cut, b, index);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.params.ImageCount(), 12);
    EXPECT_EQ(Rgba(a.bitmap), Rgba(b.bitmap));
  }
  Loaded last;
  Load(cut, last, 11);
  EXPECT_TRUE(last.ok);  // what arrived of it is drawn
}

// Hostile files -----------------------------------------------------------------

TEST(GifHostile, BadFilesFailCleanly) {
  Gif base;
  base.width = 4;
  base.height = 4;
  base.global = {kBlack, kRed, kGreen, kBlue};
  base.frames = {Solid(0, 0, 4, 4, 1), Solid(1, 1, 2, 2, 2)};
  // A valid two-frame file; the cases below alter copies of base through with.
  const auto good = BuildGif(base);

  // Builds a changed copy of base, leaving base itself as it is.
  auto with = [&](const std::function<void(Gif&)>& change) {
    Gif g = base;
    change(g);
    return BuildGif(g);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int index;
    bool raw;
    bool ok;
  };
  std::vector<uint8_t> noSignature = good;
  noSignature[0] = 'X';
  // 12 bytes: one short of the 13-byte signature and screen descriptor.
  const std::vector<uint8_t> shortHeader(good.begin(), good.begin() + 12);
  // Signature, screen descriptor and a 4-colour global table (13 + 12 bytes), and nothing after.
  const std::vector<uint8_t> tableOnly(good.begin(), good.begin() + 13 + 12);
  // Every successful load must give a non-empty bitmap of at most 1 << 20 = 1,048,576 pixels. 1100
  // x 1000 is 1,100,000, above that, and must fail for a small file; 1000 x 1000 is 1,000,000 and
  // must load.
  const Case cases[] = {
      {"no signature", noSignature, 0, false, false},
      {"header cut short", shortHeader, 0, false, false},
      {"header and table, nothing else", tableOnly, 0, false, false},
      {"no frames", with([](Gif& g) { g.frames.clear(); }), 0, false, false},
      {"absurd screen, two tiny frames",
       with([](Gif& g) { g.width = g.height = 65535; g.frames = {Solid(0, 0, 1, 1, 1), Solid(0, 0, 1, 1, 2)}; }), 1,
       false, false},
      {"screen of 1,100 x 1,000 for a file of a few bytes",
       with([](Gif& g) { g.width = 1100; g.height = 1000; }), 1, false, false},
      {"screen of 1,000 x 1,000: any file may have it",
       with([](Gif& g) { g.width = 1000; g.height = 1000; }), 1, false, true},
      {"absurd screen, one frame: the frame itself",
       with([](Gif& g) { g.width = g.height = 65535; g.frames = {Solid(0, 0, 1, 1, 1)}; }), 0, false, true},
      {"absurd screen, raw frame", with([](Gif& g) { g.width = g.height = 65535; }), 1, true, true},
      {"frame claims 65535 x 65535 with a few bytes",
       with([](Gif& g) { g.frames[1].width = g.frames[1].height = 65535; g.frames[1].indices = {1, 2, 3}; }), 1,
       true, false},
      {"frame claims 2000 x 2000 with a few bytes of its own and a long file after it",
       with([](Gif& g) {
         // Three codes of data against 4,000,000 claimed pixels. The padding frame after it adds
         // about 1000 bytes of comments, and those must not make the claim acceptable.
         g.frames[1].width = g.frames[1].height = 2000;
         g.frames[1].rawData = Codes({4, 1, 5});
         Frame padding = Solid(0, 0, 1, 1, 1);
         padding.comments = {std::string(250, 'x'), std::string(250, 'x'), std::string(250, 'x'),
                             std::string(250, 'x')};
         g.frames.push_back(padding);
       }),
       1, true, false},
      {"wide colour frame, under 2000 bytes left",
       with([](Gif& g) { g.frames[1] = Solid(0, 0, 65001, 1, 1); }), 1, true, false},
      {"wide frame of a black and white table",
       with([](Gif& g) {
         g.global = {kBlack, kWhite};
         g.frames[1] = Solid(0, 0, 65001, 1, 1);
       }),
       1, true, true},
      {"a frame of no pixels alone", with([](Gif& g) { g.frames = {Solid(0, 0, 0, 5, 1)}; }), 0, false, false},
      {"a frame of no pixels in an animation",
       with([](Gif& g) { g.frames.push_back(Solid(0, 0, 0, 0, 1)); }), 2, false, true},
      {"code size 12", with([](Gif& g) { g.frames[1].minCodeSize = 12; g.frames[1].rawData = {0, 0}; }), 1, false,
       false},
      {"a code beyond the table", with([](Gif& g) { g.frames[1].rawData = Codes({4, 1, 7, 5}); }), 1, false, false},
      {"a broken frame after the one asked for", with([](Gif& g) { g.frames[1].rawData = Codes({4, 1, 7, 5}); }), 0,
       false, true},
      {"LZW data running past the frame",
       with([](Gif& g) { g.frames[1].indices = RandomIndices(400, 4, 9); }), 1, false, true},
      {"stray bytes and an unknown extension between blocks",
       [&] {
         auto v = good;
         // Two stray bytes, then an extension labelled 0x01 with one 3-byte sub-block and its
         // terminator. They go right after the global table, at 13 + 12.
         const std::vector<uint8_t> junk{0x00, 0x99, 0x21, 0x01, 3, 'a', 'b', 'c', 0};
         v.insert(v.begin() + 13 + 12, junk.begin(), junk.end());
         return v;
       }(),
       1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    Load(c.bytes, l, c.index, c.raw);
    EXPECT_EQ(l.ok, c.ok);
    if (l.ok) {
      EXPECT_FALSE(l.bitmap.IsEmpty());
      EXPECT_LE(int64_t(l.bitmap.Width()) * l.bitmap.Height(), int64_t(1) << 20);
    }
  }
}

TEST(GifHostile, DataRunningPastTheFrameLeavesTheNextFrameIntact) {
  Gif g;
  g.width = 4;
  g.height = 2;
  g.global = {kBlack, kRed, kGreen, kBlue};
  Frame a = Solid(0, 0, 4, 2, 1);
  a.indices = RandomIndices(500, 4, 1);  // 8 pixels wanted, 500 coded
  Frame b = Solid(0, 0, 4, 2, 0);
  b.indices = {0, 1, 2, 3, 3, 2, 1, 0};
  g.frames = {a, b};
  Loaded l;
  Load(BuildGif(g), l, 1, true);
  ASSERT_TRUE(l.ok);
  // Frame b decodes correctly although frame a's code stream ran far past its 8 pixels.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(PixelAt(l.bitmap, i % 4, i / 4), g.global[b.indices[size_t(i)]]);
  Load(BuildGif(g), l, 0, true);
  ASSERT_TRUE(l.ok);
  // Frame a shows the first 8 of its 500 coded indices.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(PixelAt(l.bitmap, i % 4, i / 4), g.global[a.indices[size_t(i)]]);
}

TEST(GifHostile, CutAtEveryLengthNeverCrashes) {
  const auto full = FileBytes("anim12.gif");
  // Every prefix of the file, from empty up to one byte short.
  for (size_t n = 0; n < full.size(); ++n) {
    const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    for (int mode = 0; mode < 3; ++mode) {
      Loaded l;
      // Modes: composite frame 0, composite frame 11, raw frame 11.
      Load(cut, l, mode == 0 ? 0 : 11, mode == 2);
      if (l.ok) {
        EXPECT_FALSE(l.bitmap.IsEmpty()) << n;
      }
    }
  }
}

TEST(GifHostile, CommentsAreCapped) {
  Gif g;
  g.width = g.height = 1;
  g.global = {kBlack, kWhite};
  g.frames = {Solid(0, 0, 1, 1, 1)};
  auto gif = BuildGif(g);
  // 70,000 one-byte comment blocks, each one a string if kept.
  std::vector<uint8_t> comment{0x21, 0xFE};
  // Each sub-block has length 1 and holds one 'x'.
  for (int i = 0; i < 70000; ++i) comment.insert(comment.end(), {1, 'x'});
  comment.push_back(0);
  // Goes after the 13-byte header and the 6-byte two-colour global table, before the frame.
  gif.insert(gif.begin() + 13 + 6, comment.begin(), comment.end());
  Loaded l;
  Load(gif, l);
  ASSERT_TRUE(l.ok);
  // Each sub-block is kept as its own string, up to 65536 of them.
  EXPECT_EQ(l.params.GifComments.size(), 65536u);
}

TEST(GifHostile, NoDecoderMeansNoPixels) {
  TIEGlobalSettings& settings = IEGlobalSettings();
  // After initialization the global decoder must be GifLzwDecode, checked before it is replaced.
  IEInitializeImageIO();
  const TIEGifDecoder saved = settings.GifDecoder;
  ASSERT_EQ(saved, &GifLzwDecode);
  settings.GifDecoder = nullptr;
  Gif g;
  g.width = g.height = 2;
  g.global = {kBlack, kWhite};
  g.frames = {Solid(0, 0, 2, 2, 1)};
  Loaded l;
  Load(BuildGif(g), l);
  // Restored right after the load, so later loads and tests see the normal decoder.
  settings.GifDecoder = saved;
  EXPECT_FALSE(l.ok);
  // A record without a copy of its own falls back to the global one.
  Load(BuildGif(g), l, 0, false, [](TIOParams& p) { p.GifDecoder = nullptr; });
  EXPECT_TRUE(l.ok);
}

TEST(GifHostile, AProgressHandlerCanCancel) {
  const auto gif = FileBytes("anim12.gif");
  TIEMemoryStream s(gif.data(), static_cast<int64_t>(gif.size()));
  TIEBitmap bitmap;
  TIEImageIO io(&bitmap);
  io.Params().SetImageIndex(11);
  int calls = 0;
  // Cancels once progress reaches 50 percent. The load of frame 11 then fails, after more than one
  // report.
  io.OnProgress = [&](void*, int percent) {
    ++calls;
    if (percent >= 50) io.SetLoadAborted(true);
  };
  EXPECT_FALSE(io.LoadFromStreamGIF(s));
  EXPECT_GT(calls, 1);
}

// Frame counts and the load front ------------------------------------------------

TEST(GifFrames, CountFileFramesSwallowsErrors) {
  testsupport::TempDir dir;
  const std::string anim = dir.File("anim.gif"), junk = dir.File("junk.gif"), one = dir.File("one.gif"),
                    cut = dir.File("cut.gif");
  testsupport::WriteFileBytes(anim, FileBytes("anim12.gif"));
  testsupport::WriteFileBytes(one, FileBytes("plasma.gif"));
  const std::string text = "not a picture at all";
  testsupport::WriteFileBytes(junk, text.data(), text.size());
  const auto full = FileBytes("anim12.gif");
  testsupport::WriteFileBytes(cut, std::vector<uint8_t>(full.begin(), full.begin() + 300));
  // A readable file gives its frame count; text that is not a GIF gives 0, not an error.
  EXPECT_EQ(CountFileFrames(anim), 12);
  EXPECT_EQ(CountFileFrames(one), 1);
  EXPECT_EQ(CountFileFrames(junk), 0);
  // The first 300 bytes hold some frames but not all 12.
  const int32_t partial = CountFileFrames(cut);
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, 12);

  // Through Read, as the conversion job loads an entry.
  TIEBitmap bitmap;
  TIOParams params;
  params.SetImageIndex(7);
  // Frame 7 through the bitmap's own Read, which must recognise the GIF and compose it at the
  // 40-pixel screen width.
  EXPECT_TRUE(bitmap.Read(anim, &params));
  EXPECT_EQ(params.FileType, ioGIF);
  EXPECT_EQ(params.ImageCount(), 12);
  EXPECT_EQ(bitmap.Width(), 40);
}

}  // namespace
