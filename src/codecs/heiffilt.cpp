#include "heiffilt.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "ieexif.h"
#include "ieglobal.h"
#include "iestream.h"
#include "iewhole.h"

// libheif gets no callbacks of ours except the stream reader of the frame
// counter, which catches everything; its errors come back as values.

namespace {

// An AV1 still of one flat colour codes a 64 x 64 block in under a bit: a
// 4096 x 4096 grey picture takes 395 bytes, an 8192 x 8192 one 984 bytes
// (68,000 pixels per byte). Claims beyond a few times that are lies.
constexpr int64_t kMaxPixelsPerByte = int64_t(1) << 18;
// Tiles of a grid may be larger than the picture (a 64 x 64 tile holds a
// 37 x 23 picture); encoders use up to 512 x 512.
constexpr int64_t kLargestTile = 4096;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

struct TContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct THandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct TImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct TOptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
using THeifContext = std::unique_ptr<heif_context, TContextFree>;
using THeifHandle = std::unique_ptr<heif_image_handle, THandleFree>;
using THeifImage = std::unique_ptr<heif_image, TImageFree>;

bool Ok(const heif_error& e) { return e.code == heif_error_Ok; }

// A context with our size limit; null when libheif cannot make one.
THeifContext NewContext() {
  InitLibrary();
  THeifContext ctx(heif_context_alloc());
  // libheif refuses images wider or higher than this while it reads the
  // boxes, before it allocates anything for them.
  if (ctx) heif_context_set_maximum_image_size_limit(ctx.get(), IELimits::kMaxDimension);
  return ctx;
}

// The top-level images, the primary one first and the others in file order.
std::vector<heif_item_id> FrameIds(heif_context* ctx) {
  const int n = heif_context_get_number_of_top_level_images(ctx);
  if (n <= 0) return {};
  std::vector<heif_item_id> ids(static_cast<size_t>(n));
  ids.resize(static_cast<size_t>(
      std::clamp(heif_context_get_list_of_top_level_image_IDs(ctx, ids.data(), n), 0, n)));
  heif_item_id primary = 0;
  if (Ok(heif_context_get_primary_image_ID(ctx, &primary))) {
    auto it = std::find(ids.begin(), ids.end(), primary);
    if (it != ids.end()) std::rotate(ids.begin(), it, it + 1);
  }
  return ids;
}

// The decoders of formats that have more than one, by name. libheif takes
// the format's own default for a decoder of another format.
std::vector<const char*> AlternativeDecoders() {
  std::vector<const char*> names;
  for (heif_compression_format format :
       {heif_compression_HEVC, heif_compression_AV1, heif_compression_AVC, heif_compression_JPEG,
        heif_compression_JPEG2000}) {
    const heif_decoder_descriptor* decoders[8] = {};
    const int n = std::clamp(heif_get_decoder_descriptors(format, decoders, 8), 0, 8);
    for (int i = 0; i < n && n > 1; ++i)
      if (const char* name = heif_decoder_descriptor_get_id_name(decoders[i]))
        names.push_back(name);
  }
  return names;
}

// The EXIF block of the image into params. Its first four bytes give the
// offset of the TIFF header behind them.
void ReadExif(const heif_image_handle* handle, int64_t fileSize, TIOParams& params) {
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) != 1) return;
  const size_t size = heif_image_handle_get_metadata_size(handle, id);
  // Stored in the file, so never larger than it.
  if (size < 12 || size > static_cast<uint64_t>(fileSize)) return;
  std::vector<uint8_t> exif(size);
  if (!Ok(heif_image_handle_get_metadata(handle, id, exif.data()))) return;
  const uint64_t offset =
      (uint64_t(exif[0]) << 24) | (uint64_t(exif[1]) << 16) | (uint64_t(exif[2]) << 8) | exif[3];
  if (offset > size - 4) return;
  IEReadExif(exif.data() + 4 + offset, size - 4 - static_cast<size_t>(offset), params, false);
}

int32_t ExifDpi(double value, int unit, int32_t fallback) {
  const double dpi = std::trunc(unit == 3 ? value * 2.54 : value);
  return dpi >= 1 && dpi < 2147483648.0 ? static_cast<int32_t>(dpi) : fallback;
}

// Samples of more than 8 bits, little-endian in 16, to 8 bits, rounded.
inline uint8_t Narrow(const uint8_t* p, uint32_t top) {
  const uint32_t v = std::min<uint32_t>(p[0] | (p[1] << 8), top);
  return static_cast<uint8_t>((v * 255 + top / 2) / top);
}

// libheif hands colour premultiplied by alpha as the file stores it; our
// alpha channel goes with straight colour.
void UnPremultiply(uint8_t* bgr, const uint8_t* alpha, int width) {
  for (int x = 0; x < width; ++x, bgr += 3) {
    const uint32_t a = alpha[x];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c)
      bgr[c] = static_cast<uint8_t>(std::min<uint32_t>(255, (bgr[c] * 255u + a / 2) / a));
  }
}

// The libheif stream reader: the stream from where the file starts.
struct TReaderState {
  TIEStream* stream = nullptr;
  int64_t start = 0, size = 0;
};

int64_t ReaderPosition(void* user) {
  auto* s = static_cast<TReaderState*>(user);
  try {
    return s->stream->Position() - s->start;
  } catch (...) {
    return -1;
  }
}

int ReaderRead(void* data, size_t size, void* user) {
  auto* s = static_cast<TReaderState*>(user);
  try {
    return s->stream->ReadExact(data, static_cast<int64_t>(size)) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

int ReaderSeek(int64_t position, void* user) {
  auto* s = static_cast<TReaderState*>(user);
  if (position < 0 || position > s->size) return 1;
  try {
    s->stream->SetPosition(s->start + position);
    return 0;
  } catch (...) {
    return 1;
  }
}

heif_reader_grow_status ReaderWait(int64_t target, void* user) {
  return target <= static_cast<TReaderState*>(user)->size ? heif_reader_grow_status_size_reached
                                                          : heif_reader_grow_status_size_beyond_eof;
}

}  // namespace

void IEHeifLoadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParams& params,
                      TProgressRecord& progress, std::unique_ptr<TIEMask>& mask) {
  // libheif reads from memory; the bytes must outlive the context.
  std::vector<uint8_t> file;
  if (!IEReadRest(stream, file) || file.size() < 16) return progress.Abort();
  const int64_t fileSize = static_cast<int64_t>(file.size());
  THeifContext ctx = NewContext();
  if (!ctx ||
      !Ok(heif_context_read_from_memory_without_copy(ctx.get(), file.data(), file.size(), nullptr)))
    return progress.Abort();

  const std::vector<heif_item_id> ids = FrameIds(ctx.get());
  params.SetImageCount(static_cast<int32_t>(ids.size()));
  const int32_t index = params.ImageIndex();
  if (index < 0 || static_cast<size_t>(index) >= ids.size()) return progress.Abort();
  heif_image_handle* rawHandle = nullptr;
  if (!Ok(heif_context_get_image_handle(ctx.get(), ids[static_cast<size_t>(index)], &rawHandle)))
    return progress.Abort();
  const THeifHandle handle(rawHandle);

  // The transformations are libheif's to apply or to ignore; without them
  // the picture has the coded size.
  const bool upright = params.EnableAdjustOrientation();
  const int64_t width = upright ? heif_image_handle_get_width(handle.get())
                                : heif_image_handle_get_ispe_width(handle.get());
  const int64_t height = upright ? heif_image_handle_get_height(handle.get())
                                 : heif_image_handle_get_ispe_height(handle.get());
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const bool premultiplied = alpha && heif_image_handle_is_premultiplied_alpha(handle.get()) != 0;
  const int depth = heif_image_handle_get_luma_bits_per_pixel(handle.get());

  const TIEGlobalSettings& settings = IEGlobalSettings();
  params.Width = params.OriginalWidth =
      static_cast<int32_t>(std::clamp<int64_t>(width, 0, INT32_MAX));
  params.Height = params.OriginalHeight =
      static_cast<int32_t>(std::clamp<int64_t>(height, 0, INT32_MAX));
  params.BitsPerSample = depth > 0 ? depth : 8;
  params.SamplesPerPixel = alpha ? 4 : 3;
  params.SetDpiX(settings.DefaultDpiX);
  params.SetDpiY(settings.DefaultDpiY);
  if (params.ReadMetadata) {
    ReadExif(handle.get(), fileSize, params);
    if (params.ExifHasExifData) {
      const double exactX = params.ExifXResolution, exactY = params.ExifYResolution;
      params.SetDpiX(ExifDpi(exactX, params.ExifResolutionUnit, settings.DefaultDpiX));
      params.SetDpiY(ExifDpi(exactY, params.ExifResolutionUnit, settings.DefaultDpiY));
      // The setters store the dpi there; EXIF keeps its own exact values.
      params.ExifXResolution = exactX;
      params.ExifYResolution = exactY;
    }
  }
  // The EXIF orientation describes the stored picture, which libheif has
  // already turned by the file's transformations.
  if (upright) params.ExifOrientation = 1;

  if (!IEPictureWithinBudget(width, height, params, progress)) return;
  if (!IEImageSizeOk(width, height, 24) ||
      !IEPlausibleForInput(width, height, fileSize, kMaxPixelsPerByte))
    return progress.Abort();

  // libheif allocates a grid at the size its own description gives, which
  // need not be the size we checked; from here on it refuses anything wider
  // or higher than the image's stored and shown sizes, or than the largest
  // tile of real files.
  const int64_t codedWidth = heif_image_handle_get_ispe_width(handle.get());
  const int64_t codedHeight = heif_image_handle_get_ispe_height(handle.get());
  const int64_t side = std::max({kLargestTile, width, height, codedWidth, codedHeight});
  heif_context_set_maximum_image_size_limit(
      ctx.get(), static_cast<int>(std::min<int64_t>(side + 1, INT32_MAX)));

  const std::unique_ptr<heif_decoding_options, TOptionsFree> options(heif_decoding_options_alloc());
  if (!options) return progress.Abort();
  options->ignore_transformations = upright ? 0 : 1;
  const bool wide = depth > 8;
  const heif_chroma chroma =
      wide ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  auto decode = [&](const char* decoder) {
    options->decoder_id = decoder;
    heif_image* raw = nullptr;
    const bool ok =
        Ok(heif_decode_image(handle.get(), &raw, heif_colorspace_RGB, chroma, options.get()));
    THeifImage decoded(raw);
    if (!ok) decoded.reset();
    return decoded;
  };
  auto sizeAsStated = [&](const THeifImage& im) {
    return heif_image_get_width(im.get(), heif_channel_interleaved) == width &&
           heif_image_get_height(im.get(), heif_channel_interleaved) == height;
  };
  THeifImage image = decode(nullptr);
  // Of a layered AV1 picture dav1d hands libheif the first layer, which is
  // smaller than the picture when the layers differ in size. A picture that
  // fails or comes out at another size is asked of the format's other
  // decoders.
  if (!image || !sizeAsStated(image))
    for (const char* decoder : AlternativeDecoders()) {
      if (progress.Aborted()) break;
      if (THeifImage other = decode(decoder); other && sizeAsStated(other)) {
        image = std::move(other);
        break;
      }
    }
  if (!image) return progress.Abort();

  // What came back, checked before we trust it: a picture of another size
  // than the file gave is a lie of its grid, or a layer no decoder here
  // could get past.
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  const int channels = alpha ? 4 : 3;
  const int sampleBytes = wide ? 2 : 1;
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  int64_t rowBytes = 0;
  if (!plane || heif_image_get_chroma_format(image.get()) != chroma || w != width || h != height ||
      !IECheckedMul(w, int64_t(channels) * sampleBytes, rowBytes) || stride < rowBytes)
    return progress.Abort();
  const int range =
      wide ? heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) : 8;
  if (range < 8 || range > 16) return progress.Abort();
  const uint32_t top = (uint32_t(1) << range) - 1;

  if (!bitmap.Allocate(w, h, ie24RGB)) return progress.Abort();
  if (alpha) {
    if (!mask) mask = std::make_unique<TIEMask>();
    if (!mask->Allocate(w, h, 8)) return progress.Abort();
  }

  progress.Start(h);
  for (int y = 0; y < h; ++y) {
    if (progress.Aborted()) return;
    const uint8_t* src = plane + static_cast<int64_t>(y) * stride;
    uint8_t* dst = bitmap.Scanline(y);
    uint8_t* a = alpha ? mask->Scanline(y) : nullptr;
    if (wide) {
      for (int x = 0; x < w; ++x, src += 2 * channels, dst += 3) {
        dst[0] = Narrow(src + 4, top), dst[1] = Narrow(src + 2, top), dst[2] = Narrow(src, top);
        if (a) a[x] = Narrow(src + 6, top);
      }
    } else {
      for (int x = 0; x < w; ++x, src += channels, dst += 3) {
        dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
        if (a) a[x] = src[3];
      }
    }
    if (premultiplied) UnPremultiply(bitmap.Scanline(y), a, w);
    progress.Step();
  }
  if (alpha) mask->SyncBoundingBox();
}

int32_t IEHeifFrameCount(TIEStream& stream) {
  // Through a reader: libheif then reads the boxes that describe the images
  // and not their coded data.
  TReaderState state;
  state.stream = &stream;
  state.start = stream.Position();
  state.size = stream.Remaining();
  heif_reader reader{};
  reader.reader_api_version = 1;
  reader.get_position = ReaderPosition;
  reader.read = ReaderRead;
  reader.seek = ReaderSeek;
  reader.wait_for_file_size = ReaderWait;
  THeifContext ctx = NewContext();
  if (!ctx || !Ok(heif_context_read_from_reader(ctx.get(), &reader, &state, nullptr))) return 0;
  return static_cast<int32_t>(FrameIds(ctx.get()).size());
}
