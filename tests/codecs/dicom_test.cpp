// The DICOM reader: files written by DCMTK's own tools (dump2dcm, img2dcm,
// dcmconv and the compressors) against dcm2pnm's rendering of the same frame
// with the matching VOI option; frames of multi-frame files; the encodings of
// the file around the data set; damaged and lying files.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dicomfilt.h"
#include "iebitmap.h"
#include "ieglobal.h"
#include "ieformats.h"
#include "ieimageio.h"
#include "ieparams.h"
#include "iestream.h"
#include "pixelcheck.h"
#include "testsupport.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// Every DCMTK tool the tests below call must be present, so each test skips as a whole rather than
// failing part-way when any one of the ten is missing.
bool HaveDcmtk() {
  for (const char* tool : {"dump2dcm", "dcm2pnm", "dcmj2pnm", "dcml2pnm", "dcmdump", "dcmconv", "dcmcjpeg", "dcmcjpls", "dcmcrle", "img2dcm"})
    if (!testsupport::HaveTool(tool)) return false;
  return true;
}

// A frame is 37 x 23 = 851 pixels, so an 8-bit row of 37 bytes is not a multiple of 2 or 4.
constexpr int kW = 37, kH = 23;  // odd sizes catch row padding

// Samples of a test frame, little-endian when 16 bits wide: a ramp between
// lo and hi with a texture, different per frame.
std::vector<uint8_t> Samples(int bits, int lo, int hi, int frame = 0, int samples = 1) {
  std::vector<uint8_t> v;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < samples; ++c) {
        // t stays in 0..100 and differs per channel and frame; for example x=1, y=0, c=0, frame 0
        // gives t = 7, and with lo 30 and hi 200 the sample is 30 + 170*7/100 = 41.
        const int t = (x * 7 + y * 13 + c * 50 + frame * 31 + (x * y) % 17) % 101;
        const int s = lo + (hi - lo) * t / 100;
        v.push_back(static_cast<uint8_t>(s));
        // Only samples wider than 8 bits get a second, high byte, so a 16-bit frame is 2 * 851
        // bytes in little-endian order.
        if (bits > 8) v.push_back(static_cast<uint8_t>(s >> 8));
      }
  return v;
}

// A DICOM file written by dump2dcm from attribute lines and raw pixel data.
std::string Dump2Dcm(const testsupport::TempDir& dir, const std::string& name, const std::string& attributes,
                     const std::vector<uint8_t>& pixels) {
  // Three files share the name: the raw pixel bytes, the dump2dcm text, and the DICOM output that
  // is returned.
  const std::string raw = dir.File(name + ".raw"), dump = dir.File(name + ".dump"), out = dir.File(name);
  testsupport::WriteFileBytes(raw, pixels);
  // The SOP class and instance lines come first, then the caller's attributes, then pixel data
  // whose "=" value makes dump2dcm read the raw file; OB is used when there are no pixels.
  const std::string text = "(0008,0016) UI =SecondaryCaptureImageStorage\n"
                           "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.1]\n" +
                           attributes + "(7fe0,0010) " + (pixels.empty() ? "OB" : "OW") + " =" + raw + "\n";
  testsupport::WriteFileBytes(dump, text.data(), text.size());
  const auto r = RunCommand("dump2dcm " + Quote(dump) + " " + Quote(out));
  // A failed dump2dcm run is reported here, but the path is still returned, so a later read of it
  // fails on its own.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return out;
}

// The attribute lines for a one-sample picture: high bit is always stored - 1 (for example 12
// stored bits give high bit 11), and a frame count line is written only for more than one frame.
std::string Mono(int bits, int stored, bool sign, const std::string& photometric, int frames = 1) {
  std::ostringstream s;
  s << "(0028,0002) US 1\n(0028,0004) CS [" << photometric << "]\n";
  if (frames > 1) s << "(0028,0008) IS [" << frames << "]\n";
  s << "(0028,0010) US " << kH << "\n(0028,0011) US " << kW << "\n(0028,0100) US " << bits
    << "\n(0028,0101) US " << stored << "\n(0028,0102) US " << stored - 1 << "\n(0028,0103) US " << (sign ? 1 : 0)
    << "\n";
  return s.str();
}

// Three 8-bit unsigned samples a pixel; planar 0 interleaves them pixel by pixel and 1 stores
// whole planes.
std::string Colour(const std::string& photometric, int planar) {
  std::ostringstream s;
  s << "(0028,0002) US 3\n(0028,0004) CS [" << photometric << "]\n(0028,0006) US " << planar
    << "\n(0028,0010) US " << kH << "\n(0028,0011) US " << kW
    << "\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n";
  return s.str();
}

// A PNM that dcm2pnm wrote: channels 1 (P5) or 3 (P6), 8-bit samples.
struct Pnm {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> data;
};

bool ReadPnm(const std::string& path, Pnm& p) {
  const std::vector<uint8_t> f = testsupport::ReadFileBytes(path);
  size_t at = 0;
  // Skips whitespace and "#" comments up to the end of their line, then collects one run of
  // non-space bytes; at the end of the file it returns an empty string.
  auto token = [&]() {
    std::string t;
    while (at < f.size()) {
      if (f[at] == '#')
        while (at < f.size() && f[at] != '\n') ++at;
      else if (std::isspace(f[at])) ++at;
      else break;
    }
    while (at < f.size() && !std::isspace(f[at])) t += static_cast<char>(f[at++]);
    return t;
  };
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return false;
  p.channels = magic == "P5" ? 1 : 3;
  p.width = std::stoi(token());
  p.height = std::stoi(token());
  // Only a maximum value of 255 is taken, so every sample is one byte.
  if (token() != "255") return false;
  // Steps over the single whitespace byte that ends the header; the pixel body starts right after
  // it.
  ++at;
  p.data.assign(f.begin() + static_cast<std::ptrdiff_t>(std::min(at, f.size())), f.end());
  // A short or long body fails here rather than being compared byte by byte later.
  return p.data.size() == size_t(p.width) * p.height * p.channels;
}

// DCMTK's rendering of one frame (counted from 0): dcm2pnm, or its variant
// with the decoders of the file's JPEG or JPEG-LS data.
bool Dcm2Pnm(const testsupport::TempDir& dir, const std::string& file, const std::string& options, int frame,
             Pnm& out) {
  const std::string pnm = dir.File("ref.pnm");
  // dcmdump prints the transfer syntax element of the meta group, whose description names the
  // compression the tool choice below depends on.
  const std::string syntax = RunCommand("dcmdump -s +P 0002,0010 " + Quote(file)).output;
  // "JPEGLS" is tested before "JPEG" because a JPEG-LS syntax would also match the shorter word.
  const char* tool = syntax.find("JPEGLS") != std::string::npos ? "dcml2pnm"
                     : syntax.find("JPEG") != std::string::npos ? "dcmj2pnm"
                                                                 : "dcm2pnm";
  // dcm2pnm counts frames from 1, so the 0-based frame is shifted by one.
  const auto r = RunCommand(std::string(tool) + " +F " + std::to_string(frame + 1) + " " + options + " " + Quote(file) + " " +
                            Quote(pnm));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.exitCode == 0 && ReadPnm(pnm, out);
}

using pixelcheck::Loaded;

// native true keeps a grey picture as ie8g; false asks for ie24RGB, which the record-fields test
// checks as grey copied to all three channels.
void Load(const std::vector<uint8_t>& bytes, Loaded& out, int frame = 0, bool native = true) {
  pixelcheck::LoadAs(bytes, ioDICOM, out, [&](TIOParams& p) {
    p.NativePixelFormat = native;
    p.SetImageIndex(frame);
  });
}

// The bitmap as a PNM body: grey when it is ie8g, else red, green, blue.
std::vector<uint8_t> AsPnm(TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.Scanline(y);
    for (int x = 0; x < b.Width(); ++x) {
      // Grey bitmaps give one byte a pixel; otherwise the three bytes of each pixel are taken in
      // the order 2, 1, 0 to give red, green, blue as a P6 body holds them.
      if (b.PixelFormat() == ie8g) v.push_back(row[x]);
      else v.insert(v.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
    }
  }
  return v;
}

int32_t FrameCount(const std::vector<uint8_t>& bytes) {
  // Counts frames through IEDicomFrameCount on an in-memory stream over the bytes, without loading
  // any pixels.
  TIEMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  return IEDicomFrameCount(s);
}

// Runs a DCMTK tool that turns one file into another.
std::string Convert(const testsupport::TempDir& dir, const std::string& tool, const std::string& in,
                    const std::string& name) {
  const std::string out = dir.File(name);
  const auto r = RunCommand(tool + " " + Quote(in) + " " + Quote(out));
  EXPECT_EQ(r.exitCode, 0) << tool << ": " << r.output;
  return out;
}

void ExpectMatchesDcm2Pnm(const testsupport::TempDir& dir, const std::string& file, const std::string& options,
                          int frames, const std::string& what) {
  // The frame count is checked before any frame is rendered, and then every frame from 0 to frames
  // - 1 is loaded on its own and compared with DCMTK's rendering of the same index.
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file);
  EXPECT_EQ(FrameCount(bytes), frames) << what;
  for (int frame = 0; frame < frames; ++frame) {
    Pnm want;
    ASSERT_TRUE(Dcm2Pnm(dir, file, options, frame, want)) << what;
    Loaded l;
    Load(bytes, l, frame);
    ASSERT_TRUE(l.ok) << what << " frame " << frame;
    // Each load of a single frame must still report the file's full frame count.
    EXPECT_EQ(l.params.ImageCount(), frames) << what;
    ASSERT_EQ(l.bitmap.Width(), want.width) << what;
    ASSERT_EQ(l.bitmap.Height(), want.height) << what;
    EXPECT_EQ(l.bitmap.PixelFormat(), want.channels == 1 ? ie8g : ie24RGB) << what;
    const std::vector<uint8_t> got = AsPnm(l.bitmap);
    // Passing both ends makes a length difference show as a mismatch too; -1 in the message marks
    // the side that ran out first.
    const auto diff = std::mismatch(got.begin(), got.end(), want.data.begin(), want.data.end());
    EXPECT_TRUE(diff.first == got.end() && diff.second == want.data.end())
        << what << " frame " << frame << ": first difference at byte " << (diff.first - got.begin()) << ", "
        << (diff.first == got.end() ? -1 : int(*diff.first)) << " instead of "
        << (diff.second == want.data.end() ? -1 : int(*diff.second));
  }
}

}  // namespace

TEST(DicomReader, MatchesDcm2Pnm) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK's tools are not installed";
  testsupport::TempDir dir;
  // Two windows: centres 2000 and 900 with widths 1500 and 300; "+Wi 1" below makes DCMTK apply
  // the first.
  const std::string window = "(0028,1050) DS [2000\\900]\n(0028,1051) DS [1500\\300]\n";
  const std::string grey8 = Dump2Dcm(dir, "grey8.dcm", Mono(8, 8, false, "MONOCHROME2"), Samples(8, 30, 200));
  const std::string grey12 = Dump2Dcm(dir, "grey12.dcm", Mono(16, 12, false, "MONOCHROME2"), Samples(16, 300, 2900));
  const std::string windowed =
      Dump2Dcm(dir, "window.dcm", Mono(16, 12, false, "MONOCHROME2") + window, Samples(16, 0, 4095));
  const std::string film =
      Dump2Dcm(dir, "mono1.dcm", Mono(16, 12, false, "MONOCHROME1") + window, Samples(16, 0, 4095));
  // With intercept -1024 and slope 1 the stored 700..1400 become -324..376, and the window of
  // centre 40 and width 400 spans about -160..240, so part of the picture clips at both ends.
  const std::string ct =
      Dump2Dcm(dir, "ct.dcm",
               Mono(16, 16, true, "MONOCHROME2") +
                   "(0028,1050) DS [40]\n(0028,1051) DS [400]\n(0028,1052) DS [-1024]\n(0028,1053) DS [1]\n",
               Samples(16, 700, 1400));
  std::vector<uint8_t> negative = Samples(16, 0, 3000);
  for (size_t i = 0; i + 1 < negative.size(); i += 2) {
    // Each little-endian pair is read, shifted down by 1500 and written back, turning the 0..3000
    // ramp into signed values -1500..1500.
    const int16_t v = static_cast<int16_t>((negative[i] | negative[i + 1] << 8) - 1500);
    negative[i] = static_cast<uint8_t>(v), negative[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  const std::string signedNoWindow = Dump2Dcm(dir, "signed.dcm", Mono(16, 16, true, "MONOCHROME2"), negative);
  const std::string rgb = Dump2Dcm(dir, "rgb.dcm", Colour("RGB", 0), Samples(8, 0, 255, 0, 3));
  std::vector<uint8_t> planes;  // the same picture, plane by plane
  {
    const std::vector<uint8_t> px = Samples(8, 0, 255, 0, 3);
    for (int c = 0; c < 3; ++c)
      for (size_t i = c; i < px.size(); i += 3) planes.push_back(px[i]);
  }
  const std::string planar = Dump2Dcm(dir, "planar.dcm", Colour("RGB", 1), planes);
  const std::string ybr = Dump2Dcm(dir, "ybr.dcm", Colour("YBR_FULL", 0), Samples(8, 16, 240, 0, 3));
  std::string lut;
  {
    std::vector<uint8_t> red, green, blue;
    for (int i = 0; i < 256; ++i) {
      for (auto* t : {&red, &green, &blue}) t->resize(t->size() + 2);
      // Multiplying by 257 spreads an 8-bit value over 16 bits, for example 255 to 65535 and 1 to
      // 257.
      const uint16_t r = static_cast<uint16_t>(i * 257), g = static_cast<uint16_t>((255 - i) * 257),
                     b = static_cast<uint16_t>(((i * 7) % 256) * 257);
      std::memcpy(&red[2 * i], &r, 2), std::memcpy(&green[2 * i], &g, 2), std::memcpy(&blue[2 * i], &b, 2);
    }
    const char* names[] = {"red.lut", "green.lut", "blue.lut"};
    const std::vector<uint8_t>* tables[] = {&red, &green, &blue};
    for (int c = 0; c < 3; ++c) {
      testsupport::WriteFileBytes(dir.File(names[c]), *tables[c]);
      // Each descriptor reads 256 entries, first mapped value 0, 16 bits an entry.
      lut += "(0028," + std::string(c == 0 ? "1101" : c == 1 ? "1102" : "1103") + ") US 256\\0\\16\n";
    }
    for (int c = 0; c < 3; ++c)
      lut += "(0028," + std::string(c == 0 ? "1201" : c == 1 ? "1202" : "1203") + ") OW =" + dir.File(names[c]) +
             "\n";
  }
  const std::string palette =
      Dump2Dcm(dir, "palette.dcm", Mono(8, 8, false, "PALETTE COLOR") + lut, Samples(8, 0, 255));
  // A JPEG file wrapped as it is (YBR_FULL_422 baseline).
  std::string jpegWrapped;
  {
    const std::string ppm = dir.File("src.ppm");
    std::string head = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
    std::vector<uint8_t> body(head.begin(), head.end());
    const std::vector<uint8_t> px = Samples(8, 0, 255, 0, 3);
    body.insert(body.end(), px.begin(), px.end());
    testsupport::WriteFileBytes(ppm, body);
    // The wrapped JPEG case is built only when this converter exists; otherwise jpegWrapped stays
    // empty and its check is skipped.
    if (testsupport::HaveTool("/usr/bin/convert")) {
      const std::string jpg = dir.File("src.jpg");
      ASSERT_EQ(RunCommand("/usr/bin/convert " + Quote(ppm) + " -quality 80 " + Quote(jpg)).exitCode, 0);
      jpegWrapped = Convert(dir, "img2dcm", jpg, "wrapped.dcm");
    }
  }

  // A graphic overlay plane: a diagonal and a column, one bit a pixel.
  std::string overlay;
  {
    // One bit a pixel rounded up to whole 16-bit words: (851 + 15) / 16 * 2 = 108 bytes.
    std::vector<uint8_t> bits((kW * kH + 15) / 16 * 2, 0);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        if (x == y || x == 10) bits[size_t(y * kW + x) / 8] |= static_cast<uint8_t>(1 << ((y * kW + x) % 8));
    testsupport::WriteFileBytes(dir.File("overlay.raw"), bits);
    // Overlay rows and columns as the picture, type G, origin 1\1, one bit allocated at bit
    // position 0, data from the file written above.
    overlay = Dump2Dcm(dir, "overlay.dcm",
                       Mono(8, 8, false, "MONOCHROME2") + "(6000,0010) US " + std::to_string(kH) +
                           "\n(6000,0011) US " + std::to_string(kW) +
                           "\n(6000,0040) CS [G]\n(6000,0050) SS 1\\1\n(6000,0100) US 1\n(6000,0102) US 0\n"
                           "(6000,3000) OW =" + dir.File("overlay.raw") + "\n",
                       Samples(8, 30, 200));
  }

  struct Case {
    std::string what, file, options;
  } cases[] = {
      {"8-bit grey, no window: its own range", grey8, "-W"},
      {"graphic overlay shown", overlay, ""},
      {"12-bit grey, no window: lowest to highest value", grey12, "+Wm"},
      {"first of two windows", windowed, "+Wi 1"},
      {"MONOCHROME1 as the film", film, "+Wi 1"},
      {"signed CT values with rescale and window", ct, "+Wi 1"},
      {"signed, no window", signedNoWindow, "+Wm"},
      {"RGB", rgb, ""},
      {"RGB by planes", planar, ""},
      {"YBR_FULL", ybr, ""},
      {"palette colour", palette, ""},
      {"12-bit grey, lossless JPEG", Convert(dir, "dcmcjpeg", grey12, "grey12-jpeg.dcm"), "+Wm"},
      {"12-bit grey, JPEG-LS", Convert(dir, "dcmcjpls", grey12, "grey12-jls.dcm"), "+Wm"},
      {"12-bit grey, JPEG-LS near-lossless", Convert(dir, "dcmcjpls +en +md 3", grey12, "grey12-jlsn.dcm"), "+Wm"},
      {"12-bit grey, RLE", Convert(dir, "dcmcrle", grey12, "grey12-rle.dcm"), "+Wm"},
      {"windowed 12-bit, extended JPEG", Convert(dir, "dcmcjpeg +ee", windowed, "window-jpeg.dcm"), "+Wi 1"},
      {"8-bit grey, baseline JPEG", Convert(dir, "dcmcjpeg +eb", grey8, "grey8-jpeg.dcm"), "-W"},
      {"RGB, baseline JPEG", Convert(dir, "dcmcjpeg +eb", rgb, "rgb-jpeg.dcm"), ""},
      {"RGB, progressive JPEG", Convert(dir, "dcmcjpeg +ep", rgb, "rgb-prog.dcm"), ""},
      {"RGB, JPEG-LS", Convert(dir, "dcmcjpls", rgb, "rgb-jls.dcm"), ""},
      {"RGB, RLE", Convert(dir, "dcmcrle", rgb, "rgb-rle.dcm"), ""},
      {"data set only, implicit VR", Convert(dir, "dcmconv -F +ti", windowed, "implicit.dcm"), "+Wi 1"},
      {"big-endian explicit VR", Convert(dir, "dcmconv +tb", windowed, "big.dcm"), "+Wi 1"},
      {"deflated explicit VR", Convert(dir, "dcmconv +td", windowed, "deflated.dcm"), "+Wi 1"},
      {"deflated colour", Convert(dir, "dcmconv +td", rgb, "deflated-rgb.dcm"), ""},
  };
  // Every case is a single-frame file; each is checked for frame count, size, pixel format and
  // every byte against DCMTK.
  for (const Case& c : cases) ExpectMatchesDcm2Pnm(dir, c.file, c.options, 1, c.what);
  if (!jpegWrapped.empty()) ExpectMatchesDcm2Pnm(dir, jpegWrapped, "", 1, "JPEG file wrapped by img2dcm");

  // "DICM" at the start: the same file without its preamble.
  const std::vector<uint8_t> full = testsupport::ReadFileBytes(windowed);
  Loaded a, b;
  Load(full, a);
  // Dropping the 128-byte preamble leaves the file starting with "DICM", which must give the same
  // picture.
  Load(std::vector<uint8_t>(full.begin() + 128, full.end()), b);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_TRUE(AsPnm(a.bitmap) == AsPnm(b.bitmap));
}

TEST(DicomReader, EveryFrameIsAPage) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK's tools are not installed";
  testsupport::TempDir dir;
  // Each frame its own range, so each has its own lowest-to-highest window.
  std::vector<uint8_t> pixels, colour;
  for (int f = 0; f < 3; ++f) {
    // Frame f ranges from 100f to 1000 + 900f, so a min-max window computed from the wrong frame
    // would show as a mismatch.
    const std::vector<uint8_t> frame = Samples(16, 100 * f, 1000 + 900 * f, f);
    pixels.insert(pixels.end(), frame.begin(), frame.end());
    const std::vector<uint8_t> c = Samples(8, 0, 255, f, 3);
    colour.insert(colour.end(), c.begin(), c.end());
  }
  const std::string grey = Dump2Dcm(dir, "frames.dcm", Mono(16, 12, false, "MONOCHROME2", 3), pixels);
  const std::string rgb =
      Dump2Dcm(dir, "rgb-frames.dcm", Colour("RGB", 0) + "(0028,0008) IS [3]\n", colour);
  struct Case {
    std::string what, file, options;
  } cases[] = {
      {"uncompressed grey", grey, "+Wm"},
      {"RLE grey", Convert(dir, "dcmcrle", grey, "frames-rle.dcm"), "+Wm"},
      {"JPEG-LS grey", Convert(dir, "dcmcjpls", grey, "frames-jls.dcm"), "+Wm"},
      {"lossless JPEG grey, several fragments a frame",
       Convert(dir, "dcmcjpeg +fs 1", grey, "frames-jpeg.dcm"), "+Wm"},
      {"baseline JPEG colour, empty offset table", Convert(dir, "dcmcjpeg +eb -ot", rgb, "rgb-frames-jpeg.dcm"), ""},
      {"deflated grey", Convert(dir, "dcmconv +td", grey, "frames-deflated.dcm"), "+Wm"},
  };
  // Each encoding of the three frames must give three pages, each matching DCMTK's rendering of
  // that frame.
  for (const Case& c : cases) ExpectMatchesDcm2Pnm(dir, c.file, c.options, 3, c.what);

  // A frame past the last fails; the count is that of the frames present.
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(grey);
  Loaded past;
  // Frames count from 0, so index 3 is one past the last of three.
  Load(bytes, past, 3);
  EXPECT_FALSE(past.ok);
  const size_t frameBytes = size_t(kW) * kH * 2;
  // Removing one frame's worth of bytes (37 * 23 * 2 = 1702) leaves the pixel data element
  // claiming more bytes than the file still holds.
  const std::vector<uint8_t> cut(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(frameBytes));
  EXPECT_EQ(FrameCount(cut), 0) << "pixel data length runs past the end";
}

TEST(DicomReader, FramesOfTheDataOnly) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK's tools are not installed";
  testsupport::TempDir dir;
  // NumberOfFrames claims more than the data holds: only whole frames count.
  std::vector<uint8_t> pixels = Samples(8, 0, 255, 0);
  const std::vector<uint8_t> second = Samples(8, 0, 255, 1);
  pixels.insert(pixels.end(), second.begin(), second.end());
  pixels.resize(pixels.size() + 10);  // part of a third frame
  // Two frames of 851 bytes plus 10 give 1712 bytes; 1712 / 851 leaves two whole frames, whatever
  // the million claimed.
  const std::string file = Dump2Dcm(dir, "claims.dcm", Mono(8, 8, false, "MONOCHROME2", 1000000), pixels);
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file);
  EXPECT_EQ(FrameCount(bytes), 2);
  Loaded l;
  Load(bytes, l, 1);
  EXPECT_TRUE(l.ok);
  EXPECT_EQ(l.params.ImageCount(), 2);
  // The partial third frame must not load as a page.
  Load(bytes, l, 2);
  EXPECT_FALSE(l.ok);
}

TEST(DicomReader, RecordFieldsAndPixelFormats) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK's tools are not installed";
  testsupport::TempDir dir;
  const std::string grey =
      Dump2Dcm(dir, "spacing.dcm", Mono(8, 8, false, "MONOCHROME2") + "(0028,0030) DS [0.5\\0.25]\n",
               Samples(8, 0, 255));
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(grey);
  Loaded native, plain;
  Load(bytes, native, 0, true);
  Load(bytes, plain, 0, false);
  ASSERT_TRUE(native.ok && plain.ok);
  EXPECT_EQ(native.bitmap.PixelFormat(), ie8g);
  EXPECT_EQ(plain.bitmap.PixelFormat(), ie24RGB);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(plain.bitmap.Scanline(y)[3 * x + c], native.bitmap.Scanline(y)[x]);
  const TIOParams& p = native.params;
  EXPECT_EQ(p.Width, kW);
  EXPECT_EQ(p.Height, kH);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.ImageCount(), 1);
  // 0.25 mm between columns, 0.5 mm between rows.
  EXPECT_EQ(p.DpiX(), 102);
  EXPECT_EQ(p.DpiY(), 51);
}

namespace {

// Peak bytes the C library has ever mapped for single large blocks (glibc's
// malloc_stats, which writes to the standard error).
int64_t PeakMappedBytes() {
  // Buffered output already on stderr is flushed first, so it goes to the real stream and not into
  // the capture file.
  std::fflush(stderr);
  // Standard error is pointed at a temporary file for the duration of malloc_stats and then
  // restored from the saved descriptor; -1 is returned when either setup step fails.
  const int saved = ::dup(2);
  FILE* tmp = std::tmpfile();
  if (saved < 0 || !tmp) return -1;
  ::dup2(::fileno(tmp), 2);
  ::malloc_stats();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::rewind(tmp);
  char line[256];
  int64_t peak = -1;
  while (std::fgets(line, sizeof line, tmp))
    if (std::strncmp(line, "max mmap bytes", 14) == 0) peak = std::atoll(std::strchr(line, '=') + 1);
  std::fclose(tmp);
  return peak;
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer or MemorySanitizer the sanitizer supplies the allocator, so glibc's
// statistics would not show its blocks and the memory checks are skipped.
constexpr bool kSystemMalloc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSystemMalloc = false;
#else
constexpr bool kSystemMalloc = true;
#endif
#else
constexpr bool kSystemMalloc = true;
#endif

void PutLE32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  // Writes x as four little-endian bytes starting at `at`; the caller must ensure at + 4 fits in
  // v.
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

size_t Find(const std::vector<uint8_t>& v, const std::vector<uint8_t>& what, size_t from = 0) {
  // Returns the first offset at or after `from` where the byte pattern occurs, or
  // std::string::npos when it is absent.
  auto it = std::search(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), what.begin(), what.end());
  return it == v.end() ? std::string::npos : static_cast<size_t>(it - v.begin());
}

}  // namespace

TEST(DicomReader, LyingLengthsFailWithoutLargeAllocations) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK's tools are not installed";
  testsupport::TempDir dir;
  const std::string file = Dump2Dcm(dir, "grey.dcm", Mono(8, 8, false, "MONOCHROME2"), Samples(8, 0, 255));
  const std::vector<uint8_t> good = testsupport::ReadFileBytes(file);
  const std::vector<uint8_t> implicit =
      testsupport::ReadFileBytes(Convert(dir, "dcmconv -F +ti", file, "implicit.dcm"));
  const std::vector<uint8_t> rle = testsupport::ReadFileBytes(Convert(dir, "dcmcrle", file, "rle.dcm"));
  // In explicit VR, OW is followed by two reserved bytes and then the 4-byte length, hence the
  // length sits at +8; the same holds for the OB meta element.
  const size_t pixelData = Find(good, {0xE0, 0x7F, 0x10, 0x00, 'O', 'W'});
  const size_t metaVersion = Find(good, {0x02, 0x00, 0x01, 0x00, 'O', 'B'});
  // Implicit VR has no VR field, so the length follows the 4-byte tag directly at +4.
  const size_t sopClass = Find(implicit, {0x08, 0x00, 0x16, 0x00});
  // The search starts past the pixel data header (tag 4, VR 2, reserved 2, length 4 = 12 bytes)
  // and so finds the first item, the offset table, whose length is at +4.
  const size_t firstFragment = Find(rle, {0xFE, 0xFF, 0x00, 0xE0}, Find(rle, {0xE0, 0x7F, 0x10, 0x00}) + 12);
  ASSERT_NE(pixelData, std::string::npos);
  ASSERT_NE(metaVersion, std::string::npos);
  ASSERT_NE(sopClass, std::string::npos);
  ASSERT_NE(firstFragment, std::string::npos);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t at;
    uint32_t length;
  } cases[] = {
      // Each claim larger than the last, as the peak only grows.
      {"pixel data, 1 GB", good, pixelData + 8, 0x40000000},
      {"meta element", good, metaVersion + 8, 0x60000000},
      {"implicit VR element", implicit, sopClass + 4, 0x80000000},
      {"offset table", rle, firstFragment + 4, 0xA0000000},
      {"pixel data, 4 GB", good, pixelData + 8, 0xFFFFFFF0},
  };
  for (Case& c : cases) {
    PutLE32(c.bytes, c.at, c.length);
    // The peak is read before and after each load; growth under 64 MiB shows the claimed length
    // never turned into an allocation of that size.
    const int64_t before = kSystemMalloc ? PeakMappedBytes() : 0;
    Loaded l;
    Load(c.bytes, l);
    EXPECT_FALSE(l.ok) << c.what;
    EXPECT_EQ(FrameCount(c.bytes), 0) << c.what;
    if (kSystemMalloc) {
      EXPECT_LT(PeakMappedBytes() - before, int64_t(64) << 20) << c.what;
    }
  }
}

TEST(DicomReader, DamagedFilesFail) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK's tools are not installed";
  testsupport::TempDir dir;
  const std::string attrs = Mono(8, 8, false, "MONOCHROME2");
  const std::vector<uint8_t> px = Samples(8, 0, 255);
  // Builds a file from the given attributes and pixels and returns its bytes.
  auto with = [&](const std::string& name, const std::string& a, const std::vector<uint8_t>& p) {
    return testsupport::ReadFileBytes(Dump2Dcm(dir, name, a, p));
  };
  // Replaces only the first occurrence, so "US 23" reaches the rows line and "US 37" the columns
  // line that Mono writes.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string grey = Dump2Dcm(dir, "grey.dcm", attrs, px);
  std::vector<uint8_t> jls = testsupport::ReadFileBytes(Convert(dir, "dcmcjpls", grey, "grey-jls.dcm"));
  std::vector<uint8_t> jpeg = testsupport::ReadFileBytes(Convert(dir, "dcmcjpeg +eb", grey, "grey-jpeg.dcm"));
  const std::vector<uint8_t> rle = testsupport::ReadFileBytes(
      Convert(dir, "dcmcrle", Dump2Dcm(dir, "rgb.dcm", Colour("RGB", 0), Samples(8, 0, 255, 0, 3)), "rgb-rle.dcm"));
  // The RLE header of the frame, after the offset table and the fragment's
  // tag and length: segment count, then offsets.
  const size_t rleHeader = Find(rle, {0xFE, 0xFF, 0x00, 0xE0}, Find(rle, {0xE0, 0x7F, 0x10, 0x00}) + 20) + 8;
  auto segmentOffset = [&](int segment, uint32_t offset) {
    std::vector<uint8_t> v = rle;
    // The RLE header begins with a 4-byte segment count followed by the offsets, so segment i's
    // offset sits at header + 4 + 4i.
    PutLE32(v, rleHeader + 4 + 4 * size_t(segment), offset);
    return v;
  };
  // The code stream's frame header claims 60000 x 60000 inside a small frame.
  auto bigHeader = [](std::vector<uint8_t> v, uint8_t sof) {
    // The search looks for the start-of-frame marker: 0xF7 for JPEG-LS, 0xC0 for baseline JPEG.
    const size_t at = Find(v, {0xFF, sof});
    EXPECT_NE(at, std::string::npos);
    // After the marker come a 2-byte length and a precision byte, so bytes 5..8 hold the height
    // and width big-endian; 0xEA60 is 60000.
    if (at != std::string::npos) v[at + 5] = 0xEA, v[at + 6] = 0x60, v[at + 7] = 0xEA, v[at + 8] = 0x60;
    return v;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"not DICOM", std::vector<uint8_t>(300, 'x')},
      {"empty pixel data", with("none.dcm", attrs, {})},
      {"rows 0", with("rows0.dcm", replace(attrs, "(0028,0010) US 23", "(0028,0010) US 0"), px)},
      {"65535 x 65535 in a small file",
       with("huge.dcm", replace(replace(attrs, "US 23", "US 65535"), "US 37", "US 65535"), px)},
      {"samples 2", with("spp2.dcm", replace(attrs, "(0028,0002) US 1", "(0028,0002) US 2"), px)},
      {"bits allocated 0", with("bits0.dcm", replace(attrs, "(0028,0100) US 8", "(0028,0100) US 0"), px)},
      {"bits allocated 64", with("bits64.dcm", replace(attrs, "(0028,0100) US 8", "(0028,0100) US 64"), px)},
      {"unknown photometric", with("photo.dcm", replace(attrs, "MONOCHROME2", "CMYK"), px)},
      {"JPEG-LS frame header larger than the frame", bigHeader(jls, 0xF7)},
      {"JPEG frame header larger than the frame", bigHeader(jpeg, 0xC0)},
      {"RLE segment past the fragment", segmentOffset(2, 0x400000C8)},
      {"RLE segments backwards", segmentOffset(1, 0x300)},
      {"RLE first segment inside the header", segmentOffset(0, 8)},
      {"sequences nested 100000 deep", [] {
         // A bare data set in implicit VR: a SOP class, then sequence and
         // item openings of undefined length, never closed.
         std::vector<uint8_t> v = {0x08, 0x00, 0x16, 0x00, 4, 0, 0, 0, '1', '.', '2', 0};
         // Each round adds a sequence element of undefined length (0xFFFFFFFF) and an item of
         // undefined length, so the nesting grows by one with nothing ever closing it.
         for (int i = 0; i < 100000; ++i)
           v.insert(v.end(), {0x08, 0x00, 0x15, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF,
                              0xFF, 0xFF});
         return v;
       }()},
  };
  for (const Case& c : cases) {
    Loaded l;
    Load(c.bytes, l);
    EXPECT_FALSE(l.ok) << c.what;
  }
}

TEST(DicomReader, FilesCutAtEveryLengthFail) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK's tools are not installed";
  testsupport::TempDir dir;
  const std::string grey = Dump2Dcm(dir, "grey.dcm", Mono(16, 12, false, "MONOCHROME2", 2),
                                    [] {
                                      std::vector<uint8_t> v = Samples(16, 0, 4095, 0);
                                      const std::vector<uint8_t> w = Samples(16, 0, 4095, 1);
                                      v.insert(v.end(), w.begin(), w.end());
                                      return v;
                                    }());
  for (const std::string& file : {grey, Convert(dir, "dcmcrle", grey, "rle.dcm"),
                                  Convert(dir, "dcmcjpls", grey, "jls.dcm"), Convert(dir, "dcmcjpeg", grey, "jpeg.dcm"),
                                  Convert(dir, "dcmconv +td", grey, "deflated.dcm")}) {
    const std::vector<uint8_t> full = testsupport::ReadFileBytes(file);
    Loaded whole;
    // The intact file must load its second frame, so each failure below comes from the cut alone.
    Load(full, whole, 1);
    ASSERT_TRUE(whole.ok) << file;
    // Every cut loses the end of the last frame at least; the step keeps the
    // sweep short while still crossing every element of the header.
    for (size_t n = 0; n < full.size(); n += n < 1024 ? 1 : 97) {
      // Every length from 0 to 1023 is tried, then every 97th; even the longest cut stops short of
      // the full file, so the second frame is never complete.
      const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      Loaded l;
      Load(cut, l, 1);
      EXPECT_FALSE(l.ok) << file << " cut at " << n;
      // The count is discarded; the call only runs every cut through the frame counter as well.
      FrameCount(cut);
    }
  }
}

TEST(DicomReader, LoadsThroughReadByExtensionAndByContent) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK's tools are not installed";
  testsupport::TempDir dir;
  const std::string file =
      Dump2Dcm(dir, "src.dcm", Mono(8, 8, false, "MONOCHROME2", 2), [] {
        std::vector<uint8_t> v = Samples(8, 0, 255, 0);
        const std::vector<uint8_t> w = Samples(8, 0, 255, 1);
        v.insert(v.end(), w.begin(), w.end());
        return v;
      }());
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file);
  // The names cover lower and upper case extensions, a wrong extension and none at all, so loading
  // must work from the content too.
  for (const char* name : {"a.dcm", "b.DICOM", "dicom-named.bmp", "no-extension"}) {
    const std::string path = dir.File(name);
    testsupport::WriteFileBytes(path, bytes);
    TIEBitmap bitmap;
    TIOParams params;
    // Index 1 asks for the second of the two frames.
    params.SetImageIndex(1);
    EXPECT_TRUE(bitmap.Read(path, &params)) << name;
    EXPECT_EQ(params.FileType, ioDICOM) << name;
    EXPECT_EQ(bitmap.Width(), kW) << name;
    EXPECT_EQ(DetectFileFormat(path), ioDICOM) << name;
    EXPECT_EQ(CountFileFrames(path), 2) << name;
  }
  // Judged by name alone: x.dcm is not written by this test.
  EXPECT_TRUE(IsLoadableFile("x.dcm"));
}

TEST(DicomReader, LoadsOnSeveralThreadsAtOnce) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK's tools are not installed";
  testsupport::TempDir dir;
  const std::string grey = Dump2Dcm(dir, "grey.dcm", Mono(16, 12, false, "MONOCHROME2"), Samples(16, 0, 4095));
  const std::string rgb = Dump2Dcm(dir, "rgb.dcm", Colour("RGB", 0), Samples(8, 0, 255, 0, 3));
  std::vector<std::vector<uint8_t>> files;
  std::vector<std::vector<uint8_t>> expected;
  for (const std::string& f : {grey, Convert(dir, "dcmcjpls", grey, "jls.dcm"), Convert(dir, "dcmcjpeg", grey, "jpeg.dcm"),
                               Convert(dir, "dcmcrle", rgb, "rle.dcm"), Convert(dir, "dcmcjpeg +eb", rgb, "rgb.jpeg.dcm")}) {
    files.push_back(testsupport::ReadFileBytes(f));
    Loaded l;
    Load(files.back(), l);
    ASSERT_TRUE(l.ok) << f;
    expected.push_back(AsPnm(l.bitmap));
  }
  // Each thread writes only its own slot, so the counts need no locking.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round)
        for (size_t i = 0; i < files.size(); ++i) {
          // Each thread starts at a different file, so at any moment the threads tend to be
          // decoding different encodings.
          const size_t k = (i + static_cast<size_t>(t)) % files.size();
          Loaded l;
          Load(files[k], l);
          if (!l.ok || AsPnm(l.bitmap) != expected[k]) ++mismatches[static_cast<size_t>(t)];
        }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

namespace {

// 1-bit frames packed one after another, least significant bit first, each
// row a different pattern of set bits (always some set and some clear).
std::vector<uint8_t> OneBitFrames(int frames) {
  // The bit count is rounded up to whole 16-bit words: for two frames 1702 bits become 214 bytes,
  // and the second frame starts at bit 851, bit 3 of byte 106.
  std::vector<uint8_t> v((size_t(kW) * kH * frames + 15) / 16 * 2, 0);
  size_t bit = 0;
  for (int f = 0; f < frames; ++f)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x, ++bit)
        if ((x * 3 + y * 5 + f * 7) % 11 < 4 || x == y) v[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
  return v;
}

}  // namespace

// A segmentation mask or a scanned line drawing: a set bit is white on a
// MONOCHROME2 picture (black on MONOCHROME1), as dcm2pnm shows it when asked
// for the full range of the values (which both values span here).
TEST(DicomReader, OneBitFramesSpanBlackToWhite) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK's tools are not installed";
  testsupport::TempDir dir;
  // 37 x 23 bits: the second frame starts in the middle of a byte.
  const std::string two = Dump2Dcm(dir, "mask.dcm", Mono(1, 1, false, "MONOCHROME2", 2), OneBitFrames(2));
  // The same bit pattern stored as MONOCHROME1 must render inverted, as DCMTK shows it.
  const std::string film = Dump2Dcm(dir, "film.dcm", Mono(1, 1, false, "MONOCHROME1"), OneBitFrames(1));
  ExpectMatchesDcm2Pnm(dir, two, "+Wm", 2, "MONOCHROME2, two frames");
  ExpectMatchesDcm2Pnm(dir, film, "+Wm", 1, "MONOCHROME1");
  ExpectMatchesDcm2Pnm(dir, Convert(dir, "dcmconv +td", two, "mask-deflated.dcm"), "+Wm", 2, "deflated");
  Loaded l;
  Load(testsupport::ReadFileBytes(two), l);
  ASSERT_TRUE(l.ok);
  // Pixel (0, 0) has its bit set by x == y, and pixel (2, 0) has it clear because (6 % 11) is not
  // below 4.
  EXPECT_EQ(l.bitmap.Scanline(0)[0], 255) << "a set bit";
  EXPECT_EQ(l.bitmap.Scanline(0)[2], 0) << "a clear bit";
  EXPECT_EQ(l.params.BitsPerSample, 1);
}

namespace {

// zlib's raw deflate stream of bytes, as a deflated data set holds it.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& bytes) {
  z_stream z{};
  // Negative window bits give raw deflate with no zlib header or checksum.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound sizes the buffer so that one Z_FINISH call can always finish the stream.
  std::vector<uint8_t> out(deflateBound(&z, bytes.size()));
  z.next_in = const_cast<uint8_t*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& bytes) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  // 4 MiB of output space; the padded data set below inflates to a little over a quarter megabyte,
  // which fits.
  std::vector<uint8_t> out(1 << 22);
  z.next_in = const_cast<uint8_t*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Where the data set of a file with preamble and meta group starts: after
// "DICM" and the group, whose first element gives its length.
size_t DataSetStart(const std::vector<uint8_t>& f) {
  EXPECT_TRUE(f.size() > 144 && std::memcmp(&f[128], "DICM", 4) == 0);
  // 128 preamble bytes and "DICM" bring the offset to 132; the group length element takes 8 header
  // bytes and a 4-byte value ending at 144, and the group length counts the bytes after it.
  return 144 + (f[140] | f[141] << 8 | f[142] << 16 | size_t(f[143]) << 24);
}

}  // namespace

// A deflated data set is inflated whole before it is read: never past the
// bytes the pixel budget allows, and a lying length inside it fails as in
// any other file.
TEST(DicomReader, DeflatedDataSetsStayWithinLimits) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK's tools are not installed";
  testsupport::TempDir dir;
  // A zero block compresses to almost nothing, which lets the deflated file stay small while it
  // inflates to far more than the budget allows.
  const std::vector<uint8_t> zeros(256 * 1024, 0);
  testsupport::WriteFileBytes(dir.File("zeros.raw"), zeros);
  // 851 pixels and a quarter megabyte of private data that deflate shrinks
  // to almost nothing.
  const std::string padded = Dump2Dcm(dir, "padded.dcm",
                                      Mono(8, 8, false, "MONOCHROME2") + "(0009,0010) LO [VELMORA TEST]\n" +
                                          "(0009,1010) OB =" + dir.File("zeros.raw") + "\n",
                                      Samples(8, 0, 255));
  const std::vector<uint8_t> deflated =
      testsupport::ReadFileBytes(Convert(dir, "dcmconv +td", padded, "padded-deflated.dcm"));
  // The file must be small on disk for the budget test to show that the limit applies to the
  // inflated size.
  ASSERT_LT(deflated.size(), 4096u);

  Loaded whole;
  Load(deflated, whole);
  EXPECT_TRUE(whole.ok);
  // MaxPixels is a global setting shared by every load, so the old value is kept and restored
  // after the two budget checks.
  int64_t& budget = IEGlobalSettings().MaxPixels;
  const int64_t saved = budget;
  budget = 10000;  // 40,000 bytes inflated at most
  Loaded tooLarge;
  Load(deflated, tooLarge);
  EXPECT_FALSE(tooLarge.ok);
  EXPECT_EQ(FrameCount(deflated), 0);
  // Restoring the budget before the cases below lets their failures come only from the damage each
  // one carries.
  budget = saved;

  const size_t start = DataSetStart(deflated);
  const std::vector<uint8_t> head(deflated.begin(), deflated.begin() + static_cast<std::ptrdiff_t>(start));
  // The body after the meta group is inflated here so it can be changed and packed again.
  std::vector<uint8_t> set = Inflate(std::vector<uint8_t>(deflated.begin() + static_cast<std::ptrdiff_t>(start), deflated.end()));
  auto file = [&](const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f = head;
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  // The data set deflated again by zlib loads as the original does.
  Loaded again;
  // Compressing the inflated data set with zlib, rather than with DCMTK, must give the same
  // picture as the original file.
  Load(file(Deflate(set)), again);
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(AsPnm(again.bitmap) == AsPnm(whole.bitmap));

  // Within the inflated data set the pixel data is explicit VR OW, so its length is again 8 bytes
  // past the tag.
  const size_t pixelData = Find(set, {0xE0, 0x7F, 0x10, 0x00});
  ASSERT_NE(pixelData, std::string::npos);
  std::vector<uint8_t> lying = set;
  PutLE32(lying, pixelData + 8, 0xFFFFFFF0);
  // The meta group still announces a deflated data set, so raw bytes after it must fail.
  std::vector<uint8_t> stored = set;  // not deflated at all
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"pixel data of 4 GB", file(Deflate(lying))},
      {"the data set as it is", file(stored)},
      {"nothing after the meta group", head},
      {"the deflate stream's end cut off", file([&] {
         std::vector<uint8_t> d = Deflate(set);
         // Removing the last four bytes drops the stream's ending, so inflation never reaches the
         // end of the stream.
         d.resize(d.size() - 4);
         return d;
       }())},
  };
  for (const Case& c : cases) {
    // As with the lying lengths above, the peak mapped bytes may grow by less than 64 MiB for each
    // case.
    const int64_t before = kSystemMalloc ? PeakMappedBytes() : 0;
    Loaded l;
    Load(c.bytes, l);
    EXPECT_FALSE(l.ok) << c.what;
    EXPECT_EQ(FrameCount(c.bytes), 0) << c.what;
    if (kSystemMalloc) {
      EXPECT_LT(PeakMappedBytes() - before, int64_t(64) << 20) << c.what;
    }
  }
}
