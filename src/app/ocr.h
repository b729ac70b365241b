// Text recognition on pictures, with Tesseract, and the invisible text layer
// that puts the words found back over the picture on its page.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iepdf.h"
#include "pagegeom.h"

class TIEBitmap;

// A word found on a picture: its text (UTF-8) and its box in the page's
// pixels (right and bottom exclusive).
struct TOcrWord {
  std::string Text;
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// A line of words in reading order. Its box holds all its words; Slope is
// the baseline's rise in pixels down per pixel to the right.
struct TOcrLine {
  std::vector<TOcrWord> Words;
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  double Slope = 0;
};

// The text of one picture, lines in reading order, in pixels of Width x
// Height: the picture's own, or those of the reduced copy a very large
// picture is read from.
struct TOcrPage {
  int32_t Width = 0, Height = 0;
  std::vector<TOcrLine> Lines;
};

// Why the languages cannot be used ("" when they can): a code that is not a
// language code, or one whose data is not installed, naming the package to
// install. Languages are Tesseract codes joined with "+" ("eng+chi_sim").
std::string OcrLanguagesProblem(const std::string& languages);

// The Debian package that holds a language's data ("chi_sim" is in
// "tesseract-ocr-chi-sim").
std::string OcrLanguagePackage(const std::string& language);

// The languages the window reads text in when Options.ini names none: the
// window's own language with English, as scans mix them.
std::string OcrLanguagesFor(const std::string& windowLanguage);

// One recognition engine; not shared between threads. The languages' data
// is loaded at the first Read.
class TOcrReader {
public:
  explicit TOcrReader(std::string languages);
  ~TOcrReader();
  TOcrReader(const TOcrReader&) = delete;
  TOcrReader& operator=(const TOcrReader&) = delete;

  // The text on the picture at its own resolution (dots per inch; 0 or less
  // lets the engine guess). Transparent parts count as white paper. Stops
  // early, with what was found so far or nothing, once `stop` is set.
  // Raises EIEException when the engine cannot start.
  TOcrPage Read(TIEBitmap& picture, int dpi, const std::atomic<bool>& stop);

private:
  struct TEngine;
  std::string languages_;
  std::unique_ptr<TEngine> engine_;
};

// The words of `text` as invisible text over the picture drawn at `place`
// on the page: each word over its own stretch of its line's band, level,
// the band being the line's box less the rise of a skewed baseline.
std::vector<TIEPDFTextLine> OcrTextLayer(const TOcrPage& text, const TImagePlace& place);
