// Photoshop files written by ImageMagick through velmora-cli: the pictures
// that pdfimages takes out of the PDF equal ImageMagick's own decoding of the
// files' composites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// 80 x 60: large enough for a page of the picture's own size.
std::vector<uint8_t> Ppm() {
  // Ppm builds a binary PPM: the text header, then row-major RGB triples with red x*3 (at most
  // 237), green y*4 (at most 236) and blue x*y mod 256. The header's "80 60" must agree with w and
  // h.
  const int w = 80, h = 60;
  std::string head = "P6\n80 60\n255\n";
  std::vector<uint8_t> v(head.begin(), head.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v.insert(v.end(), {uint8_t(x * 3), uint8_t(y * 4), uint8_t((x * y) % 256)});
  return v;
}

}  // namespace

// Writes three PSDs from one PPM and converts them all in a single velmora-cli run. Each picture
// pdfimages extracts must match ImageMagick's decoding of the PSD's composite within that case's
// tolerance.
TEST(PsdThroughCli, PagesEqualImageMagicksDecoding) {
  for (const char* tool : {"/usr/bin/convert", "pdfimages"})
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  struct Case {
    const char* name;
    const char* write;      // ImageMagick's options for the PSD
    const char* reference;  // and for its decoding
    int tolerance;          // ink to colour is rounded differently
  } cases[] = {
      {"rgb.psd", "-compress RLE", "", 0},
      {"grey16.psd", "-colorspace Gray -depth 16 -compress None", "", 1},
      {"cmyk.psd", "-colorspace CMYK -compress RLE", "-colorspace sRGB", 1},
  };
  testsupport::TempDir dir;
  const std::string ppm = dir.File("src.ppm");
  testsupport::WriteFileBytes(ppm, Ppm());
  std::string inputs;
  for (const Case& c : cases) {
    const std::string psd = dir.File(c.name);
    // Each PSD is written with its case's write options, and any failure stops the test with
    // ImageMagick's output.
    const auto w = RunCommand("/usr/bin/convert " + Quote(ppm) + " " + c.write + " " + Quote(psd));
    ASSERT_EQ(w.exitCode, 0) << w.output;
    // The input order is the order of cases, which is also the order pdfimages numbers the
    // extracted pictures.
    inputs += " " + Quote(psd);
  }
  const std::string pdf = dir.File("out.pdf");
  // No compression, a paper of the first picture's size and no margin keep every page's picture at
  // 80 x 60, the size checked further down.
  const auto r = RunCommand(std::string(VELMORA_CLI) + " -q --compression none --paper first --margin 0 -o " +
                            Quote(pdf) + inputs);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_EQ(RunCommand("pdfimages -png " + Quote(pdf) + " " + Quote(dir.File("img"))).exitCode, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // pdfimages numbers its files with three digits, so case 2 is read from img-002.png.
    const std::string page = dir.File("img-00" + std::to_string(i) + ".png");
    const std::string got = dir.File("got.rgb"), want = dir.File("want.rgb");
    ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(page) + " -depth 8 rgb:" + Quote(got)).exitCode, 0) << c.name;
    // "[0]" selects the PSD's first image, the composite. The reference options, such as
    // -colorspace sRGB for CMYK, bring it to the colours the page shows.
    ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(dir.File(c.name) + "[0]") + " " + c.reference +
                         " -depth 8 rgb:" + Quote(want))
                  .exitCode,
              0)
        << c.name;
    const std::vector<uint8_t> a = testsupport::ReadFileBytes(got), b = testsupport::ReadFileBytes(want);
    // 80 * 60 pixels of 3 bytes each is 14400 bytes.
    ASSERT_EQ(a.size(), size_t(80 * 60 * 3)) << c.name;
    ASSERT_EQ(a.size(), b.size()) << c.name;
    int worst = 0;
    // worst is the largest absolute difference over every sample of every channel, so a single
    // stray channel fails the case.
    for (size_t k = 0; k < a.size(); ++k) worst = std::max(worst, std::abs(int(a[k]) - int(b[k])));
    EXPECT_LE(worst, c.tolerance) << c.name;
  }
}
