// The WebP reader on arbitrary bytes, in its default and native modes.
#include <cstdint>

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int mode = 0; mode < 2; ++mode) {
    TIEMemoryStream stream(data, static_cast<int64_t>(size));
    TIEBitmap bitmap;
    TIEImageIO io(&bitmap);
    io.Params().NativePixelFormat = mode == 1;
    // The second pass asks for a later frame and an upright picture.
    io.Params().SetImageIndex(mode);
    io.Params().SetEnableAdjustOrientation(mode == 1);
    io.LoadFromStreamFormat(stream, ioWEBP);
    TouchRows(bitmap);
  }
  return 0;
}
