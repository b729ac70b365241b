// WebP files through libwebp: still pictures (lossy, lossless, with or
// without alpha) and animations, one composited frame per page.
#pragma once

#include <cstdint>
#include <memory>

#include "iebitmap.h"
#include "iecore.h"
#include "ieparams.h"

class TIEStream;

// Reads the WebP file from the stream's position to its end into bitmap
// (ie24RGB) and fills params (size, samples, ImageCount, EXIF fields). An
// animation gives the canvas as it shows after frame params.ImageIndex(), on
// the transparent canvas the format starts from. Alpha becomes the bitmap's
// alpha channel when the picture has any. With EnableAdjustOrientation the
// orientation of the EXIF chunk turns the picture upright. A damaged or
// truncated file, an index past the last frame or a size beyond our limits
// sets the abort flag.
void IEWebpLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                      std::unique_ptr<TIEMask>& mask);

// Frames of the WebP file at the stream's position: 1 for a still picture, 0
// when it cannot be parsed. Never raises.
int32_t IEWebpFrameCount(TIEStream& stream);
