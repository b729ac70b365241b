#include "rawfilt.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ieglobal.h"
#include "iestream.h"
#include "iewhole.h"

namespace {

// Lossless raw coding spends at least a bit per pixel; lossy DNG far less
// on flat areas, but not this little.
constexpr int64_t kMaxPixelsPerByte = 256;
// LibRaw's own ceiling for the raw data it holds: our largest picture at 16
// bits a sample.
constexpr unsigned kMaxRawMemoryMB = static_cast<unsigned>((IELimits::kMaxPixels * 2) >> 20);

void QuietData(void*, const char*, const int) {}
void QuietMemory(void*, const char*, const char*) {}

// Cancels the library's work once the load is aborted.
int Progress(void* data, enum LibRaw_progress, int, int) {
  return static_cast<TProgressRecord*>(data)->Aborted() ? 1 : 0;
}

struct TMemImageFree {
  void operator()(libraw_processed_image_t* p) const { LibRaw::dcraw_clear_mem(p); }
};

}  // namespace

void IERawLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                     std::unique_ptr<TIEMask>&) {
  params.ReductionUsed = 1;
  params.FullSize = {};
  // LibRaw takes the whole file from memory.
  std::vector<uint8_t> data;
  if (!IEReadRest(stream, data)) return progress.Abort();

  auto raw = std::make_unique<LibRaw>();
  raw->set_dataerror_handler(QuietData, nullptr);
  raw->set_memerror_handler(QuietMemory, nullptr);
  raw->set_progress_handler(Progress, &progress);
  libraw_output_params_t& p = raw->imgdata.params;
  p.use_camera_wb = 1;
  p.output_color = 1;  // sRGB
  p.output_bps = 8;
  p.max_raw_memory_mb = kMaxRawMemoryMB;
  p.user_flip = params.EnableAdjustOrientation() ? -1 : 0;

  int rc = LIBRAW_SUCCESS;
  try {
    rc = raw->open_buffer(data.data(), data.size());
  } catch (...) {
    rc = LIBRAW_UNSPECIFIED_ERROR;
  }
  if (rc != LIBRAW_SUCCESS) return progress.Abort();

  const libraw_image_sizes_t& s = raw->imgdata.sizes;
  const libraw_iparams_t& id = raw->imgdata.idata;
  const int64_t width = s.width, height = s.height;
  // The raw samples, then the four-channel 16-bit working picture.
  if (!IEPictureWithinBudget(width, height, params, progress)) return;
  if (!IEImageSizeOk(s.raw_width, s.raw_height, 16) || !IEImageSizeOk(width, height, 64) ||
      !IEPlausibleForInput(s.raw_width, s.raw_height, static_cast<int64_t>(data.size()), kMaxPixelsPerByte))
    return progress.Abort();

  const int flip = p.user_flip >= 0 ? p.user_flip : s.flip;
  const bool quarterTurn = (flip & 4) != 0;
  params.Width = params.OriginalWidth = static_cast<int32_t>(width);
  params.Height = params.OriginalHeight = static_cast<int32_t>(height);
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.SetImageCount(1);
  params.FreeColorMap();
  params.SetDpiX(IEGlobalSettings().DefaultDpiX);
  params.SetDpiY(IEGlobalSettings().DefaultDpiY);

  // Half size takes one pixel per 2 x 2 Bayer cell, which only a plain
  // Bayer sensor has; stretched or diagonal sensors change the size
  // further, so they are developed in full.
  const bool bayer = id.filters != 0 && id.filters != 9 && id.colors == 3;
  const bool plain = s.pixel_aspect == 1.0 && !raw->is_fuji_rotated();
  if (bayer && plain) {
    params.FullSize = quarterTurn ? TIESize{params.Height, params.Width} : TIESize{params.Width, params.Height};
    if (params.SizeNeeded) {
      const TIESize need = params.SizeNeeded(params.FullSize.Width, params.FullSize.Height);
      // Odd sides lose their last pixel.
      const int64_t halfW = width / 2, halfH = height / 2;
      const int64_t uprightW = quarterTurn ? halfH : halfW, uprightH = quarterTurn ? halfW : halfH;
      if (need.Width > 0 && need.Height > 0 && uprightW >= need.Width && uprightH >= need.Height) {
        // Half size shapes the sizes the file is opened with: open again.
        raw->recycle();
        p.half_size = 1;
        params.ReductionUsed = 2;
        try {
          rc = raw->open_buffer(data.data(), data.size());
        } catch (...) {
          rc = LIBRAW_UNSPECIFIED_ERROR;
        }
        if (rc != LIBRAW_SUCCESS || !IEImageSizeOk(s.raw_width, s.raw_height, 16) || !IEImageSizeOk(s.width, s.height, 64))
          return progress.Abort();
      }
    }
  }

  std::unique_ptr<libraw_processed_image_t, TMemImageFree> image;
  try {
    rc = raw->unpack();
    if (rc == LIBRAW_SUCCESS) rc = raw->dcraw_process();
    if (rc == LIBRAW_SUCCESS) image.reset(raw->dcraw_make_mem_image(&rc));
  } catch (...) {
    rc = LIBRAW_UNSPECIFIED_ERROR;
  }
  // Data the library found corrupt or cut short makes no picture.
  if (rc != LIBRAW_SUCCESS || !image || raw->error_count() > 0 || progress.Aborted()) return progress.Abort();

  const libraw_processed_image_t& im = *image;
  const int64_t w = im.width, h = im.height;
  int64_t bytes = 0;
  if (im.type != LIBRAW_IMAGE_BITMAP || im.bits != 8 || (im.colors != 3 && im.colors != 1) ||
      !IECheckedMul(w * h, im.colors, bytes) || bytes != int64_t(im.data_size) || !IEImageSizeOk(w, h, 24) ||
      !bitmap.Allocate(static_cast<int>(w), static_cast<int>(h), ie24RGB))
    return progress.Abort();
  if (params.FullSize.Width == 0) params.FullSize = {static_cast<int32_t>(w), static_cast<int32_t>(h)};
  params.Width = static_cast<int32_t>(w);
  params.Height = static_cast<int32_t>(h);

  progress.Start(h);
  for (int64_t y = 0; y < h; ++y) {
    if (progress.Aborted()) return;
    uint8_t* dst = bitmap.Scanline(static_cast<int>(y));
    const uint8_t* src = im.data + y * w * im.colors;
    if (im.colors == 3) {
      for (int64_t x = 0; x < w; ++x) dst[3 * x] = src[3 * x + 2], dst[3 * x + 1] = src[3 * x + 1], dst[3 * x + 2] = src[3 * x];
    } else {
      for (int64_t x = 0; x < w; ++x) std::memset(dst + 3 * x, src[x], 3);
    }
    progress.Step();
  }
}
