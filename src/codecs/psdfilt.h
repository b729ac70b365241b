// Photoshop PSD and PSB files: the merged composite image that ends the file.
#pragma once

#include <memory>

#include "iebitmap.h"
#include "iecore.h"
#include "ieparams.h"

class TIEStream;

// Reads the composite image of a PSD (version 1) or PSB (version 2) file
// from the stream's position into bitmap and fills params (size, depth,
// samples, resolution, the palette of indexed files). Raw and PackBits data
// of 1, 8 and 16 bits in bitmap, grey, duotone, indexed, RGB, CMYK, Lab and
// multichannel mode (its first channel as grey). 16-bit samples are scaled
// to 8 bits. Bitmap mode loads as ie1g; with NativePixelFormat grey becomes
// ie8g, indexed ie8p and CMYK ieCMYK, everything else ie24RGB. The first
// extra channel becomes the alpha channel when the layer section marks it as
// the composite's transparency, and the transparency index of an indexed file
// makes that entry transparent. 32-bit float and zip-compressed data, and any
// file whose data ends early, set the abort flag.
void IEPsdLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                     std::unique_ptr<TIEMask>& mask);
