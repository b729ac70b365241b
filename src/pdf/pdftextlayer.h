// Invisible text over a page's picture, in any script: the words a reader
// searches, selects and copies while the page still shows only the picture.
// The text is set in a font without glyphs that the document carries itself;
// each character gets a code of its own, and the font's ToUnicode map gives
// the character back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TIEPDFBuilder;
class TIEPDFDictionaryObject;
class TIEPDFStreamObject;

// The code points of UTF-8 text; an invalid sequence (overlong, surrogate,
// beyond U+10FFFF, cut short) becomes one U+FFFD per byte it starts with.
std::u32string IEDecodeUtf8(std::string_view utf8);

// A TrueType font program of two empty glyphs (.notdef and a blank), both
// half an em wide, 1000 units to the em.
std::string IEGlyphLessFontProgram();

// The glyph-less font of one document: a Type 0 font (Identity-H) over a
// TrueType CID font whose every code shows the blank glyph. Codes are given
// out from 1 in the order characters first appear.
class TIEPDFGlyphLessFont {
public:
  // Registers the font's objects with the builder and adds the font to its
  // resources under ResourceName.
  explicit TIEPDFGlyphLessFont(TIEPDFBuilder& builder);
  ~TIEPDFGlyphLessFont();
  TIEPDFGlyphLessFont(const TIEPDFGlyphLessFont&) = delete;
  TIEPDFGlyphLessFont& operator=(const TIEPDFGlyphLessFont&) = delete;

  static constexpr const char* ResourceName = "GL0";

  // The two-byte codes of text, as hexadecimal digits for a <...> string.
  std::string Encode(std::u32string_view text);
  // Writes the ToUnicode map and the CID-to-glyph map for every code given
  // out; called once, before the document is written.
  void Finish();

private:
  std::map<char32_t, uint16_t> codes_;
  std::vector<char32_t> characters_;  // of code 1, 2, ...
  std::unique_ptr<TIEPDFDictionaryObject> type0_, cidFont_, descriptor_;
  std::unique_ptr<TIEPDFStreamObject> program_, toUnicode_, cidToGid_;
};
