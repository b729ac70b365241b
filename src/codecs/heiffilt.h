// HEIF, HEIC and AVIF files through libheif.
#pragma once

#include <cstdint>
#include <memory>

#include "iebitmap.h"
#include "iecore.h"
#include "ieparams.h"

class TIEStream;

// Reads top-level image params.ImageIndex() of the file from the stream's
// position into bitmap (ie24RGB) and fills params (size, bit depth, samples,
// ImageCount, EXIF fields). Frame 0 is the primary image, the others follow
// in file order. An image with alpha hands it back through mask, its colour
// made straight when the file stores it premultiplied. Samples of more than
// 8 bits are scaled to 8. With EnableAdjustOrientation the file's
// own rotation, mirroring and cropping are applied (EXIF orientation is
// then reported as 1: it describes the stored pixels, which are already
// turned); without it the stored picture comes out as coded. A picture that
// libheif's first choice of decoder cannot give at the size the file states
// (the first layer of a layered AV1 picture) is decoded by the format's
// other decoders. Any failure of the file or the library sets the abort flag.
void IEHeifLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params,
                      TProgressRecord& progress, std::unique_ptr<TIEMask>& mask);

// The number of top-level images of the file at the stream's position; 0
// when it cannot be read.
int32_t IEHeifFrameCount(TIEStream& stream);
