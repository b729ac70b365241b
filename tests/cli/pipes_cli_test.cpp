// velmora-cli in scripts and pipelines: standard input and output, lists of
// names, pages that follow each picture, the first frame alone, and
// documents that come out the same every time.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::Quote;
using testsupport::ReadFileBytes;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// The program under test, its path taken from the VELMORA_CLI macro.
const std::string kCli = VELMORA_CLI;
// ImageMagick's convert at a fixed path; SetUp makes every test picture with it.
const std::string kMagick = "/usr/bin/convert";

// Whole file as a string of bytes, NUL bytes included.
std::string Text(const std::string& path) {
  std::vector<uint8_t> b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

using TSizes = std::vector<std::pair<int, int>>;

// Page sizes in points as pdfinfo reports them.
TSizes PageSizes(const std::string& pdf) {
  // pdfinfo prints one "Page N size: W x H pts" line per page of the range; 1000 covers every
  // document made here.
  CommandResult r = RunCommand("pdfinfo -f 1 -l 1000 " + Quote(pdf));
  TSizes sizes;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(" size:");
    // Skips every line that is not a page size line, such as the title or producer.
    if (line.rfind("Page ", 0) != 0 || at == std::string::npos) continue;
    std::istringstream f(line.substr(at + 6));
    double w = 0, h = 0;
    std::string x;
    // The cast truncates, so 595.28 points becomes 595; "x" takes the word between the two
    // numbers.
    if (f >> w >> x >> h) sizes.emplace_back(static_cast<int>(w), static_cast<int>(h));
  }
  return sizes;
}

// Pixel sizes of the images, in page order.
TSizes ImageSizes(const std::string& pdf) {
  // pdfimages -list gives one row per image, in page order, starting with page, number, type,
  // width and height.
  CommandResult r = RunCommand("pdfimages -list " + Quote(pdf));
  TSizes sizes;
  std::istringstream in(r.output);
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    if (lineNo <= 2) continue;  // header and rule
    std::istringstream f(line);
    std::string page, num, type;
    int w = 0, h = 0;
    // A row that does not parse, such as an empty last line, adds nothing.
    if (f >> page >> num >> type >> w >> h) sizes.emplace_back(w, h);
  }
  return sizes;
}

// What a run wrote to standard output and to standard error, apart.
struct TRun {
  // -1 until a run sets it, so an unset code never passes as success.
  int exitCode = -1;
  std::string out, err;
};

class PipesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Each tool is checked in turn; the first one missing skips the test.
    for (const char* tool : {"qpdf", "pdfinfo", "pdfimages", kMagick.c_str()})
      if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    // tmp is the TMPDIR of every run, so ExpectNoScratchLeft can see anything a run leaves behind.
    fs::create_directory(dir.File("tmp"));
    Magick("-size 40x30 xc:orange", "photo.jpg");
    Magick("-size 30x50 gradient:", "tall.png");
    Magick("-size 20x10 xc:navy", "small.bmp");
    // Three frames of different widths in one TIFF, so both their number and their order can be
    // read back from image sizes.
    Magick("-size 12x8 xc:red -size 14x8 xc:green -size 16x8 xc:blue", "frames.tif");
  }

  // The format of each picture follows the extension of name, since the file name is the last
  // argument to convert.
  void Magick(const std::string& args, const std::string& name) {
    ASSERT_EQ(RunCommand(kMagick + " " + args + " " + Quote(dir.File(name))).exitCode, 0) << name;
  }

  // Quoted path inside dir, ready to drop into a command line.
  std::string In(const std::string& name) const { return Quote(dir.File(name)); }

  // Runs the command with its own scratch folder; `shell` wraps the program
  // ("{}" stands for it), for pipes and redirections.
  TRun Run(const std::string& args, const std::string& shell = "{}") {
    // The TMPDIR assignment precedes the program on the same command, so it holds for this run
    // only.
    std::string program = "TMPDIR=" + Quote(dir.File("tmp")) + " " + Quote(kCli) + " " + args;
    std::string command = shell;
    // Replaces the first "{}", e.g. "cat x | {}" becomes "cat x | TMPDIR=... velmora-cli args"; a
    // shell must contain "{}".
    command.replace(command.find("{}"), 2, program);
    TRun r;
    // RunCommand joins standard error to the output of the last command:
    // let that be a plain exit.
    r.exitCode = RunCommand("(" + command + ") > " + Quote(dir.File("stdout")) + " 2> " + Quote(dir.File("stderr")) +
                            "; exit $?")
                     .exitCode;
    // Standard output and standard error went to separate files, so out holds only document bytes
    // and err only messages.
    r.out = Text(dir.File("stdout"));
    r.err = Text(dir.File("stderr"));
    return r;
  }

  // The scratch folder is gone after every run, whatever the outcome.
  void ExpectNoScratchLeft() {
    // fs::is_empty on the folder: any file or folder left by a run fails here.
    EXPECT_TRUE(fs::is_empty(dir.File("tmp"))) << "left in the temporary folder";
  }

  TempDir dir;
};

// --- Standard output ----------------------------------------------------------

TEST_F(PipesTest, StandardOutputCarriesTheDocumentAndNothingElse) {
  struct Case {
    const char* name;
    std::string args, shell, says;
  } cases[] = {
      {"redirected", "-o - " + In("photo.jpg") + " " + In("tall.png"), "{}", "Wrote standard output (2 pages)\n"},
      // A pipe cannot seek: the document must not need to.
      {"through a pipe", "-o - " + In("photo.jpg") + " " + In("tall.png"), "{} | cat", "Wrote standard output (2 pages)\n"},
      {"quiet", "-q -o - " + In("photo.jpg") + " " + In("tall.png"), "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRun r = Run(c.args, c.shell);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, c.says);
    // The document opens the output: nothing was printed before %PDF-1.4 and its line feed.
    EXPECT_EQ(r.out.rfind("%PDF-1.4\n", 0), 0u);
    // The document closes it: nothing follows %%EOF.
    EXPECT_EQ(r.out.substr(r.out.size() - 6), "%%EOF\n");
    // qpdf checks the bytes exactly as received, including after they passed through cat.
    EXPECT_EQ(testsupport::QpdfProblems(dir.File("stdout")), "");
    // One page per picture.
    EXPECT_EQ(PageSizes(dir.File("stdout")).size(), 2u);
    ExpectNoScratchLeft();
  }
}

TEST_F(PipesTest, AFailureSendsNoDocument) {
  // Nothing readable, and a picture too large for a 64 KiB file limit.
  Magick("-size 700x500 xc:gray", "big.bmp");
  // Four bytes that cannot be read as a picture.
  WriteFileBytes(dir.File("junk.png"), "junk", 4);
  struct Case {
    const char* name;
    std::string args, shell;
    int exitCode;
    std::string says;
  } cases[] = {
      {"nothing readable", "-o - " + In("junk.png"), "{}", 3, "no input could be read"},
      {"save fails", "--compression none -o - " + In("big.bmp"), "ulimit -f 64; {}", 2,
       "cannot write standard output: "},
  };
  // Exit 3 when nothing could be read, 2 when writing fails; in both, standard output must stay
  // empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRun r = Run(c.args, c.shell);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Not even a partial document reaches standard output.
    EXPECT_EQ(r.out, "");
    ExpectNoScratchLeft();
  }
}

TEST_F(PipesTest, AReaderThatGoesAwayIsReported) {
  Magick("-size 700x500 xc:gray", "big.bmp");
  // 1 MB uncompressed, far more than a pipe holds; head takes one byte.
  TRun r = Run("--compression none -o - " + In("big.bmp") + " 2> " + Quote(dir.File("err")) + "; echo $? > " +
                   Quote(dir.File("rc")),
               "{ {}; } | head -c 1");
  // The wrapped command is { TMPDIR=... velmora-cli ... 2> err; echo $? > rc; } | head -c 1, so
  // the program's own status and messages are kept in files after head closes the pipe; 2 is the
  // same code as for a failed save.
  EXPECT_EQ(Text(dir.File("rc")), "2\n");
  EXPECT_NE(Text(dir.File("err")).find("cannot write standard output: Broken pipe"), std::string::npos)
      << Text(dir.File("err"));
  ExpectNoScratchLeft();
}

// A terminal gets no binary, and no picture is awaited from one.
TEST_F(PipesTest, TerminalsAreRefused) {
  // script provides the terminal the program must see.
  if (!testsupport::HaveTool("script")) GTEST_SKIP() << "script is not installed";
  struct Case {
    const char* name;
    std::string args, says;
  } cases[] = {
      {"output", In("photo.jpg") + " -o -", "standard output is a terminal"},
      {"input", "- -o " + In("out.pdf"), "standard input is a terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // script gives the program a terminal as standard input and output.
    CommandResult r = RunCommand("script -qec " + Quote(Quote(kCli) + " " + c.args) + " /dev/null < /dev/null");
    // Exit 1 for both directions, the same as a refused output.
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    // No PDF bytes reached the terminal.
    EXPECT_EQ(r.output.find("%PDF"), std::string::npos);
    // No output file appears either, even in the input case where the output named is an ordinary
    // file.
    EXPECT_FALSE(fs::exists(dir.File("out.pdf")));
  }
}

// --- Standard input ---------------------------------------------------------------

TEST_F(PipesTest, StandardInputIsOnePictureOfAnyFormat) {
  // The PNG: prefix makes convert write PNG into a file with no extension, so the program can only
  // go by content.
  ASSERT_EQ(RunCommand(kMagick + " -size 40x30 xc:orange PNG:" + In("noext")).exitCode, 0);
  struct Case {
    const char* name;
    std::string args, input;
    TSizes images;
  } cases[] = {
      {"JPEG", "-", "photo.jpg", {{40, 30}}},
      {"PNG", "-", "tall.png", {{30, 50}}},
      {"BMP", "-", "small.bmp", {{20, 10}}},
      {"no name to go by", "-", "noext", {{40, 30}}},
      {"every frame", "-", "frames.tif", {{12, 8}, {14, 8}, {16, 8}}},
      {"first frame only", "--first-frame-only -", "frames.tif", {{12, 8}}},
      {"in its place among files", In("photo.jpg") + " - " + In("small.bmp"), "tall.png", {{40, 30}, {30, 50}, {20, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each input file is fed by cat into standard input; -q keeps standard error empty of progress
    // lines.
    TRun r = Run("-q --compression none " + c.args + " -o " + In("out.pdf"), "cat " + In(c.input) + " | {}");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The images, in page order, show what became of standard input: every TIFF frame, or just the
    // first with --first-frame-only, and in the last case tall.png's 30 x 50 in the place of -.
    EXPECT_EQ(ImageSizes(dir.File("out.pdf")), c.images);
    EXPECT_EQ(testsupport::QpdfProblems(dir.File("out.pdf")), "");
    ExpectNoScratchLeft();
  }
}

TEST_F(PipesTest, StandardInputIsCalledByItsName) {
  // --info writes to standard output and names piped data "standard input", not "-".
  TRun r = Run("--info -", "cat " + In("frames.tif") + " | {}");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("standard input: TIFF Image, 12 x 8, 3 frames\n", 0), 0u) << r.out;

  WriteFileBytes(dir.File("junk"), "\xFF\xD8\xFF\xE0 not really", 15);  // looks like JPEG, is not
  // A bad standard input is skipped like a bad file: the run still succeeds, with the one good
  // picture.
  r = Run("- " + In("small.bmp") + " -o " + In("out.pdf"), "cat " + In("junk") + " | {}");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("skipping standard input: not a readable picture"), std::string::npos) << r.err;
  EXPECT_EQ(ImageSizes(dir.File("out.pdf")).size(), 1u);
  ExpectNoScratchLeft();
}

// --- Lists of names -----------------------------------------------------------------

TEST_F(PipesTest, ListsAddTheirNamesAfterTheCommandLine) {
  fs::create_directory(dir.File("folder"));
  fs::copy_file(dir.File("small.bmp"), dir.File("folder/s.bmp"));
  // A CRLF line end, an empty line, a folder and a last line with no line end; the expected pages
  // are photo.jpg, the folder's s.bmp and tall.png, after small.bmp from the command line.
  const std::string lines = dir.File("photo.jpg") + "\r\n\n" + dir.File("folder") + "\n" + dir.File("tall.png");
  WriteFileBytes(dir.File("lines.txt"), lines.data(), lines.size());
  // Each name ends with a NUL, the last one included.
  const std::string nul = dir.File("tall.png") + '\0' + dir.File("photo.jpg") + '\0';
  WriteFileBytes(dir.File("nul.txt"), nul.data(), nul.size());
  // A name with a line feed in it, as only a NUL-separated list can carry.
  fs::copy_file(dir.File("small.bmp"), dir.File("two\nlines.bmp"));
  // Only with --null can this name, line feed and all, arrive as one entry.
  const std::string odd = dir.File("two\nlines.bmp") + '\0';
  WriteFileBytes(dir.File("odd.txt"), odd.data(), odd.size());
  struct Case {
    const char* name;
    std::string args, shell;
    TSizes images;
  } cases[] = {
      {"lines, after the command line", In("small.bmp") + " --from-file " + In("lines.txt"), "{}",
       {{20, 10}, {40, 30}, {20, 10}, {30, 50}}},
      {"NUL-separated on standard input", "--from-file - --null", "cat " + In("nul.txt") + " | {}",
       {{30, 50}, {40, 30}}},
      {"a line feed inside a name", "--null --from-file " + In("odd.txt"), "{}", {{20, 10}}},
      {"sorted with the rest", "--sort " + In("tall.png") + " --null --from-file " + In("nul.txt"), "{}",
       {{40, 30}, {30, 50}, {30, 50}}},
  };
  // In the sorted case tall.png is named twice, on the command line and in the list; both stay,
  // and photo.jpg sorts first, giving 40 x 30 then 30 x 50 twice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRun r = Run("-q --compression none " + c.args + " -o " + In("out.pdf"), c.shell);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Image sizes give the order in which names were taken.
    EXPECT_EQ(ImageSizes(dir.File("out.pdf")), c.images);
  }
}

// --- Pages that follow each picture ---------------------------------------------------

TEST_F(PipesTest, PicturePaperGivesEachPageItsPicturesSize) {
  // 2480 pixels at 300 dpi give 2480 / 300 * 72 = 595.2 points, read as 595, and 3508 give 841.9,
  // read as 842; at 72 dpi the screenshot keeps 800 x 600.
  Magick("-size 2480x3508 xc:white -units PixelsPerInch -density 300", "scan.png");
  Magick("-size 800x600 xc:gray -units PixelsPerInch -density 72", "screenshot.png");
  struct Case {
    const char* name;
    std::string args;
    TSizes pages;
  } cases[] = {
      {"margin 0", "--margin 0", {{595, 842}, {800, 600}}},
      {"margin 1 cm on every side", "", {{651, 898}, {856, 656}}},
  };
  // With the default margin each side length grows by about 56.7 points, i.e. 1 cm on both sides:
  // 595.2 + 56.7 = 651.9, read as 651.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRun r = Run("--paper picture " + c.args + " " + In("scan.png") + " " + In("screenshot.png") + " -o " +
                 In("out.pdf"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(PageSizes(dir.File("out.pdf")), c.pages);
    EXPECT_EQ(testsupport::QpdfProblems(dir.File("out.pdf")), "");
  }
}

TEST_F(PipesTest, LandscapeAutoTurnsEachPageToItsPicture) {
  // Wider than tall, while portrait.jpg is taller than wide.
  Magick("-size 640x480 xc:green", "landscape.jpg");
  Magick("-size 480x640 xc:blue", "portrait.jpg");
  struct Case {
    const char* name;
    std::string args;
    TSizes pages;
  } cases[] = {
      {"auto", "--landscape auto", {{842, 595}, {595, 842}}},
      {"auto, joined", "--landscape=auto", {{842, 595}, {595, 842}}},
      {"sideways, as before", "--landscape", {{842, 595}, {842, 595}}},
      {"auto on US Ledger", "--paper us-ledger --landscape auto", {{1224, 792}, {792, 1224}}},
  };
  // auto turns each page to its picture, 842 x 595 for landscape.jpg and 595 x 842 for
  // portrait.jpg, while plain --landscape turns every page; US Ledger follows the same rule with
  // 1224 x 792 and 792 x 1224.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRun r = Run(c.args + " " + In("landscape.jpg") + " " + In("portrait.jpg") + " -o " + In("out.pdf"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(PageSizes(dir.File("out.pdf")), c.pages);
  }
}

TEST_F(PipesTest, FirstFrameOnlyGivesOnePagePerFile) {
  TRun r = Run("--first-frame-only --compression none " + In("frames.tif") + " " + In("photo.jpg") + " -o " +
               In("out.pdf"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // frames.tif gives only its first frame, 12 x 8, then the photo: one page per file.
  EXPECT_EQ(ImageSizes(dir.File("out.pdf")), (TSizes{{12, 8}, {40, 30}}));
}

// --- The same bytes every time ----------------------------------------------------------

TEST_F(PipesTest, SourceDateEpochGivesTheSameBytesEveryTime) {
  const std::string inputs = In("photo.jpg") + " " + In("tall.png") + " " + In("frames.tif");
  auto convert = [&](const std::string& env, const std::string& args, const std::string& name) {
    // env goes before the program in the shell, so it applies to that run only.
    TRun r = Run(args + " " + inputs + " -o " + In(name), env + "{}");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Text(dir.File(name));
  };
  const std::string env = "SOURCE_DATE_EPOCH=1700000000 ";
  // The same epoch, once without and once with -j 1: the bytes must match.
  const std::string a = convert(env, "", "a.pdf"), b = convert(env, "-j 1", "b.pdf");
  EXPECT_EQ(a, b);
  // The creation date comes from SOURCE_DATE_EPOCH, not from the clock.
  EXPECT_NE(a.find("/CreationDate (D:20231114221320)"), std::string::npos);
  EXPECT_EQ(testsupport::QpdfProblems(dir.File("a.pdf")), "");
  // Through standard output too.
  TRun piped = Run("-o - " + inputs, env + "{}");
  // Standard output carries exactly the bytes of the file.
  EXPECT_EQ(piped.out, a);

  // Everything from the /ID entry to the end of the document.
  auto id = [](const std::string& pdf) { return pdf.substr(pdf.find("/ID [")); };
  const std::string c = convert("", "", "c.pdf"), d = convert("", "", "d.pdf");
  // Without SOURCE_DATE_EPOCH, two runs on the same inputs give different IDs.
  EXPECT_NE(id(c), id(d));
  // A run without the epoch differs from the reproducible one.
  EXPECT_NE(id(a), id(c));
  // An empty value counts as unset.
  EXPECT_NE(id(convert("SOURCE_DATE_EPOCH= ", "", "e.pdf")), id(a));
}

// --- Errors --------------------------------------------------------------------------------

TEST_F(PipesTest, ErrorsAreUsageErrorsWithAClearMessage) {
  fs::create_directory(dir.File("folder"));
  // std::string(ptr, 12) keeps the NUL inside the data, which a plain literal would stop at.
  WriteFileBytes(dir.File("nul-in-lines.txt"), std::string("a.png\0b.png\n", 12).data(), 12);
  WriteFileBytes(dir.File("notes.txt"), "notes", 5);
  // out starts with a space so it can be appended directly to any argument list.
  const std::string in = In("photo.jpg"), out = " -o " + In("out.pdf");
  struct Case {
    const char* name;
    std::string args, shell;
    // 1 for errors in the command line or the environment, 3 where the only input is no picture.
    int exitCode;
    std::string says;
  } cases[] = {
      {"list missing", "--from-file " + In("missing.txt") + out, "{}", 1, "cannot read the list"},
      {"list is a folder", "--from-file " + In("folder") + out, "{}", 1, "Is a directory"},
      {"NUL in a list of lines", "--from-file " + In("nul-in-lines.txt") + out, "{}", 1,
       "line 1 holds a NUL byte (add --null"},
      {"--null alone", "--null " + in + out, "{}", 1, "--null goes with --from-file"},
      {"endless list", "--null --from-file /dev/zero" + out, "{}", 1, "is longer than 256 MiB"},
      {"empty standard input", "-" + out, "{} < /dev/null", 1, "standard input is empty"},
      {"- twice", "- -" + out, "cat " + in + " | {}", 1, "'-' is given more than once"},
      {"picture and list on standard input", "- --from-file -" + out, "cat " + in + " | {}", 1,
       "standard input cannot hold both"},
      {"standard input no picture", "-" + out, "cat " + In("notes.txt") + " | {}", 3,
       "skipping standard input: not a picture format this program reads"},
      {"picture paper turned", "--paper picture --landscape " + in + out, "{}", 1,
       "--landscape goes with a named paper"},
      {"custom paper turned by picture", "--paper custom --landscape auto " + in + out, "{}", 1,
       "--landscape goes with a named paper"},
      {"landscape with a value", "--landscape=sideways " + in + out, "{}", 1, "--landscape takes no value but auto"},
      {"picture paper with a size", "--paper picture --size 100x100 " + in + out, "{}", 1,
       "--size goes with --paper custom"},
      {"epoch not a number", in + out, "SOURCE_DATE_EPOCH=soon {}", 1, "SOURCE_DATE_EPOCH must be"},
      {"epoch negative", in + out, "SOURCE_DATE_EPOCH=-1 {}", 1, "SOURCE_DATE_EPOCH must be"},
      {"epoch with a fraction", in + out, "SOURCE_DATE_EPOCH=1.5 {}", 1, "SOURCE_DATE_EPOCH must be"},
      {"epoch past 9999", in + out, "SOURCE_DATE_EPOCH=253402300800 {}", 1, "SOURCE_DATE_EPOCH must be"},
      {"epoch past 64 bits", in + out, "SOURCE_DATE_EPOCH=99999999999999999999999 {}", 1,
       "SOURCE_DATE_EPOCH must be"},
  };
  // Every error case runs with the same checks: code, message, no document and no scratch folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRun r = Run(c.args, c.shell);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // No output file appears for any of these errors.
    EXPECT_FALSE(fs::exists(dir.File("out.pdf")));
    ExpectNoScratchLeft();
  }
}

}  // namespace
