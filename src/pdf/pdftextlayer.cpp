#include "pdftextlayer.h"

#include <zlib.h>

#include <cmath>

#include "iecore.h"
#include "iepdf.h"

std::u32string IEDecodeUtf8(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<uint8_t>(utf8[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      const size_t need = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
      if (need && i + need <= utf8.size()) {
        char32_t c = b & (0x7F >> need);
        bool ok = true;
        for (size_t k = 1; k < need && ok; ++k) {
          const auto t = static_cast<uint8_t>(utf8[i + k]);
          ok = (t & 0xC0) == 0x80;
          c = (c << 6) | (t & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        if (ok && c >= kMin[need] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
          cp = c;
          len = need;
        }
      }
    }
    out += cp;
    i += len;
  }
  return out;
}

// --- The font program ----------------------------------------------------------

namespace {

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}

void Put32(std::string& s, uint32_t v) {
  Put16(s, v >> 16);
  Put16(s, v & 0xFFFF);
}

uint32_t TableChecksum(std::string_view data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k)
      word = (word << 8) | (i + k < data.size() ? static_cast<uint8_t>(data[i + k]) : 0u);
    sum += word;
  }
  return sum;
}

constexpr int kUnitsPerEm = 1000;
constexpr int kAdvance = 500;  // also the CID font's default width
constexpr int kGlyphs = 2;

std::string HeadTable() {
  std::string t;
  Put32(t, 0x00010000);  // version
  Put32(t, 0x00010000);  // font revision
  Put32(t, 0);           // checksum adjustment, set once the whole font is known
  Put32(t, 0x5F0F3CF5);  // magic
  Put16(t, 0x000B);      // baseline at y 0, left side bearing at x 0, integer scaling
  Put16(t, kUnitsPerEm);
  // Created and modified: 2026-01-01 00:00:00 UTC in seconds since 1904,
  // fixed so that documents stay the same from run to run.
  for (int k = 0; k < 2; ++k) {
    Put32(t, 0);
    Put32(t, 3850070400u);
  }
  Put16(t, 0);                              // xMin
  Put16(t, 0);                              // yMin
  Put16(t, kAdvance);                       // xMax
  Put16(t, kUnitsPerEm);                    // yMax
  Put16(t, 0);                              // mac style
  Put16(t, 3);                              // smallest readable size, pixels
  Put16(t, 2);                              // direction hint: left to right and neutral
  Put16(t, 0);                              // short loca offsets
  Put16(t, 0);                              // glyph data format
  return t;
}

std::string HheaTable() {
  std::string t;
  Put32(t, 0x00010000);
  Put16(t, kUnitsPerEm);  // ascender
  Put16(t, 0);            // descender
  Put16(t, 0);            // line gap
  Put16(t, kAdvance);     // widest advance
  for (int k = 0; k < 3; ++k) Put16(t, 0);  // min left and right side bearings, max extent
  Put16(t, 1);                              // caret slope rise: upright
  Put16(t, 0);                              // caret slope run
  for (int k = 0; k < 5; ++k) Put16(t, 0);  // caret offset, reserved
  Put16(t, 0);                              // metric data format
  Put16(t, kGlyphs);                        // advances listed
  return t;
}

std::string MaxpTable() {
  std::string t;
  Put32(t, 0x00010000);
  Put16(t, kGlyphs);
  for (int k = 0; k < 13; ++k) Put16(t, k == 4 ? 2 : 0);  // outline limits, all empty; two zones
  return t;
}

std::string HmtxTable() {
  std::string t;
  for (int g = 0; g < kGlyphs; ++g) {
    Put16(t, kAdvance);
    Put16(t, 0);
  }
  return t;
}

// Every glyph empty: all offsets 0, and no glyph data at all.
std::string LocaTable() { return std::string(2 * (kGlyphs + 1), '\0'); }

// A single segment ending at 0xFFFF, mapped to .notdef: readers that expect a
// character map find one, and none is needed.
std::string CmapTable() {
  std::string t;
  Put16(t, 0);   // version
  Put16(t, 1);   // one subtable
  Put16(t, 3);   // Windows
  Put16(t, 1);   // Unicode BMP
  Put32(t, 12);  // its offset
  Put16(t, 4);   // format 4
  Put16(t, 24);  // length
  Put16(t, 0);   // language
  Put16(t, 2);   // segments x 2
  Put16(t, 2);   // search range
  Put16(t, 0);   // entry selector
  Put16(t, 0);   // range shift
  Put16(t, 0xFFFF);  // end code
  Put16(t, 0);       // reserved
  Put16(t, 0xFFFF);  // start code
  Put16(t, 1);       // delta: 0xFFFF + 1 = glyph 0
  Put16(t, 0);       // range offset
  return t;
}

// Metrics as Windows and strict readers look for them.
std::string Os2Table() {
  std::string t;
  Put16(t, 4);          // version
  Put16(t, kAdvance);   // average width
  Put16(t, 400);        // regular weight
  Put16(t, 5);          // medium width
  Put16(t, 0);          // embedding: installable
  for (int v : {650, 700, 0, 140, 650, 700, 0, 480}) Put16(t, static_cast<uint16_t>(v));  // sub- and superscript
  Put16(t, 50);         // strikeout size
  Put16(t, 250);        // strikeout position
  Put16(t, 0);          // family class
  t.append(10, '\0');   // PANOSE: any
  for (int k = 0; k < 4; ++k) Put32(t, 0);  // Unicode ranges: none claimed
  t += "NONE";                              // vendor
  Put16(t, 0x0040);     // regular
  Put16(t, 0x0020);     // first character
  Put16(t, 0xFFFF);     // last character
  Put16(t, kUnitsPerEm);  // typographic ascender
  Put16(t, 0);            // typographic descender
  Put16(t, 0);            // line gap
  Put16(t, kUnitsPerEm);  // Windows ascent
  Put16(t, 0);            // Windows descent
  Put32(t, 1);            // code pages: Latin 1
  Put32(t, 0);
  Put16(t, 500);          // x-height
  Put16(t, kUnitsPerEm);  // cap height
  Put16(t, 0);            // default character
  Put16(t, 0x20);         // break character
  Put16(t, 1);            // context
  return t;
}

std::string NameTable() {
  std::string t;
  Put16(t, 0);  // format
  Put16(t, 0);  // no records
  Put16(t, 6);  // strings start right after
  return t;
}

std::string PostTable() {
  std::string t;
  Put32(t, 0x00030000);  // no glyph names
  Put32(t, 0);           // italic angle
  Put16(t, static_cast<uint16_t>(-100));  // underline position
  Put16(t, 50);                           // underline thickness
  Put32(t, 1);                            // fixed pitch
  for (int k = 0; k < 4; ++k) Put32(t, 0);
  return t;
}

}  // namespace

std::string IEGlyphLessFontProgram() {
  // Tags in ascending order, as the table directory must list them.
  const std::pair<const char*, std::string> tables[] = {
      {"OS/2", Os2Table()}, {"cmap", CmapTable()}, {"glyf", std::string()}, {"head", HeadTable()},
      {"hhea", HheaTable()}, {"hmtx", HmtxTable()}, {"loca", LocaTable()},         {"maxp", MaxpTable()},
      {"name", NameTable()}, {"post", PostTable()}};
  constexpr uint32_t count = sizeof tables / sizeof tables[0];
  std::string font;
  Put32(font, 0x00010000);
  Put16(font, count);
  uint32_t power = 1, log2 = 0;
  while (power * 2 <= count) {
    power *= 2;
    ++log2;
  }
  Put16(font, power * 16);
  Put16(font, log2);
  Put16(font, count * 16 - power * 16);
  uint32_t offset = 12 + 16 * count;
  size_t headAt = 0;
  std::string body;
  for (const auto& [tag, data] : tables) {
    font.append(tag, 4);
    Put32(font, TableChecksum(data));
    Put32(font, offset);
    Put32(font, static_cast<uint32_t>(data.size()));
    if (std::string_view(tag) == "head") headAt = offset;
    body += data;
    body.append((4 - data.size() % 4) % 4, '\0');
    offset = static_cast<uint32_t>(12 + 16 * count + body.size());
  }
  font += body;
  const uint32_t adjust = 0xB1B0AFBA - TableChecksum(font);
  for (int k = 0; k < 4; ++k) font[headAt + 8 + k] = static_cast<char>(adjust >> (24 - 8 * k));
  return font;
}

// --- The font of a document --------------------------------------------------------

namespace {

TIEPDFNameObject* Name(const char* name) { return new TIEPDFNameObject(name); }

void AddRef(TIEPDFDictionaryObject& dict, const char* key, const TIEPDFObject& target) {
  dict.Add(key, new TIEPDFRefObject(target.ObjectNumber));
}

void AppendHex4(std::string& s, uint32_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) s += kDigits[(v >> shift) & 0xF];
}

// Data compressed with zlib, for a /FlateDecode stream.
std::string Deflate(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw EIEException("Cannot compress font data.");
  out.resize(size);
  return out;
}

void SetFlateData(TIEPDFStreamObject& stream, std::string_view data) {
  const std::string packed = Deflate(data);
  stream.Data.assign(packed.begin(), packed.end());
  stream.Dictionary->Add("Filter", Name("FlateDecode"));
}

constexpr uint16_t kLastCode = 0xFFFF;

}  // namespace

TIEPDFGlyphLessFont::TIEPDFGlyphLessFont(TIEPDFBuilder& builder)
    : type0_(std::make_unique<TIEPDFDictionaryObject>()),
      cidFont_(std::make_unique<TIEPDFDictionaryObject>()),
      descriptor_(std::make_unique<TIEPDFDictionaryObject>()),
      program_(std::make_unique<TIEPDFStreamObject>()),
      toUnicode_(std::make_unique<TIEPDFStreamObject>()),
      cidToGid_(std::make_unique<TIEPDFStreamObject>()) {
  const char* kFontName = "GlyphLessFont";
  for (TIEPDFObject* object : std::initializer_list<TIEPDFObject*>{
           type0_.get(), cidFont_.get(), descriptor_.get(), program_.get(), toUnicode_.get(), cidToGid_.get()})
    builder.RegisterObject(object);

  type0_->Add("Type", Name("Font"));
  type0_->Add("Subtype", Name("Type0"));
  type0_->Add("BaseFont", Name(kFontName));
  type0_->Add("Encoding", Name("Identity-H"));
  auto* descendants = new TIEPDFArrayObject;
  type0_->Add("DescendantFonts", descendants);
  descendants->Add(new TIEPDFRefObject(cidFont_->ObjectNumber));
  AddRef(*type0_, "ToUnicode", *toUnicode_);

  cidFont_->Add("Type", Name("Font"));
  cidFont_->Add("Subtype", Name("CIDFontType2"));
  cidFont_->Add("BaseFont", Name(kFontName));
  auto* info = new TIEPDFDictionaryObject;
  cidFont_->Add("CIDSystemInfo", info);
  info->Add("Registry", new TIEPDFStringObject("Adobe"));
  info->Add("Ordering", new TIEPDFStringObject("Identity"));
  info->Add("Supplement", new TIEPDFIntegerObject(0));
  AddRef(*cidFont_, "FontDescriptor", *descriptor_);
  cidFont_->Add("DW", new TIEPDFIntegerObject(kAdvance));
  AddRef(*cidFont_, "CIDToGIDMap", *cidToGid_);

  descriptor_->Add("Type", Name("FontDescriptor"));
  descriptor_->Add("FontName", Name(kFontName));
  descriptor_->Add("Flags", new TIEPDFIntegerObject(5));  // fixed pitch, symbolic
  auto* box = new TIEPDFArrayObject;
  descriptor_->Add("FontBBox", box);
  for (int v : {0, 0, kAdvance, kUnitsPerEm}) box->Add(new TIEPDFIntegerObject(v));
  descriptor_->Add("ItalicAngle", new TIEPDFIntegerObject(0));
  // The whole em above the baseline: a word's box, as readers compute it
  // from these, is then the band the text was set in. A descent of 0 reads
  // as "unknown" to some readers, who then take a third of an em.
  descriptor_->Add("Ascent", new TIEPDFIntegerObject(kUnitsPerEm));
  descriptor_->Add("Descent", new TIEPDFIntegerObject(-1));
  descriptor_->Add("CapHeight", new TIEPDFIntegerObject(kUnitsPerEm));
  descriptor_->Add("StemV", new TIEPDFIntegerObject(80));
  AddRef(*descriptor_, "FontFile2", *program_);

  const std::string program = IEGlyphLessFontProgram();
  program_->Dictionary->Add("Length1", new TIEPDFIntegerObject(static_cast<int64_t>(program.size())));
  SetFlateData(*program_, program);

  builder.FontResources().Add(ResourceName, new TIEPDFRefObject(type0_->ObjectNumber));
}

TIEPDFGlyphLessFont::~TIEPDFGlyphLessFont() = default;

std::string TIEPDFGlyphLessFont::Encode(std::u32string_view text) {
  std::string hex;
  hex.reserve(text.size() * 4);
  for (char32_t c : text) {
    auto it = codes_.find(c);
    if (it == codes_.end()) {
      // Past 65534 distinct characters the rest share the last code, which
      // reads as U+FFFD.
      if (characters_.size() + 1 >= kLastCode) {
        if (characters_.size() + 1 == kLastCode) characters_.push_back(0xFFFD);
        AppendHex4(hex, kLastCode);
        continue;
      }
      characters_.push_back(c);
      it = codes_.emplace(c, static_cast<uint16_t>(characters_.size())).first;
    }
    AppendHex4(hex, it->second);
  }
  return hex;
}

void TIEPDFGlyphLessFont::Finish() {
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  const size_t n = characters_.size();
  for (size_t first = 0; first < n; first += 100) {
    const size_t count = std::min<size_t>(100, n - first);
    cmap += std::to_string(count) + " beginbfchar\n";
    for (size_t k = first; k < first + count; ++k) {
      cmap += '<';
      AppendHex4(cmap, static_cast<uint32_t>(k + 1));
      cmap += "> <";
      char32_t c = characters_[k];
      if (c >= 0x10000) {
        c -= 0x10000;
        AppendHex4(cmap, 0xD800 | (c >> 10));
        AppendHex4(cmap, 0xDC00 | (c & 0x3FF));
      } else {
        AppendHex4(cmap, c);
      }
      cmap += ">\n";
    }
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  SetFlateData(*toUnicode_, cmap);

  // Code k shows glyph 1, the blank; code 0 is never used.
  std::string map(2 * (n + 1), '\0');
  for (size_t k = 1; k <= n; ++k) map[2 * k + 1] = 1;
  SetFlateData(*cidToGid_, map);
}

// --- Placing the words ---------------------------------------------------------------

void TIEPDFBuilder::AddInvisibleText(std::span<const TIEPDFTextLine> lines) {
  const int page = currentPage_;
  const double pageHeight = PageToPdfY(page, 0);  // fails without a page
  std::string s;
  double size = -1;
  for (const TIEPDFTextLine& line : lines) {
    for (const TIEPDFTextWord& word : line) {
      const std::u32string text = IEDecodeUtf8(word.Text);
      if (text.empty() || !(word.Height > 0) || !(word.Width > 0) || !std::isfinite(word.X) ||
          !std::isfinite(word.Y) || !std::isfinite(word.Angle))
        continue;
      if (!textFont_) textFont_ = std::make_unique<TIEPDFGlyphLessFont>(*this);
      if (s.empty()) s = "\nq\nBT\n3 Tr";
      if (word.Height != size) {
        size = word.Height;
        s += "\n/";
        s += TIEPDFGlyphLessFont::ResourceName;
        s += ' ';
        IEAppendFixed2(s, size);
        s += " Tf";
      }
      // Stretched so that the blank glyphs, half an em each, span the word.
      s += '\n';
      IEAppendFixed2(s, 100.0 * word.Width / (0.5 * size * static_cast<double>(text.size())));
      s += " Tz\n";
      const double radians = word.Angle * 3.14159265358979323846 / 180.0;
      const double c = word.Angle == 0 ? 1.0 : std::cos(radians), n = word.Angle == 0 ? 0.0 : std::sin(radians);
      for (double v : {c, n, -n, c, word.X}) {
        IEAppendFixed2(s, v);
        s += ' ';
      }
      IEAppendFixed2(s, pageHeight - word.Y);
      s += " Tm\n<";
      s += textFont_->Encode(text);
      s += "> Tj";
    }
  }
  if (s.empty()) return;
  s += "\nET\nQ";
  AppendPageContent(page, s);
}
