// JPEG 2000 pictures through OpenJPEG: JP2 files and bare code streams.
#pragma once

#include <memory>

#include "iebitmap.h"
#include "iecore.h"
#include "ieparams.h"

class TIEStream;

// Reads a JP2 file (IEJp2LoadStream) or a bare code stream (IEJ2kLoadStream)
// from the stream's position; each also takes the other kind when the
// content says so. One, two (grey and alpha), three or four (colour and
// alpha) components; three components with sub-sampled colour, or marked as
// sYCC, are converted to RGB. Samples of any precision are scaled to 8 bits.
// Grey loads as ie8g with NativePixelFormat, everything else as ie24RGB.
// Resolution comes from the JP2 display (else capture) resolution box.
//
// With params.SizeNeeded the picture is decoded at the coarsest resolution
// level that still covers the size asked for (ReductionUsed = 2^levels).
// Other sub-sampled components, more than four components, CMYK and e-YCC,
// and damaged or truncated data set the abort flag.
void IEJp2LoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                     std::unique_ptr<TIEMask>& mask);
void IEJ2kLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                     std::unique_ptr<TIEMask>& mask);
