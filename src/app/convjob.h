// The conversion job: the listed pictures and the page options become one PDF
// document, one page per readable picture. It runs on the caller's thread and
// reaches the user only through a host (the window, or the command line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apptexts.h"
#include "imagelist.h"
#include "pagegeom.h"

enum TMessageIcon : uint8_t { miInformation, miError };

// What a message of the job is about, so that a host can word it its own way.
enum TJobMessageKind : uint8_t {
  jmEmptyList,         // nothing listed
  jmMarginsTooLarge,   // the margins leave no room
  jmWritten,           // the document was written
  jmFailed,            // the job ended with an error; nothing was written
  jmOcrUnavailable,    // the text recognition languages cannot be used; nothing was done
};

struct TJobMessage {
  TJobMessageKind Kind = jmWritten;
  std::string Text;     // as the window shows it
  std::string Caption;
  TMessageIcon Icon = miInformation;
  std::string Detail;   // jmFailed: the reason (the error's own text)
};

// Why an entry made no page.
enum TSkipReason : uint8_t {
  srMissing,     // no file exists under the entry's path any more
  srUnreadable,  // the file is not a picture we can read, or it is damaged
};

// What the window (or the command line) provides to a job. Calls come in
// this order: ChooseOutputFile; then, when a name was chosen, BeginProgress,
// StepProgress for each entry (and EntrySkipped for an entry that made no
// page), EndProgress, and one ShowMessage for the outcome.
class TConvertHost {
public:
  virtual ~TConvertHost() = default;
  // The save dialog (title MS_SaveAs, PDF files, overwrite confirmation).
  // False when the user cancels.
  virtual bool ChooseOutputFile(const std::string& title, std::string& fileName) = 0;
  virtual void ShowMessage(const TJobMessage& message) = 0;
  // Shows the progress display for `total` entries and disables what could
  // start another job or change the list.
  virtual void BeginProgress(int total, const std::string& caption) = 0;
  // Entry `done` (1-based) of `total` is about to be read.
  virtual void StepProgress(int done, int total, const TImageEntry& entry) = 0;
  // Hides the progress display; called in every case once BeginProgress was.
  virtual void EndProgress() = 0;
  // Lets the event loop handle what is pending. An exception thrown here
  // ends the job like any other failure (nothing is written).
  virtual void ProcessEvents() {}
  // The window skips silently; the command line names the input.
  // `detail` is the load's own reason (TIOParams::LoadError), often empty.
  virtual void EntrySkipped(const TImageEntry& /*entry*/, TSkipReason /*reason*/,
                            const std::string& /*detail*/) {}
};

// The page options as plain values, with the window's defaults.
struct TConvertOptions {
  int PaperIndex = 4;                   // item of the paper-size list (4 = A4)
  int PaperItemCount = kPaperItemCount; // items in that list: first picture and custom are the last two
  bool Landscape = false;
  int32_t Width = 595, Height = 842;    // width and height fields, points (custom and first picture)
  double MarginCm = 1.0;
  int Position = kDefaultPosition;      // 0..8, row * 3 + column
  int Compression = 4;                  // item of the compression list, 0..5 (4 = JPEG)
  int Quality = 20;                     // percent of the excess pixels kept, 0..100
  std::string Title, Author, Subject, Keywords;  // UTF-8
  // When every entry is skipped: write a document without pages (the
  // window) or write nothing and report csNothingRead (the command line).
  bool WriteEmptyDocument = true;
  // Pages prepared at once: 0 = one per hardware thread, 1 = none besides
  // the caller's. No more threads than the hardware has ever decode; a
  // larger count only lets more finished pages wait. The document is the
  // same byte for byte whatever the count.
  int Jobs = 0;
  // A JPEG file that goes onto its page at its own pixel size, upright as
  // stored, in a colour space PDF readers show alike, is embedded as its own
  // data instead of being decoded and encoded again (JPEG compression only).
  bool KeepJpeg = false;
  // Text recognition languages, Tesseract codes joined with "+" ("eng+chi_sim");
  // empty for none. The words found on each picture at its full resolution
  // lie over it as invisible text, so that the document can be searched.
  std::string OcrLanguages;
  // Each page its own picture's size at the picture's resolution, plus the
  // margins (PicturePage); paper, landscape and the size fields are unused.
  bool PicturePages = false;
  // Each page of a named paper turned to its picture's orientation
  // (PageSizeFor); Landscape is unused. No effect on the other items.
  bool AutoLandscape = false;
  // Seconds since 1970-01-01 00:00:00 UTC up to the end of the year 9999, or
  // negative for none. When set, the creation date is that time in UTC and
  // the document identifier is derived from the content, so the same inputs
  // with the same options give the same bytes.
  int64_t ReproducibleTime = -1;
};

// The largest ReproducibleTime: 9999-12-31 23:59:59 UTC, the last second a
// PDF date can hold.
inline constexpr int64_t kMaxReproducibleTime = 253402300799;

enum TConvertStatus : uint8_t {
  csWritten,
  csEmptyList,
  csMarginsTooLarge,
  csCancelled,
  csNothingRead,  // no entry could be read and WriteEmptyDocument is off
  csFailed,
};

struct TConvertResult {
  TConvertStatus Status = csFailed;
  std::string FileName;  // the chosen output name
  int Pages = 0;         // pages written
  int Skipped = 0;       // entries that made no page
  std::string Error;     // csFailed: the reason
};

// Runs one conversion of `entries` in list order. The texts give the messages
// (the window's current language, or the English set). Pages are read and
// encoded on worker threads, but every call of the host is made on the
// calling thread, in list order, as the job reaches each entry.
TConvertResult RunConvertJob(const std::vector<TImageEntry>& entries, const TConvertOptions& options,
                             TConvertHost& host, const TMessageTexts& texts = TMessageTexts());

// The compression handed to the PDF writer for an item of the compression
// list; an index outside 0..5 falls back to JPEG, the list's default.
int CompressionOfItem(int itemIndex);

// Every character replaced by the one whose code is one less (0 becomes 255).
std::string Unscramble(std::string_view text);

// The creator entry of every document this system writes.
std::string CreatorText();

// A document information text as the PDF writer wants it: plain ASCII stays
// as it is; anything else becomes a PDF text string in UTF-16BE with its byte
// order mark. Input is UTF-8; invalid sequences become U+FFFD.
std::string PdfTextString(std::string_view utf8);

// The first of `inputs` that is the very regular file `output` names (the
// same file through a link or another name too), or "" when none is.
std::string InputAtOutput(const std::vector<std::string>& inputs, const std::string& output);
