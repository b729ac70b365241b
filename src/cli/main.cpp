// velmora-cli: the conversion job of the window, driven from the command line.
//
//   velmora-cli [options] INPUT... -o OUT.pdf
//
// "-" as INPUT reads a picture from standard input; "-o -" writes the
// document to standard output.
//
// Exit status: 0 written; 1 usage error; 2 the conversion failed (nothing is
// left behind); 3 no input could be read (nothing written).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apptexts.h"
#include "cliio.h"
#include "convjob.h"
#include "iebitmap.h"
#include "ieformats.h"
#include "ieglobal.h"
#include "iesave.h"
#include "imagelist.h"
#include "ocr.h"
#include "pagegeom.h"

namespace {

constexpr const char* kProgram = "velmora-cli";

enum TExitStatus { exWritten = 0, exUsage = 1, exFailed = 2, exNothingRead = 3 };

// --- Option values -------------------------------------------------------------

// Lower case without blanks, hyphens and underscores: "US Letter" = "us-letter".
std::string Squash(const std::string& s) {
  // Tolower goes through unsigned char, so bytes above 0x7F are passed to it as valid values.
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '-' && c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The last two entries of the paper list: the item before last is the first picture's size and the
// last one is custom. Only the first kPaperCount entries have names in PaperNames.
constexpr int kFirstPictureItem = kPaperItemCount - 2;
constexpr int kCustomItem = kPaperItemCount - 1;

std::optional<int> PaperIndexOf(const std::string& text) {
  std::string s = Squash(text);
  for (int i = 0; i < kPaperCount; ++i) {
    std::string name = Squash(PaperNames[i]);
    // Names that start with "us" also match without it, so "letter", "Letter" and "US-Letter" all
    // select US Letter.
    if (s == name || (name.rfind("us", 0) == 0 && s == name.substr(2))) return i;
  }
  if (s == "first" || s == "firstpicture") return kFirstPictureItem;
  if (s == "custom") return kCustomItem;
  return std::nullopt;
}

std::optional<int> PositionOf(const std::string& text) {
  std::string s = Squash(text);
  auto row = [](const std::string& w) -> int {
    if (w == "top") return 0;
    if (w == "middle" || w == "center" || w == "centre") return 1;
    if (w == "bottom") return 2;
    return -1;
  };
  auto column = [](const std::string& w) -> int {
    if (w == "left") return 0;
    if (w == "center" || w == "centre" || w == "middle") return 1;
    if (w == "right") return 2;
    return -1;
  };
  // One word: an edge or the centre.
  if (s == "top" || s == "bottom") return row(s) * 3 + 1;
  if (s == "left" || s == "right") return 3 + column(s);
  if (s == "center" || s == "centre" || s == "middle") return 4;
  // Two words joined, in any case or with any separators that Squash drops: "top-left" gives 0,
  // "bottom right" gives 8, "middle_left" gives 3. The row comes first; "lefttop" matches nothing.
  for (const char* r : {"top", "middle", "center", "centre", "bottom"}) {
    std::string rs = r;
    if (s.rfind(rs, 0) == 0) {
      int c = column(s.substr(rs.size()));
      if (c >= 0) return row(rs) * 3 + c;
    }
  }
  return std::nullopt;
}

std::optional<int> CompressionOf(const std::string& text) {
  // Several spellings share one code; the lookup uses the squashed text, so "G3 Fax 2D" finds
  // g3fax2d.
  static const std::map<std::string, int> kNames = {
      {"none", 0}, {"uncompressed", 0}, {"rle", 1}, {"g4", 2}, {"g4fax", 2},
      {"g3", 3},   {"g3fax", 3},        {"g3fax2d", 3}, {"jpeg", 4}, {"jpg", 4}, {"lzw", 5}};
  auto it = kNames.find(Squash(text));
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

// Accepts x or X at its first occurrence. Both parts must be consumed whole by stol and lie in
// 1..10000: "595x842" passes, while "595x842pt", "0x10" and "x10" fail. A part that stol cannot
// read, or one that is out of range, throws and returns false.
bool ParseSize(const std::string& text, int32_t& w, int32_t& h) {
  size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  try {
    size_t a = 0, b = 0;
    std::string ws = text.substr(0, x), hs = text.substr(x + 1);
    long lw = std::stol(ws, &a), lh = std::stol(hs, &b);
    if (a != ws.size() || b != hs.size() || lw < 1 || lh < 1 || lw > 10000 || lh > 10000) return false;
    w = static_cast<int32_t>(lw);
    h = static_cast<int32_t>(lh);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A picture on standard input is larger than any we could convert.
constexpr int64_t kStdinLimit = int64_t(2) << 30;
// Ten thousand names take about a megabyte; a list far longer is no list
// (or /dev/zero).
constexpr int64_t kListLimit = int64_t(256) << 20;

// --- Collecting inputs -------------------------------------------------------

// The copy of standard input, which messages call by what it is.
std::string gStdinCopy;

// A name as messages show it: names come from folders others fill, so a
// terminal must not take them for commands.
std::string Shown(const std::string& path) {
  // The standard-input copy appears under its scratch path, which means nothing to the user, so it
  // is named "standard input" instead.
  return !gStdinCopy.empty() && path == gStdinCopy ? std::string("standard input") : Printable(path);
}

// Both the name and the reason go through Printable, because a reason can quote a name.
void Warn(const std::string& what, const std::string& reason) {
  std::cerr << kProgram << ": skipping " << Shown(what) << ": " << Printable(reason) << '\n';
}

// The system's reason when a file cannot even be opened for reading, so that
// a permission problem is not reported as a damaged picture; else
// `otherwise`. Non-blocking: a pipe put in a file's place must not hang us.
std::string UnreadableReason(const std::string& path, const char* otherwise) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return otherwise;
}

// A missing or unreadable argument is warned about and skipped, not fatal. A folder adds its
// pictures in sorted order. With `sort`, the whole list is sorted afterwards, so argument order is
// lost as well.
std::vector<std::string> ExpandInputs(const std::vector<std::string>& args, bool sort) {
  std::vector<std::string> names;
  for (const std::string& arg : args) {
    struct stat st;
    // errno is used right after stat and before Warn, which could change it.
    if (::stat(arg.c_str(), &st) != 0) {
      Warn(arg, errno == ENOENT ? "no such file or folder" : std::strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Only a probe: a folder that cannot be opened is reported with the system's reason before
      // ListFolderImages is asked.
      if (DIR* d = ::opendir(arg.c_str())) {
        ::closedir(d);
      } else {
        Warn(arg, std::strerror(errno));
        continue;
      }
      // The window's folder button lists a folder's pictures in its order.
      std::vector<std::string> inFolder = ListFolderImages(arg);
      SortFileNames(inFolder);
      if (inFolder.empty()) Warn(arg, "the folder holds no pictures");
      names.insert(names.end(), inFolder.begin(), inFolder.end());
    } else {
      names.push_back(arg);
    }
  }
  if (sort) SortFileNames(names);
  return names;
}

// `frames` receives each name's number of added entries, 0 when it added none. EntryName uses
// these counts to say "frame k of n".
std::vector<TImageEntry> MakeEntries(const std::vector<std::string>& names, bool firstFrameOnly,
                                     std::map<std::string, int>& frames) {
  std::vector<TImageEntry> entries;
  for (const std::string& name : names) {
    if (!ImageFileExists(name)) {
      Warn(name, "not a regular file");
      continue;
    }
    if (!IsLoadableFile(name, false)) {
      Warn(name, "not a picture format this program reads (see --list-formats)");
      continue;
    }
    // Entries are appended at the end of `entries`, which is why the trimming and captioning below
    // count back from end().
    int added = AddImageFile(entries, name);
    if (added == 0) Warn(name, UnreadableReason(name, "not a readable picture"));
    if (firstFrameOnly && added > 1) {
      // Keeps only the first of the new entries: with 5 frames, 4 are removed, and frames[name]
      // then records 1.
      entries.resize(entries.size() - static_cast<size_t>(added - 1));
      added = 1;
    }
    // The copy of standard input gets a caption reading "standard input", which the progress line
    // shows.
    if (name == gStdinCopy && added > 0)
      for (auto e = entries.end() - added; e != entries.end(); ++e) e->Caption = Shown(name);
    frames[name] = added;
  }
  return entries;
}

// A name with a single frame, or no count, shows alone. Otherwise FrameIndexOf counts from 0, so
// the second frame of three reads "scan.tif (frame 2 of 3)".
std::string EntryName(const TImageEntry& e, const std::map<std::string, int>& frames) {
  auto it = frames.find(e.Path);
  if (it == frames.end() || it->second <= 1) return Shown(e.Path);
  return Shown(e.Path) + " (frame " + std::to_string(FrameIndexOf(e.Source) + 1) + " of " +
         std::to_string(it->second) + ")";
}

// --- The host ------------------------------------------------------------------

class TCliHost : public TConvertHost {
public:
  // Holds `frames` by reference: the map must outlive the host, as Run's local map does.
  TCliHost(std::string output, bool progress, const std::map<std::string, int>& frames)
      : output_(std::move(output)), progress_(progress), frames_(frames) {}

  // Always answers with the name given at construction and never cancels; the proposed name is
  // ignored.
  bool ChooseOutputFile(const std::string&, std::string& fileName) override {
    fileName = output_;
    return true;
  }

  // Keeps only the latest message.
  void ShowMessage(const TJobMessage& m) override { last_ = m; }

  void BeginProgress(int total, const std::string&) override {
    total_ = total;
    shown_ = false;
  }

  void StepProgress(int done, int total, const TImageEntry& entry) override {
    if (!progress_) return;
    int columns = 80;
    winsize ws{};
    // The width of the terminal on standard error, where the bar is drawn; 80 is used when it
    // cannot be read or is 20 columns or fewer.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) columns = ws.ws_col;
    const int barWidth = 24;
    // Uses done - 1, so the bar shows the pictures finished before the current one: with total 4,
    // done 1 fills 0 of 24, and done 4 fills 3 * 24 / 4 = 18.
    int filled = total > 0 ? static_cast<int>(int64_t(done - 1) * barWidth / total) : 0;
    std::string line = "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "] " +
                       std::to_string(done) + "/" + std::to_string(total) + " ";
    std::string name = Printable(entry.Caption);
    // Leaves the last column free so the line never wraps, which would defeat the \r redraw. The
    // room is 0 when the counter itself fills the line.
    size_t room = columns - 1 > static_cast<int>(line.size()) ? columns - 1 - line.size() : 0;
    if (name.size() > room) {
      // Keep the end of the name, cut at a character boundary.
      size_t cut = name.size() - room;
      while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) ++cut;
      name = name.substr(cut);
    }
    // \r returns to the line's start and ESC [K clears it, so each step overwrites the previous
    // one.
    std::cerr << "\r\033[K" << line << name << std::flush;
    shown_ = true;
  }

  void EndProgress() override {
    if (shown_) std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
  }

  void EntrySkipped(const TImageEntry& entry, TSkipReason reason, const std::string& detail) override {
    // Clears the bar first so the warning starts on an empty line; the next step draws the bar
    // again.
    if (shown_) std::cerr << "\r\033[K";
    // A missing file says so; otherwise the job's own detail is used, and failing that the
    // system's reason for not opening the file.
    Warn(EntryName(entry, frames_), reason == srMissing ? "the file is gone"
                                    : !detail.empty() ? detail
                                                      : UnreadableReason(entry.Path, "not a readable picture"));
  }

  const std::optional<TJobMessage>& Last() const { return last_; }

private:
  std::string output_;
  bool progress_;
  const std::map<std::string, int>& frames_;
  int total_ = 0;
  bool shown_ = false;
  std::optional<TJobMessage> last_;
};

// A signal must not leave the half-written document beside the target, nor
// our copies of standard input and of the document for standard output.
void OnFatalSignal(int sig) {
  const char* temp = IESaveInProgressTempName();
  if (temp[0]) ::unlink(temp);
  RemoveScratchOnSignal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// --- --info and --list-formats ---------------------------------------------------

int PrintInfo(const std::vector<std::string>& names) {
  int readable = 0;
  TEntryReader reader;
  TIEBitmap bitmap;
  for (const std::string& name : names) {
    if (!ImageFileExists(name)) {
      Warn(name, "not a regular file");
      continue;
    }
    // An empty `otherwise` makes any non-empty answer mean the file could not be opened.
    if (std::string why = UnreadableReason(name, ""); !why.empty()) {
      Warn(name, why);
      continue;
    }
    int type = DetectFileFormat(name, 2);
    const TIEFileFormatInfo* info = FormatInfoById(type);
    // Only formats that can be loaded are counted; 0 or less leads to "cannot be read".
    int frames = IsLoadableFile(name, false) ? CountFileFrames(name) : 0;
    std::cout << Shown(name) << ": " << (info ? info->Description : std::string("unknown format"));
    if (frames <= 0) {
      std::cout << ", cannot be read\n";
      continue;
    }
    std::vector<std::string> sizes;
    // Only the size is wanted: readers that can decode at a fraction of it
    // (JPEG, JPEG 2000, raw) do, and still report the full size.
    const auto smallest = [](int32_t, int32_t) { return std::pair<int32_t, int32_t>(1, 1); };
    for (int k = 0; k < frames; ++k) {
      if (reader.Read(MakeImageEntry(name, k), bitmap, smallest))
        sizes.push_back(std::to_string(reader.FullWidth()) + " x " + std::to_string(reader.FullHeight()));
      else
        sizes.push_back("unreadable");
    }
    // sizes[0] exists because frames is at least 1 here. The first frame's size shares the summary
    // line, and the others follow one to a line.
    std::cout << ", " << sizes[0] << ", " << frames << (frames == 1 ? " frame" : " frames") << '\n';
    for (int k = 1; k < frames && frames > 1; ++k) std::cout << "  frame " << k + 1 << ": " << sizes[k] << '\n';
    // A file counts as readable when at least one of its frames gave a size. Exit status 3 means
    // that no file did.
    if (std::any_of(sizes.begin(), sizes.end(), [](const std::string& s) { return s != "unreadable"; }))
      ++readable;
  }
  return readable > 0 ? exWritten : exNothingRead;
}

void PrintFormats() {
  const TIEFileFormats& formats = IEFileFormats();
  for (int i = 0; i < formats.Count(); ++i) {
    const TIEFileFormatInfo& f = formats[i];
    // Formats with no extensions are left out. "JPG;JPEG" is printed as "jpg jpeg".
    if (f.ExtensionList.empty()) continue;
    std::string ext = f.ExtensionList;
    std::replace(ext.begin(), ext.end(), ';', ' ');
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    std::cout << f.Description << ": " << ext << (f.Reader ? "" : " (not readable)") << '\n';
  }
}

const char* kFooter =
    "Inputs are picture files or folders (a folder adds its pictures, not its\n"
    "subfolders); a multi-frame file adds one page per frame. \"-\" reads one\n"
    "picture of any format from standard input (./- for a file of that name).\n"
    "Every page has the paper's size; a larger picture shrinks to fit inside the\n"
    "margins, a smaller one keeps its size at one pixel per point. With --paper\n"
    "picture every page is its picture's size at its resolution (300 dpi when\n"
    "the file states none), plus the margins.\n"
    "\n"
    "When SOURCE_DATE_EPOCH is set (seconds since 1970-01-01 UTC), the creation\n"
    "date is that time in UTC and the document identifier follows from the\n"
    "content: the same inputs and options give the same bytes.\n"
    "\n"
    "Exit status: 0 written, 1 usage error, 2 conversion failed (nothing left\n"
    "behind), 3 no input could be read (nothing written).";

// "-o /dev/stdout" and the like: the document goes out as with "-o -", the
// only thing printed there.
bool IsStandardOutput(const std::string& output) {
  // Standard output is recognised when the name is a device or pipe with the same device and inode
  // as descriptor 1. TIEFileId's == is false unless both sides are Valid, so a name that cannot be
  // looked up never matches.
  return IEOutputKind(output) == okStream && IEFileId(output) == IEFileIdOf(STDOUT_FILENO);
}

// "--landscape auto" as "--landscape=auto": the flag alone stays a flag, so
// "--landscape a.png" still reads a.png.
std::vector<std::string> JoinLandscapeAuto(int argc, char** argv) {
  // Stops at "--", after which everything is an input. ["--landscape", "auto", "a.png"] becomes
  // ["--landscape=auto", "a.png"], while "--landscape a.png" is left alone.
  std::vector<std::string> args(argv, argv + argc);
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "--landscape" && i + 1 < args.size() && args[i + 1] == "auto") {
      args[i] = "--landscape=auto";
      args.erase(args.begin() + static_cast<long>(i) + 1);
    }
  }
  return args;
}

// Parses and checks every option before touching any file. It then clears stale scratch folders,
// checks the output, redirects standard output, spools standard input and the list, and builds the
// entries. It runs the job last and turns its result into an exit status.
int Run(int argc, char** argv) {
  CLI::App app("Turns pictures into one PDF document, one page per picture or frame.", kProgram);
  app.footer(kFooter);
  app.get_formatter()->column_width(26);

  std::vector<std::string> inputs;
  std::string output, paper = "A4", size, position = "center", compression = "jpeg";
  std::string title, author, subject, keywords, landscapeText, listFile;
  double margin = 1.0;
  int scale = 100, quality = 20, jobs = 0;
  bool sort = false, info = false, listFormats = false, quiet = false, version = false;
  bool keepJpeg = false, nulNames = false, firstFrameOnly = false;
  std::string ocr;

  app.add_option("inputs", inputs, "Picture files and folders, in page order; - reads a picture from standard input")
      ->type_name("INPUT...");
  auto* outOpt = app.add_option("-o,--output", output, "The PDF file to write; - writes it to standard output")
                     ->type_name("OUT.pdf");
  auto* listOpt = app.add_option("--from-file", listFile,
                                 "Further inputs, one name a line, after those of the command line; - reads "
                                 "them from standard input")
                      ->type_name("LIST");
  auto* nulOpt = app.add_flag("--null", nulNames, "The names of --from-file are separated by NUL bytes (find -print0)");
  app.add_flag("--first-frame-only", firstFrameOnly, "One page per file: only the first frame of a multi-frame file");
  auto* paperOpt = app.add_option("--paper", paper,
                                  "A0, A1, A2, A3, A4, A5, A6, B5, \"US Letter\", \"US Legal\", \"US Ledger\", "
                                  "\"US Tabloid\", first (the first picture's size), custom (see --size) or "
                                  "picture (each page its own picture's size at its resolution); default A4")
                       ->type_name("PAPER");
  auto* landscapeOpt = app.add_flag("--landscape", landscapeText,
                                    "Turn a named paper sideways; --landscape auto turns each page to its "
                                    "picture's orientation");
  auto* sizeOpt = app.add_option("--size", size, "Page size for --paper custom, in points; default 595x842")
                      ->type_name("WxH");
  auto* scaleOpt = app.add_option("--scale", scale, "Percent of the first picture's size for --paper first; "
                                                    "default 100")
                       ->type_name("1-100");
  app.add_option("--margin", margin, "Margin in centimetres, 0 to 10; default 1")->type_name("CM");
  app.add_option("--position", position,
                 "Place on the page: top-left, top, top-right, left, center, right, bottom-left, bottom, "
                 "bottom-right; default center")
      ->type_name("POS");
  app.add_option("--compression", compression,
                 "none, rle, g4, g3, jpeg or lzw (rle, g4 and g3 apply to black-and-white pictures, jpeg to "
                 "colour ones); default jpeg")
      ->type_name("KIND");
  app.add_option("--quality", quality,
                 "Percent of a shrunk picture's excess pixels that it keeps, 0 to 100; default 20")
      ->type_name("0-100");
  app.add_flag("--keep-jpeg", keepJpeg,
               "Embed a JPEG file's own data, without decoding and encoding it again, when it goes onto its "
               "page at its own size and upright (with --compression jpeg)");
  auto* jobsOpt = app.add_option("-j,--jobs", jobs, "Pictures prepared at once; default: one per processor thread, 1 for one "
                                    "at a time")
      ->type_name("N");
  auto* ocrOpt = app.add_option("--ocr", ocr,
                                "Make the document searchable: read the text on each picture in these "
                                "languages (Tesseract codes joined with +, for example eng or eng+chi_sim) and "
                                "lay it invisibly over the picture")
                     ->type_name("LANGS");
  int64_t maxPixels = 0;
  auto* maxPixelsOpt = app.add_option("--max-pixels", maxPixels,
                                      "Most pixels one picture may have; a file's frames together may have 4 "
                                      "times as many, and once more for each 128 KiB of the file; default "
                                      "268435456 (2^28)")
                           ->type_name("N");
  app.add_option("--title", title, "Document title")->type_name("TEXT");
  app.add_option("--author", author, "Document author")->type_name("TEXT");
  app.add_option("--subject", subject, "Document subject")->type_name("TEXT");
  app.add_option("--keywords", keywords, "Document keywords")->type_name("TEXT");
  app.add_flag("--sort", sort, "Order the pictures by file name as people number them (page2 before page10)");
  app.add_flag("--info", info, "Show format, size and frames of each input instead of converting");
  app.add_flag("--list-formats", listFormats, "List the picture formats that can be read");
  app.add_flag("-q,--quiet", quiet, "Print nothing but warnings and errors");
  app.add_flag("-V,--version", version, "Show the version");

  try {
    std::vector<std::string> args = JoinLandscapeAuto(argc, argv);
    std::vector<char*> argvJoined;
    // The pointers refer into `args`, which lives until parse returns.
    for (std::string& a : args) argvJoined.push_back(a.data());
    app.parse(static_cast<int>(argvJoined.size()), argvJoined.data());
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return exWritten;
  } catch (const CLI::ParseError& e) {
    std::cerr << kProgram << ": " << e.what() << "\nRun '" << kProgram << " --help' for more information.\n";
    return exUsage;
  }

  try {
    if (version) {
      std::cout << kProgram << ' ' << AppVersion << '\n';
      return exWritten;
    }
    if (listFormats) {
      PrintFormats();
      return exWritten;
    }
    const long stdinPictures = std::count(inputs.begin(), inputs.end(), std::string("-"));
    if (stdinPictures > 1) throw TUsageError{"'-' is given more than once: standard input holds one picture"};
    // Both would read standard input, and whichever came first would leave nothing for the other.
    if (stdinPictures && listOpt->count() && listFile == "-")
      throw TUsageError{"standard input cannot hold both a picture ('-') and the list (--from-file -)"};
    if (nulOpt->count() && !listOpt->count()) throw TUsageError{"--null goes with --from-file"};
    if (listOpt->count() && listFile.empty()) throw TUsageError{"--from-file wants a file name (- for standard input)"};
    if (inputs.empty() && !listOpt->count()) throw TUsageError{"no input given"};
    if (maxPixelsOpt->count()) {
      if (maxPixels < 1) throw TUsageError{"--max-pixels must be a positive number of pixels"};
      // A global setting, so it applies to --info as well as to a conversion.
      IEGlobalSettings().MaxPixels = maxPixels;
    }
    // Runs before this run's own scratch folder exists.
    RemoveStaleScratchFolders();

    TConvertOptions o;
    o.WriteEmptyDocument = false;
    // Reached by "-" and by any name for the same device or pipe, such as /dev/stdout.
    const bool toStdout = !info && (output == "-" || IsStandardOutput(output));
    if (!info) {
      if (outOpt->count() == 0 || output.empty()) throw TUsageError{"no output file given (-o OUT.pdf)"};
      // Refused before any work is done; a redirected or piped standard output passes.
      if (toStdout && ::isatty(STDOUT_FILENO))
        throw TUsageError{"standard output is a terminal, which a PDF document would fill with binary: "
                          "redirect it (-o - > OUT.pdf) or name a file with -o"};
      const bool picturePaper = Squash(paper) == "picture";
      std::optional<int> p = picturePaper ? std::optional<int>(4) : PaperIndexOf(paper);
      if (!p) throw TUsageError{"unknown paper \"" + paper + "\""};
      bool custom = *p == kCustomItem, first = *p == kFirstPictureItem;
      // --size alone implies --paper custom, and --scale alone implies --paper first. Given
      // together with --paper, each must agree with the paper named.
      if (sizeOpt->count() && paperOpt->count() == 0) custom = true, *p = kCustomItem;
      if (scaleOpt->count() && paperOpt->count() == 0) first = true, *p = kFirstPictureItem;
      if (sizeOpt->count() && !custom) throw TUsageError{"--size goes with --paper custom"};
      if (scaleOpt->count() && !first) throw TUsageError{"--scale goes with --paper first"};
      const bool landscape = landscapeOpt->count() > 0;
      // The flag stores "true" when given bare and "auto" when joined by JoinLandscapeAuto; any
      // other value given with = is refused.
      if (landscape && landscapeText != "true" && landscapeText != "auto")
        throw TUsageError{"--landscape takes no value but auto, not \"" + landscapeText + "\""};
      if (landscape && (custom || first || picturePaper)) throw TUsageError{"--landscape goes with a named paper"};
      o.PaperIndex = *p;
      o.PicturePages = picturePaper;
      o.AutoLandscape = landscape && landscapeText == "auto";
      o.Landscape = landscape && !o.AutoLandscape;
      // --paper custom without --size leaves o.Width and o.Height at the defaults of
      // TConvertOptions.
      if (custom && !size.empty() && !ParseSize(size, o.Width, o.Height))
        throw TUsageError{"--size wants WIDTHxHEIGHT in points, each 1 to 10000, not \"" + size + "\""};
      if (scale < 1 || scale > 100) throw TUsageError{"--scale must lie in 1 to 100"};
      // Written as a negation so that a NaN margin, which fails every comparison, is refused too.
      if (!(margin >= 0 && margin <= 10)) throw TUsageError{"--margin must lie in 0 to 10 (centimetres)"};
      o.MarginCm = margin;
      std::optional<int> pos = PositionOf(position);
      if (!pos) throw TUsageError{"unknown position \"" + position + "\""};
      o.Position = *pos;
      std::optional<int> comp = CompressionOf(compression);
      if (!comp) throw TUsageError{"unknown compression \"" + compression + "\""};
      o.Compression = *comp;
      if (quality < 0 || quality > 100) throw TUsageError{"--quality must lie in 0 to 100"};
      o.Quality = quality;
      // Checked only when given; the default 0 goes to the job as it is.
      if (jobsOpt->count() && (jobs < 1 || jobs > 1024)) throw TUsageError{"--jobs must lie in 1 to 1024"};
      o.Jobs = jobs;
      o.KeepJpeg = keepJpeg;
      if (ocrOpt->count()) {
        if (ocr.empty()) throw TUsageError{"--ocr wants languages, for example eng or eng+chi_sim"};
        const std::string problem = OcrLanguagesProblem(ocr);
        // The problem is printed as it stands, without the --help hint that usage errors carry.
        if (!problem.empty()) {
          std::cerr << kProgram << ": " << problem << '\n';
          return exUsage;
        }
        o.OcrLanguages = ocr;
      }
      o.Title = title;
      o.Author = author;
      o.Subject = subject;
      o.Keywords = keywords;
      if (std::optional<int64_t> epoch = SourceDateEpoch()) o.ReproducibleTime = *epoch;
      // Standard output counts as a stream even when reached as "-", which names no file.
      const TIEOutputKind kind = toStdout ? okStream : IEOutputKind(output);
      if (kind == okFolder) throw TUsageError{"the output \"" + output + "\" is a folder"};
      if (kind == okOther)
        throw TUsageError{"the output \"" + output + "\" is " + IEOutputKindWords(output) +
                          ", which is never written: name a file, a device or a pipe"};
    }

    // Only write permission is checked for a device or pipe, because it is written into, not
    // replaced.
    if (!info && !toStdout && IEOutputKind(output) == okStream) {
      // A device or a pipe is written into: its folder does not matter.
      if (::access(output.c_str(), W_OK) != 0) {
        std::cerr << kProgram << ": cannot write " << Printable(output) << ": " << std::strerror(errno) << '\n';
        return exFailed;
      }
    } else if (!info && !toStdout) {
      // Say so before the work rather than after it.
      size_t slash = output.find_last_of('/');
      // "out.pdf" gives ".", "/out.pdf" gives "/", and "a/b/out.pdf" gives "a/b".
      std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
      struct stat st;
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::cerr << kProgram << ": cannot write " << Printable(output) << ": the folder " << Printable(folder)
                  << " does not exist\n";
        return exFailed;
      }
      // A read-only folder or file system; the save reports what this misses.
      if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        std::cerr << kProgram << ": cannot write " << Printable(output) << ": the folder " << Printable(folder)
                  << " is not writable: " << std::strerror(errno) << '\n';
        return exFailed;
      }
    }

    // Only the document may reach standard output: whatever else is
    // printed there (by us or by a library) goes to standard error.
    int documentFd = -1;
    if (toStdout) {
      // The document gets its own descriptor, 3 or above and closed on exec, and descriptor 1 then
      // becomes a copy of standard error. Anything printed to std::cout after this reaches
      // standard error.
      documentFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
      if (documentFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        throw TRunError{std::string("cannot use standard output: ") + std::strerror(errno)};
    }
    // A reader of the document that goes away (standard output, a named
    // pipe) is reported, not a silent death.
    if (toStdout || (!info && IEOutputKind(output) == okStream)) ::signal(SIGPIPE, SIG_IGN);

    // Lives until Run returns, so its destructor removes the standard-input copy and the staged
    // document on every path out of Run.
    TScratchFolder scratch;
    if (stdinPictures) {
      std::string copy = SpoolStandardInput(scratch, kStdinLimit);
      auto at = std::find(inputs.begin(), inputs.end(), std::string("-"));
      if (copy.empty()) {
        std::cerr << kProgram << ": skipping standard input: not a picture format this program reads\n";
        // The unread input is dropped and the run goes on with the others.
        inputs.erase(at);
      } else {
        // The "-" is replaced in place, so the copy keeps its position among the inputs.
        gStdinCopy = *at = copy;
      }
    }
    if (listOpt->count()) {
      // Listed names follow those of the command line.
      std::vector<std::string> listed = ReadNameList(listFile, nulNames, kListLimit);
      inputs.insert(inputs.end(), listed.begin(), listed.end());
    }

    std::vector<std::string> names = ExpandInputs(inputs, sort);
    // --info returns here, before the output checks and the conversion.
    if (info) return PrintInfo(names);
    if (!toStdout) {
      // Refuses when the output names one of the inputs, so the save cannot overwrite a picture
      // that is still to be read.
      const std::string input = InputAtOutput(names, output);
      if (!input.empty())
        throw TUsageError{"the output \"" + output + "\" is the input \"" + input +
                          "\": the document would replace a picture it is made from"};
    }

    std::map<std::string, int> frames;
    std::vector<TImageEntry> entries = MakeEntries(names, firstFrameOnly, frames);
    if (entries.empty()) {
      std::cerr << kProgram << ": no input could be read; nothing written\n";
      return exNothingRead;
    }

    // --paper first takes its size from the first entry that reads; entries that fail before it
    // are passed over.
    if (o.PaperIndex == kFirstPictureItem) {
      // The window takes the first entry's full size; an entry that cannot be
      // read makes no page, so the first one that can gives the size.
      TEntryReader reader;
      TIEBitmap bitmap;
      bool found = false;
      std::vector<std::string> reasons;  // of the entries that failed, in order
      for (const TImageEntry& e : entries) {
        if (reader.Read(e, bitmap)) {
          TPageSize s = FirstPictureSize(true, reader.FullWidth(), reader.FullHeight(), scale);
          o.Width = s.Width;
          o.Height = s.Height;
          found = true;
          break;
        }
        // Holds one reason per failed entry, in entry order. When nothing is found every entry has
        // failed, so reasons[i] belongs to entries[i].
        reasons.push_back(reader.Params().LoadError);
      }
      if (!found) {
        for (size_t i = 0; i < entries.size(); ++i) {
          const TImageEntry& e = entries[i];
          Warn(EntryName(e, frames),
               !reasons[i].empty() ? reasons[i] : UnreadableReason(e.Path, "not a readable picture"));
        }
        std::cerr << kProgram << ": no input could be read; nothing written\n";
        return exNothingRead;
      }
    }

    // The document for standard output is made whole in our folder first,
    // so a failure sends nothing.
    const std::string target = toStdout ? scratch.File("document.pdf") : output;
    // The progress bar is drawn only when standard error is a terminal and --quiet is not given.
    TCliHost host(target, !quiet && ::isatty(STDERR_FILENO), frames);
    TConvertResult r = RunConvertJob(entries, o, host, TMessageTexts::English());
    const std::string pages = std::to_string(r.Pages) + (r.Pages == 1 ? " page" : " pages");
    switch (r.Status) {
      case csWritten:
        if (toStdout) {
          // Both the copy and the close can fail on a broken pipe or a full disk; either raises
          // TRunError and exit status 2.
          CopyFileTo(target, documentFd, "standard output");
          if (::close(documentFd) != 0)
            throw TRunError{std::string("cannot write standard output: ") + std::strerror(errno)};
          if (!quiet) std::cerr << "Wrote standard output (" << pages << ")\n";
        } else if (!quiet) {
          std::cout << "Wrote " << Printable(r.FileName) << " (" << pages << ")\n";
        }
        return exWritten;
      // The check is repeated with no margin: if even then the page cannot hold 50 points, the
      // page is too small; otherwise the margin is too large.
      case csMarginsTooLarge:
        // With no margin at all: the page itself is too small.
        if (!MarginsFit(o.PaperIndex, o.Landscape, o.Width, o.Height, 0.0))
          throw TUsageError{"the page would be " + std::to_string(o.Width) + " x " + std::to_string(o.Height) +
                            " points, too small: its shorter side must be at least 50 points"};
        throw TUsageError{"the margin is too large for the page: at least 50 points of its shorter side must "
                          "remain"};
      case csNothingRead:
      case csEmptyList:
        std::cerr << kProgram << ": no input could be read; nothing written\n";
        return exNothingRead;
      // Cancelled and failed leave the switch and are reported below with the job's error text.
      case csCancelled:
      case csFailed:
        break;
    }
    std::cerr << kProgram << ": cannot write " << (toStdout ? "standard output" : Printable(output)) << ": "
              << Printable(r.Error) << "\n";
    return exFailed;
  } catch (const TRunError& e) {
    std::cerr << kProgram << ": " << Printable(e.Message) << '\n';
    return exFailed;
  } catch (const TUsageError& e) {
    std::cerr << kProgram << ": " << Printable(e.Message) << "\nRun '" << kProgram << " --help' for more information.\n";
    return exUsage;
  }
}

}  // namespace

// SIGXFSZ is ignored, so a write past the file-size limit fails with EFBIG and the save cleans up.
// The handlers for SIGINT, SIGTERM and SIGHUP are installed before Run creates any temporary file.
// Other exceptions that escape Run are printed and give exit status 2.
int main(int argc, char** argv) {
  // A file-size limit should fail the save cleanly rather than kill us.
  ::signal(SIGXFSZ, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, OnFatalSignal);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << Printable(e.what()) << '\n';
    return exFailed;
  }
}
