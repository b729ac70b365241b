// DICOM files (with or without the 128-byte preamble and "DICM", or bare
// data sets): one frame as a picture, decoded by DCMTK.
#pragma once

#include <cstdint>
#include <memory>

#include "iebitmap.h"
#include "iecore.h"
#include "ieparams.h"

class TIEStream;

// Reads frame params.ImageIndex() of the file at the stream's position into
// bitmap and fills params (size, the file's bits stored and samples, frame
// count, resolution from the pixel spacing). Uncompressed, RLE, JPEG and
// JPEG-LS pixel data, and deflated data sets (inflated whole, within the
// pixel budget's bytes). Monochrome frames go through the file's first VOI
// window (or VOI LUT) and show their overlays; without a window, data of up
// to 8 bits span their full range from black to white (a 1-bit mask is 0 and
// 255) and deeper data are shown from the frame's lowest to its highest
// value. MONOCHROME1 comes out as the film shows it. Grey loads as ie8g with
// NativePixelFormat, everything else as ie24RGB. A frame whose data is
// missing, damaged or implausibly small for its size sets the abort flag.
void IEDicomLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                       std::unique_ptr<TIEMask>& mask);

// Frames of the DICOM file at the stream's position whose data the file
// holds: NumberOfFrames (1 when absent), less those past the end of the
// pixel data. 0 when it is no DICOM file or cannot be read; never raises.
int32_t IEDicomFrameCount(TIEStream& stream);
