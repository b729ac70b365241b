/*
 * Loads one page of a TIFF file into a bitmap and, where alpha samples exist, an 8-bit mask.
 * IETiffReadStream picks the directory, ReadTags gathers its tags into a TPage, and FillParams
 * copies them into the parameter record. KindOf and FormatOf then choose a row layout and a target
 * pixel format. For most pages a TPageDecoder walks the strips or tiles, chunky or planar, through
 * TIETiffRowDecoder and Convert into the bitmap. Old-style JPEG pages go through ReadOldJpeg
 * instead; afterwards float pages are normalised and the orientation can be applied.
 */
#include "tiffilt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ieconvert.h"
#include "ieglobal.h"
#include "iefileid.h"
#include "iestream.h"
#include "jpegfilt.h"
#include "tifdecomp.h"
#include "tiffifd.h"

namespace {

// Tags.
constexpr uint16_t kTagNewSubfileType = 254;
constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagImageLength = 257;
constexpr uint16_t kTagBitsPerSample = 258;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagPhotometric = 262;
constexpr uint16_t kTagFillOrder = 266;
constexpr uint16_t kTagDocumentName = 269;
constexpr uint16_t kTagImageDescription = 270;
constexpr uint16_t kTagMake = 271;
constexpr uint16_t kTagModel = 272;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagOrientation = 274;
constexpr uint16_t kTagSamplesPerPixel = 277;
constexpr uint16_t kTagRowsPerStrip = 278;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagXResolution = 282;
constexpr uint16_t kTagYResolution = 283;
constexpr uint16_t kTagPlanarConfig = 284;
constexpr uint16_t kTagPageName = 285;
constexpr uint16_t kTagXPosition = 286;
constexpr uint16_t kTagYPosition = 287;
constexpr uint16_t kTagT4Options = 292;
constexpr uint16_t kTagT6Options = 293;
constexpr uint16_t kTagResolutionUnit = 296;
constexpr uint16_t kTagPageNumber = 297;
constexpr uint16_t kTagSoftware = 305;
constexpr uint16_t kTagDateTime = 306;
constexpr uint16_t kTagArtist = 315;
constexpr uint16_t kTagPredictor = 317;
constexpr uint16_t kTagColorMap = 320;
constexpr uint16_t kTagTileWidth = 322;
constexpr uint16_t kTagTileLength = 323;
constexpr uint16_t kTagTileOffsets = 324;
constexpr uint16_t kTagTileByteCounts = 325;
constexpr uint16_t kTagSubIFDs = 330;
constexpr uint16_t kTagExtraSamples = 338;
constexpr uint16_t kTagSampleFormat = 339;
constexpr uint16_t kTagJpegTables = 347;
constexpr uint16_t kTagJpegProc = 512;
constexpr uint16_t kTagJpegIF = 513;
constexpr uint16_t kTagJpegIFLength = 514;
constexpr uint16_t kTagJpegQTables = 519;
constexpr uint16_t kTagJpegDCTables = 520;
constexpr uint16_t kTagJpegACTables = 521;
constexpr uint16_t kTagYCbCrSubSampling = 530;
constexpr uint16_t kTagXmp = 700;
constexpr uint16_t kTagAnnotations = 32932;
constexpr uint16_t kTagIptc = 33723;
constexpr uint16_t kTagImageResources = 34377;
constexpr uint16_t kTagExifIFD = 34665;
constexpr uint16_t kTagIccProfile = 34675;
constexpr uint16_t kTagImageSourceData = 37724;
constexpr uint16_t kTagInteropIFD = 40965;
// Tag of the interoperability directory, read only after ReadExif has loaded that directory into
// the reader.
constexpr uint16_t kTagInteropIndex = 1;

// Photometric interpretations.
constexpr int kWhiteIsZero = 0;
constexpr int kBlackIsZero = 1;
constexpr int kRGB = 2;
constexpr int kPalette = 3;
constexpr int kSeparated = 5;
constexpr int kYCbCr = 6;
constexpr int kCIELab = 8;

// Only this many ExtraSamples values are stored in TPage::extra; extraCount still holds the tag's
// full count, up to 0xFFFF.
constexpr int kMaxExtraSamples = 10;
// More samples than this per pixel is no picture anyone has made.
constexpr int kMaxSamples = 64;

// The most decoded bytes one byte of a strip can give, per compression: the
// plausibility bound against lying sizes. Uncompressed and PackBits data get
// room for files cut short (their missing rows load as zeros).
int64_t ExpansionOf(int compression) {
  // IETiffReadStream turns the result into pixels per file byte as result * 8 / bits per pixel.
  // For example, LZW with 24-bit RGB gives 4096 * 8 / 24 = 1365, so a 1000-byte file may claim at
  // most about 1.36 million decoded pixels.
  switch (compression) {
    case kTiffLzw: return 4096;                          // a 12-bit code stands for up to 4096 bytes
    case kTiffAdobeDeflate: case kTiffDeflate: return 1100;  // zlib's limit is 1032
    // 6144; ReadOldJpegSegments divides this by 3 to get 2048 pixels per input byte.
    case kTiffJpeg: case kTiffOldJpeg: return 2048 * 3;  // as the JPEG reader's bound, three bytes a pixel
    default: return 256;
  }
}

// Bytes read from the file for one page's strips and tiles may exceed the
// file only where strips share data; a file whose strips all claim the whole
// file would otherwise be read once per strip.
constexpr int64_t kReadBudgetSlack = int64_t(64) << 20;

// Row layouts that Convert can turn into the target format. KindOf picks one from the photometric
// value, the sample count and the bit depth. rkNone means the page is refused.
enum TRowKind : uint8_t {
  rkNone,
  rkBilevel,
  rkPalette1,
  rkFloat,
  rkCMYK8,
  rkCMYK16,
  rkLab8,
  rkYCbCr,
  rkGrey12,
  rkGrey16,
  rkGreyAlpha8,
  rkGrey8,
  rkPaletteAlpha8,
  rkPalette8,
  rkRGB555,
  rkRGB16,
  rkRGB8,
};

// The decoding state of one page.
struct TPage {
  // ReadTags clamps these to -1..kMaxDimension+1, so a value out of range stays out of range
  // without overflowing int32.
  int32_t width = 0, height = 0;
  int spp = 1, bits = 1, sampleFormat = 1;
  int photometric = kRGB;
  int planar = 1;
  int orientation = 1;
  int compression = kTiffNone;
  int predictor = 1;
  int fillOrder = 1;
  // Bit 0 of t4 decides whether FillParams reports Group 3 as code 2 or code 3.
  uint32_t t4 = 0, t6 = 0;
  // ReadTags replaces a value that is zero, negative or above the height with the height, so the
  // page is then one strip.
  int64_t rowsPerStrip = 0;
  // Set when either tile tag is present; IETiffReadStream checks both sizes later.
  bool tiled = false;
  int64_t tileWidth = 0, tileLength = 0;
  std::string software;
  int64_t jpegProc = 0, jpegIF = 0, jpegIFLength = 0;
  bool hasJpegIF = false;
  std::vector<int64_t> jpegQ, jpegDC, jpegAC;
  int64_t extraCount = 0;
  int extra[kMaxExtraSamples] = {};
  // ReadTags turns a stored zero into 2 as well.
  int ycbcrH = 2, ycbcrV = 2;
  std::vector<int64_t> stripOffsets, stripCounts, tileOffsets, tileCounts;
  bool hasStripCounts = false;
  std::vector<uint8_t> jpegTables;
  // Filled only for palette pages of 1 to 8 bits, with 2^bits entries; empty otherwise.
  std::vector<TRGB> colorMap;
  bool little = true;
};

// Narrows a 64-bit tag value into [lo, hi], so a huge or negative value cannot wrap when it is
// stored in an int32.
int32_t ClampInt(int64_t v, int32_t lo, int32_t hi) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, lo, hi));
}

// Returns fallback for NaN, infinity or anything outside int32. Otherwise it rounds with
// nearbyint, which under the default rounding mode sends halves to the even neighbour: 72.5 gives
// 72 and 73.5 gives 74.
int32_t RoundToInt(double v, int32_t fallback) {
  if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0) return fallback;
  return static_cast<int32_t>(std::nearbyint(v));
}

// Like RoundToInt, but it truncates toward zero and falls back to 0: -3.9 gives -3.
int32_t TruncToInt(double v) {
  if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0) return 0;
  return static_cast<int32_t>(std::trunc(v));
}

// Maps the TIFF Compression value to the compact code kept in params.TiffCompression. Unknown
// values give 11. Group 3 always maps to 2 here, and FillParams raises it to 3 when bit 0 of
// T4Options is set.
int CompressionCode(int c) {
  switch (c) {
    case kTiffNone: return 0;
    case kTiffCcittRle: return 1;
    case kTiffGroup3: return 2;  // 3 for two-dimensional, set by the caller
    case kTiffGroup4: return 4;
    case kTiffLzw: return 5;
    case kTiffOldJpeg: return 6;
    case kTiffJpeg: return 7;
    case kTiffPackBits: return 8;
    case kTiffDeflate: return 9;
    case kTiffAdobeDeflate: return 10;
    default: return 11;
  }
}

// Photometric values 0 to 6 pass through unchanged and CIELab (8) becomes 7. Any other value keeps
// what params already held.
int PhotometricCode(int p, int current) {
  switch (p) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: return p;
    case kCIELab: return 7;
    default: return current;
  }
}

// Checks run in order, so a 32-bit float grey page is matched before the other grey rules. `bytes`
// is true for 1 to 8 bits except a lone 1-bit sample, because those are the rows the row decoder
// delivers one byte per sample. So 4-bit grey with one sample is rkGrey8, 1-bit grey with two
// samples is rkGreyAlpha8, and 16-bit RGB with one sample is rkRGB555.
TRowKind KindOf(const TPage& p) {
  const int ph = p.photometric, spp = p.spp, b = p.bits;
  const bool bytes = b >= 1 && b <= 8 && !(b == 1 && spp == 1);  // delivered one byte per sample
  switch (ph) {
    case kWhiteIsZero:
    case kBlackIsZero:
      if (spp == 1 && b == 32 && p.sampleFormat == 3) return rkFloat;
      if (spp == 1 && b == 1) return rkBilevel;
      if (spp == 1 && b == 12) return rkGrey12;
      if (b == 16) return rkGrey16;
      if (bytes) return spp >= 2 ? rkGreyAlpha8 : rkGrey8;
      return rkNone;
    case kPalette:
      if (b == 1 && spp == 1) return rkPalette1;
      if (bytes && spp == 2) return rkPaletteAlpha8;
      if (bytes && spp == 1) return rkPalette8;
      return rkNone;
    case kRGB:
      if (b == 16 && spp == 1) return rkRGB555;
      if (b == 16 && spp >= 3) return rkRGB16;
      if (bytes && spp >= 3) return rkRGB8;
      return rkNone;
    case kSeparated:
      if (bytes && spp >= 4) return rkCMYK8;
      if (b == 16 && spp >= 4) return rkCMYK16;
      return rkNone;
    case kYCbCr:
      return b == 8 && spp == 3 ? rkYCbCr : rkNone;
    case kCIELab:
      return b == 8 && spp >= 3 ? rkLab8 : rkNone;
    default:
      return rkNone;
  }
}

// native comes from params.NativePixelFormat. Byte kinds keep an 8-bit or CMYK target only when
// the file's samples really are 8 bits, since scaled narrower samples are delivered as 0..255 and
// go to 24-bit RGB. Bilevel always stays 1-bit and float always loads as ie32f; IETiffReadStream
// converts the float bitmap afterwards when native formats are off.
TIEPixelFormat FormatOf(const TPage& p, TRowKind kind, bool native) {
  switch (kind) {
    case rkBilevel: return ie1g;
    case rkPalette8: return native && p.bits == 8 ? ie8p : ie24RGB;
    case rkGrey8: return native && p.bits == 8 ? ie8g : ie24RGB;
    case rkGrey12: case rkGrey16: return native ? ie16g : ie24RGB;
    case rkFloat: return ie32f;
    case rkCMYK8: return native && p.bits == 8 ? ieCMYK : ie24RGB;
    case rkCMYK16: return native && p.spp == 4 ? ieCMYK : ie24RGB;
    case rkRGB16: return native && p.spp == 3 ? ieRGB48 : ie24RGB;
    default: return ie24RGB;
  }
}

// ---------------------------------------------------------------------------
// Reading the page's tags.

// Reads the tags of the loaded directory. False when the page is refused.
bool ReadTags(TIETIFFIFDReader& r, TPage& p) {
  // Kept so Convert and the row decoder read 16- and 32-bit samples in the file's byte order.
  p.little = r.LittleEndian();
  // A missing width or length reads as 0, and IETiffReadStream later refuses such a page.
  const int64_t w = r.ReadInteger(kTagImageWidth, 0, 0), h = r.ReadInteger(kTagImageLength, 0, 0);
  p.width = ClampInt(w, -1, IELimits::kMaxDimension + 1);
  p.height = ClampInt(h, -1, IELimits::kMaxDimension + 1);
  p.spp = ClampInt(r.ReadInteger(kTagSamplesPerPixel, 0, 1), 0, 0xFFFF);
  // Every sample must have the same depth, or the page is refused. Without the tag, bits stays at
  // 1.
  if (r.HasTag(kTagBitsPerSample)) {
    const std::vector<int64_t> bits = r.ReadArray(kTagBitsPerSample);
    if (bits.empty()) return false;
    for (int64_t b : bits)
      if (b != bits[0]) return false;
    p.bits = ClampInt(bits[0], 0, 0xFFFF);
  }
  p.compression = ClampInt(r.ReadInteger(kTagCompression, 0, 1), 0, 0xFFFF);
  // Defaults to RGB; photometricGiven records whether the tag was really there, since the default
  // cannot tell.
  p.photometric = ClampInt(r.ReadInteger(kTagPhotometric, 0, kRGB), 0, 0xFFFF);
  const bool photometricGiven = r.HasTag(kTagPhotometric);
  // Only the value 2 means reversed bit order; anything else counts as 1.
  p.fillOrder = r.ReadInteger(kTagFillOrder, 0, 1) == 2 ? 2 : 1;
  p.orientation = ClampInt(r.ReadInteger(kTagOrientation, 0, 1), 0, 0xFFFF);
  // The default is the height. Zero, negative or oversized values such as 4294967295 also become
  // the height, giving a single strip.
  p.rowsPerStrip = r.ReadInteger(kTagRowsPerStrip, 0, p.height);
  if (p.rowsPerStrip <= 0 || p.rowsPerStrip > p.height) p.rowsPerStrip = p.height;
  p.planar = ClampInt(r.ReadInteger(kTagPlanarConfig, 0, 1), 0, 0xFFFF);
  p.t4 = static_cast<uint32_t>(r.ReadInteger(kTagT4Options, 0, 0));
  p.t6 = static_cast<uint32_t>(r.ReadInteger(kTagT6Options, 0, 0));
  p.predictor = ClampInt(r.ReadInteger(kTagPredictor, 0, 1), 0, 0xFFFF);
  p.sampleFormat = ClampInt(r.ReadInteger(kTagSampleFormat, 0, 1), 0, 0xFFFF);
  // tiled is set if either tag exists; a zero or missing size is caught in IETiffReadStream.
  p.tiled = r.HasTag(kTagTileWidth) || r.HasTag(kTagTileLength);
  p.tileWidth = r.ReadInteger(kTagTileWidth, 0, 0);
  p.tileLength = r.ReadInteger(kTagTileLength, 0, 0);
  p.software = r.ReadString(kTagSoftware);

  // Value 1 means associated (premultiplied) alpha and 2 unassociated alpha; Convert treats those
  // two as mask sources.
  if (const TIETIFFEntry* e = r.FindEntry(kTagExtraSamples)) {
    p.extraCount = static_cast<int64_t>(std::min<uint64_t>(e->Count, 0xFFFF));
    for (int i = 0; i < kMaxExtraSamples && i < p.extraCount; ++i)
      p.extra[i] = ClampInt(r.ReadInteger(kTagExtraSamples, i, 0), 0, 0xFFFF);
  }
  // Horizontal factor at index 0 and vertical at index 1, both 2 when the tag is missing.
  int64_t h2 = r.ReadInteger(kTagYCbCrSubSampling, 0, 2), v2 = r.ReadInteger(kTagYCbCrSubSampling, 1, 2);
  p.ycbcrH = h2 == 0 ? 2 : ClampInt(h2, 0, 0xFFFF);
  p.ycbcrV = v2 == 0 ? 2 : ClampInt(v2, 0, 0xFFFF);

  // All offsets and counts are relative to base, where the file's header starts in the stream.
  p.stripOffsets = r.ReadArray(kTagStripOffsets);
  p.hasStripCounts = r.HasTag(kTagStripByteCounts);
  p.stripCounts = r.ReadArray(kTagStripByteCounts);
  p.tileOffsets = r.ReadArray(kTagTileOffsets);
  p.tileCounts = r.ReadArray(kTagTileByteCounts);
  p.jpegTables = r.ReadBytes(kTagJpegTables);
  p.jpegProc = r.ReadInteger(kTagJpegProc, 0, 0);
  p.hasJpegIF = r.HasTag(kTagJpegIF);
  p.jpegIF = r.ReadInteger(kTagJpegIF, 0, 0);
  p.jpegIFLength = r.ReadInteger(kTagJpegIFLength, 0, 0);
  // Reads seven entries by index with 0 as the default, so each of jpegQ, jpegDC and jpegAC always
  // holds seven values. OldJpegHeaders relies on that when it indexes the first four without a
  // size check.
  for (int k = 0; k < 7; ++k) {
    p.jpegQ.push_back(r.ReadInteger(kTagJpegQTables, k, 0));
    p.jpegDC.push_back(r.ReadInteger(kTagJpegDCTables, k, 0));
    p.jpegAC.push_back(r.ReadInteger(kTagJpegACTables, k, 0));
  }

  // One-bit pages that do not say black or white. The fax compressions
  // code white runs; everything else is taken as black on zero.
  if (p.spp == 1 && p.bits == 1 && p.photometric != kWhiteIsZero && p.photometric != kBlackIsZero &&
      p.photometric != kPalette)
    p.photometric = p.compression >= kTiffNone && p.compression <= kTiffGroup4 ? kWhiteIsZero : kBlackIsZero;
  // Grey files that forgot the tag.
  if (!photometricGiven && p.spp <= 2 && p.bits != 16 && p.bits != 1) p.photometric = kBlackIsZero;

  // ColorMap holds all reds, then all greens, then all blues, n values each; for 8 bits n is 256
  // and the map has 768 values.
  if (p.photometric == kPalette && p.bits >= 1 && p.bits <= 8) {
    const std::vector<int64_t> map = r.ReadArray(kTagColorMap);
    const size_t n = size_t(1) << p.bits;
    // If any entry exceeds 255 the map is taken as 16-bit and its high byte is used, so 65535
    // becomes 255. Maps written with 0..255 values are kept as they are.
    bool wide = false;
    for (int64_t v : map)
      if (v > 255) wide = true;
    auto value = [&](size_t i) -> uint8_t {
      // Entries missing from a short map read as 0.
      if (i >= map.size()) return 0;
      const int64_t v = map[i];
      return static_cast<uint8_t>(wide ? (v >> 8) & 0xFF : v & 0xFF);
    };
    p.colorMap.resize(n);
    // The third block of the map is passed first and the first block last, following TRGB's field
    // order.
    for (size_t i = 0; i < n; ++i) p.colorMap[i] = TRGB{value(2 * n + i), value(n + i), value(i)};
  }
  return true;
}

// Fills the fields of the parameter record that come from the page's tags.
void FillParams(TIETIFFIFDReader& r, const TPage& p, TIOParams& params) {
  // Width and height are stored as read, with negatives shown as 0.
  params.BitsPerSample = p.bits;
  params.SamplesPerPixel = p.spp;
  params.Width = params.OriginalWidth = std::max(p.width, 0);
  params.Height = params.OriginalHeight = std::max(p.height, 0);

  // Unit 3 means per centimetre; the factor 2.54 turns it into per inch, so 118.11 per cm becomes
  // 300 dpi. Other units are taken as inches.
  const int64_t unit = r.ReadInteger(kTagResolutionUnit, 0, 2);
  const double factor = unit == 3 ? 2.54 : 1.0;
  const double xres = r.ReadReal(kTagXResolution, 0, 300.0) * factor;
  const double yres = r.ReadReal(kTagYResolution, 0, 300.0) * factor;
  // A result that is not finite, out of range or rounds to 0 gives 300 dpi.
  int32_t dpiX = RoundToInt(xres, 300), dpiY = RoundToInt(yres, 300);
  params.SetDpiX(dpiX == 0 ? 300 : dpiX);
  params.SetDpiY(dpiY == 0 ? 300 : dpiY);
  // The setters stored the rounded values; keep the exact ones.
  if (std::isfinite(xres) && dpiX != 0) params.ExifXResolution = xres;
  // Only kept when the rounded value was usable, so a zero or non-finite resolution never reaches
  // the EXIF fields.
  if (std::isfinite(yres) && dpiY != 0) params.ExifYResolution = yres;
  params.TiffResolutionUnit = ClampInt(unit, INT32_MIN, INT32_MAX);
  // Positions use the same unit factor and are truncated toward zero, with 0 for non-finite
  // values.
  params.TiffXPos = TruncToInt(r.ReadReal(kTagXPosition, 0, 0.0) * factor);
  params.TiffYPos = TruncToInt(r.ReadReal(kTagYPosition, 0, 0.0) * factor);

  params.ColorMap = p.colorMap;
  int code = CompressionCode(p.compression);
  // Bit 0 of T4Options marks two-dimensional Group 3 coding, which is reported as code 3.
  if (code == 2 && (p.t4 & 1)) code = 3;
  params.TiffCompression = code;
  params.TiffPhotometric = PhotometricCode(p.photometric, params.TiffPhotometric);
  params.TiffPlanarConfig = p.planar;
  params.TiffOrientation = p.orientation;
  params.TiffFillOrder = p.fillOrder;
  params.TiffLittleEndian = r.LittleEndian();
  params.TiffBig = r.BigTiff();
  params.TiffNewSubfileType = ClampInt(r.ReadInteger(kTagNewSubfileType, 0, 0), INT32_MIN, INT32_MAX);
  params.TiffDocumentName = r.ReadString(kTagDocumentName);
  params.TiffImageDescription = r.ReadString(kTagImageDescription);
  params.TiffPageName = r.ReadString(kTagPageName);
  params.TiffPageNumber = {ClampInt(r.ReadInteger(kTagPageNumber, 0, 0), INT32_MIN, INT32_MAX),
                           ClampInt(r.ReadInteger(kTagPageNumber, 1, 0), INT32_MIN, INT32_MAX)};
  params.ExifMake = r.ReadString(kTagMake);
  params.ExifModel = r.ReadString(kTagModel);
  params.ExifDateTime = r.ReadString(kTagDateTime);
  params.ExifSoftware = p.software;
  params.ExifArtist = r.ReadString(kTagArtist);

  // The ICC profile is read even when metadata reading is off; IETiffReadStream attaches it to the
  // bitmap at the end.
  params.InputICCProfile = r.ReadBytes(kTagIccProfile);
  if (params.ReadMetadata) {
    params.IptcData = r.ReadBytes(kTagIptc);
    const std::vector<uint8_t> xmp = r.ReadBytes(kTagXmp);
    params.XmpData.assign(xmp.begin(), xmp.end());
    params.Annotations = r.ReadBytes(kTagAnnotations);
    params.TiffImageResources = r.ReadBytes(kTagImageResources);
    params.TiffImageSourceData = r.ReadBytes(kTagImageSourceData);
  }
}

// The EXIF directory and its interoperability directory. Loads other
// directories into r, so it comes after everything else is read.
void ReadExif(TIETIFFIFDReader& r, TIOParams& params) {
  // Loading the EXIF directory replaces the page's directory in r, so every page tag must already
  // be read. IETiffReadStream calls this right after FillParams for that reason.
  const int64_t exif = r.ReadInteger(kTagExifIFD, 0, 0);
  if (exif <= 0 || !r.LoadDirectoryAt(static_cast<uint64_t>(exif))) return;
  params.ExifHasExifData = true;
  const int64_t interop = r.ReadInteger(kTagInteropIFD, 0, 0);
  // An interop offset equal to the EXIF offset is skipped rather than loading the same directory
  // again.
  if (interop > 0 && static_cast<uint64_t>(interop) != static_cast<uint64_t>(exif) &&
      r.LoadDirectoryAt(static_cast<uint64_t>(interop)))
    params.ExifInteropIndex = r.ReadString(kTagInteropIndex);
}

// ---------------------------------------------------------------------------
// Orientation.

void OrientedPosition(int o, int w, int h, int x, int y, int& tx, int& ty) {
  // Maps pixel (x, y) of a w x h source to its place in the turned picture; values 5 to 8 swap the
  // axes, so the target is h wide and w tall. Example: o = 6, w = 4, h = 2 sends (0, 0) to (1, 0).
  // o = 8 sends (0, 0) to (0, 3).
  tx = x, ty = y;
  switch (o) {
    case 2: tx = w - 1 - x; break;
    case 3: tx = w - 1 - x, ty = h - 1 - y; break;
    case 4: ty = h - 1 - y; break;
    case 5: tx = y, ty = x; break;
    case 6: tx = h - 1 - y, ty = x; break;
    case 7: tx = h - 1 - y, ty = w - 1 - x; break;
    case 8: tx = y, ty = w - 1 - x; break;
    default: break;
  }
}

// The byte formats go through the JPEG reader's step; one-bit pages and the
// mask are turned here.
void Orient(TIEBitmap& bitmap, std::unique_ptr<TIEMask>& mask, int o) {
  // Values outside 2..8 leave everything untouched.
  if (o < 2 || o > 8 || bitmap.IsEmpty()) return;
  const int w = bitmap.Width(), h = bitmap.Height();
  const bool quarter = o >= 5;
  const int nw = quarter ? h : w, nh = quarter ? w : h;
  // The mask is turned only when it matches the bitmap's size, one byte at a time through
  // OrientedPosition.
  if (mask && mask->Width() == w && mask->Height() == h) {
    TIEMask turned(nw, nh, 8);
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = mask->Scanline(y);
      for (int x = 0; x < w; ++x) {
        int tx, ty;
        OrientedPosition(o, w, h, x, y, tx, ty);
        turned.Scanline(ty)[tx] = row[x];
      }
    }
    *mask = turned;
  }
  // Byte formats are turned by IEApplyExifOrientation; only 1-bit pages take the bit-by-bit path
  // below.
  if (bitmap.PixelFormat() != ie1g) {
    IEApplyExifOrientation(bitmap, o);
    return;
  }
  // The new 1-bit bitmap keeps the old one's location.
  TIEBitmap turned;
  turned.SetLocation(bitmap.Location());
  if (!turned.Allocate(nw, nh, ie1g)) return;
  std::vector<uint8_t> row;
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = bitmap.Scanline(y);
    // Each source row is copied out first, then only its set bits are OR-ed into their turned
    // places.
    row.assign(src, src + (w + 7) / 8);
    for (int x = 0; x < w; ++x) {
      if (!(row[x >> 3] & (0x80 >> (x & 7)))) continue;
      int tx, ty;
      OrientedPosition(o, w, h, x, y, tx, ty);
      turned.Scanline(ty)[tx >> 3] |= static_cast<uint8_t>(0x80 >> (tx & 7));
    }
  }
  // The profile is copied out before Assign and put back after it.
  std::vector<uint8_t> icc = bitmap.InputICCProfile();
  bitmap.Assign(&turned);
  bitmap.InputICCProfile() = std::move(icc);
}

// ---------------------------------------------------------------------------
// Colour.

struct TYCbCrTables {
  // Fixed-point tables scaled by 65536 that hold each chroma byte's share of red, green and blue.
  // Example: Cr = 255 gives c = 127 and crR = lround(1.402 * 127 * 65536) = 11668947; with Y = 100
  // that gives red (6586368 + 11668947) >> 16 = 278, clamped to 255.
  int crR[256], cbB[256], crG[256], cbG[256];
  TYCbCrTables() {
    // ITU-R BT.601 coefficients and the full-range reference of TIFF's defaults.
    for (int i = 0; i < 256; ++i) {
      const int c = i - 128;
      crR[i] = static_cast<int>(std::lround(1.402 * c * 65536));
      cbB[i] = static_cast<int>(std::lround(1.772 * c * 65536));
      crG[i] = static_cast<int>(std::lround(-0.714136 * c * 65536));
      cbG[i] = static_cast<int>(std::lround(-0.344136 * c * 65536));
    }
  }
};
const TYCbCrTables& YCbCr() {
  // A function-local static is built once, on first use, and C++ makes that first initialisation
  // thread-safe.
  static const TYCbCrTables t;
  return t;
}

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

inline void YCbCrToBGR(int y, int cb, int cr, uint8_t* o) {
  const TYCbCrTables& t = YCbCr();
  // Adding 32768 before the >> 16 shift rounds to the nearest level instead of down.
  const int y16 = (y << 16) + 32768;
  o[0] = Clamp255((y16 + t.cbB[cb]) >> 16);
  o[1] = Clamp255((y16 + t.cbG[cb] + t.crG[cr]) >> 16);
  o[2] = Clamp255((y16 + t.crR[cr]) >> 16);
}

// Premultiplied colour back to straight colour.
inline uint8_t Unassociate(uint8_t c, uint8_t a) {
  // Full alpha returns the colour unchanged. Zero alpha gives 255 for any nonzero colour and 0
  // otherwise. Other cases divide and clamp: c = 64 with a = 128 gives 16320 / 128 = 127.
  if (a == 255) return c;
  const int v = a == 0 ? (c ? 255 : 0) : c * 255 / a;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// Red, green, blue to blue, green, red between buffers that never overlap,
// so the compiler is free to vectorise: this runs once per pixel of every
// RGB page.
void RGBToBGR(const uint8_t* __restrict s, uint8_t* __restrict d, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    d[3 * i] = s[3 * i + 2];
    d[3 * i + 1] = s[3 * i + 1];
    d[3 * i + 2] = s[3 * i];
  }
}

// ---------------------------------------------------------------------------
// Decoding into the bitmap.

class TPageDecoder {
public:
  // Every reference is held for the decoder's lifetime, so the page, stream, bitmap, progress
  // record and params must outlive it.
  TPageDecoder(TPage& p, TIEStream& stream, int64_t base, TIEBitmap& bitmap, TIEMask* mask,
               TProgressRecord& progress, TIOParams& params, TRowKind kind)
      : p_(p), stream_(stream), base_(base), bitmap_(bitmap), mask_(mask), progress_(progress),
        params_(params), kind_(kind) {
    streamSize_ = stream_.Size();
    const int64_t fileBytes = std::max<int64_t>(streamSize_ - base_, 0);
    // Bytes read may reach four times the file plus 64 MiB; a 10 MB file allows 40 MB plus 64 MiB.
    // A file too large for the product to fit in int64 gets no limit.
    budget_ = fileBytes > (INT64_MAX - kReadBudgetSlack) / 4 ? INT64_MAX : fileBytes * 4 + kReadBudgetSlack;
    format_ = bitmap.PixelFormat();
    // Whole bytes per pixel of the target format, 0 for 1-bit; Run uses at least 1 when it sizes
    // its buffers.
    pixelBytes_ = IEBitsPerPixel(format_) / 8;
    // Convert uses this only for rkBilevel rows, flipping every bit of a row when it is set.
    invertBilevel_ = (p.photometric == kWhiteIsZero && !IETiffIsCcitt(p.compression)) ||
                     (p.photometric == kBlackIsZero && IETiffIsCcitt(p.compression));
    // JPEG strips do their own chroma subsampling, so only other compressions with a factor other
    // than 1 need the unit layout Convert unpacks.
    subsampled_ = kind == rkYCbCr && p.compression != kTiffJpeg && (p.ycbcrH != 1 || p.ycbcrV != 1);
  }

  // Decodes the whole page, or the one tile asked for. False: the page
  // fails (abort flag set by the caller).
  bool Run(int64_t tileIndex);

private:
  TIETiffRowFormat RowFormat(int samples) const;
  bool Strips();
  bool PlanarStrips();
  bool Tiles(int64_t tileIndex);
  bool PlanarBlock(const std::vector<int64_t>& offsets, const std::vector<int64_t>& counts, int64_t first,
                   int64_t stride, int64_t x, int64_t y, int64_t w, int64_t rows);
  // Decodes rows rows of width w whose top left lands at (x, y).
  bool Block(int64_t offset, int64_t count, int64_t x, int64_t y, int64_t w, int64_t rows);
  bool JpegBlock(const std::vector<uint8_t>& data, int64_t x, int64_t y, int64_t w, int64_t rows);
  std::vector<uint8_t> ReadBlock(int64_t offset, int64_t count, int64_t limit);
  void Place(const uint8_t* src, int64_t x, int64_t y, int64_t w, int subRow);
  void Convert(const uint8_t* src, int64_t w, uint8_t* dst, uint8_t* m, int subRow);
  void Blit(const uint8_t* conv, const uint8_t* mrow, int64_t x, int64_t y, int64_t visible);
  void Progress(int64_t rows);

  TPage& p_;
  TIEStream& stream_;
  int64_t base_;
  TIEBitmap& bitmap_;
  TIEMask* mask_;
  TProgressRecord& progress_;
  TIOParams& params_;
  TRowKind kind_;
  TIEPixelFormat format_ = ie24RGB;
  int pixelBytes_ = 3;
  int64_t streamSize_ = 0;
  int64_t budget_ = 0;
  bool invertBilevel_ = false;
  bool subsampled_ = false;
  std::vector<uint8_t> conv_, maskRow_, chunky_;
  int64_t rowsDone_ = 0, rowsTotal_ = 1;
  int lastPercent_ = -1;
};

// Builds the row decoder's settings shared by chunky and planar blocks; callers set Width and, for
// subsampled data, PackedRowBytes.
TIETiffRowFormat TPageDecoder::RowFormat(int samples) const {
  TIETiffRowFormat f;
  f.Compression = p_.compression;
  f.BitsPerSample = p_.bits;
  f.SamplesPerPixel = samples;
  f.SampleFormat = p_.sampleFormat;
  // Palette samples must stay indices into the colour map; all other narrow samples are scaled, so
  // a 4-bit value of 15 becomes 255.
  f.ScaleToBytes = p_.photometric != kPalette;
  f.FillOrder = p_.fillOrder;
  f.T4Options = p_.t4;
  // Subsampled YCbCr rows are decoded with no predictor at all.
  f.Predictor = subsampled_ ? 1 : p_.predictor;
  f.LittleEndian = p_.little;
  // The decoder given in params wins over the global setting.
  f.LzwDecoder = params_.TiffLzwDecoder ? params_.TiffLzwDecoder : IEGlobalSettings().TiffLzwDecoder;
  return f;
}

// rowsDone_ is capped at rowsTotal_ (at least 1) before the percentage, and a report goes out only
// when the whole percent changes, so there are at most 101 calls.
void TPageDecoder::Progress(int64_t rows) {
  rowsDone_ += rows;
  if (!progress_.fnet) return;
  const int percent = static_cast<int>(std::min<int64_t>(rowsDone_, rowsTotal_) * 100 / rowsTotal_);
  if (percent != lastPercent_) {
    lastPercent_ = percent;
    progress_.Report(percent);
  }
}

// offset is relative to base. A count of 0 or less reads to the end of the file. The read is
// clipped to the file, to limit and to the remaining budget, and the budget is charged with the
// bytes asked for even when Read returns fewer. The result is empty when the offset lies outside
// the file or nothing remains.
std::vector<uint8_t> TPageDecoder::ReadBlock(int64_t offset, int64_t count, int64_t limit) {
  std::vector<uint8_t> data;
  if (offset < 0 || offset > streamSize_ - base_) return data;
  const int64_t at = base_ + offset;
  int64_t n = count <= 0 ? streamSize_ - at : std::min(count, streamSize_ - at);
  n = std::min({n, limit, budget_});
  if (n <= 0) return data;
  budget_ -= n;
  data.resize(static_cast<size_t>(n));
  stream_.SetPosition(at);
  const int64_t got = stream_.Read(data.data(), n);
  data.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  return data;
}

// One converted row of w pixels into dst (the target format) and m (w mask
// bytes, or null).
void TPageDecoder::Convert(const uint8_t* s, int64_t w, uint8_t* d, uint8_t* m, int subRow) {
  const int spp = p_.spp;
  const std::vector<TRGB>& map = p_.colorMap;
  auto colour = [&](int index, uint8_t* o) {
    // Indices past the end of the map give a zeroed colour.
    const TRGB c = static_cast<size_t>(index) < map.size() ? map[static_cast<size_t>(index)] : TRGB{};
    o[0] = c.b, o[1] = c.g, o[2] = c.r;
  };
  const bool le = p_.little;
  // One 16-bit sample in the file's byte order.
  auto word = [&](const uint8_t* q) -> int { return le ? q[0] | (q[1] << 8) : (q[0] << 8) | q[1]; };
  // Index of the high byte inside a 16-bit sample, used wherever only 8 bits are kept: 1 for
  // little-endian files and 0 for big-endian ones.
  const int hi = le ? 1 : 0;  // high byte of a 16-bit sample
  const bool whiteIsZero = p_.photometric == kWhiteIsZero;

  switch (kind_) {
    case rkBilevel: {
      // Rows stay packed at one bit per pixel, so whole bytes are copied; bits past w in the last
      // byte come along and are not visible.
      const int64_t n = (w + 7) / 8;
      if (invertBilevel_)
        for (int64_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(~s[i]);
      else
        std::memcpy(d, s, static_cast<size_t>(n));
      break;
    }
    case rkPalette1:
      for (int64_t x = 0; x < w; ++x) {
        // Bits are taken most significant first: x = 10 reads bit 5 of byte 1.
        const int bit = (s[x >> 3] >> (7 - (x & 7))) & 1;
        if (format_ == ie8p) d[x] = static_cast<uint8_t>(bit);
        else colour(bit, d + 3 * x);
      }
      break;
    case rkFloat:
      std::memcpy(d, s, static_cast<size_t>(w * 4));
      // Each 4-byte float of a big-endian file is reversed into little-endian order.
      if (!le)
        for (int64_t i = 0; i < w; ++i) std::reverse(d + 4 * i, d + 4 * i + 4);
      break;
    case rkCMYK8:
    case rkCMYK16: {
      // 16-bit inks keep only their high byte through off. Each ink is stored as 255 minus the
      // file value, both for the ieCMYK target and before IECMYKToRGB.
      const int step = kind_ == rkCMYK16 ? 2 : 1;
      const int off = kind_ == rkCMYK16 ? hi : 0;
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t* q = s + x * spp * step;
        const uint8_t c = 255 - q[off], mg = 255 - q[step + off], y = 255 - q[2 * step + off],
                      k = 255 - q[3 * step + off];
        if (format_ == ieCMYK) {
          uint8_t* o = d + 4 * x;
          o[0] = c, o[1] = mg, o[2] = y, o[3] = k;
        } else {
          const TRGB rgb = IECMYKToRGB(c, mg, y, k);
          d[3 * x] = rgb.b, d[3 * x + 1] = rgb.g, d[3 * x + 2] = rgb.r;
        }
        // A fifth sample, read the same way, becomes the mask value.
        if (m && spp > 4) m[x] = q[4 * step + off];
      }
      break;
    }
    case rkLab8:
      // With exactly three samples the whole row converts in one call; with extra samples each
      // pixel converts on its own, stepping spp bytes.
      if (spp == 3) {
        IECIELabRowToBGR(s, d, w);
      } else {
        for (int64_t x = 0; x < w; ++x) IECIELabRowToBGR(s + x * spp, d + 3 * x, 1);
      }
      break;
    case rkYCbCr:
      if (!subsampled_) {
        for (int64_t x = 0; x < w; ++x) YCbCrToBGR(s[3 * x], s[3 * x + 1], s[3 * x + 2], d + 3 * x);
      } else {
        // Units of H x V luma samples, then Cb and Cr, covering H x V pixels.
        const int H = p_.ycbcrH, V = p_.ycbcrV, unit = H * V + 2;
        // With H = 2 and V = 2 each unit is six bytes: four luma values in two lines of two, then
        // Cb and Cr. Pixel x = 3 on subRow 1 reads unit 1 at s + 6, takes luma u[1 * 2 + 1] =
        // u[3], and uses chroma u[4] and u[5].
        for (int64_t x = 0; x < w; ++x) {
          const uint8_t* u = s + (x / H) * unit;
          YCbCrToBGR(u[subRow * H + x % H], u[H * V], u[H * V + 1], d + 3 * x);
        }
      }
      break;
    case rkGrey12:
      // Two pixels share three bytes: for bytes AB CD EF, pixel 0 is 0xABC and pixel 1 is 0xDEF.
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t* q = s + (x / 2) * 3;
        int v = x & 1 ? ((q[1] & 15) << 8) | q[2] : (q[0] << 4) | (q[1] >> 4);
        if (whiteIsZero) v = 4095 - v;
        if (format_ == ie16g) {
          // 16-bit grey takes the 12-bit value times 16, so 4095 becomes 65520, stored low byte
          // first. The 24-bit path keeps the top 8 bits.
          const int v16 = v << 4;
          d[2 * x] = static_cast<uint8_t>(v16), d[2 * x + 1] = static_cast<uint8_t>(v16 >> 8);
        } else {
          d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = static_cast<uint8_t>(v >> 4);
        }
      }
      break;
    case rkGrey16: {
      // An old scanner program wrote 12-bit values into 16-bit samples.
      const bool twelve = p_.software.compare(0, 15, "Look@Molli v1.1") == 0;
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t* q = s + x * spp * 2;
        int v = word(q);
        // Signed samples are shifted into unsigned order: -32768 (0x8000) becomes 0 and 0 becomes
        // 0x8000.
        if (p_.sampleFormat == 2) v = (v - 0x8000) & 0xFFFF;
        if (whiteIsZero) v = 0xFFFF - v;
        if (format_ == ie16g) {
          d[2 * x] = static_cast<uint8_t>(v), d[2 * x + 1] = static_cast<uint8_t>(v >> 8);
        } else {
          // For the twelve-bit writer the value is divided by 16 and capped, so 4095 maps to 255.
          // Other files keep the high byte.
          const int g = twelve ? std::min(v >> 4, 255) : v >> 8;
          d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = static_cast<uint8_t>(g);
        }
        // The high byte of the second sample becomes the mask.
        if (m && spp >= 2) m[x] = q[2 + hi];
      }
      break;
    }
    case rkGreyAlpha8: {
      // Premultiplied grey is divided back by the alpha, and only when a mask is wanted; samples
      // past the second are ignored.
      const bool associated = p_.extraCount > 0 && p_.extra[0] == 1;
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t* q = s + x * spp;
        uint8_t g = whiteIsZero ? 255 - q[0] : q[0];
        if (m) {
          m[x] = q[1];
          if (associated) g = Unassociate(g, q[1]);
        }
        if (format_ == ie8g) d[x] = g;
        else d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = g;
      }
      break;
    }
    case rkGrey8:
      if (format_ == ie8g) {
        // WhiteIsZero pages are inverted so that 0 is black in the bitmap.
        if (whiteIsZero)
          for (int64_t x = 0; x < w; ++x) d[x] = 255 - s[x];
        else
          std::memcpy(d, s, static_cast<size_t>(w));
      } else {
        for (int64_t x = 0; x < w; ++x) {
          const uint8_t g = whiteIsZero ? 255 - s[x] : s[x];
          d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = g;
        }
      }
      break;
    case rkPaletteAlpha8:
      // Two bytes per pixel: the index into the colour map, then the mask value.
      for (int64_t x = 0; x < w; ++x) {
        colour(s[2 * x], d + 3 * x);
        if (m) m[x] = s[2 * x + 1];
      }
      break;
    case rkPalette8:
      if (format_ == ie8p) std::memcpy(d, s, static_cast<size_t>(w));
      else
        for (int64_t x = 0; x < w; ++x) colour(s[x], d + 3 * x);
      break;
    case rkRGB555:
      for (int64_t x = 0; x < w; ++x) {
        // Always read low byte first, whatever the file's byte order. The lowest five bits land in
        // d[0] and each field is multiplied by 8, so 31 becomes 248.
        const int v = s[2 * x] | (s[2 * x + 1] << 8);
        d[3 * x] = static_cast<uint8_t>((v & 31) * 8);
        d[3 * x + 1] = static_cast<uint8_t>(((v >> 5) & 31) * 8);
        d[3 * x + 2] = static_cast<uint8_t>(((v >> 10) & 31) * 8);
      }
      break;
    case rkRGB16:
    case rkRGB8: {
      const bool wide = kind_ == rkRGB16;
      const int step = wide ? 2 : 1;
      // With plain 8-bit RGB, no extra samples and no mask, the vectorisable swap does the whole
      // row.
      if (!wide && spp == 3 && !m) {
        RGBToBGR(s, d, w);
        break;
      }
      const int off = wide ? hi : 0;
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t* q = s + x * spp * step;
        int associated = -1;
        if (m) {
          // Extra samples of type 1 set the mask and remember the alpha for unassociating; type 2
          // sets the mask only. A later extra sample overwrites an earlier one. With neither type
          // the mask value is never written.
          for (int e = 0; e + 3 < spp && e < kMaxExtraSamples && e < p_.extraCount; ++e) {
            const uint8_t a = q[(3 + e) * step + off];
            if (p_.extra[e] == 1) m[x] = a, associated = a;
            else if (p_.extra[e] == 2) m[x] = a;
          }
        }
        // 48-bit output keeps full 16-bit values rewritten low byte first, and associated colour
        // is left premultiplied on this path.
        if (format_ == ieRGB48) {
          uint8_t* o = d + 6 * x;
          for (int c = 0; c < 3; ++c) {
            const int v = word(q + 2 * c);
            o[2 * c] = static_cast<uint8_t>(v), o[2 * c + 1] = static_cast<uint8_t>(v >> 8);
          }
          continue;
        }
        uint8_t r = q[off], g = q[step + off], b = q[2 * step + off];
        if (associated >= 0) {
          const uint8_t a = static_cast<uint8_t>(associated);
          r = Unassociate(r, a), g = Unassociate(g, a), b = Unassociate(b, a);
        }
        d[3 * x] = b, d[3 * x + 1] = g, d[3 * x + 2] = r;
      }
      break;
    }
    case rkNone:
      break;
  }
}

// Copies visible pixels of a converted row of the strip or tile to column x.
void TPageDecoder::Blit(const uint8_t* conv, const uint8_t* mrow, int64_t x, int64_t y, int64_t visible) {
  // y and x are page coordinates, already checked by Place to lie inside the bitmap.
  uint8_t* row = bitmap_.Scanline(static_cast<int>(y));
  if (format_ == ie1g) {
    // 1-bit pixels go bit by bit, since a tile can start in the middle of a byte: with x = 5,
    // source bit 0 becomes bit 5 of target byte 0.
    for (int64_t i = 0; i < visible; ++i) {
      const int64_t tx = x + i;
      const uint8_t bit = static_cast<uint8_t>(0x80 >> (tx & 7));
      if (conv[i >> 3] & (0x80 >> (i & 7))) row[tx >> 3] |= bit;
      else row[tx >> 3] &= static_cast<uint8_t>(~bit);
    }
  } else {
    std::memcpy(row + x * pixelBytes_, conv, static_cast<size_t>(visible * pixelBytes_));
  }
  if (mask_ && mrow) std::memcpy(mask_->Scanline(static_cast<int>(y)) + x, mrow, static_cast<size_t>(visible));
}

void TPageDecoder::Place(const uint8_t* src, int64_t x, int64_t y, int64_t w, int subRow) {
  const int64_t W = bitmap_.Width(), H = bitmap_.Height();
  // Rows below the bitmap and blocks starting at or past its right edge are dropped; a tile
  // overhanging the right edge is clipped to visible pixels.
  if (y < 0 || y >= H || x >= W) return;
  const int64_t visible = std::min(w, W - x);
  if (x == 0 && w == W) {
    // The common case: straight into the bitmap's own row.
    Convert(src, w, bitmap_.Scanline(static_cast<int>(y)), mask_ ? mask_->Scanline(static_cast<int>(y)) : nullptr,
            subRow);
    return;
  }
  // Narrower blocks convert into the scratch rows sized by Run, then Blit copies the visible part.
  Convert(src, w, conv_.data(), mask_ ? maskRow_.data() : nullptr, subRow);
  Blit(conv_.data(), mask_ ? maskRow_.data() : nullptr, x, y, visible);
}

bool TPageDecoder::Block(int64_t offset, int64_t count, int64_t x, int64_t y, int64_t w, int64_t rows) {
  // Rows of an edge strip or tile that fall below the page are decoded only as far as the last
  // visible unit.
  const int64_t H = bitmap_.Height();
  const int64_t visibleRows = std::min(rows, H - y);
  if (visibleRows <= 0) return true;
  const int V = subsampled_ ? p_.ycbcrV : 1;
  // A subsampled unit covers V rows, so rows = 15 with V = 2 gives 8 units, and the last unit
  // places only one row.
  const int64_t units = (rows + V - 1) / V, visibleUnits = (visibleRows + V - 1) / V;

  // New-style JPEG strips go to the JPEG reader whole, bounded only by the file size and the
  // budget.
  if (p_.compression == kTiffJpeg) {
    // The shared tables are parsed again for every strip: they count too.
    const int64_t tables = static_cast<int64_t>(p_.jpegTables.size());
    if (budget_ < tables) return false;
    budget_ -= tables;
    std::vector<uint8_t> data = ReadBlock(offset, count, streamSize_);
    return JpegBlock(data, x, y, w, rows);
  }
  TIETiffRowFormat f = RowFormat(p_.spp);
  f.Width = static_cast<int32_t>(w);
  if (subsampled_) {
    const int64_t H2 = p_.ycbcrH;
    // A stored unit row holds ceil(w / H) units of H * V + 2 bytes: w = 100, H = 2, V = 2 gives 50
    // * 6 = 300 bytes.
    f.PackedRowBytes = (w + H2 - 1) / H2 * (H2 * V + 2);
  }
  TIETiffRowDecoder dec(f);
  if (!dec.Valid()) return false;

  if (p_.compression == kTiffNone) {
    // Straight from the file, one row at a time; rows past its end are zeros.
    const int64_t at = offset >= 0 && offset <= streamSize_ - base_ ? base_ + offset : streamSize_;
    stream_.SetPosition(at);
    const int64_t rowBytes = dec.PackedRowBytes();
    for (int64_t u = 0; u < visibleUnits; ++u) {
      uint8_t* raw = dec.PackedBuffer();
      const int64_t got = std::max<int64_t>(stream_.Read(raw, rowBytes), 0);
      if (got < rowBytes) std::memset(raw + got, 0, static_cast<size_t>(rowBytes - got));
      const uint8_t* row = dec.Finish();
      // Every unit row is placed V times, with v choosing which luma line of the unit each output
      // row takes.
      for (int v = 0; v < V && u * V + v < visibleRows; ++v) Place(row, x, y + u * V + v, w, v);
    }
  } else {
    // Compressed data never needs more than a generous multiple of its rows.
    int64_t limit = INT64_MAX;
    int64_t raw = 0;
    // The cap is 64 times the packed size plus 1 MiB: 16 unit rows of 1000 bytes give 1,024,000 +
    // 1,048,576 = 2,072,576 bytes. If the product overflows, only the budget applies.
    if (IECheckedMul(dec.PackedRowBytes(), units, raw) && raw < INT64_MAX / 64 - (1 << 20))
      limit = raw * 64 + (1 << 20);
    std::vector<uint8_t> data = ReadBlock(offset, count, limit);
    // data must stay alive until EndStrip, which it does as a local of this block.
    dec.StartStrip(data.data(), static_cast<int64_t>(data.size()), units);
    for (int64_t u = 0; u < visibleUnits; ++u) {
      const uint8_t* row = dec.NextRow();
      // A null row means the LZW decoder found corrupt data, and the whole page fails.
      if (!row) return false;
      for (int v = 0; v < V && u * V + v < visibleRows; ++v) Place(row, x, y + u * V + v, w, v);
    }
    dec.EndStrip();
  }
  return true;
}

// The strip is decoded on its own into a temporary bitmap. Its rows are then clipped to the block
// width, the decoded size and the page, and copied in.
bool TPageDecoder::JpegBlock(const std::vector<uint8_t>& data, int64_t x, int64_t y, int64_t w, int64_t rows) {
  TIEMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
  TIEMemoryStream tables(p_.jpegTables.data(), static_cast<int64_t>(p_.jpegTables.size()));
  TIEJpegReadOptions options;
  options.Tables = p_.jpegTables.empty() ? nullptr : &tables;
  // Native output is asked for whenever the page's target is not 24-bit RGB, so the decoded format
  // can match format_ without a lossy conversion.
  options.NativeFormat = format_ != ie24RGB;
  options.ReadICC = false;
  options.ReadMetadata = false;
  // TIFF stores inks as they are; the reader's CMYK rule expects them inverted.
  options.InvertCMYK = p_.photometric == kSeparated;
  // Strips carry no JFIF or Adobe marker; the photometric tag says what they hold.
  switch (p_.photometric) {
    case kWhiteIsZero: case kBlackIsZero: options.ColorSpace = 1; break;
    case kRGB: options.ColorSpace = 2; break;
    case kYCbCr: options.ColorSpace = 3; break;
    case kSeparated: options.ColorSpace = 4; break;
    default: break;
  }
  // Scratch params and a local progress record keep the JPEG reader from overwriting the page's
  // fields or reporting its own progress; only the DCT method carries over.
  TIOParams scratch;
  scratch.JpegDctMethod = params_.JpegDctMethod;
  bool aborted = false;
  TProgressRecord local;
  local.Aborting = &aborted;
  TIEBitmap decoded;
  decoded.SetLocation(bitmap_.Location());
  IEJpegReadStream(stream, &decoded, scratch, local, options);
  if (aborted || decoded.IsEmpty()) return false;
  if (decoded.PixelFormat() != format_) decoded.SetPixelFormat(format_);
  // A strip whose pixels cannot be brought to the page's format fails the page.
  if (decoded.PixelFormat() != format_) return false;
  // CMYK inks and WhiteIsZero grey are flipped after decoding; the following test does the same
  // for WhiteIsZero pages that land in 24-bit RGB. The two never apply to the same row.
  const bool invert = (format_ == ieCMYK && p_.photometric == kSeparated) ||
                      (format_ == ie8g && p_.photometric == kWhiteIsZero);
  const int64_t W = bitmap_.Width(), H = bitmap_.Height();
  const int64_t cols = std::min<int64_t>({w, decoded.Width(), W - x});
  const int64_t n = std::min<int64_t>({rows, decoded.Height(), H - y});
  std::vector<uint8_t> line(static_cast<size_t>(std::max<int64_t>(cols, 0) * pixelBytes_));
  for (int64_t r = 0; r < n && cols > 0; ++r) {
    const uint8_t* src = decoded.Scanline(static_cast<int>(r));
    std::memcpy(line.data(), src, line.size());
    if (invert)
      for (uint8_t& b : line) b = static_cast<uint8_t>(255 - b);
    if (format_ == ie24RGB && p_.photometric == kWhiteIsZero)
      for (uint8_t& b : line) b = static_cast<uint8_t>(255 - b);
    std::memcpy(bitmap_.Scanline(static_cast<int>(y + r)) + x * pixelBytes_, line.data(), line.size());
  }
  return true;
}

// Strip i starts at row i * rps. With H = 100 and rps = 32, four strips are read and the last
// holds 4 rows. Extra offsets are ignored, and rows of missing strips keep what Allocate gave
// them.
bool TPageDecoder::Strips() {
  const int64_t H = bitmap_.Height();
  const int64_t rps = p_.rowsPerStrip;
  const int64_t needed = (H + rps - 1) / rps;
  const int64_t count = std::min<int64_t>(static_cast<int64_t>(p_.stripOffsets.size()), needed);
  rowsTotal_ = std::max<int64_t>(H, 1);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t y = i * rps;
    const int64_t rows = std::min(rps, H - y);
    // A missing byte count reads as 0, which ReadBlock takes as "to the end of the file".
    const int64_t bytes = i < static_cast<int64_t>(p_.stripCounts.size()) ? p_.stripCounts[static_cast<size_t>(i)] : 0;
    if (!Block(p_.stripOffsets[static_cast<size_t>(i)], bytes, 0, y, bitmap_.Width(), rows)) return false;
    Progress(rows);
    // A user abort ends the loop but returns true; IETiffReadStream checks Aborted itself after
    // Run.
    if (progress_.Aborted()) return true;
  }
  return true;
}

// Each plane of a strip or tile is decoded on its own and the samples are
// put side by side, so every layout the chunky rules know works planar too.
// The segment of plane s is number first + s * stride.
bool TPageDecoder::PlanarBlock(const std::vector<int64_t>& offsets, const std::vector<int64_t>& counts,
                               int64_t first, int64_t stride, int64_t x, int64_t y, int64_t w, int64_t rows) {
  // Each plane gets its own decoder with one sample per pixel and UnpackBits, so even 1-bit planes
  // come out one byte per sample and can be interleaved.
  const int spp = p_.spp;
  const int64_t visibleRows = std::min(rows, static_cast<int64_t>(bitmap_.Height()) - y);
  if (visibleRows <= 0) return true;
  // New JPEG and subsampled YCbCr have no per-plane path here, so such a planar block fails the
  // page.
  if (p_.compression == kTiffJpeg || subsampled_) return false;
  TIETiffRowFormat f = RowFormat(1);
  f.Width = static_cast<int32_t>(w);
  f.UnpackBits = true;
  std::vector<std::unique_ptr<TIETiffRowDecoder>> planes;
  for (int s = 0; s < spp; ++s) {
    planes.push_back(std::make_unique<TIETiffRowDecoder>(f));
    if (!planes.back()->Valid()) return false;
  }
  // Planes whose delivered samples are not whole bytes cannot be interleaved.
  if (planes[0]->DeliveredBits() % 8 != 0) return false;
  const int sampleBytes = planes[0]->DeliveredBits() / 8;
  int64_t chunkyBytes = 0;
  if (!IECheckedMul(w * spp, sampleBytes, chunkyBytes)) return false;
  // The interleaved row grows only when needed and keeps 8 spare bytes.
  if (static_cast<int64_t>(chunky_.size()) < chunkyBytes + 8) chunky_.assign(static_cast<size_t>(chunkyBytes) + 8, 0);

  // The planes' input bytes live in data until the end of the function, since each decoder reads
  // them until EndStrip.
  std::vector<std::vector<uint8_t>> data(static_cast<size_t>(spp));
  for (int s = 0; s < spp; ++s) {
    const int64_t i = first + s * stride;
    if (i < 0 || i >= static_cast<int64_t>(offsets.size())) return false;
    const int64_t bytes = i < static_cast<int64_t>(counts.size()) ? counts[static_cast<size_t>(i)] : 0;
    TIETiffRowDecoder& dec = *planes[static_cast<size_t>(s)];
    std::vector<uint8_t>& d = data[static_cast<size_t>(s)];
    int64_t raw = 0;
    // Uncompressed planes read exactly their packed bytes; compressed ones get the same cap as
    // Block, 64 times that plus 1 MiB.
    if (!IECheckedMul(dec.PackedRowBytes(), rows, raw)) return false;
    if (p_.compression == kTiffNone) {
      d = ReadBlock(offsets[static_cast<size_t>(i)], raw, raw);
    } else {
      // Compressed data never needs more than a generous multiple of its rows.
      const int64_t limit = raw < INT64_MAX / 64 - (1 << 20) ? raw * 64 + (1 << 20) : INT64_MAX;
      d = ReadBlock(offsets[static_cast<size_t>(i)], bytes, limit);
    }
    dec.StartStrip(d.data(), static_cast<int64_t>(d.size()), rows);
  }
  for (int64_t r = 0; r < visibleRows; ++r) {
    for (int s = 0; s < spp; ++s) {
      const uint8_t* row = planes[static_cast<size_t>(s)]->NextRow();
      if (!row) return false;
      // Plane s sample i goes to (i * spp + s) * sampleBytes: with three 8-bit planes, pixel 2 of
      // plane 1 lands at byte 7.
      uint8_t* o = chunky_.data() + s * sampleBytes;
      for (int64_t i = 0; i < w; ++i)
        std::memcpy(o + i * spp * sampleBytes, row + i * sampleBytes, static_cast<size_t>(sampleBytes));
    }
    Place(chunky_.data(), x, y + r, w, 0);
  }
  for (auto& dec : planes) dec->EndStrip();
  return true;
}

bool TPageDecoder::PlanarStrips() {
  const int64_t W = bitmap_.Width(), H = bitmap_.Height();
  const int64_t rps = p_.rowsPerStrip;
  // The offsets are split evenly among the planes: 12 offsets with three samples give 4 strips per
  // plane, and strip g of plane s is entry g + 4 * s.
  const int64_t perPlane = static_cast<int64_t>(p_.stripOffsets.size()) / p_.spp;
  const int64_t groups = std::min<int64_t>(perPlane, (H + rps - 1) / rps);
  rowsTotal_ = std::max<int64_t>(H, 1);
  for (int64_t g = 0; g < groups; ++g) {
    const int64_t y = g * rps;
    const int64_t rows = std::min(rps, H - y);
    if (!PlanarBlock(p_.stripOffsets, p_.stripCounts, g, perPlane, 0, y, W, rows)) return false;
    Progress(rows);
    if (progress_.Aborted()) return true;
  }
  return true;
}

// tileIndex of -1 decodes every tile into a page-sized bitmap. Otherwise that one tile is decoded
// at the top left of a tile-sized bitmap.
bool TPageDecoder::Tiles(int64_t tileIndex) {
  const int64_t W = bitmap_.Width(), H = bitmap_.Height();
  const int64_t tw = p_.tileWidth, tl = p_.tileLength;
  // Without TileOffsets the strip arrays are read as the tile arrays.
  const bool stripsAsTiles = p_.tileOffsets.empty();
  const std::vector<int64_t>& offsets = stripsAsTiles ? p_.stripOffsets : p_.tileOffsets;
  const std::vector<int64_t>& counts = stripsAsTiles ? p_.stripCounts : p_.tileCounts;
  // With width 1000 and 256-wide tiles, across is 4.
  const int64_t across = (static_cast<int64_t>(p_.width) + tw - 1) / tw;
  const int64_t down = (static_cast<int64_t>(p_.height) + tl - 1) / tl;
  int64_t grid = 0;
  if (!IECheckedMul(across, down, grid)) return false;
  // Planar pages hold every tile of the first plane, then every tile of the
  // next; a tile loads when all its planes are there.
  const bool planar = p_.planar == 2 && p_.spp > 1;
  int64_t available = static_cast<int64_t>(offsets.size());
  if (planar) {
    int64_t others = 0;
    if (!IECheckedMul(grid, p_.spp - 1, others)) return false;
    // In a planar page the first plane has grid tiles and the rest follow, so the tiles usable are
    // the offsets minus those of the other planes.
    available = std::max<int64_t>(available - others, 0);
  }
  const int64_t first = tileIndex >= 0 ? tileIndex : 0;
  const int64_t last = tileIndex >= 0 ? tileIndex + 1 : std::min(available, grid);
  // A requested tile beyond the grid or the usable offsets fails the page.
  if (first >= available || first >= grid) return false;
  rowsTotal_ = std::max<int64_t>((last - first) * tl, 1);
  int64_t x = 0, y = 0;
  for (int64_t i = first; i < last; ++i) {
    const int64_t bytes = i < static_cast<int64_t>(counts.size()) ? counts[static_cast<size_t>(i)] : 0;
    const bool ok = planar ? PlanarBlock(offsets, counts, i, grid, x, y, tw, tl)
                           : Block(offsets[static_cast<size_t>(i)], bytes, x, y, tw, tl);
    if (!ok) return false;
    Progress(tl);
    if (progress_.Aborted()) return true;
    // Tiles advance left to right and wrap when x reaches the bitmap width: 0, 256, 512, 768, then
    // 1024 >= 1000 starts the next tile row. Past the bottom the loop stops.
    x += tw;
    if (x >= W) {
      x = 0;
      y += tl;
      if (y >= H) break;
    }
  }
  return true;
}

bool TPageDecoder::Run(int64_t tileIndex) {
  const int64_t w = p_.tiled ? p_.tileWidth : bitmap_.Width();
  // Scratch rows are sized for the widest block, a tile or the page. The mask row starts at 255,
  // so pixels with no alpha sample stay opaque.
  conv_.assign(static_cast<size_t>(w * std::max(pixelBytes_, 1) + 8), 0);
  maskRow_.assign(static_cast<size_t>(w + 8), 255);
  if (p_.tiled) return Tiles(tileIndex);
  // A strip page without StripOffsets fails the page.
  if (p_.stripOffsets.empty()) return false;
  return p_.planar == 2 && p_.spp > 1 ? PlanarStrips() : Strips();
}

// ---------------------------------------------------------------------------
// Old-style JPEG (compression 6).

void PutMarker(std::vector<uint8_t>& v, uint8_t marker, size_t length) {
  // A marker segment header: FF, the marker code, then a big-endian length that counts its own two
  // bytes but not the marker. A quantisation table uses 67 = 2 + 1 + 64.
  v.push_back(0xFF);
  v.push_back(marker);
  v.push_back(static_cast<uint8_t>(length >> 8));
  v.push_back(static_cast<uint8_t>(length));
}

// offset is relative to base. The result is empty for an offset outside the file or a count of 0
// or less, is clipped to the end of the file and shrinks on a short read. This read is not charged
// to any budget.
std::vector<uint8_t> ReadAt(TIEStream& s, int64_t base, int64_t offset, int64_t count) {
  std::vector<uint8_t> out;
  const int64_t size = s.Size();
  if (offset < 0 || count <= 0 || offset >= size - base) return out;
  count = std::min(count, size - base - offset);
  out.resize(static_cast<size_t>(count));
  s.SetPosition(base + offset);
  out.resize(static_cast<size_t>(std::max<int64_t>(s.Read(out.data(), count), 0)));
  return out;
}

// Whether the page keeps its JPEG tables in the table tags.
bool HasOldJpegTables(const TPage& p) {
  // True only when the first quantisation, DC and AC offsets are all positive.
  return !p.jpegQ.empty() && p.jpegQ[0] > 0 && p.jpegDC[0] > 0 && p.jpegAC[0] > 0;
}

// The headers of a JPEG stream built from the table tags: the part before the
// frame header and the part after it (Huffman tables, start of scan). Empty
// when a table cannot be read.
struct TOldJpegHeaders {
  std::vector<uint8_t> head, tail;
  int components = 0;
  // High nibble horizontal, low nibble vertical; 0x11 means no subsampling.
  uint8_t lumaSampling = 0x11;
};

TOldJpegHeaders OldJpegHeaders(TIEStream& s, int64_t base, const TPage& p) {
  TOldJpegHeaders h;
  std::vector<uint8_t>& j = h.head;
  // Start of image, then a 16-byte JFIF APP0 segment.
  j = {0xFF, 0xD8};
  PutMarker(j, 0xE0, 16);
  j.insert(j.end(), {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 72, 0, 72, 0, 0});
  // Up to four 64-byte quantisation tables with 8-bit precision, numbered by their index and
  // stopping at the first offset that is not positive. A short read leaves the headers empty.
  for (int k = 0; k < 4 && k < static_cast<int>(p.jpegQ.size()) && p.jpegQ[static_cast<size_t>(k)] > 0; ++k) {
    std::vector<uint8_t> q = ReadAt(s, base, p.jpegQ[static_cast<size_t>(k)], 64);
    if (q.size() != 64) return {};
    PutMarker(j, 0xDB, 67);
    j.push_back(static_cast<uint8_t>(k));
    j.insert(j.end(), q.begin(), q.end());
  }
  const int n = std::min(p.spp, 4);
  if (n < 1) return {};
  h.components = n;
  // Chroma is subsampled against luma as the page's YCbCr tag says.
  if (p.photometric == kYCbCr && n >= 3) {
    // Factors of 1 to 4 are accepted: 2 and 2 give 0x22 for the luma component.
    if (p.ycbcrH < 1 || p.ycbcrH > 4 || p.ycbcrV < 1 || p.ycbcrV > 4) return {};
    h.lumaSampling = static_cast<uint8_t>((p.ycbcrH << 4) | p.ycbcrV);
  }
  std::vector<uint8_t>& t = h.tail;
  // DC tables (class 0) come first, then AC tables (class 1), one per component with table number
  // k. Each is 16 counts followed by as many values as they add up to; more than 256 values refuse
  // the page.
  for (int cls = 0; cls < 2; ++cls) {
    const std::vector<int64_t>& at = cls == 0 ? p.jpegDC : p.jpegAC;
    for (int k = 0; k < n; ++k) {
      std::vector<uint8_t> counts = ReadAt(s, base, at[static_cast<size_t>(k)], 16);
      if (counts.size() != 16 || at[static_cast<size_t>(k)] <= 0) return {};
      size_t total = 0;
      for (uint8_t c : counts) total += c;
      if (total > 256) return {};
      std::vector<uint8_t> values = ReadAt(s, base, at[static_cast<size_t>(k)] + 16, static_cast<int64_t>(total));
      if (values.size() != total) return {};
      // Length 3 + 16 + total covers the length field, the class and number byte, the counts and
      // the values.
      PutMarker(t, 0xC4, 3 + 16 + total);
      t.push_back(static_cast<uint8_t>((cls << 4) | k));
      t.insert(t.end(), counts.begin(), counts.end());
      t.insert(t.end(), values.begin(), values.end());
    }
  }
  // Start of scan: length 6 + 2n, which is 12 for three components. Component k + 1 uses DC and AC
  // tables k, and the scan runs from 0 to 63 with no approximation.
  PutMarker(t, 0xDA, static_cast<size_t>(6 + 2 * n));
  t.push_back(static_cast<uint8_t>(n));
  for (int k = 0; k < n; ++k) t.insert(t.end(), {static_cast<uint8_t>(k + 1), static_cast<uint8_t>((k << 4) | k)});
  t.insert(t.end(), {0, 63, 0});
  return h;
}

// A whole JPEG stream for one strip or tile of w x h pixels.
std::vector<uint8_t> OldJpegStream(const TOldJpegHeaders& h, int64_t w, int64_t ht, const std::vector<uint8_t>& data) {
  // The frame header goes between head and tail so each segment can state its own size; ht and w
  // go into 16-bit fields, which is why ReadOldJpegSegments refuses sizes above 65535.
  std::vector<uint8_t> j = h.head;
  const int n = h.components;
  PutMarker(j, 0xC0, static_cast<size_t>(8 + 3 * n));
  j.insert(j.end(), {8, static_cast<uint8_t>(ht >> 8), static_cast<uint8_t>(ht), static_cast<uint8_t>(w >> 8),
                     static_cast<uint8_t>(w), static_cast<uint8_t>(n)});
  for (int k = 0; k < n; ++k)
    j.insert(j.end(), {static_cast<uint8_t>(k + 1), k == 0 ? h.lumaSampling : uint8_t(0x11), static_cast<uint8_t>(k)});
  j.insert(j.end(), h.tail.begin(), h.tail.end());
  j.insert(j.end(), data.begin(), data.end());
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

// maxRows limits how many rows the JPEG reader delivers, and the count it delivered is returned
// through delivered. aborted is tied to a local progress record, so the page's own record sees
// nothing.
void DecodeJpegInto(TIEStream& s, TIEBitmap& bitmap, int maxRows, bool& aborted, int& delivered) {
  TIEJpegReadOptions options;
  options.ReadICC = false;
  options.ReadMetadata = false;
  options.MaxRows = maxRows;
  TIOParams scratch;
  aborted = false;
  TProgressRecord local;
  local.Aborting = &aborted;
  delivered = IEJpegReadStream(s, &bitmap, scratch, local, options);
}

// Pages that keep their tables in the table tags and only coded data in the
// strips or tiles: each strip or tile is a picture of its own, given the
// headers the tags describe.
void ReadOldJpegSegments(TIEStream& s, int64_t base, const TPage& p, bool tiles, TIEBitmap& bitmap,
                         TProgressRecord& progress) {
  // Strips are the page's full width and rowsPerStrip tall; tiles fall back to the page size when
  // their tags are zero.
  const int64_t fileBytes = s.Size() - base;
  const std::vector<int64_t>& offsets = tiles ? p.tileOffsets : p.stripOffsets;
  const std::vector<int64_t>& counts = tiles ? p.tileCounts : p.stripCounts;
  const int64_t W = p.width, H = p.height;
  const int64_t sw = tiles && p.tileWidth > 0 ? p.tileWidth : W;
  const int64_t sh = tiles ? (p.tileLength > 0 ? p.tileLength : H) : p.rowsPerStrip;
  if (!IEImageSizeOk(W, H, 24) || sw <= 0 || sh <= 0 || sw > 65535 || sh > 65535) {
    progress.Abort();
    return;
  }
  // Everything decoded, edge tiles included, must be something the file can hold.
  const int64_t across = (W + sw - 1) / sw, down = (H + sh - 1) / sh;
  // Checks the padded size of all segments, edge ones included, at 2048 decoded pixels per file
  // byte.
  if (!IEImageSizeOk(across * sw, down * sh, 1) ||
      !IEPlausibleForInput(across * sw, down * sh, fileBytes, ExpansionOf(kTiffOldJpeg) / 3) ||
      !bitmap.Allocate(static_cast<int>(W), static_cast<int>(H), ie24RGB)) {
    progress.Abort();
    return;
  }
  const TOldJpegHeaders headers = OldJpegHeaders(s, base, p);
  if (headers.components == 0) {
    progress.Abort();
    return;
  }
  const int64_t count = std::min<int64_t>(static_cast<int64_t>(offsets.size()), across * down);
  // Each segment is charged its headers and the bytes read for it; once the charge passes the
  // budget the page fails.
  int64_t budget = fileBytes * 4 + kReadBudgetSlack;
  progress.Start(count);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t x = (i % across) * sw, y = (i / across) * sh;
    const int64_t rows = std::min(sh, H - y);
    const int64_t bytes = i < static_cast<int64_t>(counts.size()) ? counts[static_cast<size_t>(i)] : 0;
    budget -= static_cast<int64_t>(headers.head.size() + headers.tail.size());
    if (budget < 0) {
      progress.Abort();
      return;
    }
    const std::vector<uint8_t> data =
        ReadAt(s, base, offsets[static_cast<size_t>(i)], std::min(bytes > 0 ? bytes : fileBytes, budget));
    budget -= static_cast<int64_t>(data.size());
    // A strip's picture is as tall as the strip; tiles are whole.
    const std::vector<uint8_t> stream = OldJpegStream(headers, sw, tiles ? sh : rows, data);
    TIEMemoryStream m(stream.data(), static_cast<int64_t>(stream.size()));
    TIEBitmap decoded;
    bool aborted = false;
    int delivered = 0;
    DecodeJpegInto(m, decoded, static_cast<int>(rows), aborted, delivered);
    if (!decoded.IsEmpty() && decoded.PixelFormat() != ie24RGB) decoded.SetPixelFormat(ie24RGB);
    if (!decoded.IsEmpty() && decoded.PixelFormat() == ie24RGB) {
      // Copies are clipped to the decoded size, the segment and the page's right edge.
      const int64_t cols = std::min<int64_t>({decoded.Width(), sw, W - x});
      const int64_t n = std::min<int64_t>({rows, delivered, decoded.Height()});
      for (int64_t r = 0; r < n; ++r)
        std::memcpy(bitmap.Scanline(static_cast<int>(y + r)) + x * 3, decoded.Scanline(static_cast<int>(r)),
                    static_cast<size_t>(cols * 3));
    }
    // A segment that mostly decoded is kept.
    if (aborted && delivered * 2 <= rows) {
      progress.Abort();
      return;
    }
    progress.Step();
    if (progress.Aborted()) return;
  }
}

void ReadOldJpeg(TIEStream& s, int64_t base, const TPage& p, TIEBitmap& bitmap, TIOParams& params,
                 TProgressRecord& progress) {
  const int64_t fileBytes = s.Size() - base;
  // Pages with table tags, no interchange offset and segments that do not start with FF D8 are
  // assembled from the tags. Segments that already start with FF D8 fall through to the other
  // paths.
  if (p.jpegIF <= 0 && HasOldJpegTables(p)) {
    // Tiles are used when tile offsets exist and the page is tiled or has no strip offsets.
    const bool tiles = !p.tileOffsets.empty() && (p.tiled || p.stripOffsets.empty());
    const std::vector<int64_t>& offsets = tiles ? p.tileOffsets : p.stripOffsets;
    // Segments that are whole JPEG streams of their own go the usual way.
    const std::vector<uint8_t> start = offsets.empty() ? std::vector<uint8_t>() : ReadAt(s, base, offsets[0], 2);
    if (!offsets.empty() && !(start.size() == 2 && start[0] == 0xFF && start[1] == 0xD8)) {
      ReadOldJpegSegments(s, base, p, tiles, bitmap, progress);
      return;
    }
  }
  // With strip byte counts, each strip is decoded separately behind the interchange bytes.
  if (!p.stripCounts.empty()) {
    if (!IEImageSizeOk(p.width, p.height, 24) ||
        !IEPlausibleForInput(p.width, p.height, fileBytes, ExpansionOf(kTiffOldJpeg)) ||
        !bitmap.Allocate(p.width, p.height, ie24RGB)) {
      progress.Abort();
      return;
    }
    const std::vector<uint8_t> tables = p.jpegIF > 0 ? ReadAt(s, base, p.jpegIF, p.jpegIFLength) : std::vector<uint8_t>();
    std::vector<uint8_t> segment;
    if (!p.stripOffsets.empty()) {
      std::vector<uint8_t> head = ReadAt(s, base, p.stripOffsets[0], 4);
      // Reads the first strip's two leading bytes plus as many more as the big-endian value at
      // bytes 2 and 3 gives: FF C4 01 A2 yields 2 + 418 = 420 bytes.
      if (head.size() == 4) segment = ReadAt(s, base, p.stripOffsets[0], 2 + ((head[2] << 8) | head[3]));
    }
    const int64_t rps = p.rowsPerStrip;
    const int64_t count = std::min<int64_t>(static_cast<int64_t>(p.stripOffsets.size()), (p.height + rps - 1) / rps);
    int64_t budget = fileBytes * 4 + kReadBudgetSlack;
    progress.Start(count);
    for (int64_t i = 0; i < count; ++i) {
      std::vector<uint8_t> data = tables;
      // Strips after the first are given that leading segment as well, after the interchange
      // bytes.
      if (i > 0) data.insert(data.end(), segment.begin(), segment.end());
      // Tables and strips that all claim most of the file are read once per
      // strip; past the budget the page is given up.
      budget -= static_cast<int64_t>(data.size());
      if (budget < 0) {
        progress.Abort();
        return;
      }
      const int64_t bytes = i < static_cast<int64_t>(p.stripCounts.size()) ? p.stripCounts[static_cast<size_t>(i)] : 0;
      // A missing or zero byte count reads to the end of the file, capped by the remaining budget.
      const int64_t want = std::min(bytes > 0 ? bytes : fileBytes, budget);
      std::vector<uint8_t> strip = ReadAt(s, base, p.stripOffsets[static_cast<size_t>(i)], want);
      budget -= static_cast<int64_t>(strip.size());
      data.insert(data.end(), strip.begin(), strip.end());
      const int64_t y = i * rps;
      const int rows = static_cast<int>(std::min(rps, static_cast<int64_t>(p.height) - y));
      TIEMemoryStream m(data.data(), static_cast<int64_t>(data.size()));
      TIEBitmap decoded;
      bool aborted = false;
      int delivered = 0;
      DecodeJpegInto(m, decoded, rows, aborted, delivered);
      if (!decoded.IsEmpty() && decoded.PixelFormat() != ie24RGB) decoded.SetPixelFormat(ie24RGB);
      if (!decoded.IsEmpty() && decoded.PixelFormat() == ie24RGB) {
        // Strips are placed at column 0, clipped to the page width and to the strip's rows.
        const int cols = std::min(decoded.Width(), p.width);
        const int n = std::min(rows, decoded.Height());
        std::vector<uint8_t> line(static_cast<size_t>(cols) * 3);
        for (int r = 0; r < n; ++r) {
          std::memcpy(line.data(), decoded.Scanline(r), line.size());
          std::memcpy(bitmap.Scanline(static_cast<int>(y + r)), line.data(), line.size());
        }
      }
      // A strip that mostly decoded is kept.
      if (aborted && delivered * 2 <= rows) {
        progress.Abort();
        return;
      }
      progress.Step();
      if (progress.Aborted()) return;
    }
    return;
  }
  // Otherwise one stream is decoded from the interchange offset, the first strip or the first
  // tile, straight into the page's bitmap.
  if (p.jpegIF > 0) {
    s.SetPosition(base + p.jpegIF);
  } else if (!p.stripOffsets.empty()) {
    s.SetPosition(base + std::max<int64_t>(p.stripOffsets[0], 0));
  } else if (!p.tileOffsets.empty()) {
    s.SetPosition(base + std::max<int64_t>(p.tileOffsets[0], 0));
  } else {
    progress.Abort();
    return;
  }
  bool aborted = false;
  int delivered = 0;
  DecodeJpegInto(s, bitmap, -1, aborted, delivered);
  if (aborted || bitmap.IsEmpty()) {
    progress.Abort();
    return;
  }
  if (bitmap.PixelFormat() != ie24RGB) bitmap.SetPixelFormat(ie24RGB);
  // This path takes the page size from the decoded picture rather than the tags.
  params.Width = bitmap.Width();
  params.Height = bitmap.Height();
}

// Floats of any range become 0..1 grey; pages already inside it stay as they are.
void NormaliseFloat(TIEBitmap& bitmap) {
  // Non-finite values become 0 first. If every value then lies in 0..1 the page is left alone.
  // Otherwise values are stretched from the lowest to the highest: -1, 1 and 3 become 0, 0.5 and
  // 1, and a page of one value becomes all zeros.
  float lo = 0.0f, hi = 1.0f;
  bool outside = false, any = false;
  const int w = bitmap.Width();
  for (int y = 0; y < bitmap.Height(); ++y) {
    float* row = reinterpret_cast<float*>(bitmap.Scanline(y));
    for (int x = 0; x < w; ++x) {
      float v = row[x];
      if (!std::isfinite(v)) row[x] = v = 0.0f;
      if (!any) lo = hi = v, any = true;
      lo = std::min(lo, v), hi = std::max(hi, v);
      if (v < 0.0f || v > 1.0f) outside = true;
    }
  }
  if (!outside) return;
  const float range = hi - lo;
  for (int y = 0; y < bitmap.Height(); ++y) {
    float* row = reinterpret_cast<float*>(bitmap.Scanline(y));
    for (int x = 0; x < w; ++x) row[x] = range > 0 ? (row[x] - lo) / range : 0.0f;
  }
}

}  // namespace

namespace {

// The pages of the file and their pixels together, from their directories.
TIEFileSurvey SurveyTiff(TIEStream& stream, int pages) {
  // Walks the directory chain from the stream's current position, summing width times length over
  // at most `pages` directories. An overflowing sum is pinned to INT64_MAX, and the widest and
  // tallest page are kept.
  TIEFileSurvey s;
  TIETIFFIFDReader r(stream, stream.Position());
  if (!r.ReadHeader() || !r.LoadDirectory(0)) return s;
  for (;;) {
    const int64_t w = std::max<int64_t>(r.ReadInteger(256, 0, 0), 0), h = std::max<int64_t>(r.ReadInteger(257, 0, 0), 0);
    int64_t area = 0;
    if (!IECheckedMul(w, h, area) || !IECheckedAdd(s.pixels, area, s.pixels)) s.pixels = INT64_MAX;
    s.width = std::max(s.width, w);
    s.height = std::max(s.height, h);
    // The count already walked the chain and stopped at its first loop.
    const uint64_t next = r.NextDirectoryOffset();
    // Stops at the page count, the end of the chain or a directory that fails to load.
    if (++s.frames >= pages || next == 0 || !r.LoadDirectoryAt(next)) break;
  }
  return s;
}
// One cache per thread. tSurveys.Get takes the stream, base and a function that builds the survey,
// so readers on other threads share nothing here.
thread_local TIEFileSurveyCache tSurveys;

}  // namespace

void IETiffReadStream(TIEStream& stream, TIEBitmap* bitmap, int& pageCount, TIOParams& params,
                      TProgressRecord& progress, std::unique_ptr<TIEMask>& mask, const TIETiffReadOptions& options) {
  // pageCount stays 0 if the header cannot be read.
  pageCount = 0;
  // All file offsets are relative to this position, so a TIFF embedded in a larger stream loads
  // too.
  const int64_t base = stream.Position();
  TIETIFFIFDReader r(stream, base);
  if (!r.ReadHeader()) {
    progress.Abort();
    return;
  }
  int pages = 0;
  const int index = params.TiffImageIndex;
  bool loaded = false;
  // A non-negative index loads that page and counts the pages. A negative one only counts them;
  // loaded stays false, so the call reports the count and then aborts.
  if (index >= 0) loaded = r.LoadDirectory(index, &pages);
  else r.LoadDirectory(-1, &pages);
  pageCount = pages;
  params.SetImageCount(pages);
  if (!loaded) {
    progress.Abort();
    return;
  }
  // A sub-index past the SubIFDs tag's count, or a page without the tag, keeps the main directory.
  if (params.TiffSubIndex >= 0) {
    const TIETIFFEntry* e = r.FindEntry(kTagSubIFDs);
    if (e && static_cast<uint64_t>(params.TiffSubIndex) < e->Count) {
      const int64_t offset = r.ReadInteger(kTagSubIFDs, params.TiffSubIndex, 0);
      if (offset <= 0 || !r.LoadDirectoryAt(static_cast<uint64_t>(offset))) {
        progress.Abort();
        return;
      }
    }
  }

  TPage p;
  // A refused page still fills params from its tags before aborting.
  if (!ReadTags(r, p)) {
    FillParams(r, p, params);
    progress.Abort();
    return;
  }
  // Any tile index other than -1 on a tiled page asks for one tile; a negative one other than -1
  // is refused.
  const bool tileOnly = p.tiled && params.TiffTileIndex != -1;
  if (tileOnly && params.TiffTileIndex < 0) {
    FillParams(r, p, params);
    progress.Abort();
    return;
  }
  FillParams(r, p, params);
  if (tileOnly) {
    params.Width = params.OriginalWidth = ClampInt(p.tileWidth, 0, INT32_MAX);
    params.Height = params.OriginalHeight = ClampInt(p.tileLength, 0, INT32_MAX);
  }
  // ReadExif replaces the loaded directory, so it runs after every page tag has been read.
  if (params.ReadMetadata) ReadExif(r, params);

  const TIETiffLzwDecoder lzw = params.TiffLzwDecoder ? params.TiffLzwDecoder : IEGlobalSettings().TiffLzwDecoder;
  // LZW pages need a decoder from params or the global settings; without one the page fails before
  // any pixels are read.
  if (p.compression == kTiffLzw && !lzw) {
    progress.Abort();
    return;
  }
  // Counting only, or having no bitmap, still leaves params filled from the page.
  if (options.CountOnly || !bitmap) return;

  const int64_t fileBytes = std::max<int64_t>(stream.Size() - base, 0);
  const TIEFileSurvey survey =
      tSurveys.Get(stream, base, [pages](TIEStream& s) { return SurveyTiff(s, pages); });
  // Both the picture, or the single tile, and the whole file's surveyed pixels must fit the limits
  // in params; if not, the function returns here.
  if (!IEPictureWithinBudget(tileOnly ? p.tileWidth : p.width, tileOnly ? p.tileLength : p.height, params, progress) ||
      !IEFileWithinBudget(survey.frames, survey.pixels, fileBytes, params, progress))
    return;
  // Compression 6, or an interchange-format tag on anything but LZW or new JPEG, goes the old-JPEG
  // way when JPEGProc is below 2.
  const bool oldJpeg = (p.compression == kTiffOldJpeg ||
                        (p.hasJpegIF && p.compression != kTiffLzw && p.compression != kTiffJpeg)) &&
                       p.jpegProc < 2;
  if (oldJpeg) {
    ReadOldJpeg(stream, base, p, *bitmap, params, progress);
  } else {
    // The page's shape.
    if (p.width <= 0 || p.height <= 0 || p.spp < 1 || p.spp > kMaxSamples) {
      progress.Abort();
      return;
    }
    if (p.tiled && (p.tileWidth <= 0 || p.tileLength <= 0 || !IEImageSizeOk(p.tileWidth, p.tileLength, 1))) {
      progress.Abort();
      return;
    }
    const TRowKind kind = KindOf(p);
    const bool jpeg = p.compression == kTiffJpeg;
    bool supported = kind != rkNone && (IETiffRowCompression(p.compression) || jpeg);
    // New JPEG is limited to 8-bit chunky pages: one grey sample, three RGB or YCbCr samples, or
    // four CMYK samples.
    if (jpeg)
      supported = supported && p.bits == 8 && p.planar != 2 &&
                  ((kind == rkGrey8 && p.spp == 1) || ((kind == rkRGB8 || kind == rkYCbCr) && p.spp == 3) ||
                   (kind == rkCMYK8 && p.spp == 4));
    if (kind == rkYCbCr && !jpeg) {
      auto ok = [](int s) { return s == 1 || s == 2 || s == 4; };
      // Subsampling factors must be 1, 2 or 4, and planar YCbCr only works without subsampling.
      supported = supported && ok(p.ycbcrH) && ok(p.ycbcrV) && (p.planar != 2 || (p.ycbcrH == 1 && p.ycbcrV == 1));
    }
    if (!supported) {
      progress.Abort();
      return;
    }
    const int32_t width = tileOnly ? static_cast<int32_t>(p.tileWidth) : p.width;
    const int32_t height = tileOnly ? static_cast<int32_t>(p.tileLength) : p.height;
    const TIEPixelFormat format = FormatOf(p, kind, params.NativePixelFormat);

    // Everything decoded, edge tiles included, must be something the file
    // can hold.
    int64_t decodedW = width, decodedH = height;
    if (p.tiled && !tileOnly) {
      // Whole tiles are decoded, so width 1000 with 256-wide tiles counts as 1024.
      decodedW = (static_cast<int64_t>(p.width) + p.tileWidth - 1) / p.tileWidth * p.tileWidth;
      decodedH = (static_cast<int64_t>(p.height) + p.tileLength - 1) / p.tileLength * p.tileLength;
    }
    int64_t samples = 0, bitsPerPixel = 0;
    IECheckedMul(p.spp, p.bits, bitsPerPixel);
    bool plausible;
    // A fax row can code in a single bit, so CCITT pages may be at most 8 rows per file byte plus
    // 8.
    if (IETiffIsCcitt(p.compression)) {
      // A fax row can be a single bit.
      plausible = decodedH <= fileBytes * 8 + 8;
    } else {
      // Pixels per input byte: decoded bytes per byte times pixels per decoded byte.
      const int64_t perByte = std::max<int64_t>(ExpansionOf(p.compression) * 8 / std::max<int64_t>(bitsPerPixel, 1), 1);
      plausible = IEPlausibleForInput(decodedW, decodedH, fileBytes, perByte);
    }
    if (!IEImageSizeOk(width, height, std::max(IEBitsPerPixel(format), 1)) ||
        !IEImageSizeOk(decodedW, decodedH, 1) || !IECheckedMul(decodedW, p.spp, samples) || !plausible) {
      progress.Abort();
      return;
    }
    if (!bitmap->Allocate(width, height, format)) {
      progress.Abort();
      return;
    }
    // Palette entries beyond 256 are not copied.
    if (format == ie8p) {
      for (size_t i = 0; i < p.colorMap.size() && i < 256; ++i) bitmap->SetPaletteEntry(static_cast<int>(i), p.colorMap[i]);
      bitmap->SetPaletteUsed(static_cast<int>(std::min<size_t>(p.colorMap.size(), 256)));
    }

    // Transparency.
    const bool alpha = !options.IgnoreAlpha &&
                       ((p.spp == 4 && p.extraCount > 0 && p.extra[0] == 2) || (p.spp >= 4 && p.extraCount >= 1) ||
                        (p.spp == 2 && p.bits == 8) || (p.spp >= 2 && p.extraCount > 0 && p.extra[0] == 1) ||
                        (p.spp == 4 && p.photometric == kRGB));
    TIEMask* m = nullptr;
    // New JPEG strips never write a mask, so none is made for them.
    if (alpha && !jpeg) {
      if (!mask) mask = std::make_unique<TIEMask>();
      if (!mask->Allocate(width, height, 8)) {
        progress.Abort();
        return;
      }
      // Opaque to start, since rows and strips that are never decoded must not turn transparent.
      mask->Fill(255);
      m = mask.get();
    }

    TPageDecoder decoder(p, stream, base, *bitmap, m, progress, params, kind);
    // -1 decodes the whole page; otherwise only the requested tile is decoded.
    if (!decoder.Run(tileOnly ? params.TiffTileIndex : -1)) {
      progress.Abort();
      return;
    }
    if (progress.Aborted()) return;
    if (format == ie32f) {
      NormaliseFloat(*bitmap);
      // Floats are first brought to 0..1 so that the conversion to 24-bit RGB spans the full
      // range.
      if (!params.NativePixelFormat) bitmap->SetPixelFormat(ie24RGB);
    }
  }
  if (progress.Aborted()) return;

  // Applied to both the old-JPEG and the row paths. Values 5 to 8 swap the reported size, and the
  // orientation is reported as 1 since the pixels are now upright.
  if (params.TiffEnableAdjustOrientation && p.orientation >= 2 && p.orientation <= 8) {
    Orient(*bitmap, mask, p.orientation);
    if (p.orientation >= 5) std::swap(params.Width, params.Height);
    params.TiffOrientation = 1;
  }
  // The page's ICC profile always ends up on the bitmap, whether or not orientation was applied.
  bitmap->InputICCProfile() = params.InputICCProfile;
}

// Loads the page that params selects and discards the page count.
void IETiffLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                      std::unique_ptr<TIEMask>& mask) {
  int pages = 0;
  IETiffReadStream(stream, &bitmap, pages, params, progress, mask);
}

// Counts the directories from the current position and puts the stream back there, even when the
// header cannot be read; an unreadable file gives 0.
int32_t IETiffPageCount(TIEStream& stream) {
  const int64_t pos = stream.Position();
  int pages = 0;
  TIETIFFIFDReader r(stream, pos);
  if (r.ReadHeader()) r.LoadDirectory(-1, &pages);
  stream.SetPosition(pos);
  return pages;
}
