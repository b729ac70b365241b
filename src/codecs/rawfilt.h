// Camera raw pictures developed through LibRaw.
#pragma once

#include <memory>

#include "iebitmap.h"
#include "iecore.h"
#include "ieparams.h"

class TIEStream;

// Develops the raw picture of the file at the stream's position into an
// ie24RGB bitmap: the camera's white balance, sRGB, 8 bits, the library's
// default demosaicing, brightening and gamma. The camera's orientation is
// applied only with EnableAdjustOrientation.
//
// With params.SizeNeeded a Bayer picture is developed at half size when
// that still covers the size asked for (ReductionUsed = 2). Files LibRaw
// does not know, sizes beyond our limits and damaged data set the abort
// flag.
void IERawLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                     std::unique_ptr<TIEMask>& mask);
