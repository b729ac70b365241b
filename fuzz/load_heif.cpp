// The HEIF/HEIC/AVIF reader on arbitrary bytes, in its default and native
// modes, with the file's transformations applied and ignored.
#include <cstdint>

#include "fuzzsupport.h"
#include "heiffilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int mode = 0; mode < 2; ++mode) {
    TIEMemoryStream stream(data, static_cast<int64_t>(size));
    TIEBitmap bitmap;
    TIEImageIO io(&bitmap);
    io.Params().NativePixelFormat = mode == 1;
    io.Params().SetEnableAdjustOrientation(mode == 0);
    io.LoadFromStreamFormat(stream, ioHEIF);
    TouchRows(bitmap);
  }
  TIEMemoryStream stream(data, static_cast<int64_t>(size));
  IEHeifFrameCount(stream);
  return 0;
}
