// HEIC and AVIF files made by heif-enc through velmora-cli: the pictures and
// soft masks that pdfimages takes out of the PDF equal heif-convert's
// decoding of the files, a file of two images gives two pages, and a
// rotated phone-style photo comes out upright.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// 40 x 30 with every channel varied; alpha in steps.
std::vector<uint8_t> Pam(bool alpha, int salt) {
  // The header names a fixed 40 x 30 size, so it must agree with w and h; depth picks 4 samples
  // per pixel with alpha and 3 without.
  const int w = 40, h = 30, depth = alpha ? 4 : 3;
  std::string head = "P7\nWIDTH 40\nHEIGHT 30\nDEPTH " + std::to_string(depth) +
                     "\nMAXVAL 255\nTUPLTYPE " + (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
  std::vector<uint8_t> v(head.begin(), head.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each sample is cut to 8 bits, so a sum above 255 wraps. For example, red at x = 39 with
      // salt 40 is 274, which is stored as 18. The salt moves red and blue so that pictures of one
      // file differ.
      v.insert(v.end(), {uint8_t(x * 6 + salt), uint8_t(y * 8), uint8_t((x * y + salt) % 256)});
      // Alpha steps through 0, 127 and 254 in 5 x 5 blocks. For example, x = 7, y = 12 gives (1 +
      // 2) % 3 = 0, so that pixel is fully transparent.
      if (alpha) v.push_back(uint8_t((x / 5 + y / 5) % 3 * 127));
    }
  return v;
}

// The samples of a PNG, as 8-bit RGB or grey, after ImageMagick's options.
std::vector<uint8_t> Samples(const std::string& png, const std::string& kind,
                             const std::string& scratch) {
  // The raw output has no header, so the scratch file's bytes are exactly the samples. Because
  // kind is placed just before the colon, it can also carry options, as in "-alpha extract gray".
  const auto r =
      RunCommand("/usr/bin/convert " + Quote(png) + " -depth 8 " + kind + ":" + Quote(scratch));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return testsupport::ReadFileBytes(scratch);
}

}  // namespace

TEST(HeifThroughCli, PagesEqualHeifConvertsDecoding) {
  // Any one missing tool skips the whole test.
  for (const char* tool : {"/usr/bin/convert", "pdfimages", "heif-enc", "heif-convert"})
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  testsupport::TempDir dir;
  struct Input {
    const char* name;
    const char* options;
    int images;  // top-level images of the same 40 x 30 size
    bool alpha;
  } inputs[] = {
      {"lossless.heic", "-L -p chroma=444 --matrix_coefficients=0", 1, false},
      {"lossy.avif", "-q 50", 1, false},
      {"alpha.avif", "-q 60", 1, true},
      {"two.heic", "-q 60", 2, false},
  };
  // The quoted HEIF files in input order; pages are expected in the same order.
  std::string args;
  struct Page {
    std::string reference;  // heif-convert's PNG
    bool alpha;
  };
  std::vector<Page> pages;
  for (const Input& in : inputs) {
    std::string sources;
    for (int i = 0; i < in.images; ++i) {
      const std::string pam = dir.File(std::string(in.name) + std::to_string(i) + ".pam");
      const std::string png = pam + ".png";
      // A salt of i * 40 gives each image of a two-image file its own picture.
      testsupport::WriteFileBytes(pam, Pam(in.alpha, i * 40));
      ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(pam) + " " + Quote(png)).exitCode, 0);
      sources += " " + Quote(png);
    }
    const std::string file = dir.File(in.name);
    const auto e =
        RunCommand(std::string("heif-enc ") + in.options + sources + " -o " + Quote(file));
    ASSERT_EQ(e.exitCode, 0) << e.output;
    const std::string ref = dir.File(std::string(in.name) + ".ref.png");
    // Only the name of a single output is passed. For a file of two images, the code below expects
    // heif-convert to number its outputs ref-1.png and ref-2.png.
    ASSERT_EQ(RunCommand("heif-convert --quiet " + Quote(file) + " " + Quote(ref)).exitCode, 0);
    for (int i = 0; i < in.images; ++i)
      pages.push_back({in.images == 1 ? ref
                                      : dir.File(std::string(in.name) + ".ref-" +
                                                 std::to_string(i + 1) + ".png"),
                       in.alpha});
    args += " " + Quote(file);
  }

  const std::string pdf = dir.File("out.pdf");
  const auto r =
      RunCommand(std::string(VELMORA_CLI) + " -q --compression none --paper A4 -o " +
                 Quote(pdf) + args);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(testsupport::QpdfProblems(pdf), "");
  // pdfimages writes every image as img-NNN.png in document order, counting each soft mask as an
  // image of its own.
  ASSERT_EQ(RunCommand("pdfimages -png " + Quote(pdf) + " " + Quote(dir.File("img"))).exitCode, 0);
  int image = 0;
  // One counter feeds both pictures and masks, so after a page with alpha, the next picture's name
  // skips past its mask.
  auto next = [&] {
    char name[32];
    std::snprintf(name, sizeof name, "img-%03d.png", image++);
    return dir.File(name);
  };
  for (size_t p = 0; p < pages.size(); ++p) {
    const std::string got = next();
    const std::vector<uint8_t> a = Samples(got, "rgb", dir.File("a.raw"));
    const std::vector<uint8_t> b = Samples(pages[p].reference, "rgb", dir.File("b.raw"));
    // 40 * 30 * 3 = 3600 bytes proves the page is at full size before the byte comparison.
    ASSERT_EQ(a.size(), size_t(40 * 30 * 3)) << "page " << p;
    EXPECT_TRUE(a == b) << "page " << p;
    if (pages[p].alpha) {
      // The soft mask is the image right after its picture.
      const std::vector<uint8_t> mask = Samples(next(), "gray", dir.File("m.raw"));
      const std::vector<uint8_t> alpha =
          Samples(pages[p].reference, "-alpha extract gray", dir.File("r.raw"));
      EXPECT_TRUE(mask == alpha) << "soft mask of page " << p;
    }
  }
  // test -e exits 1 only when the file is absent, so no image may follow the last expected one.
  EXPECT_EQ(RunCommand("test -e " + Quote(next())).exitCode, 1) << "more images than pages";
}

TEST(HeifThroughCli, RotatedPhotoIsUpright) {
  for (const char* tool : {"pdfinfo", "pdfimages"})
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  testsupport::TempDir dir;
  const std::string pdf = dir.File("out.pdf");
  const auto r =
      RunCommand(std::string(VELMORA_CLI) + " -q --compression none --paper A4 -o " +
                 Quote(pdf) + " " + Quote(testsupport::DataPath("heif/rotated-irot-exif6.heic")));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto list = RunCommand("pdfimages -list " + Quote(pdf));
  // page num type width height
  int page = 0, num = 0, width = 0, height = 0;
  // This is the first line after the dashed rule under pdfimages' header. If there is no rule, the
  // first find gives npos and so does this one.
  const size_t line = list.output.find("\n", list.output.find("-----"));
  ASSERT_NE(line, std::string::npos) << list.output;
  ASSERT_EQ(
      std::sscanf(list.output.c_str() + line + 1, "%d %d %*s %d %d", &page, &num, &width, &height),
      4)
      << list.output;
  // The photo must be embedded already turned, at 16 wide and 24 high.
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 24);
}

TEST(HeifThroughCli, ListedAsReadable) {
  const auto r = RunCommand(std::string(VELMORA_CLI) + " --list-formats");
  ASSERT_EQ(r.exitCode, 0);
  // The whole line, newline included, must match, so no extension may be missing or added.
  EXPECT_NE(r.output.find("HEIF Image: heic heif heics avcs heifs avif hif avifs\n"),
            std::string::npos)
      << r.output;
}

// Every top-level picture is a page; one that cannot be decoded is named as
// skipped, never left out in silence. The layered AV1 picture comes out at
// its full size, not as its first layer.
TEST(HeifThroughCli, EveryPictureIsAPageOrNamedAsSkipped) {
  for (const char* tool : {"/usr/bin/convert", "pdfimages", "heif-enc"})
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  testsupport::TempDir dir;
  // Three pictures of their own sizes, so that each has its own size
  // property; the second's is made to lie.
  std::string sources;
  // The crops give 40 x 30, 32 x 24 and 24 x 18 for i = 0, 1, 2.
  for (int i = 0; i < 3; ++i) {
    const std::string pam = dir.File("p" + std::to_string(i) + ".pam"), png = pam + ".png";
    testsupport::WriteFileBytes(pam, Pam(false, i * 40));
    ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(pam) + " -crop " + std::to_string(40 - 8 * i) +
                         "x" + std::to_string(30 - 6 * i) + "+0+0 " + Quote(png))
                  .exitCode,
              0);
    sources += " " + Quote(png);
  }
  const std::string three = dir.File("three.avif");
  const auto e = RunCommand("heif-enc -q 60" + sources + " -o " + Quote(three));
  ASSERT_EQ(e.exitCode, 0) << e.output;
  std::vector<uint8_t> bytes = testsupport::ReadFileBytes(three);
  // The second picture's size property carries the 32 and 24 its crop gave it, in the bytes at
  // offsets 11 and 15.
  const uint8_t second[] = {'i', 's', 'p', 'e', 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 24};
  auto at = std::search(bytes.begin(), bytes.end(), std::begin(second), std::end(second));
  ASSERT_NE(at, bytes.end());
  // The second picture now claims 64 x 48, a size its coded data does not have.
  at[11] = 64, at[15] = 48;
  testsupport::WriteFileBytes(three, bytes);

  const std::string pdf = dir.File("out.pdf");
  const auto r =
      RunCommand(std::string(VELMORA_CLI) + " --compression none --paper A4 -o " + Quote(pdf) +
                 " " + Quote(three) + " " + Quote(testsupport::DataPath("heif/layered-3res.avif")));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("three.avif (frame 2 of 3)"), std::string::npos) << r.output;
  // Three pages: frames 1 and 3 of three.avif and the one layered picture.
  EXPECT_NE(r.output.find("(3 pages)"), std::string::npos) << r.output;
  const auto list = RunCommand("pdfimages -list " + Quote(pdf));
  // The padding and trailing space match whole width and height columns of the listing, not parts
  // of other numbers.
  for (const char* size : {"   40    30 ", "   24    18 ", "   64    48 "})
    EXPECT_NE(list.output.find(size), std::string::npos) << size << "\n" << list.output;
}
