// A picture whose decoder dies costs that page, not the job: velmora-cli
// with the test variant of the decode helper (velmora-decode-test), whose
// child crashes on a file that says "VELMORA-TEST-CRASH", writes the other
// pages, names the picture it skipped and why, and exits 0. Without any
// helper the outside formats are skipped with that reason, never decoded
// in process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

const std::string kCli = VELMORA_CLI;
const std::string kTestHelper = std::string(VELMORA_BINARY_DIR) + "/src/decoder/velmora-decode-test";

int Pages(const std::string& pdf) {
  const auto r = RunCommand("qpdf --show-npages " + Quote(pdf));
  return r.exitCode == 0 ? std::stoi(r.output) : -1;
}

}  // namespace

TEST(SandboxThroughCli, AFailedDecoderCostsOnePage) {
  if (!testsupport::HaveTool("qpdf")) GTEST_SKIP() << "qpdf not installed";
  testsupport::TempDir dir;
  const auto bmp = testsupport::Bmp24(8, 6, [](int x, int y) {
    return std::array<uint8_t, 3>{uint8_t(x * 30), uint8_t(y * 40), 90};
  });
  const std::string a = dir.File("a.bmp"), b = dir.File("b.bmp");
  testsupport::WriteFileBytes(a, bmp);
  testsupport::WriteFileBytes(b, bmp);
  const std::string crash = dir.File("CRASHING.heic");
  const std::string word = "VELMORA-TEST-CRASH\n";
  testsupport::WriteFileBytes(crash, std::vector<uint8_t>(word.begin(), word.end()));
  const std::string real = testsupport::DataPath("heif/rotated-irot-exif6.heic");

  struct Case {
    const char* name;
    std::string helper;  // VELMORA_DECODE_HELPER; empty: the build's own helper
    std::string middle;  // the picture between a and b
    int pages;
    std::string warning;
  } cases[] = {
      {"crashing decoder", kTestHelper, crash, 2, "skipping " + crash + ": the decoder failed"},
      {"real helper", "", real, 3, ""},
      {"no helper", "/nonexistent/velmora-decode", real, 2,
       "skipping " + real + ": the decode helper velmora-decode could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(std::string(c.name) + ".pdf");
    const std::string env = c.helper.empty() ? "env -u VELMORA_DECODE_HELPER " : "VELMORA_DECODE_HELPER=" + Quote(c.helper) + " ";
    const auto r = RunCommand(env + Quote(kCli) + " " + Quote(a) + " " + Quote(c.middle) + " " + Quote(b) +
                              " -o " + Quote(out));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Pages(out), c.pages) << r.output;
    if (c.warning.empty()) EXPECT_EQ(r.output.find("skipping"), std::string::npos) << r.output;
    else EXPECT_NE(r.output.find(c.warning), std::string::npos) << r.output;
  }
}
