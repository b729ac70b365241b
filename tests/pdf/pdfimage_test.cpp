// Image embedding: dictionaries, placement and names checked as text, and
// the pixels checked through poppler's pdfimages, an independent decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iebitmap.h"
#include "ieconvert.h"
#include "iecore.h"
#include "ieparams.h"
#include "iepdf.h"
#include "iestream.h"
#include "jpegscan.h"
#include "testsupport.h"

namespace {

using namespace std::string_literals;
using testsupport::Quote;
using testsupport::RunCommand;
using testsupport::TempDir;

// Serializes the object through its own WriteTo into a memory stream, giving exactly the text it
// would add to the file.
std::string TextOf(TIEPDFObject& object) {
  TIEMemoryStream s;
  object.WriteTo(s);
  return std::string(reinterpret_cast<const char*>(s.Data()), static_cast<size_t>(s.Size()));
}

// The raw bytes of a page's content stream, without the stream dictionary or keywords around them.
std::string ContentOf(TIEPDFBuilder& b, int page) {
  const std::vector<uint8_t>& d = b.Content(page).Data;
  return std::string(d.begin(), d.end());
}

// Keys in the dictionary's own order, so tests check the order as well as which keys are present.
std::vector<std::string> KeysOf(const TIEPDFDictionaryObject& d) {
  std::vector<std::string> keys;
  for (int i = 0; i < d.Count(); ++i) keys.push_back(d.Key(i));
  return keys;
}

std::string ValueText(const TIEPDFDictionaryObject& d, const char* key) {
  TIEPDFObject* o = d.Find(key);
  return o ? TextOf(*o) : std::string("<none>");
}

// Pixels in storage order: ie1g bits 1 = white; ie24RGB blue, green, red.
void SetBit(TIEBitmap& b, int x, int y, bool white) {
  // Pixels are packed eight to a byte, most significant bit first: x = 10 is in byte 1 under mask
  // 0x80 >> 2, which is 0x20.
  uint8_t& byte = b.Scanline(y)[x / 8];
  uint8_t mask = static_cast<uint8_t>(0x80 >> (x % 8));
  byte = white ? (byte | mask) : (byte & ~mask);
}

bool GetBit(TIEBitmap& b, int x, int y) { return (b.Scanline(y)[x / 8] >> (7 - x % 8)) & 1; }

// Values are taken in row order and stored as blue, green, red; pixels past the end of the list
// keep what the bitmap was created with, and surplus values are ignored.
std::unique_ptr<TIEBitmap> MakeRgb(int w, int h, std::initializer_list<TRGB> pixels) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  auto it = pixels.begin();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w && it != pixels.end(); ++x, ++it) {
      uint8_t* p = b->Scanline(y) + 3 * x;
      p[0] = it->b, p[1] = it->g, p[2] = it->r;
    }
  return b;
}

enum TContent { ctRandom, ctText, ctPhoto };

// Black-and-white pages: noise, or lines of small glyph-like blocks with
// long white runs between them (the fax coder's make-up codes included).
std::unique_ptr<TIEBitmap> MakeBlackAndWhite(int w, int h, TContent content, unsigned seed) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie1g);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->Scanline(y);
    if (content == ctRandom) {
      // Random rows fill every byte of the row, including any padding bits past the width.
      for (int64_t i = 0; i < b->RowLen(); ++i) row[i] = static_cast<uint8_t>(rng());
      continue;
    }
    std::memset(row, 0xFF, static_cast<size_t>(b->RowLen()));
    // Rows repeat in bands of 24: rows 4 to 15 of a band hold glyphs, and the last row of every
    // fourth band (y = 95, 191, ...) is a black rule across the page.
    const int band = y % 24;
    if (band == 23 && y % 96 == 95) {  // a rule across the page
      for (int x = 0; x < w; ++x) SetBit(*b, x, y, false);
    } else if (band >= 4 && band < 16) {
      // Reseeding with the band index gives every row of a band the same glyph positions and
      // widths, so glyphs form columns 12 rows tall; rng only decides which pixels of a glyph are
      // ink, about three in four.
      std::mt19937 line(seed + static_cast<unsigned>(y / 24));  // glyph columns shared by the band
      for (int x = static_cast<int>(line() % 40); x < w;) {
        int glyph = 2 + static_cast<int>(line() % 9);
        for (int i = 0; i < glyph && x + i < w; ++i)
          if ((rng() & 3) != 0) SetBit(*b, x + i, y, false);
        // Usually the gap is under 12 pixels; when the modulus becomes 3000 the white run can be
        // far longer than a line, feeding the fax coder's long runs.
        x += glyph + 1 + static_cast<int>(line() % (line() % 7 == 0 ? 3000 : 12));
      }
    }
  }
  return b;
}

// Builds a blue, green, red bitmap of noise, coloured text-like strokes, or smooth shading with
// grain of -2 to +2, and optionally an alpha channel; the seed makes every image reproducible.
std::unique_ptr<TIEBitmap> MakeColour(int w, int h, TContent content, unsigned seed, bool alpha) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->Scanline(y);
    for (int x = 0; x < w; ++x) {
      uint8_t* p = row + 3 * x;
      if (content == ctRandom) {
        p[0] = static_cast<uint8_t>(rng()), p[1] = static_cast<uint8_t>(rng()), p[2] = static_cast<uint8_t>(rng());
      } else if (content == ctText) {
        // Ink falls on rows 4 to 15 of each 16-row line, in every third column group of 5 pixels,
        // and about one pixel in four of those stays white.
        bool ink = (y % 16 > 3) && ((x / 5 + y / 16) % 3 == 0) && (rng() % 4 != 0);
        p[0] = ink ? 0x80 : 0xFF, p[1] = ink ? 0x10 : 0xFF, p[2] = ink ? 0x20 : 0xFF;
      } else {  // smooth shading with a little grain
        // std::max(1, w) keeps the divisor nonzero for a zero width.
        double fx = double(x) / std::max(1, w), fy = double(y) / std::max(1, h);
        int grain = static_cast<int>(rng() % 5) - 2;
        p[0] = static_cast<uint8_t>(std::clamp(int(200 * fx + 30 * std::sin(fy * 9)) + grain, 0, 255));
        p[1] = static_cast<uint8_t>(std::clamp(int(128 + 100 * std::sin(fx * 5 + fy * 3)) + grain, 0, 255));
        p[2] = static_cast<uint8_t>(std::clamp(int(255 * fy) + grain, 0, 255));
      }
    }
  }
  // Photo alpha is a left-to-right ramp from 0 to 255: for a width of 333, x = 332 gives 255 * 332
  // / 332 = 255; other content gets a pattern that varies with x, y and one random bit.
  if (alpha) {
    TIEBitmap* a = b->AlphaChannel();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        a->Scanline(y)[x] = content == ctPhoto ? static_cast<uint8_t>(255 * x / std::max(1, w - 1))
                                               : static_cast<uint8_t>(x * 7 + y * 13 + (rng() & 1));
  }
  return b;
}

// A netpbm file as pdfimages writes it: P4 (1 = black), P5 or P6.
struct TPnm {
  char kind = 0;
  int width = 0, height = 0;
  std::vector<uint8_t> data;
};

// Reads tokens past whitespace and '#' comments, accepts only P4, P5 or P6, requires a maximum of
// 255 for P5 and P6 (P4 has none), then copies the raster; returns false for another format or a
// file too short for the raster.
bool ReadPnm(const std::string& path, TPnm& pnm) {
  std::vector<uint8_t> f = testsupport::ReadFileBytes(path);
  size_t pos = 0;
  auto token = [&]() -> std::string {
    while (pos < f.size()) {
      if (f[pos] == '#') {
        while (pos < f.size() && f[pos] != '\n') ++pos;
      } else if (std::isspace(f[pos])) {
        ++pos;
      } else {
        break;
      }
    }
    std::string t;
    while (pos < f.size() && !std::isspace(f[pos])) t += static_cast<char>(f[pos++]);
    return t;
  };
  std::string magic = token();
  if (magic.size() != 2 || magic[0] != 'P' || magic[1] < '4' || magic[1] > '6') return false;
  pnm.kind = magic[1];
  pnm.width = std::stoi(token());
  pnm.height = std::stoi(token());
  if (pnm.kind != '4' && token() != "255") return false;
  // The header ends with one whitespace byte, and raster bytes may themselves look like
  // whitespace, so exactly one byte is skipped rather than calling token().
  ++pos;  // the single whitespace byte before the raster
  // P4 packs 8 pixels per byte rounded up, so a width of 9 takes 2 bytes; P5 takes one byte per
  // pixel and P6 three.
  size_t rowBytes = pnm.kind == '4' ? (pnm.width + 7) / 8 : pnm.kind == '5' ? pnm.width : 3 * size_t(pnm.width);
  if (pos + rowBytes * pnm.height > f.size()) return false;
  pnm.data.assign(f.begin() + static_cast<ptrdiff_t>(pos),
                  f.begin() + static_cast<ptrdiff_t>(pos + rowBytes * pnm.height));
  return true;
}

// Sample c (0 red, 1 green, 2 blue) of pixel x, y of a P5/P6 file.
int PnmSample(const TPnm& p, int x, int y, int c) {
  // A P5 file has one sample per pixel, so c is ignored there.
  if (p.kind == '5') return p.data[size_t(y) * p.width + x];
  return p.data[(size_t(y) * p.width + x) * 3 + c];
}

// Describes the first difference, or returns an empty string.
std::string CompareBlackAndWhite(TIEBitmap& b, const TPnm& p) {
  if (p.kind != '4' || p.width != b.Width() || p.height != b.Height())
    return "got P" + std::string(1, p.kind) + " " + std::to_string(p.width) + "x" + std::to_string(p.height);
  const size_t rowBytes = (p.width + 7) / 8;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      bool black = (p.data[y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
      if (black == GetBit(b, x, y))
        return "pixel " + std::to_string(x) + "," + std::to_string(y);
    }
  return "";
}

// The file holds red, green, blue and the bitmap blue, green, red, so byte 0 of the file is
// compared with byte 2 of the bitmap; any difference at all fails.
std::string CompareColour(TIEBitmap& b, const TPnm& p) {
  if (p.kind != '6' || p.width != b.Width() || p.height != b.Height())
    return "got P" + std::string(1, p.kind) + " " + std::to_string(p.width) + "x" + std::to_string(p.height);
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.Scanline(y);
    const uint8_t* got = p.data.data() + size_t(y) * p.width * 3;
    for (int x = 0; x < b.Width(); ++x)
      if (got[3 * x] != row[3 * x + 2] || got[3 * x + 1] != row[3 * x + 1] || got[3 * x + 2] != row[3 * x])
        return "pixel " + std::to_string(x) + "," + std::to_string(y);
  }
  return "";
}

// The gray bitmap has one byte per pixel; a P6 file passes only when each of its three samples
// equals that byte.
std::string CompareGray(TIEBitmap& gray, const TPnm& p) {
  if ((p.kind != '5' && p.kind != '6') || p.width != gray.Width() || p.height != gray.Height())
    return "got P" + std::string(1, p.kind) + " " + std::to_string(p.width) + "x" + std::to_string(p.height);
  for (int y = 0; y < gray.Height(); ++y)
    for (int x = 0; x < gray.Width(); ++x)
      for (int c = 0; c < (p.kind == '6' ? 3 : 1); ++c)
        if (PnmSample(p, x, y, c) != gray.Scanline(y)[x])
          return "pixel " + std::to_string(x) + "," + std::to_string(y);
  return "";
}

// Mean squared error over three samples per pixel, a P5 file reusing its one sample for each;
// identical images give 99 instead of infinity, and an error of 1 gives 10 * log10(65025), about
// 48.13 dB.
double PsnrAgainst(TIEBitmap& b, const TPnm& p, bool asGray) {
  double sum = 0;
  int64_t n = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const uint8_t* q = b.Scanline(y) + 3 * x;
      int want[3] = {q[2], q[1], q[0]};
      // A gray JPEG holds the library's luminance.
      double gray = q[2] * 0.299 + q[1] * 0.587 + q[0] * 0.114;
      for (int c = 0; c < 3; ++c) {
        double d = PnmSample(p, x, y, p.kind == '5' ? 0 : c) - (asGray ? gray : want[c]);
        sum += d * d;
        ++n;
      }
    }
  double mse = sum / double(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// What pdfimages -list says about each image, in order: its type ("image"
// or "smask") and its encoding.
struct TListed {
  std::string type, encoding;
};

// Keeps only lines with at least nine fields whose first field starts with a digit, which drops
// the heading and its rule; the third field is the type, the ninth the encoding.
std::vector<TListed> ListImages(const std::string& pdf) {
  testsupport::CommandResult r = RunCommand("pdfimages -list " + Quote(pdf));
  std::vector<TListed> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string page, num, type, w, h, color, comp, bpc, enc;
    if (!(f >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc)) continue;
    if (page.empty() || !std::isdigit(static_cast<unsigned char>(page[0]))) continue;
    out.push_back({type, enc});
  }
  return out;
}

bool HaveOracles() { return testsupport::HaveTool("pdfimages") && testsupport::HaveTool("qpdf"); }

// ---------------------------------------------------------------------------
// Text of the document

TEST(PdfImage, WorkedExampleDocumentIsByteExact) {
  TIEPDFBuilder b;
  // A fixed identifier source gives bytes 0x10 * i + i: i = 1 is 0x11 and i = 15 is 0xff, the hex
  // string expected in the trailer.
  b.SetIdSource([] {
    TIEPDFDocumentId id{};
    for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0x10 * (i % 16) + i);
    return id;
  });
  b.AddPage(595, 842);
  auto bitmap = MakeRgb(2, 2, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}});
  b.AddImage(595, 842, 0, 0, *bitmap, 0, 1.0, pdfUncompressed);
  TIEMemoryStream out;
  b.SaveToStream(out, "Report", "", "", "", "", "", IEEncodeDateTime(2026, 12, 10, 9, 30, 0));
  std::string doc(reinterpret_cast<const char*>(out.Data()), static_cast<size_t>(out.Size()));

  // Translate to the image centre (297.5, 421), scale the unit square to 595 by 842, then shift it
  // by half a unit so it is centred there; /GSF255 gives full opacity and lm0 names the first
  // image.
  const std::string content =
      "\nq\n1. 0. 0. 1. 297.50 421.00 cm\n595.00 0. 0. 842.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n"
      "/GSF255 gs\n/lm0 Do\nQ";
  // /Length in the content stream's dictionary must equal these 108 bytes.
  ASSERT_EQ(content.size(), 108u);
  const std::string pixels = "\x03\x02\x01\x06\x05\x04\x09\x08\x07\x0c\x0b\x0a";
  std::vector<std::string> objects = {
      "<< /Type /Catalog\n/Pages 7 0 R\n>>",
      "<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm0 6 0 R\n>>\n/Font << >>\n/ExtGState << /GSF255 << /ca 1\n>>\n>>\n>>",
      "<< /Title (Report)\n/CreationDate (D:20261210093000)\n>>",
      "<< /Length 108\n>>\nstream\n" + content + "\nendstream",
      "<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 4 0 R\n/Parent 7 0 R\n>>",
      "<< /Type /XObject\n/Subtype /Image\n/Length 12\n/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n"
      "/Width 2\n/Height 2\n>>\nstream\n" + pixels + "\nendstream",
      "<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>",
  };
  // The header is 15 bytes, 9 for "%PDF-1.4\n" and 6 for the second line, so object 1 starts at
  // offset 15.
  std::string expected = "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(expected.size());
    expected += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // Each offset adds "N 0 obj\n" (8 bytes), the body and "\nendobj\n" (8 bytes); the catalog body
  // is 33 bytes, so 15 + 8 + 33 + 8 gives 64 for object 2.
  EXPECT_EQ(offsets, (std::vector<size_t>{15, 64, 185, 255, 414, 519, 674}));
  const size_t xref = expected.size();
  EXPECT_EQ(xref, 732u);
  // Object 0 is the free entry, and each entry is 20 bytes; /Size 8 counts object 0 plus the seven
  // objects.
  expected += "xref\n0 8\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    expected += line;
  }
  const std::string id = "<00112233445566778899aabbccddeeff>";
  // startxref must give the offset of the "xref" keyword, here 732.
  expected += "trailer\n<< /Size 8\n/Root 1 0 R\n/Info 3 0 R\n/ID [" + id + " " + id + "]>>\nstartxref\n732\n%%EOF\n";
  EXPECT_EQ(doc, expected);
}

// Encoding apart from placing: the same document whichever thread encoded.
TEST(PdfImage, EncodedElsewhereThenPlacedIsTheSameDocument) {
  auto withAlpha = MakeRgb(3, 2, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}, {90, 90, 90}, {200, 1, 2}});
  withAlpha->AlphaChannel()->Scanline(0)[1] = 100;
  auto plain = MakeRgb(2, 2, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}});
  auto save = [](TIEPDFBuilder& b) {
    // All-zero identifiers keep the two documents from differing through the identifier alone.
    b.SetIdSource([] { return TIEPDFDocumentId{}; });
    TIEMemoryStream out;
    b.SaveToStream(out, "", "", "", "", "", "", IEEncodeDateTime(2026, 12, 10, 9, 30, 0));
    return std::string(reinterpret_cast<const char*>(out.Data()), static_cast<size_t>(out.Size()));
  };
  for (TPdfCompression c : {pdfUncompressed, pdfJPEG, pdfLZW}) {
    SCOPED_TRACE(int(c));
    TIEPDFBuilder direct;
    direct.AddPage(200, 100);
    direct.AddImage(30, 20, 5, 5, *withAlpha, 0, 1.0, c);
    // Width -1 takes the width in proportion to the height; this image is also rotated by 15 with
    // alpha 0.5, so placement and the graphics state are compared too.
    direct.AddImage(-1, 40, 50, 5, *plain, 15, 0.5, c);

    TIEPDFEncodedImage first, second;
    // Encoding needs no builder, so it can run on another thread; placing the results in the same
    // order must give the same object numbers, names and bytes as AddImage.
    std::thread worker([&] {
      first = IEEncodePdfImage(*withAlpha, c);
      second = IEEncodePdfImage(*plain, c);
    });
    worker.join();
    TIEPDFBuilder split;
    split.AddPage(200, 100);
    split.PlaceEncodedImage(30, 20, 5, 5, std::move(first), 0, 1.0);
    split.PlaceEncodedImage(-1, 40, 50, 5, std::move(second), 15, 0.5);
    EXPECT_EQ(save(split), save(direct));
  }
}

// Kept JPEG data must look the same in a PDF reader as through our decoder,
// which reads the markers as libjpeg does.
TEST(KeptJpeg, OnlyDataAPdfReaderShowsAlike) {
  struct Case {
    const char* name;
    int frame, precision, components;
    bool jfif;
    int adobe;
    const char* ids;
    bool embeddable;
  };
  // adobe -1 is used where the case has no Adobe marker; ids gives up to four component
  // identifiers.
  const Case cases[] = {
      {"baseline YCbCr (JFIF)", 0xC0, 8, 3, true, -1, "\1\2\3", true},
      {"extended Huffman", 0xC1, 8, 3, true, -1, "\1\2\3", true},
      {"progressive", 0xC2, 8, 3, true, -1, "\1\2\3", true},
      {"grey", 0xC0, 8, 1, true, -1, "\1", true},
      {"RGB by the Adobe marker", 0xC0, 8, 3, false, 0, "RGB", true},
      {"YCbCr by the Adobe marker", 0xC0, 8, 3, false, 1, "\1\2\3", true},
      {"no marker, plain ids: YCbCr for both", 0xC0, 8, 3, false, -1, "\1\2\3", true},
      {"no marker, ids R G B: RGB for libjpeg only", 0xC0, 8, 3, false, -1, "RGB", false},
      {"JFIF and Adobe RGB: libjpeg believes JFIF", 0xC0, 8, 3, true, 0, "RGB", false},
      {"Adobe transform 2 on three components", 0xC0, 8, 3, false, 2, "\1\2\3", false},
      {"Adobe CMYK", 0xC0, 8, 4, false, 0, "CMYK", true},
      {"Adobe YCCK", 0xC2, 8, 4, false, 2, "\1\2\3\4", true},
      {"four components without the Adobe marker", 0xC0, 8, 4, false, -1, "CMYK", false},
      {"12-bit", 0xC1, 12, 3, true, -1, "\1\2\3", false},
      {"arithmetic", 0xC9, 8, 3, true, -1, "\1\2\3", false},
      {"lossless", 0xC3, 8, 3, true, -1, "\1\2\3", false},
      {"two components", 0xC0, 8, 2, false, -1, "\1\2", false},
  };
  for (const Case& c : cases) {
    TJpegLayout l;
    l.Width = 10;
    l.Height = 10;
    l.FrameMarker = c.frame;
    l.Precision = c.precision;
    l.Components = c.components;
    l.Jfif = c.jfif;
    l.AdobeTransform = c.adobe;
    // Copying stops at the string's terminating zero, so "\1" sets one identifier and "CMYK" four.
    for (int i = 0; i < 4 && c.ids[i]; ++i) l.ComponentIds[i] = static_cast<uint8_t>(c.ids[i]);
    EXPECT_EQ(IEJpegDataEmbeddable(l), c.embeddable) << c.name;
  }
}

TEST(KeptJpeg, TheDataUnchangedUnderAnEncodedJpegsDictionary) {
  TJpegLayout l;
  l.Width = 7;
  l.Height = 5;
  l.FrameMarker = 0xC0;
  l.Precision = 8;
  l.Components = 4;
  l.AdobeTransform = 0;
  // End = 6 puts the end of the JPEG data after FF D9, so the trailing 'x' and 'y' must not reach
  // the stream.
  l.End = 6;
  std::vector<uint8_t> data = {0xFF, 0xD8, 1, 2, 0xFF, 0xD9, 'x', 'y'};
  TIEPDFBuilder b;
  b.AddPage(100, 100);
  b.PlaceEncodedImage(7, 5, 0, 0, IEJpegDataImage(data, l), 0, 1.0);
  TIEPDFStreamObject& image = b.Image(0);
  EXPECT_EQ(KeysOf(*image.Dictionary), (std::vector<std::string>{"Type", "Subtype", "Length", "Filter", "ColorSpace",
                                                                 "Decode", "BitsPerComponent", "Width", "Height"}));
  EXPECT_EQ(ValueText(*image.Dictionary, "ColorSpace"), "/DeviceCMYK");
  // Four Decode pairs of 1 0 invert every component; the CMYK rendering test below relies on this.
  EXPECT_EQ(ValueText(*image.Dictionary, "Decode"), "[1 0 1 0 1 0 1 0 ]");
  const std::string text = TextOf(image);
  EXPECT_NE(text.find("stream\n\xFF\xD8\x01\x02\xFF\xD9\nendstream"), std::string::npos);

  // Three components with identifiers R, G, B and neither marker is one of the cases marked not
  // embeddable above, so IEJpegDataImage throws instead of building an image.
  l.Components = 3;
  l.Jfif = false;
  l.AdobeTransform = -1;
  std::memcpy(l.ComponentIds, "RGB", 3);
  EXPECT_THROW(IEJpegDataImage(data, l), EIEException);
}

TEST(PdfImage, DictionaryKeyOrdersAndFilters) {
  const std::vector<std::string> plain = {"Type", "Subtype", "Length", "ColorSpace", "BitsPerComponent", "Width", "Height"};
  const std::vector<std::string> filtered = {"Type", "Subtype", "Length", "Filter", "ColorSpace", "BitsPerComponent", "Width", "Height"};
  const std::vector<std::string> fax = {"Type",       "Subtype",          "Length", "Filter", "DecodeParms",
                                        "ColorSpace", "BitsPerComponent", "Width",  "Height"};
  const std::string g4Parms =
      "<< /K -1\n/BlackIs1 true\n/Columns 10\n/Rows 3\n/EndOfLine false\n/Uncompressed true\n"
      "/EncodedByteAlign false\n/EndOfBlock false\n>>";
  std::string g3Parms = g4Parms;
  // Group 3 parameters differ from group 4 only in /K: -1 becomes 1.
  g3Parms.replace(g3Parms.find("-1"), 2, "1");
  struct Case {
    const char* name;
    TIEPixelFormat format;
    TPdfCompression asked, recorded;
    std::vector<std::string> keys;
    const char* filter;
    std::string parms;
    const char* colorSpace;
    const char* bits;
  } cases[] = {
      {"bw uncompressed", ie1g, pdfUncompressed, pdfUncompressed, plain, "<none>", "<none>", "/DeviceGray", "1"},
      {"bw run-length", ie1g, pdfRLE, pdfRLE, filtered, "[/RunLengthDecode ]", "<none>", "/DeviceGray", "1"},
      {"bw group 4", ie1g, pdfG4Fax, pdfG4Fax, fax, "/CCITTFaxDecode", g4Parms, "/DeviceGray", "1"},
      {"bw group 3", ie1g, pdfG3Fax2D, pdfG3Fax2D, fax, "/CCITTFaxDecode", g3Parms, "/DeviceGray", "1"},
      {"bw asked for JPEG", ie1g, pdfJPEG, pdfG3Fax2D, fax, "/CCITTFaxDecode", g3Parms, "/DeviceGray", "1"},
      {"bw LZW", ie1g, pdfLZW, pdfLZW, filtered, "/LZWDecode", "<none>", "/DeviceGray", "1"},
      {"colour uncompressed", ie24RGB, pdfUncompressed, pdfUncompressed, plain, "<none>", "<none>", "/DeviceRGB", "8"},
      {"colour run-length", ie24RGB, pdfRLE, pdfRLE, plain, "<none>", "<none>", "/DeviceRGB", "8"},
      {"colour group 4", ie24RGB, pdfG4Fax, pdfG4Fax, plain, "<none>", "<none>", "/DeviceRGB", "8"},
      {"colour group 3", ie24RGB, pdfG3Fax2D, pdfG3Fax2D, plain, "<none>", "<none>", "/DeviceRGB", "8"},
      {"colour JPEG", ie24RGB, pdfJPEG, pdfJPEG, filtered, "/DCTDecode", "<none>", "/DeviceRGB", "8"},
      {"colour LZW", ie24RGB, pdfLZW, pdfLZW, filtered, "/LZWDecode", "<none>", "/DeviceRGB", "8"},
  };
  // recorded is what the params must say afterwards: black and white asked for JPEG records group
  // 3, while colour run-length and fax keep what was asked although their dictionaries carry no
  // filter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEPDFBuilder b;
    b.AddPage(100, 100);
    TIEBitmap bitmap(10, 3, c.format);
    TIOParams params;
    params.PdfCompression = c.asked;
    // The progress record points at a local flag, and the test checks that placing the image left
    // it false.
    bool aborting = false;
    TProgressRecord progress;
    progress.Aborting = &aborting;
    b.PlaceImage(10, 3, 0, 0, bitmap, 0, 1, params, progress);
    ASSERT_EQ(b.ImageCount(), 1);
    const TIEPDFDictionaryObject& d = *b.Image(0).Dictionary;
    EXPECT_EQ(KeysOf(d), c.keys);
    EXPECT_EQ(ValueText(d, "Type"), "/XObject");
    EXPECT_EQ(ValueText(d, "Subtype"), "/Image");
    EXPECT_EQ(ValueText(d, "Filter"), c.filter);
    EXPECT_EQ(ValueText(d, "DecodeParms"), c.parms);
    EXPECT_EQ(ValueText(d, "ColorSpace"), c.colorSpace);
    EXPECT_EQ(ValueText(d, "BitsPerComponent"), c.bits);
    EXPECT_EQ(ValueText(d, "Width"), "10");
    EXPECT_EQ(ValueText(d, "Height"), "3");
    // PlaceImage writes back into params the compression recorded and the bits and samples per
    // pixel.
    EXPECT_EQ(params.PdfCompression, c.recorded);
    EXPECT_EQ(params.BitsPerSample, c.format == ie1g ? 1 : 8);
    EXPECT_EQ(params.SamplesPerPixel, c.format == ie1g ? 1 : 3);
    EXPECT_FALSE(aborting);
  }
}

TEST(PdfImage, RawDataLayout) {
  // 10 pixels of ie1g make 2-byte rows; colour is written red, green, blue.
  TIEPDFBuilder b;
  b.AddPage(100, 100);
  TIEBitmap bw(10, 3, ie1g);
  // First bytes 0xA0 to 0xA2, second byte all ones; a width of 10 uses only the top two bits of
  // the second byte, which is why 0xFF must come out as 0xC0.
  for (int y = 0; y < 3; ++y) bw.Scanline(y)[0] = static_cast<uint8_t>(0xA0 + y), bw.Scanline(y)[1] = 0xFF;
  b.AddImage(0, 0, 0, 0, bw, 0, 1, pdfUncompressed);
  auto rgb = MakeRgb(1, 1, {{0x10, 0x20, 0x30}});
  b.AddImage(0, 0, 0, 0, *rgb, 0, 1, pdfUncompressed);

  // Unused low bits of the last byte of a row are written as 0.
  EXPECT_NE(TextOf(b.Image(0)).find("/Length 6\n"), std::string::npos);
  EXPECT_NE(TextOf(b.Image(0)).find("stream\n\xA0\xC0\xA1\xC0\xA2\xC0\nendstream"), std::string::npos);
  // The pixel given as {0x10, 0x20, 0x30} must come out as 30 20 10.
  EXPECT_NE(TextOf(b.Image(1)).find("stream\n\x30\x20\x10\nendstream"), std::string::npos);
}

// Every row goes to the record's LZW routine as one piece of one code
// stream (colour rows as red, green, blue), then one final call.
struct TLzwLog {
  std::vector<std::vector<uint8_t>> pieces;
  int finals = 0;
};
// The routine's signature carries no test pointer, so the log is reached through this global, set
// and cleared around the test.
TLzwLog* gLzwLog = nullptr;

// A null data pointer marks the final call: it is counted, three bytes stand as the whole
// compressed stream, and the state is reset; every other call logs one piece.
void LoggingLzw(const uint8_t* data, int64_t count, TIEStream& stream, void*& state) {
  if (!state) state = gLzwLog;
  if (!data) {
    ++gLzwLog->finals;
    stream.Write("end", 3);
    state = nullptr;
    return;
  }
  gLzwLog->pieces.emplace_back(data, data + count);
}

TEST(PdfImage, LzwRoutineOfTheRecordIsFedRowByRow) {
  TLzwLog log;
  gLzwLog = &log;
  TIEPDFBuilder b;
  b.AddPage(100, 100);
  auto rgb = MakeRgb(2, 3, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}, {16, 17, 18}});
  TIOParams params;
  params.PdfCompression = pdfLZW;
  params.LzwCompressor = LoggingLzw;
  bool aborting = false;
  TProgressRecord progress;
  progress.Aborting = &aborting;
  b.PlaceImage(0, 0, 0, 0, *rgb, 0, 1, params, progress);
  // Each row of 2 pixels is one 6-byte piece in red, green, blue order.
  EXPECT_EQ(log.pieces, (std::vector<std::vector<uint8_t>>{{3, 2, 1, 6, 5, 4}, {9, 8, 7, 12, 11, 10},
                                                           {15, 14, 13, 18, 17, 16}}));
  EXPECT_EQ(log.finals, 1);
  EXPECT_NE(TextOf(b.Image(0)).find("stream\nend\nendstream"), std::string::npos);

  log = TLzwLog{};
  TIEBitmap bw(12, 2, ie1g);
  // Fill(1) makes all 12 pixels of each row white: 2 bytes per row, with the 4 unused low bits of
  // the second byte sent as 0, hence FF F0.
  bw.Fill(1);
  b.PlaceImage(0, 0, 0, 0, bw, 0, 1, params, progress);
  EXPECT_EQ(log.pieces, (std::vector<std::vector<uint8_t>>{{0xFF, 0xF0}, {0xFF, 0xF0}}));
  EXPECT_EQ(log.finals, 1);
  gLzwLog = nullptr;
}

TEST(PdfImage, SoftMaskComesFirstAndIsNamedNowhere) {
  TIEPDFBuilder b;
  b.AddPage(100, 100);
  // An empty list leaves the pixels as constructed; only the alpha values matter here.
  auto rgb = MakeRgb(3, 2, {});
  TIEBitmap* a = rgb->AlphaChannel();
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) a->Scanline(y)[x] = static_cast<uint8_t>(10 * y + x);
  b.AddImage(0, 0, 0, 0, *rgb, 0, 1, pdfJPEG);

  ASSERT_EQ(b.ImageCount(), 2);
  // The mask is written uncompressed as 8-bit gray even though the image asks for JPEG, and its
  // alpha values 0 to 2 and 10 to 12 appear unchanged.
  EXPECT_EQ(TextOf(b.Image(0)),
            "<< /Length 6\n/Type /XObject\n/Subtype /Image\n/ColorSpace /DeviceGray\n/BitsPerComponent 8\n"
            "/Width 3\n/Height 2\n>>\nstream\n\x00\x01\x02\x0A\x0B\x0C\nendstream"s);
  const TIEPDFDictionaryObject& image = *b.Image(1).Dictionary;
  EXPECT_EQ(KeysOf(image).back(), "SMask");
  EXPECT_EQ(ValueText(image, "SMask"), std::to_string(b.Image(0).ObjectNumber) + " 0 R");
  // Only the image is named in the resources; the mask is reached solely through /SMask.
  EXPECT_EQ(TextOf(b.XObjectResources()), "<< /lm1 " + std::to_string(b.Image(1).ObjectNumber) + " 0 R\n>>");
  EXPECT_NE(ContentOf(b, 0).find("\n/lm1 Do\n"), std::string::npos);
  // The caller's bitmap keeps its alpha channel.
  EXPECT_TRUE(rgb->HasAlphaChannel());

  // Black and white never gets a soft mask.
  TIEBitmap bw(8, 2, ie1g);
  // Alpha filled with 7 would be almost fully transparent, yet a black-and-white image still gets
  // no /SMask.
  bw.AlphaChannel()->Fill(7);
  b.AddImage(0, 0, 0, 0, bw, 0, 1, pdfG4Fax);
  ASSERT_EQ(b.ImageCount(), 3);
  EXPECT_EQ(b.Image(2).Dictionary->IndexOf("SMask"), -1);
}

TEST(PdfImage, PlacementText) {
  struct Case {
    const char* name;
    int32_t w, h;
    double x, y, rotation, alpha;
    int bw, bh;
    std::string text;
  } cases[] = {
      {"full A4 page", 595, 842, 0, 0, 0, 1, 2, 2,
       "\nq\n1. 0. 0. 1. 297.50 421.00 cm\n595.00 0. 0. 842.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
      {"height from bitmap", 300, 0, 10, 20, 0, 1, 600, 400,
       "\nq\n1. 0. 0. 1. 160.00 622.00 cm\n300.00 0. 0. 400.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
      {"width in proportion", -1, 200, 0, 0, 0, 1, 600, 400,
       "\nq\n1. 0. 0. 1. 150.00 742.00 cm\n300.00 0. 0. 200.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
      {"height in proportion", 300, -1, 0, 0, 0, 1, 600, 400,
       "\nq\n1. 0. 0. 1. 150.00 742.00 cm\n300.00 0. 0. 200.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
      {"bitmap size", 0, 0, 0, 0, 0, 1, 7, 5,
       "\nq\n1. 0. 0. 1. 3.50 839.50 cm\n7.00 0. 0. 5.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
      {"negative width by magnitude", -30, 20, 0, 0, 0, 1, 7, 5,
       "\nq\n1. 0. 0. 1. 15.00 832.00 cm\n30.00 0. 0. 20.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
      {"both negative kept", -30, -20, 0, 0, 0, 1, 7, 5,
       "\nq\n1. 0. 0. 1. -15.00 852.00 cm\n-30.00 0. 0. -20.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
      {"proportion never below 1", -1, 1, 0, 0, 0, 1, 1, 100,
       "\nq\n1. 0. 0. 1. 0.50 841.50 cm\n1.00 0. 0. 1.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
      {"rotated and translucent", 100, 50, 10.25, 5, 30, 0.5, 7, 5,
       "\nq\n1. 0. 0. 1. 60.25 812.00 cm\n0.87 0.50 -0.50 0.87 0 0 cm\n100.00 0. 0. 50.00 0. 0. cm\n"
       "1. 0. 0. 1. -0.50 -0.50 cm\n/GSF127 gs\n/lm0 Do\nQ"},
  };
  // Placement example: height 0 with a 600 by 400 bitmap keeps 400, the centre is 10 + 150 = 160
  // across and 842 - 20 - 200 = 622 up, since y counts down from the top; width -1 with height 200
  // gives 600 * 200 / 400 = 300.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEPDFBuilder b;
    b.AddPage(595, 842);
    TIEBitmap bitmap(c.bw, c.bh, ie1g);
    b.AddImage(c.w, c.h, c.x, c.y, bitmap, c.rotation, c.alpha, pdfUncompressed);
    EXPECT_EQ(ContentOf(b, 0), c.text);
  }
}

TEST(PdfImage, NamesFollowTheDocumentWideImageCount) {
  TIEPDFBuilder b;
  TIEBitmap bw(4, 4, ie1g);
  auto rgb = MakeColour(4, 4, ctRandom, 1, true);
  b.AddPage(100, 100);
  b.AddImage(0, 0, 0, 0, bw, 0, 1, pdfRLE);
  b.AddImage(0, 0, 0, 0, *rgb, 0, 1, pdfLZW);  // mask lm1 unnamed, image lm2
  b.AddPage(100, 100);
  b.AddImage(0, 0, 0, 0, bw, 0, 1, pdfG4Fax);
  std::string first = ContentOf(b, 0), second = ContentOf(b, 1);
  // Each image is wrapped in its own q ... Q, so two images on the first page give two q.
  EXPECT_EQ(std::count(first.begin(), first.end(), 'q'), 2);
  EXPECT_NE(first.find("/lm0 Do\nQ\nq\n"), std::string::npos);
  EXPECT_NE(first.find("/lm2 Do\nQ"), std::string::npos);
  EXPECT_NE(second.find("/lm3 Do\nQ"), std::string::npos);
  // Image names count every image object in the document, masks included, so the mask takes the
  // number 1 without a name and the next image is lm2.
  EXPECT_EQ(KeysOf(b.XObjectResources()), (std::vector<std::string>{"lm0", "lm2", "lm3"}));
  // Objects: 4, 5 first page; 6 image; 7 mask; 8 image; 9, 10 second page; 11 image.
  EXPECT_EQ(b.Image(0).ObjectNumber, 6);
  EXPECT_EQ(b.Image(1).ObjectNumber, 7);
  EXPECT_EQ(b.Image(3).ObjectNumber, 11);
}

TEST(PdfImage, RefusalsLeaveTheDocumentAsItWas) {
  auto rgb = MakeColour(4, 4, ctRandom, 1, true);
  TIEBitmap empty;
  {
    TIEPDFBuilder b;
    // Adding an image before any page exists throws.
    EXPECT_THROW(b.AddImage(0, 0, 0, 0, *rgb, 0, 1, pdfUncompressed), EIEException);  // no page
  }
  struct Case {
    const char* name;
    TIEBitmap* bitmap;
    TPdfCompression compression;
  } cases[] = {
      {"unknown compression", rgb.get(), static_cast<TPdfCompression>(6)},
      {"empty bitmap", &empty, pdfUncompressed},
      {"empty bitmap as JPEG", &empty, pdfJPEG},
  };
  // For each refused image the object count, image list and page content must stay as they were,
  // so a failure leaves no half-added objects.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEPDFBuilder b;
    b.AddPage(100, 100);
    int objects = b.ObjectCount();
    EXPECT_THROW(b.AddImage(0, 0, 0, 0, *c.bitmap, 0, 1, c.compression), EIEException);
    EXPECT_EQ(b.ObjectCount(), objects);
    EXPECT_EQ(b.ImageCount(), 0);
    EXPECT_EQ(ContentOf(b, 0), "");
  }
  TIEPDFBuilder b;
  TIOParams params;
  bool aborting = false;
  TProgressRecord progress;
  progress.Aborting = &aborting;
  // Fitting an empty bitmap onto a page throws before any page is added.
  EXPECT_THROW(b.AddFittedImagePage(empty, params, progress), EIEException);
  EXPECT_EQ(b.PageCount(), 0);
}

TEST(PdfImage, OtherPixelFormatsGoThroughAnRgbCopy) {
  struct Case {
    const char* name;
    TIEPixelFormat format;
  } cases[] = {{"ie8g", ie8g}, {"ie8p", ie8p}, {"ie16g", ie16g}, {"ieCMYK", ieCMYK}, {"ie32RGB", ie32RGB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap bitmap(5, 2, c.format);
    for (int y = 0; y < 2; ++y)
      for (int64_t i = 0; i < bitmap.RowLen(); ++i) bitmap.Scanline(y)[i] = static_cast<uint8_t>(i * 37 + y);
    if (c.format == ie8p)
      for (int i = 0; i < 256; ++i) bitmap.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    bitmap.AlphaChannel()->Fill(200);
    std::vector<uint8_t> before;
    for (int y = 0; y < 2; ++y) before.insert(before.end(), bitmap.Scanline(y), bitmap.Scanline(y) + bitmap.RowLen());

    TIEBitmap expected(5, 2, ie24RGB);
    // The library's own conversion to 24-bit RGB is the reference the embedded pixels must match.
    IECopyAndConvertFormat(bitmap, expected);

    TIEPDFBuilder b;
    b.AddPage(100, 100);
    b.AddImage(0, 0, 0, 0, bitmap, 0, 1, pdfUncompressed);
    ASSERT_EQ(b.ImageCount(), 2);  // soft mask and image
    std::string want = "stream\n";
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 5; ++x) {
        const uint8_t* p = expected.Scanline(y) + 3 * x;
        want += static_cast<char>(p[2]), want += static_cast<char>(p[1]), want += static_cast<char>(p[0]);
      }
    // Image 0 is the soft mask made from the alpha filled with 200, so the converted pixels are in
    // image 1, in red, green, blue order.
    EXPECT_NE(TextOf(b.Image(1)).find(want + "\nendstream"), std::string::npos);
    EXPECT_EQ(ValueText(*b.Image(1).Dictionary, "ColorSpace"), "/DeviceRGB");

    // Embedding works on a copy: the caller's format, pixel bytes and alpha channel are unchanged
    // afterwards.
    EXPECT_EQ(bitmap.PixelFormat(), c.format);
    std::vector<uint8_t> after;
    for (int y = 0; y < 2; ++y) after.insert(after.end(), bitmap.Scanline(y), bitmap.Scanline(y) + bitmap.RowLen());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(bitmap.HasAlphaChannel());
  }
}

TEST(PdfImage, FittedPage) {
  struct Case {
    const char* name;
    int32_t paperW, paperH, margin;
    int bw, bh;
    std::string mediaBox, content;
  } cases[] = {
      {"A4, wide picture", 595, 842, 0, 1000, 500, "[0 0 595 842 ]",
       "\nq\n1. 0. 0. 1. 297.50 693.50 cm\n595.00 0. 0. 297.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
      {"A4 with margin, small picture grows", 595, 842, 21, 10, 20, "[0 0 595 842 ]",
       "\nq\n1. 0. 0. 1. 221.00 421.00 cm\n400.00 0. 0. 800.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
      {"page from the picture", 0, 842, 10, 100, 50, "[0 0 120 70 ]",
       "\nq\n1. 0. 0. 1. 60.00 35.00 cm\n100.00 0. 0. 50.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
      {"margins wider than the page", 100, 100, 60, 10, 10, "[0 0 100 100 ]",
       "\nq\n1. 0. 0. 1. 60.50 39.50 cm\n1.00 0. 0. 1.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"},
  };
  // Fitting example: on A4 a 1000 by 500 picture fills the 595 width with height 297, centred at
  // 842 - 148.5 = 693.5; with margin 21 the 10 by 20 picture scales by 40 to 400 by 800, its
  // centre at 21 + 200 across and 842 - 21 - 400 up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEPDFBuilder b;
    TIOParams params;
    params.PdfPaperWidth = c.paperW, params.PdfPaperHeight = c.paperH, params.PdfMargin = c.margin;
    bool aborting = false;
    TProgressRecord progress;
    progress.Aborting = &aborting;
    TIEBitmap bitmap(c.bw, c.bh, ie1g);
    // The return value is the index of the new page; a paper width of 0 sizes the page to the
    // picture plus two margins, here 120 by 70.
    EXPECT_EQ(b.AddFittedImagePage(bitmap, params, progress), 0);
    EXPECT_EQ(ValueText(b.Page(0), "MediaBox"), c.mediaBox);
    EXPECT_EQ(ContentOf(b, 0), c.content);
  }
}

// ---------------------------------------------------------------------------
// Round trips through pdfimages

struct TRoundTripImage {
  std::string name;
  std::unique_ptr<TIEBitmap> bitmap;
};

// Embeds every image on its own page with the compression, saves, checks the
// file with qpdf and compares what pdfimages extracts with the bitmaps.
void RoundTrip(TPdfCompression compression, std::vector<TRoundTripImage>& images, const char* expectedEncoding) {
  TempDir dir;
  const std::string pdf = dir.File("out.pdf");
  {
    TIEPDFBuilder b;
    for (TRoundTripImage& im : images) {
      b.AddPage(612, 792);
      b.AddImage(0, 0, 0, 0, *im.bitmap, 0, 1, compression);
    }
    // A date of 0 stands for the Unix time 0 seen earlier.
    b.SaveToFile(pdf, "round trip", "", "", "", "", "", 0);
  }
  EXPECT_EQ(testsupport::QpdfProblems(pdf), "");

  // The listing is read before extraction; its order matches the numbered files pdfimages writes.
  std::vector<TListed> listed = ListImages(pdf);
  ASSERT_EQ(RunCommand("pdfimages " + Quote(pdf) + " " + Quote(dir.File("x"))).exitCode, 0);
  size_t n = 0;
  for (TRoundTripImage& im : images) {
    SCOPED_TRACE(im.name);
    TIEBitmap& b = *im.bitmap;
    char file[64];
    // Reads the next extracted file, which may be x-NNN.pbm, .pgm or .ppm, checks its listed type,
    // and advances n, which runs over every image in the document, masks included.
    auto next = [&](const char* type) -> TPnm {
      TPnm pnm;
      EXPECT_LT(n, listed.size());
      if (n < listed.size()) {
        EXPECT_EQ(listed[n].type, type);
      }
      const char* exts[] = {"pbm", "pgm", "ppm"};
      for (const char* ext : exts) {
        std::snprintf(file, sizeof file, "x-%03zu.%s", n, ext);
        if (ReadPnm(dir.File(file), pnm)) break;
      }
      ++n;
      return pnm;
    };
    const bool colour = b.PixelFormat() != ie1g;
    // The encoding is read before next() advances n, so it belongs to this image and not to its
    // mask.
    const std::string encoding = listed.size() > n ? listed[n].encoding : "";
    TPnm pnm = next("image");
    if (!colour) {
      EXPECT_EQ(encoding, expectedEncoding);
      // Without a soft mask, what is transparent shows the paper.
      TIEBitmap expected;
      expected.Assign(&b);
      // A pixel with alpha below 128 is expected white; the rest keep their bits.
      if (TIEBitmap* a = expected.AlphaChannelOrNull())
        for (int y = 0; y < expected.Height(); ++y)
          for (int x = 0; x < expected.Width(); ++x)
            if (a->Scanline(y)[x] < 128) SetBit(expected, x, y, true);
      EXPECT_EQ(CompareBlackAndWhite(expected, pnm), "");
    } else if (compression == pdfJPEG) {
      EXPECT_EQ(encoding, "jpeg");
      // The JPEG holds the colours themselves (the soft mask blends), with
      // the pixels nobody sees white.
      TIEBitmap expected;
      expected.Assign(&b);
      if (TIEBitmap* a = expected.AlphaChannelOrNull())
        for (int y = 0; y < expected.Height(); ++y)
          for (int x = 0; x < expected.Width(); ++x)
            if (a->Scanline(y)[x] == 0) std::memset(expected.Scanline(y) + 3 * x, 255, 3);
      expected.RemoveAlphaChannel();
      double psnr = PsnrAgainst(expected, pnm, false);
      std::printf("[ PSNR     ] %s: %.2f dB\n", im.name.c_str(), psnr);
      // Synthetic photos must reach 32 dB; random and text content, which JPEG handles poorly,
      // need only 10.
      EXPECT_GE(psnr, im.name.find("photo") != std::string::npos ? 32.0 : 10.0);
    } else {
      EXPECT_EQ(encoding, "image");
      EXPECT_EQ(CompareColour(b, pnm), "");
    }
    // Colour with alpha is followed by its soft mask, which must equal the alpha exactly.
    if (colour && b.HasAlphaChannel()) {
      TPnm mask = next("smask");
      EXPECT_EQ(CompareGray(*b.AlphaChannel(), mask), "");
    }
  }
  // Every listed image must have been checked, so no extra images may appear.
  EXPECT_EQ(n, listed.size());
}

std::vector<TRoundTripImage> BlackAndWhiteSet() {
  std::vector<TRoundTripImage> set;
  unsigned seed = 1;
  // Widths of 7, 8 and 9 cross a byte edge and the larger ones give long rows; the seed grows for
  // every image, so no two are alike.
  for (int w : {1, 7, 8, 9, 33, 1728, 1729, 2481, 5200})
    for (int h : {1, 2, 29})
      for (TContent c : {ctRandom, ctText}) {
        std::string name = "bw " + std::to_string(w) + "x" + std::to_string(h) + (c == ctRandom ? " random" : " text");
        set.push_back({name, MakeBlackAndWhite(w, h, c, seed++)});
      }
  // Uniform pages and runs longer than the largest make-up code.
  auto white = std::make_unique<TIEBitmap>(2600, 3, ie1g);
  white->Fill(1);
  set.push_back({"bw all white", std::move(white)});
  auto black = std::make_unique<TIEBitmap>(2600, 3, ie1g);
  black->Fill(0);
  set.push_back({"bw all black", std::move(black)});
  auto split = std::make_unique<TIEBitmap>(5200, 2, ie1g);
  split->Fill(1);
  // Row 0 is all white; row 1 is white for 2561 pixels and then black to the end.
  for (int x = 2561; x < 5200; ++x) SetBit(*split, x, 1, false);
  set.push_back({"bw 2561 white then black", std::move(split)});
  // An alpha channel on a black-and-white bitmap gives no soft mask: its
  // transparent part turns white, the rest stays.
  auto withAlpha = MakeBlackAndWhite(40, 10, ctText, 99);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 40; ++x) withAlpha->AlphaChannel()->Scanline(y)[x] = x < 20 ? 127 : 128;
  set.push_back({"bw with alpha", std::move(withAlpha)});
  return set;
}

std::vector<TRoundTripImage> ColourSet() {
  std::vector<TRoundTripImage> set;
  unsigned seed = 1000;
  for (int w : {1, 7, 8, 9, 33, 1728, 1729, 2481})
    for (int h : {1, 17})
      for (TContent c : {ctRandom, ctText}) {
        // Alpha goes to the images with even seeds, so they alternate with and without a mask.
        bool alpha = (seed % 2) == 0;
        std::string name = "colour " + std::to_string(w) + "x" + std::to_string(h) +
                           (c == ctRandom ? " random" : " text") + (alpha ? " alpha" : "");
        set.push_back({name, MakeColour(w, h, c, seed++, alpha)});
      }
  // More data than the builder keeps in memory before parking it.
  set.push_back({"colour 1200x1200 random alpha", MakeColour(1200, 1200, ctRandom, 77, true)});
  return set;
}

TEST(PdfImageRoundTrip, BlackAndWhiteEveryLosslessCompression) {
  if (!HaveOracles()) GTEST_SKIP() << "pdfimages or qpdf missing";
  struct Case {
    const char* name;
    TPdfCompression compression;
    const char* encoding;
  } cases[] = {{"uncompressed", pdfUncompressed, "image"}, {"run-length", pdfRLE, "image"},
               {"group 4", pdfG4Fax, "ccitt"},             {"group 3", pdfG3Fax2D, "ccitt"},
               {"JPEG request", pdfJPEG, "ccitt"},          {"LZW", pdfLZW, "image"}};
  std::vector<TRoundTripImage> set = BlackAndWhiteSet();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTrip(c.compression, set, c.encoding);
  }
}

TEST(PdfImageRoundTrip, ColourEveryCompression) {
  if (!HaveOracles()) GTEST_SKIP() << "pdfimages or qpdf missing";
  std::vector<TRoundTripImage> set = ColourSet();
  // Colour run-length and fax requests carry no filter, so pdfimages lists them the same way as
  // uncompressed and LZW.
  for (TPdfCompression c : {pdfUncompressed, pdfRLE, pdfG4Fax, pdfG3Fax2D, pdfLZW}) {
    SCOPED_TRACE(static_cast<int>(c));
    RoundTrip(c, set, "image");
  }
}

TEST(PdfImageRoundTrip, JpegWithinCodecError) {
  if (!HaveOracles()) GTEST_SKIP() << "pdfimages or qpdf missing";
  std::vector<TRoundTripImage> set;
  set.push_back({"photo 640x480", MakeColour(640, 480, ctPhoto, 5, false)});
  set.push_back({"photo 333x77 alpha", MakeColour(333, 77, ctPhoto, 6, true)});
  set.push_back({"photo 1x1", MakeColour(1, 1, ctPhoto, 7, false)});
  set.push_back({"random 17x9", MakeColour(17, 9, ctRandom, 8, false)});
  RoundTrip(pdfJPEG, set, "jpeg");
}

TEST(PdfImageRoundTrip, CmykJpegRendersInItsColours) {
  if (!testsupport::HaveTool("pdftoppm") || !testsupport::HaveTool("qpdf")) GTEST_SKIP() << "pdftoppm or qpdf missing";
  TempDir dir;
  const std::string pdf = dir.File("cmyk.pdf");
  TIEBitmap picture(64, 32, ie24RGB);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = picture.Scanline(y) + 3 * x;
      p[0] = x < 32 ? 0 : 255, p[1] = 0, p[2] = x < 32 ? 255 : 0;  // red, then blue
    }
  {
    TIEPDFBuilder b;
    b.AddPage(64, 32);
    TIOParams params;
    params.PdfCompression = pdfJPEG;
    params.JpegColorSpace = 3;
    params.JpegQuality = 95;
    bool aborting = false;
    TProgressRecord progress;
    progress.Aborting = &aborting;
    b.PlaceImage(64, 32, 0, 0, picture, 0, 1, params, progress);
    b.SaveToFile(pdf, "", "", "", "", "", "", 0);
  }
  EXPECT_EQ(testsupport::QpdfProblems(pdf), "");
  ASSERT_EQ(RunCommand("pdftoppm -r 72 " + Quote(pdf) + " " + Quote(dir.File("r"))).exitCode, 0);
  TPnm pnm;
  // pdftoppm may number a single page with one or two digits, so either name is accepted.
  ASSERT_TRUE(ReadPnm(dir.File("r-1.ppm"), pnm) || ReadPnm(dir.File("r-01.ppm"), pnm));
  ASSERT_EQ(pnm.width, 64);
  // Device CMYK is not sRGB: only the hue is checked. Read without the
  // inversion, both halves would come out black.
  EXPECT_GT(PnmSample(pnm, 16, 16, 0), PnmSample(pnm, 16, 16, 2) + 80) << "red half";
  EXPECT_GT(PnmSample(pnm, 16, 16, 0), PnmSample(pnm, 16, 16, 1) + 80) << "red half";
  EXPECT_GT(PnmSample(pnm, 48, 16, 2), PnmSample(pnm, 48, 16, 0) + 80) << "blue half";
  EXPECT_GT(PnmSample(pnm, 48, 16, 2), PnmSample(pnm, 48, 16, 1) + 80) << "blue half";
}

// A viewer blends the image through its soft mask once: what it shows is the
// picture composited on white, whatever the compression.
TEST(PdfImageRoundTrip, TransparencyRendersAsThePictureOnWhite) {
  if (!testsupport::HaveTool("pdftoppm") || !testsupport::HaveTool("qpdf")) GTEST_SKIP() << "pdftoppm or qpdf missing";
  struct {
    const char* name;
    TPdfCompression compression;
    int tolerance;
  } cases[] = {{"uncompressed", pdfUncompressed, 1}, {"lzw", pdfLZW, 1}, {"jpeg", pdfJPEG, 4}};
  // Red at half coverage, then blue that nobody sees.
  TIEBitmap picture(64, 32, ie24RGB);
  TIEBitmap* a = picture.AlphaChannel();
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = picture.Scanline(y) + 3 * x;
      p[0] = x < 32 ? 0 : 255, p[1] = 0, p[2] = x < 32 ? 255 : 0;
      a->Scanline(y)[x] = x < 32 ? 128 : 0;
    }
  // For the red half each channel is 255 - (255 - c) x 128 / 255, so blue and green at 0 come out
  // as 127; the hidden half shows white.
  const int onWhite[2][3] = {{255, 127, 127}, {255, 255, 255}};  // 255 - (255 - c) x 128 / 255
  for (const auto& c : cases) {
    TempDir dir;
    const std::string pdf = dir.File("t.pdf");
    {
      TIEPDFBuilder b;
      b.AddPage(64, 32);
      b.AddImage(64, 32, 0, 0, picture, 0, 1, c.compression);
      b.SaveToFile(pdf, "", "", "", "", "", "", 0);
    }
    EXPECT_EQ(testsupport::QpdfProblems(pdf), "") << c.name;
    ASSERT_EQ(RunCommand("pdftoppm -r 72 -singlefile " + Quote(pdf) + " " + Quote(dir.File("r"))).exitCode, 0);
    TPnm pnm;
    ASSERT_TRUE(ReadPnm(dir.File("r.ppm"), pnm)) << c.name;
    ASSERT_EQ(pnm.width, 64);
    for (int half = 0; half < 2; ++half)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(PnmSample(pnm, 16 + 32 * half, 16, k), onWhite[half][k], c.tolerance)
            << c.name << (half ? ", hidden half" : ", half-covered half") << ", component " << k;
  }
}

TEST(PdfImageRoundTrip, GrayJpegIsDeclaredGray) {
  if (!HaveOracles()) GTEST_SKIP() << "pdfimages or qpdf missing";
  TempDir dir;
  const std::string pdf = dir.File("gray.pdf");
  auto photo = MakeColour(200, 100, ctPhoto, 3, false);
  {
    TIEPDFBuilder b;
    b.AddPage(200, 100);
    TIOParams params;
    params.PdfCompression = pdfJPEG;
    params.JpegColorSpace = 1;
    bool aborting = false;
    TProgressRecord progress;
    progress.Aborting = &aborting;
    b.PlaceImage(0, 0, 0, 0, *photo, 0, 1, params, progress);
    // With this JPEG colour space setting the image is declared gray, not RGB.
    EXPECT_EQ(ValueText(*b.Image(0).Dictionary, "ColorSpace"), "/DeviceGray");
    b.SaveToFile(pdf, "", "", "", "", "", "", 0);
  }
  EXPECT_EQ(testsupport::QpdfProblems(pdf), "");
  ASSERT_EQ(RunCommand("pdfimages " + Quote(pdf) + " " + Quote(dir.File("x"))).exitCode, 0);
  TPnm pnm;
  ASSERT_TRUE(ReadPnm(dir.File("x-000.pgm"), pnm) || ReadPnm(dir.File("x-000.ppm"), pnm));
  // The extracted gray must be within 32 dB of the photo's luminance, the value a gray JPEG holds.
  double psnr = PsnrAgainst(*photo, pnm, true);
  std::printf("[ PSNR     ] gray photo: %.2f dB\n", psnr);
  EXPECT_GE(psnr, 32.0);
}

}  // namespace
