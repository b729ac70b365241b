// Language files: Lug.idx lists the languages, <name>.isl holds a
// "Messages" section of MS_... texts and one section per window of
// "Component.Property=value" lines, <name>.bmp is the menu flag. Parsing only;
// applying a line to a widget is the window's job. No toolkit code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class TMessageTexts;
class TIniFile;

// The Languages folder: beside the executable, else the installed data
// folder (exeFolder/../share/velmora/Languages). Empty when neither exists.
std::string LanguagesFolder(const std::string& exeFolder);

// The languages offered, in Lug.idx order: lines trimmed, empty lines
// skipped, only names whose <name>.isl exists in the folder, that are
// identifiers (ASCII letters, digits, underscores) and not listed before.
std::vector<std::string> ReadLanguageIndex(const std::string& folder);

// Reads a language file as UTF-8; a file that is not valid UTF-8 is read as
// GB18030 (files written for the original program use that code page).
// False when the file cannot be read.
bool LoadLanguageFile(const std::string& path, TIniFile& ini);

// Every message text from the "Messages" section, in table order, with the
// built-in default for a missing key.
void LoadMessageTexts(const TIniFile& ini, TMessageTexts& texts);

// One line of a window's section: the target component (empty for the
// window itself), the property name and the value, all trimmed.
struct TPropertyLine {
  std::string Component;
  std::string Property;
  std::string Value;
};
// The lines of the section named `form` ("FrmVelmora", ...), in file order.
// The key is split at its first '.'; without a dot it names a property of
// the window.
std::vector<TPropertyLine> FormLines(const TIniFile& ini, std::string_view form);

// Replaces every occurrence of `pattern`, searching again from the start
// after each replacement; returns `text` unchanged when `replacement` itself
// contains `pattern` (or the pattern is empty).
std::string ReplaceAll(std::string text, std::string_view pattern, std::string_view replacement);

// The pieces between occurrences of "||": an empty text gives none; a text
// ending in "||" gives no empty last piece; "a||||b" gives "a", "", "b".
std::vector<std::string> SplitList(std::string_view text);
