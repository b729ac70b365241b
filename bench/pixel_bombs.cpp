// Writes small files that ask for enormous decoding work, and real-looking
// files of the same kinds that must still convert, into a folder; bombs.sh
// times velmora-cli on each.
//
//   bench_pixel_bombs FOLDER [NAME...]     (names: only these files)
//
// Bombs: an animated WebP of 200 frames on a 16383 x 16383 canvas, a GIF of
// 2000 frames on an 8000 x 8000 screen, a grey PNG of 30000 x 30000, a JPEG XL
// animation of 200 frames on a 16384 x 16384 canvas, a TIFF of 1000 blank A4
// pages at 600 dpi that share one strip, a TIFF claiming 60000 x 60000 of one
// blank strip. Within the budget: a grey and a colour PNG of 16384 x 16384
// (2^28 pixels, the default budget of one picture) and a 16000 x 16000 JPEG XL.
#include <jxl/encode.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

bool Write(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

void Put16LE(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32LE(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
void Put32BE(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }

// --- GIF ---------------------------------------------------------------------

// 2000 frames of one pixel each, a graphic control extension before each.
Bytes GifBomb(int side, int frames) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  Put16LE(b, side);
  Put16LE(b, side);
  b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});  // 2-entry global table
  for (int i = 0; i < frames; ++i) {
    b.insert(b.end(), {0x21, 0xF9, 4, 0, 4, 0, 0, 0});
    b.push_back(0x2C);
    Put16LE(b, (i * 37) % side);
    Put16LE(b, (i * 91) % side);
    Put16LE(b, 1);
    Put16LE(b, 1);
    b.push_back(0);
    // Minimum code size 2: clear, index i & 1, end of information.
    b.insert(b.end(), {2, 2, uint8_t(0x04 | ((i & 1) << 3) | 0x40), 0x01, 0});
  }
  b.push_back(0x3B);
  return b;
}

// --- PNG ---------------------------------------------------------------------

void Chunk(Bytes& png, const char* type, const Bytes& data) {
  Put32BE(png, static_cast<uint32_t>(data.size()));
  const size_t at = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  Put32BE(png, static_cast<uint32_t>(crc32(0, png.data() + at, static_cast<uInt>(data.size() + 4))));
}

// Rows of a picture of one colour (grey or RGB), deflated as they come.
Bytes PngOfOneColour(uint32_t w, uint32_t h, bool colour, uint8_t value) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  Put32BE(ihdr, w);
  Put32BE(ihdr, h);
  ihdr.insert(ihdr.end(), {8, uint8_t(colour ? 2 : 0), 0, 0, 0});
  Chunk(png, "IHDR", ihdr);
  const size_t rowBytes = 1 + size_t(w) * (colour ? 3 : 1);
  Bytes row(rowBytes, value);
  row[0] = 0;
  z_stream z{};
  deflateInit(&z, 9);
  Bytes idat, out(1 << 16);
  auto drain = [&](int flush) {
    int status = Z_OK;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = deflate(&z, flush);
      idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  for (uint32_t y = 0; y < h; ++y) {
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(rowBytes);
    drain(Z_NO_FLUSH);
  }
  drain(Z_FINISH);
  deflateEnd(&z);
  Chunk(png, "IDAT", idat);
  Chunk(png, "IEND", {});
  return png;
}

// --- WebP --------------------------------------------------------------------

// Frames of one lossless pixel on a large canvas: the animation decoder
// composites every one onto the whole canvas.
Bytes WebpBomb(int side, int frames) {
  const uint8_t pixel[4] = {200, 30, 30, 255};
  uint8_t* one = nullptr;
  const size_t oneSize = WebPEncodeLosslessRGBA(pixel, 1, 1, 4, &one);
  WebPMux* mux = WebPMuxNew();
  WebPMuxSetCanvasSize(mux, side, side);
  WebPMuxAnimParams anim{0xFFFFFFFF, 0};
  WebPMuxSetAnimationParams(mux, &anim);
  for (int i = 0; i < frames; ++i) {
    WebPMuxFrameInfo f{};
    f.bitstream = WebPData{one, oneSize};
    f.x_offset = (i * 2 * 37) % (side - 1);
    f.y_offset = (i * 2 * 91) % (side - 1);
    f.duration = 40;
    f.id = WEBP_CHUNK_ANMF;
    f.dispose_method = WEBP_MUX_DISPOSE_NONE;
    f.blend_method = WEBP_MUX_NO_BLEND;
    WebPMuxPushFrame(mux, &f, 1);
  }
  WebPData out{};
  Bytes b;
  if (WebPMuxAssemble(mux, &out) == WEBP_MUX_OK) b.assign(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  WebPFree(one);
  return b;
}

// --- JPEG XL -----------------------------------------------------------------

struct TEncoder {
  JxlEncoder* e = JxlEncoderCreate(nullptr);
  ~TEncoder() { JxlEncoderDestroy(e); }
};

Bytes Drain(JxlEncoder* e) {
  Bytes out(1 << 16);
  size_t used = 0;
  for (;;) {
    uint8_t* next = out.data() + used;
    size_t avail = out.size() - used;
    const JxlEncoderStatus s = JxlEncoderProcessOutput(e, &next, &avail);
    used = static_cast<size_t>(next - out.data());
    if (s == JXL_ENC_SUCCESS) break;
    if (s != JXL_ENC_NEED_MORE_OUTPUT) return {};
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

// frames == 0: a still picture of one colour at full size; otherwise an
// animation whose frames are 8 x 8 crops of the canvas.
Bytes Jxl(uint32_t side, int frames) {
  TEncoder enc;
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = info.ysize = side;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  info.uses_original_profile = JXL_TRUE;
  if (frames > 0) {
    info.have_animation = JXL_TRUE;
    info.animation.tps_numerator = 10;
    info.animation.tps_denominator = 1;
  }
  if (JxlEncoderSetBasicInfo(enc.e, &info) != JXL_ENC_SUCCESS) return {};
  JxlColorEncoding srgb;
  JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
  JxlEncoderSetColorEncoding(enc.e, &srgb);
  JxlEncoderFrameSettings* fs = JxlEncoderFrameSettingsCreate(enc.e, nullptr);
  JxlEncoderSetFrameLossless(fs, JXL_TRUE);
  JxlEncoderFrameSettingsSetOption(fs, JXL_ENC_FRAME_SETTING_EFFORT, 1);
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (frames == 0) {
    Bytes pixels(size_t(side) * side * 3, 90);
    if (JxlEncoderAddImageFrame(fs, &format, pixels.data(), pixels.size()) != JXL_ENC_SUCCESS) return {};
  } else {
    Bytes patch(8 * 8 * 3);
    for (int i = 0; i < frames; ++i) {
      JxlFrameHeader h;
      JxlEncoderInitFrameHeader(&h);
      h.duration = 1;
      h.layer_info.have_crop = JXL_TRUE;
      h.layer_info.crop_x0 = (i * 811) % int(side - 8);
      h.layer_info.crop_y0 = (i * 1237) % int(side - 8);
      h.layer_info.xsize = h.layer_info.ysize = 8;
      h.layer_info.blend_info.blendmode = JXL_BLEND_REPLACE;
      h.layer_info.blend_info.source = 0;
      h.layer_info.save_as_reference = 0;
      if (JxlEncoderSetFrameHeader(fs, &h) != JXL_ENC_SUCCESS) return {};
      std::memset(patch.data(), 40 + i * 9, patch.size());
      if (JxlEncoderAddImageFrame(fs, &format, patch.data(), patch.size()) != JXL_ENC_SUCCESS) return {};
    }
  }
  JxlEncoderCloseInput(enc.e);
  return Drain(enc.e);
}

// --- TIFF --------------------------------------------------------------------

// Pages of A4 at 600 dpi, group 4, every one pointing at the same blank strip.
Bytes TiffPages(int pages, uint32_t w, uint32_t h) {
  Bytes b = {'I', 'I', 42, 0};
  Put32LE(b, 16);
  Put32LE(b, 600);  // the resolution rational at 8
  Put32LE(b, 1);
  // A blank page in two-dimensional coding: each row is one vertical-0 code.
  const uint32_t strip = 16;
  const uint32_t stripBytes = (h + 7) / 8 + 3;
  b.resize(strip + stripBytes, 0xFF);
  b[b.size() - 3] = 0x00, b[b.size() - 2] = 0x10, b[b.size() - 1] = 0x01;  // end of facsimile block
  struct E { uint16_t tag, type; uint32_t count, value; };
  for (int p = 0; p < pages; ++p) {
    const E entries[] = {{256, 4, 1, w},  {257, 4, 1, h},          {258, 3, 1, 1},    {259, 3, 1, 4},
                         {262, 3, 1, 0},  {273, 4, 1, strip},      {278, 4, 1, h},    {279, 4, 1, stripBytes},
                         {282, 5, 1, 8},  {283, 5, 1, 8},          {296, 3, 1, 2}};
    const size_t at = b.size();
    if (p == 0) {
      // The header's first IFD offset.
      const uint32_t first = static_cast<uint32_t>(at);
      std::memcpy(b.data() + 4, &first, 4);
    }
    Put16LE(b, 11);
    for (const E& e : entries) {
      Put16LE(b, e.tag);
      Put16LE(b, e.type);
      Put32LE(b, e.count);
      Put32LE(b, e.value);
    }
    Put32LE(b, p + 1 < pages ? static_cast<uint32_t>(at + 2 + 11 * 12 + 4) : 0);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [NAME...]\n", argv[0]);
    return 1;
  }
  const std::string dir = argv[1];
  struct Item {
    const char* name;
    Bytes (*make)();
  };
  const Item items[] = {
      {"bomb-anim.webp", [] { return WebpBomb(16383, 200); }},
      {"bomb-anim.gif", [] { return GifBomb(8000, 2000); }},
      {"bomb-grey.png", [] { return PngOfOneColour(30000, 30000, false, 0); }},
      {"bomb-anim.jxl", [] { return Jxl(16384, 200); }},
      {"bomb-pages.tif", [] { return TiffPages(1000, 4960, 7016); }},
      {"bomb-side.tif", [] { return TiffPages(1, 60000, 60000); }},
      {"big-grey.png", [] { return PngOfOneColour(16384, 16384, false, 128); }},
      {"big-colour.png", [] { return PngOfOneColour(16384, 16384, true, 90); }},
      {"big-still.jxl", [] { return Jxl(16000, 0); }},
  };
  int failed = 0;
  for (const Item& item : items) {
    bool wanted = argc == 2;
    for (int i = 2; i < argc; ++i) wanted = wanted || item.name == std::string(argv[i]);
    if (!wanted) continue;
    const Bytes data = item.make();
    const bool ok = !data.empty() && Write(dir + "/" + item.name, data);
    std::printf("%-16s %s %zu bytes\n", item.name, ok ? "written," : "FAILED", data.size());
    failed += ok ? 0 : 1;
  }
  return failed ? 1 : 0;
}
