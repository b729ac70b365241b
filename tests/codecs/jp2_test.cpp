// The JPEG 2000 reader on files made by opj_compress, against opj_decompress
// (8-bit scaled output): component layouts, precisions, YCC, tiles, lossy
// coding and reduced resolution levels; pictures smaller than a code block;
// the resolution box; damaged and lying files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ieformats.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "pixelcheck.h"
#include "testsupport.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

using pixelcheck::Loaded;

// Passes setup through pixelcheck::LoadAs. native sets NativePixelFormat. A need with a positive
// width installs a SizeNeeded callback that ignores its two arguments and returns need. The
// default empty size leaves SizeNeeded as the params hold it.
void Load(const std::vector<uint8_t>& bytes, Loaded& out, int32_t type, bool native = false, TIESize need = {}) {
  pixelcheck::LoadAs(bytes, type, out, [&](TIOParams& p) {
    p.NativePixelFormat = native;
    if (need.Width > 0) p.SizeNeeded = [need](int32_t, int32_t) { return need; };
  });
}

// Every test here skips unless both opj_compress and opj_decompress can be run, since files are
// made by one and checked against the other.
bool HaveOpenJpegTools() { return testsupport::HaveTool("opj_compress") && testsupport::HaveTool("opj_decompress"); }

// A source component: samples of `bits` bits, signed around 0 when asked,
// over a grid subsampled by dx, dy.
struct TComp {
  // The defaults give an unsigned 8-bit component at full resolution, so {} is the plain case.
  // Brace lists fill bits, then sgnd, then dx and dy, as in {8, false, 2, 2} for a plane halved
  // both ways.
  int bits = 8;
  bool sgnd = false;
  int dx = 1, dy = 1;
};

// Gives a deterministic pattern that differs per component and position. The modulo keeps v in
// 0..range-1, and signed samples are moved down by half the range. Example: component 0 at x = 1,
// y = 1 in 8 bits gives (37 + 19) % 256 = 56, or 56 - 128 = -72 when signed.
int Sample(int c, int x, int y, int bits, bool sgnd) {
  const int range = 1 << bits;
  const int v = (x * (37 + 11 * c) + y * (19 + 5 * c) + c * 57) % range;
  return sgnd ? v - range / 2 : v;
}

// Planar raw samples as opj_compress -F reads them: one byte each up to 8
// bits, else two, big-endian.
std::vector<uint8_t> RawSource(int w, int h, const std::vector<TComp>& comps) {
  std::vector<uint8_t> v;
  // Components are written one after another, each over its own subsampled grid.
  for (size_t c = 0; c < comps.size(); ++c) {
    const TComp& k = comps[c];
    // Rounding up counts a partial last cell: 37 x 23 with dx = dy = 2 gives 19 columns by 12
    // rows.
    for (int y = 0; y < (h + k.dy - 1) / k.dy; ++y)
      for (int x = 0; x < (w + k.dx - 1) / k.dx; ++x) {
        const int s = Sample(static_cast<int>(c), x, y, k.bits, k.sgnd);
        // Wider samples go high byte first. A negative signed sample goes out as its
        // two's-complement bytes through the casts.
        if (k.bits > 8) v.push_back(static_cast<uint8_t>(s >> 8));
        v.push_back(static_cast<uint8_t>(s));
      }
  }
  return v;
}

// Builds the -F argument: width, height and component count, then the first component's bits and
// signedness for all of them, then each component's subsampling. Rgb8 at 37 x 23 gives "-F
// 37,23,3,8,u@1x1:1x1:1x1". comps must not be empty.
std::string RawFormat(int w, int h, const std::vector<TComp>& comps) {
  std::string f = "-F " + std::to_string(w) + "," + std::to_string(h) + "," + std::to_string(comps.size()) + "," +
                  std::to_string(comps[0].bits) + "," + (comps[0].sgnd ? "s" : "u") + "@";
  for (size_t c = 0; c < comps.size(); ++c)
    f += (c ? ":" : "") + std::to_string(comps[c].dx) + "x" + std::to_string(comps[c].dy);
  return f;
}

// Writes the picture with opj_compress; the path of the result.
std::string Compress(const testsupport::TempDir& dir, const std::string& name, int w, int h,
                     const std::vector<TComp>& comps, const std::string& options) {
  // The raw source sits beside the output under the same name plus ".raw". The output name's
  // extension decides which kind of file opj_compress writes.
  const std::string src = dir.File(name + ".raw"), out = dir.File(name);
  testsupport::WriteFileBytes(src, RawSource(w, h, comps));
  const auto r = RunCommand("opj_compress -i " + Quote(src) + " " + RawFormat(w, h, comps) + " " + options + " -o " +
                            Quote(out));
  // A failing run is reported but not fatal here. The path is returned either way, so the caller's
  // later checks show the effect.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return out;
}

// opj_decompress's 8-bit scaled decoding, planar.
std::vector<uint8_t> Reference(const testsupport::TempDir& dir, const std::string& file, int reduce = 0) {
  const std::string out = dir.File("ref.raw");
  // Every call writes the same ref.raw. Removing it first means a failed decode yields no bytes
  // rather than the previous call's picture.
  std::remove(out.c_str());
  // -r asks for the picture reduced by that many resolution levels, matching the reader's reduced
  // loads.
  const auto r = RunCommand("opj_decompress -i " + Quote(file) + " -p 8S" +
                            (reduce ? " -r " + std::to_string(reduce) : std::string()) + " -o " + Quote(out));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return testsupport::ReadFileBytes(out);
}

// The bitmap planar like the reference: grey or red, green, blue, then alpha.
std::vector<uint8_t> Planar(TIEBitmap& b, bool grey) {
  std::vector<uint8_t> v;
  // ie8g bitmaps have one byte per pixel; any other format is read as three.
  const int bytes = b.PixelFormat() == ie8g ? 1 : 3;
  // Grey runs only c = 2, which picks byte 0 of a three-byte pixel or the single ie8g byte. For
  // colour, 2 - c maps the red, green and blue planes to bytes 2, 1 and 0, since the bitmap stores
  // blue first.
  for (int c = grey ? 2 : 0; c < 3; ++c)
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) v.push_back(b.Scanline(y)[bytes * x + (bytes == 1 ? 0 : 2 - c)]);
  // The alpha plane comes last, as in opj_decompress's planar output.
  if (TIEBitmap* a = b.AlphaChannelOrNull())
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) v.push_back(a->Scanline(y)[x]);
  return v;
}

// 8-bit RGB from the 8-bit component pattern, as opj_compress reads a PPM.
std::vector<TComp> Rgb8() { return {{}, {}, {}}; }

}  // namespace

TEST(Jp2Reader, MatchesOpjDecompress) {
  if (!HaveOpenJpegTools()) GTEST_SKIP() << "OpenJPEG's tools not installed";
  // Odd sides, so the reduced levels and the halved planes end in a partial row and column.
  constexpr int kW = 37, kH = 23;
  struct Case {
    const char* name;  // its extension picks the kind of file
    std::vector<TComp> comps;
    // Passed to opj_compress as they stand: -n sets the resolution count, -I the irreversible
    // wavelet, -r rates, -t the tile size and -p the progression order.
    const char* options;
    // Say which planes the reference holds, and which pixel format and alpha channel the reader
    // must give.
    bool grey, alpha;
  } cases[] = {
      {"grey8.j2k", {{}}, "-n 3", true, false},
      {"rgb8.jp2", Rgb8(), "-n 3", false, false},
      {"rgba8.jp2", {{}, {}, {}, {}}, "-n 3", false, true},
      {"grey-alpha.jp2", {{}, {}}, "-n 3", true, true},
      {"grey12.j2k", {{12}}, "-n 3", true, false},
      {"grey12-signed.j2k", {{12, true}}, "-n 3", true, false},
      {"grey4.jp2", {{4}}, "-n 3", true, false},
      {"grey2.j2k", {{2}}, "-n 3", true, false},
      {"rgb16.jp2", {{16}, {16}, {16}}, "-n 3", false, false},
      {"ycc420.j2k", {{}, {8, false, 2, 2}, {8, false, 2, 2}}, "-n 3", false, false},
      {"ycc422.jp2", {{}, {8, false, 2, 1}, {8, false, 2, 1}}, "-n 3", false, false},
      {"lossy97.jp2", Rgb8(), "-n 3 -I -r 8", false, false},
      {"tiles.j2k", Rgb8(), "-n 2 -t 8,8", false, false},
      {"layers-rpcl.jp2", Rgb8(), "-n 3 -r 20,5,1 -p RPCL", false, false},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Compress(dir, c.name, kW, kH, c.comps, c.options);
    // The reference must hold every plane at full size, subsampled ones included, as the size
    // check below requires. For signed input, flipping the top bit maps -128 to 0 and 0 to 128.
    std::vector<uint8_t> want = Reference(dir, file);
    // Its raw output keeps signed samples signed; pictures centre them.
    if (c.comps[0].sgnd)
      for (uint8_t& b : want) b ^= 0x80;
    // grey-alpha gives 2 planes, rgba8 gives 4.
    const int planes = (c.grey ? 1 : 3) + (c.alpha ? 1 : 0);
    ASSERT_EQ(want.size(), size_t(kW * kH * planes));
    // The extension Compress wrote tells which loader type to ask for.
    const bool jp2 = std::string(c.name).ends_with(".jp2");
    // Each file is loaded twice, with and without the native pixel format.
    for (bool native : {false, true}) {
      Loaded l;
      Load(testsupport::ReadFileBytes(file), l, jp2 ? ioJP2 : ioJ2K, native);
      ASSERT_TRUE(l.ok);
      // In native mode only grey keeps one byte per pixel, whatever its precision. Every other
      // case, 16-bit and subsampled colour included, arrives as ie24RGB.
      EXPECT_EQ(l.bitmap.PixelFormat(), native && c.grey ? ie8g : ie24RGB);
      EXPECT_EQ(l.bitmap.HasAlphaChannel(), c.alpha);
      EXPECT_EQ(l.bitmap.Width(), kW);
      EXPECT_EQ(l.bitmap.Height(), kH);
      EXPECT_TRUE(Planar(l.bitmap, c.grey) == want);
      // The reported precision and sample count are the file's own, not those of the 8-bit bitmap:
      // for example 12 for grey12 and 2 samples for grey-alpha.
      EXPECT_EQ(l.params.BitsPerSample, c.comps[0].bits);
      EXPECT_EQ(l.params.SamplesPerPixel, int(c.comps.size()));
      // ReductionUsed is the size divisor: 1 for a full-size load, 1 << levels in the next test.
      EXPECT_EQ(l.params.ReductionUsed, 1);
    }
  }
}

TEST(Jp2Reader, ReducedLevelsAreTheCoarsestThatCoverTheSizeNeeded) {
  if (!HaveOpenJpegTools()) GTEST_SKIP() << "OpenJPEG's tools not installed";
  testsupport::TempDir dir;
  // -n 4 allows up to three halvings of 64 x 48; -n 3 allows two of 61 x 45.
  const std::string even = Compress(dir, "even.jp2", 64, 48, Rgb8(), "-n 4");
  const std::string odd = Compress(dir, "odd.j2k", 61, 45, Rgb8(), "-n 3 -I");
  struct Case {
    const char* name;
    // Refers to even or odd, which outlive the cases array.
    const std::string& file;
    TIESize need;
    // reduce counts halvings; width and height are the expected loaded size.
    int reduce, width, height;
  } cases[] = {
      {"not asked", even, {}, 0, 64, 48},
      {"all of it", even, {64, 48}, 0, 64, 48},
      {"one pixel more than half", even, {33, 24}, 0, 64, 48},
      {"exactly half", even, {32, 24}, 1, 32, 24},
      {"more than a quarter", even, {17, 12}, 1, 32, 24},
      {"no more than the levels allow", even, {1, 1}, 3, 8, 6},
      {"odd sides round up", odd, {16, 12}, 2, 16, 12},
      {"one side decides", odd, {32, 1}, 0, 61, 45},
  };
  // The reader takes the most halvings whose size still reaches the need on both sides, within the
  // file's levels. {33, 24} against a half of 32 x 24 falls short in width, so the load stays full
  // size. {17, 12} against a quarter of 16 x 12 keeps the half. Odd sides round up: 61 x 45
  // quartered is 16 x 12. {32, 1} fails on width at the half, 31 x 23.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    const bool jp2 = c.file.ends_with(".jp2");
    Load(testsupport::ReadFileBytes(c.file), l, jp2 ? ioJP2 : ioJ2K, false, c.need);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.params.ReductionUsed, 1 << c.reduce);
    EXPECT_EQ(l.bitmap.Width(), c.width);
    EXPECT_EQ(l.bitmap.Height(), c.height);
    // opj_decompress at the same -r gives the pixels the reader must deliver.
    EXPECT_TRUE(Planar(l.bitmap, false) == Reference(dir, c.file, c.reduce));
    // The picture's own size stays known.
    const int fullW = jp2 ? 64 : 61, fullH = jp2 ? 48 : 45;
    EXPECT_EQ(l.params.FullSize, (TIESize{fullW, fullH}));
    EXPECT_EQ(l.params.OriginalWidth, fullW);
    EXPECT_EQ(l.params.OriginalHeight, fullH);
  }
}

namespace {

// Adds a resolution box holding the given boxes to the JP2 header box.
std::vector<uint8_t> WithResolution(std::vector<uint8_t> f, const std::vector<uint8_t>& inner) {
  // Finds the first place whose bytes 4..7 read 'jp2h', taken as the start of the JP2 header box.
  size_t at = 0;
  for (; at + 8 <= f.size(); ++at)
    if (f[at + 4] == 'j' && f[at + 5] == 'p' && f[at + 6] == '2' && f[at + 7] == 'h') break;
  EXPECT_LT(at + 8, f.size());
  // Reads the box's big-endian four-byte length, which includes its header, so at + length is just
  // past its last child.
  const uint32_t length = (uint32_t(f[at]) << 24) | (f[at + 1] << 16) | (f[at + 2] << 8) | f[at + 3];
  const uint32_t resLength = 8 + static_cast<uint32_t>(inner.size());
  // The new 'res ' box: an eight-byte header, then the given boxes.
  std::vector<uint8_t> res = {uint8_t(resLength >> 24), uint8_t(resLength >> 16), uint8_t(resLength >> 8), uint8_t(resLength), 'r', 'e',
         's', ' '};
  res.insert(res.end(), inner.begin(), inner.end());
  // Placed as the last child of the header box.
  f.insert(f.begin() + static_cast<std::ptrdiff_t>(at + length), res.begin(), res.end());
  // The header box grows by the inserted bytes, and its length field is rewritten in place.
  const uint32_t n = length + resLength;
  f[at] = uint8_t(n >> 24), f[at + 1] = uint8_t(n >> 16), f[at + 2] = uint8_t(n >> 8), f[at + 3] = uint8_t(n);
  return f;
}

// A display ('resd') or capture ('resc') box: vertical then horizontal
// grid points per metre as numerator, denominator and power of ten.
std::vector<uint8_t> ResBox(char kind, int vn, int vd, int ve, int hn, int hd, int he) {
  // Eighteen bytes: the eight-byte header, four two-byte values and two one-byte exponents.
  std::vector<uint8_t> b = {0, 0, 0, 18, 'r', 'e', 's', uint8_t(kind)};
  for (int v : {vn, vd, hn, hd}) b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
  // Exponents are signed bytes, so -1 goes out as 0xFF.
  b.insert(b.end(), {uint8_t(int8_t(ve)), uint8_t(int8_t(he))});
  return b;
}

}  // namespace

TEST(Jp2Reader, ResolutionFromTheResolutionBox) {
  if (!HaveOpenJpegTools()) GTEST_SKIP() << "OpenJPEG's tools not installed";
  testsupport::TempDir dir;
  const std::vector<uint8_t> plain = testsupport::ReadFileBytes(Compress(dir, "a.jp2", 37, 23, Rgb8(), "-n 3"));
  // Returns a copy of a with b appended, so that two boxes can share one resolution box.
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    // Expected dots per inch: grid points per metre times 0.0254.
    int dpiX, dpiY;
  } cases[] = {
      {"none: the default", plain, 300, 300},
      {"display", WithResolution(plain, ResBox('d', 11811, 1, 0, 5906, 1, 0)), 150, 300},
      {"capture", WithResolution(plain, ResBox('c', 2835, 1, 0, 28346, 10, 0)), 72, 72},
      {"display wins", WithResolution(plain, cat(ResBox('c', 2835, 1, 0, 2835, 1, 0), ResBox('d', 11811, 1, 0, 11811, 1, 0))),
       300, 300},
      {"powers of ten", WithResolution(plain, ResBox('d', 23622, 1, -1, 23622, 100, 1)), 60, 60},
      {"zero denominator ignored", WithResolution(plain, ResBox('d', 11811, 0, 0, 11811, 0, 0)), 300, 300},
  };
  // 11811 per metre is 300 dpi and 5906 is 150; the horizontal value gives dpiX. 28346 / 10 is
  // about 2835, or 72 dpi. 23622 × 10^-1 and 23622 / 100 × 10^1 are both 2362.2, or 60 dpi. A
  // display box wins over a capture box, and a zero denominator leaves the default of 300.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    Load(c.file, l, ioJP2);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.params.DpiX(), c.dpiX);
    EXPECT_EQ(l.params.DpiY(), c.dpiY);
  }
}

TEST(Jp2Reader, DamagedAndLyingFilesFail) {
  if (!HaveOpenJpegTools()) GTEST_SKIP() << "OpenJPEG's tools not installed";
  testsupport::TempDir dir;
  const std::vector<uint8_t> j2k = testsupport::ReadFileBytes(Compress(dir, "a.j2k", 37, 23, Rgb8(), "-n 3"));
  // Takes the first keep bytes of the code stream and sets Xsiz and Ysiz, and also the tile sizes,
  // to w and h. The claim stays one tile over the picture, but far beyond what the kept bytes
  // could code.
  auto sized = [&](uint32_t w, uint32_t h, size_t keep) {
    std::vector<uint8_t> v(j2k.begin(), j2k.begin() + static_cast<std::ptrdiff_t>(std::min(keep, j2k.size())));
    // Xsiz and Ysiz follow the marker, its length and Rsiz; the tile size
    // follows the image offset.
    for (int i = 0; i < 4; ++i) {
      // Written big-endian, high byte first.
      v[8 + i] = uint8_t(w >> (24 - 8 * i)), v[12 + i] = uint8_t(h >> (24 - 8 * i));
      v[24 + i] = uint8_t(w >> (24 - 8 * i)), v[28 + i] = uint8_t(h >> (24 - 8 * i));
    }
    return v;
  };
  // Takes the whole stream claiming t x t tiles. With t = 1, the 37 x 23 picture claims 851
  // one-pixel tiles while holding data for only one tile.
  auto tiles = [&](uint32_t t) {
    std::vector<uint8_t> v = j2k;
    for (int i = 0; i < 4; ++i) v[24 + i] = v[28 + i] = uint8_t(t >> (24 - 8 * i));
    return v;
  };
  // A grey picture whose second component, read as alpha, is halved both ways, and a picture with
  // five components; the reader must refuse both.
  const std::string subAlpha = Compress(dir, "sub-alpha.jp2", 37, 23, {{}, {8, false, 2, 2}}, "-n 3");
  const std::string five = Compress(dir, "five.j2k", 37, 23, {{}, {}, {}, {}, {}}, "-n 3");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t type;
  } cases[] = {
      {"empty", {}, ioJ2K},
      {"100 bytes claiming 100000 x 100000", sized(100000, 100000, 100), ioJ2K},
      {"30000 x 30000 in a small file", sized(30000, 30000, j2k.size()), ioJ2K},
      {"one-pixel tiles over the picture", tiles(1), ioJ2K},
      {"sub-sampled alpha", testsupport::ReadFileBytes(subAlpha), ioJP2},
      {"five components", testsupport::ReadFileBytes(five), ioJ2K},
      {"a code stream with its data cut off", std::vector<uint8_t>(j2k.begin(), j2k.end() - 40), ioJ2K},
      {"not JPEG 2000", std::vector<uint8_t>(500, 0x4F), ioJP2},
  };
  for (const Case& c : cases) {
    Loaded l;
    Load(c.bytes, l, c.type);
    EXPECT_FALSE(l.ok) << c.what;
  }
}

TEST(Jp2Reader, FilesCutShortFail) {
  if (!HaveOpenJpegTools()) GTEST_SKIP() << "OpenJPEG's tools not installed";
  testsupport::TempDir dir;
  for (const char* name : {"a.j2k", "b.jp2"}) {
    const std::vector<uint8_t> full =
        testsupport::ReadFileBytes(Compress(dir, name, 37, 23, {{}, {}, {}, {}}, "-n 3 -t 16,16"));
    const int32_t type = std::string(name).ends_with(".jp2") ? ioJP2 : ioJ2K;
    Loaded whole;
    // The whole file loads, so the failures below come from the cuts.
    Load(full, whole, type);
    ASSERT_TRUE(whole.ok);
    // Cuts in steps of 3 through the first 200 bytes, then in steps of 29. Every prefix, from
    // empty to just short of the whole file, must fail rather than load a partial picture.
    for (size_t n = 0; n < full.size(); n += n < 200 ? 3 : 29) {
      Loaded l;
      Load(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)), l, type);
      EXPECT_FALSE(l.ok) << name << " cut at " << n;
    }
  }
}

TEST(Jp2Reader, LoadsThroughReadByExtensionAndByContent) {
  if (!HaveOpenJpegTools()) GTEST_SKIP() << "OpenJPEG's tools not installed";
  testsupport::TempDir dir;
  const std::string jp2 = Compress(dir, "src.jp2", 37, 23, Rgb8(), "-n 3");
  const std::string j2k = Compress(dir, "src.j2k", 37, 23, Rgb8(), "-n 3");
  struct Case {
    const char* name;
    const std::string& source;
    int32_t type;
  } cases[] = {{"a.jp2", jp2, ioJP2},          {"b.J2K", j2k, ioJ2K},        {"c.jpc", j2k, ioJ2K},
               {"code-stream.jp2", j2k, ioJP2}, {"jp2-file.j2c", jp2, ioJ2K}, {"no-extension", jp2, ioJP2}};
  // FileType follows a known extension in any letter case, even against the content: a code stream
  // named .jp2 reports ioJP2, and a JP2 file named .j2c reports ioJ2K. Without an extension the
  // content decides. The picture loads in every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    testsupport::WriteFileBytes(path, testsupport::ReadFileBytes(c.source));
    TIEBitmap bitmap;
    TIOParams params;
    EXPECT_TRUE(bitmap.Read(path, &params));
    EXPECT_EQ(params.FileType, c.type);
    EXPECT_EQ(bitmap.Width(), 37);
    EXPECT_EQ(CountFileFrames(path), 1);
  }
  // These names are never written, so these checks go by the name alone.
  EXPECT_TRUE(IsLoadableFile("x.jp2"));
  EXPECT_TRUE(IsLoadableFile("x.j2c"));
}

namespace {

// A bare code stream of a grey picture with every code block empty (a flat
// mid grey), in one tile, one layer and levels decompositions: marker
// segments, then one empty packet (a zero byte) per resolution level.
std::vector<uint8_t> EmptyCodeStream(uint32_t w, uint32_t h, int levels) {
  // Starts with the SOC marker.
  std::vector<uint8_t> v = {0xFF, 0x4F};
  // put16 and put32 append big-endian.
  auto put16 = [&](uint32_t x) { v.insert(v.end(), {uint8_t(x >> 8), uint8_t(x)}); };
  auto put32 = [&](uint32_t x) { put16(x >> 16), put16(x & 0xFFFF); };
  // The SIZ length of 41 counts itself: 2 for the length, 2 for Rsiz, 32 for the eight sizes and
  // offsets, 2 for the component count and 3 for the one component.
  put16(0xFF51), put16(41), put16(0);  // SIZ
  // Picture and tile have the same size with zero offsets, so there is one tile.
  for (uint32_t x : {w, h, 0u, 0u, w, h, 0u, 0u}) put32(x);
  // 7 is precision minus one with the sign bit clear; 1, 1 means no subsampling.
  put16(1), v.insert(v.end(), {7, 1, 1});  // one unsigned 8-bit component
  // COD: layer-resolution order, one layer, no colour transform, 64 x 64
  // code blocks, reversible 5-3 wavelet.
  put16(0xFF52), put16(12), v.insert(v.end(), {0, 0, 0, 1, 0, uint8_t(levels), 4, 4, 0, 1});
  // 0x40 means two guard bits and no quantisation. One exponent byte follows per subband, 1 + 3 ×
  // levels of them, so the length is 3 plus that count.
  put16(0xFF5C), put16(static_cast<uint32_t>(3 + 1 + 3 * levels)), v.push_back(0x40);  // QCD: none
  for (int i = 0; i < 1 + 3 * levels; ++i) v.push_back(9 << 3);
  // One packet per resolution level, with one component, one layer and one precinct.
  const uint32_t packets = static_cast<uint32_t>(levels + 1);
  // Psot covers the 12-byte SOT segment, the 2-byte SOD marker and the packet bytes; this is tile
  // part 0 of 1.
  put16(0xFF90), put16(10), put16(0), put32(12 + 2 + packets), v.insert(v.end(), {0, 1});  // SOT
  put16(0xFF93);
  // A zero byte is a packet header saying the packet is empty.
  v.insert(v.end(), packets, 0);
  put16(0xFFD9);
  return v;
}

}  // namespace

// Pictures smaller than a code block, with odd sides and as many resolution
// levels as their size allows or just one: small files, whose ratio of
// pixels to bytes is far from any limit.
TEST(Jp2Reader, TinyAndOddSizes) {
  if (!HaveOpenJpegTools()) GTEST_SKIP() << "OpenJPEG's tools not installed";
  struct Case {
    int w, h;
    // Options as opj_compress takes them; -b 4,4 asks for 4 x 4 code blocks.
    const char* options;
  } cases[] = {
      {1, 1, "-n 1"}, {2, 3, "-n 1"}, {2, 3, "-n 2"}, {6, 13, "-n 1"}, {6, 13, "-n 3"},
      {13, 6, "-n 3"}, {13, 6, "-n 3 -b 4,4"}, {6, 13, "-n 3 -I -r 5"},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases)
    for (const char* kind : {".jp2", ".j2k"}) {
      // The trace names size, options and kind, because the file itself is reused.
      const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.options + kind;
      SCOPED_TRACE(name);
      // Each case writes tiny.jp2 or tiny.j2k again, replacing the previous one.
      const std::string file = Compress(dir, "tiny" + std::string(kind), c.w, c.h, {{}}, c.options);
      const std::vector<uint8_t> want = Reference(dir, file);
      // The reference holds one grey plane.
      ASSERT_EQ(want.size(), size_t(c.w * c.h));
      Loaded l;
      // The native load keeps grey as ie8g, which Planar reads one byte per pixel.
      Load(testsupport::ReadFileBytes(file), l, std::string(kind) == ".jp2" ? ioJP2 : ioJ2K, true);
      ASSERT_TRUE(l.ok);
      EXPECT_EQ(l.bitmap.Width(), c.w);
      EXPECT_EQ(l.bitmap.Height(), c.h);
      EXPECT_TRUE(Planar(l.bitmap, true) == want);
    }

  // Other encoders keep their usual five decompositions however small the
  // picture: the coarsest levels then hold a pixel or none.
  for (int levels : {2, 5, 8}) {
    SCOPED_TRACE(std::to_string(levels) + " decompositions");
    const std::string file = dir.File("levels.j2k");
    testsupport::WriteFileBytes(file, EmptyCodeStream(6, 13, levels));
    const std::vector<uint8_t> want = Reference(dir, file);
    // With every coefficient zero, each unsigned 8-bit sample is the level shift alone, 128.
    ASSERT_EQ(want, std::vector<uint8_t>(6 * 13, 128));
    Loaded l;
    Load(testsupport::ReadFileBytes(file), l, ioJ2K, true);
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(Planar(l.bitmap, true) == want);
  }
}
