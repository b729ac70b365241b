/*
 * Answers which media types belong to a file extension from a fixed, linearly searched table,
 * lowering the input first so lookups ignore case. ReadableMimeTypes walks the format registry,
 * splits each readable format's extension list on ';', looks up each extension and keeps each type
 * once, in the order first met. IsUnnamedExtension checks a separate list and is not used by
 * ReadableMimeTypes.
 */
#include "mimetable.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ieformats.h"

namespace {

// One table row: Extension must be stored lower case because lookups compare it against the
// lowered input. The order of names in Types sets the order in which they first reach the output
// list.
struct TMimeRow {
  const char* Extension;  // lower case
  const char* Types;      // ";"-separated
};

// Names as the freedesktop.org shared MIME database spells them, canonical
// ones only, except for HEIF: image/heic and the sequence types are what
// cameras, phones and older databases call these files.
const TMimeRow kMimeRows[] = {
    // TIFF, and fax pages kept in TIFF
    {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"fax", "image/tiff"}, {"g3n", "image/tiff"},
    {"g3f", "image/tiff"}, {"xif", "image/tiff"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jpe", "image/jpeg"}, {"jif", "image/jpeg"},
    {"pcx", "image/vnd.zbrush.pcx"},
    // Windows bitmaps; .rle here is an RLE-compressed BMP, not the Utah
    // format the database calls image/rle.
    {"bmp", "image/bmp"}, {"dib", "image/bmp"}, {"rle", "image/bmp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"cur", "image/x-win-bitmap"},
    {"png", "image/png"},
    {"tga", "image/x-tga"}, {"targa", "image/x-tga"}, {"vda", "image/x-tga"}, {"icb", "image/x-tga"},
    {"vst", "image/x-tga"}, {"pix", "image/x-tga"},
    {"pxm", "image/x-portable-anymap"}, {"pnm", "image/x-portable-anymap"},
    {"pbm", "image/x-portable-bitmap"}, {"pgm", "image/x-portable-graymap"},
    {"ppm", "image/x-portable-pixmap"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"psd", "image/vnd.adobe.photoshop"}, {"psb", "image/vnd.adobe.photoshop"},
    {"dcm", "application/dicom"}, {"dic", "application/dicom"}, {"dicom", "application/dicom"},
    {"v2", "application/dicom"},
    {"jp2", "image/jp2"}, {"jpf", "image/jpx"}, {"jpx", "image/jpx"},
    {"j2k", "image/x-jp2-codestream"}, {"jpc", "image/x-jp2-codestream"}, {"j2c", "image/x-jp2-codestream"},
    {"heic", "image/heic;image/heif"}, {"heif", "image/heif;image/heic"}, {"hif", "image/heif;image/heic"},
    {"heics", "image/heic-sequence;image/heif-sequence"}, {"heifs", "image/heif-sequence;image/heic-sequence"},
    {"avcs", "image/heif-sequence"},
    {"avif", "image/avif"}, {"avifs", "image/avif"},
    {"webp", "image/webp"},
    {"jxl", "image/jxl"},
    // Camera raw
    {"crw", "image/x-canon-crw"}, {"cr2", "image/x-canon-cr2"}, {"dng", "image/x-adobe-dng"},
    {"nef", "image/x-nikon-nef"}, {"nrw", "image/x-nikon-nrw"}, {"raw", "image/x-panasonic-rw"},
    {"rw2", "image/x-panasonic-rw2"}, {"raf", "image/x-fuji-raf"}, {"x3f", "image/x-sigma-x3f"},
    {"orf", "image/x-olympus-orf"}, {"srf", "image/x-sony-srf"}, {"sr2", "image/x-sony-sr2"},
    {"arw", "image/x-sony-arw"}, {"mrw", "image/x-minolta-mrw"}, {"dcr", "image/x-kodak-dcr"},
    {"kdc", "image/x-kodak-kdc"}, {"k25", "image/x-kodak-k25"}, {"pef", "image/x-pentax-pef"},
};

// Listing an extension here only makes IsUnnamedExtension true for it; it adds no media type
// anywhere.
const char* const kUnnamed[] = {"dcx", "bay", "mef", "3fr", "erf", "cam", "cs1", "dc2", "dcs", "fff",
                                   "mdc", "mos", "ptx", "pxn", "rdc", "rwl", "iiq", "srw"};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Empty fields are dropped, so "a;;b;" gives {"a", "b"} and an empty string gives an empty vector.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  // Using <= lets the loop take the last field after the final ';'; once start passes the end, the
  // loop stops.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// The first row whose extension matches wins, so a later row with the same extension would never
// be reached; an unknown or empty extension yields an empty vector.
std::vector<std::string> MimeTypesOfExtension(const std::string& extension) {
  const std::string ext = Lower(extension);
  for (const TMimeRow& row : kMimeRows)
    if (ext == row.Extension) return Split(row.Types);
  return {};
}

bool IsUnnamedExtension(const std::string& extension) {
  const std::string ext = Lower(extension);
  // Matches whole strings only after lowering, so "SRW" counts and "sr" does not.
  return std::any_of(std::begin(kUnnamed), std::end(kUnnamed), [&](const char* e) { return ext == e; });
}

std::vector<std::string> ReadableMimeTypes(const TIEFileFormats& formats) {
  std::vector<std::string> types;
  for (int i = 0; i < formats.Count(); ++i) {
    const TIEFileFormatInfo& f = formats[i];
    // A format without a reader adds nothing, even if its extensions have table rows.
    if (f.Reader == nullptr) continue;
    // Repeats are removed by searching the list so far: "heic" adds image/heic then image/heif,
    // and a later "heif" adds nothing new.
    for (const std::string& ext : Split(f.ExtensionList))
      for (const std::string& t : MimeTypesOfExtension(ext))
        if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  }
  return types;
}
