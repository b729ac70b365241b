// Documents that come out the same every time: the identifier derived from
// the content, its digest, and dates given as seconds since 1970 in UTC.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iepdf.h"
#include "iestream.h"
#include "pdfmd5.h"
#include "testsupport.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;
using testsupport::TempDir;

// Lowercase hex, high nibble first, so digests can be compared with the strings below and with
// md5sum output; for a byte 0x3c, b >> 4 is 3 and b & 15 is 12, giving "3c".
std::string Hex(const TPdfMd5::TDigest& d) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The test suite of RFC 1321, plus lengths around the 56-byte padding edge.
TEST(PdfMd5, DigestsOfTheStandardsSuite) {
  struct Case {
    std::string text, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Each case is hashed twice, once in a single Update and once a byte at a time, and both digests
  // must match the same expected text.
  for (const Case& c : cases) {
    TPdfMd5 whole;
    whole.Update(c.text);
    EXPECT_EQ(Hex(whole.Finish()), c.digest) << '"' << c.text << '"';
    // Fed a byte at a time, the blocks split everywhere.
    TPdfMd5 bytes;
    // One byte per call means every 64-byte block is put together across many calls, so buffering
    // of partial blocks is exercised at each offset.
    for (char ch : c.text) bytes.Update(&ch, 1);
    EXPECT_EQ(Hex(bytes.Finish()), c.digest) << '"' << c.text << "\" byte by byte";
  }
}

TEST(PdfMd5, AgreesWithMd5sumAcrossThePaddingEdge) {
  if (!testsupport::HaveTool("md5sum")) GTEST_SKIP() << "md5sum is not installed";
  TempDir dir;
  // With MD5 padding, 55 bytes plus the 0x80 byte and the 8-byte length fill exactly one 64-byte
  // block, while 56 and 57 spill into a second; 63 to 65 and 119 to 120 sit around the next block
  // edges.
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string text;
    // The byte value depends on the position, so a byte placed wrongly or dropped changes the
    // digest.
    for (size_t i = 0; i < n; ++i) text += static_cast<char>(i * 37 + 11);
    testsupport::WriteFileBytes(dir.File("t"), text.data(), text.size());
    TPdfMd5 md5;
    md5.Update(text);
    // md5sum prints the hex digest, two spaces, the file name and a newline, so the expected line
    // is built in that shape.
    EXPECT_EQ(Hex(md5.Finish()) + "  " + dir.File("t") + "\n", RunCommand("md5sum " + Quote(dir.File("t"))).output)
        << n << " bytes";
  }
}

std::string Save(TIEPDFBuilder& b, const std::string& title) {
  TIEMemoryStream s;
  // A fixed creation time makes two saves of the same builder differ only in what the identifier
  // setting allows.
  b.SaveToStream(s, title, "", "", "", "", "", IEDateTimeFromUnixTime(1700000000));
  return std::string(reinterpret_cast<const char*>(s.Data()), static_cast<size_t>(s.Size()));
}

// One 595 by 842 page with a small content stream; fromContent chooses between the content-derived
// identifier and one drawn afresh for each save.
std::string OnePage(const std::string& title, bool fromContent) {
  TIEPDFBuilder b;
  b.AddPage(595, 842);
  b.AppendPageContent(0, "\nq\nQ");
  b.SetIdFromContent(fromContent);
  return Save(b, title);
}

// Returns the 32 hex digits of the first identifier, found just after the 6 characters "/ID [<",
// or an empty string when the file has none.
std::string IdOf(const std::string& pdf) {
  size_t at = pdf.find("/ID [<");
  return at == std::string::npos ? std::string() : pdf.substr(at + 6, 32);
}

TEST(ContentId, IsTheDigestOfEverythingBeforeIt) {
  if (!testsupport::HaveTool("md5sum")) GTEST_SKIP() << "md5sum is not installed";
  const std::string pdf = OnePage("Report", true);
  const size_t at = pdf.find("/ID [<");
  ASSERT_NE(at, std::string::npos);
  TempDir dir;
  // at + 5 keeps "/ID [" but not the "<", so the file holds every byte written before the first
  // hex string, and its md5sum must equal the identifier.
  testsupport::WriteFileBytes(dir.File("head"), pdf.data(), at + 5);  // up to "/ID ["
  EXPECT_EQ(IdOf(pdf) + "  " + dir.File("head") + "\n", RunCommand("md5sum " + Quote(dir.File("head"))).output);
  // Both halves are the same, as with a random identifier.
  EXPECT_NE(pdf.find("/ID [<" + IdOf(pdf) + "> <" + IdOf(pdf) + ">]>>\nstartxref\n"), std::string::npos);
}

TEST(ContentId, FollowsTheContentAndOnlyIt) {
  EXPECT_EQ(OnePage("Report", true), OnePage("Report", true));
  EXPECT_NE(IdOf(OnePage("Report", true)), IdOf(OnePage("Report 2", true)));
  // Off, the identifier is drawn afresh for every save.
  EXPECT_NE(IdOf(OnePage("Report", false)), IdOf(OnePage("Report", false)));
  // The identifier is all that changes; the cross-reference table agrees.
  std::string a = OnePage("Report", true), b = OnePage("Report", false);
  // Equal sizes mean the drawn identifier has the digest's length, so every offset in the
  // cross-reference table is the same and the text before /ID matches byte for byte.
  ASSERT_EQ(a.size(), b.size());
  const size_t at = a.find("/ID [<");
  EXPECT_EQ(a.substr(0, at), b.substr(0, at));
}

TEST(ContentId, SurvivesASaveToFile) {
  TempDir dir;
  std::string first;
  // Two separate builders write the same file; the second write must reproduce the first exactly,
  // and qpdf must then report nothing about the last one.
  for (int run = 0; run < 2; ++run) {
    TIEPDFBuilder b;
    b.AddPage(100, 100);
    b.SetIdFromContent(true);
    b.SaveToFile(dir.File("doc.pdf"), "", "", "", "", "", "", IEDateTimeFromUnixTime(0));
    std::vector<uint8_t> bytes = testsupport::ReadFileBytes(dir.File("doc.pdf"));
    std::string pdf(bytes.begin(), bytes.end());
    if (run == 0) first = pdf;
    else EXPECT_EQ(pdf, first);
  }
  EXPECT_EQ(testsupport::QpdfProblems(dir.File("doc.pdf")), "");
}

TEST(UnixTime, BecomesThatDateAndTimeInUtc) {
  struct Case {
    const char* name;
    int64_t seconds;
    const char* text;
  } cases[] = {
      {"the epoch", 0, "D:19700101000000"},
      {"one second before", -1, "D:19691231235959"},
      {"a day and a second before", -86401, "D:19691230235959"},
      {"1700000000", 1700000000, "D:20231114221320"},
      {"leap day 2000", 951782400, "D:20000229000000"},
      {"last second of 9999", 253402300799, "D:99991231235959"},
  };
  // Negative seconds belong to earlier days: -1 is the last second of 31 December 1969, and
  // -86401, one day and one second before the epoch, is 30 December at 23:59:59.
  for (const Case& c : cases) EXPECT_EQ(IEFormatPdfDate(IEDateTimeFromUnixTime(c.seconds)), c.text) << c.name;
}

}  // namespace
