// The PSD/PSB reader: files written by ImageMagick against ImageMagick's own
// decoding and the source picture; hand-made files for the modes and layouts
// ImageMagick does not write (bitmap, indexed, Lab, multichannel, PSB); when
// the extra channel is transparency; the matte of transparent composites;
// the record's fields; and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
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

// Appends the low bytes of x, most significant first; six bytes of 0 give the header's reserved
// field.
void BE(std::vector<uint8_t>& v, uint64_t x, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// PackBits as a plain encoder: runs of three or more as repeats, the rest as
// literals of at most 128 bytes.
std::vector<uint8_t> PackBits(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  size_t i = 0;
  // Example: {5, 5, 5, 1, 2} becomes {254, 5, 1, 1, 2}; 254 is 257 - 3, a signed -2 meaning three
  // copies, then literal header 1 for two bytes.
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
    // A run is capped at 128, the longest a repeat header can describe (header byte 129).
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(257 - run));
      out.push_back(p[i]);
      i += run;
      continue;
    }
    size_t lit = 0;
    // A literal stops before any three equal bytes, so they can become a repeat, or at 128 bytes.
    while (i + lit < n && lit < 128 && !(i + lit + 2 < n && p[i + lit] == p[i + lit + 1] && p[i + lit] == p[i + lit + 2]))
      ++lit;
    // lit is at least 1 here, because fewer than three equal bytes start at i, so lit - 1 never
    // wraps.
    out.push_back(static_cast<uint8_t>(lit - 1));
    out.insert(out.end(), p + i, p + i + lit);
    i += lit;
  }
  return out;
}

// One PSD or PSB file to build: header fields, the three variable sections as raw bytes and each
// channel's pixels; Build lays them out in file order.
struct PsdLayout {
  // version 2 makes a PSB, with wider length fields in the layer section and the row count table;
  // mode and depth are written as given, even values the reader must refuse.
  int version = 1, mode = 3, depth = 8, width = 5, height = 3;
  int channels = 0;  // header's count; 0 means planes.size()
  std::vector<std::vector<uint8_t>> planes;  // each channel's rows, unpacked
  std::vector<uint8_t> colourModeData, resources, layers;
  // 1 packs rows with PackBits; any other value stores the planes raw but is still written to the
  // header.
  int compression = 0;
};

// Bytes per row of one channel: 5 pixels take 5 bytes at 8 bits, 10 at 16 bits, 1 at 1 bit.
int64_t RowBytes(const PsdLayout& s) { return (int64_t(s.width) * s.depth + 7) / 8; }

// Layout: 26-byte header, colour mode data and resources each after a 4-byte length, the layer
// section after a 4-byte length (8 in PSB), the 2-byte compression code, then the image data.
std::vector<uint8_t> Build(const PsdLayout& s) {
  std::vector<uint8_t> v = {'8', 'B', 'P', 'S'};
  BE(v, s.version, 2);
  BE(v, 0, 6);
  // channels overrides the plane count, so a header can claim channels whose data is absent.
  BE(v, s.channels ? s.channels : s.planes.size(), 2);
  BE(v, s.height, 4);
  BE(v, s.width, 4);
  BE(v, s.depth, 2);
  BE(v, s.mode, 2);
  for (const auto* section : {&s.colourModeData, &s.resources}) {
    BE(v, section->size(), 4);
    v.insert(v.end(), section->begin(), section->end());
  }
  BE(v, s.layers.size(), s.version == 2 ? 8 : 4);
  v.insert(v.end(), s.layers.begin(), s.layers.end());
  BE(v, s.compression, 2);
  const size_t row = static_cast<size_t>(RowBytes(s));
  if (s.compression != 1) {
    // Raw data: each channel's rows, channel after channel.
    for (const auto& p : s.planes) v.insert(v.end(), p.begin(), p.end());
    return v;
  }
  // Packed data: a table of every row's packed length for every channel comes first, then all
  // packed rows in the same order; entries take 2 bytes, 4 in PSB.
  std::vector<uint8_t> data;
  for (const auto& p : s.planes)
    for (int y = 0; y < s.height; ++y) {
      const std::vector<uint8_t> packed = PackBits(p.data() + y * row, row);
      BE(v, packed.size(), s.version == 2 ? 4 : 2);
      data.insert(data.end(), packed.begin(), packed.end());
    }
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An image resource block: signature, id, empty Pascal name padded to two bytes, data length, then
// data padded to an even length.
std::vector<uint8_t> Resource(uint16_t id, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> v = {'8', 'B', 'I', 'M'};
  BE(v, id, 2);
  BE(v, 0, 2);  // empty name, padded
  BE(v, data.size(), 4);
  v.insert(v.end(), data.begin(), data.end());
  if (data.size() & 1) v.push_back(0);
  return v;
}

std::vector<uint8_t> Resolution(double x, double y, int unit) {
  std::vector<uint8_t> d;
  for (double r : {x, y}) {
    // Each axis: the value in 16.16 fixed point, rounded (72 gives 4718592), then unit written
    // into both 2-byte fields that follow it.
    BE(d, static_cast<uint32_t>(r * 65536.0 + 0.5), 4);
    BE(d, unit, 2);
    BE(d, unit, 2);
  }
  return Resource(0x03ED, d);
}

// A layer section whose layer info holds only the count (all the reader
// looks at), in the version's widths.
std::vector<uint8_t> Layers(int count, int version = 1) {
  std::vector<uint8_t> v;
  // Layer info of length 2 holding just the count; a negative count is written as its 16-bit two's
  // complement, -1 as 0xFFFF.
  BE(v, 2, version == 2 ? 8 : 4);
  BE(v, static_cast<uint16_t>(count), 2);
  BE(v, 0, 4);  // global layer mask info
  return v;
}

// The layout of files of more than 8 bits: empty layer info, the count in a
// tagged block after the global mask info (and another block before it).
std::vector<uint8_t> Lr16Layers(int count, int version = 1) {
  std::vector<uint8_t> v;
  // Layer info of length zero, then global mask info of four zero bytes.
  BE(v, 0, version == 2 ? 8 : 4);
  BE(v, 4, 4);  // global layer mask info of four bytes
  BE(v, 0, 4);
  // A three-byte tagged block the reader must skip by its padded length before it reaches the
  // block with the count.
  v.insert(v.end(), {'8', 'B', 'I', 'M', 'P', 'a', 't', 't'});
  BE(v, 3, 4);
  v.insert(v.end(), {1, 2, 3, 0});  // three bytes, padded
  v.insert(v.end(), {'8', 'B', 'I', 'M', 'L', 'r', '1', '6'});
  // The Lr16 block's length, 8 bytes in PSB, then the 2-byte count.
  BE(v, 2, version == 2 ? 8 : 4);
  BE(v, static_cast<uint16_t>(count), 2);
  return v;
}

using pixelcheck::Loaded;

// Loads the bytes as a PSD through pixelcheck::LoadAs; native selects the path that keeps the
// file's own pixel format.
void Load(const std::vector<uint8_t>& bytes, Loaded& out, bool native = false) {
  pixelcheck::LoadAs(bytes, ioPSD, out, [&](TIOParams& p) { p.NativePixelFormat = native; });
}

// Largest difference of two RGBA pictures; colours of fully transparent
// pixels do not count. -1 for different sizes.
int WorstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return -1;
  int worst = 0;
  for (size_t i = 0; i < a.size(); i += 4)
    for (size_t c = 0; c < 4; ++c) {
      // Colour is skipped only when both pictures have alpha 0 at that pixel; alpha itself is
      // always compared.
      if (c < 3 && a[i + 3] == 0 && b[i + 3] == 0) continue;
      worst = std::max(worst, std::abs(int(a[i + c]) - int(b[i + c])));
    }
  return worst;
}

// The source picture of the ImageMagick files: 23 x 17, every channel
// varied, alpha either all or nothing.
constexpr int kW = 23, kH = 17;
// Alpha is 0 wherever (x + y) % 5 == 0, e.g. at (0, 0) and (2, 3); the colour values wrap at 256.
std::array<uint8_t, 4> Source(int x, int y) {
  return {uint8_t(x * 11 + y * 3), uint8_t(255 - y * 15), uint8_t((x * y * 7) % 256),
          uint8_t((x + y) % 5 == 0 ? 0 : 255)};
}

// The source as a PAM (RGBA) or a 16-bit PPM whose samples are the 8-bit
// values times 257, so that 8 bits are exactly the source again.
std::string WriteSource(const testsupport::TempDir& dir, bool withAlpha, bool sixteen) {
  std::string head;
  std::vector<uint8_t> body;
  if (withAlpha)
    head = "P7\nWIDTH " + std::to_string(kW) + "\nHEIGHT " + std::to_string(kH) +
           "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  else
    head = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n" + (sixteen ? "65535\n" : "255\n");
  // PAM with four samples per pixel when alpha is wanted, else PPM with three; maxval 65535
  // announces two bytes per sample.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const auto p = Source(x, y);
      for (int c = 0; c < (withAlpha ? 4 : 3); ++c) {
        // Writing each byte twice makes the 16-bit sample 257 times it, e.g. 200 becomes 0xC8C8 =
        // 51400, whose high byte and rounded 8-bit value are both 200.
        if (sixteen) body.push_back(p[c]);
        body.push_back(p[c]);
      }
    }
  const std::string path = dir.File(withAlpha ? "src.pam" : "src.ppm");
  std::vector<uint8_t> all(head.begin(), head.end());
  all.insert(all.end(), body.begin(), body.end());
  testsupport::WriteFileBytes(path, all);
  return path;
}

// ImageMagick's decoding of a picture as RGBA ("file.psd[0]" is a PSD's
// composite).
std::vector<uint8_t> ImageMagickRgba(const testsupport::TempDir& dir, const std::string& picture,
                                     const std::string& options) {
  // Each call overwrites ref.rgba in the temp dir and reads it back.
  const std::string out = dir.File("ref.rgba");
  const auto r = RunCommand("/usr/bin/convert " + Quote(picture) + " " + options + " -depth 8 rgba:" + Quote(out));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return testsupport::ReadFileBytes(out);
}

bool HaveImageMagick() { return testsupport::HaveTool("/usr/bin/convert"); }

}  // namespace

TEST(PsdReader, MatchesImageMagick) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick not installed";
  struct Case {
    const char* what;
    bool alpha, sixteen;
    const char* write;      // options of the writing run
    const char* reference;  // options of ImageMagick's decoding
    // When ImageMagick misreads the file: the options that make the
    // reference from the source picture instead.
    const char* fromSource;
    int bits, samples;
    bool lossless;          // equal to the source picture
    int tolerance;          // against ImageMagick's decoding
  } cases[] = {
      {"RGB raw", false, false, "-compress None", "", nullptr, 8, 3, true, 0},
      {"RGB PackBits", false, false, "-compress RLE", "", nullptr, 8, 3, true, 0},
      {"RGB 16 PackBits", false, true, "-depth 16 -compress RLE", "", nullptr, 16, 3, true, 0},
      {"RGB 16 raw", false, true, "-depth 16 -compress None", "", nullptr, 16, 3, true, 0},
      {"RGBA PackBits", true, false, "-compress RLE", "", nullptr, 8, 4, true, 0},
      {"RGBA 16 raw", true, false, "-depth 16 -compress None", "", nullptr, 16, 4, true, 0},
      {"grey raw", false, false, "-colorspace Gray -compress None", "", nullptr, 8, 1, false, 0},
      {"grey 16 PackBits", false, false, "-colorspace Gray -depth 16 -compress RLE", "", nullptr, 16, 1, false, 1},
      // ImageMagick 6.9 reads the alpha of grey PSD files shifted; its grey
      // from the source rounds once more than the stored one.
      {"grey and alpha", true, false, "-colorspace Gray -compress RLE", "", "-colorspace Gray", 8, 2, false, 1},
      // Both sides turn ink into colour by a formula: rounding apart, equal.
      {"CMYK PackBits", false, false, "-colorspace CMYK -compress RLE", "-colorspace sRGB", nullptr, 8, 4, false, 1},
      {"CMYK 16 raw", false, false, "-colorspace CMYK -depth 16 -compress None", "-colorspace sRGB", nullptr, 16, 4, false, 1},
      {"CMYK and alpha", true, false, "-colorspace CMYK -compress RLE", "-colorspace sRGB", nullptr, 8, 5, false, 1},
  };
  testsupport::TempDir dir;
  // All cases share one temp dir; src and test.psd are rewritten for every case before the reader
  // and the reference run.
  for (const Case& c : cases) {
    const std::string src = WriteSource(dir, c.alpha, c.sixteen);
    const std::string psd = dir.File("test.psd");
    const auto w = RunCommand("/usr/bin/convert " + Quote(src) + " " + c.write + " " + Quote(psd));
    ASSERT_EQ(w.exitCode, 0) << c.what << ": " << w.output;
    TIEBitmap b;
    TIOParams params;
    // Read finds the format itself; the record must report the file's depth and channel count,
    // while the bitmap is always ie24RGB, with alpha exactly when the source had it.
    ASSERT_TRUE(b.Read(psd, &params)) << c.what;
    EXPECT_EQ(params.FileType, ioPSD) << c.what;
    EXPECT_EQ(params.BitsPerSample, c.bits) << c.what;
    EXPECT_EQ(params.SamplesPerPixel, c.samples) << c.what;
    EXPECT_EQ(b.PixelFormat(), ie24RGB) << c.what;
    EXPECT_EQ(b.HasAlphaChannel(), c.alpha) << c.what;
    const std::vector<uint8_t> got = pixelcheck::Canonical(b);
    const std::vector<uint8_t> reference =
        c.fromSource ? ImageMagickRgba(dir, src, c.fromSource) : ImageMagickRgba(dir, psd + "[0]", c.reference);
    EXPECT_LE(WorstDifference(got, reference), c.tolerance) << c.what;
    // Lossless cases must also match the source exactly; without alpha the expected alpha is 255
    // everywhere.
    if (c.lossless) {
      std::vector<uint8_t> source;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          auto p = Source(x, y);
          if (!c.alpha) p[3] = 255;
          source.insert(source.end(), p.begin(), p.end());
        }
      EXPECT_EQ(WorstDifference(got, source), 0) << c.what;
    }
  }
}

TEST(PsdReader, ModesImageMagickDoesNotWrite) {
  // 5 x 3 pictures; planes given row by row.
  PsdLayout bitmap;
  // 10 x 2 at 1 bit, so each row takes 2 bytes and its last six bits are padding.
  bitmap.mode = 0, bitmap.depth = 1, bitmap.width = 10, bitmap.height = 2;
  bitmap.planes = {{0b10100000, 0b11000000, 0b01111111, 0b11111111}};  // 1 is black

  PsdLayout indexed;
  indexed.mode = 2;
  // An indexed file's colour mode data: 256 red bytes, then 256 green, then 256 blue, each i * (c
  // + 1) * 7 wrapped to 8 bits.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) indexed.colourModeData.push_back(static_cast<uint8_t>(i * (c + 1) * 7));
  indexed.planes = {{0, 1, 2, 3, 4, 250, 251, 252, 253, 254, 9, 8, 7, 6, 5}};

  // White, black, red and two colours well inside sRGB, in L*, a* + 128 and
  // b* + 128 (converters clip colours outside sRGB each their own way).
  PsdLayout lab;
  lab.mode = 9;
  lab.planes = {{255, 0, 136, 128, 179, 255, 0, 136, 128, 179, 255, 0, 136, 128, 179},
                {128, 128, 208, 100, 108, 128, 128, 208, 100, 108, 128, 128, 208, 100, 108},
                {128, 128, 195, 160, 158, 128, 128, 195, 160, 158, 128, 128, 195, 160, 158}};

  PsdLayout multichannel;
  multichannel.mode = 7;
  multichannel.planes = {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150},
                         std::vector<uint8_t>(15, 7), std::vector<uint8_t>(15, 99)};
  // Keeps only the first multichannel plane; the expected grey comes from that plane, not from the
  // duotone data.
  PsdLayout duotone = multichannel;
  duotone.mode = 8;
  duotone.planes.resize(1);
  duotone.colourModeData = std::vector<uint8_t>(30, 1);  // opaque duotone data

  PsdLayout rgb;
  rgb.planes = {{0, 50, 100, 150, 200, 250, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 8, 8, 8, 8, 8},
                {255, 254, 253, 252, 251, 250, 100, 100, 100, 100, 0, 0, 0, 1, 1}};
  PsdLayout psb = rgb;
  // The RGB planes in a PSB with PackBits, so the row count table uses 4-byte entries.
  psb.version = 2, psb.compression = 1;
  PsdLayout psbRaw = rgb;
  psbRaw.version = 2;
  psbRaw.layers = Layers(3, 2);
  PsdLayout rgbPacked = rgb;
  rgbPacked.compression = 1;
  // Resources ahead of packed data: a three-byte resource, which Resource pads to four, then a
  // resolution.
  rgbPacked.resources = Join(Resource(0x0400, {1, 2, 3}), Resolution(72, 72, 1));

  struct Case {
    const char* what;
    const PsdLayout& layout;
    bool imageMagickAgrees;  // ImageMagick decodes it the same way
    int tolerance;
  } cases[] = {
      {"bitmap", bitmap, true, 0},
      // ImageMagick 6.9 refuses indexed PSD files, its own too.
      {"indexed", indexed, false, 0},
      {"Lab", lab, true, 2},
      {"multichannel: first channel as grey", multichannel, false, 0},
      {"duotone as grey", duotone, false, 0},
      {"PSB PackBits (4-byte row counts)", psb, false, 0},
      {"PSB raw with a layer section", psbRaw, false, 0},
      {"RGB PackBits after resources", rgbPacked, true, 0},
  };
  // What the reader must give, apart from ImageMagick.
  auto expected = [](const PsdLayout& s) {
    // Built from the layout itself: mode 0 turns a set bit black, mode 2 looks up the three
    // palette sections, mode 3 reads three planes, and modes 1, 7 and 8 fall to the first plane as
    // grey; alpha is always 255.
    std::vector<uint8_t> v;
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        const size_t i = static_cast<size_t>(y * s.width + x);
        uint8_t r, g, b;
        switch (s.mode) {
          // Bit x % 8 of byte x / 8 in row y, most significant first; a set bit gives 0.
          case 0: r = g = b = (s.planes[0][size_t(y * RowBytes(s) + x / 8)] >> (7 - x % 8)) & 1 ? 0 : 255; break;
          case 2: {
            const uint8_t k = s.planes[0][i];
            r = s.colourModeData[k], g = s.colourModeData[256 + k], b = s.colourModeData[512 + k];
            break;
          }
          case 3: r = s.planes[0][i], g = s.planes[1][i], b = s.planes[2][i]; break;
          case 9: {
            // The same in sRGB.
            static const uint8_t kLab[5][3] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {88, 130, 61}, {156, 180, 115}};
            // Indexed by x alone, since every row of the Lab planes repeats the same five pixels.
            r = kLab[x][0], g = kLab[x][1], b = kLab[x][2];
            break;
          }
          default: r = g = b = s.planes[0][i]; break;
        }
        v.insert(v.end(), {r, g, b, 255});
      }
    return v;
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Build(c.layout);
    Loaded l;
    Load(bytes, l);
    ASSERT_TRUE(l.ok) << c.what;
    // On the converting path only bitmap mode keeps a format of its own; no case here has an alpha
    // channel.
    EXPECT_EQ(l.bitmap.PixelFormat(), c.layout.mode == 0 ? ie1g : ie24RGB) << c.what;
    EXPECT_FALSE(l.bitmap.HasAlphaChannel()) << c.what;
    const std::vector<uint8_t> got = pixelcheck::Canonical(l.bitmap);
    EXPECT_LE(WorstDifference(got, expected(c.layout)), c.tolerance) << c.what;
    if (c.imageMagickAgrees && HaveImageMagick()) {
      const std::string psd = dir.File("hand.psd");
      testsupport::WriteFileBytes(psd, bytes);
      // The Lab file is converted to sRGB by the converter; the other files are compared as
      // decoded.
      EXPECT_LE(WorstDifference(got, ImageMagickRgba(dir, psd + "[0]", c.layout.mode == 9 ? "-colorspace sRGB" : "")),
                c.tolerance)
          << c.what << " against ImageMagick";
    }
  }
}

TEST(PsdReader, ExtraChannelIsAlphaOnlyWhenTheFileSaysSo) {
  const std::vector<uint8_t> grey = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150};
  const std::vector<uint8_t> extra = {255, 0, 255, 0, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255, 255};
  // The 16-bit planes repeat each byte, so each sample is 257 times the 8-bit value and its high
  // byte equals it.
  std::vector<uint8_t> grey16, extra16;
  for (size_t i = 0; i < grey.size(); ++i) {
    grey16.insert(grey16.end(), {grey[i], grey[i]});
    extra16.insert(extra16.end(), {extra[i], extra[i]});
  }
  // Grey files (mode 1) packed with PackBits, holding the grey plane and an extra plane; only
  // version, depth and layer section differ between cases.
  auto layoutWith = [&](int version, int depth, std::vector<uint8_t> layers) {
    PsdLayout s;
    s.version = version, s.mode = 1, s.depth = depth, s.compression = 1;
    s.planes = depth == 16 ? std::vector<std::vector<uint8_t>>{grey16, extra16}
                           : std::vector<std::vector<uint8_t>>{grey, extra};
    s.layers = std::move(layers);
    return s;
  };
  PsdLayout keyed;
  keyed.mode = 2;
  for (int i = 0; i < 768; ++i) keyed.colourModeData.push_back(static_cast<uint8_t>(i));
  keyed.planes = {{3, 4, 3, 4, 5, 5, 5, 3, 3, 5, 3, 3, 4, 4, 4}};
  // The expectations pair the resource value 3 with the transparent entry, since keyedAlpha is 0
  // exactly where the index is 3, and 6 with the colour map count.
  keyed.resources = Join(Resource(0x0417, {0, 3}), Resource(0x0416, {0, 6}));
  const std::vector<uint8_t> keyedAlpha = {0, 255, 0, 255, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255, 255};

  struct Case {
    const char* what;
    PsdLayout layout;
    bool alpha;
  } cases[] = {
      {"negative layer count", layoutWith(1, 8, Layers(-1)), true},
      {"positive layer count: a saved selection", layoutWith(1, 8, Layers(2)), false},
      {"no layer section", layoutWith(1, 8, {}), false},
      {"16 bits, count in the Lr16 block", layoutWith(1, 16, Lr16Layers(-3)), true},
      {"16 bits, positive count in the Lr16 block", layoutWith(1, 16, Lr16Layers(1)), false},
      {"PSB, negative count", layoutWith(2, 8, Layers(-1, 2)), true},
      {"PSB 16 bits, count in a wide Lr16 block", layoutWith(2, 16, Lr16Layers(-1, 2)), true},
      {"indexed with a transparent entry", keyed, true},
  };
  // Only a negative layer count, wherever it is stored, or the indexed file's transparent entry
  // gives an alpha channel; a positive count or no layer section leaves the extra plane out.
  for (const Case& c : cases) {
    Loaded l;
    Load(Build(c.layout), l);
    ASSERT_TRUE(l.ok) << c.what;
    ASSERT_EQ(l.bitmap.HasAlphaChannel(), c.alpha) << c.what;
    // The indexed case checks palette length and the alpha of all 15 pixels, then skips the grey
    // checks.
    if (c.layout.mode == 2) {
      EXPECT_EQ(l.params.ColorMapCount(), 6) << c.what;
      for (int i = 0; i < 15; ++i)
        EXPECT_EQ(l.bitmap.AlphaChannel()->Scanline(i / 5)[i % 5], keyedAlpha[size_t(i)]) << c.what << " pixel " << i;
      continue;
    }
    EXPECT_EQ(l.params.SamplesPerPixel, c.alpha ? 2 : 1) << c.what;
    for (int i = 0; i < 15; ++i) {
      // Fully opaque and fully transparent pixels keep their grey.
      EXPECT_EQ(l.bitmap.Scanline(i / 5)[3 * (i % 5)], grey[size_t(i)]) << c.what << " pixel " << i;
      if (c.alpha) {
        EXPECT_EQ(l.bitmap.AlphaChannel()->Scanline(i / 5)[i % 5], extra[size_t(i)]) << c.what;
      }
    }
  }
}

TEST(PsdReader, TransparentCompositeIsTakenOffItsWhiteMatte) {
  // Photoshop flattens the composite of a transparent document on white:
  // m = c * a + W * (1 - a) with W the channel's white (255, which is no ink
  // in CMYK's inverted storage; 128 for a* and b*). The colours must match
  // those of the same picture stored opaque, within rounding, wherever
  // enough of them survived the matte.
  struct Pixel {
    // Colour and cover of each pixel; covers of 0, 1 and 10 leave too little colour after the
    // matte to compare.
    uint8_t c, a;
  } pixels[] = {{200, 128}, {0, 128}, {40, 200}, {255, 1}, {77, 255}, {123, 0}, {10, 10}, {250, 254}};
  const int n = static_cast<int>(std::size(pixels));
  for (int mode : {3, 4, 9}) {
    // Mode 4 has four colour planes, modes 3 and 9 three; each matted file adds an alpha plane,
    // made alpha by the negative layer count.
    const int colours = mode == 4 ? 4 : 3;
    PsdLayout matted, plain;
    matted.mode = plain.mode = mode;
    matted.width = plain.width = n;
    matted.height = plain.height = 1;
    matted.layers = Layers(-1);
    matted.planes.assign(static_cast<size_t>(colours + 1), {});
    plain.planes.assign(static_cast<size_t>(colours), {});
    for (const Pixel& p : pixels) {
      for (size_t c = 0; c < static_cast<size_t>(colours); ++c) {
        // In mode 9 the second and third planes are a* and b*, whose white is 128; their values
        // sit a quarter of the way from 128, e.g. 200 gives 128 + 72 / 4 = 146.
        const bool ab = mode == 9 && c > 0;
        const int white = ab ? 128 : 255, value = ab ? 128 + (p.c - 128) / 4 : p.c;
        plain.planes[c].push_back(static_cast<uint8_t>(value));
        // Rounded to nearest: colour 200 at cover 128 gives (25600 + 32385 + 127) / 255 = 227.
        matted.planes[c].push_back(static_cast<uint8_t>((value * p.a + white * (255 - p.a) + 127) / 255));
      }
      matted.planes.back().push_back(p.a);
    }
    Loaded got, want;
    // Both are loaded on the native path, so CMYK keeps its four stored bytes per pixel and the
    // comparison is byte by byte.
    Load(Build(matted), got, true);
    Load(Build(plain), want, true);
    ASSERT_TRUE(got.ok && want.ok) << mode;
    ASSERT_TRUE(got.bitmap.HasAlphaChannel()) << mode;
    const int bpp = mode == 4 ? 4 : 3;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(got.bitmap.AlphaChannel()->Scanline(0)[i], pixels[i].a) << "mode " << mode << " pixel " << i;
      // Pixels with a cover below 100 are left out of the colour check; their alpha was still
      // checked.
      if (pixels[i].a < 100) continue;
      for (int c = 0; c < bpp; ++c)
        EXPECT_NEAR(got.bitmap.Scanline(0)[bpp * i + c], want.bitmap.Scanline(0)[bpp * i + c], 3)
            << "mode " << mode << " pixel " << i << " byte " << c;
    }
  }
  // Exact values: 128 at half cover is a colour of 2; 10 at a cover of 10 is
  // below black and clamps at 0 instead of wrapping round to a light grey.
  PsdLayout s;
  s.width = 2, s.height = 1;
  s.layers = Layers(-1);
  // Mode 3 with a fourth, alpha plane; both pixels are grey.
  s.planes = {{128, 10}, {128, 10}, {128, 10}, {128, 10}};
  Loaded l;
  Load(Build(s), l);
  ASSERT_TRUE(l.ok);
  // Worked: (128 - 255 * 127 / 255) * 255 / 128 = 255 / 128, about 2; 10 at cover 10 gives (10 -
  // 245) * 255 / 10, below 0, clamped to 0.
  EXPECT_EQ(pixelcheck::Canonical(l.bitmap), (std::vector<uint8_t>{2, 2, 2, 128, 0, 0, 0, 10}));
}

TEST(PsdReader, NativePixelFormats) {
  PsdLayout grey;
  grey.mode = 1;
  grey.planes = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  PsdLayout indexed = grey;
  indexed.mode = 2;
  // Entry 2 reads bytes 2, 258 and 514 of this data: 6, 774 % 256 = 6 and 1542 % 256 = 6.
  for (int i = 0; i < 768; ++i) indexed.colourModeData.push_back(static_cast<uint8_t>(i * 3));
  PsdLayout cmyk;
  cmyk.mode = 4;
  cmyk.compression = 1;
  for (int c = 0; c < 4; ++c) {
    cmyk.planes.emplace_back();
    // Each channel falls by a different step from 255, so a mixed-up plane order shows.
    for (int i = 0; i < 15; ++i) cmyk.planes.back().push_back(static_cast<uint8_t>(255 - i * (c + 3)));
  }
  PsdLayout bitmap;
  bitmap.mode = 0, bitmap.depth = 1;
  // One byte per 5-pixel row: 1010 0000, 0101 1000 and 1111 1000.
  bitmap.planes = {{0xA0, 0x58, 0xF8}};
  PsdLayout rgb;
  rgb.planes = {grey.planes[0], grey.planes[0], grey.planes[0]};
  struct Case {
    const char* what;
    const PsdLayout& layout;
    TIEPixelFormat format;
  } cases[] = {
      {"grey", grey, ie8g}, {"indexed", indexed, ie8p}, {"CMYK", cmyk, ieCMYK}, {"bitmap", bitmap, ie1g},
      {"RGB", rgb, ie24RGB},
  };
  for (const Case& c : cases) {
    Loaded l;
    Load(Build(c.layout), l, true);
    ASSERT_TRUE(l.ok) << c.what;
    ASSERT_EQ(l.bitmap.PixelFormat(), c.format) << c.what;
    // Stored bytes are compared only for ie8g, ie8p and ieCMYK: one byte per pixel, or four for
    // CMYK taken from the planes in order.
    for (int i = 0; i < 15 && c.format != ie1g && c.format != ie24RGB; ++i) {
      const int channels = c.format == ieCMYK ? 4 : 1;
      for (int k = 0; k < channels; ++k)
        EXPECT_EQ(l.bitmap.Scanline(i / 5)[channels * (i % 5) + k], c.layout.planes[size_t(k)][size_t(i)])
            << c.what << " pixel " << i;
    }
    if (c.format == ie8p) {
      EXPECT_EQ(l.bitmap.PaletteEntry(2), (TRGB{uint8_t(1542 % 256), uint8_t(774 % 256), 6}));
      EXPECT_EQ(l.params.ColorMapCount(), 256);
    }
    if (c.format == ie1g) {
      // Black-is-one turned into our white-is-one, the padding bits clear.
      EXPECT_EQ(l.bitmap.Scanline(0)[0], 0x58);
      EXPECT_EQ(l.bitmap.Scanline(1)[0], 0xA0);
      // 0xF8 inverted is 0x07, all padding, hence 0.
      EXPECT_EQ(l.bitmap.Scanline(2)[0], 0x00);
    }
  }
}

TEST(PsdReader, ResolutionAndRecordFields) {
  struct Case {
    const char* what;
    std::vector<uint8_t> resources;
    int dpiX, dpiY;
  } cases[] = {
      {"72 by 144 dpi", Resolution(72, 144, 1), 72, 144},
      // Shown in centimetres, stored in inches: 40 per cm.
      {"101.6 dpi shown as 40 per cm", Resolution(101.6, 101.6, 2), 102, 102},
      {"no resolution resource", Resource(0x0400, {0, 0, 0, 0}), 300, 300},
      {"zero resolution", Resolution(0, 0, 1), 300, 300},
      {"after a resource with a name", [] {
         // A resource named abc: length byte 3 plus three letters is even, so no pad; then data
         // length 1, the byte 9 and a pad byte, all of which the reader must step over to reach
         // the resolution.
         std::vector<uint8_t> v = {'8', 'B', 'I', 'M', 0x04, 0x00, 3, 'a', 'b', 'c', 0, 0, 0, 1, 9, 0};
         const auto r = Resolution(150, 150, 1);
         v.insert(v.end(), r.begin(), r.end());
         return v;
       }(), 150, 150},
  };
  // Grey 5 x 3 file; only the resources change, and a zero or absent resolution is expected as
  // 300.
  for (const Case& c : cases) {
    PsdLayout s;
    s.mode = 1;
    s.planes = {std::vector<uint8_t>(15, 9)};
    s.resources = c.resources;
    Loaded l;
    Load(Build(s), l);
    ASSERT_TRUE(l.ok) << c.what;
    EXPECT_EQ(l.params.DpiX(), c.dpiX) << c.what;
    EXPECT_EQ(l.params.DpiY(), c.dpiY) << c.what;
    EXPECT_EQ(l.params.Width, 5);
    EXPECT_EQ(l.params.Height, 3);
    EXPECT_EQ(l.params.OriginalWidth, 5);
    EXPECT_EQ(l.params.ImageCount(), 1);
    EXPECT_EQ(l.params.BitsPerSample, 8);
    EXPECT_EQ(l.params.SamplesPerPixel, 1);
    EXPECT_EQ(l.params.FileType, ioPSD);
  }
}

TEST(PsdReader, DamagedFilesFail) {
  PsdLayout good;
  good.planes = {std::vector<uint8_t>(15, 1), std::vector<uint8_t>(15, 2), std::vector<uint8_t>(15, 3)};
  good.resources = Resolution(72, 72, 1);
  good.layers = Layers(1);
  PsdLayout packed = good;
  packed.compression = 1;
  // Both undamaged files must load, so each failure below comes from its change alone.
  ASSERT_TRUE([&] { Loaded l; Load(Build(good), l); return l.ok; }());
  ASSERT_TRUE([&] { Loaded l; Load(Build(packed), l); return l.ok; }());

  // with builds a changed copy of a layout; patched overwrites bytes of a built file at an offset.
  auto with = [](PsdLayout s, auto change) {
    change(s);
    return Build(s);
  };
  auto patched = [](std::vector<uint8_t> v, size_t at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    return v;
  };
  // Header offsets used below: version at 4, channel count at 12, height at 14, width at 18,
  // colour mode data length at 26.
  const std::vector<uint8_t> g = Build(good), p = Build(packed);
  const size_t resources = 26 + 4;                 // offset of the resource section's length
  // The resolution resource is 28 bytes, so the layer length sits at 30 + 4 + 28 = 62, the
  // compression code at 62 + 4 + 10 = 76 and the row count table at 78.
  const size_t layers = resources + 4 + good.resources.size();
  const size_t compression = layers + 4 + good.layers.size();
  // Entry 8, the last of 3 channels times 3 rows, is at table + 16; its row of five 3s packs to
  // {252, 3}, so a length of 1 stops after the run's header.
  const size_t table = compression + 2;            // PackBits row counts

  // Pictures beyond our limits (100000 x 100000), and within them but far
  // larger than their data could hold: a row count table that is all there,
  // followed by sixty bytes.
  auto lying = [](int width, int height, int compression) {
    PsdLayout s;
    s.mode = 1, s.channels = 1, s.compression = compression;
    s.width = width, s.height = height;
    std::vector<uint8_t> v = Build(s);
    // With packing the appended bytes form a full table of height two-byte entries, each 0x8181,
    // and sixty data bytes; raw files just get sixty bytes of 0x40.
    const size_t table = compression ? static_cast<size_t>(height) * 2 : 0;
    v.resize(v.size() + table + 60, compression ? 0x81 : 0x40);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"bad signature", patched(g, 0, {'8', 'B', 'P', 'X'})},
      {"version 3", patched(g, 4, {0, 3})},
      {"no channels", patched(g, 12, {0, 0})},
      {"57 channels", patched(g, 12, {0, 57})},
      {"zero width", patched(g, 18, {0, 0, 0, 0})},
      {"32-bit float", with(good, [](PsdLayout& s) { s.depth = 32; })},
      {"depth 4", with(good, [](PsdLayout& s) { s.depth = 4; })},
      {"bitmap mode at 8 bits", with(good, [](PsdLayout& s) { s.mode = 0; })},
      {"unknown mode 5", with(good, [](PsdLayout& s) { s.mode = 5; })},
      {"RGB with two channels", with(good, [](PsdLayout& s) { s.planes.pop_back(); })},
      {"indexed without a palette", with(good, [](PsdLayout& s) { s.mode = 2; })},
      {"zip compression", patched(g, compression, {0, 2})},
      {"zip with prediction", patched(g, compression, {0, 3})},
      {"raw data cut short", std::vector<uint8_t>(g.begin(), g.end() - 1)},
      {"colour mode data past the end", patched(g, 26, {0x7F, 0, 0, 0})},
      {"resources past the end", patched(g, resources, {0xFF, 0xFF, 0xFF, 0xF0})},
      {"layer section past the end", patched(g, layers, {0, 0, 1, 0})},
      {"packed row count past the end", patched(p, table, {0xFF, 0xFF})},
      {"last packed row ends inside a run", patched(p, table + 8 * 2, {0, 1})},
      {"packed data cut short", std::vector<uint8_t>(p.begin(), p.end() - 1)},
      {"100000 x 100000 raw", lying(100000, 100000, 0)},
      {"100000 x 100000 packed", lying(100000, 100000, 1)},
      {"30000 x 30000 raw", lying(30000, 30000, 0)},
      {"1000000 x 1000 packed", lying(1000000, 1000, 1)},
      {"PSB with a layer length of 2^63", with(good, [](PsdLayout& s) { s.version = 2; s.layers = std::vector<uint8_t>(20, 0); }) },
  };
  // The PSB case's length field: patch it to a huge value.
  {
    std::vector<uint8_t>& v = cases[std::size(cases) - 1].bytes;
    // The PSB header is as long as the PSD one, so the 8-byte layer length starts at the same
    // offset, 62; 0x80 followed by zeros is 2^63.
    const size_t at = resources + 4 + good.resources.size();
    v = patched(v, at, {0x80, 0, 0, 0, 0, 0, 0, 0});
  }
  for (const Case& c : cases) {
    Loaded l;
    Load(c.bytes, l);
    EXPECT_FALSE(l.ok) << c.what;
  }
}

TEST(PsdReader, FilesCutAtEveryLengthFail) {
  PsdLayout s;
  s.version = 2, s.compression = 1;
  s.resources = Resolution(96, 96, 1);
  // A PSB with PackBits and an alpha plane from the negative count; lr16 below is a 16-bit raw PSD
  // with the count in an Lr16 block.
  s.layers = Layers(-1, 2);
  for (int c = 0; c < 4; ++c) {
    s.planes.emplace_back();
    for (int i = 0; i < 15; ++i) s.planes.back().push_back(static_cast<uint8_t>(i * c * 17 + (i % 3 == 0 ? 0 : i)));
  }
  PsdLayout lr16 = s;
  lr16.version = 1, lr16.depth = 16, lr16.compression = 0;
  lr16.layers = Lr16Layers(-1);
  for (auto& p : lr16.planes) {
    std::vector<uint8_t> wide;
    // Each byte is followed by itself XOR 0x5A, so the high and low bytes of every 16-bit sample
    // differ.
    for (uint8_t b : p) wide.insert(wide.end(), {b, uint8_t(b ^ 0x5A)});
    p = wide;
  }
  for (const PsdLayout& layout : {s, lr16}) {
    const std::vector<uint8_t> full = Build(layout);
    Loaded whole;
    Load(full, whole);
    // Both whole files must load with alpha before their prefixes are tried; every shorter prefix,
    // from zero bytes on, must fail.
    ASSERT_TRUE(whole.ok);
    ASSERT_TRUE(whole.bitmap.HasAlphaChannel());
    for (size_t n = 0; n < full.size(); ++n) {
      Loaded l;
      Load(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)), l);
      EXPECT_FALSE(l.ok) << "cut at " << n;
    }
  }
}

TEST(PsdReader, ProgressHandlerCanCancel) {
  PsdLayout s;
  s.mode = 1, s.height = 40;
  s.planes = {std::vector<uint8_t>(5 * 40, 128)};
  const std::vector<uint8_t> bytes = Build(s);
  TIEMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEBitmap bitmap;
  TIEImageIO io(&bitmap);
  std::vector<int> seen;
  io.OnProgress = [&](void*, int percent) {
    seen.push_back(percent);
    if (percent >= 50 && percent < 100) io.SetLoadAborted(true);
  };
  EXPECT_FALSE(io.LoadFromStreamFormat(stream, ioPSD));
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.front(), 50);
  // After the abort request at most one report may fall between 50 and 99, so the reader must stop
  // at its next check.
  EXPECT_LT(std::count_if(seen.begin(), seen.end(), [](int p) { return p >= 50 && p < 100; }), 2);
}

TEST(PsdReader, LoadsThroughReadByExtensionAndByContent) {
  testsupport::TempDir dir;
  PsdLayout s;
  s.planes = {std::vector<uint8_t>(15, 1), std::vector<uint8_t>(15, 2), std::vector<uint8_t>(15, 3)};
  PsdLayout large = s;
  large.version = 2;
  struct Case {
    const char* name;
    const PsdLayout& layout;
  } cases[] = {{"a.psd", s}, {"b.PSB", large}, {"psd-named.bmp", s}, {"no-extension", large}};
  // Extensions in either case, a misleading one and none, for PSD and PSB alike; Read,
  // DetectFileFormat and CountFileFrames must all see a single PSD picture.
  for (const Case& c : cases) {
    const std::string path = dir.File(c.name);
    testsupport::WriteFileBytes(path, Build(c.layout));
    TIEBitmap bitmap;
    TIOParams params;
    EXPECT_TRUE(bitmap.Read(path, &params)) << c.name;
    EXPECT_EQ(params.FileType, ioPSD) << c.name;
    EXPECT_EQ(bitmap.Width(), 5) << c.name;
    EXPECT_EQ(DetectFileFormat(path), ioPSD) << c.name;
    EXPECT_EQ(CountFileFrames(path), 1) << c.name;
  }
  // x.psb is never written, so only its name can make it loadable.
  EXPECT_TRUE(IsLoadableFile("x.psb"));
}
