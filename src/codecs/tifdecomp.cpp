/*
 * Turns the stored strips of a TIFF image into rows, one row per call. The constructor checks the
 * format and sizes the buffers, and leaves the decoder unusable (valid_ false) when it cannot read
 * the format. The order of calls is StartStrip for each strip, then NextRow once for each of its
 * rows. NextRow gets the packed row from the matching coder: plain copy, TIECcittDecoder, the
 * LzwDecoder function in the format, zlib inflation of the whole strip, or PackBits. PostProcess
 * then reverses bit order, undoes the predictor and unpacks narrow samples to bytes. EndStrip,
 * which StartStrip and the destructor also call, lets go of the LZW state and the strip's bytes.
 */
#include "tifdecomp.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "iebits.h"
#include "tifccitt.h"

namespace {

// The inflated rows of a strip grow in steps from this size up to what the
// strip's rows need, so a small damaged strip never reserves a large buffer.
constexpr int64_t kInflateFirstStep = 64 * 1024;

// Only these codings take a TIFF predictor; PostProcess skips UndoPredictor for the others.
bool PredictorCompression(int c) { return c == kTiffLzw || c == kTiffAdobeDeflate || c == kTiffDeflate; }

}  // namespace

// The compressions NextRow can decode a row at a time; the constructor refuses any other.
bool IETiffRowCompression(int c) {
  return c == kTiffNone || IETiffIsCcitt(c) || c == kTiffLzw || c == kTiffAdobeDeflate || c == kTiffDeflate ||
         c == kTiffPackBits;
}

void IETiffReverseBits(uint8_t* data, int64_t count) {
  for (int64_t i = 0; i < count; ++i) data[i] = kReverse.t[data[i]];
}

TIETiffRowDecoder::TIETiffRowDecoder(const TIETiffRowFormat& format) : f_(format) {
  const int bits = f_.BitsPerSample, spp = f_.SamplesPerPixel;
  if (!IETiffRowCompression(f_.Compression) || bits < 1 || bits > 64 || spp < 1 || f_.Width < 1 ||
      f_.Width > IELimits::kMaxDimension)
    return;
  if (IETiffIsCcitt(f_.Compression) && (bits != 1 || spp != 1)) return;
  if (f_.Compression == kTiffLzw && !f_.LzwDecoder) return;
  int64_t samples = 0, rowBits = 0;
  // Products are checked for overflow, e.g. width 1000, 3 samples of 16 bits: 3000 samples, 48000
  // bits, so 6000 packed bytes.
  if (!IECheckedMul(f_.Width, spp, samples) || !IECheckedMul(samples, bits, rowBits)) return;
  packedBytes_ = f_.PackedRowBytes > 0 ? f_.PackedRowBytes : (rowBits + 7) / 8;
  if (packedBytes_ > IELimits::kMaxImageBytes / 4) return;
  // Samples narrower than a byte (or 1-bit rows asked to unpack) come out as one byte each, unless
  // the caller fixed PackedRowBytes. With ScaleToBytes, 2-bit values 0..3 map to (v*255+1)/3: 0,
  // 85, 170, 255; without it they keep their values.
  unpack_ = f_.PackedRowBytes == 0 && ((bits >= 2 && bits <= 7) || (bits == 1 && (spp > 1 || f_.UnpackBits)));
  if (unpack_) {
    rowBytes_ = samples;
    deliveredBits_ = 8;
    const int top = (1 << bits) - 1;
    for (int v = 0; v <= top; ++v)
      scale_[v] = static_cast<uint8_t>(f_.ScaleToBytes ? (v * 255 + top / 2) / top : v);
    out_.resize(static_cast<size_t>(rowBytes_) + 8);
  } else {
    rowBytes_ = packedBytes_;
    deliveredBits_ = bits;
  }
  // Slack: the fax decoder writes whole bytes of its own row length, and the
  // unpacking reads a byte beyond odd nibble counts.
  packed_.assign(static_cast<size_t>(packedBytes_) + 8, 0);
  if (IETiffIsCcitt(f_.Compression))
    ccitt_ = std::make_unique<TIECcittDecoder>(f_.Compression, f_.T4Options, f_.Width, f_.FillOrder);
  valid_ = true;
}

TIETiffRowDecoder::~TIETiffRowDecoder() { EndStrip(); }

void TIETiffRowDecoder::StartStrip(const uint8_t* data, int64_t size, int64_t rows) {
  EndStrip();
  data_ = data;
  size_ = data && size > 0 ? size : 0;
  pos_ = 0;
  row_ = 0;
  rows_ = rows;
  inflatedBytes_ = 0;
  inflatedDone_ = false;
  if (ccitt_) ccitt_->StartStrip(data_, size_);
}

void TIETiffRowDecoder::EndStrip() {
  // Hands the live LZW state back to LzwDecoder with null data and zero sizes before forgetting
  // it, so every StartStrip begins with no state.
  if (lzwState_ && f_.LzwDecoder) f_.LzwDecoder(nullptr, 0, 0, lzwState_, f_.FillOrder);
  lzwState_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

// Inflates the whole strip. Whatever ends the data early (a damaged stream,
// a strip cut short, a preset dictionary we do not have) keeps the rows that
// came out so far; the others stay zero.
void TIETiffRowDecoder::InflateStrip() {
  // Set first, so a strip that fails to inflate is not tried again on each of its rows.
  inflatedDone_ = true;
  int64_t want = 0;
  if (!IECheckedMul(packedBytes_, rows_, want) || want <= 0 || size_ <= 0) return;
  // FillOrder describes the stored bytes, so they are turned before zlib sees them.
  const uint8_t* in = data_;
  std::vector<uint8_t> reversed;
  if (f_.FillOrder == 2) {
    reversed.assign(data_, data_ + size_);
    IETiffReverseBits(reversed.data(), size_);
    in = reversed.data();
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return;
  // The first buffer is the strip size rounded up to 256 bytes, at least 64 KiB and at most the
  // rows' total. A 1000-byte strip of 200 rows of 6000 bytes starts at 65536 bytes and doubles up
  // to 1200000.
  int64_t cap = std::min(want, std::max<int64_t>(kInflateFirstStep, (size_ + 255) / 256 * 256));
  if (static_cast<int64_t>(inflated_.size()) < cap) inflated_.resize(static_cast<size_t>(cap));
  cap = std::min<int64_t>(want, static_cast<int64_t>(inflated_.size()));
  int64_t inLeft = size_;
  int64_t produced = 0;
  for (;;) {
    if (produced == cap) {
      if (cap == want) break;
      cap = std::min(want, cap * 2);
      if (static_cast<int64_t>(inflated_.size()) < cap) inflated_.resize(static_cast<size_t>(cap));
    }
    // zlib's counts are uInt, so input and output go in pieces of at most 1 GiB.
    const uInt inChunk = static_cast<uInt>(std::min<int64_t>(inLeft, 1 << 30));
    const uInt outChunk = static_cast<uInt>(std::min<int64_t>(cap - produced, 1 << 30));
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = inChunk;
    z.next_out = inflated_.data() + produced;
    z.avail_out = outChunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    in += inChunk - z.avail_in;
    inLeft -= inChunk - z.avail_in;
    produced += outChunk - z.avail_out;
    // End of stream, a needed dictionary or any zlib error stops here; what was produced so far is
    // kept.
    if (rc == Z_STREAM_END || rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR ||
        rc == Z_STREAM_ERROR)
      break;
    // No progress possible: the strip ended before its compressed stream did.
    if (rc == Z_BUF_ERROR && z.avail_out != 0) break;
    // All input fed and room left over: zlib has nothing more to give.
    if (inLeft == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  inflatedBytes_ = produced;
}

// pos_ carries on across rows, so a run that crosses a row's end is cut: its extra literal bytes
// are skipped and its extra repeats are lost. A header below 128 copies n+1 literal bytes, one
// above 128 repeats the next byte 257-n times (253 gives 4), and 128 does nothing.
void TIETiffRowDecoder::PackBitsRow(uint8_t* out) {
  const bool rev = f_.FillOrder == 2;
  auto at = [&](int64_t i) { return rev ? kReverse.t[data_[i]] : data_[i]; };
  int64_t filled = 0;
  while (filled < packedBytes_ && pos_ < size_) {
    const int n = at(pos_++);
    if (n < 128) {
      int64_t count = std::min<int64_t>(n + 1, size_ - pos_);
      const int64_t store = std::min(count, packedBytes_ - filled);
      for (int64_t i = 0; i < store; ++i) out[filled + i] = at(pos_ + i);
      filled += store;
      pos_ += count;  // bytes beyond the row are consumed, not stored
    } else if (n > 128) {
      if (pos_ >= size_) break;
      const uint8_t b = at(pos_++);
      const int64_t store = std::min<int64_t>(257 - n, packedBytes_ - filled);
      std::memset(out + filled, b, static_cast<size_t>(store));
      filled += store;
    }
  }
}

const uint8_t* TIETiffRowDecoder::NextRow() {
  // Only an LZW failure sets failed_, and from then on every call returns null.
  if (failed_) return nullptr;
  uint8_t* raw = packed_.data();
  bool reverse = false;
  switch (f_.Compression) {
    case kTiffNone: {
      // A strip shorter than its rows gives zero bytes for the part that is missing.
      const int64_t start = std::min(pos_, size_);
      const int64_t n = std::min(packedBytes_, size_ - start);
      if (n > 0) std::memcpy(raw, data_ + start, static_cast<size_t>(n));
      if (n < packedBytes_) std::memset(raw + std::max<int64_t>(n, 0), 0, static_cast<size_t>(packedBytes_ - std::max<int64_t>(n, 0)));
      pos_ += packedBytes_;
      reverse = f_.FillOrder == 2;
      break;
    }
    case kTiffCcittRle:
    case kTiffGroup3:
    case kTiffGroup4:
      ccitt_->DecodeRow(raw);
      break;
    case kTiffLzw: {
      // With no strip data, raw is passed with size 0 so the decoder never gets a null pointer.
      const uint8_t* p = f_.LzwDecoder(data_ ? data_ : raw, size_, packedBytes_, lzwState_, f_.FillOrder);
      if (!p) {
        failed_ = true;
        return nullptr;
      }
      std::memcpy(raw, p, static_cast<size_t>(packedBytes_));
      break;
    }
    case kTiffAdobeDeflate:
    case kTiffDeflate: {
      if (!inflatedDone_) InflateStrip();
      // Rows are read from the inflated strip by index; rows past the inflated bytes come out
      // zero.
      const int64_t at = row_ * packedBytes_;
      const int64_t n = std::clamp<int64_t>(inflatedBytes_ - at, 0, packedBytes_);
      if (n > 0) std::memcpy(raw, inflated_.data() + at, static_cast<size_t>(n));
      if (n < packedBytes_) std::memset(raw + n, 0, static_cast<size_t>(packedBytes_ - n));
      break;
    }
    case kTiffPackBits:
      std::memset(raw, 0, static_cast<size_t>(packedBytes_));
      PackBitsRow(raw);
      break;
    default:
      std::memset(raw, 0, static_cast<size_t>(packedBytes_));
      break;
  }
  ++row_;
  return PostProcess(raw, reverse);
}

const uint8_t* TIETiffRowDecoder::Finish() {
  // Runs the last contents of packed_ through PostProcess again, with its bits reversed when
  // FillOrder is 2.
  return PostProcess(packed_.data(), f_.FillOrder == 2);
}

const uint8_t* TIETiffRowDecoder::PostProcess(uint8_t* packed, bool reverseBits) {
  // Only uncompressed rows ask for this; the other coders have already dealt with FillOrder.
  if (reverseBits) IETiffReverseBits(packed, packedBytes_);
  if (!unpack_) {
    if (f_.Predictor != 1 && PredictorCompression(f_.Compression)) UndoPredictor(packed);
    return packed;
  }
  uint8_t* o = out_.data();
  const int bits = f_.BitsPerSample;
  const int64_t n = rowBytes_;
  if (bits == 4) {
    for (int64_t i = 0; i < n / 2; ++i) {
      o[2 * i] = scale_[packed[i] >> 4];
      o[2 * i + 1] = scale_[packed[i] & 15];
    }
    // An odd sample count takes its last sample from the high nibble of the final byte, which is
    // why packed_ has slack.
    if (n & 1) o[n - 1] = scale_[packed[n / 2] >> 4];
  } else {
    // Samples of any other width, most significant bit first.
    const uint32_t mask = (1u << bits) - 1;
    // E.g. 2-bit samples from the byte 11010010 come out as 3, 1, 0, 2, each then mapped through
    // scale_.
    uint32_t acc = 0;
    int accBits = 0;
    int64_t in = 0;
    for (int64_t i = 0; i < n; ++i) {
      while (accBits < bits) {
        acc = (acc << 8) | packed[in++];
        accBits += 8;
      }
      accBits -= bits;
      o[i] = scale_[(acc >> accBits) & mask];
    }
  }
  return o;
}

void TIETiffRowDecoder::UndoPredictor(uint8_t* row) {
  const int bits = f_.BitsPerSample;
  const int64_t stride = f_.SamplesPerPixel;
  const int64_t samples = static_cast<int64_t>(f_.Width) * stride;
  // Horizontal differencing: each sample adds the one a pixel earlier (stride = samples per
  // pixel), wrapping at the sample width; the first pixel is kept as stored.
  if (f_.Predictor == 2) {
    if (bits == 8) {
      for (int64_t i = stride; i < samples; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
    } else if (bits == 16) {
      const bool le = f_.LittleEndian;
      // 16-bit samples are read in the file's byte order, and the sum is truncated to 16 bits when
      // written back.
      auto get = [&](int64_t i) -> uint32_t {
        return le ? row[2 * i] | (row[2 * i + 1] << 8) : (row[2 * i] << 8) | row[2 * i + 1];
      };
      auto put = [&](int64_t i, uint32_t v) {
        row[2 * i + (le ? 0 : 1)] = static_cast<uint8_t>(v);
        row[2 * i + (le ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
      };
      for (int64_t i = stride; i < samples; ++i) put(i, get(i) + get(i - stride));
    } else if (bits == 32) {
      const bool le = f_.LittleEndian;
      auto get = [&](int64_t i) -> uint32_t {
        const uint8_t* p = row + 4 * i;
        return le ? p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24)
                  : (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      };
      auto put = [&](int64_t i, uint32_t v) {
        uint8_t* p = row + 4 * i;
        for (int k = 0; k < 4; ++k) p[le ? k : 3 - k] = static_cast<uint8_t>(v >> (8 * k));
      };
      for (int64_t i = stride; i < samples; ++i) put(i, get(i) + get(i - stride));
    }
  } else if (f_.Predictor == 3 && f_.SampleFormat == 3 && (bits == 16 || bits == 32 || bits == 64)) {
    // Floating point: the bytes of the row were split into planes, most
    // significant first, then differenced as bytes.
    const int bps = bits / 8;
    const int64_t bytes = samples * bps;
    // Undoes the byte differencing over the whole row, then puts each sample back together from
    // its planes. With 4-byte little-endian samples, plane 0 (most significant) goes to byte 3 of
    // each sample.
    for (int64_t i = stride; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
    std::vector<uint8_t> tmp(row, row + bytes);
    for (int64_t s = 0; s < samples; ++s)
      for (int b = 0; b < bps; ++b)
        row[s * bps + (f_.LittleEndian ? bps - 1 - b : b)] = tmp[static_cast<size_t>(b * samples + s)];
  }
}
