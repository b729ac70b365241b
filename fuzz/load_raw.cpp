// The camera raw reader on arbitrary bytes: developed in full, and at half
// size, upright and as stored.
#include <cstdint>

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadPasses(data, size, 2, [](TIOParams& p, int pass) {
    p.SetEnableAdjustOrientation(pass == 0);
    if (pass == 1) p.SizeNeeded = [](int32_t, int32_t) { return TIESize{1, 1}; };
    return ioRAW;
  });
  return 0;
}
