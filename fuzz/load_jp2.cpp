// The JPEG 2000 reader on arbitrary bytes: JP2 files and code streams, in
// its default and native modes, and decoding at a reduced level.
#include <cstdint>

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int mode = 0; mode < 3; ++mode) {
    TIEMemoryStream stream(data, static_cast<int64_t>(size));
    TIEBitmap bitmap;
    TIEImageIO io(&bitmap);
    io.Params().NativePixelFormat = mode == 1;
    if (mode == 2) io.Params().SizeNeeded = [](int32_t w, int32_t h) { return TIESize{w / 4, h / 4}; };
    io.LoadFromStreamFormat(stream, mode == 1 ? ioJ2K : ioJP2);
    TouchRows(bitmap);
  }
  return 0;
}
