#include "ocr.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <tesseract/version.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "iebitmap.h"
#include "ieconvert.h"
#include "iecore.h"
#include "pdftextlayer.h"

namespace {

// Where the engine looks for its languages: TESSDATA_PREFIX as the engine
// itself reads it, else the folder of Debian's tesseract-ocr-* packages.
std::string DataFolder() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  if (prefix && *prefix) {
    std::string folder = prefix;
    if (folder.back() != '/') folder += '/';
    return folder;
  }
  return "/usr/share/tesseract-ocr/" + std::to_string(TESSERACT_MAJOR_VERSION) + "/tessdata/";
}

// Codes as the engine names its data files ("eng", "chi_sim", "script/Latin").
bool IsLanguageCode(const std::string& code) {
  std::string_view name = code;
  if (name.rfind("script/", 0) == 0) name.remove_prefix(7);
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

std::vector<std::string> SplitLanguages(const std::string& languages) {
  std::vector<std::string> codes;
  size_t start = 0;
  for (;;) {
    const size_t plus = languages.find('+', start);
    codes.push_back(languages.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) return codes;
    start = plus + 1;
  }
}

// The engine may be built with OpenMP, whose threads (ten for some steps)
// spin against our workers: on two cores a page took four times as long.
// Pages run in parallel instead, one engine per worker, so its own regions
// run on the calling thread. The setting belongs to the calling thread, so
// every read makes it. A no-op when no OpenMP runtime is loaded.
void RunOpenMpRegionsSerially() {
  using TSetLevels = void (*)(int);
  if (auto set = reinterpret_cast<TSetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) set(0);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string OcrLanguagePackage(const std::string& language) {
  std::string package = "tesseract-ocr-";
  for (char c : language)
    package += c == '_' || c == '/' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return package;
}

std::string OcrLanguagesProblem(const std::string& languages) {
  const std::string folder = DataFolder();
  for (const std::string& code : SplitLanguages(languages)) {
    if (!IsLanguageCode(code))
      return "\"" + languages + "\" is not a list of text recognition languages: give Tesseract language codes " +
             "joined with \"+\", for example eng+chi_sim.";
    if (!IsFile(folder + code + ".traineddata"))
      return "The text recognition language \"" + code + "\" is not installed (" + folder + code +
             ".traineddata is missing): install the package " + OcrLanguagePackage(code) + ".";
  }
  return std::string();
}

std::string OcrLanguagesFor(const std::string& windowLanguage) {
  return windowLanguage == "Chinese" ? "chi_sim+eng" : "eng";
}

// --- The engine ------------------------------------------------------------------------

struct TOcrReader::TEngine {
  tesseract::TessBaseAPI api;
};

TOcrReader::TOcrReader(std::string languages) : languages_(std::move(languages)) {}

TOcrReader::~TOcrReader() {
  if (engine_) engine_->api.End();
}

namespace {

// The picture as 8-bit grey rows without padding, transparent parts on white.
std::vector<uint8_t> GreyPixels(TIEBitmap& picture) {
  const int w = picture.Width(), h = picture.Height();
  TIEBitmap grey;
  if (!grey.Allocate(w, h, ie8g)) throw EIEException("Not enough memory to read the text of a picture.");
  IECopyAndConvertFormat(picture, grey);
  std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h));
  TIEBitmap* alpha = picture.AlphaChannelOrNull();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = out.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    std::copy_n(grey.Scanline(y), w, row);
    if (!alpha) continue;
    const uint8_t* a = alpha->Scanline(y);
    for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>((row[x] * a[x] + 255 * (255 - a[x]) + 127) / 255);
  }
  return out;
}

// Black-and-white rows packed without padding; 1 is white, as the engine wants.
std::vector<uint8_t> BilevelPixels(TIEBitmap& picture) {
  const size_t rowBytes = (static_cast<size_t>(picture.Width()) + 7) / 8;
  std::vector<uint8_t> out(rowBytes * static_cast<size_t>(picture.Height()));
  for (int y = 0; y < picture.Height(); ++y)
    std::copy_n(picture.Scanline(y), rowBytes, out.data() + static_cast<size_t>(y) * rowBytes);
  return out;
}

bool Cancelled(void* stop, int /*words*/) { return static_cast<const std::atomic<bool>*>(stop)->load(); }

// Beyond this many pixels the text is read from a copy reduced by a whole
// factor: the engine's memory grows with the pixels (1.5 GB for a 256
// megapixel page), and a page reduced to this still keeps 300 dpi at A3.
constexpr int64_t kMaxReadPixels = int64_t(1) << 26;

int ReductionFor(int64_t width, int64_t height) {
  int factor = 1;
  while ((width / factor) * (height / factor) > kMaxReadPixels) ++factor;
  return factor;
}

// Each factor x factor block of grey (width x height) averaged into one pixel.
std::vector<uint8_t> Reduce(const std::vector<uint8_t>& grey, int width, int height, int factor) {
  const int w = width / factor, h = height / factor;
  std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h));
  std::vector<uint32_t> sums(static_cast<size_t>(w));
  const uint32_t area = static_cast<uint32_t>(factor * factor);
  for (int y = 0; y < h; ++y) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (int k = 0; k < factor; ++k) {
      const uint8_t* row = grey.data() + static_cast<size_t>(y * factor + k) * static_cast<size_t>(width);
      for (int x = 0; x < w; ++x)
        for (int j = 0; j < factor; ++j) sums[static_cast<size_t>(x)] += row[x * factor + j];
    }
    uint8_t* dst = out.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>((sums[static_cast<size_t>(x)] + area / 2) / area);
  }
  return out;
}

}  // namespace

TOcrPage TOcrReader::Read(TIEBitmap& picture, int dpi, const std::atomic<bool>& stop) {
  TOcrPage page;
  page.Width = picture.Width();
  page.Height = picture.Height();
  if (picture.IsEmpty() || stop) return page;
  RunOpenMpRegionsSerially();
  if (!engine_) {
    auto engine = std::make_unique<TEngine>();
    // The engine's own messages would land on our standard error.
    const std::vector<std::string> names = {"debug_file"}, values = {"/dev/null"};
    const std::string folder = DataFolder();
    // Some of the engine's settings (debug_file among them) are process-wide:
    // engines of other workers must not set them at the same moment.
    static std::mutex initialising;
    std::lock_guard<std::mutex> guard(initialising);
    if (engine->api.Init(folder.c_str(), languages_.c_str(), tesseract::OEM_DEFAULT, nullptr, 0, &names, &values,
                         false) != 0) {
      const std::string problem = OcrLanguagesProblem(languages_);
      throw EIEException(problem.empty() ? "The text recognition engine cannot start with the languages \"" +
                                               languages_ + "\"."
                                         : problem);
    }
    engine->api.SetPageSegMode(tesseract::PSM_AUTO);
    engine_ = std::move(engine);
  }
  tesseract::TessBaseAPI& api = engine_->api;

  const int factor = ReductionFor(picture.Width(), picture.Height());
  const bool bilevel = factor == 1 && picture.PixelFormat() == ie1g && !picture.HasAlphaChannel();
  {
    std::vector<uint8_t> pixels = bilevel ? BilevelPixels(picture) : GreyPixels(picture);
    if (factor > 1) {
      pixels = Reduce(pixels, page.Width, page.Height, factor);
      page.Width /= factor;
      page.Height /= factor;
      dpi /= factor;
    }
    const int rowBytes = bilevel ? (page.Width + 7) / 8 : page.Width;
    api.SetImage(pixels.data(), page.Width, page.Height, bilevel ? 0 : 1, rowBytes);  // copies
  }
  // Outside this range the engine would guess, and say so.
  if (dpi >= 70 && dpi <= 2400) api.SetSourceResolution(dpi);

  tesseract::ETEXT_DESC monitor;
  monitor.cancel = Cancelled;
  monitor.cancel_this = const_cast<std::atomic<bool>*>(&stop);
  if (api.Recognize(&monitor) != 0 || stop) {
    api.Clear();
    return page;
  }

  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it && !it->Empty(tesseract::RIL_WORD)) {
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || page.Lines.empty()) {
        TOcrLine line;
        it->BoundingBox(tesseract::RIL_TEXTLINE, &line.Left, &line.Top, &line.Right, &line.Bottom);
        int x1, y1, x2, y2;
        if (it->Baseline(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2) && x2 != x1)
          line.Slope = static_cast<double>(y2 - y1) / static_cast<double>(x2 - x1);
        page.Lines.push_back(std::move(line));
      }
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!text) continue;
      TOcrWord word;
      word.Text = text.get();
      // Blanks carry nothing a reader could find.
      if (std::all_of(word.Text.begin(), word.Text.end(), [](char c) { return c == ' ' || c == '\n'; })) continue;
      it->BoundingBox(tesseract::RIL_WORD, &word.Left, &word.Top, &word.Right, &word.Bottom);
      page.Lines.back().Words.push_back(std::move(word));
    } while (it->Next(tesseract::RIL_WORD));
  }
  it.reset();
  api.Clear();
  std::erase_if(page.Lines, [](const TOcrLine& line) { return line.Words.empty(); });
  return page;
}

// --- The text layer ---------------------------------------------------------------------

namespace {

// Scripts written without blanks between words: readers put a blank
// wherever words stand apart, so such words must touch.
bool IsUnspaced(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) ||    // Thai, Lao
         (c >= 0x3000 && c <= 0x30FF) ||    // CJK punctuation, kana
         (c >= 0x3400 && c <= 0x4DBF) ||    // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||    // CJK ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||    // CJK compatibility ideographs
         (c >= 0xFF00 && c <= 0xFFEF) ||    // full-width forms
         (c >= 0x20000 && c <= 0x3FFFF);    // CJK extensions B and on
}

bool Touching(const std::string& left, const std::string& right) {
  const std::u32string a = IEDecodeUtf8(left), b = IEDecodeUtf8(right);
  return !a.empty() && !b.empty() && IsUnspaced(a.back()) && IsUnspaced(b.front());
}

}  // namespace

std::vector<TIEPDFTextLine> OcrTextLayer(const TOcrPage& text, const TImagePlace& place) {
  std::vector<TIEPDFTextLine> layer;
  if (text.Width <= 0 || text.Height <= 0) return layer;
  const double sx = static_cast<double>(place.Width) / text.Width;
  const double sy = static_cast<double>(place.Height) / text.Height;
  for (const TOcrLine& line : text.Lines) {
    // The band is the line's box less the rise of a skewed baseline: a
    // straight line keeps its whole box. It is laid level through the
    // line's middle: readers that set turned text letter by letter (poppler)
    // would break its words and lines apart, and a scan's skew is slight.
    const double boxHeight = line.Bottom - line.Top;
    const double rise = std::abs(std::clamp(line.Slope, -1.0, 1.0)) * (line.Right - line.Left);
    const double band = std::max(boxHeight - rise, 0.25 * boxHeight);
    const double bottom = place.Y + (line.Bottom - (boxHeight - band) / 2) * sy;
    TIEPDFTextLine words;
    for (size_t k = 0; k < line.Words.size(); ++k) {
      const TOcrWord& w = line.Words[k];
      int32_t right = w.Right;
      if (k + 1 < line.Words.size() && line.Words[k + 1].Left > right && Touching(w.Text, line.Words[k + 1].Text))
        right = line.Words[k + 1].Left;
      TIEPDFTextWord word;
      word.Text = w.Text;
      word.X = place.X + w.Left * sx;
      word.Y = bottom;
      word.Width = (right - w.Left) * sx;
      word.Height = band * sy;
      words.push_back(std::move(word));
    }
    layer.push_back(std::move(words));
  }
  return layer;
}
