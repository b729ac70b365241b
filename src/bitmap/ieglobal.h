// The process-wide settings of the imaging subsystems.
#pragma once

#include <cstdint>
#include <string>

#include "iebitmap.h"
#include "iecore.h"
#include "ieparams.h"

// Created on first use (thread-safe) and alive until the process ends. The
// fields hold their defaults in this system; tests change them to force a
// path and put them back. Changing a field while other threads read it is
// the caller's affair.
class TIEGlobalSettings {
public:
  static TIEGlobalSettings& Instance();

  // Bitmaps -------------------------------------------------------------------
  // Bytes above which a bitmap goes to a temporary file; -1 = derive from the
  // machine's physical memory. 512 MiB: a picture of the whole pixel budget
  // (768 MiB in 24 bits) is read into the file a row at a time, so that with
  // its copies for the page one picture needs well under 1 GB however much
  // memory the machine has; scaling and encoding read such a file as fast as
  // memory (16384 x 16384 colour: 4 s with 0.24 GB instead of 1 GB).
  int64_t MemoryThresholdOverride = int64_t(512) << 20;
  // When memory and segments fail, use a temporary file.
  bool TempFileFallback = true;
  bool AllowSegmentedAllocation = true;
  // Largest block of memory a bitmap takes in one piece (contiguous block or
  // segment); -1 = no limit. Lets tests force segmented and file storage.
  int64_t MaxMemoryBlock = -1;
  // Folder for temporary files; empty = $TMPDIR, else /tmp.
  std::string TempFolder;

  // Conversions ---------------------------------------------------------------
  // Gray weights of red, green and blue in hundredths.
  int32_t RedToGrayCoef = 21, GreenToGrayCoef = 71, BlueToGrayCoef = 8;
  // Colour management of CMYK; there is no colour engine here, so the formula
  // paths apply whatever its value.
  bool UseCMYKColorManagement = true;
  // Apply input profiles while decoding (off).
  bool ApplyColorProfiles = false;
  // Adobe RGB handling of EXIF "R03" files: 0 off, 1 or 2 (default 2).
  int32_t AdobeRGBMode = 2;

  // Budget of decoded pixels for one picture (--max-pixels, MaxPixels in
  // Options.ini); a file's frames together get IEFilePixelBudget of it.
  // Positive.
  int64_t MaxPixels = int64_t(1) << 28;

  // Resolution given to files that store none, dots per inch.
  int32_t DefaultDpiX = 300, DefaultDpiY = 300;

  // Resampling ----------------------------------------------------------------
  int64_t MinPixelsForThreads = 65536;
  int32_t MaxThreadCount = 4;
  // Used in place of rfBilinear/rfBicubic for formats they do not handle.
  TResampleFilter ResampleFallbackFilter = rfFastLinear;
  // Processor cores, counted once; 1 when the system cannot tell.
  int32_t ProcessorCoreCount() const;

  // Codec routine slots: null until the codecs layer fills them at start-up.
  TIEGifDecoder GifDecoder = nullptr;
  TIETiffLzwDecoder TiffLzwDecoder = nullptr;
  TIELzwCompressor TiffLzwEncoder = nullptr;

  // Wildcard list of formats for the platform imaging component ("-" = off).
  std::string WicExtensions;

  // Defaults of TIOParams format options.
  TIOParamDefaults IOParamDefaults;

private:
  TIEGlobalSettings() = default;
  TIEGlobalSettings(const TIEGlobalSettings&) = delete;
  TIEGlobalSettings& operator=(const TIEGlobalSettings&) = delete;
};

inline TIEGlobalSettings& IEGlobalSettings() { return TIEGlobalSettings::Instance(); }

// Pixel budgets (see IEBudget in iecore.h) ----------------------------------

// Why a picture or a file is refused, in plain words that name the budget and
// the option that raises it. The file itself is named by whoever shows it.
std::string IEPictureBudgetText(int64_t width, int64_t height, int64_t budget);
std::string IEFileBudgetText(int64_t frames, int64_t pixels, int64_t fileBytes, int64_t budget);

// Checked by the readers before a frame is decoded. True when width x height
// is within MaxPixels; otherwise the reason goes to params.LoadError and the
// load is aborted. The budget counts on a few bytes of working memory a
// pixel, as our own readers need; a reader whose library holds several times
// that gives the factor as share and gets that part of the budget.
bool IEPictureWithinBudget(int64_t width, int64_t height, TIOParams& params, TProgressRecord& progress,
                           int64_t share = 1);
// The same for all frames of a file of fileBytes together: pixels is what
// decoding every one of them takes (counted from headers: the canvas times
// the frames of an animation, the sum of the pages of a document).
bool IEFileWithinBudget(int64_t frames, int64_t pixels, int64_t fileBytes, TIOParams& params,
                        TProgressRecord& progress);

// The machine's total physical memory in bytes, 0 when unknown.
int64_t IEPhysicalMemory();
