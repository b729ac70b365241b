/*
 * Finds the language folder, lists the languages Lug.idx names, and loads a .isl file into a
 * TIniFile, decoding it as UTF-8 or, when that fails, as GB18030 through ICU. The loaded TIniFile
 * then feeds LoadMessageTexts for the "Messages" section and FormLines for each window's section.
 * ReplaceAll and SplitList work on the texts read from it. File checks use the error_code
 * overloads, so a missing or unreadable path gives false and not an exception.
 */
#include "langfile.h"

#include <unicode/ucnv.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "apptexts.h"
#include "inifile.h"

namespace fs = std::filesystem;

namespace {

bool IsFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Regular files only: opening a FIFO for reading would wait for a writer.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Binary mode hands the bytes to the decoder unchanged; only badbit counts as failure, since
// reaching end of file is the normal way the read stops.
bool ReadWholeFile(const fs::path& p, std::string& out) {
  if (!IsFile(p)) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// '\n' is left out because lines are split there first; the '\r' of a CRLF line is removed here.
std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    // The second byte's range rules out overlong forms and surrogates: E0 A0 80 (U+0800) passes,
    // while E0 9F BF fails because lo is 0xA0 after E0.
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else return false;
    // Compares the bytes left after the lead byte, so a sequence cut off at the end of the text
    // fails instead of reading past it.
    if (s.size() - i - 1 < n) return false;
    uint8_t c1 = static_cast<uint8_t>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k <= n; ++k)
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// GB18030 to UTF-8; bytes that are no GB18030 character become U+FFFD.
bool Gb18030ToUtf8(std::string_view in, std::string& out) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  // ICU counts in int32_t; a language file is far smaller.
  if (in.size() > INT32_MAX / 4) return false;
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open("GB18030", &err);
  if (U_FAILURE(err)) return false;
  // Every GB18030 byte sequence needs at most as many UTF-16 units as bytes.
  std::u16string wide(in.size(), u'\0');
  int32_t wideLen = ucnv_toUChars(conv, reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                                  in.data(), static_cast<int32_t>(in.size()), &err);
  ucnv_close(conv);
  // U_STRING_NOT_TERMINATED_WARNING only means the output filled the buffer exactly with no room
  // for a terminating zero; the returned length is still right.
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return false;
  // Cleared so the warning from the first conversion does not carry into the second one.
  err = U_ZERO_ERROR;
  UConverter* utf8 = ucnv_open("UTF-8", &err);
  if (U_FAILURE(err)) return false;
  // Each UTF-16 unit gives at most three UTF-8 bytes.
  out.assign(static_cast<size_t>(wideLen) * 3, '\0');
  int32_t outLen = ucnv_fromUChars(utf8, out.data(), static_cast<int32_t>(out.size()),
                                   reinterpret_cast<const UChar*>(wide.data()), wideLen, &err);
  ucnv_close(utf8);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return false;
  // Shrinks the three-bytes-per-unit allowance to the bytes actually written.
  out.resize(static_cast<size_t>(outLen));
  return true;
}

}  // namespace

std::string LanguagesFolder(const std::string& exeFolder) {
  // An empty exeFolder means the current folder; "/usr/bin" gives "/usr/bin/Languages", else
  // "/usr/bin/../share/velmora/Languages", returned normalised as "/usr/share/velmora/Languages".
  const fs::path exe(exeFolder.empty() ? "." : exeFolder);
  for (const fs::path& p : {exe / "Languages", exe / ".." / "share" / "velmora" / "Languages"})
    if (IsFolder(p)) return p.lexically_normal().string();
  return std::string();
}

std::vector<std::string> ReadLanguageIndex(const std::string& folder) {
  std::vector<std::string> names;
  if (folder.empty()) return names;
  const fs::path dir(folder);
  std::string text;
  if (!ReadWholeFile(dir / "Lug.idx", text)) return names;
  std::string_view rest(text);
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view name = TrimBlanks(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // An identifier has no '/' or '.', so n + ".isl" always names a file directly inside dir.
    if (!IsIdentifier(name)) continue;
    std::string n(name);
    bool listed = false;
    // The comparison is case-sensitive: "English" and "english" both count as distinct names.
    for (const std::string& other : names) listed = listed || other == n;
    if (listed || !IsFile(dir / (n + ".isl"))) continue;
    names.push_back(std::move(n));
  }
  return names;
}

bool LoadLanguageFile(const std::string& path, TIniFile& ini) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) {
    // Cleared on failure so no text from an earlier load stays in ini.
    ini = TIniFile();
    return false;
  }
  std::string_view body(bytes);
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  // A BOM is dropped either way, so a file with a BOM that is not valid UTF-8 still goes to the
  // GB18030 decoder.
  if (IsValidUtf8(body)) {
    ini.Parse(body);
    return true;
  }
  std::string utf8;
  if (!Gb18030ToUtf8(body, utf8)) {
    ini = TIniFile();
    return false;
  }
  ini.Parse(utf8);
  return true;
}

void LoadMessageTexts(const TIniFile& ini, TMessageTexts& texts) {
  for (int i = 0; i < msCount; ++i) {
    const TMessageEntry& e = MessageEntry(static_cast<TMessageId>(i));
    texts.SetText(static_cast<TMessageId>(i), ini.ReadString("Messages", e.Key, e.BuiltIn));
  }
}

std::vector<TPropertyLine> FormLines(const TIniFile& ini, std::string_view form) {
  std::vector<TPropertyLine> lines;
  for (const auto& [key, value] : ini.SectionPairs(form)) {
    TPropertyLine line;
    std::string_view k(key);
    // "BtnOk.Caption" gives Component "BtnOk" and Property "Caption"; "A.B.C" gives "A" and "B.C";
    // each part is trimmed again, since "BtnOk . Caption" has blanks next to the dot.
    size_t dot = k.find('.');
    if (dot == std::string_view::npos) {
      line.Property = std::string(TrimBlanks(k));
    } else {
      line.Component = std::string(TrimBlanks(k.substr(0, dot)));
      line.Property = std::string(TrimBlanks(k.substr(dot + 1)));
    }
    line.Value = std::string(TrimBlanks(value));
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string ReplaceAll(std::string text, std::string_view pattern, std::string_view replacement) {
  // If replacement held the pattern, each replacement would create a new occurrence and the loop
  // would never end.
  if (pattern.empty() || replacement.find(pattern) != std::string_view::npos) return text;
  // Text before a replaced occurrence held no occurrence, so the next one
  // can start at most pattern-length - 1 bytes earlier: the same result as
  // searching from the start again, without going over the text each time.
  size_t from = 0;
  for (size_t at; (at = text.find(pattern, from)) != std::string::npos;) {
    text.replace(at, pattern.size(), replacement);
    // For pattern "aa" and replacement "a" on "aaa": at 0 gives "aa", from stays 0, at 0 again
    // gives "a". The check keeps from from going below zero.
    from = at >= pattern.size() - 1 ? at - (pattern.size() - 1) : 0;
  }
  return text;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> pieces;
  // A lone '|' stays inside a piece: "a|||b" gives "a" and "|b".
  for (size_t at; (at = text.find("||")) != std::string_view::npos;) {
    pieces.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 2);
  }
  if (!text.empty()) pieces.emplace_back(text);
  return pieces;
}
