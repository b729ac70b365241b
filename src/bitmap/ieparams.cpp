/*
 * Implements the parameter record: construction into defaults, metadata reset, deep copying, and
 * setters that keep the per-format mirrors equal to their common value. SetDefaultParams rebuilds
 * every plain field from a fresh TIOParamsFields, then reapplies the process-wide defaults and
 * codec slots. The owner pointers survive that reset because they live outside the base. Assign
 * copies the base member-wise and clones the thumbnail bitmap, so two records never share one.
 */
#include "ieparams.h"

#include <algorithm>

#include "ieglobal.h"

TIOParams::TIOParams() { SetDefaultParams(); }

TIOParams::TIOParams(TIEBitmap* ownerBitmap) : fOwnerBitmap(ownerBitmap) { SetDefaultParams(); }

TIOParams::TIOParams(TIEImageIO* ownerLoader) : fOwnerLoader(ownerLoader) { SetDefaultParams(); }

TIOParams::~TIOParams() = default;

// The base starts at its defaults and Assign overwrites it; the owners stay null, since they are
// not copied.
TIOParams::TIOParams(const TIOParams& other) : TIOParamsFields() { Assign(other); }

TIOParams& TIOParams::operator=(const TIOParams& other) {
  Assign(other);
  return *this;
}

void TIOParams::SetDefaultParams() {
  const TIEGlobalSettings& settings = IEGlobalSettings();
  const TIOParamDefaults& defaults = settings.IOParamDefaults;
  // Saved before the reset puts fDpiX and fDpiY back to 300, so a bitmap-bound record can restore
  // them.
  const int32_t dpiX = fDpiX, dpiY = fDpiY;
  // The thumbnail and the owners are not part of the base, so the thumbnail is cleared separately
  // and the owners keep their values.
  static_cast<TIOParamsFields&>(*this) = TIOParamsFields();
  ExifThumbnail.reset();

  Width = fOwnerBitmap ? fOwnerBitmap->Width() : 0;
  Height = fOwnerBitmap ? fOwnerBitmap->Height() : 0;
  if (fOwnerBitmap) {
    // A record bound to a bitmap keeps the resolution it had.
    SetDpiX(dpiX);
    SetDpiY(dpiY);
  } else {
    SetDpiX(settings.DefaultDpiX);
    SetDpiY(settings.DefaultDpiY);
  }
  JpegQuality = defaults.JpegQuality;
  JpegDctMethod = defaults.JpegDctMethod;
  JpegScale = defaults.JpegScale;
  SetEnableAdjustOrientation(defaults.EnableAdjustOrientation);
  // Going through the setters keeps every per-format mirror equal to the common value.
  SetImageIndex(0);
  SetImageCount(0);
  SetGetThumbnail(false);
  // The codec slots are copied at this moment; later changes to the global slots do not reach
  // existing records.
  TiffLzwDecoder = settings.TiffLzwDecoder;
  GifDecoder = settings.GifDecoder;
  LzwCompressor = settings.TiffLzwEncoder;
}

void TIOParams::ResetInfo(uint8_t flags) {
  if (flags == 0) flags = 255;
  LoadError.clear();
  if (flags & ieriAnnotations) Annotations.clear();
  if (flags & ieriDicom) DicomTags.clear();
  if (flags & ieriExif) {
    ExifHasExifData = false;
    ExifOrientation = 1;
    // The resolution copies follow the record's resolution, which stays.
    ExifXResolution = fDpiX;
    ExifYResolution = fDpiY;
    ExifResolutionUnit = 2;
    ExifThumbnail.reset();
    ExifInteropIndex.clear();
    ExifMake.clear();
    ExifModel.clear();
    ExifDateTime.clear();
    ExifSoftware.clear();
    ExifArtist.clear();
  }
  if (flags & ieriInputICC) InputICCProfile.clear();
  if (flags & ieriIptc) IptcData.clear();
  if (flags & ieriMarkers) {
    // APP2 markers carry ICC data: they go only with the input profile.
    const bool keepApp2 = !(flags & ieriInputICC);
    // With ieriMarkers alone, keepApp2 is true and every marker except APP2 (0xE2) is erased. With
    // flags 0 (all bits), everything is erased.
    std::erase_if(JpegMarkers,
                  [keepApp2](const TIEJpegMarker& m) { return !(keepApp2 && m.type == 0xE2); });
  }
  if (flags & ieriXmp) XmpData.clear();
  if (flags & ieriComments) {
    Comments.clear();
    PngTextKeys.clear();
    PngTextValues.clear();
    GifComments.clear();
    PnmComments.clear();
  }
}

void TIOParams::Assign(const TIOParams& other) {
  if (&other == this) return;
  // Copies only the plain fields; this record's own thumbnail and owners are left for the code
  // below.
  static_cast<TIOParamsFields&>(*this) = other;
  if (other.ExifThumbnail) {
    auto copy = std::make_unique<TIEBitmap>();
    copy->Assign(other.ExifThumbnail.get());
    ExifThumbnail = std::move(copy);
  } else {
    ExifThumbnail.reset();
  }
}

void TIOParams::SetImageIndex(int32_t index) {
  fImageIndex = index;
  TiffImageIndex = index;
  GifImageIndex = index;
  DcxImageIndex = index;
  IcoImageIndex = index;
  CurImageIndex = index;
}

void TIOParams::SetImageCount(int32_t count) {
  fImageCount = count;
  TiffImageCount = count;
  GifImageCount = count;
  DcxImageCount = count;
  IcoImageCount = count;
}

void TIOParams::SetGetThumbnail(bool value) {
  fGetThumbnail = value;
  JpegGetExifThumbnail = value;
  TiffGetThumbnail = value;
  RawGetExifThumbnail = value;
}

void TIOParams::SetEnableAdjustOrientation(bool value) {
  fEnableAdjustOrientation = value;
  JpegEnableAdjustOrientation = value;
  TiffEnableAdjustOrientation = value;
}

void TIOParams::SetDpiX(int32_t dpi) {
  fDpiX = dpi;
  ExifXResolution = dpi;
}

void TIOParams::SetDpiY(int32_t dpi) {
  fDpiY = dpi;
  ExifYResolution = dpi;
}
