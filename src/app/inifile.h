// INI text read and written with the rules of the classic profile functions,
// which settings and language files written for this program rely on: section
// and key names compared without regard to letter case (ASCII), values
// trimmed of blanks, one pair of surrounding quotes (" or ') removed, a value
// cut at 2047 bytes. Lines are "[section]" and "key=value"; anything else
// (comments starting with ';', blank lines, lines without '=') is kept when
// the file is written back but carries no value. No toolkit code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TIniFile {
public:
  TIniFile() = default;

  // Reads a file; a missing or unreadable file reads as empty (false).
  bool Load(const std::string& path);
  // Parses text already in memory (UTF-8; a leading byte order mark is skipped).
  void Parse(std::string_view text);

  // The value of the first key of that name in the first section of that
  // name, or `fallback` when there is none.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback) const;
  // Decimal, or hexadecimal after "0x"/"0X", with an optional sign; leading
  // digits count and the rest is ignored ("12abc" is 12); no digits at all
  // gives `fallback`. Out of the int32 range gives `fallback`.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;
  // An integer that is not 0.
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;
  // A decimal number with '.' (or ',') as separator; anything that is not a
  // whole number text gives `fallback`.
  double ReadFloat(std::string_view section, std::string_view key, double fallback) const;

  // Every "key=value" line of a section in file order, key and value trimmed
  // (the value unquoted and cut as above). Empty for a missing section.
  std::vector<std::pair<std::string, std::string>> SectionPairs(std::string_view section) const;

  // Replaces the first such key's value, or appends the key to the section
  // (made at the end of the file when missing).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  // The shortest decimal text that reads back as the same double ("1", "0.5").
  void WriteFloat(std::string_view section, std::string_view key, double value);

  // The whole text, lines ending in "\n".
  std::string Text() const;
  // Writes Text() through IESaveFileSafely: a failed save leaves the old file
  // as it was. False (never an exception) when the file cannot be written.
  bool Save(const std::string& path) const;

private:
  struct TLine {
    std::string text;     // the line as read or written
    std::string section;  // for section lines, the name; else empty
    std::string key;      // for key lines, the trimmed key; else empty
    std::string value;    // for key lines, the trimmed, unquoted, cut value
    bool isSection = false;
    bool isKey = false;
  };
  std::vector<TLine> lines_;
};

// The shortest decimal form of a double that reads back the same, with '.'.
std::string ShortestDecimal(double value);
