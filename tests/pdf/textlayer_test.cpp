// The invisible text layer: words laid with AddInvisibleText come back from
// PDF readers with their text and where they were laid, and show nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "iepdf.h"
#include "pdftextlayer.h"
#include "testsupport.h"

using namespace testsupport;

namespace {

// Every test saves the same way, with the remaining SaveToFile arguments empty or zero, so two
// builders saved here differ only in what was put on their pages.
void Save(TIEPDFBuilder& b, const std::string& path) { b.SaveToFile(path, "", "", "", "", "", "", 0); }

// Reads four bytes from at onward as one big-endian number; for example, the bytes 00 01 00 00
// give 0x00010000. The caller must make sure that at + 4 does not pass the end of s.
uint32_t Be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<uint8_t>(s[at + k]);
  return v;
}

// Each byte of an ill-formed sequence becomes its own U+FFFD. So the three-byte surrogate gives
// three replacements, the four bytes past U+10FFFF give four, and the cut-short tail gives two
// after the good "x".
TEST(TextLayer, DecodesUtf8WithReplacementForInvalidBytes) {
  struct Case {
    const char* utf8;
    std::u32string expected;
  } cases[] = {
      {"abc", U"abc"},
      {"w\xC3\xB6rld", U"w\u00F6rld"},
      {"\xE6\x90\x9C\xE7\xB4\xA2", U"\u641C\u7D22"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},          // overlong slash
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"x\xE6\x90", U"x\uFFFD\uFFFD"},        // cut short
  };
  // Streaming the input after a failed check names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(IEDecodeUtf8(c.utf8), c.expected) << c.utf8;
}

// Walks the sfnt table directory: the version at byte 0, the table count at bytes 4 and 5, then
// one 16-byte entry per table from byte 12, each holding tag, checksum, offset and length.
TEST(TextLayer, FontProgramHasAValidTableDirectory) {
  const std::string font = IEGlyphLessFontProgram();
  ASSERT_GE(font.size(), 12u);
  EXPECT_EQ(Be32(font, 0), 0x00010000u);
  const uint32_t tables = static_cast<uint8_t>(font[4]) << 8 | static_cast<uint8_t>(font[5]);
  ASSERT_GE(font.size(), 12 + 16 * tables);
  // Sums the data as big-endian 32-bit words and pads the last word with zeros, letting uint32_t
  // wrap. For a length of 5, the fifth byte lands in the top eight bits of the second word.
  auto checksum = [](const std::string& s, size_t at, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 4)
      for (size_t k = 0; k < 4; ++k)
        sum += static_cast<uint32_t>(i + k < length ? static_cast<uint8_t>(s[at + i + k]) : 0) << (24 - 8 * k);
    return sum;
  };
  std::string previous;
  uint32_t glyphs = 0;
  for (uint32_t t = 0; t < tables; ++t) {
    const size_t entry = 12 + 16 * t;
    const std::string tag = font.substr(entry, 4);
    const uint32_t offset = Be32(font, entry + 8), length = Be32(font, entry + 12);
    // The first tag always passes because previous starts empty; after that, tags must rise in
    // byte order.
    EXPECT_LT(previous, tag) << "tables must be sorted";
    previous = tag;
    // Adding in 64 bits keeps a huge offset plus length from wrapping round and slipping past the
    // bound.
    ASSERT_LE(uint64_t(offset) + length, font.size()) << tag;
    EXPECT_EQ(offset % 4, 0u) << tag;
    // The stored checksum for head is taken with its checkSumAdjustment field as zero, so summing
    // the table as written would not match it.
    if (tag != "head") {
      EXPECT_EQ(checksum(font, offset, length), Be32(font, entry + 4)) << tag;
    }
    // maxp keeps numGlyphs as a big-endian 16-bit value at bytes 4 and 5 of the table.
    if (tag == "maxp") glyphs = static_cast<uint8_t>(font[offset + 4]) << 8 | static_cast<uint8_t>(font[offset + 5]);
  }
  EXPECT_EQ(glyphs, 2u);
  // With checkSumAdjustment set correctly, the whole file sums to 0xB1B0AFBA.
  EXPECT_EQ(checksum(font, 0, font.size()), 0xB1B0AFBAu) << "whole-font checksum";
}

// fontTools, reading every table with checksums enforced, sees two empty
// glyphs half an em wide.
TEST(TextLayerOracle, FontToolsReadsTheFontProgram) {
  if (RunCommand("/usr/bin/python3 -c 'import fontTools.ttLib'").exitCode != 0) GTEST_SKIP() << "python3-fonttools missing";
  TempDir dir;
  const std::string font = IEGlyphLessFontProgram();
  WriteFileBytes(dir.File("glyphless.ttf"), font.data(), font.size());
  // checkChecksums=2 makes fontTools raise on any checksum mismatch, and indexing each tag forces
  // every table to be parsed. The script then prints glyph count, units per em, advances, contour
  // counts and usWinAscent.
  const CommandResult r = RunCommand(
      "/usr/bin/python3 -c 'import sys; from fontTools.ttLib import TTFont\n"
      "f = TTFont(sys.argv[1], checkChecksums=2)\n"
      "for tag in f.keys(): f[tag]\n"
      "order = f.getGlyphOrder()\n"
      "glyf = f[\"glyf\"]\n"
      "print(len(order), f[\"head\"].unitsPerEm, [f[\"hmtx\"][g][0] for g in order],"
      " [glyf[g].numberOfContours for g in order], f[\"OS/2\"].usWinAscent)' " +
      Quote(dir.File("glyphless.ttf")));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "2 1000 [500, 500] [0, 0] 1000\n");
}

// Words in several scripts come back from pdftotext with their text and, to
// a few hundredths of a point, the bands they were laid over; the page looks the
// same as without them.
TEST(TextLayerOracle, ReadersFindTheWordsWhereTheyWereLaid) {
  if (!HaveTool("pdftotext") || !HaveTool("pdftoppm") || !HaveTool("qpdf")) GTEST_SKIP() << "poppler or qpdf missing";
  TempDir dir;
  // Each word gives its text, x, the band's lower edge y (y down, as pdftotext reports), width,
  // height and angle. The &<x> checks that markup characters survive the XML escaping in
  // pdftotext's output.
  const std::vector<TIEPDFTextLine> lines = {
      {{"Hello", 50, 100, 80, 20, 0}, {"w\xC3\xB6rld&<x>", 140, 100, 90, 20, 0}},
      {{"\xE6\x90\x9C\xE7\xB4\xA2\xE6\x96\x87\xE6\xA1\xA3", 50, 140, 60, 15.5, 0},
       {"\xF0\x9F\x98\x80smile", 120, 140, 70, 15.5, 0}},
  };
  TIEPDFBuilder plain, layered;
  // Both pages get the same line, so the renders below can differ only through the text layer.
  for (TIEPDFBuilder* b : {&plain, &layered}) {
    b->AddPage(300, 200);
    b->DrawPolyline(std::vector<TIEDPoint>{{10, 10}, {290, 190}}, 1, 0, 2, 1, 0, false, 0, 1);
  }
  layered.AddInvisibleText(lines);
  Save(plain, dir.File("plain.pdf"));
  Save(layered, dir.File("layered.pdf"));
  EXPECT_EQ(QpdfProblems(dir.File("layered.pdf")), "");

  const std::vector<PdfWord> words = PdfWords(dir.File("layered.pdf"));
  ASSERT_EQ(words.size(), 4u);
  for (size_t i = 0; i < words.size(); ++i) {
    const TIEPDFTextWord& laid = lines[i / 2][i % 2];
    SCOPED_TRACE(laid.Text);
    EXPECT_EQ(words[i].Text, laid.Text);
    EXPECT_NEAR(words[i].XMin, laid.X, 0.01);
    EXPECT_NEAR(words[i].XMax, laid.X + laid.Width, 0.01);
    EXPECT_NEAR(words[i].YMin, laid.Y - laid.Height, 0.01);
    EXPECT_NEAR(words[i].YMax, laid.Y, 0.05);
  }
  const std::string fonts = RunCommand("pdffonts " + Quote(dir.File("layered.pdf"))).output;
  EXPECT_NE(fonts.find("GlyphLessFont"), std::string::npos) << fonts;
  // This row of pdffonts output means: CID TrueType type, Identity-H encoding, embedded, not
  // subset, with a Unicode map.
  EXPECT_NE(fonts.find("CID TrueType      Identity-H       yes no  yes"), std::string::npos) << fonts;

  std::string complaints;
  const std::vector<uint8_t> shown = RenderGrey(dir.File("layered.pdf"), 100, complaints);
  EXPECT_EQ(complaints, "");
  EXPECT_FALSE(shown.empty());
  // A byte-for-byte equal render shows the text draws nothing; the second call overwrites
  // complaints.
  EXPECT_EQ(shown, RenderGrey(dir.File("plain.pdf"), 100, complaints));
}

TEST(TextLayerOracle, SkewedWordsKeepTheirText) {
  if (!HaveTool("pdftotext")) GTEST_SKIP() << "pdftotext missing";
  TempDir dir;
  TIEPDFBuilder b;
  b.AddPage(300, 300);
  const double angle = 2.0, rad = angle * M_PI / 180;
  // The second word starts 90 points along from the first. On a 2 degree baseline it must sit 90 ×
  // sin(2°) ≈ 3.14 points higher, which in y-down terms means a smaller y.
  const std::vector<TIEPDFTextLine> lines = {{{"skewed", 100, 200, 80, 16, angle}, {"line", 190, 200 - 90 * std::sin(rad), 40, 16, angle}}};
  b.AddInvisibleText(lines);
  Save(b, dir.File("t.pdf"));
  EXPECT_EQ(QpdfProblems(dir.File("t.pdf")), "");
  const std::vector<PdfWord> words = PdfWords(dir.File("t.pdf"));
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].Text, "skewed");
  EXPECT_EQ(words[1].Text, "line");
  // Readers box a slightly turned word as if it were level, give or take
  // the rise of its far end (width x sin(angle), here 2.8 points).
  EXPECT_NEAR(words[0].XMin, 100, 1.5);
  // 80 × cos(2°) ≈ 79.95, so the level box is barely narrower than the laid width.
  EXPECT_NEAR(words[0].XMax, 100 + 80 * std::cos(rad), 1.5);
  EXPECT_NEAR(words[0].YMin, 200 - 16, 3);
  EXPECT_NEAR(words[0].YMax, 200, 3);
  // Both words must come out on one text line, so the second word's raised start was taken as the
  // same line.
  EXPECT_EQ(RunCommand("pdftotext " + Quote(dir.File("t.pdf")) + " - | head -1").output, "skewed line\n");
}

// Words without text or without a band leave the document as it was: no
// font, no content.
TEST(TextLayer, NothingToLayLeavesThePageAlone) {
  TIEPDFBuilder b;
  b.AddPage(100, 100);
  const int objects = b.ObjectCount();
  const std::vector<TIEPDFTextLine> lines = {
      {}, {{"", 1, 50, 10, 10, 0}, {"x", 1, 50, 10, 0, 0}, {"x", 1, 50, 0, 10, 0}, {"x", NAN, 50, 10, 10, 0}}};
  b.AddInvisibleText(lines);
  b.AddInvisibleText({});
  EXPECT_EQ(b.ObjectCount(), objects);
  EXPECT_EQ(b.Content(0).DataSize(), 0);
  EXPECT_EQ(b.FontResources().Count(), 0);
}

TEST(TextLayer, NeedsAPage) {
  TIEPDFBuilder b;
  const std::vector<TIEPDFTextLine> lines = {{{"x", 1, 50, 10, 10, 0}}};
  EXPECT_ANY_THROW(b.AddInvisibleText(lines));
}

// One font serves every page; a character keeps its code from page to page.
TEST(TextLayer, OneFontForTheWholeDocument) {
  TIEPDFBuilder b;
  // Distinct characters take codes in order of first use, so "abca" becomes 1, 2, 3, 1. Tj then
  // shows this as four two-byte codes.
  const std::vector<TIEPDFTextLine> lines = {{{"abca", 10, 50, 40, 10, 0}}};
  b.AddPage(100, 100);
  b.AddInvisibleText(lines);
  const int objects = b.ObjectCount();
  b.AddPage(100, 100);
  b.AddInvisibleText(lines);
  // The second call adds no font objects, only the page and its content stream.
  EXPECT_EQ(b.ObjectCount(), objects + 2) << "only the second page and its content";
  EXPECT_EQ(b.FontResources().Count(), 1);
  for (int page = 0; page < 2; ++page) {
    const auto& data = b.Content(page).Data;
    const std::string content(data.begin(), data.end());
    EXPECT_NE(content.find("<0001000200030001> Tj"), std::string::npos) << content;
    // Text rendering mode 3 neither fills nor strokes the glyphs.
    EXPECT_NE(content.find("3 Tr"), std::string::npos);
  }
}

// Past 65534 distinct characters the rest share one code; the document
// stays sound and the first characters read back.
TEST(TextLayerOracle, MoreCharactersThanCodes) {
  if (!HaveTool("pdftotext")) GTEST_SKIP() << "pdftotext missing";
  TempDir dir;
  std::u32string all;
  // 0x5200 + 0xB000 = 66048 distinct characters, more than the 65534 codes available. The first
  // word's two characters are laid before them, so they take the earliest codes.
  for (char32_t c = 0x4E00; c < 0x4E00 + 0x5200; ++c) all += c;       // ideographs
  for (char32_t c = 0x20000; c < 0x20000 + 0xB000; ++c) all += c;     // and beyond the BMP
  // Words of 256 characters, so that the reader's layout stays quick.
  std::vector<TIEPDFTextLine> lines = {{{"\xE4\xB8\x80\xE4\xB8\x81", 10, 50, 40, 10, 0}}, {}};
  std::string utf8;
  for (size_t k = 0; k < all.size(); ++k) {
    const char32_t c = all[k];
    // Every BMP character here is at least U+0800, so three bytes suffice; the others need four.
    if (c < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
    } else {
      utf8 += static_cast<char>(0xF0 | (c >> 18));
      utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    }
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
    // The words are cut every 256 characters and at the end: 66048 / 256 gives exactly 258 words.
    if (k % 256 == 255 || k + 1 == all.size()) {
      lines[1].push_back({utf8, 10, 90, 580, 1, 0});
      utf8.clear();
    }
  }
  TIEPDFBuilder b;
  b.AddPage(600, 100);
  b.AddInvisibleText(lines);
  Save(b, dir.File("many.pdf"));
  EXPECT_EQ(QpdfProblems(dir.File("many.pdf")), "");
  const std::vector<PdfWord> words = PdfWords(dir.File("many.pdf"));
  ASSERT_FALSE(words.empty());
  // The characters laid first must still read back exactly, even though the later ones overflowed.
  EXPECT_EQ(words[0].Text, "\xE4\xB8\x80\xE4\xB8\x81");
}

}  // namespace
