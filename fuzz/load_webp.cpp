// The WebP reader on arbitrary bytes, in its default and native modes.
#include <cstdint>

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadPasses(data, size, 2, [](TIOParams& p, int pass) {
    p.NativePixelFormat = pass == 1;
    // The second pass asks for a later frame and an upright picture.
    p.SetImageIndex(pass);
    p.SetEnableAdjustOrientation(pass == 1);
    return ioWEBP;
  });
  return 0;
}
