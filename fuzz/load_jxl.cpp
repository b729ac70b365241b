// The JPEG XL reader on arbitrary bytes, in its default and native modes.
#include <cstdint>

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadFirstAndSecondFrame(data, size, ioJXL);
  return 0;
}
