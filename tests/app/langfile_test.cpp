// Language files: the index, reading a file in either encoding, the message
// texts, a window's property lines, the two text helpers, and the language
// files shipped with the program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apptexts.h"
#include "inifile.h"
#include "langfile.h"
#include "pagegeom.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::DataPath;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// Writes the string's bytes exactly as given, with no newline or encoding change, so cases can
// hold a byte order mark, CR LF or bytes that are not UTF-8.
void WriteText(const std::string& path, const std::string& text) { WriteFileBytes(path, text.data(), text.size()); }

// The shipped Languages folder, found through DataPath relative to the test data; the
// ShippedLanguages tests below read the real files from it.
std::string ShippedLanguages() { return DataPath("../../data/Languages"); }

// Builds an in-memory TIniFile from text, for tests that need a parsed file but no file on disk.
TIniFile Parsed(const std::string& text) {
  TIniFile ini;
  ini.Parse(text);
  return ini;
}

// --- Finding the languages ----------------------------------------------------

TEST(LanguageFiles, FolderBesideTheProgramComesFirst) {
  // The folders are created one at a time so each call sees a different layout: none, only the
  // installed one, then both.
  TempDir dir;
  const fs::path bin = dir.Path() / "bin";
  const fs::path beside = bin / "Languages";
  const fs::path installed = dir.Path() / "share" / "velmora" / "Languages";
  fs::create_directories(bin);
  // With neither folder present the result is an empty string, not a guessed path.
  EXPECT_EQ(LanguagesFolder(bin.string()), "");
  fs::create_directories(installed);
  // The installed folder is found from bin's parent through share/velmora/Languages.
  EXPECT_EQ(LanguagesFolder(bin.string()), installed.string());
  // A trailing slash on the program folder must give the same parent, not treat "bin/" as a folder
  // inside bin.
  EXPECT_EQ(LanguagesFolder(bin.string() + "/"), installed.string());
  fs::create_directories(beside);
  EXPECT_EQ(LanguagesFolder(bin.string()), beside.string());
  // A file of that name is no folder.
  fs::remove(beside);
  // An empty regular file now stands where the folder was, so only a real directory beside the
  // program wins.
  WriteText(beside.string(), "");
  EXPECT_EQ(LanguagesFolder(bin.string()), installed.string());
}

TEST(LanguageFiles, IndexOffersOnlyLanguagesWithAFile) {
  struct TCase {
    const char* name;
    std::string index;
    std::vector<std::string> offered;
  };
  // Only three files exist in every case (English, Chinese, Zh_2); every other name is dropped. A
  // name is kept once, in index order, and is compared with its letter case.
  const TCase cases[] = {
      {"French has no file", "English\nChinese\nFrench\n", {"English", "Chinese"}},
      {"file order kept", "Chinese\nEnglish", {"Chinese", "English"}},
      {"blanks, empty lines, CR LF, BOM", "\xEF\xBB\xBF  English \r\n\r\n\t\n\tChinese\t\r\n", {"English", "Chinese"}},
      {"a repeated name once", "English\nChinese\nEnglish\n", {"English", "Chinese"}},
      {"letter case makes another name", "English\nenglish\n", {"English"}},
      {"names that are no identifiers", "Eng lish\n../Languages/English\nEnglish.isl\n中文\nEnglish\n", {"English"}},
      {"underscores and digits", "Zh_2\n", {"Zh_2"}},
      {"a folder named like a file", "Folder\nEnglish\n", {"English"}},
      {"empty index", "", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* name : {"English", "Chinese", "Zh_2"}) WriteText(dir.File(std::string(name) + ".isl"), "");
    // A directory that ends in .isl, to show that a language needs a regular file and not just a
    // matching path.
    fs::create_directory(dir.File("Folder.isl"));
    // The index is the file Lug.idx in the languages folder, holding one name per line.
    WriteText(dir.File("Lug.idx"), c.index);
    EXPECT_EQ(ReadLanguageIndex(dir.Path().string()), c.offered);
  }
  // A folder with no index and an empty folder path both give an empty list rather than failing.
  TempDir empty;
  EXPECT_EQ(ReadLanguageIndex(empty.Path().string()), std::vector<std::string>{});
  EXPECT_EQ(ReadLanguageIndex(""), std::vector<std::string>{});
  // An index that is a FIFO would block the reader.
  ASSERT_EQ(::mkfifo(empty.File("Lug.idx").c_str(), 0600), 0);
  // The call returns an empty list instead of waiting for a writer on the FIFO.
  EXPECT_EQ(ReadLanguageIndex(empty.Path().string()), std::vector<std::string>{});
}

// --- Reading a language file ----------------------------------------------------

TEST(LanguageFiles, ReadsUtf8AndFallsBackToGb18030) {
  TIniFile ini;
  // Made with iconv from UTF-8: two-byte and four-byte GB18030 characters.
  ASSERT_TRUE(LoadLanguageFile(DataPath("lang/gb18030.isl"), ini));
  EXPECT_EQ(ini.ReadString("Messages", "MS_Info", ""), "提示");
  EXPECT_EQ(ini.ReadString("Messages", "MS_Total", ""), "列表中共有 %1 个图片，");
  EXPECT_EQ(ini.ReadString("FrmVelmora", "LabelPaper.Caption", ""), "纸张 𠀀 é");
  // Combo box items stay one string joined by "||"; SplitList separates them later.
  EXPECT_EQ(ini.ReadString("FrmVelmora", "ComboBoxPos.Items", ""), "左 - 上||中 - 上");

  struct TCase {
    const char* name;
    std::string bytes;
    std::string expected;  // MS_Info
  };
  // A file is read as UTF-8 only if all of it is valid UTF-8. Otherwise the whole file is decoded
  // as GB18030, and any byte sequence that fits neither becomes the replacement character U+FFFD.
  const TCase cases[] = {
      {"UTF-8", "[Messages]\nMS_Info=提示\n", "提示"},
      {"UTF-8 with byte order mark", "\xEF\xBB\xBF[Messages]\nMS_Info=提示\n", "提示"},
      {"ASCII", "[Messages]\nMS_Info=Notice\n", "Notice"},
      {"GB18030", "[Messages]\nMS_Info=\xCC\xE1\xCA\xBE\n", "提示"},
      {"GB18030 that looks like a byte order mark", "\xEF\xBB\xBF[Messages]\nMS_Info=\xCC\xE1\n", "提"},
      // An overlong UTF-8 form is no UTF-8, but these two bytes are GB18030.
      {"overlong UTF-8 slash", "[Messages]\nMS_Info=a\xC0\xAF\n", "a蜡"},
      // What is no GB18030 either becomes U+FFFD, not bytes a label cannot show.
      {"no character at all", "[Messages]\nMS_Info=\xFF\n", "\xEF\xBF\xBD"},
      {"cut in a character", "[Messages]\nMS_Info=x\xCC", "x\xEF\xBF\xBD"},
      {"empty file", "", "fallback"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteText(dir.File("Lang.isl"), c.bytes);
    TIniFile file;
    ASSERT_TRUE(LoadLanguageFile(dir.File("Lang.isl"), file));
    // The fallback shows that an empty file still loads (returns true) but holds no keys.
    EXPECT_EQ(file.ReadString("Messages", "MS_Info", "fallback"), c.expected);
  }

  TempDir dir;
  // Starts with content so the test can show that a failed load empties the object instead of
  // leaving old texts in place.
  TIniFile stale = Parsed("[Messages]\nMS_Info=old\n");
  EXPECT_FALSE(LoadLanguageFile(dir.File("Missing.isl"), stale));
  EXPECT_EQ(stale.ReadString("Messages", "MS_Info", "fallback"), "fallback");
}

TEST(LanguageFiles, MessageTextsStartFromTheBuiltInDefaults) {
  TIniFile ini = Parsed(
      "[Messages]\n"
      "ms_info=Notice\n"            // key names ignore letter case
      "MS_Total = %1 pictures, \n"  // trimmed
      "MS_Error=\n"                 // an empty text is a text
      "MS_Unknown=ignored\n"
      "[Other]\nMS_Tip1=not a message\n");
  // The English texts stand for whatever was loaded earlier. Loading must reset every text to its
  // built-in value before applying the file, so nothing from the previous language survives.
  TMessageTexts texts = TMessageTexts::English();  // whatever was shown before
  LoadMessageTexts(ini, texts);
  // Checks every message id. Only the three keys in [Messages] differ from the built-ins;
  // MS_Unknown and the [Other] section change nothing.
  for (int i = 0; i < msCount; ++i) {
    const TMessageId id = static_cast<TMessageId>(i);
    SCOPED_TRACE(MessageEntry(id).Key);
    std::string expected = MessageEntry(id).BuiltIn;
    if (id == msInfo) expected = "Notice";
    if (id == msTotal) expected = "%1 pictures,";
    if (id == msError) expected = "";
    EXPECT_EQ(texts[id], expected);
  }
  // With MS_Total "%1 pictures," and three entries the status line starts "3 pictures,".
  EXPECT_EQ(ReplaceAll(texts[msTotal], "%1", "3"), "3 pictures,");

  TMessageTexts none = TMessageTexts::English();
  // An empty file resets every text to its built-in value, so switching to a language without a
  // [Messages] section still drops the earlier language.
  LoadMessageTexts(TIniFile(), none);
  for (int i = 0; i < msCount; ++i)
    EXPECT_EQ(none[static_cast<TMessageId>(i)], MessageEntry(static_cast<TMessageId>(i)).BuiltIn);
}

TEST(LanguageFiles, FormLinesNameComponentPropertyAndValue) {
  // The section name matches ignoring case ("frmvelmora"), while the first section with another
  // name is not read.
  TIniFile ini = Parsed(
      "[FrmPreview]\nCaption=Not this window\n"
      "[frmvelmora]\n"
      "LabelPaper.Caption=Paper:\n"
      "ComboBoxPos.Items=Top left||Top centre\n"
      "NoSuchLabel.Caption=kept for the window to skip\n"
      "Caption=Velmora\n"
      ".Caption= Dot first \n"
      " BtnPrev . Caption = Preview \n"
      "A.B.C=x\n"
      "; LabelImage.Caption=comment\n"
      "LabelPDF.Caption=\"  quoted  \"\n");
  // Each line is split at its first dot, and component, property and value are each trimmed. The
  // component is empty when there is no dot or the dot comes first. Comment lines are skipped, and
  // lines keep their file order.
  const std::vector<TPropertyLine> lines = FormLines(ini, "FrmVelmora");
  struct TExpected {
    const char* component;
    const char* property;
    const char* value;
  };
  // "A.B.C" splits only at the first dot, giving component A and property "B.C". For the quoted
  // value the quotes are removed and the inside is then trimmed. NoSuchLabel is kept, and the
  // window decides what to skip.
  const TExpected expected[] = {
      {"LabelPaper", "Caption", "Paper:"},
      {"ComboBoxPos", "Items", "Top left||Top centre"},
      {"NoSuchLabel", "Caption", "kept for the window to skip"},
      {"", "Caption", "Velmora"},
      {"", "Caption", "Dot first"},
      {"BtnPrev", "Caption", "Preview"},
      {"A", "B.C", "x"},
      {"LabelPDF", "Caption", "quoted"},
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].Component, expected[i].component);
    EXPECT_EQ(lines[i].Property, expected[i].property);
    EXPECT_EQ(lines[i].Value, expected[i].value);
  }
  // A missing section gives no lines; FrmPreviewPDF does not match FrmPreview by prefix.
  EXPECT_TRUE(FormLines(ini, "FrmPreviewPDF").empty());
}

// --- Text helpers -------------------------------------------------------------------

TEST(LanguageTexts, ReplaceAll) {
  struct TCase {
    const char* name;
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  };
  // Each search starts again from the beginning of the text. "1223" with "23" replaced by "3"
  // becomes "123", and that has a new "23" that becomes "13". If the replacement holds the pattern
  // the text comes back unchanged, which avoids an endless loop. An empty pattern also changes
  // nothing.
  const TCase cases[] = {
      {"both occurrences", "%1 of %1", "%1", "3", "3 of 3"},
      {"version", "Version %1", "%1", "1.9.4.1", "Version 1.9.4.1"},
      {"none", "no pattern", "%1", "3", "no pattern"},
      {"replacement holds the pattern", "%1 pictures", "%1", "x%1", "%1 pictures"},
      {"empty pattern", "abc", "", "x", "abc"},
      {"empty replacement", "a%1b%1", "%1", "", "ab"},
      // Searching again from the start finds occurrences a replacement made.
      {"occurrence made by a replacement", "%%11", "%1", "", ""},
      {"made across the left edge", "%%1", "%1", "1", "1"},
      {"made across the right edge", "1223", "23", "3", "13"},
      {"empty text", "", "%1", "3", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceAll(c.text, c.pattern, c.replacement), c.expected);
  }
}

TEST(LanguageTexts, SplitList) {
  struct TCase {
    const char* text;
    std::vector<std::string> pieces;
  };
  // Splits at each "||" from the left, then drops one empty last piece. "||" gives "" and "" and
  // keeps {""}. In "a|||b" the first "||" splits, leaving "|b". A single "|" never splits.
  const TCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a||b", {"a", "b"}},
      {"a||", {"a"}},
      {"a||||b", {"a", "", "b"}},
      {"||a", {"", "a"}},
      {"||", {""}},
      {"a|||b", {"a", "|b"}},
      {"a|b", {"a|b"}},
      {"Top left||Top centre||", {"Top left", "Top centre"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitList(c.text), c.pieces);
  }
}

// --- The shipped language files -------------------------------------------------

// Every design text of the main window, with the built-in Chinese text.
const std::map<std::string, std::string>& MainWindowTexts() {
  // Built once as a static. Each key is "Component.Property", or just the property for the window
  // itself. The value is the Chinese text the shipped Chinese file must use; an empty value means
  // no exact text is checked.
  static const std::map<std::string, std::string> texts = {
      {"Caption", ""},  // the product title, free in both languages
      {"BtnSysMinSize.Hint", "最小化"},
      {"BtnSysClose.Hint", "关闭"},
      {"LabelLanguage.Caption", "Language"},
      {"BtnOpenFiles.Caption", "选择图片"},
      {"BtnOpenFolder.Caption", "打开文件夹"},
      {"BtnConvert.Caption", "开始转换"},
      {"BtnHelp.Caption", "帮 助"},
      {"LabelImage.Caption", "图片文件"},
      {"LabelPDF.Caption", "PDF文件"},
      {"LabelPaper.Caption", ""},  // a label with no built-in text
      {"LabelLandscape.Caption", "横向"},
      {"LabelScale.Caption", "比例%:"},
      {"LabelWidth.Caption", "宽度:"},
      {"LabelHeight.Caption", "高度:"},
      {"LabelMargin.Caption", "边距:"},
      {"LabelCM.Caption", "cm"},
      {"LabelPos.Caption", "在纸张中的位置:"},
      {"ComboBoxPos.Items", ""},  // checked against the position names
      {"BtnPrev.Caption", "效果预览"},
      {"Labelcompress.Caption", "压缩:"},
      {"ComboBoxCop.Items", "UNCOMPRESSED||RLE||G4FAX (black & white)||G3FAX2D (black & white)||JPEG||LZW"},
      {"LabelQuality.Caption", "质量:"},
      {"LabelTitle.Caption", "标题:"},
      {"LabelAuthor.Caption", "作者:"},
      {"LabelSubject.Caption", "主题:"},
      {"LabelKeywords.Caption", "关键词:"},
      {"PM_Prev.Caption", "预览"},
      {"PM_SelAll.Caption", "全部选择"},
      {"PM_SelBack.Caption", "反向选择"},
      {"PM_SelNone.Caption", "全部不选"},
      {"PM_DelSel.Caption", "从列表中删除选择的图片"},
      {"PM_DelAll.Caption", "清空列表"},
      {"PM_Pro.Caption", "属性"},
      {"PM_Ocr.Caption", "可搜索的文字 (OCR)"},
  };
  return texts;
}

TEST(ShippedLanguages, IndexListsEnglishAndChinese) {
  // The shipped index must offer English before Chinese.
  EXPECT_EQ(ReadLanguageIndex(ShippedLanguages()), (std::vector<std::string>{"English", "Chinese"}));
}

TEST(ShippedLanguages, SetEveryTextOfTheMainWindow) {
  for (const char* language : {"English", "Chinese"}) {
    SCOPED_TRACE(language);
    TIniFile ini;
    ASSERT_TRUE(LoadLanguageFile(ShippedLanguages() + "/" + language + ".isl", ini));
    const bool chinese = std::string(language) == "Chinese";

    std::set<std::string> keys;
    for (const TPropertyLine& line : FormLines(ini, "FrmVelmora")) {
      // Rebuilds the key the way MainWindowTexts stores it, so the window's own Caption line has
      // no component part.
      std::string key = line.Component.empty() ? line.Property : line.Component + "." + line.Property;
      SCOPED_TRACE(key);
      // Fails if the same design text is set by two lines, for example "LabelPDF.Caption" and
      // "labelpdf.caption" if they split alike.
      EXPECT_TRUE(keys.insert(key).second) << "set twice";
      auto known = MainWindowTexts().find(key);
      ASSERT_NE(known, MainWindowTexts().end()) << "no such design text";
      EXPECT_FALSE(line.Value.empty());
      if (chinese && !known->second.empty()) {
        EXPECT_EQ(line.Value, known->second);
      }
    }
    // Every key is unique and known, so an equal count means every design text of the window is
    // set.
    EXPECT_EQ(keys.size(), MainWindowTexts().size());

    std::vector<std::string> positions = SplitList(ini.ReadString("FrmVelmora", "ComboBoxPos.Items", ""));
    // The position combo must have exactly kPositionCount entries in every language; Chinese must
    // also match PositionNames in order.
    ASSERT_EQ(positions.size(), size_t(kPositionCount));
    for (int i = 0; chinese && i < kPositionCount; ++i) EXPECT_EQ(positions[i], PositionNames[i]);
    // The compression combo always offers six entries, as the built-in list does.
    EXPECT_EQ(SplitList(ini.ReadString("FrmVelmora", "ComboBoxCop.Items", "")).size(), 6u);

    for (const char* form : {"FrmPreview", "FrmPreviewPDF"})
      EXPECT_FALSE(ini.ReadString(form, "Caption", "").empty()) << form;
  }
}

TEST(ShippedLanguages, SetEveryMessage) {
  for (const char* language : {"English", "Chinese"}) {
    SCOPED_TRACE(language);
    TIniFile ini;
    ASSERT_TRUE(LoadLanguageFile(ShippedLanguages() + "/" + language + ".isl", ini));
    const bool chinese = std::string(language) == "Chinese";
    for (int i = 0; i < msCount; ++i) {
      const TMessageEntry& e = MessageEntry(static_cast<TMessageId>(i));
      SCOPED_TRACE(e.Key);
      // A default starting with a control byte cannot be a real text, so an empty message is told
      // apart from a missing key.
      const std::string text = ini.ReadString("Messages", e.Key, "\x01missing");
      ASSERT_NE(text, "\x01missing");
      // The built-in texts are the Chinese ones, so the Chinese file must repeat them exactly,
      // while English must differ from every one.
      if (chinese) {
        EXPECT_EQ(text, e.BuiltIn);
      } else {
        EXPECT_NE(text, e.BuiltIn);
      }
      // Only the version and total messages take a number, and no other message may contain "%1".
      const bool numbered = i == msVer || i == msTotal;
      EXPECT_EQ(text.find("%1") != std::string::npos, numbered);
    }
    // MessageIdOfKey gives msCount for a key that names no message, so any stray key in [Messages]
    // fails here.
    for (const auto& [key, value] : ini.SectionPairs("Messages"))
      EXPECT_NE(MessageIdOfKey(key), msCount) << key << " is no message";
  }
}

TEST(ShippedLanguages, FlagsAre18By13TrueColourBitmaps) {
  for (const char* language : {"English", "Chinese"}) {
    SCOPED_TRACE(language);
    std::vector<uint8_t> b = testsupport::ReadFileBytes(ShippedLanguages() + "/" + language + ".bmp");
    // 54 bytes are the 14-byte file header plus the 40-byte info header, which must exist before
    // the fields below are read.
    ASSERT_GE(b.size(), 54u);
    // Reads a little-endian 32-bit field at a byte offset, as BMP headers store them.
    auto u32 = [&](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24; };
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(u32(18), 18u);                   // width
    EXPECT_EQ(u32(22), 13u);                   // height, bottom-up
    EXPECT_EQ(b[28] | b[29] << 8, 24);         // bits per pixel
    EXPECT_EQ(u32(30), 0u);                    // no compression
    // One row is 18 pixels × 3 bytes = 54, padded to a multiple of 4 = 56. Thirteen rows make 728
    // bytes after the pixel data offset, with nothing after them.
    EXPECT_EQ(b.size(), u32(10) + 13u * 56u);  // rows of 54 bytes padded to 56
  }
}

}  // namespace
