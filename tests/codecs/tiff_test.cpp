// The TIFF reader: every compression against the same picture stored plain,
// byte orders, BigTIFF, tiles and planes, the pixel layouts and their
// conversions, alpha, resolution, page chains, metadata, and hostile files.
// Fixtures in tests/data/tiff were made with ImageMagick and libtiff's tiffcp
// from one small picture; the .ppm/.pgm/.pbm files are ImageMagick's decodes.
// The "-lsb" files are tiffcp -f lsb2msb copies; the tiled planar ones come
// from tiffcp -t -w 16 -l 16 -p separate, except the 16-bit one, which
// tiffcp cannot make (ImageMagick's -interlace plane with tile-geometry 16x16).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ieformats.h"
#include "iebitmap.h"
#include "ieglobal.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "t4tables.h"
#include "tifdecomp.h"
#include "tiffilt.h"
#include "testsupport.h"

namespace {

using testsupport::DataPath;
using testsupport::Quote;
using testsupport::ReadFileBytes;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// Reads a fixture from the tiff folder of the test data.
std::vector<uint8_t> Fixture(const std::string& name) { return ReadFileBytes(DataPath("tiff/" + name)); }

// --- A little TIFF writer for hand-made pages ------------------------------------

enum : uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, UNDEFINED = 7, FLOAT = 11 };

// One directory entry to write: numeric types use values, and the byte types use bytes. Each
// RATIONAL takes two values, numerator then denominator.
struct Field {
  uint16_t tag = 0, type = SHORT;
  std::vector<uint64_t> values;  // RATIONAL: numerator, denominator pairs
  std::vector<uint8_t> bytes;    // ASCII, BYTE and UNDEFINED
};

// A page's strips are written before its directory; with tiles set, the same data are written as
// tiles.
struct Page {
  std::vector<Field> fields;
  std::vector<std::vector<uint8_t>> strips;  // StripOffsets/StripByteCounts are added for them
  bool tiles = false;                         // ... or TileOffsets/TileByteCounts
};

Field F(uint16_t tag, uint16_t type, std::vector<uint64_t> values) { return Field{tag, type, std::move(values), {}}; }
// ASCII values end in a zero byte, and the count includes it: "doc" is written with count 4.
Field Text(uint16_t tag, const std::string& s) {
  Field f{tag, ASCII, {}, std::vector<uint8_t>(s.begin(), s.end())};
  f.bytes.push_back(0);
  return f;
}
Field Bytes(uint16_t tag, uint16_t type, std::vector<uint8_t> b) { return Field{tag, type, {}, std::move(b)}; }

// Collects file bytes in the byte order chosen at construction. All values go through U16 and U32,
// so one flag switches the whole file.
class Writer {
public:
  explicit Writer(bool big) : big_(big) {}
  std::vector<uint8_t> v;
  void U8(uint64_t x) { v.push_back(static_cast<uint8_t>(x)); }
  // Big-endian writes the high byte first, little-endian the low byte first.
  void U16(uint64_t x) {
    if (big_) U8(x >> 8), U8(x);
    else U8(x), U8(x >> 8);
  }
  // 32 bits are written as two 16-bit halves, with the high half first only in big-endian order.
  void U32(uint64_t x) {
    if (big_) U16(x >> 16), U16(x & 0xFFFF);
    else U16(x & 0xFFFF), U16(x >> 16);
  }
  // Overwrites four bytes already written. Offsets are known only after their target has been
  // placed, so they are filled in this way.
  void Patch32(size_t at, uint64_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(big_ ? x >> (8 * (3 - i)) : x >> (8 * i));
  }
  // Pads to an even offset, so strips, directories and out-of-line values start on a word
  // boundary, as TIFF asks.
  void Align() {
    if (v.size() & 1) v.push_back(0);
  }

private:
  bool big_;
};

// Pages in file order; loopTo >= 0 makes the last directory point back at
// directory loopTo. Only the first `chained` pages (all when -1) are linked;
// the others are directories for SubIFD tags. ifds receives the offsets.
std::vector<uint8_t> BuildTiff(const std::vector<Page>& pages, bool bigEndian = false, int loopTo = -1,
                               int chained = -1, std::vector<size_t>* ifds = nullptr) {
  // Writes the pages in order: each page's strips, then its directory, then the values too large
  // for an entry. Each directory's offset is patched into the previous link once known. The last
  // link stays zero unless loopTo sends it back.
  Writer w(bigEndian);
  // "II" marks little-endian and "MM" big-endian; 42 and a placeholder for the first directory's
  // offset follow.
  w.U8(bigEndian ? 'M' : 'I'), w.U8(bigEndian ? 'M' : 'I');
  w.U16(42);
  w.U32(0);
  // Where the next linked directory's offset goes: first the header field at byte 4, then each
  // linked directory's next-offset field.
  size_t link = 4;
  std::vector<size_t> ifdAt;
  for (const Page& page : pages) {
    std::vector<Field> fields = page.fields;
    // Strip offsets and counts are collected while the strips are written, so the two added arrays
    // always match the data.
    if (!page.strips.empty()) {
      Field offs{static_cast<uint16_t>(page.tiles ? 324 : 273), LONG, {}, {}};
      Field counts{static_cast<uint16_t>(page.tiles ? 325 : 279), LONG, {}, {}};
      for (const auto& s : page.strips) {
        w.Align();
        offs.values.push_back(w.v.size());
        counts.values.push_back(s.size());
        w.v.insert(w.v.end(), s.begin(), s.end());
      }
      fields.push_back(offs);
      fields.push_back(counts);
    }
    // Entries must be in ascending tag order, and the strip tags added above would otherwise come
    // last.
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
    w.Align();
    ifdAt.push_back(w.v.size());
    // Only the first chained directories are linked from the one before. The rest can be reached
    // only through offsets the caller patches in, such as a SubIFD tag.
    if (chained < 0 || static_cast<int>(ifdAt.size()) <= chained) w.Patch32(link, w.v.size());
    w.U16(fields.size());
    std::vector<std::pair<size_t, const Field*>> later;
    for (const Field& f : fields) {
      w.U16(f.tag);
      w.U16(f.type);
      size_t size = 0, count = 0;
      // count is in bytes for the byte types, in pairs for RATIONAL (8 bytes each), and in values
      // otherwise (2 bytes for SHORT, 4 for the rest). Two LONGs make 8 bytes and go out of line;
      // one SHORT stays in the entry.
      if (!f.bytes.empty() || f.type == ASCII || f.type == BYTE || f.type == UNDEFINED) {
        count = f.bytes.size(), size = count;
      } else if (f.type == RATIONAL) {
        count = f.values.size() / 2, size = count * 8;
      } else {
        count = f.values.size(), size = count * (f.type == SHORT ? 2 : 4);
      }
      w.U32(count);
      // Values of up to four bytes sit in the entry itself, padded with zeros to four bytes.
      // Larger ones get a zero offset now, which is patched once they are written after the
      // directory.
      if (size <= 4) {
        const size_t start = w.v.size();
        if (!f.bytes.empty() || f.type == ASCII || f.type == BYTE || f.type == UNDEFINED)
          for (uint8_t b : f.bytes) w.U8(b);
        else if (f.type == SHORT)
          for (uint64_t x : f.values) w.U16(x);
        else
          for (uint64_t x : f.values) w.U32(x);
        while (w.v.size() < start + 4) w.U8(0);
      } else {
        later.push_back({w.v.size(), &f});
        w.U32(0);
      }
    }
    // Records this directory's next-offset field as the link for the next chained directory;
    // unchained directories leave the link where it was.
    if (chained < 0 || static_cast<int>(ifdAt.size()) <= chained) link = w.v.size();
    // Zero ends the chain unless a later directory or loopTo patches it.
    w.U32(0);
    // RATIONAL pairs are written as two 32-bit values each, the form TIFF stores them in.
    for (auto& [at, f] : later) {
      w.Align();
      w.Patch32(at, w.v.size());
      if (!f->bytes.empty()) w.v.insert(w.v.end(), f->bytes.begin(), f->bytes.end());
      else if (f->type == SHORT)
        for (uint64_t x : f->values) w.U16(x);
      else
        for (uint64_t x : f->values) w.U32(x);
    }
  }
  // Points the last link back at an earlier directory, which turns the chain into a loop.
  if (loopTo >= 0) w.Patch32(link, ifdAt[static_cast<size_t>(loopTo)]);
  if (ifds) *ifds = ifdAt;
  return w.v;
}

// A plain stripped page of the given layout (one strip).
Page Plain(uint32_t width, uint32_t height, std::vector<uint64_t> bits, uint16_t spp, uint16_t photometric,
           std::vector<uint8_t> data, uint16_t compression = 1) {
  // One strip holds the whole page, since RowsPerStrip equals the height. The tags are width,
  // length, bits per sample, compression, photometric, samples per pixel and rows per strip.
  Page p;
  p.fields = {F(256, LONG, {width}), F(257, LONG, {height}), F(258, SHORT, std::move(bits)),
              F(259, SHORT, {compression}), F(262, SHORT, {photometric}), F(277, SHORT, {spp}),
              F(278, LONG, {height})};
  p.strips = {std::move(data)};
  return p;
}

// Replaces the entry with the same tag, or appends one if the page has none.
void SetField(Page& p, Field f) {
  for (Field& x : p.fields)
    if (x.tag == f.tag) {
      x = std::move(f);
      return;
    }
  p.fields.push_back(std::move(f));
}

// Entry of a tag in directory dir of a classic TIFF: the byte offset of its
// 12 bytes, or 0 when missing.
size_t EntryOf(const std::vector<uint8_t>& f, uint16_t tag, int dir = 0) {
  // Walks the classic directory chain from the header's offset at byte 4. Each directory is a
  // 2-byte count, 12-byte entries and a 4-byte next offset. The 8-byte header occupies offset 0,
  // so 0 can safely mean missing.
  const bool le = f[0] == 'I';
  auto u16 = [&](size_t at) { return le ? f[at] | (f[at + 1] << 8) : (f[at] << 8) | f[at + 1]; };
  auto u32 = [&](size_t at) -> size_t {
    return le ? f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (size_t(f[at + 3]) << 24)
              : (size_t(f[at]) << 24) | (f[at + 1] << 16) | (f[at + 2] << 8) | f[at + 3];
  };
  size_t ifd = u32(4);
  // The next offset sits after the count and the entries, at ifd + 2 + 12 * count.
  for (int i = 0; i < dir; ++i) ifd = u32(ifd + 2 + 12 * u16(ifd));
  for (int i = 0, n = u16(ifd); i < n; ++i)
    if (u16(ifd + 2 + 12 * i) == tag) return ifd + 2 + 12 * i;
  return 0;
}

// Sets the (first) value of a SHORT or LONG tag in place.
void PatchTag(std::vector<uint8_t>& f, uint16_t tag, uint32_t value, int dir = 0) {
  // Writes into the entry's value field. That field holds the value itself only when it fits in
  // four bytes; for longer arrays it holds their offset, and this would overwrite it.
  const size_t e = EntryOf(f, tag, dir);
  ASSERT_NE(e, 0u) << "tag " << tag;
  const bool le = f[0] == 'I';
  // The type is the entry's second 16-bit field; its low byte is at e + 2 in little-endian files
  // and at e + 3 in big-endian ones.
  const int type = le ? f[e + 2] : f[e + 3];
  const int n = type == SHORT ? 2 : 4;
  for (int i = 0; i < n; ++i) f[e + 8 + i] = static_cast<uint8_t>(le ? value >> (8 * i) : value >> (8 * (n - 1 - i)));
}

// Reads an entry's value field as SHORT or 32-bit, or returns 0 when the tag is missing. For
// arrays stored out of line this is the array's offset, which OldJpegTiff relies on to find its
// table arrays.
uint32_t TagValue(const std::vector<uint8_t>& f, uint16_t tag, int dir = 0) {
  const size_t e = EntryOf(f, tag, dir);
  if (e == 0) return 0;
  const bool le = f[0] == 'I';
  const int type = le ? f[e + 2] : f[e + 3];
  if (type == SHORT) return le ? f[e + 8] | (f[e + 9] << 8) : (f[e + 8] << 8) | f[e + 9];
  return le ? f[e + 8] | (f[e + 9] << 8) | (f[e + 10] << 16) | (uint32_t(f[e + 11]) << 24)
            : (uint32_t(f[e + 8]) << 24) | (f[e + 9] << 16) | (f[e + 10] << 8) | f[e + 11];
}

// --- Loading --------------------------------------------------------------------

struct Loaded {
  // The bitmap lives on the heap so that a Loaded record can be returned by moving it.
  bool ok = false;
  std::unique_ptr<TIEBitmap> bitmap = std::make_unique<TIEBitmap>();
  TIOParams params;
};

// setup edits the reader's parameters before loading; tests use it to choose pages, tiles and
// native formats, or to switch off metadata. The parameters are copied out afterwards, also when
// loading fails.
Loaded Load(const std::vector<uint8_t>& bytes, const std::function<void(TIOParams&)>& setup = nullptr) {
  Loaded r;
  TIEImageIO io(r.bitmap.get());
  if (setup) setup(io.Params());
  TIEMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  r.ok = io.LoadFromStreamTIFF(stream);
  r.params.Assign(io.Params());
  return r;
}

// --- Reference pictures (binary PNM) ------------------------------------------------

struct Pnm {
  // samples holds channels values per pixel, row by row; 16-bit references keep their full values.
  int width = 0, height = 0, channels = 0, maxval = 0;
  std::vector<int> samples;  // grey, or R G B; PBM: 1 = black
  int At(int x, int y, int c) const { return samples[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

Pnm ParsePnm(const std::vector<uint8_t>& d) {
  Pnm p;
  // Byte 0 is 'P' and byte 1 the kind, so the header numbers start at byte 2.
  size_t i = 2;
  // Skips whitespace and comment lines, then reads decimal digits; the first non-digit ends the
  // number.
  auto number = [&]() {
    while (i < d.size() && (std::isspace(d[i]) || d[i] == '#')) {
      if (d[i] == '#')
        while (i < d.size() && d[i] != '\n') ++i;
      else
        ++i;
    }
    int n = 0;
    while (i < d.size() && std::isdigit(d[i])) n = n * 10 + (d[i++] - '0');
    return n;
  };
  const char kind = static_cast<char>(d.at(1));
  p.width = number();
  p.height = number();
  // A bitmap (P4) has no maxval field, so maxval is set to 1.
  p.maxval = kind == '4' ? 1 : number();
  // One whitespace byte separates the header from the samples.
  ++i;
  p.channels = kind == '6' ? 3 : 1;
  const size_t n = static_cast<size_t>(p.width) * p.height * p.channels;
  p.samples.resize(n);
  if (kind == '4') {
    // P4 rows are padded to whole bytes, most significant bit first, so a 10-pixel row takes 2
    // bytes.
    const size_t rowBytes = (static_cast<size_t>(p.width) + 7) / 8;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x)
        p.samples[static_cast<size_t>(y) * p.width + x] = (d[i + y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
  } else {
    const bool wide = p.maxval > 255;
    for (size_t k = 0; k < n; ++k)
      p.samples[k] = wide ? (d[i + 2 * k] << 8) | d[i + 2 * k + 1] : d[i + k];
  }
  return p;
}

Pnm Reference(const std::string& name) { return ParsePnm(Fixture(name)); }

// libtiff's decode of a file through its RGBA interface (tiff2rgba), as
// 8-bit RGB; empty when the tools are missing.
Pnm LibtiffOracle(const std::vector<uint8_t>& tiff) {
  // Runs libtiff's tiff2rgba and ImageMagick's convert on a temporary copy of the file. A width of
  // 0 in the result tells callers that no oracle is available.
  if (!testsupport::HaveTool("tiff2rgba") || !testsupport::HaveTool("/usr/bin/convert")) return Pnm{};
  TempDir dir;
  WriteFileBytes(dir.File("x.tif"), tiff);
  // tiff2rgba writes the page uncompressed as RGBA; convert then drops the alpha and writes an
  // 8-bit PPM.
  RunCommand("tiff2rgba -c none " + Quote(dir.File("x.tif")) + " " + Quote(dir.File("y.tif")));
  RunCommand("/usr/bin/convert " + Quote(dir.File("y.tif")) + " -alpha off -depth 8 " +
             Quote("ppm:" + dir.File("y.ppm")));
  std::vector<uint8_t> ppm = ReadFileBytes(dir.File("y.ppm"));
  // A missing or empty output file also gives the empty result.
  if (ppm.size() < 3) return Pnm{};
  return ParsePnm(ppm);
}

// The three bytes at 3 * x go into TRGB in stored order, and the tests read them back by channel
// name.
TRGB Pixel(TIEBitmap& b, int x, int y) {
  const uint8_t* p = b.Scanline(y) + 3 * x;
  return TRGB{p[0], p[1], p[2]};
}

// Largest difference of any channel between a 24-bit bitmap and an 8-bit
// (or 16-bit, by its high bytes) RGB or grey reference.
int MaxDifference(TIEBitmap& b, const Pnm& ref) {
  // A size or format mismatch is reported and then returns 9999, which fails any tolerance a
  // caller checks.
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.Width(), ref.width);
  EXPECT_EQ(b.Height(), ref.height);
  if (b.PixelFormat() != ie24RGB || b.Width() != ref.width || b.Height() != ref.height) return 9999;
  // Against a 16-bit reference only the high byte is compared: 0x1234 becomes 0x12.
  const int shift = ref.maxval > 255 ? 8 : 0;
  int worst = 0;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      const TRGB c = Pixel(b, x, y);
      const int got[3] = {c.r, c.g, c.b};
      for (int k = 0; k < 3; ++k) {
        // A grey reference supplies channel 0 for each of red, green and blue.
        const int want = ref.At(x, y, ref.channels == 3 ? k : 0) >> shift;
        worst = std::max(worst, std::abs(got[k] - want));
      }
    }
  return worst;
}

// Average absolute difference over all samples, for lossy pages where single pixels may differ
// more. The reference must have three channels.
double MeanDifference(TIEBitmap& b, const Pnm& ref) {
  if (b.PixelFormat() != ie24RGB || b.Width() != ref.width || b.Height() != ref.height) return 9999;
  double sum = 0;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      const TRGB c = Pixel(b, x, y);
      sum += std::abs(c.r - ref.At(x, y, 0)) + std::abs(c.g - ref.At(x, y, 1)) + std::abs(c.b - ref.At(x, y, 2));
    }
  return sum / (3.0 * ref.width * ref.height);
}

// Whether a one-bit bitmap shows the PBM's picture (PBM 1 = black, ie1g 1 = white).
bool SameBilevel(TIEBitmap& b, const Pnm& ref) {
  // The two formats give a set bit opposite meanings, so every pixel must differ in value from the
  // reference; any equal pair fails.
  if (b.PixelFormat() != ie1g || b.Width() != ref.width || b.Height() != ref.height) return false;
  for (int y = 0; y < ref.height; ++y) {
    const uint8_t* row = b.Scanline(y);
    for (int x = 0; x < ref.width; ++x) {
      const int white = (row[x >> 3] >> (7 - (x & 7))) & 1;
      if (white == ref.At(x, y, 0)) return false;
    }
  }
  return true;
}

}  // namespace

// --- Compressions, byte orders, containers ---------------------------------------------

TEST(TiffReader, EveryCompressionAndLayoutGivesTheStoredPicture) {
  // Every file stores rgb.ppm in some compression, byte order, container, tiling or plane layout,
  // and each must decode to it exactly.
  const Pnm ref = Reference("rgb.ppm");
  const char* files[] = {"rgb.tif",         "rgb-lzw.tif",        "rgb-lzw-pred.tif", "rgb-zip.tif",
                         "rgb-zip-pred.tif", "rgb-packbits.tif",   "rgb-mm.tif",       "rgb-mm-lzw-pred.tif",
                         "rgb-big.tif",     "rgb-big-mm.tif",     "rgb-tiled.tif",    "rgb-tiled-zip.tif",
                         "rgb-planar.tif",  "rgb-planar-lzw.tif", "rgb-tiled-planar.tif",
                         "rgb-tiled-planar-lzw-pred.tif"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    Loaded l = Load(Fixture(name));
    ASSERT_TRUE(l.ok);
    // Lossless compressions leave no difference at all.
    EXPECT_EQ(MaxDifference(*l.bitmap, ref), 0);
    EXPECT_EQ(l.params.ImageCount(), 1);
    EXPECT_EQ(l.params.Width, 40);
    EXPECT_EQ(l.params.SamplesPerPixel, 3);
    EXPECT_FALSE(l.bitmap->HasAlphaChannel());
  }
  Loaded mm = Load(Fixture("rgb-mm.tif"));
  // The "-mm" file is big-endian, and the record says so.
  EXPECT_FALSE(mm.params.TiffLittleEndian);
  Loaded big = Load(Fixture("rgb-big.tif"));
  EXPECT_TRUE(big.params.TiffBig);
  // The test expects the BigTIFF fixture to report LZW (5).
  EXPECT_EQ(big.params.TiffCompression, 5);
  Loaded planar = Load(Fixture("rgb-planar.tif"));
  // Planar configuration 2 stores each colour as a plane of its own.
  EXPECT_EQ(planar.params.TiffPlanarConfig, 2);
}

TEST(TiffReader, PlanarTilesMatchLibtiff) {
  // Compared with libtiff's own decode, within one level. The whole test is skipped when the tools
  // are missing.
  for (const char* name : {"rgb-tiled-planar.tif", "rgb-tiled-planar-lzw-pred.tif", "rgb16-tiled-planar-zip-pred.tif"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = Fixture(name);
    Loaded l = Load(file);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.params.TiffPlanarConfig, 2);
    const Pnm oracle = LibtiffOracle(file);
    if (oracle.width == 0) GTEST_SKIP() << "tiff2rgba or convert not installed";
    EXPECT_LE(MaxDifference(*l.bitmap, oracle), 1);
  }
}

// Fill order 2 reverses the bit order of every stored byte. The files must still match the plain
// references exactly and libtiff within one level.
TEST(TiffReader, FillOrderTwoTurnsTheStoredBytesOfEveryDepthAndCompression) {
  struct Case {
    const char* file;
    const char* reference;
  } cases[] = {
      {"grey16-lsb.tif", "grey16.pgm"},
      {"grey16-lsb-zip-pred.tif", "grey16.pgm"},
      {"rgb-lsb-zip.tif", "rgb.ppm"},
      {"rgb16-lsb-lzw.tif", "rgb16.ppm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> file = Fixture(c.file);
    Loaded l = Load(file);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.params.TiffFillOrder, 2);
    EXPECT_EQ(MaxDifference(*l.bitmap, Reference(c.reference)), 0);
    const Pnm oracle = LibtiffOracle(file);
    if (oracle.width) {
      EXPECT_LE(MaxDifference(*l.bitmap, oracle), 1);
    }
  }
}

TEST(TiffReader, JpegStripsMatchLibtiffsDecoding) {
  for (const char* name : {"rgb-jpeg", "rgb-jpeg-rgb"}) {
    SCOPED_TRACE(name);
    Loaded l = Load(Fixture(std::string(name) + ".tif"));
    ASSERT_TRUE(l.ok);
    // Compression 7 is JPEG in its newer form.
    EXPECT_EQ(l.params.TiffCompression, 7);
    // Same libjpeg underneath; upsampling paths may differ by a level or two.
    EXPECT_LE(MaxDifference(*l.bitmap, Reference(std::string(name) + ".ppm")), 3);
    // JPEG is lossy, so against the uncompressed original only the mean difference is bounded.
    EXPECT_LE(MeanDifference(*l.bitmap, Reference("rgb.ppm")), 10.0);
  }
}

// Every fixture stores bw.pbm: plain, Group 3 in one and two dimensions, Group 3 with fill bits,
// Group 4, PackBits and fill order 2.
TEST(TiffReader, BilevelCompressionsAndFillOrdersGiveTheSamePage) {
  const Pnm ref = Reference("bw.pbm");
  for (const char* name : {"bw.tif", "bw-g3.tif", "bw-g3-2d.tif", "bw-g3-fill.tif", "bw-g4.tif", "bw-lsb.tif",
                           "bw-g4-lsb.tif", "bw-packbits.tif"}) {
    SCOPED_TRACE(name);
    Loaded l = Load(Fixture(name));
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(SameBilevel(*l.bitmap, ref));
    EXPECT_EQ(l.params.BitsPerSample, 1);
  }
  // The two-dimensional Group 3 file still reports compression 3, and the Group 4 copy reports
  // fill order 2.
  EXPECT_EQ(Load(Fixture("bw-g3-2d.tif")).params.TiffCompression, 3);
  EXPECT_EQ(Load(Fixture("bw-g4-lsb.tif")).params.TiffFillOrder, 2);
}

TEST(TiffReader, GreyPagesAtEightAndSixteenBits) {
  const Pnm g8 = Reference("grey8.pgm"), g16 = Reference("grey16.pgm");
  // Eight bits must match exactly; sixteen bits are compared by their high bytes through
  // MaxDifference.
  EXPECT_EQ(MaxDifference(*Load(Fixture("grey8.tif")).bitmap, g8), 0);
  for (const char* name : {"grey16.tif", "grey16-lzw-pred.tif", "grey16-mm-zip-pred.tif"}) {
    SCOPED_TRACE(name);
    Loaded l = Load(Fixture(name));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(MaxDifference(*l.bitmap, g16), 0);
    EXPECT_EQ(l.params.BitsPerSample, 16);
  }
  // The native formats keep the stored levels.
  auto native = [](TIOParams& p) { p.NativePixelFormat = true; };
  Loaded n8 = Load(Fixture("grey8.tif"), native);
  ASSERT_EQ(n8.bitmap->PixelFormat(), ie8g);
  Loaded n16 = Load(Fixture("grey16-mm-zip-pred.tif"), native);
  ASSERT_EQ(n16.bitmap->PixelFormat(), ie16g);
  for (int y = 0; y < g16.height; ++y)
    for (int x = 0; x < g16.width; ++x) {
      ASSERT_EQ(n8.bitmap->Scanline(y)[x], g8.At(x, y, 0));
      const uint8_t* w = n16.bitmap->Scanline(y) + 2 * x;
      // ie16g words are stored low byte first in the bitmap and must equal the full 16-bit
      // reference samples.
      ASSERT_EQ(w[0] | (w[1] << 8), g16.At(x, y, 0));
    }
}

TEST(TiffReader, SixteenBitColourKeepsItsHighBytesOrItsWords) {
  const Pnm ref = Reference("rgb16.ppm");
  for (const char* name : {"rgb16.tif", "rgb16-mm-zip-pred.tif", "rgb16-tiled-planar-zip-pred.tif"}) {
    SCOPED_TRACE(name);
    Loaded l = Load(Fixture(name));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(MaxDifference(*l.bitmap, ref), 0);
    Loaded n = Load(Fixture(name), [](TIOParams& p) { p.NativePixelFormat = true; });
    // Native 16-bit colour is ieRGB48: six bytes per pixel, red first, each word low byte first.
    ASSERT_EQ(n.bitmap->PixelFormat(), ieRGB48);
    for (int y = 0; y < ref.height; ++y)
      for (int x = 0; x < ref.width; ++x)
        for (int c = 0; c < 3; ++c) {
          // Channel c of pixel x starts at 6 * x + 2 * c.
          const uint8_t* w = n.bitmap->Scanline(y) + 6 * x + 2 * c;
          ASSERT_EQ(w[0] | (w[1] << 8), ref.At(x, y, c));
        }
  }
}

TEST(TiffReader, CmykMatchesAnIndependentDecoder) {
  const std::vector<uint8_t> file = Fixture("cmyk.tif");
  Loaded l = Load(file);
  ASSERT_TRUE(l.ok);
  // Photometric 5 is separated (CMYK) colour.
  EXPECT_EQ(l.params.TiffPhotometric, 5);
  Loaded n = Load(file, [](TIOParams& p) { p.NativePixelFormat = true; });
  ASSERT_EQ(n.bitmap->PixelFormat(), ieCMYK);
  // ieCMYK holds 255 - ink: white paper (no ink) is 255 everywhere.
  const Pnm oracle = LibtiffOracle(file);
  if (oracle.width == 0) GTEST_SKIP() << "tiff2rgba or convert not installed";
  // Converted to RGB, the page stays within two levels of libtiff's decode.
  EXPECT_LE(MaxDifference(*l.bitmap, oracle), 2);
}

TEST(TiffReader, ExtraSamplesGiveTheAlphaChannel) {
  const Pnm colour = Reference("rgb.ppm"), alpha = Reference("rgba-alpha.pgm");
  // True only when an alpha channel exists and each alpha value equals the one in rgba-alpha.pgm.
  auto sameAlpha = [&](TIEBitmap& b) {
    TIEBitmap* a = b.AlphaChannelOrNull();
    if (!a) return false;
    for (int y = 0; y < alpha.height; ++y)
      for (int x = 0; x < alpha.width; ++x)
        if (a->Scanline(y)[x] != alpha.At(x, y, 0)) return false;
    return true;
  };
  for (const char* name : {"rgba.tif", "rgba-tiled-planar.tif"}) {
    SCOPED_TRACE(name);
    Loaded straight = Load(Fixture(name));
    ASSERT_TRUE(straight.ok);
    EXPECT_TRUE(sameAlpha(*straight.bitmap));
    // Unassociated alpha leaves the colour untouched, so it matches rgb.ppm exactly.
    EXPECT_EQ(MaxDifference(*straight.bitmap, colour), 0);
  }

  // Associated alpha: the colour comes back divided by its alpha.
  const std::vector<uint8_t> assocFile = Fixture("rgba-assoc.tif");
  Loaded assoc = Load(assocFile);
  ASSERT_TRUE(assoc.ok);
  EXPECT_TRUE(sameAlpha(*assoc.bitmap));
  int worst = 0;
  for (int y = 0; y < colour.height; ++y)
    for (int x = 0; x < colour.width; ++x) {
      if (alpha.At(x, y, 0) < 64) continue;  // too little left of the colour to compare
      const TRGB c = Pixel(*assoc.bitmap, x, y);
      worst = std::max({worst, std::abs(c.r - colour.At(x, y, 0)), std::abs(c.g - colour.At(x, y, 1)),
                        std::abs(c.b - colour.At(x, y, 2))});
    }
  // Dividing back rounds, so up to four levels of difference are allowed where alpha is 64 or
  // more.
  EXPECT_LE(worst, 4);

  // Four samples whose fourth is not alpha: dropped, and the page opaque.
  std::vector<uint8_t> px = {10, 20, 30, 0, 40, 50, 60, 0};
  Page p = Plain(2, 1, {8, 8, 8, 8}, 4, 2, px);
  // ExtraSamples value 0 marks an unspecified extra sample, which is not alpha.
  p.fields.push_back(F(338, SHORT, {0}));
  Loaded unspecified = Load(BuildTiff({p}));
  ASSERT_TRUE(unspecified.ok);
  // Pixel 1 is stored as red 40, green 50, blue 60; TRGB lists blue first.
  EXPECT_EQ(Pixel(*unspecified.bitmap, 1, 0), (TRGB{60, 50, 40}));
  ASSERT_TRUE(unspecified.bitmap->HasAlphaChannel());
  // An alpha channel is still there, opaque at 255.
  EXPECT_EQ(unspecified.bitmap->AlphaChannelOrNull()->Scanline(0)[0], 255);
  // Grey with alpha.
  Loaded ga = Load(BuildTiff({Plain(2, 1, {8, 8}, 2, 1, {100, 255, 200, 7})}));
  ASSERT_TRUE(ga.ok);
  // With two samples, the grey fills all three channels and the second sample becomes alpha, here
  // 7.
  EXPECT_EQ(Pixel(*ga.bitmap, 1, 0), (TRGB{200, 200, 200}));
  EXPECT_EQ(ga.bitmap->AlphaChannelOrNull()->Scanline(0)[1], 7);
}

TEST(TiffReader, PageChainsCountAndLoadEveryPage) {
  // Two grey pages of widths 2 and 3, so each loaded page can be told apart by its size.
  const std::vector<Page> pages = {Plain(2, 1, {8}, 1, 1, {10, 11}), Plain(3, 1, {8}, 1, 1, {20, 21, 22})};
  // The second directory's next offset points back at the first.
  const std::vector<uint8_t> loop = BuildTiff(pages, false, 0);
  TIEMemoryStream stream(loop.data(), static_cast<int64_t>(loop.size()));
  // The loop must be noticed: each directory counts once, giving 2.
  EXPECT_EQ(IETiffPageCount(stream), 2);
  for (int i = 0; i < 2; ++i) {
    // SetImageIndex picks the page, and both pages load from the looping file.
    Loaded l = Load(loop, [i](TIOParams& p) { p.SetImageIndex(i); });
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.params.ImageCount(), 2);
    EXPECT_EQ(l.bitmap->Width(), 2 + i);
    // Pixel 1 is 11 on the first page and 21 on the second.
    EXPECT_EQ(Pixel(*l.bitmap, 1, 0).g, 11 + 10 * i);
  }
  // TiffImageIndex equal to the page count fails.
  Loaded past = Load(loop, [](TIOParams& p) { p.SetImageIndex(2); });
  EXPECT_FALSE(past.ok);
  EXPECT_EQ(past.params.ImageCount(), 2);
  // A next offset past the end of the file ends the chain quietly.
  std::vector<uint8_t> one = BuildTiff({pages[0]});
  // Tag 256 is the directory's first entry after sorting, so the entry count sits two bytes before
  // it, and the next offset follows the count and all entries. Only the count's low byte is read,
  // which is enough for a little-endian directory with few entries.
  const size_t next = EntryOf(one, 256) - 2 + 2 + 12 * (one[EntryOf(one, 256) - 2]);
  const uint32_t beyond = static_cast<uint32_t>(one.size() + 1000);
  // Puts an offset 1000 bytes past the end of the file into the next-offset field.
  std::memcpy(one.data() + next, &beyond, 4);
  TIEMemoryStream s1(one.data(), static_cast<int64_t>(one.size()));
  EXPECT_EQ(IETiffPageCount(s1), 1);
  EXPECT_TRUE(Load(one).ok);
  // Big-endian chains too.
  const std::vector<uint8_t> mm = BuildTiff(pages, true);
  Loaded second = Load(mm, [](TIOParams& p) { p.SetImageIndex(1); });
  ASSERT_TRUE(second.ok);
  // Grey 22 comes back in every channel.
  EXPECT_EQ(Pixel(*second.bitmap, 2, 0).r, 22);

  // The load front counts pages of a file.
  TempDir dir;
  WriteFileBytes(dir.File("three.tif"), BuildTiff({pages[0], pages[1], pages[0]}));
  // The file-level helpers count pages and detect the format through a real file on disk.
  EXPECT_EQ(CountFileFrames(dir.File("three.tif")), 3);
  EXPECT_EQ(DetectFileFormat(dir.File("three.tif")), ioTIFF);
}

TEST(TiffReader, SubDirectoriesAndSingleTiles) {
  std::vector<Page> pages = {Plain(2, 1, {8}, 1, 1, {1, 2}), Plain(4, 1, {8}, 1, 1, {5, 6, 7, 8})};
  // A SubIFD tag with offset 0 for now. Only the first directory is chained, so once this tag is
  // patched it is the only way to reach the second directory.
  pages[0].fields.push_back(F(330, LONG, {0}));
  std::vector<size_t> ifds;
  std::vector<uint8_t> file = BuildTiff(pages, false, -1, 1, &ifds);
  // One LONG fits in the entry, so PatchTag can place the second directory's offset there.
  PatchTag(file, 330, static_cast<uint32_t>(ifds[1]));
  // Without a sub index the main page, 2 pixels wide, loads.
  EXPECT_EQ(Load(file).bitmap->Width(), 2);
  Loaded sub = Load(file, [](TIOParams& p) { p.TiffSubIndex = 0; });
  ASSERT_TRUE(sub.ok);
  EXPECT_EQ(sub.bitmap->Width(), 4);
  EXPECT_EQ(sub.params.ImageCount(), 1);  // SubIFDs are no pages
  // With no such entry, the main page loads instead.
  EXPECT_EQ(Load(file, [](TIOParams& p) { p.TiffSubIndex = 1; }).bitmap->Width(), 2);  // no such entry

  // Tile 1 of a 3 x 2 grid of 16 x 16 tiles is columns 16..31 of the top
  // rows; of a planar page, from every plane.
  const Pnm ref = Reference("rgb.ppm");
  for (const char* name : {"rgb-tiled.tif", "rgb-tiled-planar.tif"}) {
    SCOPED_TRACE(name);
    // rgb.ppm is 40 x 26, so 16 x 16 tiles form a grid 3 across and 2 down; tile 1 is the middle
    // tile of the top row.
    Loaded tile = Load(Fixture(name), [](TIOParams& p) { p.TiffTileIndex = 1; });
    ASSERT_TRUE(tile.ok);
    ASSERT_EQ(tile.bitmap->Width(), 16);
    ASSERT_EQ(tile.bitmap->Height(), 16);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const TRGB c = Pixel(*tile.bitmap, x, y);
        ASSERT_EQ((std::vector<int>{c.r, c.g, c.b}),
                  (std::vector<int>{ref.At(16 + x, y, 0), ref.At(16 + x, y, 1), ref.At(16 + x, y, 2)}));
      }
    // The tiles are numbered 0..5, so index 6 fails.
    EXPECT_FALSE(Load(Fixture(name), [](TIOParams& p) { p.TiffTileIndex = 6; }).ok);
  }
}

TEST(TiffReader, ResolutionUnitRules) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    int dpiX, dpiY;
  } cases[] = {
      {"centimetres", {F(282, RATIONAL, {118, 1}), F(283, RATIONAL, {59, 1}), F(296, SHORT, {3})}, 300, 150},
      {"inches", {F(282, RATIONAL, {72, 1}), F(283, RATIONAL, {144, 1}), F(296, SHORT, {2})}, 72, 144},
      {"no unit means inches", {F(282, RATIONAL, {150, 1}), F(283, RATIONAL, {150, 1})}, 150, 150},
      {"no resolution", {}, 300, 300},
      {"zero", {F(282, RATIONAL, {0, 1}), F(283, RATIONAL, {5, 0})}, 300, 300},
      {"half rounds to even", {F(282, RATIONAL, {145, 2}), F(283, RATIONAL, {147, 2})}, 72, 74},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = Plain(1, 1, {8}, 1, 1, {0});
    for (const Field& f : c.fields) p.fields.push_back(f);
    Loaded l = Load(BuildTiff({p}));
    ASSERT_TRUE(l.ok);
    // Centimetres are converted to inches and rounded: 118 * 2.54 = 299.72 gives 300, and 59 *
    // 2.54 = 149.86 gives 150. Missing or zero values (0/1 or 5/0) fall back to 300. Halves round
    // to even: 72.5 to 72 and 73.5 to 74.
    EXPECT_EQ(l.params.DpiX(), c.dpiX);
    EXPECT_EQ(l.params.DpiY(), c.dpiY);
  }
  Page cm = Plain(1, 1, {8}, 1, 1, {0});
  cm.fields.insert(cm.fields.end(), {F(282, RATIONAL, {118, 1}), F(296, SHORT, {3})});
  Loaded l = Load(BuildTiff({cm}));
  EXPECT_EQ(l.params.TiffResolutionUnit, 3);
  // ExifXResolution keeps the inch value unrounded: 118 * 2.54 = 299.72.
  EXPECT_DOUBLE_EQ(l.params.ExifXResolution, 118 * 2.54);
}

TEST(TiffReader, OneBitPhotometricRules) {
  // 8 pixels: 0 0 0 0 1 1 1 1 as stored.
  struct Case {
    const char* name;
    uint16_t photometric, compression;
    std::vector<uint8_t> data;
    uint8_t bitmap;  // ie1g, 1 = white
  } cases[] = {
      {"WhiteIsZero", 0, 1, {0x0F}, 0xF0},
      {"BlackIsZero", 1, 1, {0x0F}, 0x0F},
      {"RGB uncompressed is WhiteIsZero", 2, 1, {0x0F}, 0xF0},
      {"RGB PackBits is BlackIsZero", 2, 32773, {0x00, 0x0F}, 0x0F},
      {"RGB LZW is BlackIsZero", 2, 5, {0x80, 0x03, 0xE0, 0x20}, 0x0F},  // clear, 0x0F, end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Byte 0x0F holds pixels 0 0 0 0 1 1 1 1. Under WhiteIsZero a stored 0 is white, and ie1g
    // shows white as a set bit, so the byte comes back as 0xF0; BlackIsZero keeps 0x0F. A one-bit
    // RGB page counts as WhiteIsZero when uncompressed and as BlackIsZero under PackBits or LZW.
    Loaded l = Load(BuildTiff({Plain(8, 1, {1}, 1, c.photometric, c.data, c.compression)}));
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.bitmap->PixelFormat(), ie1g);
    EXPECT_EQ(l.bitmap->Scanline(0)[0], c.bitmap);
  }
  // A fax page stored BlackIsZero shows inverted.
  std::vector<uint8_t> g4 = Fixture("bw-g4.tif");
  Loaded white = Load(g4);
  // Photometric 1 flips the meaning of every stored bit, so each byte must be the complement of
  // the first load's.
  PatchTag(g4, 262, 1);
  Loaded black = Load(g4);
  ASSERT_TRUE(black.ok);
  EXPECT_EQ(black.params.TiffPhotometric, 1);
  // The page is 96 pixels wide, which is 12 bytes per row.
  for (int y = 0; y < white.bitmap->Height(); ++y)
    for (int i = 0; i < 96 / 8; ++i)
      ASSERT_EQ(black.bitmap->Scanline(y)[i], static_cast<uint8_t>(~white.bitmap->Scanline(y)[i]));
}

TEST(TiffReader, NarrowSamplesBecomeFullLevels) {
  struct Case {
    const char* name;
    uint16_t bits, photometric;
    uint32_t width;
    std::vector<uint8_t> data;
    std::vector<uint8_t> grey;  // expected levels
  } cases[] = {
      {"4-bit", 4, 1, 4, {0xF0, 0x8C}, {255, 0, 136, 204}},
      {"2-bit", 2, 1, 4, {0xE4}, {255, 170, 85, 0}},
      {"2-bit WhiteIsZero", 2, 0, 4, {0xE4}, {0, 85, 170, 255}},
      {"3-bit", 3, 1, 3, {0xE4, 0x00}, {255, 36, 0}},  // 111 001 000
      {"7-bit", 7, 1, 2, {0xFE, 0x04}, {255, 2}},       // 1111111 0000001
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Samples are packed most significant bit first across bytes: at 3 bits, 0xE4 0x00 is 111 001
    // 000.
    const std::vector<uint8_t> file = BuildTiff({Plain(c.width, 1, {c.bits}, 1, c.photometric, c.data)});
    Loaded l = Load(file);
    ASSERT_TRUE(l.ok);
    // Samples of n bits scale to v * 255 / (2^n - 1). At 4 bits, 8 gives 136 and 12 gives 204; at
    // 3 bits, 1 gives 36; at 7 bits, 1 gives 2. WhiteIsZero reverses the scale.
    for (uint32_t x = 0; x < c.width; ++x) EXPECT_EQ(Pixel(*l.bitmap, x, 0).g, c.grey[x]) << x;
    const Pnm oracle = LibtiffOracle(file);
    if (oracle.width) {
      EXPECT_LE(MaxDifference(*l.bitmap, oracle), 1);
    }
  }
}

TEST(TiffReader, PalettePages) {
  // 16-bit colour map entries are taken by their high bytes.
  std::vector<uint64_t> map(3 * 16, 0);
  // Red entries rise from 0 in steps of 0x1111, green entries fall from 0xFFFF, and blue stays
  // 0x8000.
  for (int i = 0; i < 16; ++i) map[i] = i * 0x1111, map[16 + i] = 0xFFFF - i * 0x1111, map[32 + i] = 0x8000;
  // Four-bit indices 0, 1, 15, 7.
  Page p = Plain(4, 1, {4}, 1, 3, {0x01, 0xF7});
  p.fields.push_back(F(320, SHORT, map));
  const std::vector<uint8_t> file = BuildTiff({p});
  Loaded l = Load(file);
  ASSERT_TRUE(l.ok);
  // Index 1 is red 0x1111, green 0xEEEE, blue 0x8000, whose high bytes are 0x11, 0xEE and 0x80,
  // listed blue first.
  EXPECT_EQ(Pixel(*l.bitmap, 1, 0), (TRGB{0x80, 0xEE, 0x11}));
  // Index 15 is red 0xFFFF, green 0 and blue 0x8000.
  EXPECT_EQ(Pixel(*l.bitmap, 2, 0), (TRGB{0x80, 0x00, 0xFF}));
  // A 4-bit page has 16 map entries.
  EXPECT_EQ(l.params.ColorMapCount(), 16);
  // libtiff scales 16-bit entries by 255 / 65535 where we take the high byte.
  const Pnm oracle = LibtiffOracle(file);
  if (oracle.width) {
    EXPECT_LE(MaxDifference(*l.bitmap, oracle), 1);
  }

  std::vector<uint64_t> map8(3 * 256, 0);
  // Entry 7 is red 200, green 100, blue 50. Every entry is below 256, and the test expects them as
  // stored, not by their high bytes, which would all be 0.
  map8[7] = 200, map8[256 + 7] = 100, map8[512 + 7] = 50;
  Page p8 = Plain(2, 1, {8}, 1, 3, {7, 0});
  p8.fields.push_back(F(320, SHORT, map8));
  Loaded n = Load(BuildTiff({p8}), [](TIOParams& q) { q.NativePixelFormat = true; });
  // Native loading keeps the 8-bit indices in ie8p, with the palette alongside.
  ASSERT_EQ(n.bitmap->PixelFormat(), ie8p);
  EXPECT_EQ(n.bitmap->Scanline(0)[0], 7);
  EXPECT_EQ(n.bitmap->PaletteEntry(7), (TRGB{50, 100, 200}));

  // Two colours keep their colours, whichever they are: pixels 0 1 1 0.
  struct TwoColours {
    const char* name;
    TRGB zero, one;
  } pairs[] = {
      {"red and blue", {0, 0, 255}, {255, 0, 0}},
      {"white and black", {255, 255, 255}, {0, 0, 0}},
      {"black and white", {0, 0, 0}, {255, 255, 255}},
  };
  for (const TwoColours& c : pairs) {
    SCOPED_TRACE(c.name);
    // 0x60 holds pixels 0 1 1 0. Each entry is an 8-bit level times 257, whose high byte is the
    // level itself.
    Page p1 = Plain(4, 1, {1}, 1, 3, {0x60});
    p1.fields.push_back(F(320, SHORT, {c.zero.r * 257u, c.one.r * 257u, c.zero.g * 257u, c.one.g * 257u,
                                       c.zero.b * 257u, c.one.b * 257u}));
    Loaded two = Load(BuildTiff({p1}));
    ASSERT_TRUE(two.ok);
    // Every pair, black and white included, becomes 24-bit colour here, unlike one-bit grey.
    ASSERT_EQ(two.bitmap->PixelFormat(), ie24RGB);
    EXPECT_EQ(Pixel(*two.bitmap, 0, 0), c.zero);
    EXPECT_EQ(Pixel(*two.bitmap, 1, 0), c.one);
    EXPECT_EQ(Pixel(*two.bitmap, 2, 0), c.one);
    EXPECT_EQ(Pixel(*two.bitmap, 3, 0), c.zero);
  }
}

TEST(TiffReader, TwelveAndSixteenBitGrey) {
  // 0x000 0xFFF 0x800 0x123, two samples in three bytes.
  const std::vector<uint8_t> packed = {0x00, 0x0F, 0xFF, 0x80, 0x01, 0x23};
  Loaded l = Load(BuildTiff({Plain(4, 1, {12}, 1, 1, packed)}));
  ASSERT_TRUE(l.ok);
  // The 8-bit view keeps the top eight of twelve bits: 0x123 becomes 0x12.
  const uint8_t top[] = {0x00, 0xFF, 0x80, 0x12};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(Pixel(*l.bitmap, x, 0).r, top[x]);
  Loaded n = Load(BuildTiff({Plain(4, 1, {12}, 1, 1, packed)}), [](TIOParams& p) { p.NativePixelFormat = true; });
  ASSERT_EQ(n.bitmap->PixelFormat(), ie16g);
  // Native ie16g shifts twelve bits up by four: 0x123 becomes 0x1230 and 0xFFF becomes 0xFFF0.
  const uint16_t words[] = {0x0000, 0xFFF0, 0x8000, 0x1230};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(n.bitmap->Scanline(0)[2 * x] | (n.bitmap->Scanline(0)[2 * x + 1] << 8), words[x]);

  // 16-bit: WhiteIsZero inverts, signed samples are offset, and one old
  // scanner's 12-bit values in 16-bit samples are scaled by 16.
  struct Case {
    const char* name;
    uint16_t photometric, format;
    const char* software;
    uint16_t value;
    uint8_t grey;
  } cases[] = {
      {"BlackIsZero", 1, 1, "", 0x8040, 0x80},
      {"WhiteIsZero", 0, 1, "", 0x8040, 0x7F},
      {"signed", 1, 2, "", 0x0000, 0x80},
      {"Look@Molli", 1, 1, "Look@Molli v1.1 x", 4095, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One 16-bit sample, low byte first in this little-endian file. BlackIsZero 0x8040 gives its
    // high byte, 0x80. WhiteIsZero inverts it to 0x7FBF, giving 0x7F. A signed 0 becomes 0x8000
    // after the offset, giving 0x80. Under the given software string, 4095 * 16 = 65520, whose
    // high byte is 255.
    Page p = Plain(1, 1, {16}, 1, c.photometric, {static_cast<uint8_t>(c.value), static_cast<uint8_t>(c.value >> 8)});
    // SampleFormat (339): 1 is unsigned and 2 signed.
    p.fields.push_back(F(339, SHORT, {c.format}));
    // Software (305) is written only for the case that needs it.
    if (*c.software) p.fields.push_back(Text(305, c.software));
    Loaded g = Load(BuildTiff({p}));
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(Pixel(*g.bitmap, 0, 0).g, c.grey);
  }
}

TEST(TiffReader, YCbCrMatchesLibtiff) {
  // 2 x 1 subsampling: Y0 Y1 Cb Cr per two pixels; 2 x 2: four lumas of two
  // rows, then Cb Cr.
  struct Case {
    const char* name;
    uint16_t h, v;
    std::vector<uint8_t> data;
  } cases[] = {
      {"2x1", 2, 1, {50, 90, 100, 180, 200, 210, 60, 128, 30, 60, 200, 40, 128, 128, 128, 128}},
      {"2x2", 2, 2, {50, 90, 30, 60, 100, 180, 200, 210, 128, 128, 128, 128}},
      {"1x1", 1, 1, {50, 100, 180, 90, 200, 60, 30, 128, 128, 60, 40, 220, 128, 128, 128, 10, 10, 10, 255, 128, 128, 0, 128, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 4 x 2 YCbCr page (photometric 6), with the subsampling given in tag 530.
    Page p = Plain(4, 2, {8, 8, 8}, 3, 6, c.data);
    // With 2 x 1, each unit covers two pixels of one row (16 bytes in all). With 2 x 2, each unit
    // covers a 2 x 2 block (12 bytes). With 1 x 1, each pixel has its own three bytes.
    p.fields.push_back(F(530, SHORT, {c.h, c.v}));
    const std::vector<uint8_t> file = BuildTiff({p});
    Loaded l = Load(file);
    ASSERT_TRUE(l.ok);
    const Pnm oracle = LibtiffOracle(file);
    if (oracle.width == 0) GTEST_SKIP() << "tiff2rgba or convert not installed";
    // Compared with libtiff's conversion, within two levels.
    EXPECT_LE(MaxDifference(*l.bitmap, oracle), 2);
  }
}

TEST(TiffReader, DecompressionCornerCases) {
  // PackBits: a 128 header does nothing, and a run that does not fit the
  // row is consumed without spilling into the next.
  Loaded pb = Load(BuildTiff({Plain(6, 2, {8}, 1, 1, {128, 0x02, 'a', 'b', 'c', 0xF9, 'z', 0xFF, 'q'}, 32773)}));
  ASSERT_TRUE(pb.ok);
  const char row0[] = "abczzz";
  for (int x = 0; x < 6; ++x) EXPECT_EQ(Pixel(*pb.bitmap, x, 0).g, static_cast<uint8_t>(row0[x]));
  EXPECT_EQ(Pixel(*pb.bitmap, 0, 1).g, 'q');
  EXPECT_EQ(Pixel(*pb.bitmap, 1, 1).g, 'q');

  // Predictor 2 with PackBits is not undone.
  Page noPred = Plain(3, 1, {8}, 1, 1, {0x02, 10, 20, 30}, 32773);
  noPred.fields.push_back(F(317, SHORT, {2}));
  // Undoing the predictor would give 10, 30, 60; the stored 30 stays.
  EXPECT_EQ(Pixel(*Load(BuildTiff({noPred})).bitmap, 2, 0).g, 30);

  // A Deflate strip cut short keeps the rows inflated before the cut.
  std::vector<uint8_t> rows(64 * 16);
  uint32_t seed = 1;
  // Pseudo-random bytes hardly compress, so half the stream holds only some of the rows.
  for (uint8_t& b : rows) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
  uLongf zlen = compressBound(rows.size());
  std::vector<uint8_t> z(zlen);
  ASSERT_EQ(compress(z.data(), &zlen, rows.data(), rows.size()), Z_OK);
  // Cuts the compressed stream in half; the rows inflated from the first half must be kept.
  z.resize(zlen / 2);
  Loaded cut = Load(BuildTiff({Plain(64, 16, {8}, 1, 1, z, 8)}));
  ASSERT_TRUE(cut.ok);
  // The first four rows must be intact, and the last row stays 0.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(Pixel(*cut.bitmap, x, y).g, rows[y * 64 + x]);
  for (int x = 0; x < 64; ++x) EXPECT_EQ(Pixel(*cut.bitmap, x, 15).g, 0);

  // LZW: a code not yet in the table right after a clear code fails the page.
  // 9-bit codes: 256 (clear), 300.
  Loaded lzw = Load(BuildTiff({Plain(4, 1, {8}, 1, 1, {0x80, 0x4B, 0x00}, 5)}));
  EXPECT_FALSE(lzw.ok);

  // Modified Huffman rows start on byte boundaries. Row of 16: white 3,
  // black 5, white 8 = 1000 0011 10011 -> padded; second row all white 16.
  auto bits = [](std::initializer_list<TIET4Code> codes) {
    std::vector<uint8_t> out;
    int n = 0;
    for (const TIET4Code& c : codes)
      for (int i = c.Length - 1; i >= 0; --i, ++n) {
        if (n % 8 == 0) out.push_back(0);
        if ((c.Code >> i) & 1) out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
      }
    return out;
  };
  std::vector<uint8_t> mh = bits({kT4WhiteTerminating[3], kT4BlackTerminating[5], kT4WhiteTerminating[8]});
  const std::vector<uint8_t> second = bits({kT4WhiteTerminating[16]});
  mh.insert(mh.end(), second.begin(), second.end());
  // Compression 2 (Modified Huffman) with photometric 0, so a set bit in the output is white.
  Loaded rle = Load(BuildTiff({Plain(16, 2, {1}, 1, 0, mh, 2)}));
  ASSERT_TRUE(rle.ok);
  // The record reports compression 1 for this page.
  EXPECT_EQ(rle.params.TiffCompression, 1);
  // Three white pixels, then five black: 111 00000.
  EXPECT_EQ(rle.bitmap->Scanline(0)[0], 0xE0);  // 111 00000
  EXPECT_EQ(rle.bitmap->Scanline(0)[1], 0xFF);
  EXPECT_EQ(rle.bitmap->Scanline(1)[0], 0xFF);
}

TEST(TiffReader, OrientationIsHonouredWhenAsked) {
  const Pnm ref = Reference("rgb.ppm");
  std::vector<uint8_t> file = Fixture("rgba.tif");
  // Orientation 6 is patched into the rgba fixture in place.
  PatchTag(file, 274, 6);
  Loaded asIs = Load(file);
  // By default the page keeps its stored size and the tag.
  EXPECT_EQ(asIs.bitmap->Width(), 40);
  EXPECT_EQ(asIs.params.TiffOrientation, 6);
  Loaded upright = Load(file, [](TIOParams& p) { p.SetEnableAdjustOrientation(true); });
  ASSERT_TRUE(upright.ok);
  // Turned upright, 40 x 26 becomes 26 x 40, and the tag then reads 1.
  ASSERT_EQ(upright.bitmap->Width(), 26);
  ASSERT_EQ(upright.bitmap->Height(), 40);
  EXPECT_EQ(upright.params.Width, 26);
  EXPECT_EQ(upright.params.TiffOrientation, 1);
  // A quarter turn clockwise: stored (x, y) lands at (h - 1 - y, x), alpha too.
  const Pnm alpha = Reference("rgba-alpha.pgm");
  for (int y = 0; y < 26; ++y)
    for (int x = 0; x < 40; ++x) {
      // Stored (x, y) lands at (25 - y, x), and the alpha channel turns with the colour.
      ASSERT_EQ(Pixel(*upright.bitmap, 25 - y, x).r, ref.At(x, y, 0));
      ASSERT_EQ(upright.bitmap->AlphaChannelOrNull()->Scanline(x)[25 - y], alpha.At(x, y, 0));
    }

  // One-bit pages turn as well: 8 is a quarter turn anticlockwise.
  std::vector<uint8_t> fax = Fixture("bw-g4.tif");
  // Orientation 8 on the 96 x 64 fax page.
  PatchTag(fax, 274, 8);
  const Pnm bw = Reference("bw.pbm");
  Loaded turned = Load(fax, [](TIOParams& p) { p.SetEnableAdjustOrientation(true); });
  ASSERT_TRUE(turned.ok);
  ASSERT_EQ(turned.bitmap->PixelFormat(), ie1g);
  ASSERT_EQ(turned.bitmap->Width(), 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) {
      // Stored (x, y) lands at (y, 95 - x) of the 64 x 96 result. ie1g shows white as 1 and the
      // PBM marks black as 1, so the two bits must differ.
      const int tx = y, ty = 95 - x;
      const int white = (turned.bitmap->Scanline(ty)[tx >> 3] >> (7 - (tx & 7))) & 1;
      ASSERT_NE(white, bw.At(x, y, 0));
    }
}

TEST(TiffReader, MetadataReachesTheParameterRecord) {
  Page p = Plain(1, 1, {8}, 1, 1, {0});
  // Text tags 269, 270, 271, 272, 285, 305, 306 and 315, plus page number 297, subfile type 254,
  // XMP 700, ICC profile 34675, IPTC 33723, image resources 34377, XPosition 286 and an EXIF
  // pointer 34665 that is patched below.
  p.fields.insert(p.fields.end(),
                  {Text(269, "doc"), Text(270, "a description"), Text(271, "Maker"), Text(272, "Model 1"),
                   Text(285, "page one"), Text(305, "Writer 2"), Text(306, "2020:01:02 03:04:05"),
                   Text(315, "Someone"), F(297, SHORT, {1, 3}), F(254, LONG, {2}),
                   Bytes(700, BYTE, {'<', 'x', '/', '>'}), Bytes(34675, UNDEFINED, {1, 2, 3, 4, 5, 6}),
                   Bytes(33723, UNDEFINED, {0x1C, 2, 0}), Bytes(34377, BYTE, {'8', 'B', 'I', 'M', 0}),
                   F(34665, LONG, {0}), F(286, RATIONAL, {3, 2})});
  std::vector<uint8_t> file = BuildTiff({p});
  // EXIF directory (one entry: the interoperability pointer), then the
  // interoperability directory with its index "R98".
  const uint32_t exif = static_cast<uint32_t>(file.size());
  // The interoperability directory follows the EXIF directory's count (2 bytes), its one entry
  // (12) and its next offset (4).
  const uint32_t interop = exif + 2 + 12 + 4;
  // Little-endian. The EXIF directory has one entry: tag 0xA005 (interoperability pointer), LONG,
  // count 1, pointing at interop. The interoperability directory has one entry: tag 1, ASCII,
  // count 4, holding "R98" and its zero inline. Only the low two bytes of interop are written,
  // which is enough for this small file.
  const uint8_t dirs[] = {1, 0, 0x05, 0xA0, 4, 0, 1, 0, 0, 0, uint8_t(interop), uint8_t(interop >> 8), 0, 0, 0, 0, 0, 0,
                          1, 0, 1, 0, 2, 0, 4, 0, 0, 0, 'R', '9', '8', 0, 0, 0, 0, 0};
  file.insert(file.end(), std::begin(dirs), std::end(dirs));
  // One LONG fits in the entry, so the pointer is patched in place.
  PatchTag(file, 34665, exif);
  Loaded l = Load(file);
  ASSERT_TRUE(l.ok);
  const TIOParams& q = l.params;
  EXPECT_EQ(q.TiffDocumentName, "doc");
  EXPECT_EQ(q.TiffImageDescription, "a description");
  EXPECT_EQ(q.TiffPageName, "page one");
  EXPECT_EQ(q.ExifMake, "Maker");
  EXPECT_EQ(q.ExifModel, "Model 1");
  EXPECT_EQ(q.ExifSoftware, "Writer 2");
  EXPECT_EQ(q.ExifDateTime, "2020:01:02 03:04:05");
  EXPECT_EQ(q.ExifArtist, "Someone");
  EXPECT_EQ(q.TiffPageNumber[0], 1);
  EXPECT_EQ(q.TiffPageNumber[1], 3);
  EXPECT_EQ(q.TiffNewSubfileType, 2);
  // XPosition 3/2 comes back as 1.
  EXPECT_EQ(q.TiffXPos, 1);
  EXPECT_EQ(q.XmpData, "<x/>");
  EXPECT_EQ(q.InputICCProfile, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(l.bitmap->InputICCProfile(), q.InputICCProfile);
  EXPECT_EQ(q.IptcData.size(), 3u);
  // The byte counts are as written: 3 for IPTC and 5 for the resources, the zero included.
  EXPECT_EQ(q.TiffImageResources.size(), 5u);
  EXPECT_TRUE(q.ExifHasExifData);
  EXPECT_EQ(q.ExifInteropIndex, "R98");
  // Switched off, the blocks stay empty.
  Loaded quiet = Load(file, [](TIOParams& p) { p.ReadMetadata = false; });
  EXPECT_TRUE(quiet.params.XmpData.empty());
  EXPECT_FALSE(quiet.params.ExifHasExifData);
}

TEST(TiffReader, OldStyleJpeg) {
  const std::vector<uint8_t> jpeg = ReadFileBytes(DataPath("jpeg/base.jpg"));
  const Pnm ref = ParsePnm(ReadFileBytes(DataPath("jpeg/base.ppm")));
  // Offset of the SOS marker; everything before it is the file's header and tables.
  size_t sos = 0;
  for (size_t i = 2; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  ASSERT_GT(sos, 0u);
  auto page = [&](bool counts) {
    // A YCbCr page with compression 6 whose only strip is the whole JPEG file.
    Page p = Plain(12, 10, {8, 8, 8}, 3, 6, jpeg, 6);
    // JPEGInterchangeFormat (513) is patched to the strip's offset below; its length (514) covers
    // the bytes before the scan.
    p.fields.push_back(F(513, LONG, {0}));
    p.fields.push_back(F(514, LONG, {static_cast<uint64_t>(sos)}));
    std::vector<uint8_t> f = BuildTiff({p});
    // A single strip offset fits in its entry, so TagValue reads it directly.
    const uint32_t at = TagValue(f, 273);
    PatchTag(f, 513, at);
    if (counts) {
      // Tables from the interchange format, the scan as the strip.
      PatchTag(f, 273, static_cast<uint32_t>(at + sos));
      PatchTag(f, 279, static_cast<uint32_t>(jpeg.size() - sos));
    } else {
      // No StripByteCounts (renamed to an unknown tag): the whole stream at
      // the interchange format.
      const size_t e = EntryOf(f, 279);
      // Overwrites the tag number of StripByteCounts with 0xFFFF, so the reader finds no byte
      // counts.
      f[e] = f[e + 1] = 0xFF;
    }
    return f;
  };
  for (bool counts : {true, false}) {
    SCOPED_TRACE(counts ? "strips" : "whole stream");
    Loaded l = Load(page(counts));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.params.TiffCompression, 6);
    // Within one level of the reference decode of the same JPEG.
    EXPECT_LE(MaxDifference(*l.bitmap, ref), 1);
  }
}

namespace {

// The parts of a baseline JPEG file that an old-style JPEG TIFF keeps apart:
// the quantisation and Huffman tables (0 luma, 1 chroma) and the coded data.
struct JpegParts {
  // Quantisation and Huffman tables 0 and 1, and the entropy-coded scan.
  std::vector<uint8_t> q[2], dc[2], ac[2], scan;
};

JpegParts SplitJpeg(const std::vector<uint8_t>& j) {
  JpegParts parts;
  size_t i = 2;
  // Walks the marker segments after the SOI. Each length is big-endian and counts its own two
  // bytes, so a segment ends at i + 2 + length.
  while (i + 4 <= j.size() && j[i] == 0xFF) {
    const uint8_t marker = j[i + 1];
    const size_t length = (j[i + 2] << 8) | j[i + 3];
    const size_t end = i + 2 + length;
    if (marker == 0xDA) {
      // The scan runs from the end of the SOS header to just before the last two bytes, the EOI.
      parts.scan.assign(j.begin() + static_cast<std::ptrdiff_t>(end), j.end() - 2);  // up to the EOI
      break;
    }
    for (size_t k = i + 4; k < end;) {
      // The low nibble is the table number; in a DHT the high nibble is the class, nonzero for AC.
      const int table = j[k] & 15;
      if (marker == 0xDB) {
        // Keeps the 64 values after the table's byte, assuming 8-bit precision.
        parts.q[table].assign(j.begin() + static_cast<std::ptrdiff_t>(k + 1), j.begin() + static_cast<std::ptrdiff_t>(k + 65));
        k += 65;
      } else if (marker == 0xC4) {
        size_t values = 0;
        // The 16 code-length counts add up to the number of values that follow. The stored table
        // keeps the counts and the values, without the class byte.
        for (size_t c = 0; c < 16; ++c) values += j[k + 1 + c];
        (j[k] >> 4 ? parts.ac : parts.dc)[table].assign(j.begin() + static_cast<std::ptrdiff_t>(k + 1),
                                                        j.begin() + static_cast<std::ptrdiff_t>(k + 17 + values));
        k += 17 + values;
      } else {
        // Other segments hold no tables, so the inner loop ends and the walk moves on.
        break;
      }
    }
    i = end;
  }
  return parts;
}

// A 40 x 26 YCbCr old-style JPEG page of the given segment files: the tables
// in JPEGQTables, JPEGDCTables and JPEGACTables (component 0 luma, 1 and 2
// chroma), no interchange format, and each file's coded data as one strip of
// 16 rows or one 16 x 16 tile.
std::vector<uint8_t> OldJpegTiff(const std::vector<std::string>& segments, bool tiles,
                                 std::vector<uint64_t> subsampling) {
  std::vector<JpegParts> parts;
  for (const std::string& name : segments) parts.push_back(SplitJpeg(Fixture("ojpeg/" + name)));
  Page p;
  // Baseline process (512 = 1) and three table arrays (519, 520, 521) of three LONGs each, zero
  // until patched. At 12 bytes each they go out of line.
  p.fields = {F(256, LONG, {40}), F(257, LONG, {26}), F(258, SHORT, {8, 8, 8}), F(259, SHORT, {6}),
              F(262, SHORT, {6}), F(277, SHORT, {3}), F(512, SHORT, {1}), F(519, LONG, {0, 0, 0}),
              F(520, LONG, {0, 0, 0}), F(521, LONG, {0, 0, 0})};
  // 16 x 16 tiles or strips of 16 rows: 40 x 26 gives 6 tiles or 2 strips, one per segment file.
  if (tiles) p.fields.insert(p.fields.end(), {F(322, LONG, {16}), F(323, LONG, {16})});
  else p.fields.push_back(F(278, LONG, {16}));
  if (!subsampling.empty()) p.fields.push_back(F(530, SHORT, std::move(subsampling)));
  // Each segment's scan becomes one strip or tile, in order.
  for (const JpegParts& s : parts) p.strips.push_back(s.scan);
  p.tiles = tiles;
  std::vector<uint8_t> f = BuildTiff({p});
  // The tables go after everything else; the three arrays are pointed at them.
  const JpegParts& t = parts.at(0);
  for (auto [tag, table] : {std::pair{519, t.q}, std::pair{520, t.dc}, std::pair{521, t.ac}}) {
    uint32_t at[2];
    for (int k = 0; k < 2; ++k) {
      at[k] = static_cast<uint32_t>(f.size());
      f.insert(f.end(), table[k].begin(), table[k].end());
    }
    // The array is stored out of line, so this is its offset.
    const uint32_t array = TagValue(f, static_cast<uint16_t>(tag));
    for (int k = 0; k < 3; ++k) {
      // Component 0 uses table 0, and components 1 and 2 use table 1. The offsets are written low
      // byte first, matching BuildTiff's default byte order.
      const uint32_t v = at[k == 0 ? 0 : 1];
      for (int b = 0; b < 4; ++b) f[array + 4 * k + b] = static_cast<uint8_t>(v >> (8 * b));
    }
  }
  return f;
}

// The JPEG reader's decode of one segment file.
std::unique_ptr<TIEBitmap> DecodeSegment(const std::string& name) {
  // The JPEG reader's decode of one segment file. A failed load is reported, but the bitmap is
  // still returned.
  auto b = std::make_unique<TIEBitmap>();
  TIEImageIO io(b.get());
  const std::vector<uint8_t> bytes = Fixture("ojpeg/" + name);
  TIEMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(io.LoadFromStreamJpeg(stream)) << name;
  return b;
}

}  // namespace

TEST(TiffReader, OldStyleJpegTablesOnlyAreRebuiltWithTheFilesSubsampling) {
  // The segment files are cjpeg -quality 90 of the parts of rgb.ppm: two
  // strips (40 x 16 and 40 x 10) with -sample 2x1, and six tiles of 16 x 16
  // (edge tiles padded with grey) with -sample 2x2. Every strip and tile is
  // a picture of its own; each must come out as the JPEG reader decodes its
  // file.
  struct Case {
    const char* name;
    bool tiles;
    std::vector<uint64_t> subsampling;  // empty: tag absent (2, 2)
    std::vector<std::string> segments;
  } cases[] = {
      {"strips 2x1", false, {2, 1}, {"strip-2x1-0.jpg", "strip-2x1-1.jpg"}},
      {"tiles with the default 2x2", true, {},
       {"tile-2x2-0.jpg", "tile-2x2-1.jpg", "tile-2x2-2.jpg", "tile-2x2-3.jpg", "tile-2x2-4.jpg", "tile-2x2-5.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = OldJpegTiff(c.segments, c.tiles, c.subsampling);
    Loaded l = Load(file);
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.bitmap->Width(), 40);
    ASSERT_EQ(l.bitmap->Height(), 26);
    EXPECT_EQ(l.params.TiffCompression, 6);
    int worst = 0;
    for (size_t i = 0; i < c.segments.size(); ++i) {
      std::unique_ptr<TIEBitmap> s = DecodeSegment(c.segments[i]);
      // Tiles sit at ((i % 3) * 16, (i / 3) * 16), strips at (0, i * 16).
      const int x0 = c.tiles ? static_cast<int>(i % 3) * 16 : 0, y0 = static_cast<int>(c.tiles ? i / 3 : i) * 16;
      // Segment pixels outside the 40 x 26 page are not compared: the padding of edge tiles and
      // anything of the last strip below row 26.
      for (int y = 0; y < s->Height() && y0 + y < 26; ++y)
        for (int x = 0; x < s->Width() && x0 + x < 40; ++x) {
          const TRGB a = Pixel(*l.bitmap, x0 + x, y0 + y), b = Pixel(*s, x, y);
          worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
        }
    }
    // Each part must decode exactly as its file does on its own.
    EXPECT_EQ(worst, 0);
    // The whole page must also stay close to the uncompressed original on average.
    EXPECT_LE(MeanDifference(*l.bitmap, Reference("rgb.ppm")), 12.0);
  }
  // libtiff rebuilds strips the same way, upsampling chroma its own way; its
  // tiles of such pages come out shuffled, so they have no oracle here.
  const Pnm oracle = LibtiffOracle(OldJpegTiff(cases[0].segments, false, cases[0].subsampling));
  if (oracle.width == 0) GTEST_SKIP() << "tiff2rgba or convert not installed";
  // Only the strip page is compared with libtiff, by mean difference.
  EXPECT_LE(MeanDifference(*Load(OldJpegTiff(cases[0].segments, false, cases[0].subsampling)).bitmap, oracle), 6.0);
}

// --- Hostile files ---------------------------------------------------------------

TEST(TiffReader, BadInputFailsOrLoadsWhatItCanQuickly) {
  const std::vector<uint8_t> grey = {1, 2, 3, 4};
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    int expect;  // 1 loads, 0 fails, -1 either
  };
  // A 2 x 2 eight-bit grey page with one edit applied.
  auto page = [&](std::function<void(Page&)> edit) {
    Page p = Plain(2, 2, {8}, 1, 1, grey);
    edit(p);
    return BuildTiff({p});
  };
  const std::vector<Case> cases = {
      {"entry count beyond the file",
       [&] {
         std::vector<uint8_t> f = BuildTiff({Plain(2, 2, {8}, 1, 1, grey)});
         // Setting the entry count's low byte to 255 claims far more entries than the file holds.
         f[EntryOf(f, 256) - 2] = 0xFF;
         return f;
       },
       -1},
      {"strip offset past the end", [&] { return page([](Page& p) { p.fields.push_back(F(273, LONG, {1u << 30})); p.strips.clear(); p.fields.push_back(F(279, LONG, {4})); }); }, 1},
      {"LZW strip past the end", [&] { return page([](Page& p) { SetField(p, F(259, SHORT, {5})); p.strips.clear(); p.fields.push_back(F(273, LONG, {1u << 30})); p.fields.push_back(F(279, LONG, {4})); }); }, 1},
      {"strip byte count of gigabytes",
       [&] {
         // A PackBits strip whose byte count is then patched to nearly 4 GB.
         std::vector<uint8_t> f = page([](Page& p) { SetField(p, F(259, SHORT, {32773})); p.strips = {{0x03, 1, 2, 3, 4}}; });
         PatchTag(f, 279, 0xFFFFFFF0u);
         return f;
       },
       1},
      {"huge picture in a tiny file", [&] { return page([](Page& p) { SetField(p, F(256, LONG, {100000})); SetField(p, F(257, LONG, {100000})); }); }, 0},
      {"huge deflate picture", [&] { return page([](Page& p) { SetField(p, F(259, SHORT, {8})); SetField(p, F(256, LONG, {60000})); SetField(p, F(257, LONG, {60000})); }); }, 0},
      {"huge fax page", [&] { return page([](Page& p) { SetField(p, F(258, SHORT, {1})); SetField(p, F(259, SHORT, {4})); SetField(p, F(256, LONG, {1000000})); SetField(p, F(257, LONG, {1000000})); }); }, 0},
      {"tiles larger than the image",
       [&] {
         Page p = Plain(2, 2, {8}, 1, 1, grey);
         p.tiles = true;
         // Tiles of 2^20 pixels on a side, on a 2 x 2 page.
         p.fields.push_back(F(322, LONG, {1u << 20}));
         p.fields.push_back(F(323, LONG, {1u << 20}));
         return BuildTiff({p});
       },
       0},
      {"tiles far larger than the image",
       [&] {
         Page p = Plain(2, 2, {8}, 1, 1, grey);
         SetField(p, F(259, SHORT, {32946}));
         p.tiles = true;
         p.fields.push_back(F(322, LONG, {30000}));
         p.fields.push_back(F(323, LONG, {30000}));
         return BuildTiff({p});
       },
       0},
      {"zero tile size", [&] { Page p = Plain(2, 2, {8}, 1, 1, grey); p.tiles = true; p.fields.push_back(F(322, LONG, {0})); return BuildTiff({p}); }, 0},
      {"planar tiles short of planes", [&] { Page p = Plain(2, 2, {8, 8, 8}, 3, 2, grey); p.tiles = true; p.fields.push_back(F(322, LONG, {16})); p.fields.push_back(F(323, LONG, {16})); p.fields.push_back(F(284, SHORT, {2})); return BuildTiff({p}); }, 0},
      {"planar tiles that all claim the whole file",
       [&] {
         // 125 x 125 tiles of three planes, every one at the same place, to the end of the file.
         Page p = Plain(2000, 2000, {8, 8, 8}, 3, 2, {}, 8);
         // A 2000 x 2000 page holds 125 tiles of 16 in each direction, and there are three planes.
         // Every tile is at offset 8 with a byte count of 0.
         p.strips.clear();
         p.fields.push_back(F(284, SHORT, {2}));
         p.fields.push_back(F(322, LONG, {16}));
         p.fields.push_back(F(323, LONG, {16}));
         p.fields.push_back(F(324, LONG, std::vector<uint64_t>(3 * 125 * 125, 8)));
         p.fields.push_back(F(325, LONG, std::vector<uint64_t>(3 * 125 * 125, 0)));
         return BuildTiff({p});
       },
       -1},
      {"bits per sample 0", [&] { return page([](Page& p) { SetField(p, F(258, SHORT, {0})); }); }, 0},
      {"bits per sample 255", [&] { return page([](Page& p) { SetField(p, F(258, SHORT, {255})); }); }, 0},
      {"bits per sample that differ", [&] { return BuildTiff({Plain(2, 2, {8, 8, 16}, 3, 2, grey)}); }, 0},
      {"samples per pixel 0", [&] { return page([](Page& p) { SetField(p, F(277, SHORT, {0})); }); }, 0},
      {"no strips", [&] { return page([](Page& p) { p.strips.clear(); }); }, 0},
      {"width 0", [&] { return page([](Page& p) { SetField(p, F(256, LONG, {0})); }); }, 0},
      {"unknown compression", [&] { return page([](Page& p) { SetField(p, F(259, SHORT, {34712})); }); }, 0},
      {"layout without a rule", [&] { return page([](Page& p) { SetField(p, F(258, SHORT, {24})); }); }, 0},
      {"predictor on 12-bit data",
       [&] { Page p = Plain(4, 1, {12}, 1, 1, {0x80, 0x03, 0xE0, 0x20}, 5); p.fields.push_back(F(317, SHORT, {2})); return BuildTiff({p}); },
       1},
      {"predictor 2 on 32-bit float", [&] { Page p = Plain(1, 1, {32}, 1, 1, {0, 0, 0, 0}, 8); p.fields.push_back(F(317, SHORT, {3})); p.fields.push_back(F(339, SHORT, {3})); return BuildTiff({p}); }, 1},
      {"LZW code out of range after a clear", [&] { return page([](Page& p) { SetField(p, F(259, SHORT, {5})); p.strips = {{0x80, 0x4B, 0x00}}; }); }, 0},
      {"CCITT runs past the row",
       [&] {
         // White make-up 1728 and black 64 on a 16-pixel row, then junk.
         return page([](Page& p) { SetField(p, F(258, SHORT, {1})); SetField(p, F(259, SHORT, {2})); p.strips = {{0x4D, 0x80, 0x3C, 0x80, 0xFF, 0x00, 0x13}}; });
       },
       1},
      {"many strips that all claim the whole file",
       [&] {
         // 4000 one-row strips, each at offset 8 with a count of 0.
         Page p = Plain(8, 4000, {8}, 1, 1, {}, 8);
         p.strips.clear();
         p.fields.push_back(F(278, LONG, {1}));
         std::vector<uint64_t> offsets(4000, 8), counts(4000, 0);
         p.fields.push_back(F(273, LONG, offsets));
         p.fields.push_back(F(279, LONG, counts));
         SetField(p, F(278, LONG, {1}));
         return BuildTiff({p});
       },
       1},
      {"big JPEG tables shared by many strips",
       [&] {
         // 20000 one-row JPEG strips of 4 bytes each share a 300000-byte JPEGTables field (347).
         Page p = Plain(8, 20000, {8, 8, 8}, 3, 6, {}, 7);
         p.strips.clear();
         SetField(p, F(278, LONG, {1}));
         p.fields.push_back(F(273, LONG, std::vector<uint64_t>(20000, 8)));
         p.fields.push_back(F(279, LONG, std::vector<uint64_t>(20000, 4)));
         p.fields.push_back(Bytes(347, UNDEFINED, std::vector<uint8_t>(300000, 0x11)));
         return BuildTiff({p});
       },
       0},
      {"old JPEG without any data", [&] { return page([](Page& p) { SetField(p, F(259, SHORT, {6})); p.strips.clear(); }); }, 0},
      {"SubIFD pointing nowhere", [&] { return page([](Page& p) { p.fields.push_back(F(330, LONG, {1u << 30})); }); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = c.make();
    const auto start = std::chrono::steady_clock::now();
    Loaded l = Load(file, [&](TIOParams& p) {
      // Only this case asks for a sub directory, so its SubIFD offset is followed.
      if (std::string(c.name) == "SubIFD pointing nowhere") p.TiffSubIndex = 0;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each case must finish within five seconds, whatever it returns.
    EXPECT_LT(seconds, 5.0);
    // Cases marked -1 check only the time.
    if (c.expect >= 0) {
      EXPECT_EQ(l.ok, c.expect == 1);
    }
  }
}

TEST(TiffReader, LzwWithoutADecoderFails) {
  IEInitializeImageIO();  // fill the slots first, or the first load refills the one we empty
  TIEGlobalSettings& g = IEGlobalSettings();
  // The global decoder is saved so that it can be put back before any check runs.
  const TIETiffLzwDecoder saved = g.TiffLzwDecoder;
  g.TiffLzwDecoder = nullptr;
  // Both the global slot and this load's own parameter are cleared, which leaves no LZW decoder at
  // all.
  Loaded l = Load(Fixture("rgb-lzw.tif"), [](TIOParams& p) { p.TiffLzwDecoder = nullptr; });
  g.TiffLzwDecoder = saved;
  EXPECT_FALSE(l.ok);
  // With the slot restored, the same file loads again.
  EXPECT_TRUE(Load(Fixture("rgb-lzw.tif")).ok);
}

TEST(TiffReader, FilesCutOrDamagedAnywhereNeverCrash) {
  for (const char* name : {"rgb-lzw-pred.tif", "rgb-jpeg.tif", "bw-g4.tif", "bw-g3-2d.tif", "rgb-tiled-zip.tif",
                           "rgb-planar-lzw.tif", "rgb-big-mm.tif", "grey16-mm-zip-pred.tif", "cmyk.tif",
                           "rgba-assoc.tif", "rgb-packbits.tif", "rgb-tiled-planar-lzw-pred.tif",
                           "rgb16-tiled-planar-zip-pred.tif", "grey16-lsb-zip-pred.tif"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> whole = Fixture(name);
    // About 150 cut lengths per file, from 0 up to just short of the whole file.
    const size_t step = whole.size() / 150 + 1;
    for (size_t n = 0; n < whole.size(); n += step) {
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      Loaded l = Load(cut);
      if (l.ok) {
        // A load that reports success must have produced a bitmap.
        EXPECT_FALSE(l.bitmap->IsEmpty());
      }
    }
    uint32_t seed = 7;
    for (int k = 0; k < 150; ++k) {
      std::vector<uint8_t> bad = whole;
      for (int j = 0; j < 3; ++j) {
        // One linear congruential step per flip. Three bytes of each copy are flipped with a mask
        // whose low bit is always set, so each chosen byte changes.
        seed = seed * 1664525 + 1013904223;
        bad[seed % bad.size()] ^= static_cast<uint8_t>(seed >> 24 | 1);
      }
      // Odd copies load in the native formats and even ones converted, so both paths are covered;
      // the result is not checked.
      Load(bad, [k](TIOParams& p) { p.NativePixelFormat = k & 1; });
    }
  }
}

// --- Through the converter ------------------------------------------------------------

namespace {

// The converter binary under the build directory.
std::string CliPath() { return std::string(VELMORA_BINARY_DIR) + "/src/cli/velmora-cli"; }

// The end-to-end tests need the converter and the pdfimages and tiffcp tools.
bool HaveEndToEndTools() {
  return std::filesystem::exists(CliPath()) && testsupport::HaveTool("pdfimages") && testsupport::HaveTool("tiffcp");
}

}  // namespace

TEST(TiffEndToEnd, ThreePagesBecomeThreePagesInOrder) {
  if (!HaveEndToEndTools()) GTEST_SKIP() << "velmora-cli, pdfimages or tiffcp missing";
  TempDir dir;
  WriteFileBytes(dir.File("three.tif"), BuildTiff({Plain(10, 4, {8}, 1, 1, std::vector<uint8_t>(40, 50)),
                                                   Plain(20, 4, {8}, 1, 1, std::vector<uint8_t>(80, 100)),
                                                   Plain(30, 4, {8}, 1, 1, std::vector<uint8_t>(120, 150))}));
  // Converts the three-page file to PDF without compression.
  const auto run = RunCommand(Quote(CliPath()) + " -q --compression none " + Quote(dir.File("three.tif")) + " -o " +
                              Quote(dir.File("out.pdf")));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const auto list = RunCommand("pdfimages -list " + Quote(dir.File("out.pdf")));
  std::istringstream in(list.output);
  std::string line;
  std::vector<std::pair<int, int>> pages;  // page, width
  // pdfimages -list prints two header lines, then one line per image starting with page, number,
  // type and width.
  for (int n = 0; std::getline(in, line); ++n) {
    if (n < 2) continue;
    std::istringstream f(line);
    int page = 0, num = 0, width = 0;
    std::string type;
    if (f >> page >> num >> type >> width) pages.push_back({page, width});
  }
  // The PDF's pages and widths must follow the TIFF's pages in order.
  EXPECT_EQ(pages, (std::vector<std::pair<int, int>>{{1, 10}, {2, 20}, {3, 30}}));
}

TEST(TiffEndToEnd, FaxPageRoundTripsBitExactlyAsGroup4) {
  if (!HaveEndToEndTools()) GTEST_SKIP() << "velmora-cli, pdfimages or tiffcp missing";
  TempDir dir;
  WriteFileBytes(dir.File("fax.tif"), Fixture("bw-g4.tif"));
  const auto run = RunCommand(Quote(CliPath()) + " -q --compression g4 " + Quote(dir.File("fax.tif")) + " -o " +
                              Quote(dir.File("out.pdf")));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const auto list = RunCommand("pdfimages -list " + Quote(dir.File("out.pdf")));
  // The converted image is stored as CCITT data in the PDF.
  EXPECT_NE(list.output.find("ccitt"), std::string::npos) << list.output;
  RunCommand("pdfimages " + Quote(dir.File("out.pdf")) + " " + Quote(dir.File("img")));
  // pdfimages writes the CCITT image as img-000.pbm.
  const std::vector<uint8_t> extracted = ReadFileBytes(dir.File("img-000.pbm"));
  ASSERT_FALSE(extracted.empty());
  const Pnm got = ParsePnm(extracted), want = Reference("bw.pbm");
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  // The extracted bits must match bw.pbm exactly.
  EXPECT_EQ(got.samples, want.samples);
}

TEST(TiffDetection, ProbesTellTiffFromItsRelatives) {
  auto detect = [](const std::vector<uint8_t>& bytes) {
    TIEMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    return DetectStreamFormat(s);
  };
  // A 20 x 20 grey page.
  const Page plain = Plain(20, 20, {8}, 1, 1, std::vector<uint8_t>(400, 9));
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    int32_t type;
  } cases[] = {
      {"classic", [&] { return BuildTiff({plain}); }, ioTIFF},
      {"big-endian", [&] { return BuildTiff({plain}, true); }, ioTIFF},
      {"BigTIFF", [] { return Fixture("rgb-big-mm.tif"); }, ioTIFF},
      {"no ImageLength",
       [&] {
         Page p = plain;
         // Removes the second field, ImageLength (257).
         p.fields.erase(p.fields.begin() + 1);
         return BuildTiff({p});
       },
       0},
      {"DNG version tag", [&] { Page p = plain; p.fields.push_back(Bytes(50706, BYTE, {1, 4, 0, 0})); return BuildTiff({p}); }, 0},
      {"raw photometric", [&] { Page p = plain; SetField(p, F(262, SHORT, {32803})); return BuildTiff({p}); }, 0},
      {"small picture with SubIFDs and a raw tag",
       [&] { Page p = plain; p.fields.push_back(F(330, LONG, {8})); p.fields.push_back(F(37398, BYTE, {1})); return BuildTiff({p}); },
       0},
      {"Canon signature",
       [&] {
         std::vector<uint8_t> f = BuildTiff({plain});
         // The strip starts at byte 8, right after the header, so these two bytes become the
         // file's first data bytes.
         f[8] = 'C', f[9] = 'R';  // the first bytes of the strip
         return f;
       },
       ioRAW},
      {"HD Photo",
       [&] {
         Page p = plain;
         for (uint16_t tag : {48129, 48256, 48257, 48320, 48321}) p.fields.push_back(F(tag, LONG, {1}));
         std::vector<uint8_t> f = BuildTiff({p});
         // Replaces 42 in the header with another version value, next to that format's tags added
         // above.
         f[2] = 0xBC, f[3] = 0x01;
         return f;
       },
       ioHDP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect(c.make()), c.type);
  }
}
