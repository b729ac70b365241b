// The media types the desktop entry lists for our readers.

#include "mimetable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ieformats.h"

namespace {

// Splits a format's semicolon-separated extension list into its pieces, in order. Empty pieces are
// dropped, so "jpg;;jpeg;" gives jpg and jpeg, and an empty list gives nothing.
std::vector<std::string> Extensions(const TIEFileFormatInfo& f) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive so the piece after the last semicolon is still read; once start passes
  // the end, the loop stops.
  while (start <= f.ExtensionList.size()) {
    size_t end = f.ExtensionList.find(';', start);
    if (end == std::string::npos) end = f.ExtensionList.size();
    if (end > start) out.push_back(f.ExtensionList.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The registry as it is, with the further formats' readers switched on, as
// they will be once those readers land.
TIEFileFormats WithFurtherReaders() {
  // A fresh registry, filled with copies of the real registry's entries in the same order.
  TIEFileFormats formats;
  const TIEFileFormats& real = IEFileFormats();
  for (int i = 0; i < real.Count(); ++i) {
    // Each entry is copied, so switching on a reader here leaves the program's own registry
    // untouched. Formats outside the listed ids keep whatever reader they already have.
    TIEFileFormatInfo f = real[i];
    for (int32_t id : {ioHEIF, ioWEBP, ioJXL, ioJP2, ioJ2K, ioRAW, ioDICOM})
      if (f.TypeId == id) f.Reader = IEBuiltInReader;
    formats.Register(f);
  }
  return formats;
}

// Only formats with a reader are checked. Each of their extensions must map to at least one media
// type or be on the nameless list, and never both, so the two lists stay disjoint.
void ExpectEveryExtensionNamedOrNameless(const TIEFileFormats& formats) {
  for (int i = 0; i < formats.Count(); ++i) {
    const TIEFileFormatInfo& f = formats[i];
    if (f.Reader == nullptr) continue;
    for (const std::string& ext : Extensions(f)) {
      const bool named = !MimeTypesOfExtension(ext).empty();
      EXPECT_TRUE(named || IsUnnamedExtension(ext))
          << f.Description << ": ." << ext << " has no media type";
      EXPECT_FALSE(named && IsUnnamedExtension(ext)) << "." << ext << " is both named and nameless";
    }
  }
}

// Runs the check twice: on the registry as shipped, and with the further readers on, so extensions
// of formats not yet readable are already accounted for.
TEST(MimeTable, EveryExtensionOfAReadableFormatIsNamedOrKnownToBeNameless) {
  ExpectEveryExtensionNamedOrNameless(IEFileFormats());
  ExpectEveryExtensionNamedOrNameless(WithFurtherReaders());
}

TEST(MimeTable, AllReadersOnGiveTheFullList) {
  // Comparing as sets makes the order of the returned list irrelevant. The size check then catches
  // repeats, since a duplicate shrinks the set below the vector's length: eight entries with one
  // repeat give a set of seven.
  const std::vector<std::string> got = ReadableMimeTypes(WithFurtherReaders());
  const std::set<std::string> expected = {"image/tiff",
                                          "image/gif",
                                          "image/jpeg",
                                          "image/vnd.zbrush.pcx",
                                          "image/bmp",
                                          "image/vnd.microsoft.icon",
                                          "image/x-win-bitmap",
                                          "image/png",
                                          "application/dicom",
                                          "image/x-tga",
                                          "image/x-portable-anymap",
                                          "image/x-portable-bitmap",
                                          "image/x-portable-graymap",
                                          "image/x-portable-pixmap",
                                          "image/vnd.wap.wbmp",
                                          "image/jp2",
                                          "image/jpx",
                                          "image/x-jp2-codestream",
                                          "image/x-canon-crw",
                                          "image/x-canon-cr2",
                                          "image/x-adobe-dng",
                                          "image/x-nikon-nef",
                                          "image/x-nikon-nrw",
                                          "image/x-panasonic-rw",
                                          "image/x-panasonic-rw2",
                                          "image/x-fuji-raf",
                                          "image/x-sigma-x3f",
                                          "image/x-olympus-orf",
                                          "image/x-sony-srf",
                                          "image/x-sony-sr2",
                                          "image/x-sony-arw",
                                          "image/x-minolta-mrw",
                                          "image/x-kodak-dcr",
                                          "image/x-kodak-kdc",
                                          "image/x-kodak-k25",
                                          "image/x-pentax-pef",
                                          "image/vnd.adobe.photoshop",
                                          "image/heic",
                                          "image/heif",
                                          "image/heic-sequence",
                                          "image/heif-sequence",
                                          "image/avif",
                                          "image/webp",
                                          "image/jxl"};
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size())
      << "a type is listed twice";
}

// Of three formats only jpeg keeps its reader, so png and webp must add nothing even though their
// entries stay registered.
TEST(MimeTable, AFormatWithoutReaderAddsNothing) {
  TIEFileFormats formats;
  TIEFileFormatInfo jpeg = *IEFileFormats().ById(ioJPEG);
  TIEFileFormatInfo png = *IEFileFormats().ById(ioPNG);
  TIEFileFormatInfo webp = *IEFileFormats().ById(ioWEBP);
  png.Reader = nullptr;
  webp.Reader = nullptr;
  formats.Register(jpeg);
  formats.Register(png);
  formats.Register(webp);
  // Compared as a vector, so the result must be exactly one entry: all of jpeg's extensions
  // together yield that single type with no repeats.
  EXPECT_EQ(ReadableMimeTypes(formats), std::vector<std::string>{"image/jpeg"});
}

}  // namespace
