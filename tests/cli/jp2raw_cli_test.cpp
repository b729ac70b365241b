// JPEG 2000 files written by opj_compress (one named and branded as JPX) and
// a hand-made DNG through velmora-cli: the pictures pdfimages takes out of
// the PDF equal opj_decompress's and dcraw_emu's decoding of the files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rawdng.h"
#include "testsupport.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// 80 x 60 colour with an alpha ramp, as a PAM.
std::vector<uint8_t> Pam() {
  const int w = 80, h = 60;
  std::string head = "P7\nWIDTH 80\nHEIGHT 60\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  std::vector<uint8_t> v(head.begin(), head.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v.insert(v.end(), {uint8_t(x * 3), uint8_t(y * 4), uint8_t((x * y) % 256), uint8_t(x + y)});
  return v;
}

// A picture as 8-bit RGB bytes through ImageMagick.
std::vector<uint8_t> Rgb(const testsupport::TempDir& dir, const std::string& picture) {
  const std::string out = dir.File("rgb.raw");
  const auto r = RunCommand("/usr/bin/convert " + Quote(picture) + " -alpha off -depth 8 rgb:" + Quote(out));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return testsupport::ReadFileBytes(out);
}

}  // namespace

TEST(Jp2RawThroughCli, PagesEqualTheLibrariesOwnDecoding) {
  for (const char* tool : {"/usr/bin/convert", "pdfimages", "opj_compress", "opj_decompress", "dcraw_emu"})
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  testsupport::TempDir dir;
  const std::string pam = dir.File("src.pam");
  testsupport::WriteFileBytes(pam, Pam());
  struct Case {
    const char* name;
    std::string reference;  // the library tool's decoding, as PPM
  } cases[] = {{"rgba.jp2", ""}, {"lossy.j2k", ""}, {"photo.dng", ""}, {"extended.jpf", ""}};
  ASSERT_EQ(RunCommand("opj_compress -i " + Quote(pam) + " -o " + Quote(dir.File("rgba.jp2"))).exitCode, 0);
  ASSERT_EQ(RunCommand("opj_compress -i " + Quote(pam) + " -I -r 10 -o " + Quote(dir.File("lossy.j2k"))).exitCode, 0);
  testsupport::WriteFileBytes(dir.File("photo.dng"), rawdng::BuildDng({48, 32, 16, 6}));
  // The JP2 file as a JPX writer brands it ('jpx ', also read as 'jp2 ');
  // opj_decompress knows files by their name, so its copy is called .jp2.
  std::vector<uint8_t> jpx = testsupport::ReadFileBytes(dir.File("rgba.jp2"));
  ASSERT_EQ(std::string(jpx.begin() + 16, jpx.begin() + 24), "ftypjp2 ");
  jpx[22] = 'x';
  testsupport::WriteFileBytes(dir.File("extended.jpf"), jpx);
  testsupport::WriteFileBytes(dir.File("extended.jpf.jp2"), jpx);
  std::string inputs;
  for (Case& c : cases) {
    const std::string file = dir.File(c.name);
    c.reference = dir.File(std::string(c.name) + ".ppm");
    const std::string tool = std::string(c.name).ends_with(".dng")
                                 ? "dcraw_emu -w -Z " + Quote(c.reference) + " " + Quote(file)
                                 : "opj_decompress -i " + Quote(file + (file.ends_with(".jpf") ? ".jp2" : "")) +
                                       " -o " + Quote(c.reference);
    const auto r = RunCommand(tool);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    inputs += " " + Quote(file);
  }
  const std::string pdf = dir.File("out.pdf");
  const auto r = RunCommand(std::string(VELMORA_CLI) + " -q --compression none --margin 0 -o " + Quote(pdf) + inputs);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(testsupport::QpdfProblems(pdf), "");
  const auto list = RunCommand("pdfimages -list " + Quote(pdf));
  ASSERT_EQ(RunCommand("pdfimages -png " + Quote(pdf) + " " + Quote(dir.File("img"))).exitCode, 0);
  // Each JPEG 2000 file's alpha follows its picture as a soft mask.
  const char* images[] = {"img-000.png", "img-002.png", "img-004.png", "img-005.png"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::vector<uint8_t> got = Rgb(dir, dir.File(images[i])), want = Rgb(dir, cases[i].reference);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(got == want) << list.output;
  }
  // The camera's orientation stands the photo upright.
  EXPECT_NE(list.output.find("image      32    48"), std::string::npos) << list.output;
}
