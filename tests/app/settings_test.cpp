// The INI reader and writer, and the window's options file built on it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ieglobal.h"
#include "inifile.h"
#include "settings.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// Reads the whole file as raw bytes, so an expected file text is compared byte for byte, CR and
// UTF-8 included.
std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = testsupport::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// Writes the text's bytes exactly as given, with no line-ending conversion, so the CR LF in a test
// reaches the reader unchanged.
void WriteText(const std::string& path, const std::string& text) { WriteFileBytes(path, text.data(), text.size()); }

// Builds a TIniFile from text alone, without touching the disk; each case then queries the
// returned object.
TIniFile Parsed(const std::string& text) {
  TIniFile ini;
  ini.Parse(text);
  return ini;
}

// Runs `body` in a child process and returns what it returned, so a test can
// drop privileges or shrink limits without touching the test process.
bool InChild(const std::function<bool()>& body) {
  // The child ends through _exit with 0 for true and 1 for false, so it never returns into the
  // test runner and never runs its exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  // A failed fork or wait counts as false, so a test expecting true fails instead of passing by
  // accident. Only a normal exit with status 0 gives true.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder this process cannot write to. Root writes anywhere, so the check
// then runs as "nobody" in a child, which is what a user without rights sees.
bool AsUserWithoutRights(const fs::path& folder, const std::function<bool()>& body) {
  ::chmod(folder.c_str(), 0555);
  // The 0555 mode is set in the parent before the fork and is not undone here. Callers chmod the
  // folder back themselves so that TempDir can remove it.
  return InChild([&] {
    // As root, the group is dropped before the user, because after setuid the process could no
    // longer change its group. A failed switch returns false instead of running the body with root
    // rights. A user other than root runs the body as itself, already barred by the 0555 mode.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
    return body();
  });
}

// Sets an environment variable for one scope.
class TEnvScope {
public:
  // The previous value is saved before any change; a null value unsets the variable for the scope.
  TEnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Puts back the value saved on entry, or unsets the variable if it had none.
  ~TEnvScope() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // Copying is deleted so two objects never restore the same variable.
  TEnvScope(const TEnvScope&) = delete;
  TEnvScope& operator=(const TEnvScope&) = delete;

private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty when the variable was unset on entry.
  std::optional<std::string> old_;
};

// --- Reading ---------------------------------------------------------------------

TEST(IniFile, ReadsValuesAsTheProfileFunctionsDo) {
  // 3000 bytes, longer than the 2047 bytes a value keeps.
  const std::string longValue(3000, 'v');
  // 2046 ASCII bytes, then a three-byte character across the 2047-byte cut.
  const std::string cutInCharacter = std::string(2046, 'a') + "图" + "tail";
  struct TCase {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    std::string expected;
  };
  // Each case gives the text, the section and key asked for, and the result. "fallback" as the
  // result means the reader found no value and returned the default passed below. Quotes are
  // stripped only when both ends match, so "\"\"x\"\"" loses one pair and keeps "x" in quotes. A
  // second section or key with a name differing only in case is ignored, so k in the second [s]
  // reads as missing. The character case expects 2046 bytes: the whole three-byte character is
  // dropped, not split.
  const TCase cases[] = {
      {"plain", "[S]\nk=v\n", "S", "k", "v"},
      {"names ignore letter case", "[Option]\nCurPath=/x\n", "OPTION", "curpath", "/x"},
      {"blanks around names and value", "  [ S ]  \n\t k \t=  a b \t\n", "S", "k", "a b"},
      {"double quotes removed", "[S]\nk=  \" padded \"  \n", "S", "k", " padded "},
      {"single quotes removed", "[S]\nk='x'\n", "S", "k", "x"},
      {"only one pair of quotes", "[S]\nk=\"\"x\"\"\n", "S", "k", "\"x\""},
      {"unmatched quotes kept", "[S]\nk=\"x'\n", "S", "k", "\"x'"},
      {"lone quote kept", "[S]\nk=\"\n", "S", "k", "\""},
      {"'=' inside the value", "[S]\nk=a=b\n", "S", "k", "a=b"},
      {"empty value is a value", "[S]\nk=\n", "S", "k", ""},
      {"CR LF lines", "[S]\r\nk=v\r\nj=w\r\n", "S", "j", "w"},
      {"byte order mark skipped", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "v"},
      {"last line without line break", "[S]\nk=v", "S", "k", "v"},
      {"text after ']' ignored", "[S] junk\nk=v\n", "S", "k", "v"},
      {"first key of the name wins", "[S]\nk=1\nK=2\n", "S", "k", "1"},
      {"first section of the name wins", "[S]\nj=1\n[s]\nk=2\n", "S", "k", "fallback"},
      {"comment line", "[S]\n;k=v\n", "S", ";k", "fallback"},
      {"line without '='", "[S]\nk\n", "S", "k", "fallback"},
      {"key before any section", "k=v\n[S]\n", "S", "k", "fallback"},
      {"key of another section", "[A]\nk=v\n[S]\n", "S", "k", "fallback"},
      {"missing section", "[A]\nk=v\n", "S", "k", "fallback"},
      {"long value cut at 2047 bytes", "[S]\nk=" + longValue + "\n", "S", "k", longValue.substr(0, 2047)},
      {"cut keeps characters whole", "[S]\nk=" + cutInCharacter + "\n", "S", "k",
       cutInCharacter.substr(0, 2046)},
  };
  // SCOPED_TRACE labels any failure with the case's name.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parsed(c.text).ReadString(c.section, c.key, "fallback"), c.expected);
  }
}

TEST(IniFile, ReadsIntegersAndBooleans) {
  struct TCase {
    const char* value;
    int32_t expected;  // with fallback -99
  };
  // Decimal and 0x/0X hex are accepted with an optional sign. Trailing junk after the digits is
  // ignored, so "12abc" gives 12 and "0x10g" gives 16. A bare "0x" gives 0, and surrounding quotes
  // are removed first. Values outside int32, such as 2147483648 or 0xFFFFFFFF (4294967295), and
  // texts with no leading digit give the fallback -99.
  const TCase cases[] = {
      {"12", 12},         {"0x1F", 31},        {"0X1f", 31},      {"-5", -5},
      {"+7", 7},          {"12abc", 12},       {"0x10g", 16},     {"0x", 0},
      {"-0x10", -16},     {"007", 7},          {"\"5\"", 5},      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},             {"2147483648", -99}, {"0xFFFFFFFF", -99},
      {"99999999999999999999999", -99},       {"abc", -99},      {"", -99},
      {"-", -99},         {"x12", -99},        {"- 1", -99},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.value);
    TIniFile ini = Parsed(std::string("[S]\nk=") + c.value + "\n");
    EXPECT_EQ(ini.ReadInteger("S", "k", -99), c.expected);
  }
  // ReadBool treats a non-zero integer as true and zero as false. "yes" does not convert to an
  // integer, so it returns whichever fallback is passed, like a missing key.
  TIniFile ini = Parsed("[S]\ntwo=2\nzero=0\nword=yes\n");
  EXPECT_TRUE(ini.ReadBool("S", "two", false));
  EXPECT_FALSE(ini.ReadBool("S", "zero", true));
  EXPECT_TRUE(ini.ReadBool("S", "word", true));
  EXPECT_FALSE(ini.ReadBool("S", "word", false));
  EXPECT_TRUE(ini.ReadBool("S", "missing", true));
}

TEST(IniFile, ReadsFloatsOnlyFromWholeNumberTexts) {
  struct TCase {
    const char* value;
    double expected;  // with fallback -1
  };
  // Only whole texts convert. A comma works as the decimal point, and an exponent is allowed. Any
  // leftover character, a thousands separator, a doubled sign, infinity, NaN, overflow (1e999),
  // hex or an inner blank gives -1.
  const TCase cases[] = {
      {"1", 1.0},      {"0.5", 0.5},     {"0,5", 0.5},    {"-2.25", -2.25}, {"+1.5", 1.5},
      {".5", 0.5},     {"3.", 3.0},      {"1e3", 1000.0}, {"1e+20", 1e20},  {"abc", -1},
      {"1.5x", -1},    {"1,000.5", -1},  {"", -1},        {"+-1", -1},      {"++1", -1},
      {"inf", -1},     {"-nan", -1},     {"1e999", -1},   {"0x10", -1},     {"1 5", -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.value);
    TIniFile ini = Parsed(std::string("[S]\nk=") + c.value + "\n");
    EXPECT_EQ(ini.ReadFloat("S", "k", -1), c.expected);
  }
}

TEST(IniFile, ListsTheKeysOfASection) {
  // The section is found ignoring case. Comment lines and lines without '=' are skipped, and keys
  // and values come back trimmed and unquoted, in file order.
  TIniFile ini = Parsed("[A]\nx=0\n[Form]\n; note\n b = 2 \nnothing\na='1'\n[B]\ny=3\n");
  using TPairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ini.SectionPairs("form"), (TPairs{{"b", "2"}, {"a", "1"}}));
  // A missing section gives an empty list, not an error.
  EXPECT_EQ(ini.SectionPairs("missing"), TPairs{});
}

// --- Writing ---------------------------------------------------------------------

TEST(IniFile, WrittenValuesReadBackTheSame) {
  // 2101 bytes, past the 2047-byte value limit.
  const std::string longPath = "/" + std::string(2100, 'p');
  struct TCase {
    const char* name;
    std::string value;
    std::string expected;  // what reads back
  };
  // Each value is written, then read back twice: from a fresh parse of Text() and from the object
  // that was written. Outer blanks and quotes must survive the round trip, so WriteString has to
  // protect them in the text. CR and LF each become a blank, which is why "\r\n" reads back as two
  // blanks before Cop=0.
  const TCase cases[] = {
      {"plain", "/home/user/Pictures", "/home/user/Pictures"},
      {"not UTF-8 bytes", "/home/\xB2\xE2\xCA\xD4", "/home/\xB2\xE2\xCA\xD4"},
      {"UTF-8 with blanks", "/home/用户/My Pictures", "/home/用户/My Pictures"},
      {"outer blanks", "  two sides ", "  two sides "},
      {"outer quotes", "\"quoted\"", "\"quoted\""},
      {"outer single quotes", "'x'", "'x'"},
      {"a lone quote", "\"", "\""},
      {"an equals sign", "a=b", "a=b"},
      {"empty", "", ""},
      // A line break would start a line of its own, here a section line.
      {"line breaks", "/a\n[OPTION]\r\nCop=0", "/a [OPTION]  Cop=0"},
      {"longer than a value may be", longPath, longPath.substr(0, 2047)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIniFile ini;
    ini.WriteString("OPTION", "CurPath", c.value);
    TIniFile again = Parsed(ini.Text());
    EXPECT_EQ(again.ReadString("OPTION", "CurPath", "fallback"), c.expected);
    EXPECT_EQ(ini.ReadString("OPTION", "CurPath", "fallback"), c.expected);
    // Exactly one pair in the section shows that the line break produced no extra key or section.
    EXPECT_EQ(again.SectionPairs("OPTION").size(), 1u);
  }
}

TEST(IniFile, WritingKeepsTheRestOfTheFile) {
  TIniFile ini = Parsed("; settings\n[option]\nCOP = 2\n\n[Other]\nx=1\n");
  ini.WriteInteger("OPTION", "Cop", 5);       // replaced where it stands, file's spelling kept
  ini.WriteBool("OPTION", "Hor", true);       // after the section's last key
  ini.WriteString("LANGUAGE", "Default", "Chinese");  // new section at the end
  ini.WriteInteger("Other", "y", -3);
  // "COP = 2" becomes "COP=5": the file's spelling of the key is kept, but not its spacing. Hor
  // goes after the section's last key, before the blank line, and is written as 1. The new section
  // is appended at the end.
  EXPECT_EQ(ini.Text(),
            "; settings\n[option]\nCOP=5\nHor=1\n\n[Other]\nx=1\ny=-3\n[LANGUAGE]\nDefault=Chinese\n");

  // The section name matches ignoring case, so no second section is added. In a section with no
  // keys, the key goes straight after the header.
  TIniFile empty = Parsed("[Empty]\n");
  empty.WriteString("empty", "k", "v");
  EXPECT_EQ(empty.Text(), "[Empty]\nk=v\n");
}

// ShortestDecimal gives the fewest digits that parse back to the same double; 1/3 needs 16. Each
// value must also survive WriteFloat then ReadFloat exactly.
TEST(IniFile, WritesTheShortestDecimal) {
  struct TCase {
    double value;
    const char* text;
  };
  const TCase cases[] = {{1.0, "1"}, {0.5, "0.5"}, {0.1, "0.1"}, {2.5, "2.5"}, {10.0, "10"},
                         {0.0, "0"}, {-1.25, "-1.25"}, {1.0 / 3.0, "0.3333333333333333"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShortestDecimal(c.value), c.text);
    TIniFile ini;
    ini.WriteFloat("S", "k", c.value);
    EXPECT_EQ(ini.ReadFloat("S", "k", -7), c.value);
  }
  // Whatever form ShortestDecimal picks for a very large, a very small or a long value, ReadFloat
  // must give back the same double.
  for (double v : {1e20, 1e-7, 123456789.125}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(Parsed("[S]\nk=" + ShortestDecimal(v)).ReadFloat("S", "k", -7), v);
  }
}

TEST(IniFile, LoadsAndSavesFiles) {
  TempDir dir;
  TIniFile ini;
  // A missing file makes Load return false and leaves the text empty.
  EXPECT_FALSE(ini.Load(dir.File("missing.ini")));
  EXPECT_EQ(ini.Text(), "");
  // A folder or a FIFO is no settings file; the FIFO must not block.
  EXPECT_FALSE(ini.Load(dir.Path().string()));
  // The ASSERT stops the test if the FIFO cannot be made, so the Load below never runs on a path
  // that does not exist.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ini.Load(dir.File("fifo")));

  // After the failed loads the object still holds empty text, so the saved file contains only this
  // key.
  ini.WriteString("S", "k", "v");
  ASSERT_TRUE(ini.Save(dir.File("a.ini")));
  EXPECT_EQ(ReadText(dir.File("a.ini")), "[S]\nk=v\n");
  TIniFile back;
  EXPECT_TRUE(back.Load(dir.File("a.ini")));
  EXPECT_EQ(back.ReadString("S", "k", ""), "v");

  // Save returns false both when the parent folder does not exist and when the path is itself a
  // folder.
  EXPECT_FALSE(ini.Save(dir.File("no/such/folder/a.ini")));
  EXPECT_FALSE(ini.Save(dir.Path().string()));
}

// --- The options file ------------------------------------------------------------

void ExpectSettings(const TWindowSettings& s, const TWindowSettings& e) {
  // Fields are compared one by one, so a failure names the field that differs. A field added to
  // TWindowSettings needs a line here to be checked.
  EXPECT_EQ(s.Language, e.Language);
  EXPECT_EQ(s.CurPath, e.CurPath);
  EXPECT_EQ(s.Compression, e.Compression);
  EXPECT_EQ(s.Landscape, e.Landscape);
  EXPECT_EQ(s.Paper, e.Paper);
  EXPECT_EQ(s.Scale, e.Scale);
  EXPECT_EQ(s.CustomWidth, e.CustomWidth);
  EXPECT_EQ(s.CustomHeight, e.CustomHeight);
  EXPECT_EQ(s.Position, e.Position);
  EXPECT_EQ(s.Margin, e.Margin);
  EXPECT_EQ(s.Quality, e.Quality);
  EXPECT_EQ(s.Ocr, e.Ocr);
  EXPECT_EQ(s.OcrLanguages, e.OcrLanguages);
  EXPECT_EQ(s.MaxPixels, e.MaxPixels);
}

TEST(Settings, FirstRunGivesTheDefaults) {
  TempDir dir;
  // A missing file is not an error: every field comes back with its default.
  TWindowSettings s = LoadSettings(dir.File("Options.ini"));
  EXPECT_EQ(s.Language, "English");
  EXPECT_EQ(s.CurPath, "");
  EXPECT_EQ(s.Compression, 4);  // JPEG
  EXPECT_FALSE(s.Landscape);
  EXPECT_EQ(s.Paper, 4);  // A4
  EXPECT_EQ(s.Scale, 100);
  EXPECT_EQ(s.CustomWidth, 595);
  EXPECT_EQ(s.CustomHeight, 842);
  EXPECT_EQ(s.Position, 4);  // centre
  EXPECT_EQ(s.Margin, 1.0);
  EXPECT_EQ(s.Quality, 20);
  EXPECT_FALSE(s.Ocr);
  EXPECT_EQ(s.OcrLanguages, "");
  // 1 << 28 is 268435456 pixels.
  EXPECT_EQ(s.MaxPixels, int64_t(1) << 28);
}

TEST(Settings, ReadsStoredValuesWithTheirFallbacks) {
  struct TCase {
    const char* name;
    const char* lines;  // of [OPTION]
    std::function<void(TWindowSettings&)> expect;  // changes from the defaults
  };
  // Every case starts from the defaults with Language set to Chinese, and its lambda applies the
  // changes it expects. An empty lambda means the stored value was rejected and the default kept.
  // The lists run from 0 to 5 (Cop), 0 to 13 (Size) and 0 to 8 (Pos), and values outside them are
  // dropped. MaxPixels is read as a 64-bit count that must be positive, and surrounding blanks are
  // allowed. Zero, negatives, words, a unit suffix or 64-bit overflow keep 1 << 28.
  const TCase cases[] = {
      {"margin abc", "Margin=abc", [](TWindowSettings&) {}},
      {"margin 0.5", "Margin=0.5", [](TWindowSettings& s) { s.Margin = 0.5; }},
      {"margin with comma", "Margin=2,5", [](TWindowSettings& s) { s.Margin = 2.5; }},
      {"Hor 2 is ticked", "Hor=2", [](TWindowSettings& s) { s.Landscape = true; }},
      {"Cop 0x5 is LZW", "Cop=0x5", [](TWindowSettings& s) { s.Compression = 5; }},
      {"last items of each list", "Cop=5\nSize=13\nPos=8",
       [](TWindowSettings& s) { s.Compression = 5, s.Paper = 13, s.Position = 8; }},
      {"first items of each list", "Cop=0\nSize=0\nPos=0",
       [](TWindowSettings& s) { s.Compression = 0, s.Paper = 0, s.Position = 0; }},
      {"items past the lists", "Cop=6\nSize=14\nPos=9", [](TWindowSettings&) {}},
      {"negative items", "Cop=-1\nSize=-1\nPos=-1", [](TWindowSettings&) {}},
      {"numbers that do not convert", "Scale=x\nWidth=\nHeight=wide\nJPEGQuality=q", [](TWindowSettings&) {}},
      {"other numbers as stored", "Scale=50\nWidth=300\nHeight=400\nJPEGQuality=80",
       [](TWindowSettings& s) { s.Scale = 50, s.CustomWidth = 300, s.CustomHeight = 400, s.Quality = 80; }},
      {"names in any letter case", "cop=1\nsize=12\nCURPATH=/pics", [](TWindowSettings& s) {
         s.Compression = 1, s.Paper = 12, s.CurPath = "/pics";
       }},
      {"a gigapixel budget", "MaxPixels=1073741824", [](TWindowSettings& s) { s.MaxPixels = int64_t(1) << 30; }},
      {"a budget beyond 32 bits", "MaxPixels= 8589934592 ", [](TWindowSettings& s) { s.MaxPixels = int64_t(1) << 33; }},
      {"budgets that are no budget", "MaxPixels=0", [](TWindowSettings&) {}},
      {"a negative budget", "MaxPixels=-5", [](TWindowSettings&) {}},
      {"a budget in words", "MaxPixels=lots", [](TWindowSettings&) {}},
      {"a budget with a unit", "MaxPixels=300M", [](TWindowSettings&) {}},
      {"a budget past 64 bits", "MaxPixels=99999999999999999999", [](TWindowSettings&) {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each case gets its own folder and file, so no case sees another's values.
    WriteText(dir.File("Options.ini"), std::string("[LANGUAGE]\nDefault=Chinese\n[OPTION]\n") + c.lines + "\n");
    TWindowSettings expected;
    expected.Language = "Chinese";
    // The lambda edits the expected value in place, starting from the defaults.
    c.expect(expected);
    ExpectSettings(LoadSettings(dir.File("Options.ini")), expected);
  }
}

TEST(Settings, WritesEveryKeyInTableOrder) {
  TempDir dir;
  TWindowSettings s;
  s.Language = "Chinese";
  s.CurPath = "/home/用户/My Pictures";
  s.Compression = 2;
  s.Landscape = true;
  s.Paper = 12;
  s.Scale = 30;
  s.CustomWidth = 300;
  s.CustomHeight = 400;
  s.Position = 8;
  s.Margin = 0.5;
  s.Quality = 100;
  s.Ocr = true;
  s.OcrLanguages = "chi_sim+eng";
  ASSERT_TRUE(SaveSettings(dir.File("Options.ini"), s));
  // [LANGUAGE] comes first, then the [OPTION] keys in a fixed order. Booleans are written as 1 and
  // the margin as its shortest decimal. No MaxPixels line is written.
  EXPECT_EQ(ReadText(dir.File("Options.ini")),
            "[LANGUAGE]\nDefault=Chinese\n[OPTION]\nCurPath=/home/用户/My Pictures\nCop=2\nHor=1\nSize=12\n"
            "Scale=30\nWidth=300\nHeight=400\nPos=8\nMargin=0.5\nJPEGQuality=100\nOCR=1\n"
            "OCRLanguages=chi_sim+eng\n");
  // Loading the saved file gives back every field that was set.
  ExpectSettings(LoadSettings(dir.File("Options.ini")), s);
}

// Custom 300 x 400 typed, then A4 chosen before closing: the custom size
// stays in the file and comes back on the next start.
TEST(Settings, KeepsTheCustomSizeWhileANamedPaperIsSelected) {
  TempDir dir;
  TWindowSettings s;
  s.Paper = 4;
  s.CustomWidth = 300;
  s.CustomHeight = 400;
  ASSERT_TRUE(SaveSettings(dir.File("Options.ini"), s));
  TIniFile ini;
  ASSERT_TRUE(ini.Load(dir.File("Options.ini")));
  // Width and Height are written even while a named paper is selected, so the custom size is not
  // lost.
  EXPECT_EQ(ini.ReadString("OPTION", "Size", ""), "4");
  EXPECT_EQ(ini.ReadString("OPTION", "Width", ""), "300");
  EXPECT_EQ(ini.ReadString("OPTION", "Height", ""), "400");
  TWindowSettings next = LoadSettings(dir.File("Options.ini"));
  EXPECT_EQ(next.Paper, 4);
  EXPECT_EQ(next.CustomWidth, 300);
  EXPECT_EQ(next.CustomHeight, 400);
}

TEST(Settings, SavingKeepsForeignLinesOfTheFile) {
  TempDir dir;
  // A file with CR LF lines, a lower-case section name, a key the program does not use and a
  // section of its own.
  WriteText(dir.File("Options.ini"), "; mine\r\n[option]\r\nMargin=3\r\nExtra=keep\r\n[Window]\r\nLeft=10\r\n");
  TWindowSettings s;
  ASSERT_TRUE(SaveSettings(dir.File("Options.ini"), s));
  // Saving turns CR LF into LF and replaces Margin where it stands. Keys not yet present are added
  // after the section's last key (Extra), in table order. [Window] is left untouched, and the
  // missing [LANGUAGE] is appended at the end.
  EXPECT_EQ(ReadText(dir.File("Options.ini")),
            "; mine\n[option]\nMargin=1\nExtra=keep\nCurPath=\nCop=4\nHor=0\nSize=4\nScale=100\nWidth=595\n"
            "Height=842\nPos=4\nJPEGQuality=20\nOCR=0\nOCRLanguages=\n[Window]\nLeft=10\n[LANGUAGE]\nDefault=English\n");
}

// The window has no control for the budget: saving leaves the user's line
// alone, and the settings put it into effect for the readers.
TEST(Settings, TheBudgetIsTheUsersToWrite) {
  TempDir dir;
  WriteText(dir.File("Options.ini"), "[OPTION]\nMaxPixels=1000000000\n");
  TWindowSettings s = LoadSettings(dir.File("Options.ini"));
  EXPECT_EQ(s.MaxPixels, 1000000000);
  // Setting 5 and saving must not write it: the reload below still finds the user's 1000000000.
  s.MaxPixels = 5;
  ASSERT_TRUE(SaveSettings(dir.File("Options.ini"), s));
  EXPECT_EQ(LoadSettings(dir.File("Options.ini")).MaxPixels, 1000000000);
  TWindowSettings fresh;
  ASSERT_TRUE(SaveSettings(dir.File("New.ini"), fresh));
  // A file saved from defaults has no MaxPixels line at all.
  EXPECT_EQ(ReadText(dir.File("New.ini")).find("MaxPixels"), std::string::npos);

  // The global budget is saved and put back at the end, so later tests see the value they started
  // with.
  const int64_t saved = IEGlobalSettings().MaxPixels;
  ApplyImagingSettings(LoadSettings(dir.File("Options.ini")));
  EXPECT_EQ(IEGlobalSettings().MaxPixels, 1000000000);
  IEGlobalSettings().MaxPixels = saved;
}

// A save that cannot be made leaves the old file as it was.
TEST(Settings, AFailedSaveKeepsTheOldFile) {
  // The file content that must survive both failed saves.
  const std::string old = "[LANGUAGE]\nDefault=Chinese\n[OPTION]\nCop=1\n";
  TWindowSettings s;
  s.Compression = 3;
  {
    SCOPED_TRACE("read-only folder");
    TempDir dir;
    WriteText(dir.File("Options.ini"), old);
    const std::string path = dir.File("Options.ini");
    // The save runs in a child without write rights to the folder and must report failure.
    EXPECT_TRUE(AsUserWithoutRights(dir.Path(), [&] { return !SaveSettings(path, s); }));
    ::chmod(dir.Path().c_str(), 0755);
    EXPECT_EQ(ReadText(path), old);
    // Only Options.ini may remain in the folder: the failed save leaves no other file behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Options.ini"});
  }
  {
    SCOPED_TRACE("full disk");
    TempDir dir;
    WriteText(dir.File("Options.ini"), old);
    const std::string path = dir.File("Options.ini");
    // A file-size limit makes every write past 16 bytes fail as on a full disk.
    EXPECT_TRUE(InChild([&] {
      // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
      // child.
      std::signal(SIGXFSZ, SIG_IGN);
      // 16 bytes as both soft and hard limit, smaller than the new file.
      rlimit limit{16, 16};
      // The limit is set only in the child, so the test process keeps writing normally.
      return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 && !SaveSettings(path, s);
    }));
    EXPECT_EQ(ReadText(path), old);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Options.ini"});
  }
}

TEST(Settings, FileLivesBesideTheProgramWhenThatFolderIsWritable) {
  TempDir dir;
  fs::create_directory(dir.Path() / "bin");
  fs::create_directory(dir.Path() / "config");
  fs::create_directory(dir.Path() / "home");
  ::chmod((dir.Path() / "config").c_str(), 0777);
  const std::string bin = (dir.Path() / "bin").string();
  {
    // An absolute XDG_CONFIG_HOME, which is used only when the program's folder cannot be written.
    TEnvScope xdg("XDG_CONFIG_HOME", (dir.Path() / "config").c_str());
    // The program's folder is writable here, so the file sits beside the program; a trailing slash
    // does not double the separator.
    EXPECT_EQ(SettingsFilePath(bin), bin + "/Options.ini");
    EXPECT_EQ(SettingsFilePath(bin + "/"), bin + "/Options.ini");

    const std::string expected = (dir.Path() / "config" / "velmora" / "Options.ini").string();
    // As a user who cannot write bin, the path moves to the program's folder under
    // XDG_CONFIG_HOME, and SettingsFilePath creates that folder. The config folder is 0777 so such
    // a user can create it.
    EXPECT_TRUE(AsUserWithoutRights(dir.Path() / "bin", [&] {
      return SettingsFilePath(bin) == expected && fs::is_directory(dir.Path() / "config" / "velmora");
    }));
    ::chmod((dir.Path() / "bin").c_str(), 0755);
    // After the folder is removed, a program folder that does not exist counts as not writable,
    // and the folder is created again.
    fs::remove_all(dir.Path() / "config" / "velmora");
    EXPECT_EQ(SettingsFilePath((dir.Path() / "missing").string()), expected);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "config" / "velmora"));
  }
  // Unset or relative: the default folder under the home folder.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/config"}) {
    // A null pointer cannot label the trace, so the unset case is called "unset".
    SCOPED_TRACE(value ? value : "unset");
    TEnvScope xdg("XDG_CONFIG_HOME", value);
    TEnvScope home("HOME", (dir.Path() / "home").c_str());
    EXPECT_EQ(SettingsFilePath((dir.Path() / "missing").string()),
              (dir.Path() / "home" / ".config" / "velmora" / "Options.ini").string());
    EXPECT_TRUE(fs::is_directory(dir.Path() / "home" / ".config" / "velmora"));
  }
}

}  // namespace
