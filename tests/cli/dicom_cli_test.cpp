// DICOM files written by DCMTK's tools through velmora-cli: one page per
// frame, and the pictures pdfimages takes out of the PDF equal DCMTK's own
// rendering of each frame, deflated data sets included.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

constexpr int kW = 80, kH = 60;  // large enough for a page of the picture's own size

// Samples of each pixel of a frame, little-endian when wider than 8 bits.
std::vector<uint8_t> Frame(int frame, int samples, int bits) {
  std::vector<uint8_t> v;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < samples; ++c) {
        // The frame number shifts every value, so pages in the wrong order would not match. In the
        // 12-bit case, x=1, y=2 on frame 1 gives 40+40+300=380, which stays below 4000 and so fits
        // 12 bits. In the 8-bit case the channel scales the y term, so x=1, y=2 on frame 0 gives
        // 11, 19 and 27 for the three channels.
        const int s = bits > 8 ? (x * 40 + y * 20 + frame * 300) % 4000 : (x * 3 + y * (c + 1) * 4 + frame * 50) % 256;
        v.push_back(static_cast<uint8_t>(s));
        // The low byte goes first, so 380 is stored as 124 then 1.
        if (bits > 8) v.push_back(static_cast<uint8_t>(s >> 8));
      }
  return v;
}

std::string Dump2Dcm(const testsupport::TempDir& dir, const std::string& name, int frames, int samples, int bits) {
  std::vector<uint8_t> pixels;
  // Frames are laid end to end from frame 0 on, and the frame count in the dump tells the reader
  // where each one ends.
  for (int f = 0; f < frames; ++f) {
    const std::vector<uint8_t> one = Frame(f, samples, bits);
    pixels.insert(pixels.end(), one.begin(), one.end());
  }
  const std::string raw = dir.File(name + ".raw"), dump = dir.File(name + ".dump"), out = dir.File(name);
  testsupport::WriteFileBytes(raw, pixels);
  std::ostringstream s;
  // The pixel-data element takes its bytes from the raw file written above. Bits allocated become
  // 16 for any depth above 8, and the high bit is bits-1, so 12 bits give 11.
  s << "(0008,0016) UI =SecondaryCaptureImageStorage\n(0008,0018) UI [1.2.826.0.1.3680043.2.1143.9]\n"
    << "(0028,0002) US " << samples << "\n(0028,0004) CS [" << (samples == 1 ? "MONOCHROME2" : "RGB") << "]\n"
    << (samples == 3 ? "(0028,0006) US 0\n" : "") << "(0028,0008) IS [" << frames << "]\n(0028,0010) US " << kH
    << "\n(0028,0011) US " << kW << "\n(0028,0100) US " << (bits > 8 ? 16 : 8) << "\n(0028,0101) US " << bits
    << "\n(0028,0102) US " << bits - 1 << "\n(0028,0103) US 0\n(7fe0,0010) OW =" << raw << "\n";
  const std::string text = s.str();
  testsupport::WriteFileBytes(dump, text.data(), text.size());
  const auto r = RunCommand("dump2dcm " + Quote(dump) + " " + Quote(out));
  // EXPECT rather than ASSERT lets the caller get the path even after a failed run, so the later
  // steps report the failure.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return out;
}

// The samples of a binary PGM or PPM as red, green, blue.
std::vector<uint8_t> Rgb(const std::string& path) {
  const std::vector<uint8_t> f = testsupport::ReadFileBytes(path);
  size_t at = 0;
  auto token = [&]() {
    std::string t;
    // A '#' starts a header comment that runs to the end of its line.
    while (at < f.size() && (std::isspace(f[at]) || f[at] == '#')) {
      if (f[at] == '#')
        while (at < f.size() && f[at] != '\n') ++at;
      else ++at;
    }
    while (at < f.size() && !std::isspace(f[at])) t += static_cast<char>(f[at++]);
    return t;
  };
  const std::string magic = token();
  // Width, height and maximum value are read and dropped; the caller checks the size instead.
  token(), token(), token();
  // This skips the single whitespace byte between the header and the samples, and each byte after
  // it counts as one sample.
  ++at;
  std::vector<uint8_t> v;
  for (size_t i = at; i < f.size(); ++i) {
    // Each grey sample becomes three equal ones, so a PGM compares against a PPM.
    if (magic == "P5") v.insert(v.end(), {f[i], f[i], f[i]});
    else v.push_back(f[i]);
  }
  return v;
}

}  // namespace

TEST(DicomThroughCli, EveryFramePageEqualsDcmtksRendering) {
  for (const char* tool : {"dump2dcm", "dcm2pnm", "dcml2pnm", "dcmcjpls", "dcmcrle", "dcmconv",
                           "pdfimages", "pdfinfo"})
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  testsupport::TempDir dir;
  const std::string grey = Dump2Dcm(dir, "grey.dcm", 3, 1, 12);
  const std::string rgb = Dump2Dcm(dir, "rgb.dcm", 2, 3, 8);
  const std::string jls = dir.File("rgb-jls.dcm"), rle = dir.File("grey-rle.dcm"),
                    deflated = dir.File("deflated.dcm");
  // ASSERT stops the test here, before the CLI ever sees a file that was not made.
  ASSERT_EQ(RunCommand("dcmcjpls " + Quote(rgb) + " " + Quote(jls)).exitCode, 0);
  ASSERT_EQ(RunCommand("dcmcrle " + Quote(grey) + " " + Quote(rle)).exitCode, 0);
  ASSERT_EQ(RunCommand("dcmconv +td " + Quote(grey) + " " + Quote(deflated)).exitCode, 0);
  struct Input {
    std::string file, renderer;
    int frames;
  } inputs[] = {{grey, "dcm2pnm +Wm", 3},
                {jls, "dcml2pnm", 2},
                {rle, "dcm2pnm +Wm", 3},
                {deflated, "dcm2pnm +Wm", 3}};

  const std::string pdf = dir.File("out.pdf");
  std::string names;
  for (const Input& in : inputs) names += " " + Quote(in.file);
  // All four files go in one run, and their pages follow argument order: 3+2+3+3 makes the 11
  // pages checked below.
  const auto r = RunCommand(std::string(VELMORA_CLI) + " -q --compression none --paper first --margin 0 -o " +
                            Quote(pdf) + names);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto info = RunCommand("pdfinfo " + Quote(pdf));
  EXPECT_NE(info.output.find("Pages:           11"), std::string::npos) << info.output;
  ASSERT_EQ(RunCommand("pdfimages " + Quote(pdf) + " " + Quote(dir.File("img"))).exitCode, 0);

  // pdfimages numbers its images from 000 in document order, so the running page count names each
  // file.
  int page = 0;
  for (const Input& in : inputs)
    for (int f = 0; f < in.frames; ++f, ++page) {
      const std::string want = dir.File("want.pnm");
      // The renderer's +F counts frames from 1.
      ASSERT_EQ(RunCommand(in.renderer + " +F " + std::to_string(f + 1) + " " + Quote(in.file) + " " + Quote(want))
                    .exitCode,
                0);
      char name[32];
      std::snprintf(name, sizeof name, "img-%03d.ppm", page);
      const std::vector<uint8_t> got = Rgb(dir.File(name)), expected = Rgb(want);
      // With 80 by 60 pixels this is 14400 bytes, so a page of the wrong size fails here with the
      // file and frame named.
      ASSERT_EQ(got.size(), size_t(kW) * kH * 3) << in.file << " frame " << f;
      EXPECT_TRUE(got == expected) << in.file << " frame " << f;
    }
}
