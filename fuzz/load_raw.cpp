// The camera raw reader on arbitrary bytes: developed in full, and at half
// size, upright and as stored.
#include <cstdint>

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int mode = 0; mode < 2; ++mode) {
    TIEMemoryStream stream(data, static_cast<int64_t>(size));
    TIEBitmap bitmap;
    TIEImageIO io(&bitmap);
    io.Params().SetEnableAdjustOrientation(mode == 0);
    if (mode == 1) io.Params().SizeNeeded = [](int32_t, int32_t) { return TIESize{1, 1}; };
    io.LoadFromStreamFormat(stream, ioRAW);
    TouchRows(bitmap);
  }
  return 0;
}
