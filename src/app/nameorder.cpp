// File names in the order people number them, by ICU's collator.

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "imagelist.h"

namespace {

// "de_DE.UTF-8@euro" -> "de_DE"; the C locale collates as the root locale.
std::string CollationLocale() {
  const char* value = nullptr;
  // The first of these that is set and not empty wins, in the order POSIX gives them precedence.
  for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    value = std::getenv(name);
    if (value && *value) break;
  }
  std::string id = value ? value : "";
  // Cuts at the first '.' or '@'; a value with neither is kept whole.
  id = id.substr(0, id.find_first_of(".@"));
  if (id == "C" || id == "POSIX") id.clear();
  return id;
}

struct TCollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using TCollatorPtr = std::unique_ptr<UCollator, TCollatorCloser>;

TCollatorPtr OpenCollator() {
  UErrorCode status = U_ZERO_ERROR;
  TCollatorPtr c(ucol_open(CollationLocale().c_str(), &status));
  // When the environment's locale cannot be opened, the root locale ("") is tried instead.
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    c.reset(ucol_open("", &status));
  }
  if (U_FAILURE(status)) return nullptr;
  // Numeric collation compares runs of digits by their value, so "img2" sorts before "img10".
  ucol_setAttribute(c.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  return c;
}

// Made once and only read afterwards, which ICU allows from any thread.
// Null only when ICU has no data at all: the byte order is all that is left.
const UCollator* Collator() {
  static const TCollatorPtr collator = OpenCollator();
  return collator.get();
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// ICU takes int32_t lengths, so longer texts are cut to INT32_MAX.
int32_t Clamp32(size_t n) { return static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)); }

std::string SortKey(const UCollator* c, std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // This call has no buffer and only measures the UTF-16 length; its overflow status is then
  // reset.
  u_strFromUTF8WithSub(nullptr, 0, &units, name.data(), Clamp32(name.size()), 0xFFFD, nullptr, &status);
  std::u16string text(static_cast<size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(text.data()), units, nullptr, name.data(), Clamp32(name.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string();
  const auto* u = reinterpret_cast<const UChar*>(text.data());
  // 64 bytes fit most keys; a longer key makes ucol_getSortKey return the size it needs, and the
  // second call fills a buffer of that size.
  std::string key(64, '\0');
  int32_t n = ucol_getSortKey(c, u, units, reinterpret_cast<uint8_t*>(key.data()), Clamp32(key.size()));
  if (n > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<size_t>(n));
    n = ucol_getSortKey(c, u, units, reinterpret_cast<uint8_t*>(key.data()), n);
  }
  key.resize(static_cast<size_t>(std::max(n, 0)));
  return key;
}

}  // namespace

int CompareFileNames(std::string_view a, std::string_view b) {
  if (const UCollator* c = Collator()) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = ucol_strcollUTF8(c, a.data(), Clamp32(a.size()), b.data(), Clamp32(b.size()), &status);
    // Names the collator ranks equal, or a failed comparison, fall back to byte order, so two
    // different names never compare as 0.
    if (U_SUCCESS(status) && r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
  }
  return Sign(a.compare(b));
}

void SortFileNames(std::vector<std::string>& names) {
  const UCollator* c = Collator();
  if (!c) {
    // With no collator, plain byte order, the same order CompareFileNames falls back to.
    std::sort(names.begin(), names.end());
    return;
  }
  // One key per name instead of a collation per comparison.
  struct TItem {
    std::string key;
    std::string* name;
  };
  std::vector<TItem> items;
  items.reserve(names.size());
  // The pointers into names stay valid because names is not resized until the sort is done.
  for (std::string& name : names) items.push_back({SortKey(c, name), &name});
  std::sort(items.begin(), items.end(), [](const TItem& x, const TItem& y) {
    if (int r = x.key.compare(y.key)) return r < 0;
    // Equal keys are ordered by their bytes, which matches the tie-break in CompareFileNames.
    return *x.name < *y.name;
  });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (TItem& item : items) sorted.push_back(std::move(*item.name));
  names = std::move(sorted);
}
