// Helpers shared by the test suites: scratch folders, external tools as
// oracles, and access to the committed fixtures.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

inline std::string DataPath(const std::string& relative) {
  return std::string(VELMORA_TEST_DATA_DIR) + "/" + relative;
}

// A fresh folder removed with everything in it when the object dies.
class TempDir {
public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      path_ = fs::temp_directory_path() / ("velmora-test-" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(path_, ec)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
  fs::path path_;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line and captures what it prints.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Little-endian integers into a hand-built file.
inline void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// A 24-bit bottom-up BMP; bgr(x, y) gives blue, green and red of the pixel
// x columns from the left and y rows from the top.
using TBgrFn = std::function<std::array<uint8_t, 3>(int x, int y)>;
inline std::vector<uint8_t> Bmp24(int w, int h, const TBgrFn& bgr) {
  const uint32_t row = (uint32_t(w) * 3 + 3) / 4 * 4;
  std::vector<uint8_t> v = {'B', 'M'};
  Put32(v, 54 + row * uint32_t(h));
  Put32(v, 0);
  Put32(v, 54);
  Put32(v, 40);
  Put32(v, uint32_t(w));
  Put32(v, uint32_t(h));
  Put16(v, 1);
  Put16(v, 24);
  for (int i = 0; i < 6; ++i) Put32(v, 0);
  for (int y = h - 1; y >= 0; --y) {
    const size_t at = v.size();
    v.resize(at + row, 0);
    for (int x = 0; x < w; ++x) {
      const std::array<uint8_t, 3> c = bgr(x, y);
      std::copy(c.begin(), c.end(), v.begin() + static_cast<std::ptrdiff_t>(at + size_t(x) * 3));
    }
  }
  return v;
}

inline bool HaveTool(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null").exitCode == 0;
}

// Quotes a path for the shell.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data) {
  WriteFileBytes(path, data.data(), data.size());
}

// qpdf --check as an oracle: empty string when the file is clean, otherwise
// what qpdf said (warnings count as failures).
inline std::string QpdfProblems(const std::string& pdf) {
  CommandResult r = RunCommand("qpdf --check " + Quote(pdf));
  if (r.exitCode == 0 && r.output.find("WARNING") == std::string::npos) return std::string();
  return r.output.empty() ? "qpdf exit " + std::to_string(r.exitCode) : r.output;
}

// The document with its identifier and creation date blanked (same lengths,
// so every offset stays), for comparing two saves.
inline std::string BlankIdAndDate(std::string pdf) {
  for (const char* key : {"/CreationDate (D:", "/ID [<"}) {
    size_t at = pdf.find(key);
    if (at == std::string::npos) continue;
    at += std::char_traits<char>::length(key);
    for (size_t end = pdf.find_first_of(")]", at); at < end; ++at)
      if (pdf[at] != '>' && pdf[at] != '<' && pdf[at] != ' ') pdf[at] = '0';
  }
  return pdf;
}

// A word as pdftotext -bbox reports it: text and box in points, y down.
struct PdfWord {
  std::string Text;
  double XMin = 0, YMin = 0, XMax = 0, YMax = 0;
};

// The words of every page, in the order poppler reads them.
inline std::vector<PdfWord> PdfWords(const std::string& pdf) {
  const CommandResult r = RunCommand("pdftotext -bbox " + Quote(pdf) + " - 2>/dev/null");
  std::vector<PdfWord> words;
  const std::string& s = r.output;
  auto number = [&](size_t from, const char* key) {
    const size_t at = s.find(key, from);
    return at == std::string::npos ? 0.0 : std::atof(s.c_str() + at + std::char_traits<char>::length(key));
  };
  for (size_t at = s.find("<word "); at != std::string::npos; at = s.find("<word ", at + 1)) {
    PdfWord w;
    w.XMin = number(at, "xMin=\"");
    w.YMin = number(at, "yMin=\"");
    w.XMax = number(at, "xMax=\"");
    w.YMax = number(at, "yMax=\"");
    const size_t open = s.find('>', at), close = s.find("</word>", at);
    if (open == std::string::npos || close == std::string::npos) break;
    std::string text = s.substr(open + 1, close - open - 1);
    for (auto [entity, c] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}})
      for (size_t e = text.find(entity); e != std::string::npos; e = text.find(entity, e + 1))
        text.replace(e, std::char_traits<char>::length(entity), c);
    w.Text = text;
    words.push_back(std::move(w));
  }
  return words;
}

// pdftoppm's greyscale rendering of page 1 at dpi, as PGM bytes (written
// beside the document); what poppler printed goes to complaints.
inline std::vector<uint8_t> RenderGrey(const std::string& pdf, int dpi, std::string& complaints) {
  const std::string out = pdf + "-page";
  complaints = RunCommand("pdftoppm -gray -singlefile -r " + std::to_string(dpi) + " " + Quote(pdf) + " " +
                          Quote(out))
                   .output;
  return ReadFileBytes(out + ".pgm");
}

}  // namespace testsupport
