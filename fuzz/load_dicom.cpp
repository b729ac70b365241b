// The DICOM reader on arbitrary bytes, in its default and native modes, and
// its frame counter.
#include <cstdint>

#include "dicomfilt.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int mode = 0; mode < 2; ++mode) {
    TIEMemoryStream stream(data, static_cast<int64_t>(size));
    TIEBitmap bitmap;
    TIEImageIO io(&bitmap);
    io.Params().NativePixelFormat = mode == 1;
    // The second pass asks for the second frame of a multi-frame file.
    io.Params().SetImageIndex(mode);
    io.LoadFromStreamFormat(stream, ioDICOM);
    TouchRows(bitmap);
  }
  TIEMemoryStream stream(data, static_cast<int64_t>(size));
  IEDicomFrameCount(stream);
  return 0;
}
