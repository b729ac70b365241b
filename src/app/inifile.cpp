#include "inifile.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "iesave.h"
#include "iestream.h"

namespace {

// The longest value the profile functions hand back; longer ones are cut.
constexpr size_t kMaxValueBytes = 2047;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// A value as the profile functions return it: trimmed, one pair of matching
// quotes removed, cut. The cut backs off to a character start so a cut
// UTF-8 text stays valid.
std::string CleanValue(std::string_view raw) {
  std::string_view v = Trim(raw);
  if (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  if (v.size() > kMaxValueBytes) {
    size_t n = kMaxValueBytes;
    for (int back = 0; back < 3 && n > 0 && (static_cast<uint8_t>(v[n]) & 0xC0) == 0x80; ++back) --n;
    v = v.substr(0, n);
  }
  return std::string(v);
}

// The text to write so that CleanValue gives the value back: a value with
// outer blanks or outer quotes is wrapped in quotes. A line break cannot live
// inside one line; it would start a line of its own (even a section line), so
// it becomes a blank.
std::string EncodeValue(std::string_view value) {
  std::string v(value);
  for (char& c : v)
    if (c == '\n' || c == '\r') c = ' ';
  bool wrap = !v.empty() && (IsBlank(v.front()) || IsBlank(v.back()) ||
                             (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front()));
  return wrap ? "\"" + v + "\"" : v;
}

}  // namespace

bool TIniFile::Load(const std::string& path) {
  lines_.clear();
  std::error_code ec;
  // Only regular files: opening a FIFO for reading would wait for a writer.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  Parse(text);
  return true;
}

void TIniFile::Parse(std::string_view text) {
  lines_.clear();
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    TLine line;
    line.text = std::string(raw);
    std::string_view t = Trim(raw);
    if (!t.empty() && t.front() == '[') {
      t.remove_prefix(1);
      line.section = std::string(Trim(t.substr(0, t.find(']'))));
      line.isSection = true;
    } else if (!t.empty() && t.front() != ';') {
      size_t eq = t.find('=');
      if (eq != std::string_view::npos) {
        std::string_view key = Trim(t.substr(0, eq));
        if (!key.empty()) {
          line.key = std::string(key);
          line.value = CleanValue(t.substr(eq + 1));
          line.isKey = true;
        }
      }
    }
    lines_.push_back(std::move(line));
  }
}

namespace {

// Index of the first line of the first section of that name, or npos.
template <typename TLines>
size_t FindSection(const TLines& lines, std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].isSection && SameName(lines[i].section, section)) return i;
  return std::string::npos;
}

}  // namespace

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view fallback) const {
  size_t s = FindSection(lines_, section);
  if (s == std::string::npos) return std::string(fallback);
  for (size_t i = s + 1; i < lines_.size() && !lines_[i].isSection; ++i)
    if (lines_[i].isKey && SameName(lines_[i].key, key)) return lines_[i].value;
  return std::string(fallback);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const {
  std::string v = ReadString(section, key, "");
  size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  int base = 10;
  if (i + 1 < v.size() && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X')) {
    // "0x" with no hex digit after it still has its digit 0.
    base = 16;
    i += 2;
  }
  int64_t magnitude = 0;
  bool digits = base == 16;
  for (; i < v.size(); ++i) {
    char c = v[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    digits = true;
    magnitude = magnitude * base + d;
    // Past the int32 range already; stop before int64 could overflow.
    if (magnitude > int64_t(1) << 32) return fallback;
  }
  if (!digits) return fallback;
  int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return fallback;
  return static_cast<int32_t>(value);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

double TIniFile::ReadFloat(std::string_view section, std::string_view key, double fallback) const {
  std::string v = ReadString(section, key, "");
  // from_chars takes no '+' of its own; after one, only the number may follow.
  if (!v.empty() && v.front() == '+') {
    v.erase(0, 1);
    if (v.empty() || !(std::isdigit(static_cast<unsigned char>(v.front())) || v.front() == '.' ||
                       v.front() == ','))
      return fallback;
  }
  for (char& c : v)
    if (c == ',') c = '.';
  double value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(value)) return fallback;
  return value;
}

std::vector<std::pair<std::string, std::string>> TIniFile::SectionPairs(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t s = FindSection(lines_, section);
  if (s == std::string::npos) return pairs;
  for (size_t i = s + 1; i < lines_.size() && !lines_[i].isSection; ++i)
    if (lines_[i].isKey) pairs.emplace_back(lines_[i].key, lines_[i].value);
  return pairs;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  TLine line;
  line.key = std::string(Trim(key));
  line.text = line.key + "=" + EncodeValue(value);
  line.value = CleanValue(line.text.substr(line.key.size() + 1));
  line.isKey = true;

  size_t s = FindSection(lines_, section);
  if (s == std::string::npos) {
    TLine head;
    head.section = std::string(Trim(section));
    head.text = "[" + head.section + "]";
    head.isSection = true;
    lines_.push_back(std::move(head));
    lines_.push_back(std::move(line));
    return;
  }
  // After the section's last key, so blank lines and comments that end the
  // section stay in front of the next one.
  size_t insertAt = s + 1;
  for (size_t i = s + 1; i < lines_.size() && !lines_[i].isSection; ++i) {
    if (!lines_[i].isKey) continue;
    if (SameName(lines_[i].key, key)) {
      line.key = lines_[i].key;  // keep the file's spelling of the key
      line.text = line.key + "=" + EncodeValue(value);
      lines_[i] = std::move(line);
      return;
    }
    insertAt = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(line));
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
  WriteString(section, key, ShortestDecimal(value));
}

std::string TIniFile::Text() const {
  std::string out;
  for (const TLine& line : lines_) {
    out += line.text;
    out += '\n';
  }
  return out;
}

bool TIniFile::Save(const std::string& path) const {
  try {
    std::string text = Text();
    IESaveFileSafely(path, [&](TIEStream& stream) { stream.WriteString(text); });
    return true;
  } catch (...) {
    return false;
  }
}

std::string ShortestDecimal(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}
