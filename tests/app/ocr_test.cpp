// Text recognition: the languages a job may ask for, and where the words found
// on a picture land on its page.
#include <gtest/gtest.h>

#include <cstdlib>

#include "iebitmap.h"
#include "ocr.h"
#include "testsupport.h"

namespace {

TEST(OcrLanguages, InstalledOnesPassOthersNameTheirPackage) {
  struct Case {
    const char* languages;
    const char* problem;  // a part of the message, or "" for none
  } cases[] = {
      {"eng", ""},
      {"eng+chi_sim", ""},
      {"chi_sim+eng", ""},
      {"xx_nope", "install the package tesseract-ocr-xx-nope"},
      {"eng+Xyz", "\"Xyz\" is not installed"},
      {"", "not a list of text recognition languages"},
      {"eng+", "not a list"},
      {"+eng", "not a list"},
      {"../../etc/passwd", "not a list"},
      {"eng chi_sim", "not a list"},
  };
  for (const Case& c : cases) {
    const std::string problem = OcrLanguagesProblem(c.languages);
    if (*c.problem == '\0') EXPECT_EQ(problem, "") << c.languages;
    else EXPECT_NE(problem.find(c.problem), std::string::npos) << c.languages << ": " << problem;
  }
  EXPECT_EQ(OcrLanguagePackage("chi_sim_vert"), "tesseract-ocr-chi-sim-vert");
}

// The data folder follows TESSDATA_PREFIX, as the engine's does.
TEST(OcrLanguages, DataFolderFollowsTheEnvironment) {
  testsupport::TempDir dir;
  ::setenv("TESSDATA_PREFIX", dir.Path().c_str(), 1);
  const std::string missing = OcrLanguagesProblem("eng");
  testsupport::WriteFileBytes(dir.File("eng.traineddata"), "x", 1);
  const std::string present = OcrLanguagesProblem("eng");
  ::unsetenv("TESSDATA_PREFIX");
  EXPECT_NE(missing.find(dir.File("eng.traineddata")), std::string::npos) << missing;
  EXPECT_EQ(present, "");
}

TEST(OcrReader, AStoppedJobReadsNothing) {
  TIEBitmap picture(64, 32, ie24RGB);
  std::atomic<bool> stop{true};
  TOcrReader reader("eng");
  const TOcrPage page = reader.Read(picture, 300, stop);
  EXPECT_EQ(page.Width, 64);
  EXPECT_EQ(page.Height, 32);
  EXPECT_TRUE(page.Lines.empty());
}

TEST(OcrReader, MissingLanguageDataFailsTheRead) {
  TIEBitmap picture(64, 32, ie24RGB);
  std::atomic<bool> stop{false};
  TOcrReader reader("xx_nope");
  try {
    reader.Read(picture, 300, stop);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("tesseract-ocr-xx-nope"), std::string::npos) << e.what();
  }
}

// A 2000 x 1000 picture drawn at (100, 50) as 500 x 250 points: a quarter of
// a point per pixel.
TEST(OcrTextLayer, WordsFollowThePicturesPlace) {
  TOcrPage text;
  text.Width = 2000;
  text.Height = 1000;
  TOcrLine level;
  level.Left = 100, level.Top = 200, level.Right = 900, level.Bottom = 260;
  level.Words = {{"Hello", 100, 210, 400, 260}, {"world", 480, 200, 900, 250}};
  TOcrLine skewed;  // falls 40 pixels over its 800: a box 40 pixels taller than its band
  skewed.Left = 100, skewed.Top = 400, skewed.Right = 900, skewed.Bottom = 500;
  skewed.Slope = 0.05;
  skewed.Words = {{"down", 100, 400, 500, 480}};
  text.Lines = {level, skewed};
  const TImagePlace place{500, 250, 100, 50};

  const std::vector<TIEPDFTextLine> layer = OcrTextLayer(text, place);
  ASSERT_EQ(layer.size(), 2u);
  ASSERT_EQ(layer[0].size(), 2u);
  struct Expected {
    double x, y, width, height;
  } level0[] = {{125, 115, 75, 15}, {220, 115, 105, 15}};
  for (size_t k = 0; k < 2; ++k) {
    const TIEPDFTextWord& w = layer[0][k];
    EXPECT_DOUBLE_EQ(w.X, level0[k].x) << k;
    EXPECT_DOUBLE_EQ(w.Y, level0[k].y) << k;  // the line's bottom
    EXPECT_DOUBLE_EQ(w.Width, level0[k].width) << k;
    EXPECT_DOUBLE_EQ(w.Height, level0[k].height) << k;
    EXPECT_EQ(w.Angle, 0.0);
  }
  EXPECT_EQ(layer[0][0].Text, "Hello");

  ASSERT_EQ(layer[1].size(), 1u);
  // Level through the middle of the skewed line: 20 pixels above its box's
  // bottom, as tall as its box less the 40 pixels of rise.
  const TIEPDFTextWord& d = layer[1][0];
  EXPECT_DOUBLE_EQ(d.X, 125);
  EXPECT_DOUBLE_EQ(d.Y, 50 + (500 - 20) * 0.25);
  EXPECT_DOUBLE_EQ(d.Height, (100 - 40) * 0.25);
  EXPECT_DOUBLE_EQ(d.Width, 400 * 0.25);
  EXPECT_EQ(d.Angle, 0.0);
}

// Words of scripts written without blanks reach to the next word, so readers
// put no blank between them; other words keep their gaps.
TEST(OcrTextLayer, UnspacedScriptsTouch) {
  TOcrPage text;
  text.Width = text.Height = 1000;
  TOcrLine line;
  line.Left = 0, line.Top = 0, line.Right = 1000, line.Bottom = 50;
  line.Words = {{"\xE6\x89\xAB\xE6\x8F\x8F", 0, 0, 100, 50},   // ideographs
                {"\xE7\x9A\x84", 120, 0, 160, 50},             // ideograph
                {"PDF", 200, 0, 300, 50},                      // Latin
                {"\xE6\x96\x87", 340, 0, 380, 50}};            // ideograph
  text.Lines = {line};
  const std::vector<TIEPDFTextLine> layer = OcrTextLayer(text, TImagePlace{1000, 1000, 0, 0});
  ASSERT_EQ(layer.size(), 1u);
  ASSERT_EQ(layer[0].size(), 4u);
  EXPECT_DOUBLE_EQ(layer[0][0].Width, 120);  // reaches the next ideograph
  EXPECT_DOUBLE_EQ(layer[0][1].Width, 40);   // Latin follows: the gap stays
  EXPECT_DOUBLE_EQ(layer[0][2].Width, 100);
  EXPECT_DOUBLE_EQ(layer[0][3].Width, 40);
}

TEST(OcrTextLayer, EmptyPictureGivesNoText) {
  TOcrPage text;
  text.Lines.resize(1);
  EXPECT_TRUE(OcrTextLayer(text, TImagePlace{100, 100, 0, 0}).empty());
}

}  // namespace
