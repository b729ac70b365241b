#include "jpegscan.h"

#include <cstring>

#include "ieexif.h"
#include "ieparams.h"

namespace {

uint32_t BE16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

bool IsFrameMarker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// The position of the marker that ends the entropy-coded data at `from`:
// 0xFF followed by neither a stuffed zero, a restart marker nor fill.
size_t EndOfEntropyData(const uint8_t* data, size_t size, size_t from) {
  size_t i = from;
  while (i + 1 < size) {
    const void* ff = std::memchr(data + i, 0xFF, size - i - 1);
    if (!ff) return size;
    i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data);
    const uint8_t next = data[i + 1];
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) i += 2;
    else if (next == 0xFF) i += 1;
    else return i;
  }
  return size;
}

}  // namespace

bool IEScanJpegLayout(const uint8_t* data, size_t size, TJpegLayout& layout) {
  layout = TJpegLayout();
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  bool exifSeen = false, scanSeen = false;
  size_t pos = 2;
  while (pos < size) {
    if (data[pos] != 0xFF) return false;
    while (pos < size && data[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= size) return false;
    const uint8_t m = data[pos++];
    if (m == 0xD9) {
      if (!scanSeen) return false;
      layout.End = pos;
      return true;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
    if (m == 0xD8 || m == 0x00) return false;
    if (pos + 2 > size) return false;
    const size_t length = BE16(data + pos);
    if (length < 2 || length > size - pos) return false;
    const uint8_t* seg = data + pos + 2;
    const size_t n = length - 2;
    pos += length;

    if (IsFrameMarker(m)) {
      // One frame only: a second one means a hierarchical file.
      if (layout.FrameMarker || scanSeen || n < 6) return false;
      layout.FrameMarker = m;
      layout.Precision = seg[0];
      layout.Height = static_cast<int32_t>(BE16(seg + 1));
      layout.Width = static_cast<int32_t>(BE16(seg + 3));
      layout.Components = seg[5];
      if (n < 6 + 3 * size_t(layout.Components)) return false;
      for (int c = 0; c < layout.Components && c < 4; ++c) layout.ComponentIds[c] = seg[6 + 3 * c];
    } else if (m == 0xDA) {
      if (!layout.FrameMarker) return false;
      scanSeen = true;
      pos = EndOfEntropyData(data, size, pos);
    } else if (m == 0xE0 && n >= 14 && std::memcmp(seg, "JFIF\0", 5) == 0) {
      // 14 here and 12 for Adobe are the lengths libjpeg wants before it
      // believes these markers; with the same rule both read the colours alike.
      layout.Jfif = true;
    } else if (m == 0xEE && n >= 12 && std::memcmp(seg, "Adobe", 5) == 0) {
      layout.AdobeTransform = seg[11];
    } else if (m == 0xE1 && !exifSeen && IEIsExifSegment(seg, n)) {
      // The first readable EXIF block counts, as in the JPEG reader.
      TIOParams exif;
      exifSeen = IEReadExif(seg + 6, n - 6, exif, false);
      if (exifSeen) layout.Orientation = exif.ExifOrientation;
    }
  }
  return false;
}
