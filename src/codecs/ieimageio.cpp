/*
 * Loads pictures from files and streams into a TIEBitmap by type id. LoadFile picks a type from
 * the extension and can fall back to content detection. LoadFileAs sends built-in types that have
 * a stream loader through LoadFromFileFormat and LoadFromStreamFormat, and other registered types
 * to their own Reader. fAborting is the shared outcome: it is set before an attempt, cleared once
 * reading starts, and exposed to readers through the progress record, so a load succeeds when it
 * is still false after FinishWork.
 */
#include "ieimageio.h"

#include <cctype>

#include "bmpfilt.h"
#include "dicomfilt.h"
#include "giffilter.h"
#include "heiffilt.h"
#include "icofilt.h"
#include "ieglobal.h"
#include "iesandbox.h"
#include "iestream.h"
#include "ietgafil.h"
#include "jp2filt.h"
#include "jpegfilt.h"
#include "jxlfilt.h"
#include "pcxfilter.h"
#include "pngfilt.h"
#include "pnmfilt.h"
#include "psdfilt.h"
#include "rawfilt.h"
#include "wbmpfilt.h"
#include "webpfilt.h"
#include "tiffilt.h"

namespace {

struct TStreamReaderEntry {
  int32_t typeId;
  TIEStreamReader reader;
};

// Stream loaders of the formats this system reads itself, by type id. A
// reader is added by writing its loader (see the calling convention in
// ieimageio.h) and putting it here in place of nullptr; nullptr means the
// format is registered but its loads fail cleanly for now.
const TStreamReaderEntry kStreamReaders[] = {
    {ioTIFF, IETiffLoadStream},
    {ioGIF, IEGifLoadStream},
    {ioJPEG, IEJpegLoadStream},
    {ioPCX, IEPcxLoadStream},
    {ioBMP, IEBmpLoadStream},
    {ioICO, IEIcoLoadStream},
    {ioCUR, IECurLoadStream},
    {ioPNG, IEPngLoadStream},
    {ioTGA, IETgaLoadStream},
    {ioPXM, IEPnmLoadStream},
    {ioWBMP, IEWbmpLoadStream},
    {ioDCX, IEDcxLoadStream},
    {ioPSD, IEPsdLoadStream},
    {ioHEIF, IEHeifLoadStream},
    {ioWEBP, IEWebpLoadStream},
    {ioJXL, IEJxlLoadStream},
    {ioDICOM, IEDicomLoadStream},
    {ioJP2, IEJp2LoadStream},
    {ioJ2K, IEJ2kLoadStream},
    {ioRAW, IERawLoadStream},
};

// The cast to unsigned char keeps std::tolower defined for bytes above 127; only ASCII letters
// change.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Linear search where the first matching entry wins; an unlisted type gives nullptr, which callers
// treat as no loader of ours.
TIEStreamReader IEStreamReaderFor(int32_t typeId) {
  for (const TStreamReaderEntry& e : kStreamReaders)
    if (e.typeId == typeId) return e.reader;
  return nullptr;
}

bool IEIsNetworkName(const std::string& fileName) {
  std::string head = Lower(fileName.substr(0, 8));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0 || head.rfind("ftp://", 0) == 0;
}

namespace {

// The codec slots must be filled before the loader's parameter record copies
// them from the global settings.
TIEBitmap* AfterInitialization(TIEBitmap* bitmap) {
  IEInitializeImageIO();
  return bitmap;
}

}  // namespace

// The settings are initialized before fParams copies them only if fBitmap is declared before
// fParams, because members initialize in declaration order.
TIEImageIO::TIEImageIO(TIEBitmap* bitmap) : fBitmap(AfterInitialization(bitmap)), fParams(this) {}

void TIEImageIO::ProgressThunk(void* context, void* sender, int percent) {
  auto* io = static_cast<TIEImageIO*>(context);
  if (io->OnProgress) io->OnProgress(sender, percent);
}

// fnet stays null without a handler, so readers skip the callback; Aborting points at fAborting,
// so a reader that sets it makes the load return false.
TProgressRecord TIEImageIO::MakeProgressRecord() {
  TProgressRecord p;
  p.fnet = OnProgress ? ProgressThunk : nullptr;
  p.context = this;
  p.Sender = this;
  p.Aborting = &fAborting;
  return p;
}

// The 100 percent report is sent on failure too, so progress displays always close.
void TIEImageIO::FinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

bool TIEImageIO::Fail() {
  fAborting = true;
  FinishWork();
  return false;
}

void TIEImageIO::RequireBitmap() const {
  if (!fBitmap) throw EIEException("Active layer does not contain bitmap");
}

bool TIEImageIO::LoadFile(const std::string& fileName, bool checkUnknown) {
  // A file that no loader ever tries still reads as aborted for LoadAborted.
  fAborting = true;
  if (IEIsNetworkName(fileName)) return Fail();  // no network access here
  const std::string ext = Lower(IEExtractFileExt(fileName));
  const int32_t type = ext == ".avi" ? ioAVI : FormatFromExtension(fileName);
  bool result = false;
  // Example: for "a.JPG" the extension gives JPEG. If that fails and checkUnknown is set,
  // detection runs, and a second load happens only when detection finds a different type.
  if (type != 0) result = LoadFileAs(fileName, type);
  int32_t detected = 0;
  if (!result && checkUnknown) {
    detected = DetectFileFormat(fileName, 0);
    if (detected != 0 && detected != type) result = LoadFileAs(fileName, detected);
  }
  // This finishes work only when LoadFileAs was never called, since every attempt already finished
  // its own.
  if (type == 0 && (!checkUnknown || detected == 0)) FinishWork();
  return result;
}

bool TIEImageIO::LoadFileAs(const std::string& fileName, int32_t typeId) {
  if (!fBitmap) return false;
  if (fileName.empty() || IEIsNetworkName(fileName)) return Fail();
  if (typeId == 0) {
    typeId = DetectFileFormat(fileName, 0);
    if (typeId == 0) return Fail();
  }
  // Video, the media reader and the platform imaging component do not exist
  // here: their types fail like unknown ones.
  const TIEFileFormatInfo* info = FormatInfoById(typeId);
  if (!info || typeId == ioAVI) return Fail();
  if (info->BuiltIn && IEStreamReaderFor(typeId)) return LoadFromFileFormat(fileName, typeId);

  // Registered formats without a loader of ours.
  fAborting = true;
  fParams.ResetInfo(0);
  fParams.FileName.clear();
  fParams.FileType = 0;
  // A built-in type without a stream loader, or a foreign one without a Reader, ends here.
  if (info->BuiltIn || !info->Reader) return Fail();
  RequireBitmap();
  TIEFileStream stream(fileName, fmOpenRead);
  // Clearing fAborting only after the stream opens means a stream that fails to open leaves the
  // load aborted.
  fAborting = false;
  fParams.FileName = fileName;
  fParams.FileType = info->TypeId;
  TProgressRecord progress = MakeProgressRecord();
  try {
    info->Reader(stream, *fBitmap, fParams, progress);
  } catch (...) {
    FinishWork();
    throw;
  }
  FinishWork();
  return !fAborting;
}

bool TIEImageIO::LoadFromFileFormat(const std::string& fileName, int32_t typeId) {
  TIEFileStream stream(fileName, fmOpenRead);
  return LoadFromStreamFormat(stream, typeId, fileName);
}

bool TIEImageIO::LoadFromStreamFormat(TIEStream& stream, int32_t typeId, const std::string& fileName) {
  fAborting = false;
  TProgressRecord progress = MakeProgressRecord();
  RequireBitmap();
  const TIEStreamReader reader = IEStreamReaderFor(typeId);
  if (!reader) return Fail();
  fParams.ResetInfo(0);
  // This drops a previous picture's alpha before decoding, so a reader that brings none leaves the
  // bitmap opaque.
  fBitmap->RemoveAlphaChannel(false);
  std::unique_ptr<TIEMask> mask;
  try {
    // Readers built on libraries that are not ours run in a decode child:
    // a crash there costs this picture only.
    if (IESandboxHandles(typeId))
      IESandboxLoad(stream, typeId, *fBitmap, fParams, progress, mask);
    else
      reader(stream, *fBitmap, fParams, progress, mask);
    // A resolution below 2 dpi is no resolution.
    const TIEGlobalSettings& settings = IEGlobalSettings();
    // A reader's 0 or 1 dpi becomes the global default.
    if (fParams.DpiX() < 2) fParams.SetDpiX(settings.DefaultDpiX);
    if (fParams.DpiY() < 2) fParams.SetDpiY(settings.DefaultDpiY);
    // A mask whose size differs from the bitmap is dropped without notice.
    if (mask && !fBitmap->IsEmpty() && mask->Width() == fBitmap->Width() && mask->Height() == fBitmap->Height()) {
      if (TIEBitmap* alpha = fBitmap->AlphaChannel()) alpha->CopyFromTIEMask(mask.get());
    }
    // FileName and FileType change only when no reader threw.
    fParams.FileName = fileName;
    fParams.FileType = typeId;
  } catch (...) {
    FinishWork();
    throw;
  }
  FinishWork();
  return !fAborting;
}

bool TIEImageIO::LoadFromStream(TIEStream& stream) {
  const int32_t type = DetectStreamFormat(stream);
  if (type == 0) {
    fAborting = true;
    return Fail();
  }
  return LoadFromStreamFormat(stream, type);
}

// A null pixel format becomes 24-bit RGB before loading. The caller's params go in and come back
// with the loaded file's information, and SetFileInfo records whatever FileType the load left,
// even on failure.
bool TIEBitmap::Read(const std::string& fileName, TIOParams* params, bool checkUnknown) {
  if (PixelFormat() == ieNull) SetPixelFormat(ie24RGB);
  TIEImageIO io(this);
  if (params) io.Params().Assign(*params);
  io.OnProgress = OnProgress();
  io.LoadFile(fileName, checkUnknown);
  const bool ok = !io.LoadAborted();
  SetFileInfo(fileName, io.Params().FileType);
  if (params) params->Assign(io.Params());
  return ok;
}
