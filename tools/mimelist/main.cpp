// velmora-mimelist: writes the media types our readers accept into the
// desktop entry and the AppStream metadata, so those never drift from the
// registry.
//
//   velmora-mimelist --list               one type a line
//   velmora-mimelist TEMPLATE OUTPUT      "@MIME_TYPES@" becomes "a;b;c;", and
//                                         a line holding "@MIME_TYPE@" is
//                                         repeated once per type

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ieformats.h"
#include "mimetable.h"

namespace {

void ReplaceAllIn(std::string& text, const std::string& pattern, const std::string& by) {
  for (size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, at + by.size()))
    text.replace(at, pattern.size(), by);
}

std::string Fill(const std::string& templ, const std::vector<std::string>& types) {
  std::string joined;
  for (const std::string& t : types) joined += t + ';';
  std::istringstream in(templ);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.find("@MIME_TYPE@") != std::string::npos) {
      for (const std::string& t : types) {
        std::string copy = line;
        ReplaceAllIn(copy, "@MIME_TYPE@", t);
        out += copy + '\n';
      }
      continue;
    }
    ReplaceAllIn(line, "@MIME_TYPES@", joined);
    out += line + '\n';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> types = ReadableMimeTypes(IEFileFormats());
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const std::string& t : types) std::cout << t << '\n';
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: velmora-mimelist --list | TEMPLATE OUTPUT\n";
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "velmora-mimelist: cannot read " << argv[1] << '\n';
    return 1;
  }
  std::ostringstream templ;
  templ << in.rdbuf();
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << Fill(templ.str(), types);
  out.close();
  if (!out) {
    std::cerr << "velmora-mimelist: cannot write " << argv[2] << '\n';
    return 1;
  }
  return 0;
}
