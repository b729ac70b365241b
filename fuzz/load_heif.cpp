// The HEIF/HEIC/AVIF reader on arbitrary bytes, in its default and native
// modes, with the file's transformations applied and ignored.
#include <cstdint>

#include "fuzzsupport.h"
#include "heiffilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadPasses(data, size, 2, [](TIOParams& p, int pass) {
    p.NativePixelFormat = pass == 1;
    p.SetEnableAdjustOrientation(pass == 0);
    return ioHEIF;
  });
  TIEMemoryStream stream(data, static_cast<int64_t>(size));
  IEHeifFrameCount(stream);
  return 0;
}
