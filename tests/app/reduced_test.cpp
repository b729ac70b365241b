// Reduced decoding of JPEG 2000 and camera raw pictures: the entry reader
// decodes them only as large as the page needs, and the job lays out the
// page by the picture's full size as if it had decoded all of it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "convjob.h"
#include "iebitmap.h"
#include "ieparams.h"
#include "imagelist.h"
#include "pagegeom.h"
#include "rawdng.h"
#include "testsupport.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;
using testsupport::TempDir;

// A grey ramp as a PGM, and the same picture as JPEG 2000 (lossless, so
// both decode to the same pixels) with `levels` resolution levels.
void WriteRamp(const TempDir& dir, const std::string& stem, int w, int h, int levels) {
  std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> v(head.begin(), head.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v.push_back(static_cast<uint8_t>((x * 255 / w + y * 3) & 0xFF));
  testsupport::WriteFileBytes(dir.File(stem + ".pgm"), v);
  const auto r = RunCommand("opj_compress -i " + Quote(dir.File(stem + ".pgm")) + " -n " + std::to_string(levels) +
                            " -o " + Quote(dir.File(stem + ".jp2")));
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

class TQuietHost : public TConvertHost {
public:
  explicit TQuietHost(std::string output) : output_(std::move(output)) {}
  bool ChooseOutputFile(const std::string&, std::string& fileName) override {
    fileName = output_;
    return true;
  }
  void ShowMessage(const TJobMessage&) override {}
  void BeginProgress(int, const std::string&) override {}
  void StepProgress(int, int, const TImageEntry&) override {}
  void EndProgress() override {}

private:
  std::string output_;
};

// The page's layout: media box, placement and the embedded image's size.
std::string Layout(const std::string& path) {
  const std::vector<uint8_t> b = testsupport::ReadFileBytes(path);
  const std::string pdf(b.begin(), b.end());
  auto after = [&](const std::string& key, char end) {
    const size_t at = pdf.find(key);
    return at == std::string::npos ? std::string("?") : pdf.substr(at, pdf.find(end, at + key.size()) - at);
  };
  return after("/MediaBox [", ']') + " | " + after("1. 0. 0. 1. ", 'Q') + " | " + after("/Width ", '\n') + " " +
         after("/Height ", '\n');
}

}  // namespace

TEST(ReducedDecoding, EntryReaderAsksForTheUprightSize) {
  if (!testsupport::HaveTool("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
  TempDir dir;
  WriteRamp(dir, "p", 600, 400, 4);
  // A camera picture stored 48 x 32 with orientation 6: upright 32 x 48.
  testsupport::WriteFileBytes(dir.File("r.dng"), rawdng::BuildDng({48, 32, 16, 6}));
  struct Case {
    const char* name;
    const char* file;
    std::pair<int32_t, int32_t> need;
    int bitmapW, bitmapH, fullW, fullH;
  } cases[] = {
      {"an eighth is enough", "p.jp2", {75, 50}, 75, 50, 600, 400},
      {"a quarter is needed", "p.jp2", {76, 50}, 150, 100, 600, 400},
      {"all of it", "p.jp2", {600, 1}, 600, 400, 600, 400},
      {"raw at half size", "r.dng", {16, 24}, 16, 24, 32, 48},
      {"raw in full", "r.dng", {17, 24}, 32, 48, 32, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEntryReader reader;
    TIEBitmap bitmap;
    std::vector<std::pair<int32_t, int32_t>> asked;
    ASSERT_TRUE(reader.Read(MakeImageEntry(dir.File(c.file), 0), bitmap, [&](int32_t w, int32_t h) {
      asked.emplace_back(w, h);
      return c.need;
    }));
    EXPECT_EQ(bitmap.Width(), c.bitmapW);
    EXPECT_EQ(bitmap.Height(), c.bitmapH);
    EXPECT_EQ(reader.FullWidth(), c.fullW);
    EXPECT_EQ(reader.FullHeight(), c.fullH);
    EXPECT_EQ(asked, (std::vector<std::pair<int32_t, int32_t>>{{c.fullW, c.fullH}}));
    // The request does not outlive the read.
    EXPECT_FALSE(reader.Params().SizeNeeded);
  }
}

TEST(ReducedDecoding, LargeJpeg2000OntoASmallPageKeepsItsLayout) {
  if (!testsupport::HaveTool("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
  TempDir dir;
  WriteRamp(dir, "big", 1600, 1200, 5);
  TConvertOptions o;
  o.PaperIndex = kPaperItemCount - 1;  // custom
  o.Width = 200;
  o.Height = 100;
  o.MarginCm = 0;
  o.Compression = 0;
  std::string layouts[2];
  int i = 0;
  for (const char* file : {"big.jp2", "big.pgm"}) {
    TQuietHost host(dir.File(std::string(file) + ".pdf"));
    const TConvertResult r = RunConvertJob({MakeImageEntry(dir.File(file), 0)}, o, host);
    ASSERT_EQ(r.Status, csWritten) << r.Error;
    layouts[i++] = Layout(dir.File(std::string(file) + ".pdf"));
  }
  // 1600 x 1200 fits 200 x 100 as 133 x 100 points: the full picture's
  // shape, whatever level it was decoded at, and the same pixel count.
  EXPECT_NE(layouts[0].find("0 0 200 100"), std::string::npos) << layouts[0];
  EXPECT_NE(layouts[0].find("133.00 0. 0. 100.00"), std::string::npos) << layouts[0];
  EXPECT_EQ(layouts[0], layouts[1]);
}
