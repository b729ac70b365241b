#include "convjob.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "iebitmap.h"
#include "iecore.h"
#include "ieformats.h"
#include "ieparams.h"
#include "iepdf.h"
#include "ieresample.h"
#include "ieglobal.h"
#include "iesave.h"
#include "iestream.h"
#include "jpegfilt.h"
#include "jpegscan.h"
#include "ocr.h"
#include "pdftextlayer.h"

// --- Small helpers -----------------------------------------------------------

int CompressionOfItem(int itemIndex) { return itemIndex >= 0 && itemIndex <= 5 ? itemIndex : 4; }

std::string Unscramble(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(c) - 1);
  return out;
}

namespace {

// "Velmora Image to PDF 1.0", each character one code higher.
constexpr char kScrambledCreator[] = "Wfmnpsb!Jnbhf!up!QEG!2/1";

}  // namespace

std::string CreatorText() { return Unscramble(kScrambledCreator); }

std::string PdfTextString(std::string_view utf8) {
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; }))
    return std::string(utf8);
  std::string out = "\xFE\xFF";
  auto put16 = [&out](uint32_t u) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xFF);
  };
  for (char32_t cp : IEDecodeUtf8(utf8)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put16(0xD800 | (cp >> 10));
      put16(0xDC00 | (cp & 0x3FF));
    } else {
      put16(cp);
    }
  }
  return out;
}

std::string InputAtOutput(const std::vector<std::string>& inputs, const std::string& output) {
  // A device or a pipe is written into, never replaced.
  if (IEOutputKind(output) != okFile) return std::string();
  const TIEFileId out = IEFileId(output);
  for (const std::string& input : inputs)
    if (IEFileId(input) == out) return input;
  return std::string();
}

// --- The job -----------------------------------------------------------------

namespace {

// Calls EndProgress however the loop is left.
class TProgressScope {
public:
  TProgressScope(TConvertHost& host, int total, const std::string& caption) : host_(host) {
    host_.BeginProgress(total, caption);
  }
  ~TProgressScope() { host_.EndProgress(); }
  TProgressScope(const TProgressScope&) = delete;
  TProgressScope& operator=(const TProgressScope&) = delete;

private:
  TConvertHost& host_;
};

void ShowMessage(TConvertHost& host, TJobMessageKind kind, std::string text, std::string caption,
                 TMessageIcon icon, std::string detail = std::string()) {
  TJobMessage m;
  m.Kind = kind;
  m.Text = std::move(text);
  m.Caption = std::move(caption);
  m.Icon = icon;
  m.Detail = std::move(detail);
  host.ShowMessage(m);
}

// The pixel size the picture is embedded at, from its full upright size.
struct TPlacement {
  TPageSize Page;  // points
  TImagePlace Place;
  TPageSize Pixels;  // equal to the placed size when no resampling is needed
};

TPlacement PlacePicture(int32_t pageW, int32_t pageH, int32_t margin, int32_t w, int32_t h,
                        int position, int quality) {
  TPlacement p;
  p.Page = {pageW, pageH};
  p.Place = FitImageOnPage(pageW, pageH, margin, w, h, position);
  if (w != p.Place.Width || h != p.Place.Height)
    p.Pixels = ResampleSize(w, h, p.Place.Width, p.Place.Height, quality);
  else
    p.Pixels = {w, h};
  return p;
}

// What every page of a job shares.
struct TPageRecipe {
  TPageSize Page;
  bool PicturePages = false;
  bool AutoLandscape = false;
  int PaperIndex = 0, PaperItemCount = kPaperItemCount;
  int32_t FieldWidth = 0, FieldHeight = 0;
  int32_t Margin = 0;
  int Position = 0;
  int Quality = 0;
  TPdfCompression Compression = pdfJPEG;
  bool KeepJpeg = false;
  int ResampleThreads = 0;  // 0 lets the resampler decide
  std::string OcrLanguages;  // empty: no text recognition

  // Resolution counts only for pages of the picture's own size.
  TPlacement Place(int32_t w, int32_t h, int32_t dpiX = 0, int32_t dpiY = 0) const {
    if (PicturePages) {
      const TPicturePage own = PicturePage(w, h, dpiX, dpiY, Margin);
      TPlacement p;
      p.Page = own.Page;
      p.Place = own.Place;
      // Excess pixels go as on any page; a picture drawn larger than its
      // pixels (below 72 dpi) keeps them rather than being scaled up.
      const TPageSize fewer = ResampleSize(w, h, own.Place.Width, own.Place.Height, Quality);
      p.Pixels = {w > own.Place.Width ? fewer.Width : w, h > own.Place.Height ? fewer.Height : h};
      return p;
    }
    const TPageSize page =
        AutoLandscape ? PageSizeFor(PaperIndex, FieldWidth, FieldHeight, w, h, PaperItemCount) : Page;
    return PlacePicture(page.Width, page.Height, Margin, w, h, Position, Quality);
  }
};

// One entry's page, made away from the document.
struct TPreparedPage {
  enum TKind : uint8_t { pkStopped, pkPage, pkMissing, pkUnreadable };
  TKind Kind = pkStopped;
  TPageSize Page;  // points
  TImagePlace Place;
  TIEPDFEncodedImage Image;
  std::vector<TIEPDFTextLine> Text;  // the invisible words over the picture
  std::string Detail;  // pkUnreadable: the load's own reason, if it gave one
  std::exception_ptr Error;  // ends the job when the entry's turn comes
};

// A whole file when it starts like JPEG data; false for anything else, so
// that the usual load meets (and reports) whatever is wrong with it.
bool ReadJpegFile(const std::string& path, std::vector<uint8_t>& data) {
  try {
    TIEFileStream stream(path, fmOpenRead);
    const int64_t size = stream.Size();
    uint8_t head[2];
    if (size < 4 || size > (int64_t(1) << 30) || stream.Read(head, 2) != 2 || head[0] != 0xFF || head[1] != 0xD8)
      return false;
    data.resize(static_cast<size_t>(size));
    data[0] = head[0];
    data[1] = head[1];
    return stream.Read(data.data() + 2, size - 2) == size - 2;
  } catch (const std::exception&) {
    return false;
  }
}

// The resolution a full load of this JPEG data reports (the default for one
// that states none); false when its header does not read.
bool JpegResolution(const std::vector<uint8_t>& data, int32_t& dpiX, int32_t& dpiY) {
  TIEMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
  TIOParams header;
  if (!IEJpegReadHeader(stream, header)) return false;
  // As the load front has it: below 2 dpi is no resolution.
  const TIEGlobalSettings& settings = IEGlobalSettings();
  dpiX = header.DpiX() < 2 ? settings.DefaultDpiX : header.DpiX();
  dpiY = header.DpiY() < 2 ? settings.DefaultDpiY : header.DpiY();
  return true;
}

// Reads, scales and encodes entries. Every thread has its own, as the reader
// and the bitmaps are reused from page to page.
class TPageMaker {
public:
  TPageMaker(const TPageRecipe& recipe, const std::atomic<bool>& stop) : recipe_(recipe), stop_(stop) {}

  TPreparedPage Make(const TImageEntry& entry) noexcept {
    TPreparedPage page;
    try {
      MakeInto(entry, page);
    } catch (...) {
      page.Error = std::current_exception();
    }
    return page;
  }

private:
  void MakeInto(const TImageEntry& entry, TPreparedPage& page) {
    if (stop_) return;
    if (!ImageFileExists(entry.Path)) {
      page.Kind = TPreparedPage::pkMissing;
      return;
    }
    if (recipe_.KeepJpeg && KeepJpegData(entry, page)) {
      // The text is read from the decoded picture all the same.
      if (Recognising()) RecogniseFullSize(entry, page);
      return;
    }
    // The full size decides the place; the decoder may stop at the resample
    // size, which is all the page will carry. A page of the picture's own
    // size also needs its resolution, which those decoders learn only with
    // the pixels: such pictures are decoded in full.
    TEntryReader::TSizeNeeded needed;
    if (!recipe_.PicturePages)
      needed = [this](int32_t w, int32_t h) {
        const TPlacement p = recipe_.Place(w, h);
        return std::pair<int32_t, int32_t>(p.Pixels.Width, p.Pixels.Height);
      };
    if (!reader_.Read(entry, bitmap_, needed)) {
      page.Kind = TPreparedPage::pkUnreadable;
      page.Detail = reader_.Params().LoadError;
      return;
    }
    if (stop_) return;
    const TPlacement p = recipe_.Place(reader_.FullWidth(), reader_.FullHeight(), reader_.Params().DpiX(),
                                       reader_.Params().DpiY());
    page.Page = p.Page;
    page.Place = p.Place;
    if (Recognising()) {
      // The page keeps the picture it has without text; the text is read
      // from the whole picture.
      if (bitmap_.Width() == reader_.FullWidth() && bitmap_.Height() == reader_.FullHeight())
        Recognise(bitmap_, page);
      else
        RecogniseFullSize(entry, page);
      if (stop_) return;
    }
    // Black and white keeps its own pixels: resampled, a scan would become a
    // blurred colour picture, many times larger and out of the fax coders' reach.
    TIEBitmap* picture = &bitmap_;
    if (bitmap_.PixelFormat() != ie1g && (bitmap_.Width() != p.Pixels.Width || bitmap_.Height() != p.Pixels.Height)) {
      Scale(entry, p.Pixels);
      picture = &scaled_;
      if (stop_) return;
    }
    page.Image = IEEncodePdfImage(*picture, recipe_.Compression);
    page.Kind = TPreparedPage::pkPage;
  }

  bool Recognising() const { return !recipe_.OcrLanguages.empty(); }

  // The words on picture, the entry as it was last read, over page.Place.
  void Recognise(TIEBitmap& picture, TPreparedPage& page) {
    if (!ocr_) ocr_ = std::make_unique<TOcrReader>(recipe_.OcrLanguages);
    const TOcrPage text = ocr_->Read(picture, reader_.Params().DpiX(), stop_);
    page.Text = OcrTextLayer(text, page.Place);
  }

  // The same from a full-size reading of the entry, which the page itself
  // does not use. A picture that no longer reads gets no text.
  void RecogniseFullSize(const TImageEntry& entry, TPreparedPage& page) {
    TIEBitmap full;
    if (reader_.Read(entry, full)) Recognise(full, page);
  }

  void Scale(const TImageEntry& entry, TPageSize size) {
    const TIEPixelFormat format = IEResampleResultFormat(bitmap_.PixelFormat(), rfLanczos3);
    if (!IEImageSizeOk(size.Width, size.Height, IEBitsPerPixel(format)))
      throw EIEException("Cannot scale \"" + entry.Path + "\" to " + std::to_string(size.Width) + " x " +
                         std::to_string(size.Height) + " pixels.");
    TIEResampleOptions options;
    options.Threads = recipe_.ResampleThreads;
    IEResample(bitmap_, scaled_, size.Width, size.Height, rfLanczos3, options);
  }

  // The file's own JPEG data, when it goes onto the page unchanged: at its
  // own pixel size, upright as stored, in colours a PDF reader shows alike.
  bool KeepJpegData(const TImageEntry& entry, TPreparedPage& page) {
    if (recipe_.Compression != pdfJPEG || FrameIndexOf(entry.Source) != 0) return false;
    std::vector<uint8_t> data;
    TJpegLayout layout;
    if (!ReadJpegFile(entry.Path, data) || !IEScanJpegLayout(data.data(), data.size(), layout)) return false;
    if ((layout.Orientation >= 2 && layout.Orientation <= 8) || !IEJpegDataEmbeddable(layout)) return false;
    int32_t dpiX = 0, dpiY = 0;
    if (recipe_.PicturePages && !JpegResolution(data, dpiX, dpiY)) return false;
    const TPlacement p = recipe_.Place(layout.Width, layout.Height, dpiX, dpiY);
    if (p.Pixels.Width != layout.Width || p.Pixels.Height != layout.Height) return false;
    page.Image = IEJpegDataImage(std::move(data), layout);
    page.Page = p.Page;
    page.Place = p.Place;
    page.Kind = TPreparedPage::pkPage;
    return true;
  }

  const TPageRecipe& recipe_;
  const std::atomic<bool>& stop_;
  TEntryReader reader_;
  TIEBitmap bitmap_, scaled_;
  std::unique_ptr<TOcrReader> ocr_;  // made with the first picture whose text is read
};

// Makes pages ahead of the document on worker threads and hands them out in
// list order. Workers take entries in order but stay at most `ahead` (at
// least `workers` + 1) entries ahead of the document, so memory stays flat
// however long the list. Without workers each page is made when it is taken.
class TPagePipeline {
public:
  TPagePipeline(const std::vector<TImageEntry>& entries, const TPageRecipe& recipe, int workers, int ahead)
      : entries_(entries), window_(std::max(workers + 1, ahead)), inline_(recipe, stop_) {
    for (int k = 0; k < workers; ++k) makers_.push_back(std::make_unique<TPageMaker>(recipe, stop_));
    try {
      for (auto& maker : makers_) threads_.emplace_back([this, m = maker.get()] { Work(*m); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for still do the work.
    }
  }

  ~TPagePipeline() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  TPagePipeline(const TPagePipeline&) = delete;
  TPagePipeline& operator=(const TPagePipeline&) = delete;

  // Entry `index`'s page; indexes come in increasing order.
  TPreparedPage Take(int index) {
    if (threads_.empty()) return inline_.Make(entries_[static_cast<size_t>(index)]);
    std::unique_lock<std::mutex> guard(lock_);
    made_.wait(guard, [&] { return ready_.count(index) != 0 || lost_; });
    if (lost_) std::rethrow_exception(lost_);
    auto it = ready_.find(index);
    TPreparedPage page = std::move(it->second);
    ready_.erase(it);
    taken_ = index + 1;
    guard.unlock();
    room_.notify_all();
    return page;
  }

private:
  void Work(TPageMaker& maker) {
    const int n = static_cast<int>(entries_.size());
    for (;;) {
      int index;
      {
        std::unique_lock<std::mutex> guard(lock_);
        room_.wait(guard, [&] { return stop_ || next_ >= n || next_ < taken_ + window_; });
        if (stop_ || next_ >= n) return;
        index = next_++;
      }
      TPreparedPage page = maker.Make(entries_[static_cast<size_t>(index)]);
      {
        std::lock_guard<std::mutex> guard(lock_);
        try {
          ready_.emplace(index, std::move(page));
        } catch (...) {
          // A page that cannot be handed over must not leave the job waiting.
          lost_ = std::current_exception();
        }
      }
      made_.notify_all();
    }
  }

  const std::vector<TImageEntry>& entries_;
  const int window_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable made_, room_;
  std::map<int, TPreparedPage> ready_;
  int next_ = 0;   // the next entry a worker takes
  int taken_ = 0;  // entries handed to the document
  std::exception_ptr lost_;
  TPageMaker inline_;
  std::vector<std::unique_ptr<TPageMaker>> makers_;
  std::vector<std::thread> threads_;
};

int HardwareThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// Worker threads for a job: every hardware thread by default, none for one
// job or one entry. Never more than the hardware threads: each worker holds
// its pictures, and more workers than threads only take turns, slower and
// larger. A larger count lets more finished pages wait (PagesAhead).
int WorkerCount(int jobs, int entries) {
  if (jobs <= 0) jobs = HardwareThreads();
  const int workers = std::min({jobs, entries, HardwareThreads()});
  return workers > 1 ? workers : 0;
}

int PagesAhead(int jobs) { return jobs > 0 ? jobs + 1 : 0; }

// The steps after the save dialog. Every working object lives in this scope,
// so they are freed before the caller shows the outcome.
void Convert(const std::vector<TImageEntry>& entries, const TConvertOptions& o, TConvertHost& host,
             const std::string& fileName, TConvertResult& result) {
  const int n = static_cast<int>(entries.size());
  TIEPDFBuilder builder;

  TPageRecipe recipe;
  recipe.Page = PageSize(o.PaperIndex, o.Landscape, o.Width, o.Height, o.PaperItemCount);
  recipe.PicturePages = o.PicturePages;
  recipe.AutoLandscape = o.AutoLandscape;
  recipe.PaperIndex = o.PaperIndex;
  recipe.PaperItemCount = o.PaperItemCount;
  recipe.FieldWidth = o.Width;
  recipe.FieldHeight = o.Height;
  recipe.Margin = MarginPoints(o.MarginCm);
  recipe.Position = o.Position;
  recipe.Quality = std::clamp(o.Quality, 0, 100);
  recipe.Compression = static_cast<TPdfCompression>(CompressionOfItem(o.Compression));
  recipe.KeepJpeg = o.KeepJpeg;
  recipe.OcrLanguages = o.OcrLanguages;
  const int workers = WorkerCount(o.Jobs, n);
  // The resampler's own threads would only compete with busy workers.
  if (workers > 0) recipe.ResampleThreads = std::max(1, HardwareThreads() / workers);

  {
    TPagePipeline pipeline(entries, recipe, workers, PagesAhead(o.Jobs));
    for (int i = 0; i < n; ++i) {
      const TImageEntry& entry = entries[i];
      host.StepProgress(i + 1, n, entry);
      host.ProcessEvents();
      TPreparedPage page = pipeline.Take(i);
      if (page.Error) std::rethrow_exception(page.Error);
      switch (page.Kind) {
        case TPreparedPage::pkMissing:
        case TPreparedPage::pkUnreadable:
          ++result.Skipped;
          host.EntrySkipped(entry, page.Kind == TPreparedPage::pkMissing ? srMissing : srUnreadable, page.Detail);
          continue;
        case TPreparedPage::pkStopped:
          throw EIEException("The job was stopped.");
        case TPreparedPage::pkPage:
          break;
      }
      builder.AddPage(page.Page.Width, page.Page.Height);
      builder.PlaceEncodedImage(page.Place.Width, page.Place.Height, page.Place.X, page.Place.Y,
                                std::move(page.Image), 0.0, 1.0);
      builder.AddInvisibleText(page.Text);
      ++result.Pages;
    }
  }

  if (result.Pages == 0 && !o.WriteEmptyDocument) {
    result.Status = csNothingRead;
    return;
  }
  const std::string title = PdfTextString(o.Title), author = PdfTextString(o.Author),
                    subject = PdfTextString(o.Subject), keywords = PdfTextString(o.Keywords),
                    creator = CreatorText();
  TIEPDFDateTime date = 0.0;  // now
  if (o.ReproducibleTime >= 0) {
    date = IEDateTimeFromUnixTime(std::min(o.ReproducibleTime, kMaxReproducibleTime));
    builder.SetIdFromContent(true);
  }
  IESaveFileSafely(fileName, [&](TIEStream& stream) {
    builder.SaveToStream(stream, title, author, subject, keywords, creator, std::string(), date);
  });
  result.Status = csWritten;
}

}  // namespace

TConvertResult RunConvertJob(const std::vector<TImageEntry>& entries, const TConvertOptions& options,
                             TConvertHost& host, const TMessageTexts& texts) {
  IEInitializeImageIO();  // the writer's LZW routine comes from the codec slots
  TConvertResult result;
  if (entries.empty()) {
    result.Status = csEmptyList;
    ShowMessage(host, jmEmptyList, texts[msTip4], texts[msInfo], miInformation);
    return result;
  }
  // A page of the picture's own size has room for any margin.
  if (!options.PicturePages && !MarginsFit(options.PaperIndex, options.Landscape, options.Width, options.Height,
                                           options.MarginCm, options.PaperItemCount)) {
    result.Status = csMarginsTooLarge;
    ShowMessage(host, jmMarginsTooLarge, texts[msTip8], texts[msInfo], miInformation);
    return result;
  }
  if (!options.OcrLanguages.empty()) {
    // Missing language data would otherwise show only after the first picture.
    const std::string problem = OcrLanguagesProblem(options.OcrLanguages);
    if (!problem.empty()) {
      result.Status = csFailed;
      result.Error = problem;
      ShowMessage(host, jmOcrUnavailable, problem, texts[msError], miError);
      return result;
    }
  }
  std::string fileName;
  if (!host.ChooseOutputFile(texts[msSaveAs], fileName)) {
    result.Status = csCancelled;
    return result;
  }
  result.FileName = fileName;
  // Before any work: what cannot be written, and pictures the document would
  // replace, are refused now rather than after the pages are made.
  std::string refusal;
  const TIEOutputKind kind = IEOutputKind(fileName);
  if (kind == okFolder || kind == okOther) {
    refusal = "Cannot create file \"" + fileName + "\". It is " + IEOutputKindWords(fileName) +
              ", which is never written.";
  } else {
    std::vector<std::string> paths;
    for (const TImageEntry& e : entries)
      if (paths.empty() || paths.back() != e.Path) paths.push_back(e.Path);
    const std::string input = InputAtOutput(paths, fileName);
    if (!input.empty())
      refusal = "The document would replace \"" + input + "\", one of the pictures it is made from. "
                "Choose another name.";
  }
  if (!refusal.empty()) {
    result.Status = csFailed;
    result.Error = refusal;
    ShowMessage(host, jmFailed, texts[msTip5], texts[msError], miError, result.Error);
    return result;
  }

  bool failed = true;
  try {
    TProgressScope progress(host, static_cast<int>(entries.size()), texts[msProcessing]);
    host.ProcessEvents();
    Convert(entries, options, host, fileName, result);
    failed = false;
  } catch (const std::bad_alloc&) {
    result.Error = "Out of memory.";
  } catch (const std::exception& e) {
    result.Error = e.what();
  } catch (...) {
  }
  if (failed) {
    if (result.Error.empty()) result.Error = "Unknown error.";
    result.Status = csFailed;
    ShowMessage(host, jmFailed, texts[msTip5], texts[msError], miError, result.Error);
  } else if (result.Status == csWritten) {
    ShowMessage(host, jmWritten, fileName + "\r\n" + SuccessText, SuccessCaption, miInformation);
  }
  return result;
}
