// Shared by the reader fuzz targets.
#pragma once

#include <cstdint>

#include "iebitmap.h"
#include "ieimageio.h"
#include "iestream.h"

// Reads every byte of every row (and of the alpha channel), so the
// sanitizers see any pixel a reader left outside its storage or uninitialised.
inline void TouchRows(TIEBitmap& bitmap) {
  volatile uint8_t sink = 0;
  for (int y = 0; y < bitmap.Height(); ++y) {
    const uint8_t* row = bitmap.Scanline(y);
    for (int64_t i = 0; i < bitmap.RowLen(); ++i) sink = sink ^ row[i];
  }
  if (TIEBitmap* alpha = bitmap.AlphaChannelOrNull()) TouchRows(*alpha);
}

// Loads the bytes through one reader of the load front, in its default and
// its native pixel format mode, touching every row of each result.
inline void LoadInBothModes(const uint8_t* data, size_t size, bool (TIEImageIO::*load)(TIEStream&)) {
  for (int mode = 0; mode < 2; ++mode) {
    TIEMemoryStream stream(data, static_cast<int64_t>(size));
    TIEBitmap bitmap;
    TIEImageIO io(&bitmap);
    io.Params().NativePixelFormat = mode == 1;
    (io.*load)(stream);
    TouchRows(bitmap);
  }
}

// Loads the bytes once per pass through the reader of the format that
// prepare names, after it has set that pass's parameters, touching every
// row of each result.
template <typename Prepare>
inline void LoadPasses(const uint8_t* data, size_t size, int passes, Prepare prepare) {
  for (int pass = 0; pass < passes; ++pass) {
    TIEMemoryStream stream(data, static_cast<int64_t>(size));
    TIEBitmap bitmap;
    TIEImageIO io(&bitmap);
    const int32_t type = prepare(io.Params(), pass);
    io.LoadFromStreamFormat(stream, type);
    TouchRows(bitmap);
  }
}

// The two passes of a reader of animations: the first frame as stored, then
// the second frame in the native format and upright.
inline void LoadFirstAndSecondFrame(const uint8_t* data, size_t size, int32_t type) {
  LoadPasses(data, size, 2, [type](TIOParams& p, int pass) {
    p.NativePixelFormat = pass == 1;
    p.SetImageIndex(pass);
    p.SetEnableAdjustOrientation(pass == 1);
    return type;
  });
}
