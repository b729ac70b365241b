/*
 * Reads and writes the window's options in an ini file under two sections, and picks where that
 * file lives. LoadSettings reads each key with the struct's own defaults as fallbacks, holds list
 * indices to their list sizes and MaxPixels to a positive number. SaveSettings loads the existing
 * file before writing so that keys it does not write stay as they were; it never writes MaxPixels.
 * ApplyImagingSettings hands MaxPixels to the imaging layer's process-wide settings, and
 * SettingsFilePath picks the folder before either call runs.
 */
#include "settings.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ieglobal.h"
#include "inifile.h"

namespace {

constexpr char kLanguage[] = "LANGUAGE";
constexpr char kOption[] = "OPTION";

// A whole positive decimal number with nothing around it but blanks.
int64_t PositiveOrDefault(const std::string& text, int64_t fallback) {
  // Trims blanks at both ends; all blanks or empty text gives npos and so the fallback. " 300 "
  // gives 300, while "3e2" stops at 'e', so at != end and the fallback wins, as it does for "-5",
  // "0" and a number too large for int64.
  const size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
  if (first == std::string::npos) return fallback;
  int64_t value = 0;
  const char* end = text.data() + last + 1;
  const auto [at, ec] = std::from_chars(text.data() + first, end, value);
  return ec == std::errc() && at == end && value > 0 ? value : fallback;
}

// A list index outside the list would leave it without a selection, which
// the page geometry and the compression table need.
int32_t ItemOrDefault(int32_t value, int32_t count, int32_t fallback) {
  return value >= 0 && value < count ? value : fallback;
}

}  // namespace

TWindowSettings LoadSettings(const std::string& path) {
  const TWindowSettings d;
  TWindowSettings s;
  TIniFile ini;
  ini.Load(path);
  s.Language = ini.ReadString(kLanguage, "Default", d.Language);
  s.CurPath = ini.ReadString(kOption, "CurPath", d.CurPath);
  // The counts 6, 14 and 9 are the sizes of the compression, paper and position lists; a stored
  // Size of 14 lies past the custom item (13) and falls back to A4 (4).
  s.Compression = ItemOrDefault(ini.ReadInteger(kOption, "Cop", d.Compression), 6, d.Compression);
  s.Paper = ItemOrDefault(ini.ReadInteger(kOption, "Size", d.Paper), 14, d.Paper);
  s.Landscape = ini.ReadBool(kOption, "Hor", d.Landscape);
  s.Scale = ini.ReadInteger(kOption, "Scale", d.Scale);
  s.CustomWidth = ini.ReadInteger(kOption, "Width", d.CustomWidth);
  s.CustomHeight = ini.ReadInteger(kOption, "Height", d.CustomHeight);
  s.Position = ItemOrDefault(ini.ReadInteger(kOption, "Pos", d.Position), 9, d.Position);
  s.Margin = ini.ReadFloat(kOption, "Margin", d.Margin);
  s.Quality = ini.ReadInteger(kOption, "JPEGQuality", d.Quality);
  s.Ocr = ini.ReadBool(kOption, "OCR", d.Ocr);
  s.OcrLanguages = ini.ReadString(kOption, "OCRLanguages", d.OcrLanguages);
  // Read as text with an empty default, so a missing key also goes through PositiveOrDefault and
  // ends at the default.
  s.MaxPixels = PositiveOrDefault(ini.ReadString(kOption, "MaxPixels", ""), d.MaxPixels);
  return s;
}

void ApplyImagingSettings(const TWindowSettings& s) { IEGlobalSettings().MaxPixels = s.MaxPixels; }

bool SaveSettings(const std::string& path, const TWindowSettings& s) {
  TIniFile ini;
  // Loading first keeps the lines of an existing file that are not written below.
  ini.Load(path);
  ini.WriteString(kLanguage, "Default", s.Language);
  ini.WriteString(kOption, "CurPath", s.CurPath);
  ini.WriteInteger(kOption, "Cop", s.Compression);
  ini.WriteBool(kOption, "Hor", s.Landscape);
  ini.WriteInteger(kOption, "Size", s.Paper);
  ini.WriteInteger(kOption, "Scale", s.Scale);
  ini.WriteInteger(kOption, "Width", s.CustomWidth);
  ini.WriteInteger(kOption, "Height", s.CustomHeight);
  ini.WriteInteger(kOption, "Pos", s.Position);
  ini.WriteFloat(kOption, "Margin", s.Margin);
  ini.WriteInteger(kOption, "JPEGQuality", s.Quality);
  ini.WriteBool(kOption, "OCR", s.Ocr);
  ini.WriteString(kOption, "OCRLanguages", s.OcrLanguages);
  return ini.Save(path);
}

namespace {

std::filesystem::path HomeFolder() {
  // An empty HOME is skipped like an unset one; when neither HOME nor the password entry gives a
  // folder, the empty path makes ".config" relative.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

std::string SettingsFilePath(const std::string& exeFolder) {
  namespace fs = std::filesystem;
  const fs::path beside = fs::path(exeFolder.empty() ? "." : exeFolder);
  // Writability is judged on the folder itself, not on any Options.ini in it.
  if (::access(beside.c_str(), W_OK) == 0) return (beside / "Options.ini").string();

  // A relative XDG_CONFIG_HOME is to be ignored, like an unset one.
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
  else config = HomeFolder() / ".config";
  fs::path folder = config / "velmora";
  std::error_code ec;
  // A failure is ignored here; the path is still returned, and the failure shows up when saving.
  fs::create_directories(folder, ec);
  return (folder / "Options.ini").string();
}
