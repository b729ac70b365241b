// The DICOM reader on arbitrary bytes, in its default and native modes, and
// its frame counter.
#include <cstdint>

#include "dicomfilt.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadPasses(data, size, 2, [](TIOParams& p, int pass) {
    p.NativePixelFormat = pass == 1;
    // The second pass asks for the second frame of a multi-frame file.
    p.SetImageIndex(pass);
    return ioDICOM;
  });
  TIEMemoryStream stream(data, static_cast<int64_t>(size));
  IEDicomFrameCount(stream);
  return 0;
}
