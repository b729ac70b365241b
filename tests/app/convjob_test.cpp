// The conversion job through a recording host, its helpers, and the parts of the image list the command line uses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "apptexts.h"
#include "convjob.h"
#include "iebitmap.h"
#include "iecore.h"
#include "iepdfobjects.h"
#include "iestream.h"
#include "imagelist.h"
#include "pagegeom.h"
#include "testsupport.h"

namespace {

using testsupport::BlankIdAndDate;
using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// One 8-bit RGB pixel, as returned by the pixel functions that the BMP and JPEG writers call for
// each coordinate.
struct TColor {
  uint8_t r, g, b;
};
using TPixelFn = std::function<TColor(int x, int y)>;

// The default pixel function gives every pixel the same mid grey, so pictures drawn with it differ
// only in size and resolution.
TColor Gray(int, int) { return {128, 128, 128}; }

using testsupport::Put16;
using testsupport::Put32;

// A 24-bit bottom-up BMP; 2835 pixels per metre are 72 dpi.
void WriteBmp(const std::string& path, int w, int h, const TPixelFn& px = Gray, uint32_t pixelsPerMetre = 2835) {
  // Each BMP row is padded to a multiple of four bytes. For example, width 50 gives 150 bytes and
  // (150 + 3) & ~3 = 152; width 0 gives a row of 0.
  const uint32_t row = (uint32_t(w) * 3 + 3) & ~3u;
  std::vector<uint8_t> v = {'B', 'M'};
  // The file size is the 54 bytes of the two headers plus the padded rows.
  Put32(v, 54 + row * h);
  Put32(v, 0);
  // Pixel data starts at offset 54, right after the 14-byte file header and the 40-byte info
  // header written next.
  Put32(v, 54);
  Put32(v, 40);
  Put32(v, w);
  // A positive height means the rows are stored bottom-up, which the row loop below follows.
  Put32(v, h);
  Put16(v, 1);
  // One plane at 24 bits per pixel, then 0 for no compression.
  Put16(v, 24);
  Put32(v, 0);
  Put32(v, row * h);
  // Horizontal and vertical resolution in pixels per metre; 0 states no resolution, which the
  // picture-page test reads as 300 dpi.
  Put32(v, pixelsPerMetre);
  Put32(v, pixelsPerMetre);
  // No palette: colours used and important colours are both 0.
  Put32(v, 0);
  Put32(v, 0);
  // The last picture row is written first, so px(x, 0) ends up as the top row once the file is
  // read back.
  for (int y = h - 1; y >= 0; --y) {
    size_t start = v.size();
    for (int x = 0; x < w; ++x) {
      TColor c = px(x, y);
      // BMP stores each pixel as blue, green, red.
      v.insert(v.end(), {c.b, c.g, c.r});
    }
    // Zero-fills the row up to its padded length. With width 0 nothing is written, leaving the
    // header-only file that the no-pixels test uses.
    v.resize(start + row, 0);
  }
  WriteFileBytes(path, v);
}

// An APP1 segment's data holding only the EXIF orientation.
std::vector<uint8_t> ExifOrientation(int orientation) {
  // The SHORT value sits at the start of the four-byte value field. With big-endian order ("MM"),
  // the orientation is the second of those bytes, so only values up to 255 fit.
  return {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,                  // TIFF header
          0, 1,                                                                   // one entry
          0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(orientation), 0, 0,            // Orientation, SHORT
          0, 0, 0, 0};                                                            // no next directory
}

// dpi 0 leaves the JFIF header without a resolution.
void WriteJpeg(const std::string& path, int w, int h, const TPixelFn& px = Gray, int exifOrientation = 0,
               int dpi = 0) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The standard error manager of libjpeg ends the process on a fatal error, so a failure here
  // stops the whole test binary rather than one test.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // libjpeg allocates buf and fills in size as it compresses; the buffer is freed with std::free
  // once it is written out.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // jpeg_set_defaults chooses the JPEG colour space from in_color_space, so that field must be set
  // first. The density is set afterwards because the defaults reset it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (dpi) {
    // density_unit 1 means dots per inch, so the file states dpi for both axes.
    c.density_unit = 1;
    c.X_density = c.Y_density = static_cast<UINT16>(dpi);
  }
  jpeg_start_compress(&c, TRUE);
  // Extra markers may only be written after jpeg_start_compress and before the first scanline. The
  // APP1 segment therefore follows the JFIF header.
  if (exifOrientation) {
    std::vector<uint8_t> exif = ExifOrientation(exifOrientation);
    // APP1 is the segment where EXIF data lives; JPEG_APP0 + 1 names it.
    jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  // One RGB scanline buffer is reused for every row.
  std::vector<uint8_t> row(size_t(w) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      TColor p = px(x, y);
      row[x * 3] = p.r;
      row[x * 3 + 1] = p.g;
      row[x * 3 + 2] = p.b;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // size holds the final byte count only after jpeg_finish_compress.
  WriteFileBytes(path, buf, size);
  std::free(buf);
}

// Reads the whole file as bytes in a string, so the PDF's keys and binary stream data can both be
// searched with find.
std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// The integer after `key` at or after `from`; -1 when there is none.
int NumberAfter(const std::string& pdf, const std::string& key, size_t from) {
  size_t at = pdf.find(key, from);
  // atoi reads the digits (and a leading minus) after the key and stops at the first other
  // character. For example, "/Width 551\n" gives 551.
  return at == std::string::npos ? -1 : std::atoi(pdf.c_str() + at + key.size());
}

// Pixel sizes of the image XObjects, in document order.
std::vector<std::pair<int, int>> ImageSizes(const std::string& pdf) {
  std::vector<std::pair<int, int>> out;
  // Each search restarts one byte past the previous hit, so every image dictionary is counted
  // once. The first /Width and /Height at or after each hit are taken.
  for (size_t at = pdf.find("/Subtype /Image"); at != std::string::npos; at = pdf.find("/Subtype /Image", at + 1))
    out.emplace_back(NumberAfter(pdf, "/Width ", at), NumberAfter(pdf, "/Height ", at));
  return out;
}

std::vector<std::string> MediaBoxes(const std::string& pdf) {
  std::vector<std::string> out;
  for (size_t at = pdf.find("/MediaBox ["); at != std::string::npos; at = pdf.find("/MediaBox [", at + 1)) {
    // 11 is the length of "/MediaBox [", so the text starts at the first number. The result keeps
    // the space before ']', as in "0 0 595 842 ".
    size_t start = at + 11;
    out.push_back(pdf.substr(start, pdf.find(']', start) - start));
  }
  return out;
}

// The information dictionary (object 3).
std::string InfoDictionary(const std::string& pdf) {
  // The leading newline keeps "13 0 obj" and the like from matching. An empty string comes back
  // when object 3 is absent.
  size_t at = pdf.find("\n3 0 obj\n");
  if (at == std::string::npos) return std::string();
  return pdf.substr(at, pdf.find("endobj", at) - at);
}

// Records every call, in order; can cancel the save dialog or fail a step.
class TRecordingHost : public TConvertHost {
public:
  explicit TRecordingHost(std::string output) : Output(std::move(output)) {}

  // Records the dialog's title. With Cancel set it reports the dialog as dismissed and leaves
  // fileName untouched; otherwise it answers with Output.
  bool ChooseOutputFile(const std::string& title, std::string& fileName) override {
    Events.push_back("choose " + title);
    if (Cancel) return false;
    fileName = Output;
    return true;
  }
  void ShowMessage(const TJobMessage& m) override {
    Events.push_back("message");
    Messages.push_back(m);
  }
  void BeginProgress(int total, const std::string& caption) override {
    Events.push_back("begin " + std::to_string(total) + " " + caption);
  }
  void StepProgress(int done, int total, const TImageEntry& entry) override {
    Events.push_back("step " + std::to_string(done) + "/" + std::to_string(total) + " " + entry.Caption);
    // Remembers the last step number so that ProcessEvents can fail during that step, after its
    // step event has been recorded.
    current = done;
  }
  void EndProgress() override { Events.push_back("end"); }
  void ProcessEvents() override {
    // FailAtStep 0 turns this off. The exception's text is what the failure tests expect back as
    // the result's Error and the message's Detail.
    if (FailAtStep && current == FailAtStep) throw std::runtime_error("the window went away");
  }
  void EntrySkipped(const TImageEntry& entry, TSkipReason reason, const std::string&) override {
    // Every skip reason other than srMissing is recorded as "unreadable".
    Events.push_back(std::string(reason == srMissing ? "missing " : "unreadable ") + entry.Caption);
  }

  std::string Output;
  bool Cancel = false;
  int FailAtStep = 0;
  std::vector<std::string> Events;
  std::vector<TJobMessage> Messages;

private:
  int current = 0;
};

// Names in the folder, sorted so comparisons do not depend on directory order. The tests use it to
// show that a job leaves no extra files behind.
std::vector<std::string> FolderNames(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// --- The job -----------------------------------------------------------------

TEST(ConvertJob, PlacesAndResamplesThe600x400Example) {
  TempDir dir;
  WriteBmp(dir.File("a.bmp"), 600, 400);
  TRecordingHost host(dir.File("out.pdf"));
  TConvertOptions o;  // A4 portrait, margin 1 cm, centre, quality 20
  // Compression 0 gives a raw RGB stream whose /Length is width × height × 3, checked below.
  o.Compression = 0;
  TConvertResult r = RunConvertJob({MakeImageEntry(dir.File("a.bmp"), 0)}, o, host);
  ASSERT_EQ(r.Status, csWritten) << r.Error;
  EXPECT_EQ(r.Pages, 1);
  std::string pdf = ReadText(dir.File("out.pdf"));
  // A4 is 595 × 842 points. The 1 cm margin is 28 points, leaving 539 points across, and 600 × 400
  // scaled to that width is 359.3, so 359 high.
  EXPECT_EQ(MediaBoxes(pdf), std::vector<std::string>{"0 0 595 842 "});
  // 539 x 359 points at x 28, y 241 from the top: centre (297.5, 842 - 241 - 179.5).
  EXPECT_NE(pdf.find("1. 0. 0. 1. 297.50 421.50 cm\n539.00 0. 0. 359.00 0. 0. cm"), std::string::npos);
  // Quality 20 keeps a fifth of the pixels beyond the placed size: 539 + 61 / 5 = 551.2 gives 551,
  // and 359 + 41 / 5 = 367.2 gives 367.
  EXPECT_EQ(ImageSizes(pdf), (std::vector<std::pair<int, int>>{{551, 367}}));
  EXPECT_NE(pdf.find("/Length " + std::to_string(551 * 367 * 3)), std::string::npos);
  EXPECT_EQ(testsupport::QpdfProblems(dir.File("out.pdf")), "");

  ASSERT_EQ(host.Messages.size(), 1u);
  EXPECT_EQ(host.Messages[0].Kind, jmWritten);
  // The success message is the output path and the success text joined by CR LF.
  EXPECT_EQ(host.Messages[0].Text, dir.File("out.pdf") + "\r\n" + SuccessText);
  EXPECT_EQ(host.Messages[0].Caption, SuccessCaption);
  const TMessageTexts texts;
  // Order the host must see: save dialog, progress over one entry, its step, end of progress, and
  // only then the message.
  EXPECT_EQ(host.Events, (std::vector<std::string>{"choose " + texts[msSaveAs],
                                                    "begin 1 " + texts[msProcessing], "step 1/1 a.bmp", "end",
                                                    "message"}));
}

TEST(ConvertJob, The3000x2000ExampleKeepsAFifthOfTheExcessPixels) {
  TempDir dir;
  // JPEG, so the decoder may take the reduced path; the result must not show it.
  WriteJpeg(dir.File("big.jpg"), 3000, 2000, [](int x, int y) {
    return TColor{uint8_t(x * 255 / 3000), uint8_t(y * 255 / 2000), 90};
  });
  TRecordingHost host(dir.File("out.pdf"));
  TConvertOptions o;
  o.MarginCm = 0;
  TConvertResult r = RunConvertJob({MakeImageEntry(dir.File("big.jpg"), 0)}, o, host);
  ASSERT_EQ(r.Status, csWritten) << r.Error;
  std::string pdf = ReadText(dir.File("out.pdf"));
  // Without a margin, 3000 × 2000 fills the 595-point width: 595 × 2000 / 3000 = 396.7, so 397.
  EXPECT_NE(pdf.find("595.00 0. 0. 397.00 0. 0. cm"), std::string::npos);
  // Keeping a fifth of the excess: 595 + 2405 / 5 = 1076 and 397 + 1603 / 5 = 717.6, so 718.
  EXPECT_EQ(ImageSizes(pdf), (std::vector<std::pair<int, int>>{{1076, 718}}));
  // The default compression writes the resampled colour picture as JPEG.
  EXPECT_NE(pdf.find("/DCTDecode"), std::string::npos);
}

// A scan larger than its place keeps its own pixels and stays one bit deep,
// so it takes the fax path; JPEG, the default, becomes group 3.
TEST(ConvertJob, BlackAndWhiteKeepsItsPixelsAndTakesTheFaxPath) {
  TempDir dir;
  const int w = 2480, h = 3508;  // A4 at 300 dpi
  // A raw PBM header (P4); 2480 is a multiple of 8, so each row is exactly 310 bytes without
  // padding.
  std::string pbm = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w / 8; ++x) pbm += static_cast<char>((y / 40 + x / 30) % 7 == 0 ? 0xF0 : 0x00);
  WriteFileBytes(dir.File("scan.pbm"), pbm.data(), pbm.size());
  struct {
    int compression;
    const char* filter;
    int k;
  } cases[] = {{4, "/CCITTFaxDecode", 1}, {2, "/CCITTFaxDecode", -1}, {5, "/LZWDecode", 0}};
  for (const auto& c : cases) {
    TRecordingHost host(dir.File("out.pdf"));
    TConvertOptions o;  // A4, quality 20: a colour picture would be resampled to 551 x 790
    o.Compression = c.compression;
    TConvertResult r = RunConvertJob({MakeImageEntry(dir.File("scan.pbm"), 0)}, o, host);
    ASSERT_EQ(r.Status, csWritten) << r.Error;
    std::string pdf = ReadText(dir.File("out.pdf"));
    // The bilevel scan keeps all 2480 × 3508 pixels, where a colour picture would have been
    // resampled.
    EXPECT_EQ(ImageSizes(pdf), (std::vector<std::pair<int, int>>{{w, h}})) << c.compression;
    EXPECT_EQ(NumberAfter(pdf, "/BitsPerComponent ", 0), 1) << c.compression;
    EXPECT_NE(pdf.find(c.filter), std::string::npos) << c.compression;
    if (c.k) {
      EXPECT_EQ(NumberAfter(pdf, "/K ", 0), c.k) << c.compression;
    }
    // Placed as the geometry says: 539 x 762 points inside the 1 cm margins.
    EXPECT_NE(pdf.find("539.00 0. 0. 762.00 0. 0. cm"), std::string::npos) << c.compression;
    // Even uncompressed at one bit per pixel the scan is 310 × 3508 = 1,087,480 bytes, so staying
    // under 200,000 shows the bilevel data was compressed.
    EXPECT_LT(pdf.size(), 200000u) << c.compression;
    EXPECT_EQ(testsupport::QpdfProblems(dir.File("out.pdf")), "");
  }
}

TEST(ConvertJob, QualityDecidesThePixelsKept) {
  // 600 x 400 on A6 without margin is placed 297 x 198.
  struct Case {
    const char* name;
    int quality;
    std::pair<int, int> pixels;
  } cases[] = {
      {"none of the excess", 0, {297, 198}},
      {"half of it", 50, {448, 299}},  // 448.5 -> 448, 299
      {"all of it", 100, {600, 400}},
      {"out of range counts as 100", 250, {600, 400}},
  };
  TempDir dir;
  WriteBmp(dir.File("a.bmp"), 600, 400);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordingHost host(dir.File("out.pdf"));
    TConvertOptions o;
    // Paper index 6 is A6; its 297-point width sets the placed size 297 × 198.
    o.PaperIndex = 6;
    o.MarginCm = 0;
    o.Quality = c.quality;
    ASSERT_EQ(RunConvertJob({MakeImageEntry(dir.File("a.bmp"), 0)}, o, host).Status, csWritten);
    EXPECT_EQ(ImageSizes(ReadText(dir.File("out.pdf"))), (std::vector<std::pair<int, int>>{c.pixels}));
  }
}

TEST(ConvertJob, SkipsMissingAndUnreadableEntries) {
  TempDir dir;
  WriteBmp(dir.File("good.bmp"), 50, 40);
  // 28 bytes of text in a file named .bmp: present, but it cannot be decoded.
  testsupport::WriteFileBytes(dir.File("junk.bmp"), "this is not a picture at all", 28);
  std::vector<TImageEntry> entries = {MakeImageEntry(dir.File("gone.bmp"), 0),
                                      MakeImageEntry(dir.File("junk.bmp"), 0),
                                      MakeImageEntry(dir.File("good.bmp"), 0)};
  TRecordingHost host(dir.File("out.pdf"));
  TConvertResult r = RunConvertJob(entries, TConvertOptions(), host);
  ASSERT_EQ(r.Status, csWritten) << r.Error;
  EXPECT_EQ(r.Pages, 1);
  EXPECT_EQ(r.Skipped, 2);
  // Each entry gets its step before it is judged. Skipped entries add a skip event and no page;
  // Events begins with the dialog and the progress start, hence the offset of 2.
  std::vector<std::string> expected = {"step 1/3 gone.bmp", "missing gone.bmp", "step 2/3 junk.bmp",
                                       "unreadable junk.bmp", "step 3/3 good.bmp", "end", "message"};
  EXPECT_EQ(std::vector<std::string>(host.Events.begin() + 2, host.Events.end()), expected);
  // One media box means exactly one page was written.
  EXPECT_EQ(MediaBoxes(ReadText(dir.File("out.pdf"))).size(), 1u);
}

// A BMP header of 0 x 0 loads "successfully" without pixels; the bitmap
// then still holds the previous page's picture.
TEST(ConvertJob, APictureOfNoPixelsMakesNoPage) {
  TempDir dir;
  WriteBmp(dir.File("good.bmp"), 50, 40);
  // Width and height 0 make a 54-byte file of headers only.
  WriteBmp(dir.File("none.bmp"), 0, 0);
  std::vector<TImageEntry> entries = {MakeImageEntry(dir.File("good.bmp"), 0),
                                      MakeImageEntry(dir.File("none.bmp"), 0)};
  TRecordingHost host(dir.File("out.pdf"));
  TConvertResult r = RunConvertJob(entries, TConvertOptions(), host);
  ASSERT_EQ(r.Status, csWritten) << r.Error;
  EXPECT_EQ(r.Pages, 1);
  EXPECT_EQ(r.Skipped, 1);
  EXPECT_NE(std::find(host.Events.begin(), host.Events.end(), "unreadable none.bmp"), host.Events.end());
}

TEST(ConvertJob, AllSkippedWritesAnEmptyDocumentOnlyWhenAsked) {
  TempDir dir;
  std::vector<TImageEntry> entries = {MakeImageEntry(dir.File("gone.bmp"), 0)};
  {
    TRecordingHost host(dir.File("window.pdf"));
    TConvertResult r = RunConvertJob(entries, TConvertOptions(), host);
    // With the default options, a job whose every entry is skipped still writes a valid document
    // with no pages.
    EXPECT_EQ(r.Status, csWritten);
    EXPECT_EQ(testsupport::QpdfProblems(dir.File("window.pdf")), "");
  }
  {
    TRecordingHost host(dir.File("cli.pdf"));
    TConvertOptions o;
    // With WriteEmptyDocument off, the same job reports csNothingRead, creates no file and shows
    // no message.
    o.WriteEmptyDocument = false;
    TConvertResult r = RunConvertJob(entries, o, host);
    EXPECT_EQ(r.Status, csNothingRead);
    EXPECT_FALSE(std::filesystem::exists(dir.File("cli.pdf")));
    EXPECT_TRUE(host.Messages.empty());
  }
}

TEST(ConvertJob, RefusesEmptyListAndTooLargeMarginsBeforeAskingForAName) {
  TempDir dir;
  WriteBmp(dir.File("a.bmp"), 10, 10);
  // Passed explicitly so messages compare against the English table; the default table holds other
  // texts.
  const TMessageTexts texts = TMessageTexts::English();
  struct Case {
    const char* name;
    std::vector<TImageEntry> entries;
    int paper;
    double margin;
    TConvertStatus status;
    TJobMessageKind kind;
    TMessageId text;
  } cases[] = {
      {"empty list", {}, 4, 1.0, csEmptyList, jmEmptyList, msTip4},
      {"custom 100 x 100 with 1 cm", {MakeImageEntry(dir.File("a.bmp"), 0)}, 13, 1.0, csMarginsTooLarge,
       jmMarginsTooLarge, msTip8},
      {"A6 with 4.5 cm", {MakeImageEntry(dir.File("a.bmp"), 0)}, 6, 4.5, csMarginsTooLarge, jmMarginsTooLarge,
       msTip8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordingHost host(dir.File("out.pdf"));
    TConvertOptions o;
    o.PaperIndex = c.paper;
    // Width and Height matter only for the custom paper index 13; the other cases ignore them.
    o.Width = o.Height = 100;
    o.MarginCm = c.margin;
    TConvertResult r = RunConvertJob(c.entries, o, host, texts);
    EXPECT_EQ(r.Status, c.status);
    // Refused before the save dialog: the only host call is the message, so no name is asked for
    // and no file is made.
    ASSERT_EQ(host.Events, std::vector<std::string>{"message"});
    EXPECT_EQ(host.Messages[0].Kind, c.kind);
    EXPECT_EQ(host.Messages[0].Text, texts[c.text]);
    EXPECT_EQ(host.Messages[0].Caption, texts[msInfo]);
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.pdf")));
  }
}

TEST(ConvertJob, CancellingTheSaveDialogChangesNothing) {
  TempDir dir;
  WriteBmp(dir.File("a.bmp"), 10, 10);
  WriteFileBytes(dir.File("out.pdf"), "old", 3);
  TRecordingHost host(dir.File("out.pdf"));
  host.Cancel = true;
  TConvertResult r = RunConvertJob({MakeImageEntry(dir.File("a.bmp"), 0)}, TConvertOptions(), host);
  EXPECT_EQ(r.Status, csCancelled);
  EXPECT_EQ(host.Events.size(), 1u);  // only the dialog: no progress, no message
  EXPECT_EQ(ReadText(dir.File("out.pdf")), "old");
}

TEST(ConvertJob, AFailureLeavesTheOldFileAndNothingElse) {
  TempDir dir;
  WriteBmp(dir.File("a.bmp"), 10, 10);
  WriteBmp(dir.File("b.bmp"), 10, 10);
  WriteFileBytes(dir.File("out.pdf"), "old", 3);
  TRecordingHost host(dir.File("out.pdf"));
  // The host throws while the second of the two pages is being processed, so the job fails part
  // way through.
  host.FailAtStep = 2;
  const TMessageTexts texts;
  TConvertResult r = RunConvertJob({MakeImageEntry(dir.File("a.bmp"), 0), MakeImageEntry(dir.File("b.bmp"), 0)},
                                   TConvertOptions(), host, texts);
  EXPECT_EQ(r.Status, csFailed);
  EXPECT_EQ(r.Error, "the window went away");
  ASSERT_EQ(host.Messages.size(), 1u);
  EXPECT_EQ(host.Messages[0].Kind, jmFailed);
  EXPECT_EQ(host.Messages[0].Text, texts[msTip5]);
  EXPECT_EQ(host.Messages[0].Caption, texts[msError]);
  EXPECT_EQ(host.Messages[0].Icon, miError);
  EXPECT_EQ(host.Messages[0].Detail, "the window went away");
  // The progress display is gone before the message appears.
  EXPECT_EQ(host.Events[host.Events.size() - 2], "end");
  EXPECT_EQ(ReadText(dir.File("out.pdf")), "old");
  // Besides the untouched output, the folder holds only the inputs: no partial or temporary file
  // is left.
  EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"a.bmp", "b.bmp", "out.pdf"}));
}

// The document never takes the place of a picture it is made from, however
// the two are named, nor of what cannot be written; both are refused before
// any work.
TEST(ConvertJob, RefusesOutputsThatAreInputsOrUnwritableBeforeAnyWork) {
  TempDir dir;
  WriteBmp(dir.File("a.bmp"), 10, 10);
  WriteBmp(dir.File("b.bmp"), 10, 10);
  // A symbolic link and a hard link to a.bmp, and a folder, give every other way for the output to
  // name an input or be unwritable.
  std::filesystem::create_symlink(dir.File("a.bmp"), dir.File("soft.bmp"));
  std::filesystem::create_hard_link(dir.File("a.bmp"), dir.File("hard.bmp"));
  std::filesystem::create_directory(dir.File("sub"));
  // Snapshot of the input's bytes, to show that none of the refused runs touched it.
  const std::vector<uint8_t> before = ReadFileBytes(dir.File("a.bmp"));
  struct Case {
    const char* name;
    std::string output, input, detail;
  } cases[] = {
      {"the input itself", dir.File("a.bmp"), dir.File("a.bmp"), "The document would replace \"" + dir.File("a.bmp")},
      {"a link to the input", dir.File("soft.bmp"), dir.File("a.bmp"),
       "The document would replace \"" + dir.File("a.bmp")},
      {"another name of the input", dir.File("hard.bmp"), dir.File("a.bmp"),
       "The document would replace \"" + dir.File("a.bmp")},
      {"the input through a link", dir.File("a.bmp"), dir.File("soft.bmp"),
       "The document would replace \"" + dir.File("soft.bmp")},
      {"a folder", dir.File("sub"), dir.File("a.bmp"),
       "Cannot create file \"" + dir.File("sub") + "\". It is a folder, which is never written."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordingHost host(c.output);
    const TMessageTexts texts;
    TConvertResult r =
        RunConvertJob({MakeImageEntry(dir.File("b.bmp"), 0), MakeImageEntry(c.input, 0)}, TConvertOptions(), host, texts);
    EXPECT_EQ(r.Status, csFailed);
    // rfind(detail, 0) == 0 means the error text begins with the expected detail.
    EXPECT_EQ(r.Error.rfind(c.detail, 0), 0u) << r.Error;
    // After the name is chosen, the refusal comes as the only other call: no progress is started.
    EXPECT_EQ(host.Events, (std::vector<std::string>{"choose " + texts[msSaveAs], "message"}));
    ASSERT_EQ(host.Messages.size(), 1u);
    EXPECT_EQ(host.Messages[0].Kind, jmFailed);
    EXPECT_EQ(host.Messages[0].Detail, r.Error);
    EXPECT_TRUE(ReadFileBytes(dir.File("a.bmp")) == before);
    // The link itself is still a link and has not been replaced by a file.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("soft.bmp")));
  }
  EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"a.bmp", "b.bmp", "hard.bmp", "soft.bmp", "sub"}));
}

// Languages without their data stop the job before the save dialog, with
// the package to install; the old file stays.
TEST(ConvertJob, MissingRecognitionLanguageStopsBeforeAnyWork) {
  TempDir dir;
  WriteBmp(dir.File("a.bmp"), 60, 40);
  WriteFileBytes(dir.File("out.pdf"), "old", 3);
  TRecordingHost host(dir.File("out.pdf"));
  TConvertOptions o;
  // Languages are joined by '+'. The message names the missing one's package, with its underscore
  // turned into a hyphen.
  o.OcrLanguages = "eng+xx_missing";
  const TConvertResult r = RunConvertJob({MakeImageEntry(dir.File("a.bmp"), 0)}, o, host);
  EXPECT_EQ(r.Status, csFailed);
  // Not even the save dialog is shown before the refusal.
  EXPECT_EQ(host.Events, (std::vector<std::string>{"message"}));
  ASSERT_EQ(host.Messages.size(), 1u);
  EXPECT_EQ(host.Messages[0].Kind, jmOcrUnavailable);
  EXPECT_EQ(host.Messages[0].Icon, miError);
  EXPECT_NE(host.Messages[0].Text.find("tesseract-ocr-xx-missing"), std::string::npos) << host.Messages[0].Text;
  EXPECT_EQ(r.Error, host.Messages[0].Text);
  EXPECT_EQ(ReadText(dir.File("out.pdf")), "old");
}

TEST(ConvertJob, FirstPictureSizeHoldsForEveryPage) {
  TempDir dir;
  WriteBmp(dir.File("1.bmp"), 600, 400);
  WriteBmp(dir.File("2.bmp"), 300, 500);
  WriteBmp(dir.File("3.bmp"), 1000, 100);
  TRecordingHost host(dir.File("out.pdf"));
  TConvertOptions o;
  // The paper item just before custom, with its size taken from Width and Height set below; the
  // media boxes show 300 × 200 for every page.
  o.PaperIndex = kPaperItemCount - 2;
  TPageSize first = FirstPictureSize(true, 600, 400, 50);
  o.Width = first.Width;
  o.Height = first.Height;
  o.MarginCm = 0.5;  // 14 points
  o.Compression = 0;
  TConvertResult r = RunConvertJob({MakeImageEntry(dir.File("1.bmp"), 0), MakeImageEntry(dir.File("2.bmp"), 0),
                                    MakeImageEntry(dir.File("3.bmp"), 0)},
                                   o, host);
  ASSERT_EQ(r.Status, csWritten) << r.Error;
  std::string pdf = ReadText(dir.File("out.pdf"));
  // All three pages share the size taken from the first picture, whatever the later pictures'
  // shapes.
  EXPECT_EQ(MediaBoxes(pdf), std::vector<std::string>(3, "0 0 300 200 "));
  // Later pictures shrink into the 272 x 172 inside the margins.
  EXPECT_NE(pdf.find("258.00 0. 0. 172.00 0. 0. cm"), std::string::npos);  // 600 x 400
  // 300 × 500 bound by the height: 172 × 300 / 500 = 103.2, so 103.
  EXPECT_NE(pdf.find("103.00 0. 0. 172.00 0. 0. cm"), std::string::npos);  // 300 x 500
  // 1000 × 100 bound by the width: 272 × 100 / 1000 = 27.2, so 27.
  EXPECT_NE(pdf.find("272.00 0. 0. 27.00 0. 0. cm"), std::string::npos);   // 1000 x 100
}

// --- Pages that follow each picture --------------------------------------------

TEST(ConvertJob, PicturePagesTakeEachPicturesSizeAtItsResolution) {
  TempDir dir;
  // 2953 pixels per metre is about 75 dpi.
  WriteBmp(dir.File("scan.bmp"), 620, 877, Gray, 2953);  // 75 dpi: 595.2 x 841.92 points
  WriteBmp(dir.File("shot.bmp"), 800, 600);              // 72 dpi
  WriteBmp(dir.File("coarse.bmp"), 50, 40, Gray, 1417);  // 36 dpi: drawn 100 x 80
  WriteBmp(dir.File("plain.bmp"), 300, 150, Gray, 0);    // none stated: 300 dpi
  TRecordingHost host(dir.File("out.pdf"));
  TConvertOptions o;
  o.PicturePages = true;
  // With picture pages, paper, orientation and position do not decide the page size. Each page is
  // its picture's size plus 142 points a side, for example 595 + 284 = 879 and 842 + 284 = 1126.
  o.PaperIndex = 6;  // A6, which a 5 cm margin would not fit
  o.Landscape = true;
  o.MarginCm = 5;    // 142 points a side
  o.Position = 8;
  o.Compression = 0;
  TConvertResult r = RunConvertJob({MakeImageEntry(dir.File("scan.bmp"), 0), MakeImageEntry(dir.File("shot.bmp"), 0),
                                    MakeImageEntry(dir.File("coarse.bmp"), 0), MakeImageEntry(dir.File("plain.bmp"), 0)},
                                   o, host);
  ASSERT_EQ(r.Status, csWritten) << r.Error;
  const std::string pdf = ReadText(dir.File("out.pdf"));
  EXPECT_EQ(MediaBoxes(pdf), (std::vector<std::string>{"0 0 879 1126 ", "0 0 1084 884 ", "0 0 384 364 ",
                                                        "0 0 356 320 "}));
  // Each picture fills the area inside the margins, whatever the position.
  EXPECT_NE(pdf.find("1. 0. 0. 1. 439.50 563.00 cm\n595.00 0. 0. 842.00 0. 0. cm"), std::string::npos);
  EXPECT_NE(pdf.find("1. 0. 0. 1. 542.00 442.00 cm\n800.00 0. 0. 600.00 0. 0. cm"), std::string::npos);
  EXPECT_NE(pdf.find("1. 0. 0. 1. 192.00 182.00 cm\n100.00 0. 0. 80.00 0. 0. cm"), std::string::npos);
  EXPECT_NE(pdf.find("1. 0. 0. 1. 178.00 160.00 cm\n72.00 0. 0. 36.00 0. 0. cm"), std::string::npos);
  // Excess pixels go by the quality as on any page; none are made up.
  EXPECT_EQ(ImageSizes(pdf), (std::vector<std::pair<int, int>>{{600, 849}, {800, 600}, {50, 40}, {118, 59}}));
  EXPECT_EQ(testsupport::QpdfProblems(dir.File("out.pdf")), "");
}

TEST(ConvertJob, PicturePagesOfJpegsUseTheFullSizeAndTheFilesResolution) {
  TempDir dir;
  // Large enough for reduced decoding; the page must come from the full size.
  WriteJpeg(dir.File("scan.jpg"), 2480, 3508, Gray, 0, 300);
  WriteJpeg(dir.File("small.jpg"), 300, 150, Gray, 0, 150);
  struct Case {
    const char* name;
    int quality;
    bool keepJpeg;
    std::vector<std::pair<int, int>> pixels;
    bool kept;
  } cases[] = {
      {"resampled", 20, false, {{972, 1375}, {175, 88}}, false},
      {"kept whole", 100, true, {{2480, 3508}, {300, 150}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordingHost host(dir.File("out.pdf"));
    TConvertOptions o;
    o.PicturePages = true;
    o.MarginCm = 0;
    o.Quality = c.quality;
    o.KeepJpeg = c.keepJpeg;
    TConvertResult r = RunConvertJob({MakeImageEntry(dir.File("scan.jpg"), 0), MakeImageEntry(dir.File("small.jpg"), 0)},
                                     o, host);
    ASSERT_EQ(r.Status, csWritten) << r.Error;
    const std::string pdf = ReadText(dir.File("out.pdf"));
    EXPECT_EQ(MediaBoxes(pdf), (std::vector<std::string>{"0 0 595 842 ", "0 0 144 72 "}));
    EXPECT_EQ(ImageSizes(pdf), c.pixels);
    const std::string small = ReadText(dir.File("small.jpg"));
    // With KeepJpeg at quality 100, the file's JPEG bytes appear in the document unchanged.
    EXPECT_EQ(pdf.find(small) != std::string::npos, c.kept);
  }
}

TEST(ConvertJob, AutoLandscapeTurnsEachPageToItsPicture) {
  TempDir dir;
  WriteBmp(dir.File("wide.bmp"), 640, 480);
  WriteBmp(dir.File("tall.bmp"), 480, 640);
  WriteBmp(dir.File("square.bmp"), 500, 500);
  TRecordingHost host(dir.File("out.pdf"));
  TConvertOptions o;  // A4
  o.AutoLandscape = true;
  o.Landscape = true;  // unused
  o.MarginCm = 0;
  o.Compression = 0;
  TConvertResult r = RunConvertJob({MakeImageEntry(dir.File("wide.bmp"), 0), MakeImageEntry(dir.File("tall.bmp"), 0),
                                    MakeImageEntry(dir.File("square.bmp"), 0)},
                                   o, host);
  ASSERT_EQ(r.Status, csWritten) << r.Error;
  const std::string pdf = ReadText(dir.File("out.pdf"));
  // The wide picture gets a landscape page; the tall and the square pictures stay portrait.
  EXPECT_EQ(MediaBoxes(pdf), (std::vector<std::string>{"0 0 842 595 ", "0 0 595 842 ", "0 0 595 842 "}));
  // Shrunk to its turned page: 640 x 480 into 842 x 595 keeps its pixels.
  EXPECT_EQ(ImageSizes(pdf), (std::vector<std::pair<int, int>>{{640, 480}, {480, 640}, {500, 500}}));
}

TEST(ConvertJob, AReproducibleTimeGivesTheSameBytesEveryTime) {
  TempDir dir;
  WriteJpeg(dir.File("photo.jpg"), 900, 600, [](int x, int y) { return TColor{uint8_t(x), uint8_t(y), 90}; });
  WriteBmp(dir.File("b.bmp"), 60, 40);
  const std::vector<TImageEntry> entries = {MakeImageEntry(dir.File("photo.jpg"), 0),
                                            MakeImageEntry(dir.File("b.bmp"), 0)};
  auto run = [&](int64_t time, int jobs, const std::string& name) {
    TRecordingHost host(dir.File(name));
    TConvertOptions o;
    // The same ReproducibleTime gives identical bytes, with one or four threads. A time one second
    // later gives different bytes, and -1 leaves the identifier to each save.
    o.ReproducibleTime = time;
    o.Jobs = jobs;
    EXPECT_EQ(RunConvertJob(entries, o, host).Status, csWritten);
    return ReadText(dir.File(name));
  };
  const std::string a = run(1700000000, 1, "a.pdf"), b = run(1700000000, 4, "b.pdf");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find("/CreationDate (D:20231114221320)"), std::string::npos);
  EXPECT_NE(a, run(1700000001, 1, "c.pdf"));
  // Without it every save draws its own identifier.
  const std::string d = run(-1, 1, "d.pdf"), e = run(-1, 1, "e.pdf");
  // Compared from /ID to the end, so only the identifier and what follows it decide.
  EXPECT_NE(d.substr(d.find("/ID [")), e.substr(e.find("/ID [")));
}

TEST(ConvertJob, InformationLeavesOutEmptyTextsAndEncodesOthers) {
  TempDir dir;
  WriteBmp(dir.File("a.bmp"), 10, 10);
  {
    TRecordingHost host(dir.File("plain.pdf"));
    ASSERT_EQ(RunConvertJob({MakeImageEntry(dir.File("a.bmp"), 0)}, TConvertOptions(), host).Status, csWritten);
    std::string info = InfoDictionary(ReadText(dir.File("plain.pdf")));
    // With default options none of these keys is written, because their texts are empty.
    for (const char* key : {"/Title", "/Author", "/Subject", "/Keywords", "/Producer"})
      EXPECT_EQ(info.find(key), std::string::npos) << key;
    EXPECT_NE(info.find("/Creator (Velmora Image to PDF 1.0)"), std::string::npos);
    size_t date = info.find("/CreationDate (D:");
    ASSERT_NE(date, std::string::npos);
    // 17 skips "/CreationDate (D:"; the next 15 characters must be 14 digits and the closing
    // parenthesis.
    std::string digits = info.substr(date + 17, 15);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), 14u) << digits;  // 14 digits, then ")"
    EXPECT_EQ(digits[14], ')');
  }
  {
    TRecordingHost host(dir.File("texts.pdf"));
    TConvertOptions o;
    o.Title = "Résumé 报告";
    o.Author = "Plain (ASCII)";
    o.Subject = "\xE0\xB4\x8A";  // U+0D0A: its UTF-16 bytes are CR LF
    ASSERT_EQ(RunConvertJob({MakeImageEntry(dir.File("a.bmp"), 0)}, o, host).Status, csWritten);
    std::string info = InfoDictionary(ReadText(dir.File("texts.pdf")));
    // Non-ASCII text is written as a PDF text string, then escaped for a literal string.
    EXPECT_NE(info.find("/Title (" + IEEscapeString(PdfTextString(o.Title)) + ")"), std::string::npos);
    // ASCII text stays as it is; only its parentheses are escaped.
    EXPECT_NE(info.find("/Author (Plain \\(ASCII\\))"), std::string::npos);
    // UTF-16 with the FE FF byte order mark; the two bytes 0D 0A are escaped as \r\n.
    EXPECT_NE(info.find("/Subject (\xFE\xFF\\r\\n)"), std::string::npos);
    EXPECT_EQ(info.find("/Keywords"), std::string::npos);
  }
}

TEST(ConvertJob, TurnsPhotosUprightByTheirExifOrientation) {
  TempDir dir;
  // Stored 60 x 40, left half red, right half blue; orientation 6 means the
  // camera was turned: upright it is 40 x 60 with red on top.
  WriteJpeg(dir.File("phone.jpg"), 60, 40,
            [](int x, int) { return x < 30 ? TColor{230, 20, 20} : TColor{20, 20, 230}; }, 6);
  TRecordingHost host(dir.File("out.pdf"));
  TConvertOptions o;
  o.Compression = 0;
  ASSERT_EQ(RunConvertJob({MakeImageEntry(dir.File("phone.jpg"), 0)}, o, host).Status, csWritten);
  std::string pdf = ReadText(dir.File("out.pdf"));
  ASSERT_EQ(ImageSizes(pdf), (std::vector<std::pair<int, int>>{{40, 60}}));
  // Pixel data starts just after "stream\n" (7 bytes) following the dictionary that has /Width 40.
  size_t data = pdf.find("stream\n", pdf.find("/Width 40")) + 7;
  ASSERT_LT(data + 40 * 60 * 3, pdf.size());
  auto pixel = [&](int x, int y) {
    // Raw RGB, 40 pixels per row, top row first.
    const char* p = pdf.data() + data + (size_t(y) * 40 + x) * 3;
    return TColor{uint8_t(p[0]), uint8_t(p[1]), uint8_t(p[2])};
  };
  // Near the top, the pixel is red and near the bottom it is blue, so the stored left half ended
  // up on top.
  EXPECT_GT(pixel(20, 5).r, 180);
  EXPECT_LT(pixel(20, 5).b, 80);
  EXPECT_GT(pixel(20, 55).b, 180);
  EXPECT_LT(pixel(20, 55).r, 80);
}

// --- Pages prepared on worker threads --------------------------------------------

// The document with its identifier and creation date blanked (same lengths,
// so every offset stays), and the host's calls.
struct TJobRun {
  TConvertResult Result;
  std::string Pdf;
  std::vector<std::string> Events;
};

// The options are taken by value, so setting Jobs changes only this run's copy.
TJobRun RunWithJobs(const std::vector<TImageEntry>& entries, TConvertOptions o, int jobs, const std::string& out) {
  o.Jobs = jobs;
  TRecordingHost host(out);
  TJobRun run;
  run.Result = RunConvertJob(entries, o, host);
  run.Events = host.Events;
  // Blanking the identifier and date lets runs made at different times be compared byte for byte.
  run.Pdf = BlankIdAndDate(ReadText(out));
  return run;
}

TEST(ParallelJob, SameDocumentAndHostCallsWhateverTheThreads) {
  TempDir dir;
  const std::string data = VELMORA_TEST_DATA_DIR;
  WriteJpeg(dir.File("photo.jpg"), 1500, 1000, [](int x, int y) { return TColor{uint8_t(x), uint8_t(y), 90}; });
  WriteJpeg(dir.File("small.jpg"), 300, 200, [](int x, int y) { return TColor{uint8_t(y), 40, uint8_t(x)}; });
  WriteJpeg(dir.File("phone.jpg"), 900, 600, [](int x, int) { return TColor{uint8_t(x), 200, 10}; }, 6);
  WriteBmp(dir.File("paper.bmp"), 700, 500, [](int x, int y) { return TColor{uint8_t(x ^ y), 128, uint8_t(x + y)}; });
  // A PNG signature followed by text: it passes as a file but cannot be decoded.
  WriteFileBytes(dir.File("junk.png"), "\x89PNG but nothing after", 22);
  // tiffcp joins three TIFF files into one file of three pages, which adds one entry per page.
  ASSERT_EQ(testsupport::RunCommand("tiffcp " + testsupport::Quote(data + "/tiff/bw-g4.tif") + " " +
                                    testsupport::Quote(data + "/tiff/grey8.tif") + " " +
                                    testsupport::Quote(data + "/tiff/rgb-big.tif") + " " +
                                    testsupport::Quote(dir.File("pages.tif")))
                .exitCode,
            0);

  std::vector<TImageEntry> entries;
  for (const std::string& name :
       {dir.File("photo.jpg"), data + "/gif/anim12.gif", dir.File("gone.jpg"), dir.File("pages.tif"),
        data + "/tiff/bw.pbm", dir.File("small.jpg"), data + "/png/rgba16-adam7.png", dir.File("junk.png"),
        data + "/png/palette-trns.png", dir.File("phone.jpg"), data + "/png/grey-alpha8.png",
        data + "/tiff/bw-g3-2d.tif", dir.File("paper.bmp")})
    if (AddImageFile(entries, name) == 0) entries.push_back(MakeImageEntry(name, 0));  // kept to be skipped

  TConvertOptions keep;
  keep.Quality = 100;
  keep.KeepJpeg = true;
  TConvertOptions fax;
  fax.Compression = 2;  // group 4
  fax.Landscape = true;
  TConvertOptions lzw;
  lzw.Compression = 5;
  lzw.PaperIndex = kPaperItemCount - 1;  // custom
  lzw.Width = 400;
  lzw.Height = 300;
  const std::pair<const char*, TConvertOptions> optionSets[] = {
      {"defaults", TConvertOptions()}, {"keep JPEG", keep}, {"group 4", fax}, {"LZW", lzw}};
  for (const auto& [name, options] : optionSets) {
    SCOPED_TRACE(name);
    // Each option set runs once on one thread; runs on 2 and 8 threads must then give the same
    // pages, the same host calls in the same order, and the same bytes.
    const TJobRun serial = RunWithJobs(entries, options, 1, dir.File("serial.pdf"));
    ASSERT_EQ(serial.Result.Status, csWritten) << serial.Result.Error;
    EXPECT_EQ(serial.Result.Skipped, 2);
    EXPECT_EQ(serial.Result.Pages, static_cast<int>(entries.size()) - 2);
    EXPECT_EQ(testsupport::QpdfProblems(dir.File("serial.pdf")), "");
    for (int jobs : {2, 8}) {
      const TJobRun parallel = RunWithJobs(entries, options, jobs, dir.File("parallel.pdf"));
      EXPECT_EQ(parallel.Result.Pages, serial.Result.Pages) << jobs << " threads";
      EXPECT_EQ(parallel.Events, serial.Events) << jobs << " threads";
      EXPECT_TRUE(parallel.Pdf == serial.Pdf) << jobs << " threads give another document";
    }
  }
}

// Threads of this process now.
int ThreadCount() {
  int n = 0;
  // Each entry in /proc/self/task is one thread of this process, and the test counts one for each.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += !e.path().empty();
  return n;
}

// More decoders than hardware threads only take turns, slower and larger:
// a larger count lets more pages wait instead.
TEST(ParallelJob, NeverMoreDecodingThreadsThanTheHardwareHas) {
  class TCountingHost : public TRecordingHost {
  public:
    using TRecordingHost::TRecordingHost;
    void StepProgress(int done, int total, const TImageEntry& entry) override {
      // Samples the process's thread count at every step; the largest sample is kept.
      Most = std::max(Most, ThreadCount());
      TRecordingHost::StepProgress(done, total, entry);
    }
    int Most = 0;
  };
  TempDir dir;
  WriteBmp(dir.File("a.bmp"), 40, 30, [](int x, int y) { return TColor{uint8_t(x), uint8_t(y), 7}; });
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Asks for more than twice the hardware threads, and the entries below give every worker three
  // pages' work.
  const int jobs = 2 * hardware + 2;
  std::vector<TImageEntry> entries(static_cast<size_t>(3 * jobs), MakeImageEntry(dir.File("a.bmp"), 0));
  const int before = ThreadCount();
  TCountingHost host(dir.File("out.pdf"));
  TConvertOptions o;
  o.Jobs = jobs;
  TConvertResult r = RunConvertJob(entries, o, host);
  ASSERT_EQ(r.Status, csWritten) << r.Error;
  EXPECT_EQ(r.Pages, 3 * jobs);
  // Threads added during the job stay within the hardware count, whatever was asked for.
  EXPECT_LE(host.Most - before, hardware);
}

TEST(ParallelJob, CancelledHalfWayItWritesNothing) {
  TempDir dir;
  WriteBmp(dir.File("a.bmp"), 300, 200, [](int x, int y) { return TColor{uint8_t(x), uint8_t(y), 7}; });
  WriteJpeg(dir.File("b.jpg"), 800, 600, [](int x, int y) { return TColor{uint8_t(y), uint8_t(x), 200}; });
  std::vector<TImageEntry> entries;
  // Alternates b.jpg at even indexes with a.bmp at odd ones, so step 100 (index 99) is a.bmp.
  for (int i = 0; i < 200; ++i) entries.push_back(MakeImageEntry(dir.File(i % 2 ? "a.bmp" : "b.jpg"), 0));
  WriteFileBytes(dir.File("out.pdf"), "old", 3);
  // Jobs 0 is checked too, along with 2 and 8 threads.
  for (int jobs : {0, 2, 8}) {
    SCOPED_TRACE(jobs);
    TRecordingHost host(dir.File("out.pdf"));
    host.FailAtStep = 100;
    TConvertOptions o;
    o.Jobs = jobs;
    TConvertResult r = RunConvertJob(entries, o, host);
    EXPECT_EQ(r.Status, csFailed);
    EXPECT_EQ(r.Error, "the window went away");
    ASSERT_GE(host.Events.size(), 3u);
    // Whatever pages were prepared ahead, no step after the failing one is reported, and progress
    // ends before the message.
    EXPECT_EQ(host.Events[host.Events.size() - 3], "step 100/200 a.bmp");
    EXPECT_EQ(host.Events[host.Events.size() - 2], "end");
    EXPECT_EQ(ReadText(dir.File("out.pdf")), "old");
    EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"a.bmp", "b.jpg", "out.pdf"}));
  }
}

// --- Helpers -----------------------------------------------------------------

TEST(ConvertHelpers, FrameIndexOf) {
  struct Case {
    const char* source;
    int32_t frame;
  } cases[] = {
      {"/p/a.tif::0", 0},     {"/p/a.tif::12", 12},   {"/p/a.tif", 0},          {"/p/a.tif::", 0},
      {"/p/a.tif::x", 0},     {"/p/a.tif::3x", 0},    {"/p/a::b.tif::2", 0},    {"a::7::8", 0},
      {"/p/a.tif::-1", -1},   {"a::99999999999", 0},  {"a::2147483647", 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(FrameIndexOf(c.source), c.frame) << c.source;
}

TEST(ConvertHelpers, EntriesCarryPathCaptionAndFrame) {
  TImageEntry e = MakeImageEntry("/photos/2024/a b.tif", 3);
  // Source joins the path and the frame with "::"; Caption is the file name alone, spaces kept.
  EXPECT_EQ(e.Source, "/photos/2024/a b.tif::3");
  EXPECT_EQ(e.Caption, "a b.tif");
  EXPECT_EQ(e.Path, "/photos/2024/a b.tif");
  EXPECT_EQ(FrameIndexOf(e.Source), 3);
}

TEST(ConvertHelpers, UnscrambleAndCreator) {
  EXPECT_EQ(Unscramble("Ifmmp"), "Hello");
  EXPECT_EQ(Unscramble(std::string("\x00\x01", 2)), std::string("\xFF\x00", 2));
  EXPECT_EQ(CreatorText().size(), 24u);
}

TEST(ConvertHelpers, PdfTextString) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ASCII stays", "Report (draft)", "Report (draft)"},
      {"empty stays", "", ""},
      {"Latin", "é", std::string("\xFE\xFF\x00\xE9", 4)},
      {"CJK", "报", "\xFE\xFF\x62\xA5"},
      {"outside the BMP", "\xF0\x9F\x98\x80", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6)},
      {"stray byte", "a\xFF", std::string("\xFE\xFF\x00\x61\xFF\xFD", 6)},
      {"overlong slash", "\xC0\xAF", "\xFE\xFF\xFF\xFD\xFF\xFD"},
      {"surrogate", "\xED\xA0\x80", "\xFE\xFF\xFF\xFD\xFF\xFD\xFF\xFD"},
      {"cut short", "\xE6\x8A", "\xFE\xFF\xFF\xFD\xFF\xFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(PdfTextString(c.in), c.out) << c.name;
}

TEST(ConvertHelpers, CompressionItems) {
  // Items 0 to 5 map to themselves; anything outside that range falls back to 4.
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(CompressionOfItem(i), i);
  EXPECT_EQ(CompressionOfItem(-1), 4);
  EXPECT_EQ(CompressionOfItem(6), 4);
}

TEST(ConvertHelpers, MessageTextsByKey) {
  TMessageTexts t;
  EXPECT_EQ(t[msTip8], "边距过大，请修改。");
  EXPECT_EQ(TMessageTexts::English()[msTip8], "The margin is too large, please change it.");
  // SetByKey replaces a text by its key name and returns false for a key it does not know.
  EXPECT_TRUE(t.SetByKey("MS_Tip8", "Too wide"));
  EXPECT_EQ(t[msTip8], "Too wide");
  EXPECT_FALSE(t.SetByKey("MS_Tip3", "no such key"));
  for (int i = 0; i < msCount; ++i)
    EXPECT_EQ(MessageIdOfKey(MessageEntry(static_cast<TMessageId>(i)).Key), i);
}

// --- The list ------------------------------------------------------------------

TEST(ImageList, OrdersNamesAsPeopleReadThem) {
  struct {
    const char* name;
    std::vector<std::string> in, sorted;
  } cases[] = {
      {"numbers by value", {"page10.png", "page2.png", "page1.png"}, {"page1.png", "page2.png", "page10.png"}},
      {"numbers inside", {"scan_10.tif", "scan_9.tif", "scan_9b.tif"}, {"scan_9.tif", "scan_9b.tif", "scan_10.tif"}},
      {"leading zeros", {"p010.jpg", "p9.jpg", "p0011.jpg"}, {"p9.jpg", "p010.jpg", "p0011.jpg"}},
      {"case does not lead", {"Two.png", "one.jpg", "three.gif"}, {"one.jpg", "three.gif", "Two.png"}},
      {"accents go with their letter",
       {"Émile.jpg", "eve.jpg", "ÉCOLE.jpg", "Zoe.jpg", "apple.jpg"},
       {"apple.jpg", "ÉCOLE.jpg", "Émile.jpg", "eve.jpg", "Zoe.jpg"}},
      {"folders first by name", {"/b/1.png", "/a/2.png", "/a/10.png"}, {"/a/2.png", "/a/10.png", "/b/1.png"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names = c.in;
    SortFileNames(names);
    EXPECT_EQ(names, c.sorted) << c.name;
    for (size_t i = 1; i < c.sorted.size(); ++i)
      EXPECT_LT(CompareFileNames(c.sorted[i - 1], c.sorted[i]), 0) << c.name << ": " << c.sorted[i];
  }
}

// Names that differ only where the collation looks last, or not at all
// (invalid UTF-8 reads as U+FFFD), still get one order whatever order they
// came in.
TEST(ImageList, NameOrderIsTotalAndStable) {
  const std::vector<std::string> names = {"a.jpg", "A.jpg", "a\xff.jpg", "a\xfe.jpg", "\xef\xbf\xbd.jpg",
                                          "\xff.jpg", "a.jpg"};
  for (const std::string& x : names)
    for (const std::string& y : names) {
      // Swapping the two names flips the sign of the result.
      EXPECT_EQ(CompareFileNames(x, y), -CompareFileNames(y, x));
      // Only byte-identical names compare equal, even though a stray byte reads like a real
      // U+FFFD.
      EXPECT_EQ(CompareFileNames(x, y) == 0, x == y);
    }
  std::vector<std::string> forward = names, backward(names.rbegin(), names.rend());
  SortFileNames(forward);
  SortFileNames(backward);
  // The same names end up in the same order whichever order they came in.
  EXPECT_EQ(forward, backward);
  for (size_t i = 1; i < forward.size(); ++i) EXPECT_LE(CompareFileNames(forward[i - 1], forward[i]), 0);
}

TEST(ImageList, FolderGivesItsLoadableFilesOnly) {
  TempDir dir;
  WriteBmp(dir.File("x.bmp"), 4, 4);
  WriteFileBytes(dir.File("y.txt"), "text", 4);
  WriteBmp(dir.File(".hidden.bmp"), 4, 4);
  std::filesystem::create_directory(dir.File("z"));
  WriteBmp(dir.File("z/w.bmp"), 4, 4);
  std::filesystem::create_directory(dir.File("folder.bmp"));
  std::vector<std::string> names = ListFolderImages(dir.Path().string());
  SortFileNames(names);
  // The folder is not searched below its top level; hidden files are kept, and a folder named like
  // a picture is listed by its name.
  EXPECT_EQ(names, (std::vector<std::string>{dir.File(".hidden.bmp"), dir.File("folder.bmp"), dir.File("x.bmp")}));
  // A folder that looks like a picture adds nothing.
  std::vector<TImageEntry> list;
  for (const std::string& n : names) AddImageFile(list, n);
  // folder.bmp adds nothing, so only the hidden picture and x.bmp are listed, in that order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Source, dir.File("x.bmp") + "::0");
  EXPECT_EQ(AddImageFile(list, dir.File("y.txt")), 0);
  EXPECT_EQ(AddImageFile(list, dir.File("none.bmp")), 0);
  // A file added again is listed again and returns 1.
  EXPECT_EQ(AddImageFile(list, dir.File("x.bmp")), 1);  // the same file twice is listed twice
  EXPECT_TRUE(ListFolderImages(dir.File("no such folder")).empty());
  EXPECT_TRUE(ListFolderImages("").empty());
}

TEST(ImageList, DecodesLargePhotosOnlyAsLargeAsNeeded) {
  TempDir dir;
  // Stored 800 x 600 with orientation 6: upright 600 x 800.
  WriteJpeg(dir.File("p.jpg"), 800, 600, Gray, 6);
  WriteBmp(dir.File("p.bmp"), 800, 600);
  struct Case {
    const char* name;
    const char* file;
    std::pair<int32_t, int32_t> need;
    int bitmapW, bitmapH;
  } cases[] = {
      {"a quarter is enough", "p.jpg", {150, 200}, 150, 200},
      {"a quarter is one pixel short", "p.jpg", {151, 200}, 300, 400},
      {"nothing smaller will do", "p.jpg", {500, 700}, 600, 800},
      {"other formats are read whole", "p.bmp", {10, 10}, 800, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEntryReader reader;
    TIEBitmap bitmap;
    std::vector<std::pair<int32_t, int32_t>> asked;
    // The callback receives the upright full size once and returns the size needed; the JPEG is
    // decoded at the smallest of full, half and quarter scale that meets it. 150 × 200 fits a
    // quarter, 151 needs half, and 500 × 700 needs full size.
    ASSERT_TRUE(reader.Read(MakeImageEntry(dir.File(c.file), 0), bitmap, [&](int32_t w, int32_t h) {
      asked.emplace_back(w, h);
      return c.need;
    }));
    EXPECT_EQ(bitmap.Width(), c.bitmapW);
    EXPECT_EQ(bitmap.Height(), c.bitmapH);
    const bool jpeg = std::string(c.file) == "p.jpg";
    // FullWidth and FullHeight report the upright full size of the picture, however it was
    // decoded.
    EXPECT_EQ(reader.FullWidth(), jpeg ? 600 : 800);
    EXPECT_EQ(reader.FullHeight(), jpeg ? 800 : 600);
    if (jpeg) {
      // Only the JPEG's callback is checked, and it must be called once with the upright full
      // size.
      EXPECT_EQ(asked, (std::vector<std::pair<int32_t, int32_t>>{{600, 800}}));
    }
  }
}

}  // namespace
