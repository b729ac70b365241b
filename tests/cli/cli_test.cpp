// velmora-cli end to end, judged by qpdf, poppler and the exit status.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "pagegeom.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::Quote;
using testsupport::ReadFileBytes;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// The program under test, run through the shell by Cli below.
const std::string kCli = VELMORA_CLI;

struct TColor {
  uint8_t r, g, b;
};
using TPixelFn = std::function<TColor(int x, int y)>;

using testsupport::Put16;
using testsupport::Put32;

// A bottom-up BMP of 24 bits, or of 1 bit (black where the colour is dark).
void WriteBmp(const std::string& path, int w, int h, const TPixelFn& px, int bits = 24) {
  // Each BMP row is padded to a multiple of 4 bytes: for w = 700 at 24 bits, (16800 + 31) / 32 * 4
  // = 2100 bytes; for w = 300 at 1 bit, (300 + 31) / 32 * 4 = 40 bytes, which holds 37.5 bytes of
  // pixels.
  const uint32_t row = ((uint32_t(w) * bits + 31) / 32) * 4;
  const uint32_t paletteBytes = bits == 1 ? 8 : 0;
  std::vector<uint8_t> v = {'B', 'M'};
  // The file size is the 14-byte file header plus the 40-byte info header (54), the palette, and
  // every padded row.
  Put32(v, 54 + paletteBytes + row * h);
  Put32(v, 0);
  Put32(v, 54 + paletteBytes);
  Put32(v, 40);
  Put32(v, w);
  Put32(v, h);
  Put16(v, 1);
  Put16(v, bits);
  Put32(v, 0);
  Put32(v, row * h);
  Put32(v, 2835);
  Put32(v, 2835);
  // A 1-bit picture declares two palette colours, the 8 bytes appended below: index 0 black, index
  // 1 white.
  Put32(v, bits == 1 ? 2 : 0);
  Put32(v, 0);
  if (bits == 1) v.insert(v.end(), {0, 0, 0, 0, 255, 255, 255, 0});
  // BMP rows are stored bottom-up, so the last picture row is written first.
  for (int y = h - 1; y >= 0; --y) {
    std::vector<uint8_t> r(row, 0);
    for (int x = 0; x < w; ++x) {
      TColor c = px(x, y);
      if (bits == 1) {
        // A bit is set, giving palette index 1 (white), when the sum of the three channels is
        // above 3 * 128; darker pixels stay black.
        if (c.r + c.g + c.b > 3 * 128) r[x / 8] |= uint8_t(0x80 >> (x % 8));
      } else {
        // 24-bit BMP pixels are stored blue, green, red.
        r[x * 3] = c.b;
        r[x * 3 + 1] = c.g;
        r[x * 3 + 2] = c.r;
      }
    }
    v.insert(v.end(), r.begin(), r.end());
  }
  WriteFileBytes(path, v);
}

// A JPEG made by cjpeg from a hand-written PPM; with an orientation, an APP1
// EXIF segment carrying it is put after the JFIF segment.
void WriteJpeg(const TempDir& dir, const std::string& name, int w, int h, const TPixelFn& px,
               int orientation = 0) {
  // A binary PPM header, e.g. "P6\n640 480\n255\n", followed by raw RGB bytes in rows from the
  // top.
  std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> ppm(header.begin(), header.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      TColor c = px(x, y);
      ppm.insert(ppm.end(), {c.r, c.g, c.b});
    }
  WriteFileBytes(dir.File(name + ".ppm"), ppm);
  // The shell redirects cjpeg's output into the JPEG file; a failing encoder stops the test here.
  ASSERT_EQ(RunCommand("cjpeg -quality 90 " + Quote(dir.File(name + ".ppm")) + " > " + Quote(dir.File(name))).exitCode,
            0);
  fs::remove(dir.File(name + ".ppm"));
  if (!orientation) return;
  std::vector<uint8_t> jpg = ReadFileBytes(dir.File(name));
  // The orientation is only inserted into a file that starts with SOI and an APP0 segment, as
  // cjpeg writes it.
  ASSERT_TRUE(jpg.size() > 6 && jpg[0] == 0xFF && jpg[1] == 0xD8 && jpg[2] == 0xFF && jpg[3] == 0xE0);
  // The APP0 length is big-endian and counts its own two bytes but not the marker, so at is the
  // offset just past the segment, e.g. 4 + 16 = 20.
  size_t at = 4 + (size_t(jpg[4]) << 8 | jpg[5]);
  std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 36, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                               0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(orientation), 0, 0, 0, 0, 0, 0, 0, 0};
  // The segment's length field must agree with these bytes, so the count is checked.
  ASSERT_EQ(app1.size(), 38u);
  jpg.insert(jpg.begin() + static_cast<long>(at), app1.begin(), app1.end());
  WriteFileBytes(dir.File(name), jpg);
}

// Channels wrap as uint8_t, e.g. x = 40 gives red 280 - 256 = 24, so the picture has fine detail
// over its whole width.
TColor Scene(int x, int y) { return {uint8_t(x * 7), uint8_t(y * 5), uint8_t((x ^ y) & 0xFF)}; }
TColor Stripes(int x, int y) {
  // A checkerboard of 9-by-7 pixel cells, pure black or pure white, which the 1-bit BMP keeps
  // exactly.
  return (x / 9 + y / 7) % 2 ? TColor{255, 255, 255} : TColor{0, 0, 0};
}

CommandResult Cli(const std::string& args) { return RunCommand(Quote(kCli) + " " + args); }

struct TImageRow {
  int page = 0, width = 0, height = 0;
  std::string color, enc;
};

// Skips the two header lines of pdfimages -list and reads page, size, colour and encoding from
// each row; a line that does not parse into all nine columns is dropped.
std::vector<TImageRow> ListImages(const std::string& pdf) {
  CommandResult r = RunCommand("pdfimages -list " + Quote(pdf));
  std::vector<TImageRow> rows;
  std::istringstream in(r.output);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    if (++lineNo <= 2) continue;  // header and rule
    std::istringstream f(line);
    TImageRow row;
    std::string num, type, comp, bpc;
    f >> row.page >> num >> type >> row.width >> row.height >> row.color >> comp >> bpc >> row.enc;
    if (f) rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class CliTest : public ::testing::Test {
protected:
  // Every test here runs these tools, so a missing one skips the test rather than failing it.
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdfimages", "pdfinfo", "pdftoppm", "cjpeg"})
      if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir dir;
};

// --- Documents for every page option ------------------------------------------

TEST_F(CliTest, EveryPaperPositionAndCompressionGivesACleanDocument) {
  struct TInput {
    std::string name;
    int width, height;
    bool bw;
  };
  const std::vector<TInput> inputs = {{"colour.bmp", 700, 500, false},
                                      {"bw.bmp", 300, 200, true},
                                      {"photo.jpg", 640, 480, false}};
  WriteBmp(dir.File("colour.bmp"), 700, 500, Scene);
  WriteBmp(dir.File("bw.bmp"), 300, 200, Stripes, 1);
  WriteJpeg(dir, "photo.jpg", 640, 480, Scene);
  const char* papers[] = {"A0",        "A1",       "A2",        "A3",         "A4",    "A5",    "A6",
                          "B5",        "US Letter", "us-legal", "ledger",     "US Tabloid", "first", "custom"};
  const char* positions[] = {"top-left", "top", "top-right", "left", "center", "right",
                             "bottom-left", "bottom", "bottom-right"};
  const char* compressions[] = {"none", "rle", "g4", "g3", "jpeg", "lzw"};
  const double margins[] = {0, 0.5, 1, 2};
  const int qualities[] = {20, 0, 100, 55};

  // Eighteen runs cover every paper index (i % 14) once and the 18th-16th twice, each position
  // twice and each compression three times; e.g. i = 13 gives paper 13, position 4, compression 1,
  // margin 0.5 and quality qualities[0] = 20.
  for (int i = 0; i < 18; ++i) {
    const int paper = i % 14, position = i % 9, compression = i % 6;
    // Landscape is asked for only on named papers, on i = 2, 3, 6, 7 and so on, where (i / 2) is
    // odd.
    const bool named = paper < kPaperCount, landscape = named && (i / 2) % 2 == 1;
    const double margin = margins[i % 4];
    const int quality = qualities[(i / 3) % 4];
    std::string args = "--paper " + Quote(papers[paper]) + " --position " + positions[position] +
                       " --compression " + compressions[compression] + " --margin " + std::to_string(margin) +
                       " --quality " + std::to_string(quality) + (landscape ? " --landscape" : "");
    // 400 x 300 is the field size passed to PageSize; it matches the --size given on the custom
    // paper.
    int32_t fieldW = 400, fieldH = 300;
    if (paper == kPaperItemCount - 1) args += " --size 400x300";
    // For the paper sized by the first picture, the field comes from colour.bmp, the first input,
    // at the same 60 % passed as --scale.
    if (paper == kPaperItemCount - 2) {
      TPageSize s = FirstPictureSize(true, 700, 500, 60);
      fieldW = s.Width;
      fieldH = s.Height;
      args += " --scale 60";
    }
    SCOPED_TRACE(args);
    const std::string out = dir.File("out" + std::to_string(i) + ".pdf");
    CommandResult r = Cli(args + " " + Quote(dir.File("colour.bmp")) + " " + Quote(dir.File("bw.bmp")) + " " +
                          Quote(dir.File("photo.jpg")) + " -o " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(testsupport::QpdfProblems(out), "");

    // The expected page and margin come from the same page-geometry functions, so each image's
    // expected pixel size is derived from the page just as the conversion should derive it.
    const TPageSize page = PageSize(paper, landscape, fieldW, fieldH);
    const int32_t m = MarginPoints(margin);
    std::vector<uint8_t> bytes = ReadFileBytes(out);
    const std::string pdf(bytes.begin(), bytes.end());
    bool anyBw = false;
    std::vector<TImageRow> rows = ListImages(out);
    ASSERT_EQ(rows.size(), inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) {
      const TInput& in = inputs[k];
      SCOPED_TRACE(in.name);
      TImagePlace place = FitImageOnPage(page.Width, page.Height, m, in.width, in.height, position);
      // A picture that keeps its own size is embedded with its own pixels; otherwise ResampleSize
      // gives the pixel count at the chosen quality.
      bool scaled = place.Width != in.width || place.Height != in.height;
      TPageSize pixels = scaled ? ResampleSize(in.width, in.height, place.Width, place.Height, quality)
                                : TPageSize{in.width, in.height};
      EXPECT_EQ(rows[k].page, int(k) + 1);
      EXPECT_EQ(rows[k].width, pixels.Width);
      EXPECT_EQ(rows[k].height, pixels.Height);
      // Black-and-white pictures stay 1-bit unless scaling made them gray.
      bool bw = in.bw && !scaled;
      // pdfimages tells JPEG and fax apart; run-length and LZW show as "image".
      static const char* kColourEnc[] = {"image", "image", "image", "image", "jpeg", "image"};
      // Per compression index, an unscaled 1-bit picture shows as ccitt under g4, g3 and jpeg, and
      // as image otherwise; colour pictures show jpeg only under jpeg.
      static const char* kBwEnc[] = {"image", "image", "ccitt", "ccitt", "ccitt", "image"};
      EXPECT_EQ(rows[k].enc, bw ? kBwEnc[compression] : kColourEnc[compression]);
      anyBw = anyBw || bw;
    }
    // The LZW filter appears exactly when lzw was chosen; the run-length filter appears only under
    // rle and only when a 1-bit picture stayed unscaled.
    EXPECT_EQ(pdf.find("/LZWDecode") != std::string::npos, compression == 5);
    EXPECT_EQ(pdf.find("/RunLengthDecode") != std::string::npos, compression == 1 && anyBw);
  }
}

TEST_F(CliTest, ConvertsTheExamplesWithTheDefaults) {
  // The examples folder lies two levels above the test data folder and is expected to hold four
  // readable pictures.
  const std::string examples = (fs::path(VELMORA_TEST_DATA_DIR).parent_path().parent_path() / "examples").string();
  const std::string out = dir.File("examples.pdf");
  CommandResult r = Cli(Quote(examples) + " -o " + Quote(out));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The status line is the whole output, so with stderr not a terminal nothing else may be
  // printed.
  EXPECT_EQ(r.output, "Wrote " + out + " (4 pages)\n");  // nothing else: stderr is no terminal
  EXPECT_EQ(testsupport::QpdfProblems(out), "");
  EXPECT_EQ(ListImages(out).size(), 4u);
}

TEST_F(CliTest, APortraitPhoneComesOutUpright) {
  // Stored 80 x 40 with red on the left; EXIF orientation 6 (turn 90 degrees
  // clockwise) makes it 40 x 80 with red on top.
  WriteJpeg(dir, "phone.jpg", 80, 40, [](int x, int) { return x < 40 ? TColor{230, 20, 20} : TColor{20, 20, 230}; },
            6);
  // With no options the defaults apply; the page check below assumes they give an A4 page.
  const std::string out = dir.File("phone.pdf");
  CommandResult r = Cli(Quote(dir.File("phone.jpg")) + " -o " + Quote(out));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<TImageRow> rows = ListImages(out);
  ASSERT_EQ(rows.size(), 1u);
  // The image is stored already turned: 40 wide and 80 high, not the stored 80 x 40.
  EXPECT_EQ(rows[0].width, 40);
  EXPECT_EQ(rows[0].height, 80);

  // Rendered at 72 dpi the A4 page is 595 x 842 pixels; the picture sits
  // centred at (277, 381).
  ASSERT_EQ(RunCommand("pdftoppm -r 72 " + Quote(out) + " " + Quote(dir.File("page"))).exitCode, 0);
  std::vector<uint8_t> ppm = ReadFileBytes(dir.File("page-1.ppm"));
  const std::string head = "P6\n595 842\n255\n";
  ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + static_cast<long>(head.size())), head);
  // Reads the RGB of pixel (x, y) in the rendered page, counting 3 bytes per pixel after the
  // header.
  auto at = [&](int x, int y) {
    size_t i = head.size() + (size_t(y) * 595 + x) * 3;
    return TColor{ppm[i], ppm[i + 1], ppm[i + 2]};
  };
  // (595 - 40) / 2 = 277 and (842 - 80) / 2 = 381 give the picture's corner; 297 is 20 pixels in,
  // and rows 391 and 451 lie in its top and bottom halves, which must be red and blue.
  TColor top = at(297, 391), bottom = at(297, 451);
  EXPECT_GT(top.r, 180);
  EXPECT_LT(top.b, 80);
  EXPECT_GT(bottom.b, 180);
  EXPECT_LT(bottom.r, 80);

  // --info reports the picture with the orientation already applied.
  r = Cli("--info " + Quote(dir.File("phone.jpg")));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, dir.File("phone.jpg") + ": JPEG Image, 40 x 80, 1 frame\n");
}

TEST_F(CliTest, InformationTextsReadBackUnchanged) {
  WriteBmp(dir.File("a.bmp"), 20, 20, Scene);
  const std::string out = dir.File("info.pdf");
  // UTF-8 text with accents and CJK, and parentheses, which are special in PDF strings, must
  // survive into the document's information.
  CommandResult r = Cli("--title 'Résumé 报告' --author 'Résumé 报告' --subject 'Plain (text)' " +
                        Quote(dir.File("a.bmp")) + " -o " + Quote(out));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  CommandResult info = RunCommand("pdfinfo -enc UTF-8 " + Quote(out));
  // pdfinfo pads each name with blanks to a column.
  auto field = [&](const std::string& name) -> std::string {
    const std::string text = "\n" + info.output;
    size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos) return "(missing)";
    size_t start = text.find_first_not_of(' ', at + name.size() + 2);
    return text.substr(start, text.find('\n', start) - start);
  };
  EXPECT_EQ(field("Title"), "Résumé 报告") << info.output;
  EXPECT_EQ(field("Author"), "Résumé 报告");
  EXPECT_EQ(field("Subject"), "Plain (text)");
  EXPECT_EQ(field("Creator"), "Velmora Image to PDF 1.0");
  // No keywords were given, so that entry must be absent, while a creation date is always written.
  EXPECT_EQ(info.output.find("Keywords:"), std::string::npos);
  EXPECT_NE(info.output.find("CreationDate:"), std::string::npos);
}

// --- Inputs ---------------------------------------------------------------------

TEST_F(CliTest, FoldersAddTheirPicturesAndSortOrdersByName) {
  fs::create_directory(dir.File("folder"));
  fs::create_directory(dir.File("folder/sub"));
  WriteBmp(dir.File("folder/b.bmp"), 30, 20, Scene);
  WriteBmp(dir.File("folder/A.bmp"), 20, 30, Scene);
  WriteBmp(dir.File("folder/sub/c.bmp"), 50, 50, Scene);
  WriteFileBytes(dir.File("folder/notes.txt"), "notes", 5);
  WriteBmp(dir.File("z.bmp"), 10, 10, Scene);
  // Runs the program on z.bmp and then the folder, and returns each page's image size in order,
  // since sizes tell the pictures apart.
  auto sizes = [&](const std::string& flags) {
    const std::string out = dir.File("list.pdf");
    CommandResult r = Cli(flags + Quote(dir.File("z.bmp")) + " " + Quote(dir.File("folder")) + " -o " + Quote(out));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::pair<int, int>> s;
    for (const TImageRow& row : ListImages(out)) s.emplace_back(row.width, row.height);
    return s;
  };
  // As given; the folder's own pictures in name order, its subfolder not searched.
  EXPECT_EQ(sizes(""), (std::vector<std::pair<int, int>>{{10, 10}, {20, 30}, {30, 20}}));
  // With --sort all pages are ordered by name, so z.bmp moves after A.bmp and b.bmp.
  EXPECT_EQ(sizes("--sort "), (std::vector<std::pair<int, int>>{{20, 30}, {30, 20}, {10, 10}}));
}

// page1 ... page12: a folder and --sort both give them as they are numbered.
TEST_F(CliTest, NumberedPagesComeInNumericOrder) {
  // ImageMagick's convert makes the PNG files; without it the test is skipped.
  if (!testsupport::HaveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  fs::create_directory(dir.File("scans"));
  std::string names;
  // Files are made from 12 down to 1 and each is 10 + i pixels wide, so the page widths show the
  // order they came in.
  for (int i = 12; i >= 1; --i) {
    const std::string file = dir.File("scans/page" + std::to_string(i) + ".png");
    ASSERT_EQ(RunCommand("/usr/bin/convert -size " + std::to_string(10 + i) + "x8 xc:gray " + Quote(file)).exitCode, 0);
    names += " " + Quote(file);
  }
  std::vector<std::pair<int, int>> expected;
  // The expected order is 1 to 12 by number, not by plain text order, which would put page10
  // before page2.
  for (int i = 1; i <= 12; ++i) expected.emplace_back(10 + i, 8);
  // The first run takes the folder; the second gives the files in reverse order with --sort.
  for (const std::string& inputs : {" " + Quote(dir.File("scans")), " --sort" + names}) {
    const std::string out = dir.File("pages.pdf");
    CommandResult r = Cli(inputs + " -o " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::pair<int, int>> sizes;
    for (const TImageRow& row : ListImages(out)) sizes.emplace_back(row.width, row.height);
    EXPECT_EQ(sizes, expected) << inputs;
  }
}

TEST_F(CliTest, NothingReadableWritesNothing) {
  WriteFileBytes(dir.File("junk.bmp"), "not a picture", 13);
  WriteFileBytes(dir.File("notes.txt"), "notes", 5);
  fs::create_directory(dir.File("empty"));
  const std::string out = dir.File("out.pdf");
  CommandResult r = Cli(Quote(dir.File("junk.bmp")) + " " + Quote(dir.File("gone.jpg")) + " " +
                        Quote(dir.File("notes.txt")) + " " + Quote(dir.File("empty")) + " -o " + Quote(out));
  // Exit status 3 means no input could be read, and then no output file may exist.
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_FALSE(fs::exists(out));
  // Each input must be named with its own reason, followed by the final notice.
  for (const std::string& line : std::vector<std::string>{
           "skipping " + dir.File("junk.bmp") + ": not a readable picture",
        "skipping " + dir.File("gone.jpg") + ": no such file or folder",
        "skipping " + dir.File("notes.txt") + ": not a picture format this program reads",
        "skipping " + dir.File("empty") + ": the folder holds no pictures",
        "no input could be read; nothing written"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

TEST_F(CliTest, SkippedInputsAreNamedAndTheRestConverts) {
  WriteBmp(dir.File("good.bmp"), 30, 30, Scene);
  // A JPEG start followed by junk, so the file looks like a JPEG but cannot be decoded.
  WriteFileBytes(dir.File("bad.jpg"), "\xFF\xD8\xFF\xE0 broken", 11);
  const std::string out = dir.File("out.pdf");
  CommandResult r = Cli("-q " + Quote(dir.File("bad.jpg")) + " " + Quote(dir.File("good.bmp")) + " -o " + Quote(out));
  // One readable input is enough for status 0; -q hides the "Wrote" line but not the skip notices.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("skipping " + dir.File("bad.jpg") + ": not a readable picture"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("Wrote"), std::string::npos);  // quiet
  EXPECT_EQ(ListImages(out).size(), 1u);
}

// A picture over the pixel budget is skipped with the budget and the option
// named; the option raises it.
TEST_F(CliTest, ThePixelBudgetSkipsAPictureUntilRaised) {
  WriteBmp(dir.File("small.bmp"), 30, 30, Scene);
  WriteBmp(dir.File("wide.bmp"), 200, 100, Scene);
  const std::string out = dir.File("out.pdf");
  const std::string inputs = Quote(dir.File("small.bmp")) + " " + Quote(dir.File("wide.bmp")) + " -o " + Quote(out);
  // 200 x 100 = 20000 pixels is one over this budget, while small.bmp (900 pixels) fits.
  CommandResult r = Cli("--max-pixels 19999 " + inputs);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("skipping " + dir.File("wide.bmp") +
                          ": 200 x 100 is 20000 pixels, more than the budget of 19999 pixels for one picture "
                          "(raise it with --max-pixels or MaxPixels in Options.ini)"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(ListImages(out).size(), 1u);

  // A budget equal to the picture's pixel count lets it through, so the limit is inclusive.
  r = Cli("--max-pixels 20000 " + inputs);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("skipping"), std::string::npos) << r.output;
  EXPECT_EQ(ListImages(out).size(), 2u);

  // Alone, the picture is refused for the same reason, also where the page
  // takes its size from the first picture that can be read.
  for (const char* paper : {"", "--paper first "}) {
    SCOPED_TRACE(paper);
    r = Cli(std::string(paper) + "--max-pixels 19999 " + Quote(dir.File("wide.bmp")) + " -o " +
            Quote(dir.File("none.pdf")));
    // With its only input refused, the run ends with status 3 and writes no file.
    EXPECT_EQ(r.exitCode, 3) << r.output;
    EXPECT_NE(r.output.find("more than the budget of 19999 pixels"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir.File("none.pdf")));
  }
}

// --- JPEG data kept as it is ----------------------------------------------------

// The first image of the document as pdfimages -j gives it back.
std::vector<uint8_t> FirstImageData(const TempDir& dir, const std::string& pdf) {
  // An image from an earlier call is removed first, so a failed extraction cannot return old data.
  fs::remove(dir.File("img-000.jpg"));
  // pdfimages -j writes JPEG-encoded images as .jpg files; an image stored otherwise leaves no
  // .jpg, and the function returns empty.
  if (RunCommand("pdfimages -j -f 1 -l 1 " + Quote(pdf) + " " + Quote(dir.File("img"))).exitCode != 0) return {};
  return fs::exists(dir.File("img-000.jpg")) ? ReadFileBytes(dir.File("img-000.jpg")) : std::vector<uint8_t>();
}

TEST_F(CliTest, KeepJpegEmbedsEligibleFilesUnchanged) {
  WriteJpeg(dir, "small.jpg", 300, 200, Scene);
  WriteJpeg(dir, "big.jpg", 1400, 1000, Scene);
  WriteJpeg(dir, "phone.jpg", 300, 200, Scene, 6);
  // Progressive, grey and PNG versions of small.jpg are made with ImageMagick's convert.
  ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(dir.File("small.jpg")) + " -interlace JPEG " +
                       Quote(dir.File("progressive.jpg")) + " && /usr/bin/convert " + Quote(dir.File("small.jpg")) +
                       " -colorspace Gray " + Quote(dir.File("grey.jpg")) + " && /usr/bin/convert " +
                       Quote(dir.File("small.jpg")) + " " + Quote(dir.File("picture.png")))
                .exitCode,
            0);
  struct Case {
    const char* file;
    const char* args;
    bool kept;
  } cases[] = {
      {"small.jpg", "", true},
      {"progressive.jpg", "", true},
      {"grey.jpg", "", true},
      {"big.jpg", "--quality 100", true},
      {"big.jpg", "", false},        // resampled to its place
      {"phone.jpg", "", false},      // turned upright
      {"small.jpg", "--compression lzw", false},
      {"picture.png", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.args);
    const std::string out = dir.File("kept.pdf");
    CommandResult r = Cli("--keep-jpeg " + std::string(c.args) + " " + Quote(dir.File(c.file)) + " -o " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(testsupport::QpdfProblems(out), "");
    const std::vector<TImageRow> rows = ListImages(out);
    ASSERT_EQ(rows.size(), 1u);
    const std::vector<uint8_t> image = FirstImageData(dir, out);
    // Kept means the embedded stream equals the input file byte for byte.
    if (c.kept)
      EXPECT_TRUE(image == ReadFileBytes(dir.File(c.file))) << "the JPEG data was not kept";
    else
      EXPECT_FALSE(!image.empty() && image == ReadFileBytes(dir.File(c.file))) << "the JPEG data was kept";
  }
}

// Adobe CMYK data is stored as 255 - ink; the kept stream must say so.
TEST_F(CliTest, KeptCmykJpegShowsItsInks) {
  // Patches of cyan, magenta, yellow, black and no ink, 40 pixels wide.
  const int w = 200, h = 60;
  // One row of ink amounts per patch, for C, M, Y and K; the last patch carries no ink.
  const uint8_t inks[5][4] = {{255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 255}, {0, 0, 0, 0}};
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer and sets buf and size; it is released with std::free after
  // the file is written.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(w) * 4);
  for (int x = 0; x < w; ++x)
    for (int k = 0; k < 4; ++k) row[size_t(x) * 4 + k] = uint8_t(255 - inks[x / 40][k]);
  // The same row is written for every line, so all 60 lines are alike.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  WriteFileBytes(dir.File("cmyk.jpg"), buf, size);
  std::free(buf);

  const std::string out = dir.File("cmyk.pdf");
  // A 200 x 60 custom page with no margin makes the rendered pixels match the picture's pixels at
  // 72 dpi.
  CommandResult r = Cli("--keep-jpeg --paper custom --size 200x60 --margin 0 " + Quote(dir.File("cmyk.jpg")) +
                        " -o " + Quote(out));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(testsupport::QpdfProblems(out), "");
  // The check below is only meaningful if the stream was kept as it is, so this is asserted first.
  ASSERT_TRUE(FirstImageData(dir, out) == ReadFileBytes(dir.File("cmyk.jpg")));

  ASSERT_EQ(RunCommand("pdftoppm -r 72 " + Quote(out) + " " + Quote(dir.File("page"))).exitCode, 0);
  std::vector<uint8_t> ppm = ReadFileBytes(dir.File("page-1.ppm"));
  const std::string head = "P6\n200 60\n255\n";
  ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + static_cast<long>(head.size())), head);
  auto at = [&](int patch) {
    // Samples row 30 at the middle of each 40-pixel patch, column patch * 40 + 20.
    size_t i = head.size() + (size_t(30) * w + patch * 40 + 20) * 3;
    return TColor{ppm[i], ppm[i + 1], ppm[i + 2]};
  };
  // The rendered colours must show the inks, not their inverse: cyan low in red, black dark and
  // the inkless patch near white.
  const TColor cyan = at(0), magenta = at(1), yellow = at(2), black = at(3), paper = at(4);
  EXPECT_TRUE(cyan.r < 80 && cyan.g > 120 && cyan.b > 180) << int(cyan.r) << " " << int(cyan.g) << " " << int(cyan.b);
  EXPECT_TRUE(magenta.g < 80 && magenta.r > 180 && magenta.b > 80) << int(magenta.r) << " " << int(magenta.g);
  EXPECT_TRUE(yellow.b < 80 && yellow.r > 180 && yellow.g > 180) << int(yellow.b);
  EXPECT_TRUE(black.r < 80 && black.g < 80 && black.b < 80) << int(black.r);
  EXPECT_TRUE(paper.r > 240 && paper.g > 240 && paper.b > 240) << int(paper.r);
}

// --- Failures ------------------------------------------------------------------

TEST_F(CliTest, AFailedConversionLeavesTheOldFileAndNothingElse) {
  // 700 x 500 x 3 = 1,050,000 bytes of uncompressed pixels, far over the file-size limit.
  WriteBmp(dir.File("big.bmp"), 700, 500, Scene);
  fs::create_directory(dir.File("out"));
  const std::string out = dir.File("out/doc.pdf");
  WriteFileBytes(out, "old", 3);
  // 64 KiB per file is far less than the uncompressed document needs.
  CommandResult r = RunCommand("ulimit -f 64; " + Quote(kCli) + " --compression none " + Quote(dir.File("big.bmp")) +
                               " -o " + Quote(out));
  // Exit status 2 marks a failure to write; the message names the output file.
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("cannot write " + out + ": "), std::string::npos) << r.output;
  std::vector<uint8_t> left = ReadFileBytes(out);
  EXPECT_EQ(std::string(left.begin(), left.end()), "old");
  // The old file is unchanged and no temporary file was left in its folder.
  EXPECT_EQ(FolderNames(dir.File("out")), std::vector<std::string>{"doc.pdf"});

  // A missing parent folder also gives status 2, with a message naming that folder.
  r = Cli(Quote(dir.File("big.bmp")) + " -o " + Quote(dir.File("no/such/folder.pdf")));
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("the folder " + dir.File("no/such") + " does not exist"), std::string::npos) << r.output;
}

TEST_F(CliTest, UsageErrors) {
  WriteBmp(dir.File("a.bmp"), 10, 10, Scene);
  // in and out are shell-quoted fragments, joined into each case's arguments.
  const std::string in = Quote(dir.File("a.bmp")), out = " -o " + Quote(dir.File("out.pdf"));
  struct Case {
    const char* name;
    std::string args, says;
  } cases[] = {
      {"no arguments", "", "no input given"},
      {"no output", in, "no output file given"},
      {"unknown paper", "--paper A9 " + in + out, "unknown paper \"A9\""},
      {"bad size", "--size 10by10 " + in + out, "--size wants"},
      {"size too large", "--size 20000x10 " + in + out, "--size wants"},
      {"size with a named paper", "--paper A4 --size 100x100 " + in + out, "--size goes with --paper custom"},
      {"scale with a named paper", "--paper A4 --scale 50 " + in + out, "--scale goes with --paper first"},
      {"landscape with custom", "--paper custom --landscape " + in + out, "--landscape goes with a named paper"},
      {"quality too high", "--quality 101 " + in + out, "--quality must lie in 0 to 100"},
      {"negative margin", "--margin -1 " + in + out, "--margin must lie in 0 to 10"},
      {"unknown position", "--position middle-top " + in + out, "unknown position"},
      {"unknown compression", "--compression zip " + in + out, "unknown compression"},
      {"not a number", "--quality high " + in + out, "quality"},
      {"unknown option", "--frobnicate " + in + out, "frobnicate"},
      {"margins too large", "--paper A6 --margin 4.5 " + in + out, "the margin is too large"},
      {"page too small without a margin", "--paper first --margin 0 " + in + out,
       "the page would be 10 x 10 points, too small: its shorter side must be at least 50 points"},
      {"no threads", "-j 0 " + in + out, "--jobs must lie in 1 to 1024"},
      {"no pixel budget", "--max-pixels 0 " + in + out, "--max-pixels must be a positive number of pixels"},
      {"negative pixel budget", "--max-pixels -5 " + in + out, "--max-pixels must be a positive number"},
      {"pixel budget in words", "--max-pixels lots " + in + out, "--max-pixels"},
  };
  // Each misuse gives status 1 with a message containing the expected words, and no output file
  // appears.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = Cli(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir.File("out.pdf")));
  }
}

TEST_F(CliTest, HelpVersionAndFormats) {
  // Help, version and the format list all exit with status 0.
  CommandResult r = Cli("--help");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("--compression"), std::string::npos);
  EXPECT_NE(r.output.find("Exit status"), std::string::npos);
  r = Cli("--version");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.rfind("velmora-cli ", 0), 0u);
  r = Cli("--list-formats");
  EXPECT_EQ(r.exitCode, 0);
  // Each format line gives the format's name and its extensions; a format that can only be written
  // says so.
  EXPECT_NE(r.output.find("JPEG Image: jpg jpeg jpe jif\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Windows Bitmap: bmp dib rle\n"), std::string::npos);
  EXPECT_NE(r.output.find("Adobe PDF: pdf (not readable)\n"), std::string::npos);
}

TEST_F(CliTest, PositionNamesPlaceThePicture) {
  // A 100 x 100 picture on A4 with a 1 cm margin: the content stream's
  // translation is the picture's centre, measured from the bottom edge.
  WriteBmp(dir.File("a.bmp"), 100, 100, Scene);
  struct Case {
    const char* name;
    // The expected values assume a 1 cm margin of 28 points on the 595 x 842 A4 page and 100
    // points for the picture: (595 - 100) / 2 = 247, 595 - 28 - 100 = 467, (842 - 100) / 2 = 371
    // and 842 - 28 - 100 = 714.
    int x, y;  // top-left corner from the page's top-left, points
  } cases[] = {
      {"top-left", 28, 28},         {"top", 247, 28},          {"top-right", 467, 28},
      {"middle-left", 28, 371},     {"centre", 247, 371},      {"right", 467, 371},
      {"bottom_left", 28, 714},     {"Bottom-Center", 247, 714}, {"bottom-right", 467, 714},
  };
  // The names include "middle-left", "centre", an underscore and mixed case, and the program must
  // accept each as a position.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File("pos.pdf");
    CommandResult r = Cli("--compression none --position " + std::string(c.name) + " " + Quote(dir.File("a.bmp")) +
                          " -o " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::vector<uint8_t> b = ReadFileBytes(out);
    std::string pdf(b.begin(), b.end());
    char expect[64];
    // The translation is the picture's centre with y measured up from the bottom edge, e.g.
    // top-left gives "1. 0. 0. 1. 78.00 764.00 cm" from 28 + 50 and 842 - 28 - 50.
    std::snprintf(expect, sizeof expect, "1. 0. 0. 1. %d.00 %d.00 cm", c.x + 50, 842 - c.y - 50);
    EXPECT_NE(pdf.find(expect), std::string::npos) << expect;
  }
}

}  // namespace
