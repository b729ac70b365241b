#include "dicomfilt.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ieglobal.h"
#include "iestream.h"

// DCMTK's headers define configuration macros; keep them after ours.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dccodec.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcistrma.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcrledrg.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/dcmimage/diregist.h"  // colour models for DicomImage
#include "dcmtk/dcmimgle/dcmimage.h"
#include "dcmtk/dcmjpeg/djdecode.h"
#include "dcmtk/dcmjpls/djdecode.h"
#include "dcmtk/oflog/oflog.h"

namespace {

// Values longer than this are read only when used. DCMTK allocates a value's
// whole length before it reads it; deferring long ones lets the parser skip
// them first, so a length that runs past the end of the file fails the parse
// instead of allocating gigabytes.
constexpr Uint32 kLoadLater = 4096;
constexpr int64_t kPreamble = 128;
// DCMTK parses nested sequences by recursion, some 1.5 KB of stack a level; a
// file of nothing but sequence openings would run any thread's stack out.
// Reads made deeper than this below the parse's start fail instead (about
// 700 levels, where real files use a few dozen).
constexpr uintptr_t kParseStack = 1 << 20;

// Best compression each pixel data encoding allows, in pixels per byte: a
// PackBits repeat gives 128 bytes for 2; a Huffman-coded JPEG spends at
// least one bit per 8 x 8 block; JPEG-LS run mode codes up to 2^15 pixels in
// one bit.
constexpr int64_t kRlePixelsPerByte = 64;
constexpr int64_t kJpegPixelsPerByte = 2048;
constexpr int64_t kJpegLsPixelsPerByte = int64_t(1) << 18;
// Deflate turns one byte into at most about 1032; a deflated data set that
// grows more is damaged.
constexpr int64_t kDeflateRatio = 1032;
// A deflated data set is held inflated; it may take as many bytes as four
// for each pixel of the budget (a picture at the budget in 32-bit samples).
constexpr int64_t kInflatedBytesPerPixel = 4;
// An RLE fragment starts with the count and offsets of its segments.
constexpr int kRleHeader = 64;
// Markers walked at the start of a fragment before its frame header.
constexpr int kMaxMarkers = 64;

void SetUpDcmtk() {
  static std::once_flag once;
  std::call_once(once, [] {
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);
    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
  });
}

// The file as DCMTK reads it: the stream from its start position, behind a
// blank preamble when the file begins with "DICM" (written without one, which
// DCMTK would otherwise take for a bare data set).
class TDicomSource {
public:
  explicit TDicomSource(TIEStream& stream)
      : fStream(stream), fStart(stream.Position()), fSize(std::max<int64_t>(stream.Size() - fStart, 0)) {
    char magic[4] = {};
    if (fStream.ReadExact(magic, 4) && std::memcmp(magic, "DICM", 4) == 0) fPrefix = kPreamble;
    fStream.SetPosition(fStart);
  }
  TDicomSource(const TDicomSource&) = delete;
  TDicomSource& operator=(const TDicomSource&) = delete;

  int64_t Size() const { return fPrefix + fSize; }
  bool Failed() const { return fFailed; }
  // Where the deflated data set starts, once the parse has come to it; -1
  // before and for other files.
  int64_t DeflatedAt() const { return fDeflatedAt; }
  void SetDeflatedAt(int64_t at) { fDeflatedAt = at; }

  // Marks the stack depth a parse starts at; 0 ends the watch.
  void WatchStack(uintptr_t top) { fStackTop = top; }
  bool TooDeep() const {
    if (fStackTop == 0) return false;
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return (here < fStackTop ? fStackTop - here : here - fStackTop) > kParseStack;
  }

  // Copies up to count bytes from offset at; returns how many. A stream that
  // raises counts as ended (DCMTK's frames must not be unwound by our
  // exceptions).
  int64_t Read(int64_t at, uint8_t* out, int64_t count) noexcept {
    count = std::min(count, Size() - at);
    if (at < 0 || count <= 0) return 0;
    int64_t done = 0;
    if (at < fPrefix) {
      done = std::min(count, fPrefix - at);
      std::memset(out, 0, static_cast<size_t>(done));
    }
    if (done == count) return done;
    try {
      fStream.SetPosition(fStart + at + done - fPrefix);
      done += std::max<int64_t>(fStream.Read(out + done, count - done), 0);
    } catch (...) {
      fFailed = true;
    }
    return done;
  }

private:
  TIEStream& fStream;
  int64_t fStart, fSize;
  int64_t fPrefix = 0;
  bool fFailed = false;
  uintptr_t fStackTop = 0;
  int64_t fDeflatedAt = -1;
};

class TDicomProducer : public DcmProducer {
public:
  explicit TDicomProducer(TDicomSource& source) : fSource(source) {}
  OFBool good() const override { return !fBad && !fSource.Failed(); }
  OFCondition status() const override { return good() ? EC_Normal : EC_InvalidStream; }
  OFBool eos() override { return fPos >= fSource.Size(); }
  offile_off_t avail() override { return good() ? fSource.Size() - fPos : 0; }
  offile_off_t read(void* buf, offile_off_t buflen) override {
    if (fSource.TooDeep()) fBad = true;
    if (!good() || buflen <= 0) return 0;
    const int64_t n = fSource.Read(fPos, static_cast<uint8_t*>(buf), buflen);
    fPos += n;
    return n;
  }
  offile_off_t skip(offile_off_t skiplen) override {
    if (fSource.TooDeep()) fBad = true;
    if (!good() || skiplen <= 0) return 0;
    const int64_t n = std::min<int64_t>(skiplen, fSource.Size() - fPos);
    fPos += n;
    return n;
  }
  void putback(offile_off_t num) override {
    if (num < 0 || num > fPos) fBad = true;
    else fPos -= num;
  }

private:
  TDicomSource& fSource;
  int64_t fPos = 0;
  bool fBad = false;
};

// The producer is a base so that it exists before DcmInputStream takes it.
struct TDicomProducerHolder {
  explicit TDicomProducerHolder(TDicomSource& source) : fProducer(source) {}
  TDicomProducer fProducer;
};

class TDicomInput : private TDicomProducerHolder, public DcmInputStream {
public:
  explicit TDicomInput(TDicomSource& source)
      : TDicomProducerHolder(source), DcmInputStream(&fProducer), fSource(source) {}
  DcmInputStreamFactory* newFactory() const override;
  // A deflated data set is not read through the library's filter: values
  // inside it could not be read later, so a lying length would be allocated
  // at once. The parse stops here, noting where the data set starts; we
  // inflate it ourselves and parse it again (OpenDicom).
  OFCondition installCompressionFilter(E_StreamCompression kind) override {
    if (kind == ESC_zlib) fSource.SetDeflatedAt(tell());
    return EC_UnsupportedEncoding;
  }

private:
  TDicomSource& fSource;
};

// Reopens the file at a value read later, as DCMTK's own file streams do;
// lives inside DCMTK's elements, which all die before the source.
class TDicomFactory : public DcmInputStreamFactory {
public:
  TDicomFactory(TDicomSource& source, offile_off_t offset) : fSource(source), fOffset(offset) {}
  DcmInputStream* create() const override {
    auto* in = new TDicomInput(fSource);
    in->skip(fOffset);
    return in;
  }
  DcmInputStreamFactory* clone() const override { return new TDicomFactory(fSource, fOffset); }
  DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

private:
  TDicomSource& fSource;
  offile_off_t fOffset;
};

DcmInputStreamFactory* TDicomInput::newFactory() const { return new TDicomFactory(fSource, tell()); }

bool Parse(TDicomSource& source, DcmFileFormat& file, E_TransferSyntax xfer = EXS_Unknown) {
  TDicomInput in(source);
  source.WatchStack(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  file.transferInit();
  const OFCondition result = file.read(in, xfer, EGL_noChange, kLoadLater);
  file.transferEnd();
  source.WatchStack(0);
  return result.good() && !source.Failed();
}

// The raw deflate stream from offset at to the end of the source, inflated
// into out; false when it is damaged, cut short or would grow past cap.
bool Inflate(TDicomSource& source, int64_t at, int64_t cap, std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  std::vector<uint8_t> in(64 * 1024);
  constexpr int64_t kStep = 1 << 20;
  int status = Z_OK;
  out.clear();
  size_t done = 0;
  while (status != Z_STREAM_END) {
    if (z.avail_in == 0) {
      const int64_t got = source.Read(at, in.data(), static_cast<int64_t>(in.size()));
      if (got <= 0 || source.Failed()) break;  // the stream ends before its last block
      at += got;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(got);
    }
    if (done == out.size()) {
      const int64_t grown = std::min<int64_t>(static_cast<int64_t>(out.size()) + kStep, cap);
      if (grown <= static_cast<int64_t>(out.size())) break;  // too large
      out.resize(static_cast<size_t>(grown));
    }
    z.next_out = out.data() + done;
    z.avail_out = static_cast<uInt>(out.size() - done);
    status = inflate(&z, Z_NO_FLUSH);
    done = out.size() - z.avail_out;
    if (status != Z_OK && status != Z_STREAM_END) break;
  }
  inflateEnd(&z);
  out.resize(done);
  return status == Z_STREAM_END;
}

// A file parsed: the file itself, or, for a deflated data set, its inflated
// bytes read as explicit little endian. Members die in reverse order, the
// data set (whose values are read later through a source) first.
struct TDicomFile {
  std::vector<uint8_t> inflated;
  std::unique_ptr<TIEMemoryStream> inflatedStream;
  std::unique_ptr<TDicomSource> source;
  std::unique_ptr<DcmFileFormat> file;
};

bool OpenDicom(TIEStream& stream, TDicomFile& d) {
  d.source = std::make_unique<TDicomSource>(stream);
  d.file = std::make_unique<DcmFileFormat>();
  if (Parse(*d.source, *d.file)) return true;
  const int64_t at = d.source->DeflatedAt();
  if (at < 0 || d.source->Failed()) return false;
  int64_t byRatio = 0, byBudget = 0;
  const int64_t compressed = d.source->Size() - at;
  if (!IECheckedMul(std::max<int64_t>(compressed, 1), kDeflateRatio, byRatio)) byRatio = INT64_MAX;
  if (!IECheckedMul(std::max<int64_t>(IEGlobalSettings().MaxPixels, 1), kInflatedBytesPerPixel,
                    byBudget))
    byBudget = INT64_MAX;
  const int64_t cap = std::min({byRatio, byBudget, static_cast<int64_t>(SIZE_MAX / 2)});
  if (!Inflate(*d.source, at, cap, d.inflated) || d.inflated.empty()) return false;
  d.file.reset();  // before the source its values may still read from
  d.inflatedStream =
      std::make_unique<TIEMemoryStream>(d.inflated.data(), static_cast<int64_t>(d.inflated.size()));
  d.source = std::make_unique<TDicomSource>(*d.inflatedStream);
  d.file = std::make_unique<DcmFileFormat>();
  return Parse(*d.source, *d.file, EXS_LittleEndianExplicit);
}

// What a frame needs, from the data set; valid only when ReadFrames succeeded.
struct TDicomFrames {
  E_TransferSyntax xfer = EXS_Unknown;
  int64_t rows = 0, columns = 0;
  int64_t frames = 0;     // frames whose data the file holds
  int64_t dataBytes = 0;  // bytes of pixel data in the file
  int64_t bitsStored = 0;
  int64_t samples = 1;
  DcmPixelSequence* fragments = nullptr;  // compressed data, else null
  int64_t claimedFrames = 1;
};

int64_t Uint16Of(DcmDataset& set, const DcmTagKey& key, int64_t fallback) {
  Uint16 v = 0;
  return set.findAndGetUint16(key, v).good() ? v : fallback;
}

bool ReadFrames(DcmFileFormat& file, TDicomFrames& f) {
  DcmDataset& set = *file.getDataset();
  f.xfer = set.getOriginalXfer();
  f.rows = Uint16Of(set, DCM_Rows, 0);
  f.columns = Uint16Of(set, DCM_Columns, 0);
  const int64_t samples = f.samples = Uint16Of(set, DCM_SamplesPerPixel, 1);
  const int64_t bits = Uint16Of(set, DCM_BitsAllocated, 0);
  f.bitsStored = std::clamp<int64_t>(Uint16Of(set, DCM_BitsStored, bits), 1, 32);
  Sint32 claimed = 1;
  if (set.findAndGetSint32(DCM_NumberOfFrames, claimed).bad() || claimed < 1) claimed = 1;
  f.claimedFrames = claimed;
  if (f.rows <= 0 || f.columns <= 0 || bits <= 0 || bits > 32 || (samples != 1 && samples != 3)) return false;

  DcmElement* element = nullptr;
  if (set.findAndGetElement(DCM_PixelData, element).bad() || !element || element->ident() != EVR_PixelData)
    return false;
  auto* pixels = static_cast<DcmPixelData*>(element);
  const DcmXfer xfer(f.xfer);
  if (!xfer.isEncapsulated()) {
    // 4:2:2 data carry two samples per pixel; 1-bit frames are packed
    // without padding between them.
    OFString photometric;
    set.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    const bool halfChroma = photometric == "YBR_FULL_422" || photometric == "YBR_PARTIAL_422";
    const int64_t stored = samples == 3 && halfChroma ? 2 : samples;
    int64_t pixelsPerFrame = 0, frameBits = 0;
    if (!IECheckedMul(f.rows, f.columns, pixelsPerFrame) ||
        !IECheckedMul(pixelsPerFrame, stored * bits, frameBits))
      return false;
    f.dataBytes = pixels->getLength();
    f.frames = std::min<int64_t>(claimed, f.dataBytes * 8 / frameBits);
    return true;
  }
  DcmPixelSequence* sequence = nullptr;
  if (pixels->getEncapsulatedRepresentation(f.xfer, nullptr, sequence).bad() || !sequence) return false;
  f.fragments = sequence;
  // Item 0 is the offset table; every frame starts a fragment of its own.
  const int64_t items = sequence->card();
  f.frames = std::min<int64_t>(claimed, std::max<int64_t>(items - 1, 0));
  for (unsigned long i = 1; i < sequence->card(); ++i) {
    DcmPixelItem* item = nullptr;
    if (sequence->getItem(item, i).good() && item) f.dataBytes += item->getLength();
  }
  return true;
}

int64_t PixelsPerByte(E_TransferSyntax xfer) {
  switch (xfer) {
    case EXS_RLELossless: return kRlePixelsPerByte;
    case EXS_JPEGLSLossless:
    case EXS_JPEGLSLossy: return kJpegLsPixelsPerByte;
    case EXS_JPEGProcess1:
    case EXS_JPEGProcess2_4:
    case EXS_JPEGProcess6_8:
    case EXS_JPEGProcess10_12:
    case EXS_JPEGProcess14:
    case EXS_JPEGProcess14SV1: return kJpegPixelsPerByte;
    default: return 0;  // no decoder here
  }
}

// The size the JPEG or JPEG-LS code stream at the start of a fragment
// declares in its frame header. libjpeg and CharLS size their buffers from
// it, so it must be the size the data set promised.
bool CodeStreamSize(DcmPixelItem& item, int64_t& width, int64_t& height) {
  const int64_t length = item.getLength();
  auto bytes = [&](int64_t at, uint8_t* out, Uint32 n) {
    return at >= 0 && at + n <= length && item.getPartialValue(out, static_cast<Uint32>(at), n).good();
  };
  uint8_t b[9];
  if (!bytes(0, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return false;
  int64_t at = 2;
  for (int i = 0; i < kMaxMarkers; ++i) {
    if (!bytes(at, b, 4) || b[0] != 0xFF) return false;
    const uint8_t marker = b[1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const bool frameHeader = (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
                             marker == 0xF7;
    if (frameHeader) {
      if (!bytes(at + 4, b, 5)) return false;
      height = (b[1] << 8) | b[2];
      width = (b[3] << 8) | b[4];
      return true;
    }
    at += 2 + ((b[2] << 8) | b[3]);
  }
  return false;
}

// Whether the RLE header of a frame's fragment is sound: 1 to 15 segments,
// the first right after the header, each starting after the one before and
// inside the fragment. DCMTK takes the offsets as they come and reads far
// outside the fragment when they lie.
bool RleHeaderSound(DcmPixelItem& item) {
  const int64_t length = item.getLength();
  uint8_t h[kRleHeader];
  if (length < kRleHeader || item.getPartialValue(h, 0, kRleHeader).bad()) return false;
  auto le32 = [&](int i) {
    return int64_t(h[4 * i]) | int64_t(h[4 * i + 1]) << 8 | int64_t(h[4 * i + 2]) << 16 | int64_t(h[4 * i + 3]) << 24;
  };
  const int64_t segments = le32(0);
  if (segments < 1 || segments > 15 || le32(1) != kRleHeader) return false;
  for (int i = 1; i <= segments; ++i) {
    const int64_t next = i < segments ? le32(i + 1) : length;
    if (le32(i) >= next || next > length) return false;
  }
  return true;
}

// Whether frame index of compressed data starts with a header DCMTK can
// trust: a code stream of the data set's size, or a sound RLE header.
bool FrameHeaderAgrees(const TDicomFrames& f, int64_t index) {
  Uint32 start = 0;
  DcmPixelItem* item = nullptr;
  if (DcmCodec::determineStartFragment(static_cast<Uint32>(index), static_cast<Sint32>(f.claimedFrames), f.fragments,
                                       start)
          .bad() ||
      f.fragments->getItem(item, start).bad() || !item)
    return false;
  if (f.xfer == EXS_RLELossless) return RleHeaderSound(*item);
  int64_t width = 0, height = 0;
  return CodeStreamSize(*item, width, height) && width == f.columns && height == f.rows;
}

// Chooses how monochrome values become grey levels.
void ChooseVoi(DicomImage& image, int64_t bitsStored) {
  image.showAllOverlays();
  if (image.getWindowCount() > 0 && image.setWindow(0)) return;
  if (image.getVoiLutCount() > 0 && image.setVoiLut(0)) return;
  // Up to 8 bits the values are already grey levels (captures, ultrasound);
  // deeper data rarely use more than a small part of their range.
  if (bitsStored > 8) {
    image.setMinMaxWindow(0);
    return;
  }
  // Fewer bits span black to white: left alone, the library would give the
  // values as the top bits of 8, a set bit of a 1-bit mask 128.
  double lowest = 0, highest = 0;
  if (bitsStored < 8 && image.getMinMaxValues(lowest, highest, 1) && highest > lowest)
    image.setWindow((lowest + highest) / 2 + 0.5, highest - lowest + 1);
}

void ReadResolution(DcmDataset& set, TIOParams& params) {
  Float64 row = 0, column = 0;
  for (const DcmTagKey& key : {DCM_PixelSpacing, DCM_ImagerPixelSpacing}) {
    if (set.findAndGetFloat64(key, row, 0).good() && set.findAndGetFloat64(key, column, 1).good()) break;
    row = column = 0;
  }
  // Millimetres between pixel centres: rows apart vertically, columns
  // horizontally.
  auto dpi = [](double mm) {
    const double v = mm > 0 ? 25.4 / mm : 0;
    return std::isfinite(v) && v >= 1 && v <= 1e6 ? static_cast<int32_t>(std::nearbyint(v)) : 0;
  };
  const TIEGlobalSettings& settings = IEGlobalSettings();
  const int32_t x = dpi(column), y = dpi(row);
  params.SetDpiX(x ? x : settings.DefaultDpiX);
  params.SetDpiY(y ? y : settings.DefaultDpiY);
}

}  // namespace

void IEDicomLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                       std::unique_ptr<TIEMask>&) {
  SetUpDcmtk();
  TDicomFile d;
  TDicomFrames f;
  if (!OpenDicom(stream, d) || !ReadFrames(*d.file, f)) return progress.Abort();
  DcmFileFormat& file = *d.file;
  const TDicomSource& source = *d.source;

  params.Width = params.OriginalWidth = static_cast<int32_t>(f.columns);
  params.Height = params.OriginalHeight = static_cast<int32_t>(f.rows);
  params.BitsPerSample = static_cast<int32_t>(f.bitsStored);
  params.SamplesPerPixel = static_cast<int32_t>(f.samples);
  params.SetImageCount(static_cast<int32_t>(f.frames));
  ReadResolution(*file.getDataset(), params);

  const int64_t index = params.ImageIndex();
  if (index < 0 || index >= f.frames) return progress.Abort();
  // DicomImage keeps a frame in up to three 32-bit planes.
  if (!IEPictureWithinBudget(f.columns, f.rows, params, progress)) return;
  if (!IEImageSizeOk(f.columns, f.rows, 96)) return progress.Abort();
  if (f.fragments) {
    const int64_t perByte = PixelsPerByte(f.xfer);
    if (perByte == 0 || !IEPlausibleForInput(f.columns, f.rows * f.frames, f.dataBytes, perByte) ||
        !FrameHeaderAgrees(f, index))
      return progress.Abort();
  }
  if (progress.Aborted()) return;

  DicomImage image(&file, f.xfer, CIF_UsePartialAccessToPixelData, static_cast<unsigned long>(index), 1);
  if (image.getStatus() != EIS_Normal || source.Failed()) return progress.Abort();
  if (static_cast<int64_t>(image.getWidth()) != f.columns || static_cast<int64_t>(image.getHeight()) != f.rows)
    return progress.Abort();
  const bool grey = image.isMonochrome() != 0;
  if (grey) ChooseVoi(image, f.bitsStored);
  const int64_t samples = grey ? 1 : 3;
  const auto* data = static_cast<const uint8_t*>(image.getOutputData(8, 0, 0));
  if (!data || source.Failed() ||
      static_cast<int64_t>(image.getOutputDataSize(8)) != f.columns * f.rows * samples)
    return progress.Abort();

  const TIEPixelFormat format = grey && params.NativePixelFormat ? ie8g : ie24RGB;
  const int w = static_cast<int>(f.columns), h = static_cast<int>(f.rows);
  if (!bitmap.Allocate(w, h, format)) return progress.Abort();
  progress.Start(h);
  for (int y = 0; y < h; ++y) {
    if (progress.Aborted()) return;
    const uint8_t* src = data + static_cast<size_t>(y) * w * samples;
    uint8_t* dst = bitmap.Scanline(y);
    if (format == ie8g) std::memcpy(dst, src, static_cast<size_t>(w));
    else if (grey)
      for (int x = 0; x < w; ++x) std::memset(dst + 3 * x, src[x], 3);
    else
      for (int x = 0; x < w; ++x) dst[3 * x] = src[3 * x + 2], dst[3 * x + 1] = src[3 * x + 1], dst[3 * x + 2] = src[3 * x];
    progress.Step();
  }
}

int32_t IEDicomFrameCount(TIEStream& stream) {
  try {
    SetUpDcmtk();
    TDicomFile d;
    TDicomFrames f;
    if (!OpenDicom(stream, d) || !ReadFrames(*d.file, f)) return 0;
    return static_cast<int32_t>(std::min<int64_t>(f.frames, INT32_MAX));
  } catch (...) {
    return 0;
  }
}
