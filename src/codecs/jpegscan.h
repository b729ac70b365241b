// The marker structure of a JPEG file, read without decoding: enough to
// decide whether its data can be kept as it is.
#pragma once

#include <cstddef>
#include <cstdint>

struct TJpegLayout {
  int32_t Width = 0, Height = 0;  // as the frame header states them
  int Components = 0;
  int Precision = 0;
  int FrameMarker = 0;            // 0xC0..0xCF: the coding process
  uint8_t ComponentIds[4] = {};
  bool Jfif = false;              // an APP0 "JFIF" segment
  int AdobeTransform = -1;        // the APP14 "Adobe" transform flag, -1 without one
  int Orientation = 1;            // of the first EXIF segment; 1 without one
  size_t End = 0;                 // bytes up to and including the end-of-image marker
};

// Walks the markers from the start-of-image at data[0] to the end-of-image,
// skipping segments by their lengths and entropy-coded data by its stuffing
// rules. False unless the bytes hold one whole stream: a single frame header
// before any scan, at least one scan, every length inside the data, and the
// end-of-image marker.
bool IEScanJpegLayout(const uint8_t* data, size_t size, TJpegLayout& layout);
