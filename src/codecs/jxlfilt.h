// JPEG XL files through libjxl: still pictures and animations, one
// composited frame per page.
#pragma once

#include <cstdint>
#include <memory>

#include "iebitmap.h"
#include "iecore.h"
#include "ieparams.h"

class TIEStream;

// Reads the JPEG XL file (bare code stream or container) from the stream's
// position to its end into bitmap and fills params (size, bits, samples,
// ImageCount stays 1 unless the file is an animation, ExifOrientation).
// Frame params.ImageIndex() of an animation is read as displayed, blended
// over the frames before it. Samples come as 8 bits, in sRGB when the file
// is coded in the format's own colour space and in the file's colour space
// otherwise (its profile is handed on). Grey files load as ie8g with
// NativePixelFormat, else as ie24RGB. Alpha becomes the bitmap's alpha
// channel. With EnableAdjustOrientation the file's orientation turns the
// picture upright; without it the picture keeps the stored orientation and
// ExifOrientation says what it is. Damaged or truncated files, an index past
// the last frame, and sizes beyond our limits set the abort flag.
void IEJxlLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                     std::unique_ptr<TIEMask>& mask);

// Displayed frames of the JPEG XL file at the stream's position, counted from
// the frame headers without decoding pixels; 0 when none can be read. Never
// raises.
int32_t IEJxlFrameCount(TIEStream& stream);
