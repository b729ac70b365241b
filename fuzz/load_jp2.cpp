// The JPEG 2000 reader on arbitrary bytes: JP2 files and code streams, in
// its default and native modes, and decoding at a reduced level.
#include <cstdint>

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadPasses(data, size, 3, [](TIOParams& p, int pass) {
    p.NativePixelFormat = pass == 1;
    if (pass == 2) p.SizeNeeded = [](int32_t w, int32_t h) { return TIESize{w / 4, h / 4}; };
    return pass == 1 ? ioJ2K : ioJP2;
  });
  return 0;
}
