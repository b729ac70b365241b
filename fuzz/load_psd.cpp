// The PSD/PSB reader on arbitrary bytes, in its default and native modes.
#include <cstdint>

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadPasses(data, size, 2, [](TIOParams& p, int pass) {
    p.NativePixelFormat = pass == 1;
    return ioPSD;
  });
  return 0;
}
