/*
 * Assembles a PDF 1.4 document in memory and writes it in one pass. Every indirect object is
 * numbered by RegisterObject in objects_, while pages_, contents_, images_ and the single-object
 * members own it. The static content operators append operator text to a caller's string, which
 * AppendPageContent then adds to a page's content stream. A save runs AddInformation (document
 * information plus the page tree, registered last) and then WriteDocument: pages are linked to the
 * tree, objects are written while their byte offsets are recorded, and the cross-reference table
 * and trailer follow. Date helpers convert calendar dates to and from days counted from
 * 1899-12-30, and the document identifier comes from random_device, an injected source, or an MD5
 * digest of the bytes already written.
 */
#include "iepdf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <numbers>
#include <optional>
#include <random>

#include "iecore.h"
#include "iesave.h"
#include "iestream.h"
#include "pdftextlayer.h"
#include "pdfmd5.h"

namespace {

// The ten digits of a cross-reference entry.
constexpr int64_t kMaxXrefOffset = 9'999'999'999;

// 24 bytes hold any int64_t, since the longest, with its sign, is 20 characters. to_chars ignores
// the locale, so the digits stay plain ASCII.
void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Leading zeros fill up to width, and longer values are not cut: (42, 10) gives "0000000042" and
// (12345, 2) gives "12345". This makes the fixed ten-digit offsets of the cross-reference table.
void AppendZeroPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = r.ptr - buf; n < width; ++n) out += '0';
  out.append(buf, r.ptr);
}

// Days from 1970-01-01 to a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so February and its leap day come last. Trace for 1970-01-01: y 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4 x 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division, so a year before 0 falls in the era below instead of rounding toward zero.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil. Adding 719468 moves day 0 to 0000-03-01, because DaysFromCivil(0,
// 3, 1) is -719468. Day z = 0 gives 1970, month 1, day 1.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Day 0 of a date-time value, 1899-12-30, counted from 1970-01-01.
constexpr int64_t kDateDelta = -25569;

// Builds "D:" plus year, month, day, hour, minute and second in fixed widths with no time zone, so
// (1970, 1, 1, 0, 0, 0) gives "D:19700101000000".
std::string FormatDate(int64_t y, int mo, int d, int h, int mi, int s) {
  std::string out = "D:";
  AppendZeroPadded(out, y, 4);
  AppendZeroPadded(out, mo, 2);
  AppendZeroPadded(out, d, 2);
  AppendZeroPadded(out, h, 2);
  AppendZeroPadded(out, mi, 2);
  AppendZeroPadded(out, s, 2);
  return out;
}

// tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
std::string LocalNowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return FormatDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Each random_device draw fills four bytes, lowest byte first, so the 16-byte identifier takes
// four draws. The loop steps by 4, which relies on the size being a multiple of 4.
TIEPDFDocumentId RandomId() {
  std::random_device rd;
  TIEPDFDocumentId id{};
  for (size_t i = 0; i < id.size(); i += 4) {
    uint32_t v = rd();
    for (size_t k = 0; k < 4; ++k) id[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return id;
}

// Gives 32 lower-case hex digits, high nibble first, between angle brackets, as the trailer's ID
// array needs.
std::string IdText(const TIEPDFDocumentId& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "<";
  for (uint8_t b : id) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + ">";
}

// Throws when the key is missing or names something other than a dictionary. The constructor adds
// XObject, Font and ExtGState, so all three accessors find theirs.
TIEPDFDictionaryObject& SubDictionary(const TIEPDFDictionaryObject& parent, std::string_view key) {
  auto* d = dynamic_cast<TIEPDFDictionaryObject*>(parent.Find(key));
  if (!d) throw EIEException("Resources have no " + std::string(key) + " dictionary");
  return *d;
}

// Passes every write on and digests it. Only position queries may seek: the
// document is written front to back.
class TDigestingStream : public TIEStream {
public:
  explicit TDigestingStream(TIEStream& out) : out_(out) {}
  int64_t Read(void*, int64_t) override { throw EIEException("The PDF output cannot be read back"); }
  void Write(const void* buffer, int64_t count) override {
    out_.Write(buffer, count);
    // Digests only what reached the underlying stream, and skips empty writes.
    if (count > 0) md5_.Update(buffer, static_cast<size_t>(count));
  }
  int64_t Seek(int64_t offset, TIESeekOrigin origin) override {
    // Seek(0, soCurrent) is the only form let through, since it is the one that reports the
    // position needed for offsets.
    if (offset != 0 || origin != soCurrent) throw EIEException("The PDF output cannot seek");
    return out_.Seek(0, soCurrent);
  }
  int64_t Size() override { return out_.Size(); }
  // Finishes the digest, so WriteDocument calls it only once, after the last digested byte.
  TIEPDFDocumentId Digest() { return md5_.Finish(); }

private:
  TIEStream& out_;
  TPdfMd5 md5_;
};

}  // namespace

TIEPDFDateTime IEEncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
  // Subtracting kDateDelta adds 25569 days, so 1970-01-01 at 12:00:00 gives 25569.5.
  double days = static_cast<double>(DaysFromCivil(year, month, day) - kDateDelta);
  return days + (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
}

std::string IEFormatPdfDate(TIEPDFDateTime value) {
  // A value that is not finite, or more than 1e9 days from day 0, is replaced by the current local
  // time rather than converted.
  if (!std::isfinite(value) || std::fabs(value) > 1e9) return LocalNowText();
  // Whole days count from the date; the fraction is the time of day on
  // either side of day 0, to the nearest millisecond.
  double whole = std::trunc(value);
  auto days = static_cast<int64_t>(whole);
  // The time of day comes from the fraction's magnitude, also for negative values. For -1.25, days
  // is -1 and ms is 21600000, giving 1899-12-29 at 06:00:00.
  auto ms = static_cast<int64_t>(std::nearbyint(std::fabs(value - whole) * 86400000.0));
  // Rounding to milliseconds can reach a whole day, as with a fraction of 0.9999999999. That
  // becomes 00:00:00 of the next day instead of hour 24.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++days;
  }
  int64_t y;
  int mo, d;
  CivilFromDays(days + kDateDelta, y, mo, d);
  int64_t secs = ms / 1000;
  return FormatDate(y, mo, d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                    static_cast<int>(secs % 60));
}

TIEPDFDateTime IEDateTimeFromUnixTime(int64_t seconds) {
  // Floor division, so that a time before 1970 still has its time of day.
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // 0 seconds gives 25569.0, which is 1970-01-01 at midnight.
  return static_cast<double>(days - kDateDelta) + static_cast<double>(rest) / 86400.0;
}

// Local time, not UTC, unlike IEDateTimeFromUnixTime.
TIEPDFDateTime IENow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return IEEncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---------------------------------------------------------------------------
// Construction

TIEPDFBuilder::TIEPDFBuilder() {
  catalog_ = std::make_unique<TIEPDFDictionaryObject>();
  catalog_->Add("Type", new TIEPDFNameObject("Catalog"));

  resources_ = std::make_unique<TIEPDFDictionaryObject>();
  resources_->Shared = true;
  // The procedure sets PDF and ImageB are declared once in the shared resources, which every page
  // references.
  auto* procSet = new TIEPDFArrayObject;
  resources_->Add("ProcSet", procSet);
  procSet->Add(new TIEPDFNameObject("PDF"));
  procSet->Add(new TIEPDFNameObject("ImageB"));
  resources_->Add("XObject", new TIEPDFDictionaryObject);
  resources_->Add("Font", new TIEPDFDictionaryObject);
  resources_->Add("ExtGState", new TIEPDFDictionaryObject);

  info_ = std::make_unique<TIEPDFDictionaryObject>();

  RegisterObject(catalog_.get());
  RegisterObject(resources_.get());
  RegisterObject(info_.get());
}

TIEPDFBuilder::~TIEPDFBuilder() = default;

// The number is the list size after the push, so object n sits at objects_[n - 1], as Object(n)
// expects. Numbers are never reused.
void TIEPDFBuilder::RegisterObject(TIEPDFObject* object) {
  objects_.push_back(object);
  object->ObjectNumber = static_cast<int32_t>(objects_.size());
}

int TIEPDFBuilder::AddPage(int32_t width, int32_t height) {
  auto content = std::make_unique<TIEPDFStreamObject>();
  auto page = std::make_unique<TIEPDFDictionaryObject>();
  auto* box = new TIEPDFArrayObject;
  page->Add("Type", new TIEPDFNameObject("Page"));
  // Every page refers to the one shared resources dictionary, object 2, rather than owning
  // resources of its own.
  page->Add("Resources", new TIEPDFRefObject(resources_->ObjectNumber));
  page->Add("MediaBox", box);
  box->Add(new TIEPDFIntegerObject(0));
  box->Add(new TIEPDFIntegerObject(0));
  box->Add(new TIEPDFIntegerObject(width));
  box->Add(new TIEPDFIntegerObject(height));

  // Reserve first so that nothing below throws: a registered object must
  // always sit in one of the owning lists.
  objects_.reserve(objects_.size() + 2);
  contents_.reserve(contents_.size() + 1);
  pages_.reserve(pages_.size() + 1);
  pageSizes_.reserve(pageSizes_.size() + 1);

  // The content stream is registered before its page. The first page of a fresh builder therefore
  // gets content 4 and page 5, after catalog 1, resources 2 and info 3.
  RegisterObject(content.get());
  page->Add("Contents", new TIEPDFRefObject(content->ObjectNumber));  // may throw: not yet registered
  contents_.push_back(std::move(content));
  RegisterObject(page.get());
  pages_.push_back(std::move(page));
  pageSizes_.emplace_back(width, height);
  // The newest page becomes current, so later image and drawing calls go to it.
  currentPage_ = static_cast<int>(pages_.size()) - 1;
  return currentPage_;
}

void TIEPDFBuilder::AppendPageContent(int pageIndex, std::string_view text) {
  if (pageIndex < 0 || pageIndex >= PageCount()) throw EIEException("No page " + std::to_string(pageIndex));
  contents_[static_cast<size_t>(pageIndex)]->AppendData(text);
}

double TIEPDFBuilder::PageToPdfY(int pageIndex, double y) const {
  if (pageIndex < 0 || pageIndex >= PageCount()) throw EIEException("No page " + std::to_string(pageIndex));
  // PDF puts y = 0 at the bottom edge. On a page 842 points high, y 100 from the top becomes 742.
  return pageSizes_[static_cast<size_t>(pageIndex)].second - y;
}

int TIEPDFBuilder::AddImageObject(std::unique_ptr<TIEPDFStreamObject> image) {
  // Reserving first keeps push_back from throwing after RegisterObject, so the registered object
  // always has an owner.
  objects_.reserve(objects_.size() + 1);
  images_.reserve(images_.size() + 1);
  TIEPDFStreamObject* p = image.get();
  RegisterObject(p);
  images_.push_back(std::move(image));
  // The data is parked only after the builder owns the stream. The return value is the index used
  // in the "lm<position>" resource name.
  p->MoveDataToTempFile();
  return static_cast<int>(images_.size()) - 1;
}

TIEPDFDictionaryObject& TIEPDFBuilder::XObjectResources() const { return SubDictionary(*resources_, "XObject"); }
TIEPDFDictionaryObject& TIEPDFBuilder::FontResources() const { return SubDictionary(*resources_, "Font"); }
TIEPDFDictionaryObject& TIEPDFBuilder::ExtGStateResources() const { return SubDictionary(*resources_, "ExtGState"); }

// ---------------------------------------------------------------------------
// Graphics states

std::string TIEPDFBuilder::AlphaState(double alpha, bool fill) {
  // alpha 0.5 gives 127.5, truncated to level 127 and the name "GSF127". Values at or below 0 give
  // level 0, and values at or above 1 give level 255.
  double scaled = alpha * 255.0;
  int level = 0;
  if (scaled >= 255.0) level = 255;
  else if (scaled > 0.0) level = static_cast<int>(scaled);  // truncates; NaN stays 0
  std::string name = fill ? "GSF" : "GSS";
  AppendInt(name, level);
  // Fill and stroke keep separate flags, one per level, so "GSF127" and "GSS127" are made
  // independently.
  bool& used = (fill ? fillAlphaUsed_ : strokeAlphaUsed_)[static_cast<size_t>(level)];
  if (!used) {
    auto* state = new TIEPDFDictionaryObject;
    ExtGStateResources().Add(name, state);
    // Only the first caller's alpha is written. 0.499 and 0.5 both map to level 127, and that
    // state keeps whichever came first.
    state->Add(fill ? "ca" : "CA", new TIEPDFRealObject(alpha));
    used = true;
  }
  return name;
}

std::string TIEPDFBuilder::FillAlphaState(double alpha) { return AlphaState(alpha, true); }
std::string TIEPDFBuilder::StrokeAlphaState(double alpha) { return AlphaState(alpha, false); }

// ---------------------------------------------------------------------------
// Content operators

namespace {

// Values are separated by single spaces with no space before the first. The caller adds the
// operator after them.
void Reals(std::string& s, std::initializer_list<double> values) {
  bool first = true;
  for (double v : values) {
    if (!first) s += ' ';
    IEAppendFixed2(s, v);
    first = false;
  }
}

}  // namespace

void TIEPDFBuilder::SaveGraphicsState(std::string& s) { s += "\nq"; }
void TIEPDFBuilder::RestoreGraphicsState(std::string& s) { s += "\nQ"; }

void TIEPDFBuilder::Translate(std::string& s, double tx, double ty) {
  // The matrix [1 0 0 1 tx ty] moves the origin by (tx, ty) and nothing else.
  s += "\n1. 0. 0. 1. ";
  Reals(s, {tx, ty});
  s += " cm";
}

void TIEPDFBuilder::Scale(std::string& s, double sx, double sy) {
  s += '\n';
  IEAppendFixed2(s, sx);
  s += " 0. 0. ";
  IEAppendFixed2(s, sy);
  s += " 0. 0. cm";
}

// Exactly 0 writes nothing. 90 degrees writes cos, sin, -sin, cos as about 0, 1, -1, 0, turning
// counter-clockwise about the current origin.
void TIEPDFBuilder::Rotate(std::string& s, double angle) {
  if (angle == 0) return;
  double a = angle * std::numbers::pi / 180.0;
  double c = std::cos(a), si = std::sin(a);
  s += '\n';
  Reals(s, {c, si, -si, c});
  s += " 0 0 cm";
}

void TIEPDFBuilder::SetFillAlpha(std::string& s, double alpha) {
  // The named state is made in the shared ExtGState dictionary on first use, so the name is valid
  // on every page.
  s += "\n/" + FillAlphaState(alpha) + " gs";
}

void TIEPDFBuilder::SetStrokeAlpha(std::string& s, double alpha) {
  s += "\n/" + StrokeAlphaState(alpha) + " gs";
}

void TIEPDFBuilder::PaintXObject(std::string& s, std::string_view name) {
  s += "\n/";
  s += name;
  s += " Do";
}

namespace {

void ColorOperator(std::string& s, TIEColor color, const char* op) {
  s += '\n';
  // Red is the low byte: 0x0000FF00 is written as 0, 1, 0, pure green.
  Reals(s, {(color & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, ((color >> 16) & 0xFF) / 255.0});
  s += op;
}

}  // namespace

void TIEPDFBuilder::SetFillColor(std::string& s, TIEColor color) { ColorOperator(s, color, " rg"); }
void TIEPDFBuilder::SetStrokeColor(std::string& s, TIEColor color) { ColorOperator(s, color, " RG"); }

void TIEPDFBuilder::SetLineWidth(std::string& s, double width) {
  s += '\n';
  IEAppendFixed2(s, width);
  s += " w";
}

void TIEPDFBuilder::SetLineCap(std::string& s, int cap) {
  s += '\n';
  AppendInt(s, cap);
  s += " J";
}

void TIEPDFBuilder::MoveTo(std::string& s, double x, double y) {
  s += '\n';
  Reals(s, {x, y});
  s += " m";
}

void TIEPDFBuilder::Polyline(std::string& s, std::span<const TIEDPoint> points, int lastIndex) {
  // An empty span gives last -1, and a negative lastIndex also writes nothing. A lastIndex past
  // the end stops at the final point.
  int64_t last = std::min<int64_t>(lastIndex, static_cast<int64_t>(points.size()) - 1);
  for (int64_t i = 0; i <= last; ++i) {
    if (i == 0) s += '\n';
    Reals(s, {points[static_cast<size_t>(i)].X, points[static_cast<size_t>(i)].Y});
    // The first point opens the path with "m" and the rest extend it with "l". Each piece ends
    // with a space and only the first starts with a line feed.
    s += i == 0 ? " m " : " l ";
  }
}

void TIEPDFBuilder::CurveTo(std::string& s, double x1, double y1, double x2, double y2, double x3, double y3) {
  s += '\n';
  Reals(s, {x1, y1, x2, y2, x3, y3});
  s += " c";
}

void TIEPDFBuilder::ClosePath(std::string& s) { s += "\nh"; }
void TIEPDFBuilder::StrokePath(std::string& s) { s += "\nS"; }
void TIEPDFBuilder::FillAndStrokePath(std::string& s) { s += "\nB"; }

void TIEPDFBuilder::ShowText(std::string& s, int fontIndex, double size, int renderMode, std::string_view text) {
  // The font is named F<fontIndex>, so that index must match an entry in the Font resources.
  s += "\nBT\n/F";
  AppendInt(s, fontIndex);
  s += ' ';
  IEAppendFixed2(s, size);
  s += " Tf\n";
  AppendInt(s, renderMode);
  s += " Tr\n(";
  s += IEEscapeString(text);
  s += ") Tj\nET";
}

// ---------------------------------------------------------------------------
// Saving

void TIEPDFBuilder::AddInformation(const std::string& title, const std::string& author,
                                   const std::string& subject, const std::string& keywords,
                                   const std::string& creator, const std::string& producer,
                                   TIEPDFDateTime creationDate) {
  // The page tree, the Parent links and these entries are added once.
  if (pageTree_) throw EIEException("The PDF document has already been saved");
  const std::pair<const char*, const std::string*> texts[] = {
      {"Title", &title},       {"Author", &author},   {"Subject", &subject},
      {"Keywords", &keywords}, {"Creator", &creator}, {"Producer", &producer},
  };
  for (auto& [key, text] : texts)
    if (!text->empty()) info_->Add(key, new TIEPDFStringObject(*text));
  info_->Add("CreationDate",
             new TIEPDFStringObject(creationDate == 0 ? LocalNowText() : IEFormatPdfDate(creationDate)));

  // A non-null pageTree_ marks the builder as saved, which makes a second save throw at the check
  // above. The reserve keeps RegisterObject from throwing once pageTree_ holds the tree, and
  // registering it last gives it the highest number.
  objects_.reserve(objects_.size() + 1);
  pageTree_ = std::make_unique<TIEPDFDictionaryObject>();
  RegisterObject(pageTree_.get());
}

void TIEPDFBuilder::WriteDocument(TIEStream& out) {
  std::optional<TDigestingStream> digesting;
  // Only when content-based identifiers are on does every write go through the digest.
  if (idFromContent_) digesting.emplace(out);
  TIEStream& stream = digesting ? static_cast<TIEStream&>(*digesting) : out;

  // The invisible-text font is finished before any object is written, because its objects are
  // written in the loop below.
  if (textFont_) textFont_->Finish();
  // Page tree (registered last of all by AddInformation).
  TIEPDFDictionaryObject& tree = *pageTree_;
  const int32_t treeNumber = tree.ObjectNumber;
  tree.Add("Type", new TIEPDFNameObject("Pages"));
  auto* kids = new TIEPDFArrayObject;
  tree.Add("Kids", kids);
  for (auto& page : pages_) {
    kids->Add(new TIEPDFRefObject(page->ObjectNumber));
    page->Add("Parent", new TIEPDFRefObject(treeNumber));
  }
  tree.Add("Count", new TIEPDFIntegerObject(static_cast<int64_t>(pages_.size())));
  catalog_->Add("Pages", new TIEPDFRefObject(treeNumber));

  // The second line holds bytes above 127, which marks the file as binary for programs that handle
  // PDF files.
  stream.WriteString("%PDF-1.4\n%\xC8\xD2\xF0\xFE\n");

  std::string head;
  for (TIEPDFObject* object : objects_) {
    // The offset is taken before the object header, since a cross-reference entry points at the "n
    // 0 obj" line.
    int64_t at = stream.Position();
    if (at > kMaxXrefOffset)
      throw EIEException("The PDF document is too large: object " + std::to_string(object->ObjectNumber) +
                         " would start at byte " + std::to_string(at) +
                         ", beyond the 9999999999 that a cross-reference entry can hold");
    head.clear();
    AppendInt(head, object->ObjectNumber);
    head += " 0 obj\n";
    stream.WriteString(head);
    object->WriteTo(stream);
    stream.WriteString("\nendobj\n");
    object->Offset = at;
  }

  const int64_t xrefAt = stream.Position();
  // One more than the object count, for the free entry of object 0.
  const int64_t size = static_cast<int64_t>(objects_.size()) + 1;
  std::string text = "xref\n0 ";
  AppendInt(text, size);
  // Each entry is exactly 20 bytes: a ten-digit offset, a five-digit generation, a type letter and
  // a two-byte line end.
  text += "\n0000000000 65535 f \n";
  for (TIEPDFObject* object : objects_) {
    AppendZeroPadded(text, object->Offset, 10);
    text += " 00000 n \n";
    // Flushing about every 64 KiB bounds the memory used by the table of a document with many
    // objects.
    if (text.size() >= 1 << 16) {
      stream.WriteString(text);
      text.clear();
    }
  }
  text += "trailer\n<< /Size ";
  AppendInt(text, size);
  text += "\n/Root ";
  AppendInt(text, catalog_->ObjectNumber);
  text += " 0 R\n/Info ";
  AppendInt(text, info_->ObjectNumber);
  text += " 0 R\n/ID [";
  std::string id;
  if (digesting) {
    // Flushing before Digest makes the identifier cover every byte up to "/ID [". The identifier
    // itself and the rest of the trailer are not digested.
    stream.WriteString(text);
    text.clear();
    id = IdText(digesting->Digest());
  } else {
    // An injected source wins over random_device, but only when the identifier is not derived from
    // content.
    id = IdText(idSource_ ? idSource_() : RandomId());
  }
  text += id + " " + id + "]>>\nstartxref\n";
  AppendInt(text, xrefAt);
  text += "\n%%EOF\n";
  stream.WriteString(text);
}

void TIEPDFBuilder::SaveToStream(TIEStream& stream, const std::string& title, const std::string& author,
                                 const std::string& subject, const std::string& keywords,
                                 const std::string& creator, const std::string& producer,
                                 TIEPDFDateTime creationDate) {
  AddInformation(title, author, subject, keywords, creator, producer, creationDate);
  WriteDocument(stream);
}

void TIEPDFBuilder::SaveToFile(const std::string& fileName, const std::string& title, const std::string& author,
                               const std::string& subject, const std::string& keywords,
                               const std::string& creator, const std::string& producer,
                               TIEPDFDateTime creationDate) {
  // The information goes in only once the output is made, so a builder
  // whose file cannot be made may try another name.
  IESaveFileSafely(fileName, [&](TIEStream& stream) {
    // Called inside the callback, after the file is made, as the comment above explains.
    AddInformation(title, author, subject, keywords, creator, producer, creationDate);
    WriteDocument(stream);
  });
}
