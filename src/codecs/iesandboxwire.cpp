/*
 * Carries the decode request and the decode result between the load front and the decode child.
 * The field lists VisitSettings and VisitRecord are walked either by TWriteVisitor, which appends
 * bytes to a TBlobWriter, or by TReadVisitor, which takes them from a TBlobReader, so both
 * directions always use one field order. WriteResult lays out a result blob in a descriptor: a
 * length-prefixed record, a picture flag, then optionally a TBitmapHeader, the palette, the ICC
 * profiles and packed rows. ReadResult walks that same layout and checks each length against the
 * bytes left before it allocates. All descriptor I/O is positional, so the code tracks its own
 * running offset.
 */
#include "iesandboxwire.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "iecore.h"
#include "ieglobal.h"

namespace iesandbox {

namespace {

// Metadata of a real file stays far below this; a record claiming more is
// refused before the client allocates for it.
constexpr uint64_t kMaxRecordBytes = uint64_t(256) << 20;
// Size of the staging buffer ReadRows uses for bitmaps not in memory; rows of 3000 bytes give
// 1048576 / 3000 = 349 rows per chunk.
constexpr size_t kChunk = size_t(1) << 20;

// Writes each field in native byte order. Strings and vectors get a u64 length prefix, a bool
// becomes one byte and a TRGB its first 3 bytes. Any change here must be matched in TReadVisitor,
// or every later field shifts.
struct TWriteVisitor {
  static constexpr bool kReading = false;
  TBlobWriter& w;
  void operator()(int32_t& v) { w.Pod(v); }
  void operator()(int64_t& v) { w.Pod(v); }
  void operator()(double& v) { w.Pod(v); }
  void operator()(bool& v) { w.Pod(static_cast<uint8_t>(v ? 1 : 0)); }
  void operator()(std::string& v) {
    w.U64(v.size());
    w.Raw(v.data(), v.size());
  }
  void operator()(std::vector<uint8_t>& v) {
    w.U64(v.size());
    w.Raw(v.data(), v.size());
  }
  void operator()(std::vector<std::string>& v) {
    w.U64(v.size());
    for (std::string& s : v) (*this)(s);
  }
  void operator()(std::vector<TRGB>& v) {
    w.U64(v.size());
    for (const TRGB& c : v) w.Raw(&c, 3);
  }
};

// Once the reader fails, Raw hands out zeros, so the rest of the fields read as zero or empty.
// Every vector is sized only after Count has bounded its length by the bytes left.
struct TReadVisitor {
  static constexpr bool kReading = true;
  TBlobReader& r;
  void operator()(int32_t& v) { r.Raw(&v, sizeof v); }
  void operator()(int64_t& v) { r.Raw(&v, sizeof v); }
  void operator()(double& v) { r.Raw(&v, sizeof v); }
  void operator()(bool& v) {
    uint8_t b = 0;
    r.Raw(&b, 1);
    v = b != 0;
  }
  void operator()(std::string& v) {
    size_t n = 0;
    // Each byte of a string takes at least one byte of blob. With 10 bytes left, a claimed length
    // of 11 fails and leaves the string empty.
    if (!r.Count(1, n)) return v.clear();
    v.resize(n);
    r.Raw(v.data(), n);
  }
  void operator()(std::vector<uint8_t>& v) {
    size_t n = 0;
    if (!r.Count(1, n)) return v.clear();
    v.resize(n);
    r.Raw(v.data(), n);
  }
  void operator()(std::vector<std::string>& v) {
    size_t n = 0;
    v.clear();
    // Each string needs at least its 8-byte length prefix. A claimed count can therefore resize
    // the vector to at most a one-eighth share of what remains.
    if (!r.Count(8, n)) return;
    v.resize(n);
    for (std::string& s : v) (*this)(s);
  }
  void operator()(std::vector<TRGB>& v) {
    size_t n = 0;
    v.clear();
    if (!r.Count(3, n)) return;
    v.resize(n);
    // Each colour takes exactly the 3 bytes that TWriteVisitor wrote for it.
    for (TRGB& c : v) r.Raw(&c, 3);
  }
};

// A field the record keeps behind a getter and a setter.
template <typename V, typename T, typename G, typename S>
void Via(V& v, G get, S set) {
  // The value goes through a local, so one visitor call serves both directions. When writing, the
  // setter is never called and the record is left as it was.
  T x = get();
  v(x);
  if constexpr (V::kReading) set(x);
}

// The one list of the record's fields that cross between the processes, in
// both directions: what a reader reads (options, frame index) and what it
// fills. The resolution goes before the EXIF fields, whose exact values its
// setters would overwrite.
template <typename V>
void VisitRecord(TIOParams& p, V& v) {
  v(p.BitsPerSample);
  v(p.SamplesPerPixel);
  v(p.Width);
  v(p.Height);
  v(p.OriginalWidth);
  v(p.OriginalHeight);
  v(p.ReadMetadata);
  v(p.NativePixelFormat);
  v(p.LoadError);
  v(p.ColorMap);
  Via<V, int32_t>(v, [&] { return p.ImageIndex(); }, [&](int32_t x) { p.SetImageIndex(x); });
  Via<V, int32_t>(v, [&] { return p.ImageCount(); }, [&](int32_t x) { p.SetImageCount(x); });
  Via<V, bool>(v, [&] { return p.GetThumbnail(); }, [&](bool x) { p.SetGetThumbnail(x); });
  Via<V, bool>(v, [&] { return p.EnableAdjustOrientation(); },
               [&](bool x) { p.SetEnableAdjustOrientation(x); });
  Via<V, int32_t>(v, [&] { return p.DpiX(); }, [&](int32_t x) { p.SetDpiX(x); });
  Via<V, int32_t>(v, [&] { return p.DpiY(); }, [&](int32_t x) { p.SetDpiY(x); });
  v(p.IptcData);
  v(p.XmpData);
  v(p.Annotations);
  v(p.DicomTags);
  v(p.Comments);
  v(p.InputICCProfile);
  v(p.ExifHasExifData);
  v(p.ExifOrientation);
  v(p.ExifXResolution);
  v(p.ExifYResolution);
  v(p.ExifResolutionUnit);
  v(p.ExifInteropIndex);
  v(p.ExifMake);
  v(p.ExifModel);
  v(p.ExifDateTime);
  v(p.ExifSoftware);
  v(p.ExifArtist);
  v(p.RawGetExifThumbnail);
  v(p.ReductionUsed);
  v(p.FullSize.Width);
  v(p.FullSize.Height);
}

template <typename V>
void VisitSettings(TChildSettings& s, V& v) {
  // WriteRequest and ReadRequest walk this list before the record. The Limits go over the wire
  // here, although CurrentSettings and ApplySettings do not touch them.
  v(s.MaxPixels);
  v(s.DefaultDpiX);
  v(s.DefaultDpiY);
  v(s.ApplyColorProfiles);
  v(s.AdobeRGBMode);
  v(s.Limits.AddressSpace);
  v(s.Limits.CpuSeconds);
  v(s.Limits.FileSize);
}

// pwrite may write fewer bytes than asked, so the loop continues from the new offset. The offset
// is updated through the reference, so the caller's position follows along. A return of zero or
// less ends with false, and earlier bytes stay written.
bool PWriteAll(int fd, const void* data, size_t count, uint64_t& at) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    const ssize_t n = ::pwrite(fd, p, count, static_cast<off_t>(at));
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// Unlike PWriteAll, this takes the offset by value, so callers add the count themselves. A read
// that hits end of file returns 0 and fails instead of spinning.
bool PReadAll(int fd, void* data, size_t count, uint64_t at) {
  auto* p = static_cast<uint8_t*>(data);
  while (count > 0) {
    const ssize_t n = ::pread(fd, p, count, static_cast<off_t>(at));
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// Rows per vectored call: well below IOV_MAX.
constexpr int kRowsPerCall = 256;

// Moves rows between the bitmap and the descriptor without a copy of our
// own: whole iovec batches of row pointers while the pixels are in memory
// (where every row stays valid), else one row at a time.
template <typename TCall>
bool MoveRows(TIEBitmap& bitmap, int64_t rowBytes, uint64_t& at, TCall call) {
  const bool inMemory = bitmap.Location() == ieMemory;
  const int batch = inMemory ? kRowsPerCall : 1;
  // Sized for one full batch; out-of-memory bitmaps use only iov[0].
  iovec iov[kRowsPerCall];
  for (int y = 0; y < bitmap.Height(); y += batch) {
    const int rows = std::min(batch, bitmap.Height() - y);
    for (int k = 0; k < rows; ++k) {
      uint8_t* row = bitmap.Scanline(y + k);
      if (!row) return false;
      iov[k] = {row, static_cast<size_t>(rowBytes)};
    }
    // Short transfers move on within the batch.
    size_t left = static_cast<size_t>(rowBytes) * static_cast<size_t>(rows);
    iovec* first = iov;
    int count = rows;
    // After a short transfer, the iovecs are trimmed in place. With rowBytes 100, three rows and n
    // = 150, the first entry is used up and dropped, and the second is advanced by 50 to a length
    // of 50. The next call then moves 50 + 100 bytes from the new offset.
    while (left > 0) {
      const ssize_t n = call(first, count, at);
      if (n <= 0) return false;
      at += static_cast<uint64_t>(n);
      left -= static_cast<size_t>(n);
      for (size_t done = static_cast<size_t>(n); done > 0;) {
        const size_t step = std::min(done, first->iov_len);
        first->iov_base = static_cast<uint8_t*>(first->iov_base) + step;
        first->iov_len -= step;
        done -= step;
        if (first->iov_len == 0) {
          ++first;
          --count;
        }
      }
    }
  }
  return true;
}

bool WriteRows(int fd, TIEBitmap& bitmap, int64_t rowBytes, uint64_t& at) {
  return MoveRows(bitmap, rowBytes, at, [fd](const iovec* iov, int count, uint64_t offset) {
    return ::pwritev(fd, iov, count, static_cast<off_t>(offset));
  });
}

// First checks that all rows fit between at and end. For example, rowBytes 1200 and height 1000
// give 1,200,000, which must not exceed end − at. IECheckedMul refuses a product that overflows.
bool ReadRows(int fd, TIEBitmap& bitmap, int64_t rowBytes, uint64_t& at, uint64_t end) {
  int64_t total = 0;
  if (!IECheckedMul(rowBytes, bitmap.Height(), total) || static_cast<uint64_t>(total) > end - at) return false;
  if (bitmap.Location() == ieMemory)
    return MoveRows(bitmap, rowBytes, at, [fd](const iovec* iov, int count, uint64_t offset) {
      return ::preadv(fd, iov, count, static_cast<off_t>(offset));
    });
  // Outside memory, each Scanline pointer serves one row only. Rows are therefore read a chunk at
  // a time into a buffer and copied row by row. A single row larger than kChunk still counts as a
  // chunk of one row.
  const int rowsPerChunk = static_cast<int>(std::max<int64_t>(1, static_cast<int64_t>(kChunk) / rowBytes));
  std::vector<uint8_t> buffer(static_cast<size_t>(rowBytes) * static_cast<size_t>(rowsPerChunk));
  for (int y = 0; y < bitmap.Height(); y += rowsPerChunk) {
    const int rows = std::min(rowsPerChunk, bitmap.Height() - y);
    const size_t bytes = static_cast<size_t>(rowBytes) * static_cast<size_t>(rows);
    if (!PReadAll(fd, buffer.data(), bytes, at)) return false;
    // PReadAll does not advance the offset, so it is moved here.
    at += bytes;
    for (int k = 0; k < rows; ++k) {
      uint8_t* row = bitmap.Scanline(y + k);
      if (!row) return false;
      std::memcpy(row, buffer.data() + static_cast<size_t>(rowBytes) * static_cast<size_t>(k),
                  static_cast<size_t>(rowBytes));
    }
  }
  return true;
}

}  // namespace

// Copies only the five global fields the readers look at; Limits keeps its zero defaults.
TChildSettings CurrentSettings() {
  const TIEGlobalSettings& g = IEGlobalSettings();
  TChildSettings s;
  s.MaxPixels = g.MaxPixels;
  s.DefaultDpiX = g.DefaultDpiX;
  s.DefaultDpiY = g.DefaultDpiY;
  s.ApplyColorProfiles = g.ApplyColorProfiles;
  s.AdobeRGBMode = g.AdobeRGBMode;
  return s;
}

// The mirror of CurrentSettings. The Limits in the settings are not applied here.
void ApplySettings(const TChildSettings& s) {
  TIEGlobalSettings& g = IEGlobalSettings();
  g.MaxPixels = s.MaxPixels;
  g.DefaultDpiX = s.DefaultDpiX;
  g.DefaultDpiY = s.DefaultDpiY;
  g.ApplyColorProfiles = s.ApplyColorProfiles;
  g.AdobeRGBMode = s.AdobeRGBMode;
}

void TBlobWriter::Raw(const void* data, size_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  Bytes.insert(Bytes.end(), p, p + count);
}

// Failure is sticky. After the first overrun, every read fails and zero-fills its output, even
// when enough bytes would follow.
bool TBlobReader::Raw(void* out, size_t count) {
  // An empty field may come with no buffer at all (an empty vector's data).
  if (count == 0) return !fFailed;
  if (fFailed || count > fLeft) {
    fFailed = true;
    fLeft = 0;
    std::memset(out, 0, count);
    return false;
  }
  std::memcpy(out, fData, count);
  fData += count;
  fLeft -= count;
  return true;
}

// Gives 0 once the reader has failed.
uint64_t TBlobReader::U64() {
  uint64_t v = 0;
  Raw(&v, sizeof v);
  return v;
}

// Dividing the bytes left, rather than multiplying the count, keeps the check free of overflow;
// the max with 1 avoids division by zero. With 100 bytes left and minBytes 8, a count of 12 is
// accepted and 13 is refused.
bool TBlobReader::Count(size_t minBytes, size_t& count) {
  const uint64_t n = U64();
  if (fFailed || n > fLeft / std::max<size_t>(minBytes, 1)) {
    fFailed = true;
    fLeft = 0;
    count = 0;
    return false;
  }
  count = static_cast<size_t>(n);
  return true;
}

// The copy exists because the visitors take non-const references.
void WriteRequest(TBlobWriter& w, const TChildSettings& settings, TIOParams& params) {
  TWriteVisitor v{w};
  TChildSettings s = settings;
  VisitSettings(s, v);
  VisitRecord(params, v);
}

// Trailing bytes count as failure; the blob must be used up exactly.
bool ReadRequest(TBlobReader& r, TChildSettings& settings, TIOParams& params) {
  TReadVisitor v{r};
  VisitSettings(settings, v);
  VisitRecord(params, v);
  return !r.Failed() && r.Left() == 0;
}

void WriteRecord(TBlobWriter& w, TIOParams& params) {
  TWriteVisitor v{w};
  VisitRecord(params, v);
}

bool ReadRecord(TBlobReader& r, TIOParams& params) {
  TReadVisitor v{r};
  VisitRecord(params, v);
  return !r.Failed() && r.Left() == 0;
}

// Format values are accepted only within the enum range up to ie32RGB. The row length comes from
// IERowLen for the format's bits per pixel.
int64_t PackedRowBytes(uint32_t format, int32_t width) {
  if (format == ieNull || format > ie32RGB || width <= 0) return -1;
  const int bits = IEBitsPerPixel(static_cast<TIEPixelFormat>(format));
  return bits > 0 ? IERowLen(width, bits, 8) : -1;
}

// The whole head (record, flag, header, palette, profiles) is built in memory first. Only the rows
// are then written straight from the bitmap.
bool WriteResult(int fd, TIOParams& params, TIEBitmap* bitmap, uint64_t& length) {
  TBlobWriter head;
  TBlobWriter record;
  WriteRecord(record, params);
  head.U64(record.Bytes.size());
  head.Raw(record.Bytes.data(), record.Bytes.size());
  const bool picture = bitmap && !bitmap->IsEmpty();
  head.U64(picture ? 1 : 0);
  TIEBitmap* alpha = picture ? bitmap->AlphaChannelOrNull() : nullptr;
  int64_t rowBytes = 0;
  if (picture) {
    TBitmapHeader h;
    h.Format = bitmap->PixelFormat();
    h.Width = bitmap->Width();
    h.Height = bitmap->Height();
    h.PaletteUsed = bitmap->PaletteUsed();
    h.PaletteCount = static_cast<uint32_t>(bitmap->ColorMap().size());
    // An alpha plane of another size or format is left out, so HasAlpha is set only for a plane
    // that ReadResult will accept.
    if (alpha && (alpha->Width() != h.Width || alpha->Height() != h.Height || alpha->PixelFormat() != ie8g))
      alpha = nullptr;
    h.HasAlpha = alpha ? 1 : 0;
    h.InputIccBytes = bitmap->InputICCProfile().size();
    h.OutputIccBytes = bitmap->OutputICCProfile().size();
    rowBytes = PackedRowBytes(h.Format, h.Width);
    // An unsupported format fails before the descriptor is touched.
    if (rowBytes <= 0) return false;
    head.Pod(h);
    for (const TRGB& c : bitmap->ColorMap()) head.Raw(&c, 3);
    head.Raw(bitmap->InputICCProfile().data(), bitmap->InputICCProfile().size());
    head.Raw(bitmap->OutputICCProfile().data(), bitmap->OutputICCProfile().size());
  }
  uint64_t at = 0;
  // Truncating first makes the descriptor hold only this blob from offset 0.
  if (::ftruncate(fd, 0) != 0 || !PWriteAll(fd, head.Bytes.data(), head.Bytes.size(), at)) return false;
  if (picture) {
    if (!WriteRows(fd, *bitmap, rowBytes, at)) return false;
    if (alpha && !WriteRows(fd, *alpha, PackedRowBytes(ie8g, alpha->Width()), at)) return false;
  }
  // At this point, at is the total number of bytes written.
  length = at;
  return true;
}

bool ReadResult(int fd, uint64_t length, TIOParams& params, TIEBitmap* bitmap) {
  uint64_t at = 0;
  uint64_t recordBytes = 0;
  // 16 bytes is the minimum blob: the 8-byte record length plus the 8-byte picture flag.
  if (length < 16 || !PReadAll(fd, &recordBytes, 8, at)) return false;
  at += 8;
  // The subtraction keeps room for the picture flag; because length ≥ 16 and at = 8, it cannot
  // wrap. With length 100, the record may be at most 84 bytes.
  if (recordBytes > kMaxRecordBytes || recordBytes > length - at - 8) return false;
  std::vector<uint8_t> record(static_cast<size_t>(recordBytes));
  if (!PReadAll(fd, record.data(), record.size(), at)) return false;
  at += recordBytes;
  TBlobReader r(record.data(), record.size());
  if (!ReadRecord(r, params)) return false;
  uint64_t picture = 0;
  if (!PReadAll(fd, &picture, 8, at)) return false;
  at += 8;
  if (picture > 1) return false;
  // Without a picture, or when the caller wants none, the function returns without checking that
  // the blob was used up.
  if (!picture || !bitmap) return true;

  TBitmapHeader h;
  if (length - at < sizeof h || !PReadAll(fd, &h, sizeof h, at)) return false;
  at += sizeof h;
  const int64_t rowBytes = PackedRowBytes(h.Format, h.Width);
  const auto format = static_cast<TIEPixelFormat>(h.Format);
  // Every header field is validated before anything is sized from it. This includes a pixel size
  // that IEImageSizeOk accepts, at most 256 palette entries and a HasAlpha of 0 or 1.
  if (rowBytes <= 0 || !IEImageSizeOk(h.Width, h.Height, IEBitsPerPixel(format)) || h.PaletteCount > 256 ||
      h.HasAlpha > 1 || h.PaletteUsed < 0 || h.PaletteUsed > 256)
    return false;
  const uint64_t extra = uint64_t(h.PaletteCount) * 3;
  // Each check ensures the next subtraction cannot wrap below zero.
  if (extra > length - at || h.InputIccBytes > length - at - extra ||
      h.OutputIccBytes > length - at - extra - h.InputIccBytes)
    return false;
  std::vector<uint8_t> palette(extra);
  if (!PReadAll(fd, palette.data(), palette.size(), at)) return false;
  at += extra;
  std::vector<uint8_t> inputIcc(static_cast<size_t>(h.InputIccBytes));
  std::vector<uint8_t> outputIcc(static_cast<size_t>(h.OutputIccBytes));
  if (!PReadAll(fd, inputIcc.data(), inputIcc.size(), at)) return false;
  at += inputIcc.size();
  if (!PReadAll(fd, outputIcc.data(), outputIcc.size(), at)) return false;
  at += outputIcc.size();

  // The bitmap is allocated only after every length has been checked and the palette and profiles
  // have been read.
  if (!bitmap->Allocate(h.Width, h.Height, format)) return false;
  bitmap->ColorMap().resize(h.PaletteCount);
  for (uint32_t i = 0; i < h.PaletteCount; ++i)
    std::memcpy(&bitmap->ColorMap()[i], palette.data() + size_t(i) * 3, 3);
  bitmap->SetPaletteUsed(h.PaletteUsed);
  bitmap->InputICCProfile() = std::move(inputIcc);
  bitmap->OutputICCProfile() = std::move(outputIcc);
  if (!ReadRows(fd, *bitmap, rowBytes, at, length)) return false;
  if (h.HasAlpha) {
    TIEBitmap* alpha = bitmap->AlphaChannel();
    // The alpha plane must match the picture's size before its rows are read.
    if (!alpha || alpha->Width() != h.Width || alpha->Height() != h.Height ||
        !ReadRows(fd, *alpha, PackedRowBytes(ie8g, h.Width), at, length))
      return false;
  }
  // The blob must end exactly after the last row.
  return at == length;
}

}  // namespace iesandbox
