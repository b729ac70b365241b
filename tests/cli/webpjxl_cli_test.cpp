// WebP and JPEG XL files through velmora-cli: an animation of 10 frames gives
// 10 pages, and the pictures pdfimages takes out of the PDF equal the source
// frames, dwebp's and djxl's decoding of the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// A picture file as RGB samples through ImageMagick; empty when it fails.
std::vector<uint8_t> Rgb(const std::string& path, const std::string& scratch) {
  if (RunCommand("/usr/bin/convert -quiet " + Quote(path + "[0]") + " -depth 8 rgb:" + Quote(scratch)).exitCode != 0)
    return {};
  return testsupport::ReadFileBytes(scratch);
}

int Pages(const std::string& pdf) {
  const auto r = RunCommand("pdfinfo " + Quote(pdf));
  const size_t at = r.output.find("Pages:");
  return at == std::string::npos ? -1 : std::stoi(r.output.substr(at + 6));
}

}  // namespace

TEST(WebpJxlThroughCli, PagesEqualTheFormatsOwnDecoders) {
  for (const char* tool : {"/usr/bin/convert", "pdfimages", "pdfinfo", "cwebp", "dwebp", "img2webp", "cjxl", "djxl"})
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  testsupport::TempDir dir;
  // Every picture 80 x 60, so that each page holds its picture at its own
  // size on a paper of the first picture's size.
  std::string frames;
  std::vector<std::string> sources;
  for (int i = 0; i < 10; ++i) {
    const std::string png = dir.File("f" + std::to_string(i) + ".png");
    ASSERT_EQ(RunCommand("/usr/bin/convert -size 80x60 gradient:'rgb(30,120,200)-rgb(200," + std::to_string(i * 20) +
                         ",40)' -fill white -draw 'circle " + std::to_string(8 * i) + ",30 " + std::to_string(8 * i + 6) +
                         ",30' -depth 8 " + Quote(png))
                  .exitCode,
              0);
    sources.push_back(png);
    frames += " " + Quote(png);
  }
  const std::string anim = dir.File("anim.webp"), lossy = dir.File("lossy.webp");
  const std::string jxlLossless = dir.File("lossless.jxl"), jxlLossy = dir.File("lossy.jxl");
  ASSERT_EQ(RunCommand("img2webp -lossless" + frames + " -o " + Quote(anim)).exitCode, 0);
  ASSERT_EQ(RunCommand("cwebp -quiet -q 75 " + Quote(sources[3]) + " -o " + Quote(lossy)).exitCode, 0);
  ASSERT_EQ(RunCommand("cjxl " + Quote(sources[5]) + " " + Quote(jxlLossless) + " -d 0 --quiet").exitCode, 0);
  // From netpbm, which cjxl takes as sRGB, the space the reader asks for
  // (ImageMagick's PNG files name a plain gamma instead).
  const std::string ppm = dir.File("f7.ppm");
  ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(sources[7]) + " " + Quote(ppm)).exitCode, 0);
  ASSERT_EQ(RunCommand("cjxl " + Quote(ppm) + " " + Quote(jxlLossy) + " -d 1.5 --quiet").exitCode, 0);

  // What each page must show.
  std::vector<std::string> want = sources;
  // djxl writes the lossy picture with 16-bit samples: ours may be rounded
  // the other way.
  const std::string lossyRef = dir.File("lossy-ref.png"), jxlRef = dir.File("jxl-ref.png");
  ASSERT_EQ(RunCommand("dwebp -quiet " + Quote(lossy) + " -o " + Quote(lossyRef)).exitCode, 0);
  ASSERT_EQ(RunCommand("djxl " + Quote(jxlLossy) + " " + Quote(jxlRef) + " --quiet").exitCode, 0);
  want.insert(want.end(), {lossyRef, sources[5], jxlRef});

  const std::string pdf = dir.File("out.pdf");
  const auto r = RunCommand(std::string(VELMORA_CLI) + " -q --compression none --paper first --margin 0 -o " +
                            Quote(pdf) + " " + Quote(anim) + " " + Quote(lossy) + " " + Quote(jxlLossless) + " " +
                            Quote(jxlLossy));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(testsupport::QpdfProblems(pdf), "");
  ASSERT_EQ(Pages(pdf), 13);
  ASSERT_EQ(RunCommand("pdfimages -png " + Quote(pdf) + " " + Quote(dir.File("img"))).exitCode, 0);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    char name[32];
    std::snprintf(name, sizeof name, "img-%03zu.png", i);
    const std::vector<uint8_t> got = Rgb(dir.File(name), dir.File("got.rgb"));
    const std::vector<uint8_t> expected = Rgb(want[i], dir.File("want.rgb"));
    ASSERT_EQ(got.size(), size_t(80 * 60 * 3));
    ASSERT_EQ(got.size(), expected.size());
    const int tolerance = i == want.size() - 1 ? 1 : 0;
    int worst = 0;
    for (size_t k = 0; k < got.size(); ++k) worst = std::max(worst, std::abs(int(got[k]) - int(expected[k])));
    EXPECT_LE(worst, tolerance);
  }
}
