// The media types the desktop knows our readable files by, for the menu
// entry's MimeType list and the AppStream metadata.
#pragma once

#include <string>
#include <vector>

class TIEFileFormats;

// Media types of a file extension (any case, no dot), with the names of the
// shared MIME database; empty for an extension we have no entry for.
std::vector<std::string> MimeTypesOfExtension(const std::string& extension);

// Extensions the shared MIME database has no type for: multipage PCX, and
// camera raw files of makers it does not name. The common parent type of raw
// files would also claim raw formats we do not read, so these contribute
// nothing; the desktop finds most of them as TIFF by their content.
bool IsUnnamedExtension(const std::string& extension);

// Every media type of every format in the registry that has a reader, in
// registry order without repeats. A format without a reader adds nothing.
std::vector<std::string> ReadableMimeTypes(const TIEFileFormats& formats);
