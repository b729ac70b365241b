// The window's options as they persist in Options.ini between runs. Plain
// values, no toolkit: the window copies them into its controls and back.
#pragma once

#include <cstdint>
#include <string>

struct TWindowSettings {
  std::string Language = "English";  // [LANGUAGE] Default
  std::string CurPath;               // [OPTION] CurPath: last folder of the open dialog or folder picker
  int32_t Compression = 4;           // [OPTION] Cop: item of the compression list, 0..5 (4 = JPEG)
  bool Landscape = false;            // [OPTION] Hor
  int32_t Paper = 4;                 // [OPTION] Size: item of the paper list, 0..13 (4 = A4)
  int32_t Scale = 100;               // [OPTION] Scale: percent, for the first-picture size
  int32_t CustomWidth = 595;         // [OPTION] Width: remembered custom page width, points
  int32_t CustomHeight = 842;        // [OPTION] Height
  int32_t Position = 4;              // [OPTION] Pos: 0..8 (4 = centre)
  double Margin = 1.0;               // [OPTION] Margin: centimetres
  int32_t Quality = 20;              // [OPTION] JPEGQuality: 0..100
  bool Ocr = false;                  // [OPTION] OCR: lay the pictures' text over them
  std::string OcrLanguages;          // [OPTION] OCRLanguages: Tesseract codes; empty = by the window's language
  // [OPTION] MaxPixels: the pixel budget of one picture (velmora-cli
  // --max-pixels). Written by hand only: the window has no control for it, so
  // saving leaves the line as the user wrote it.
  int64_t MaxPixels = int64_t(1) << 28;
};

// Reads the file; a missing file, key or unconvertible value gives the
// default. "Cop" outside 0..5, "Size" outside 0..13 and "Pos" outside 0..8
// give their defaults too (the lists need a selection), and so does a
// "MaxPixels" that is not a positive decimal number.
TWindowSettings LoadSettings(const std::string& path);

// Puts the values that belong to the imaging layer (MaxPixels) into its
// process-wide settings; the window calls it once at start.
void ApplyImagingSettings(const TWindowSettings& settings);

// Writes every key in the order of the file's table, keeping any other lines
// of an existing file. False when the file cannot be written; the old file is
// then left as it was.
bool SaveSettings(const std::string& path, const TWindowSettings& settings);

// Where Options.ini lives: beside the executable when that folder is writable
// (the portable layout), else $XDG_CONFIG_HOME/velmora/Options.ini (default
// ~/.config/velmora/Options.ini; the folder is made when missing).
std::string SettingsFilePath(const std::string& exeFolder);
