// Searchable scans end to end: a 300 dpi page of known English and Chinese
// text goes through velmora-cli --ocr, and poppler, qpdf and pdfgrep judge
// the document: the text reads back in order, each word's box lies over the
// word on the page, and the page looks as it does without the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pagegeom.h"
#include "pdftextlayer.h"
#include "testsupport.h"

namespace {

using namespace testsupport;

const std::string kCli = VELMORA_CLI;
constexpr int kPageWidth = 2480, kPageHeight = 3508;  // pixels of the drawn page
constexpr double kFewPoints = 4.0;

CommandResult Cli(const std::string& args) { return RunCommand(Quote(kCli) + " " + args); }

struct TTruthWord {
  std::string Text;
  double Left, Top, Right, Bottom;  // pixels
  int Line;
};

class OcrCliTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string script = DataPath("../support/make-ocr-page.py");
    const CommandResult made = RunCommand("/usr/bin/python3 " + Quote(script) + " " + Quote(Page()) + " " +
                                          Quote(dir_->File("words.tsv")));
    if (made.exitCode != 0) {
      problem_ = "cannot draw the test page (python3-pil and fonts-noto-cjk needed): " + made.output;
      return;
    }
    std::ifstream in(dir_->File("words.tsv"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      TTruthWord w;
      std::getline(fields, w.Text, '\t');
      fields >> w.Left >> w.Top >> w.Right >> w.Bottom >> w.Line;
      truth_.push_back(w);
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    if (!problem_.empty()) GTEST_SKIP() << problem_;
    for (const char* tool : {"pdftotext", "pdftoppm", "pdfgrep", "qpdf", "pdffonts"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  }

  static std::string Page() { return dir_->File("page.png"); }

  // Converts with and without --ocr; returns the searchable document.
  std::string Convert(const std::string& name, const std::string& options) {
    const std::string searchable = dir_->File(name + ".pdf"), plain = dir_->File(name + "-plain.pdf");
    const CommandResult a = Cli("-q --ocr eng+chi_sim " + options + " " + Quote(Page()) + " -o " + Quote(searchable));
    EXPECT_EQ(a.exitCode, 0) << a.output;
    EXPECT_EQ(a.output, "") << "nothing from the engine on the terminal";
    const CommandResult b = Cli("-q " + options + " " + Quote(Page()) + " -o " + Quote(plain));
    EXPECT_EQ(b.exitCode, 0) << b.output;
    EXPECT_EQ(QpdfProblems(searchable), "");
    // The text adds nothing to see.
    std::string complaints;
    const std::vector<uint8_t> shown = RenderGrey(searchable, 60, complaints);
    EXPECT_EQ(complaints, "");
    EXPECT_FALSE(shown.empty());
    EXPECT_TRUE(shown == RenderGrey(plain, 60, complaints)) << "the page looks different with its text";
    return searchable;
  }

  // At least 95 % of the page's characters (blanks aside) come back in order.
  static void ExpectTextInOrder(const std::string& pdf) {
    std::u32string expected;
    for (const TTruthWord& w : truth_) expected += IEDecodeUtf8(w.Text);
    std::u32string found;
    for (char32_t c : IEDecodeUtf8(RunCommand("pdftotext " + Quote(pdf) + " -").output))
      if (c > U' ') found += c;
    // Longest common subsequence, one row at a time.
    std::vector<int> row(found.size() + 1, 0), next(found.size() + 1, 0);
    for (char32_t e : expected) {
      for (size_t j = 0; j < found.size(); ++j)
        next[j + 1] = e == found[j] ? row[j] + 1 : std::max(next[j], row[j + 1]);
      std::swap(row, next);
    }
    EXPECT_GE(row.back(), 0.95 * static_cast<double>(expected.size()))
        << "of " << expected.size() << " characters";
    EXPECT_LE(found.size(), 1.05 * static_cast<double>(expected.size()));
  }

  // Every word poppler finds lies within a few points of the word (or, in
  // Chinese, the line) of the page it was read from; a word of English must
  // match its box on all four sides.
  static void ExpectBoxesOverTheWords(const std::string& pdf, const TImagePlace& place) {
    const double sx = static_cast<double>(place.Width) / kPageWidth, sy = static_cast<double>(place.Height) / kPageHeight;
    const std::vector<PdfWord> words = PdfWords(pdf);
    ASSERT_FALSE(words.empty());
    size_t placed = 0;
    for (const PdfWord& found : words) {
      for (const TTruthWord& t : truth_) {
        if (t.Text.find(found.Text) == std::string::npos) continue;
        const double left = place.X + t.Left * sx, right = place.X + t.Right * sx;
        const double top = place.Y + t.Top * sy, bottom = place.Y + t.Bottom * sy;
        const bool whole = found.Text == t.Text;
        const bool inside = found.XMin > left - kFewPoints && found.XMax < right + kFewPoints &&
                            found.YMin > top - kFewPoints && found.YMax < bottom + kFewPoints;
        const bool fits = whole ? std::abs(found.XMin - left) < kFewPoints && std::abs(found.XMax - right) < kFewPoints &&
                                      std::abs(found.YMin - top) < kFewPoints && std::abs(found.YMax - bottom) < kFewPoints
                                : inside;
        if (fits) {
          ++placed;
          break;
        }
      }
    }
    EXPECT_GE(static_cast<double>(placed), 0.95 * static_cast<double>(words.size()))
        << placed << " of " << words.size() << " words lie over their place";
  }

  static TempDir* dir_;
  static std::vector<TTruthWord> truth_;
  static std::string problem_;
};

TempDir* OcrCliTest::dir_ = nullptr;
std::vector<TTruthWord> OcrCliTest::truth_;
std::string OcrCliTest::problem_;

TEST_F(OcrCliTest, AFullPageScanBecomesSearchable) {
  const std::string pdf = Convert("full", "--margin 0");
  ExpectTextInOrder(pdf);
  // 300 dpi onto A4 without a margin: 72/300 of a point per pixel.
  ExpectBoxesOverTheWords(pdf, FitImageOnPage(595, 842, 0, kPageWidth, kPageHeight, kDefaultPosition));
  EXPECT_EQ(RunCommand("pdfgrep -c 'searchable document' " + Quote(pdf)).output, "1\n");
  EXPECT_EQ(RunCommand("pdfgrep -c '\xE6\x96\x87\xE6\xA1\xA3' " + Quote(pdf)).output, "1\n");  // "document"
  const std::string fonts = RunCommand("pdffonts " + Quote(pdf)).output;
  EXPECT_NE(fonts.find("GlyphLessFont"), std::string::npos) << fonts;
}

// Shrunk into the top-left corner of a landscape page inside a margin: the
// words move and shrink with the picture.
TEST_F(OcrCliTest, AnOffCentreShrunkPictureCarriesItsWordsAlong) {
  const std::string pdf = Convert("corner", "--paper 'US Letter' --landscape --margin 2 --position top-left");
  ExpectTextInOrder(pdf);
  const TImagePlace place = FitImageOnPage(792, 612, MarginPoints(2.0), kPageWidth, kPageHeight, 0);
  ASSERT_LT(place.Width, 400);  // shrunk well below its 595 points
  ExpectBoxesOverTheWords(pdf, place);
}

// A scan fed in askew (1.5 degrees) keeps its words whole: turned text is
// taken apart letter by letter by some readers, so lines lie level.
TEST_F(OcrCliTest, ASkewedScanKeepsItsWordsWhole) {
  const std::string skewed = dir_->File("skewed.png"), pdf = dir_->File("skewed.pdf");
  ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(Page()) + " -background white -rotate 1.5 -units PixelsPerInch "
                       "-density 300 " + Quote(skewed)).exitCode, 0);
  const CommandResult r = Cli("-q --ocr eng+chi_sim --margin 0 " + Quote(skewed) + " -o " + Quote(pdf));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ExpectTextInOrder(pdf);
  const std::vector<PdfWord> words = PdfWords(pdf);
  size_t whole = 0;
  for (const PdfWord& found : words)
    whole += std::any_of(truth_.begin(), truth_.end(), [&](const TTruthWord& t) {
      return found.Text == t.Text || (t.Text.size() > 12 && t.Text.find(found.Text) != std::string::npos);
    });
  EXPECT_GE(static_cast<double>(whole), 0.9 * static_cast<double>(words.size()))
      << whole << " of " << words.size() << " words whole";
}

// A picture without text gets no text layer: the document is the one
// written without --ocr. A photo decoded at a fraction of its size for its
// page is still that (its text is read from a full-size decoding).
TEST_F(OcrCliTest, NoTextNoLayer) {
  const std::string blank = dir_->File("blank.png"), photo = dir_->File("photo.jpg");
  ASSERT_EQ(RunCommand("/usr/bin/convert -size 600x400 xc:white -fill gray80 -draw 'circle 300,200 300,300' " +
                       Quote(blank)).exitCode, 0);
  ASSERT_EQ(RunCommand("/usr/bin/convert -size 3000x2000 gradient:navy-orange -fill white -draw "
                       "'circle 1500,1000 1500,1600' -quality 90 " + Quote(photo)).exitCode, 0);
  const std::string a = dir_->File("blank-ocr.pdf"), b = dir_->File("blank-plain.pdf");
  const std::string inputs = Quote(blank) + " " + Quote(photo);
  ASSERT_EQ(Cli("-q --ocr eng " + inputs + " -o " + Quote(a)).exitCode, 0);
  ASSERT_EQ(Cli("-q " + inputs + " -o " + Quote(b)).exitCode, 0);
  const std::vector<uint8_t> x = ReadFileBytes(a), y = ReadFileBytes(b);
  EXPECT_EQ(BlankIdAndDate(std::string(x.begin(), x.end())), BlankIdAndDate(std::string(y.begin(), y.end())));
}

// A page with text keeps the very picture it has without --ocr, also when
// the page takes it from a JPEG decoded at a fraction of its size.
TEST_F(OcrCliTest, ThePictureStaysAsItIsWithoutText) {
  const std::string jpeg = dir_->File("page.jpg");
  ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(Page()) + " -quality 92 " + Quote(jpeg)).exitCode, 0);
  std::vector<uint8_t> images[2];
  for (int ocr : {0, 1}) {
    const std::string pdf = dir_->File("jpeg" + std::to_string(ocr) + ".pdf");
    const CommandResult r = Cli(std::string("-q ") + (ocr ? "--ocr eng " : "") + Quote(jpeg) + " -o " + Quote(pdf));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string prefix = dir_->File("img" + std::to_string(ocr));
    ASSERT_EQ(RunCommand("pdfimages -j " + Quote(pdf) + " " + Quote(prefix)).exitCode, 0);
    images[ocr] = ReadFileBytes(prefix + "-000.jpg");
  }
  EXPECT_FALSE(images[0].empty());
  EXPECT_TRUE(images[0] == images[1]) << "the embedded picture changed with --ocr";
  EXPECT_NE(RunCommand("pdftotext " + Quote(dir_->File("jpeg1.pdf")) + " -").output.find("searchable document"),
            std::string::npos);
}

// Black text on a transparent sheet (every pixel black, only alpha tells)
// and a black-and-white scan both read; pages prepared on one or on two
// threads give the same document.
TEST_F(OcrCliTest, TransparentAndBlackAndWhitePicturesReadOnAnyNumberOfThreads) {
  const std::string clear = dir_->File("clear.png"), bilevel = dir_->File("bilevel.png");
  const std::string top = Quote(Page()) + " -crop 2480x700+0+250 +repage ";
  ASSERT_EQ(RunCommand("/usr/bin/convert " + top + "-negate -alpha copy -fill black -colorize 100 " + Quote(clear)).exitCode, 0);
  ASSERT_EQ(RunCommand("/usr/bin/convert " + top + "-monochrome " + Quote(bilevel)).exitCode, 0);
  std::string documents[2];
  for (int jobs : {1, 2}) {
    const std::string out = dir_->File("pair" + std::to_string(jobs) + ".pdf");
    const CommandResult r = Cli("-q --ocr eng -j " + std::to_string(jobs) + " " + Quote(clear) + " " + Quote(bilevel) +
                                " -o " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (int page : {1, 2}) {
      const std::string text =
          RunCommand("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + Quote(out) + " -").output;
      EXPECT_NE(text.find("Velmora turns scanned pages into one searchable document."), std::string::npos)
          << "page " << page << ": " << text;
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(out);
    documents[jobs - 1] = BlankIdAndDate(std::string(bytes.begin(), bytes.end()));
  }
  EXPECT_EQ(documents[0], documents[1]);
}

// A 74-megapixel picture is read from a copy of half its size; its words
// still land on their place.
TEST_F(OcrCliTest, AVeryLargePictureIsReadReduced) {
  const std::string big = dir_->File("big.png"), pdf = dir_->File("big.pdf");
  // ImageMagick's policy refuses pictures this large; PIL does not.
  const CommandResult made = RunCommand(
      "/usr/bin/python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).crop((0, 0, 2480, 1200))"
      ".resize((12400, 6000), Image.NEAREST).save(sys.argv[2])' " + Quote(Page()) + " " + Quote(big));
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const CommandResult r = Cli("-q --ocr eng --margin 0 " + Quote(big) + " -o " + Quote(pdf));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::vector<PdfWord> words = PdfWords(pdf);
  ASSERT_FALSE(words.empty());
  const TTruthWord& first = truth_.front();
  ASSERT_EQ(words[0].Text, first.Text);
  const TImagePlace place = FitImageOnPage(595, 842, 0, 12400, 6000, kDefaultPosition);
  const double scale = 5.0 * place.Width / 12400;
  EXPECT_NEAR(words[0].XMin, place.X + first.Left * scale, kFewPoints);
  EXPECT_NEAR(words[0].XMax, place.X + first.Right * scale, kFewPoints);
  EXPECT_NEAR(words[0].YMax, place.Y + first.Bottom * scale, kFewPoints);
  EXPECT_NE(RunCommand("pdftotext " + Quote(pdf) + " -").output.find("The quick brown fox jumps over the lazy dog"),
            std::string::npos);
}

TEST_F(OcrCliTest, UnusableLanguagesStopBeforeAnyWork) {
  struct Case {
    const char* languages;
    const char* message;
  } cases[] = {
      {"xx_nope", "install the package tesseract-ocr-xx-nope"},
      {"eng+chi_tra_missing", "tesseract-ocr-chi-tra-missing"},
      {"'eng;true'", "not a list of text recognition languages"},
      {"''", "--ocr wants languages"},
  };
  for (const Case& c : cases) {
    const std::string out = dir_->File("never.pdf");
    const CommandResult r = Cli(std::string("--ocr ") + c.languages + " " + Quote(Page()) + " -o " + Quote(out));
    EXPECT_EQ(r.exitCode, 1) << c.languages;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.languages << ": " << r.output;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.languages;
  }
}

}  // namespace
