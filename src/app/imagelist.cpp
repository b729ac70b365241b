#include "imagelist.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "iebitmap.h"
#include "ieformats.h"
#include "iestream.h"
#include "jpegfilt.h"
#include "ieparams.h"

int32_t FrameIndexOf(std::string_view source) {
  size_t sep = source.find("::");
  if (sep == std::string_view::npos) return 0;
  std::string_view digits = source.substr(sep + 2);
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return value;
}

TImageEntry MakeImageEntry(const std::string& path, int32_t frame) {
  TImageEntry e;
  e.Source = path + "::" + std::to_string(frame);
  size_t slash = path.find_last_of('/');
  e.Caption = slash == std::string::npos ? path : path.substr(slash + 1);
  e.Path = path;
  return e;
}

bool ImageFileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int AddImageFile(std::vector<TImageEntry>& list, const std::string& name) {
  if (!ImageFileExists(name) || !IsLoadableFile(name, false)) return 0;
  int frames = CountFileFrames(name);
  for (int k = 0; k < frames; ++k) list.push_back(MakeImageEntry(name, k));
  return std::max(frames, 0);
}

std::vector<std::string> ListFolderImages(const std::string& folder) {
  std::vector<std::string> result;
  if (folder.empty()) return result;
  std::string prefix = folder;
  if (prefix.back() != '/') prefix += '/';
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return result;
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    std::string full = prefix + d->d_name;
    if (IsLoadableFile(full, false)) result.push_back(std::move(full));
  }
  ::closedir(dir);
  return result;
}

TEntryReader::TEntryReader() : params_(std::make_unique<TIOParams>()) {}
TEntryReader::~TEntryReader() = default;

namespace {

// The stored size and EXIF orientation of a JPEG file, from its header
// alone. False when the file is no JPEG the reader understands.
bool PeekJpeg(const std::string& path, int32_t& width, int32_t& height, int32_t& orientation) {
  try {
    TIEFileStream stream(path, fmOpenRead);
    TIOParams header;
    if (!IEJpegReadHeader(stream, header) || header.Width <= 0 || header.Height <= 0) return false;
    width = header.Width;
    height = header.Height;
    orientation = header.ExifOrientation;
    return true;
  } catch (const std::exception&) {
    // The real load meets the same trouble and reports it.
    return false;
  }
}

}  // namespace

bool TEntryReader::Read(const TImageEntry& entry, TIEBitmap& bitmap, const TSizeNeeded& needed) {
  fullWidth_ = fullHeight_ = 0;
  params_->SetImageIndex(FrameIndexOf(entry.Source));
  if (!ImageFileExists(entry.Path)) return false;
  params_->SetEnableAdjustOrientation(true);

  // A photo far larger than its place on the page need not be decoded at
  // full size: libjpeg can scale by 1/2, 1/4 or 1/8 while decoding, which
  // is several times faster and never drops below the size we resample to.
  // Only for files the load front hands to the JPEG reader first.
  bool reduced = false;
  int32_t w = 0, h = 0, orientation = 1;
  if (needed && FormatFromExtension(entry.Path) == ioJPEG && PeekJpeg(entry.Path, w, h, orientation)) {
    const bool quarterTurn = orientation >= 5 && orientation <= 8;
    const int32_t uprightW = quarterTurn ? h : w, uprightH = quarterTurn ? w : h;
    auto [needW, needH] = needed(uprightW, uprightH);
    if (needW > 0 && needH > 0 && (int64_t(needW) * 2 <= uprightW && int64_t(needH) * 2 <= uprightH)) {
      params_->JpegScale = 0;  // the reader picks the smallest scale of at least Width x Height
      params_->Width = quarterTurn ? needH : needW;
      params_->Height = quarterTurn ? needW : needH;
      fullWidth_ = uprightW;
      fullHeight_ = uprightH;
      reduced = true;
    }
  }
  // The other readers that can decode at a fraction of the size (JPEG 2000
  // levels, camera raw at half size) learn the size they may shrink to
  // from the record, once they know the picture's own.
  const bool jpegScaled = reduced;
  params_->ReductionUsed = 1;
  if (needed && !jpegScaled)
    params_->SizeNeeded = [&needed](int32_t fullW, int32_t fullH) {
      const auto [needW, needH] = needed(fullW, fullH);
      return TIESize{needW, needH};
    };
  auto restore = [&] {
    if (jpegScaled) params_->JpegScale = 1;
    params_->SizeNeeded = nullptr;
  };
  bool ok;
  try {
    ok = bitmap.Read(entry.Path, params_.get(), true);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  if (jpegScaled) {
    // Another reader may have taken the file after all (a PNG named .jpg).
    if (!ok || params_->FileType != ioJPEG || params_->JpegScaleUsed <= 1) reduced = false;
  } else if (ok && params_->ReductionUsed > 1 && params_->FullSize.Width > 0 && params_->FullSize.Height > 0) {
    fullWidth_ = params_->FullSize.Width;
    fullHeight_ = params_->FullSize.Height;
    reduced = true;
  }
  if (!ok) {
    fullWidth_ = fullHeight_ = 0;
    return false;
  }
  // A header of no pixels loads without storing any: what the bitmap holds
  // then is the previous picture, which must not become this page.
  if (params_->Width <= 0 || params_->Height <= 0) {
    fullWidth_ = fullHeight_ = 0;
    return false;
  }
  if (!reduced) {
    fullWidth_ = bitmap.Width();
    fullHeight_ = bitmap.Height();
  }
  return true;
}
