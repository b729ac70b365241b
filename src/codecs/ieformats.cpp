/*
 * Keeps the process-wide list of file formats, guesses a file's format from its first bytes and
 * its extension, and counts the pages or frames of multi-frame files. IEFileFormats builds the
 * list once from kBuiltIns and fills the codec slots of the global settings; the look-ups by id
 * and by extension read that list. DetectStreamFormat copies up to 512 bytes into a THead and runs
 * an ordered chain of tests on it. Tests that read further seek the stream themselves and put its
 * position back. DetectFileFormat then weighs that result against the extension record, and
 * CountStreamFrames sends a known type to its counter in kFrameCounters.
 */
#include "ieformats.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "dicomfilt.h"
#include "giffilter.h"
#include "giflzw.h"
#include "heiffilt.h"
#include "ieglobal.h"
#include "iesandbox.h"
#include "iestream.h"
#include "jxlfilt.h"
#include "tiffifd.h"
#include "tiflzw.h"
#include "webpfilt.h"

namespace {

// One row of kBuiltIns; reader and writer only decide whether BuildRegistry sets the placeholder
// routines, which is how a built-in record says it can be read or written.
struct TBuiltIn {
  int32_t id;
  const char* description;
  const char* extensions;
  const char* preferred;
  bool reader;
  bool writer;
};

// The formats of this system in registration order. Formats without a
// reader here (metafiles, PostScript and PDF, the viewer's layer and vector
// files) are registered so that their names are known, but no file of theirs
// is accepted that could only be skipped later. The platform imaging
// component's own formats (HD Photo, DirectDraw surfaces) have no reader.
const TBuiltIn kBuiltIns[] = {
    {ioTIFF, "TIFF Image", "TIF;TIFF;FAX;G3N;G3F;XIF", "tiff", true, true},
    {ioGIF, "GIF Image", "GIF", "gif", true, true},
    {ioJPEG, "JPEG Image", "JPG;JPEG;JPE;JIF", "jpeg", true, true},
    {ioPCX, "PaintBrush", "PCX", "pcx", true, true},
    {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", "bmp", true, true},
    {ioBMPRAW, "Raw Bitmap", "", "", true, true},
    {ioICO, "Windows Icon", "ICO", "ico", true, true},
    {ioCUR, "Windows Cursor", "CUR", "cur", true, false},
    {ioPNG, "Portable Network Graphics", "PNG", "png", true, true},
    {ioDICOM, "DICOM Medical Image", "DCM;DIC;DICOM;V2", "dicom", true, true},
    {ioWMF, "Windows Metafile", "WMF", "wmf", false, false},
    {ioEMF, "Enhanced Windows Metafile", "EMF", "emf", false, false},
    {ioTGA, "Targa Image", "TGA;TARGA;VDA;ICB;VST;PIX", "targa", true, true},
    {ioPXM, "Portable Pixmap, Graymap, Bitmap", "PXM;PPM;PGM;PBM;PNM", "pxm", true, true},
    {ioWBMP, "Wireless Bitmap", "WBMP", "wbmp", true, true},
    {ioJP2, "JPEG2000", "JP2;JPF;JPX", "jp2", true, true},
    {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", "j2k", true, true},
    {ioPS, "PostScript", "PS;EPS", "eps", false, true},
    {ioPDF, "Adobe PDF", "PDF", "pdf", false, true},
    {ioDCX, "Multipage PCX", "DCX", "dcx", true, true},
    {ioRAW, "Camera Raw Image",
     "CRW;CR2;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;"
     "FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
     "raw", true, false},
    {ioPSD, "Photoshop PSD", "PSD;PSB", "psd", true, true},
    {ioIEV, "Vectorial Objects", "IEV", "iev", false, true},
    {ioALL, "Layers and Objects", "ALL", "all", false, true},
    {ioLYR, "IE Layers", "IEN;IELAYERS;LYR", "ien", false, true},
    {ioSVG, "Scalable Vector Graphics", "SVG", "svg", false, true},
    {ioHEIF, "HEIF Image", "HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;HIF;AVIFS", "heic", true, false},
    {ioWEBP, "WebP Image", "WEBP", "webp", true, false},
    {ioJXL, "JPEG XL Image", "JXL", "jxl", true, false},
};

// Probe of every built-in record; DetectStreamFormat skips built-in records anyway and tests their
// content with its own chain.
bool NeverMatches(TIEStream&, int32_t) { return false; }

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
// which it does not accept.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Runs before the records are registered, so the codec slots are filled whenever the registry
// exists.
void FillCodecSlots() {
  TIEGlobalSettings& g = IEGlobalSettings();
  g.TiffLzwDecoder = TiffLzwDecode;
  g.TiffLzwEncoder = TiffLzwEncode;
  g.GifDecoder = GifLzwDecode;
}

// Runs once, from the function-local static in IEFileFormats; rows are registered in table order,
// and that order decides which record ByExtension finds first.
TIEFileFormats& BuildRegistry() {
  static TIEFileFormats registry;
  FillCodecSlots();
  for (const TBuiltIn& b : kBuiltIns) {
    TIEFileFormatInfo info;
    info.TypeId = b.id;
    info.Description = b.description;
    info.ExtensionList = b.extensions;
    info.PreferredExtension = b.preferred;
    info.BuiltIn = true;
    info.Reader = b.reader ? IEBuiltInReader : nullptr;
    info.Writer = b.writer ? IEBuiltInWriter : nullptr;
    info.Probe = NeverMatches;
    registry.Register(info);
  }
  return registry;
}

}  // namespace

void IEBuiltInReader(TIEStream&, TIEBitmap&, TIOParams&, TProgressRecord&) {}
void IEBuiltInWriter(TIEStream&, TIEBitmap&, TIOParams&, TProgressRecord&) {}

TIEFileFormats& IEFileFormats() {
  // The static reference is initialised once even when several threads call at the same time, so
  // BuildRegistry never runs twice.
  static TIEFileFormats& registry = BuildRegistry();
  return registry;
}

void IEInitializeImageIO() { IEFileFormats(); }

// Example: an empty PreferredExtension with ExtensionList "TIF;TIFF" becomes "tif"; a list without
// ';' is taken whole, and an empty list leaves it empty.
void TIEFileFormats::Register(const TIEFileFormatInfo& info) {
  auto record = std::make_unique<TIEFileFormatInfo>(info);
  if (record->PreferredExtension.empty()) {
    std::string first = record->ExtensionList.substr(0, record->ExtensionList.find(';'));
    record->PreferredExtension = Lower(first);
  }
  fFormats.push_back(std::move(record));
}

// remove_if drops every record with this id, not just the first.
void TIEFileFormats::Unregister(int32_t typeId) {
  fFormats.erase(std::remove_if(fFormats.begin(), fFormats.end(),
                                [typeId](const auto& f) { return f->TypeId == typeId; }),
                 fFormats.end());
}

// Linear search; the earliest record with the id wins.
const TIEFileFormatInfo* TIEFileFormats::ById(int32_t typeId) const {
  for (const auto& f : fFormats)
    if (f->TypeId == typeId) return f.get();
  return nullptr;
}

// Example: ".JPG" becomes "jpg", and then each ';'-separated entry is lowered and compared. Empty
// entries (end == start) are skipped, and an empty extension finds nothing.
const TIEFileFormatInfo* TIEFileFormats::ByExtension(const std::string& extension) const {
  std::string ext = Lower(extension);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty()) return nullptr;
  for (const auto& f : fFormats) {
    const std::string& list = f->ExtensionList;
    size_t start = 0;
    // The test uses <= so that the entry after the last ';' is still checked; start then passes
    // size and the loop ends.
    while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      if (end > start && Lower(list.substr(start, end - start)) == ext) return f.get();
      start = end + 1;
    }
  }
  return nullptr;
}

const TIEFileFormatInfo* FormatInfoById(int32_t typeId) { return IEFileFormats().ById(typeId); }

const TIEFileFormatInfo* FormatInfoByExtension(const std::string& extension) {
  return IEFileFormats().ByExtension(extension);
}

// Only '/' counts as a separator. A dot inside a directory name gives "", "a.tar.gz" gives ".gz",
// and "name." gives ".".
std::string IEExtractFileExt(const std::string& fileName) {
  size_t dot = fileName.find_last_of('.');
  size_t slash = fileName.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return fileName.substr(dot);
}

namespace {

// The entries in list carry their leading dot and must be lower case, because they are compared
// with the lowered extension as it is.
bool ExtensionIn(const std::string& fileName, std::initializer_list<const char*> list) {
  std::string ext = Lower(IEExtractFileExt(fileName));
  for (const char* e : list)
    if (ext == e) return true;
  return false;
}

// Reads up to count bytes from the current position and puts it back.
size_t Peek(TIEStream& s, uint8_t* out, size_t count) {
  // The position is restored even after a short read, so tests that peek leave the stream where it
  // was.
  int64_t pos = s.Position();
  int64_t got = s.Read(out, static_cast<int64_t>(count));
  s.SetPosition(pos);
  // A failed read (negative count) is reported as 0 bytes.
  return got > 0 ? static_cast<size_t>(got) : 0;
}

// Example: bytes 01 02 read as LE16 give 0x0201 and as BE16 give 0x0102.
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The first bytes of the stream, read once for the fixed-size tests.
struct THead {
  // Zero-filled, so a test that reads a fixed byte past the n bytes actually read sees 0, never
  // garbage.
  uint8_t b[512] = {};
  size_t n = 0;
  int64_t size = 0;  // bytes from the start position to the end of the stream
  // A tested range must lie within the n bytes read; At checks this itself, so a short file fails
  // instead of reading stale bytes.
  bool Has(size_t count) const { return n >= count; }
  bool At(size_t offset, const char* text) const {
    size_t len = std::strlen(text);
    return offset + len <= n && std::memcmp(b + offset, text, len) == 0;
  }
};

// Fixed texts at fixed offsets, after an optional byte-order mark; the stream must hold more than
// 16 bytes and at least 16 must have been read.
bool CameraRawSignature(const THead& h) {
  if (h.size <= 16 || !h.Has(16)) return false;
  bool order = h.At(0, "II") || h.At(0, "MM");
  if (order && (h.At(2, "RO") || h.At(2, "OR") || h.At(2, "RS"))) return true;
  if (h.At(0, "FUJIFILM") || h.At(1, "MRM")) return true;
  if (order && h.At(8, "CR")) return true;
  if (order && h.b[6] == 'H' && h.At(11, "CDR")) return true;
  return false;
}

// TIFF-style files that are camera raw rather than plain TIFF.
bool RawStyleTIFF(TIETIFFIFDReader& r) {
  const TIETIFFEntry* dng = r.FindEntry(50706);
  if (dng && dng->Type == ttBYTE && dng->Count == 4) return true;
  const TIETIFFEntry* pi = r.FindEntry(262);
  if (pi && pi->Type == ttSHORT && pi->Count == 1) {
    int64_t v = r.ReadInteger(262, 0, 0);
    if (v == 32803 || v == 34892) return true;
  }
  if (r.HasTag(330) && r.HasTag(37398) && r.ReadInteger(256, 0, 0) < 200 && r.ReadInteger(257, 0, 0) < 200)
    return true;
  return false;
}

// A little-endian TIFF-style structure whose first directory holds all five listed tags; this is
// checked before the TIFF test because such a file would pass that test too.
bool ProbeHDPhoto(TIEStream& s, const THead& h) {
  if (!h.At(0, "II")) return false;
  TIETIFFIFDReader r(s, s.Position());
  if (!r.ReadHeader() || !r.LittleEndian() || !r.LoadDirectory(0)) return false;
  for (uint16_t tag : {48256, 48257, 48129, 48320, 48321})
    if (!r.HasTag(tag)) return false;
  return true;
}

// 0 no TIFF, 1 TIFF, 20 camera raw in a TIFF structure.
int32_t ProbeTIFFKind(TIEStream& s, const THead& h) {
  // Files of 20 bytes or less never count as TIFF.
  if (h.size <= 20) return 0;
  TIETIFFIFDReader r(s, s.Position());
  if (!r.ReadHeader() || !r.LoadDirectory(0)) return 0;
  if (!r.HasTag(256) || !r.HasTag(257)) return 0;
  // A structure that RawStyleTIFF accepts returns 0 here, so detection goes on to the later tests.
  if (RawStyleTIFF(r)) return 0;
  return CameraRawSignature(h) ? ioRAW : ioTIFF;
}

bool ProbeWMF(const THead& h) {
  size_t at = 0;
  // When the first 32-bit value matches, a 22-byte prefix comes first and the three 16-bit fields
  // are read after it.
  if (h.Has(4) && LE32(h.b) == 0x9AC6CDD7u) at = 22;
  if (!h.Has(at + 18)) return false;
  return LE16(h.b + at) == 1 && LE16(h.b + at + 2) == 9 && LE16(h.b + at + 16) == 0;
}

bool ProbePSD(const THead& h) {
  if (!h.Has(26) || !h.At(0, "8BPS")) return false;
  // All four fields are big-endian; for example version 2, 3 channels, depth 8 and mode 3 pass.
  uint16_t version = BE16(h.b + 4), channels = BE16(h.b + 12), depth = BE16(h.b + 22), mode = BE16(h.b + 24);
  return (version == 1 || version == 2) && channels >= 1 && channels <= 24 && depth >= 1 && depth <= 16 &&
         mode < 10;
}

bool ProbeWebP(const THead& h) { return h.size >= 20 && h.At(0, "RIFF") && h.At(8, "WEBP"); }

// An ISO base media file whose major or compatible brands name a HEIF or
// AVIF still image or sequence.
bool ProbeHEIF(const THead& h) {
  // The first four bytes give the size of the first box, which must be at least 16 and a multiple
  // of 4.
  if (!h.Has(16) || !h.At(4, "ftyp")) return false;
  const uint32_t box = BE32(h.b);
  if (box < 16 || box % 4 != 0) return false;
  static const char* const kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1",
                                        "msf1", "avif", "avis", "avio"};
  // Example: a box of 24 bytes checks brands at offsets 8, 16 and 20; offsets past the bytes
  // actually read are never checked.
  const size_t end = std::min<size_t>(box, h.n);
  for (size_t at = 8; at + 4 <= end; at += 4) {
    if (at == 12) continue;  // the minor version
    for (const char* brand : kBrands)
      if (h.At(at, brand)) return true;
  }
  return false;
}

// A bare JPEG XL code stream or the ISO container that holds one.
bool ProbeJXL(const THead& h) {
  // Either the two-byte start of a bare code stream or the whole 12-byte signature box at offset
  // 0.
  if (h.Has(2) && h.b[0] == 0xFF && h.b[1] == 0x0A) return true;
  static const uint8_t kBox[12] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  return h.Has(12) && std::memcmp(h.b, kBox, 12) == 0;
}

bool ProbeIEV(const uint8_t* p, size_t n) {
  return n >= 4 && std::memcmp(p, "IEV", 3) == 0 && p[3] >= '1' && p[3] <= '9';
}

bool ProbeLayers(const uint8_t* p, size_t n) {
  // The byte at 21 is read as signed, so values of 128 and above count as not positive and fail.
  return n >= 22 && std::memcmp(p, "IELAYERSIMAGE", 13) == 0 && static_cast<int8_t>(p[21]) > 0;
}

bool ProbeAllObjects(TIEStream& s, const THead& h) {
  if (!h.Has(4)) return false;
  // The first four bytes give the offset of the IEV part relative to the start; the layers header
  // must follow at offset 4.
  uint32_t offset = LE32(h.b);
  if (offset >= static_cast<uint64_t>(h.size) || !ProbeLayers(h.b + 4, h.n - 4)) return false;
  uint8_t iev[4];
  int64_t start = s.Position();
  // Seeks to start+offset and then comes back, because DetectStreamFormat expects every test to
  // leave the stream at its start.
  s.SetPosition(start + offset);
  size_t n = Peek(s, iev, 4);
  s.SetPosition(start);
  return ProbeIEV(iev, n);
}

bool JpegStartWithin150(const THead& h) {
  // Looks for the three-byte sequence starting at any of the first 150 offsets, limited to the
  // bytes actually read.
  for (size_t i = 0; i < 150 && i + 3 <= h.n; ++i)
    if (h.b[i] == 0xFF && h.b[i + 1] == 0xD8 && h.b[i + 2] == 0xFF) return true;
  return false;
}

}  // namespace

bool IEProbeTIFF(TIEStream& stream) {
  int64_t pos = stream.Position();
  TIETIFFIFDReader r(stream, pos);
  // The && chain stops at the first failure; the position is restored whatever happened.
  bool ok = stream.Size() - pos > 20 && r.ReadHeader() && r.LoadDirectory(0) && r.HasTag(256) && r.HasTag(257);
  stream.SetPosition(pos);
  return ok;
}

bool IEProbeICO(TIEStream& stream, int type) {
  int64_t pos = stream.Position();
  bool ok = false;
  uint8_t h[6];
  // The three 16-bit header fields are: 0, the requested type, and a non-zero entry count.
  if (stream.Size() - pos >= 23 && stream.ReadExact(h, 6) && LE16(h) == 0 && LE16(h + 2) == type &&
      LE16(h + 4) != 0) {
    int count = LE16(h + 4);
    // Up to 65535 entries of 16 bytes each; ReadExact fails when the file is shorter than the
    // directory it claims.
    std::vector<uint8_t> dir(static_cast<size_t>(count) * 16);
    if (stream.ReadExact(dir.data(), static_cast<int64_t>(dir.size()))) {
      ok = true;
      for (int i = 0; i < count && ok; ++i) {
        const uint8_t* e = dir.data() + i * 16;
        uint32_t end = 6 + 16 * static_cast<uint32_t>(i + 1);
        // Entry i must point at or after the end of the entries up to and including itself; for
        // example entry 0 needs an offset of at least 22.
        ok = e[3] == 0 && LE32(e + 8) != 0 && LE32(e + 12) >= end;
      }
    }
  }
  stream.SetPosition(pos);
  return ok;
}

bool IEProbeTGA(TIEStream& stream) {
  uint8_t h[18];
  // Peek does not move the stream, so this probe needs no restore of its own.
  if (Peek(stream, h, 18) < 18) return false;
  int type = h[2], depth = h[16];
  bool typeOk = (type >= 1 && type <= 3) || (type >= 9 && type <= 11);
  bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  // Types 1–3 or 9–11, one of six depths, byte 1 at most 1, and both 16-bit values at 12 and 14
  // non-zero.
  return typeOk && depthOk && h[1] <= 1 && LE16(h + 12) != 0 && LE16(h + 14) != 0;
}

// Splits the start of the stream into alphanumeric tokens; any other byte ends a token, and '#'
// starts a comment that runs to the end of the line. Example: "P6\n# note\n640 480" gives P6, 640
// and 480 and passes, while "P6 0 480" fails because a size of 0 is not positive.
bool IEProbePNM(TIEStream& stream) {
  // Headers are tiny; a megabyte of comments is not a picture.
  constexpr int64_t kMaxScan = 1 << 20;
  constexpr int kMaxTokens = 501;
  int64_t pos = stream.Position();
  std::string tokens[3];
  int found = 0, tokensRead = 0;
  std::string current;
  bool inComment = false;
  uint8_t buf[4096];
  int64_t scanned = 0;
  bool done = false;
  while (!done && scanned < kMaxScan) {
    int64_t got = stream.Read(buf, sizeof buf);
    if (got <= 0) break;
    for (int64_t i = 0; i < got && !done; ++i) {
      char c = static_cast<char>(buf[i]);
      if (inComment) {
        if (c == '\n' || c == '\r') inComment = false;
        continue;
      }
      if (std::isalnum(static_cast<unsigned char>(c))) {
        // Once a token reaches 32 characters, each new character drops the first one, so a long
        // run keeps only its last 32 and still fails the size checks below.
        if (current.size() < 32) current += c;
        else current += c, current.erase(0, 1);  // only short tokens can match
        continue;
      }
      if (!current.empty()) {
        tokens[found++] = current;
        current.clear();
        if (found == 3 || ++tokensRead >= kMaxTokens) done = true;
      }
      // '#' is checked after the pending token is stored, so "640#x" still yields 640 before the
      // comment starts.
      if (c == '#') inComment = true;
    }
    scanned += got;
  }
  // A token cut off by the end of the stream still counts when fewer than three were found.
  if (!done && !current.empty() && found < 3) tokens[found++] = current;
  stream.SetPosition(pos);
  if (found < 3) return false;
  const std::string& m = tokens[0];
  if (m.size() != 2 || m[0] != 'P' || m[1] < '1' || m[1] > '6') return false;
  for (int i = 1; i <= 2; ++i) {
    const std::string& t = tokens[i];
    if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // At most nine digits, so std::stol cannot overflow here.
    if (std::stol(t) <= 0) return false;
  }
  return true;
}

namespace {

// Page offsets of a DCX table; false without the magic or with an offset
// outside the stream.
bool DcxTable(TIEStream& stream, std::vector<uint32_t>& pages) {
  // Offsets are checked against the bytes from the starting position to the end; a read failure
  // simply ends the table without failing it.
  int64_t pos = stream.Position();
  int64_t size = stream.Size() - pos;
  uint8_t head[4];
  bool ok = stream.ReadExact(head, 4) && LE32(head) == 0x3ADE68B1u;
  // At most 1024 offsets are read, and a zero offset ends the table early.
  for (int i = 0; ok && i < 1024; ++i) {
    uint8_t b[4];
    if (!stream.ReadExact(b, 4)) break;
    uint32_t off = LE32(b);
    if (off == 0) break;
    if (off >= static_cast<uint64_t>(size)) ok = false;
    else pages.push_back(off);
  }
  stream.SetPosition(pos);
  return ok;
}

}  // namespace

bool IEProbeDCX(TIEStream& stream) {
  std::vector<uint32_t> pages;
  return DcxTable(stream, pages);
}

// The order of the tests decides which format wins when several could match. The fixed tests come
// first, then the tests that read further, then the registered probes, in registry order.
int32_t DetectStreamFormat(TIEStream& stream) {
  int32_t result = 0;
  int64_t start = 0;
  try {
    start = stream.Position();
    THead h;
    h.size = stream.Size() - start;
    // Every fixed-byte test below works on this copy; only the probes run through run read the
    // stream again.
    h.n = Peek(stream, h.b, sizeof h.b);
    // Each test starts at the start and leaves the stream there; an
    // exception in any test ends detection with nothing found.
    const bool cameraRaw = CameraRawSignature(h);
    struct TTest {
      int64_t mustExceed;
      bool (*fixed)(const THead&);
      int32_t id;
    };
    // mustExceed is a strict lower bound on the stream's size. The "PCX2" row must stay before the
    // "PCX" row, and the broad first-byte PCX test comes after the more specific ones.
    static const TTest kFixed[] = {
        {12, [](const THead& x) { return x.At(0, "JFIF") && x.b[4] == 0; }, ioJPEG},
        {13, [](const THead& x) { return x.At(0, "GIF"); }, ioGIF},
        {12, [](const THead& x) { return x.At(0, "PCX2") && x.b[4] == 0; }, ioPCX},
        {4, [](const THead& x) { return x.At(0, "PCX") && x.b[3] == 0; }, ioPCX},
        {14, [](const THead& x) { return x.At(0, "BM"); }, ioBMP},
        {128, [](const THead& x) { return x.b[0] == 0x0A && x.b[1] <= 5; }, ioPCX},
        {12, [](const THead& x) { return x.At(0, "TIFF") && x.b[4] == 0; }, ioTIFF},
    };
    for (const TTest& t : kFixed)
      if (h.size > t.mustExceed && t.fixed(h)) return stream.SetPosition(start), t.id;

    // When a test throws, the restore here is skipped; the catch below and the final SetPosition
    // bring the stream back.
    auto run = [&](auto&& test) {
      bool hit = test();
      stream.SetPosition(start);
      return hit;
    };
    if (run([&] { return ProbeHDPhoto(stream, h); })) return ioHDP;
    // Not passed to run because it returns an id, not a bool; the position is restored by hand.
    int32_t tiff = ProbeTIFFKind(stream, h);
    stream.SetPosition(start);
    if (tiff != 0) return tiff;
    if (h.size > 8 && h.Has(4) && h.b[0] == 0x89 && h.At(1, "PNG")) return ioPNG;
    if (h.At(128, "DICM")) return ioDICOM;
    if (run([&] { return IEProbeICO(stream, 1); })) return ioICO;
    if (run([&] { return IEProbeICO(stream, 2); })) return ioCUR;
    if (run([&] { return IEProbeTGA(stream); })) return ioTGA;
    if (run([&] { return IEProbePNM(stream); })) return ioPXM;
    if (h.Has(12) && BE32(h.b) == 12 && BE32(h.b + 4) == 0x6A502020u && BE32(h.b + 8) == 0x0D0A870Au)
      return ioJP2;
    if (h.Has(4) && BE16(h.b) == 0xFF4F && BE16(h.b + 2) == 0xFF51) return ioJ2K;
    if (h.At(0, "RIFF") && h.At(8, "AVI ")) return ioAVI;
    if (run([&] { return IEProbeDCX(stream); })) return ioDCX;
    if (ProbeWMF(h)) return ioWMF;
    if (h.Has(44) && LE32(h.b) == 1 && LE32(h.b + 40) == 0x464D4520u) return ioEMF;
    if (ProbePSD(h)) return ioPSD;
    if (ProbeWebP(h)) return ioWEBP;
    if (ProbeHEIF(h)) return ioHEIF;
    if (ProbeJXL(h)) return ioJXL;
    if (ProbeIEV(h.b, h.n)) return ioIEV;
    if (ProbeLayers(h.b, h.n)) return ioLYR;
    if (run([&] { return ProbeAllObjects(stream, h); })) return ioALL;
    // Reached only when none of the exact signatures matched.
    if (!cameraRaw && JpegStartWithin150(h)) return ioJPEG;
    const TIEFileFormats& formats = IEFileFormats();
    for (int i = 0; i < formats.Count(); ++i) {
      const TIEFileFormatInfo& f = formats[i];
      // Only registered records with a probe are asked, in registry order, and the first to answer
      // true wins.
      if (f.BuiltIn || !f.Probe) continue;
      if (run([&] { return f.Probe(stream, f.TypeId); })) return f.TypeId;
    }
    // No camera-raw library and no platform imaging component here.
  } catch (...) {
    // Any exception from a test or from the stream ends detection with 0.
    result = 0;
  }
  // The restore has its own try so that a failing seek cannot escape, which keeps the promise that
  // this function never raises.
  try {
    stream.SetPosition(start);
  } catch (...) {
  }
  return result;
}

// The registry is searched first; the video extensions are tried only when no record lists the
// extension.
int32_t FormatFromExtension(const std::string& fileName) {
  std::string ext = IEExtractFileExt(fileName);
  if (const TIEFileFormatInfo* f = FormatInfoByExtension(ext)) return f->TypeId;
  if (ExtensionIn(fileName, {".mpe", ".mpg", ".mpeg"})) return ioMPEG;
  if (ExtensionIn(fileName, {".wmv"})) return ioWMV;
  return 0;
}

namespace {

// An empty name is rejected before stat is called.
bool IsRegularFile(const std::string& fileName) {
  struct stat st {};
  return !fileName.empty() && ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int32_t DetectFileFormat(const std::string& fileName, int policy) {
  if (!IsRegularFile(fileName)) return 0;
  int32_t detected = 0;
  try {
    // A failure to open or read leaves detected at 0, and the extension rules below still apply.
    TIEFileStream stream(fileName, fmOpenRead);
    detected = DetectStreamFormat(stream);
  } catch (...) {
    detected = 0;
  }
  const TIEFileFormatInfo* r = FormatInfoByExtension(IEExtractFileExt(fileName));
  // TIFF content with an extension that maps to ioRAW is reported as ioRAW.
  if (r && r->TypeId == ioRAW && detected == ioTIFF) return ioRAW;
  if (r && r->TypeId == ioRAW && detected == ioOTHER && policy != 0) return ioRAW;
  // A record that is not built in wins by its extension alone, whatever the content and the
  // policy.
  if (r && !r->BuiltIn) return r->TypeId;
  if (policy == 1 && detected != 0) {
    if (r) {
      // With policy 1, icon or cursor content takes the extension's type, so a ".cur" file with
      // icon content gives ioCUR.
      if (detected == ioICO || detected == ioCUR) return r->TypeId;
      if (detected != r->TypeId) return 0;
    } else {
      // With no record for the extension, policy 1 keeps only AVI content in a ".avi" file.
      return (detected == ioAVI && ExtensionIn(fileName, {".avi"})) ? detected : 0;
    }
  }
  if (policy == 2 && detected == 0 && r) return r->TypeId;
  return detected;
}

bool IsLoadableFile(const std::string& fileName, bool includeVideo) {
  // The video extensions are tested first, so their answer is includeVideo even when a record
  // lists them.
  if (ExtensionIn(fileName, {".avi", ".mpe", ".mpg", ".mpeg", ".wmv"})) return includeVideo;
  const TIEFileFormatInfo* f = FormatInfoByExtension(IEExtractFileExt(fileName));
  return f && f->Reader != nullptr;
}

namespace {

// Directory index -1 asks the reader to fill the page count; an unreadable header counts 0 pages.
int32_t CountTIFF(TIEStream& stream) {
  TIETIFFIFDReader r(stream, stream.Position());
  int pages = 0;
  if (!r.ReadHeader()) return 0;
  r.LoadDirectory(-1, &pages);
  return pages;
}

int32_t CountICO(TIEStream& stream) {
  uint8_t h[6];
  if (!stream.ReadExact(h, 6)) return 0;
  const int type = LE16(h + 2);
  if (LE16(h) != 0 || (type != 1 && type != 2)) return 0;
  // Entries past the end of the file are no pictures; a count that claims
  // them would give the list thousands of entries that all fail.
  const int64_t fit = stream.Remaining() / 16;
  return static_cast<int32_t>(std::min<int64_t>(LE16(h + 4), fit));
}

// The result of DcxTable is ignored, so offsets collected before a bad one still count; offsets
// 100 and 5000 in a 1000-byte stream give 1.
int32_t CountDCX(TIEStream& stream) {
  std::vector<uint32_t> pages;
  DcxTable(stream, pages);
  return static_cast<int32_t>(pages.size());
}

// Frame counters of the multi-frame formats, called with the file's stream
// at its start. A format whose counter is still missing counts 1. The GIF
// reader adds its counter here (frames of the file; 0 when it cannot be read).
struct TFrameCounter {
  int32_t typeId;
  int32_t (*count)(TIEStream& stream);
};
// A type that is not listed here counts as 1 in CountStreamFrames.
const TFrameCounter kFrameCounters[] = {
    {ioTIFF, CountTIFF},
    {ioGIF, IEGifFrameCount},
    {ioICO, CountICO},
    {ioDCX, CountDCX},
    {ioHEIF, IEHeifFrameCount},
    {ioWEBP, IEWebpFrameCount},
    {ioJXL, IEJxlFrameCount},
    {ioDICOM, IEDicomFrameCount},
};

}  // namespace

int32_t CountStreamFrames(TIEStream& stream, int32_t typeId) {
  // Unknown or video types report 0 frames, not 1.
  if (typeId == 0 || typeId == ioAVI) return 0;  // no video decoding here
  for (const TFrameCounter& c : kFrameCounters) {
    if (c.typeId != typeId) continue;
    // The outside libraries parse in a decode child here too.
    if (IESandboxHandles(typeId)) return IESandboxCountFrames(stream, typeId);
    try {
      return c.count(stream);
    } catch (...) {
      // A counter that throws counts as an unreadable file, which gives 0.
      return 0;
    }
  }
  return 1;
}

int32_t CountFileFrames(const std::string& fileName) {
  // Policy 2 falls back to the extension when the content matches nothing, so a known extension
  // still selects a counter.
  int32_t type = DetectFileFormat(fileName, 2);
  if (type == 0 || type == ioAVI) return 0;
  try {
    TIEFileStream stream(fileName, fmOpenRead);
    return CountStreamFrames(stream, type);
  } catch (...) {
    return 0;
  }
}
