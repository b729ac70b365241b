// What velmora-cli may write and print: never over one of its inputs, into
// devices and pipes without replacing them, never a socket; file names that
// cannot command the terminal; no scratch folders left for ever.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::Quote;
using testsupport::ReadFileBytes;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// The program under test, its path taken from the VELMORA_CLI macro; every command line puts it
// through Quote.
const std::string kCli = VELMORA_CLI;

// Writes a w by h picture through testsupport::Bmp24 whose pixel bytes depend on x and y, so
// pictures of different sizes also differ in content; the uint8_t casts wrap, e.g. x = 40 gives
// 280 % 256 = 24.
void WriteBmp(const std::string& path, int w, int h) {
  WriteFileBytes(path, testsupport::Bmp24(w, h, [](int x, int y) {
                   return std::array<uint8_t, 3>{uint8_t(x * 7), uint8_t(y * 5), 90};
                 }));
}

// Reads the whole file as bytes into a string so prefixes and tails can be compared; NUL bytes are
// kept.
std::string Text(const std::string& path) {
  std::vector<uint8_t> b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// Bare names of the entries directly inside folder, sorted so comparisons do not depend on
// directory order.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// lstat rather than stat, so a link, socket or FIFO reports its own type and not that of what it
// leads to; a missing path gives 0, which fails every S_IS* check.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A device node of our own: a null device that the test may lose without harm.
bool MakeNullNode(const std::string& path) {
  // Making a character device usually needs privilege; any failure here returns false so the
  // caller skips instead of failing.
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
  const int fd = ::open(path.c_str(), O_WRONLY);  // a nodev mount refuses it
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A Unix socket bound at path, left behind when the descriptor closes.
bool MakeSocket(const std::string& path) {
  // Makes a socket entry in the filesystem; only its type is needed, never a listener, so the
  // descriptor is closed right after bind.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, hence >=; the memcpy below copies
  // path.size() + 1 bytes for that NUL.
  if (fd < 0 || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class OutputTest : public ::testing::Test {
protected:
  // Some tests validate the PDF through testsupport::QpdfProblems, so every test of this fixture
  // is skipped when qpdf is missing.
  void SetUp() override {
    if (!testsupport::HaveTool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
  }
  // The caller must quote each argument with Quote; output holds what the run printed, its
  // messages included.
  CommandResult Cli(const std::string& args) { return RunCommand(Quote(kCli) + " " + args); }
  // A fresh temporary folder for each test: File(name) gives a path inside it and Path() the
  // folder itself.
  TempDir dir;
};

// --- Never over an input -----------------------------------------------------------

TEST_F(OutputTest, TheOutputIsNeverOneOfTheInputs) {
  fs::create_directory(dir.File("pics"));
  WriteBmp(dir.File("pics/a.bmp"), 20, 10);
  WriteBmp(dir.File("pics/b.bmp"), 10, 20);
  // A .bmp that is no picture, put first in every run: had the program opened inputs before
  // checking the output, it would have printed a skipping message.
  WriteFileBytes(dir.File("junk.bmp"), "not a picture", 13);
  // A symlink and a hard link to a.bmp, so the check must compare the files themselves, not their
  // names.
  fs::create_symlink(dir.File("pics/a.bmp"), dir.File("link.bmp"));
  fs::create_hard_link(dir.File("pics/a.bmp"), dir.File("hard.bmp"));
  // The list names b.bmp, so --from-file has to be expanded before the output is compared with the
  // inputs.
  const std::string list = dir.File("pics/b.bmp") + "\n";
  WriteFileBytes(dir.File("list.txt"), list.data(), list.size());
  const std::vector<uint8_t> a = ReadFileBytes(dir.File("pics/a.bmp")), b = ReadFileBytes(dir.File("pics/b.bmp"));
  // Snapshot of the folder, to show that a refused run leaves no new entry, such as a partial
  // document.
  const std::vector<std::string> before = FolderNames(dir.Path());
  const std::string junk = Quote(dir.File("junk.bmp")) + " ";
  struct Case {
    const char* name;
    std::string args, input;
  } cases[] = {
      {"the picture itself", junk + Quote(dir.File("pics/a.bmp")) + " -o " + Quote(dir.File("pics/a.bmp")),
       dir.File("pics/a.bmp")},
      {"a link to it", junk + Quote(dir.File("pics/a.bmp")) + " -o " + Quote(dir.File("link.bmp")),
       dir.File("pics/a.bmp")},
      {"another name of it", junk + Quote(dir.File("pics/a.bmp")) + " -o " + Quote(dir.File("hard.bmp")),
       dir.File("pics/a.bmp")},
      {"found in a folder", junk + Quote(dir.File("pics")) + " -o " + Quote(dir.File("pics/b.bmp")),
       dir.File("pics/b.bmp")},
      {"named in a list", junk + "--from-file " + Quote(dir.File("list.txt")) + " -o " + Quote(dir.File("pics/b.bmp")),
       dir.File("pics/b.bmp")},
  };
  // Each case is run against the same files; input is the path the message must name, which for
  // the link and the hard link is the real picture a.bmp, not the name given as output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = Cli(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("is the input \"" + c.input + "\": the document would replace a picture it is made from"),
              std::string::npos)
        << r.output;
    // Refused before any work: the junk input was not even looked into.
    EXPECT_EQ(r.output.find("skipping"), std::string::npos) << r.output;
    // Both pictures keep every byte, so no case wrote even partly over an input.
    EXPECT_TRUE(ReadFileBytes(dir.File("pics/a.bmp")) == a);
    EXPECT_TRUE(ReadFileBytes(dir.File("pics/b.bmp")) == b);
    // Still a symlink: the output name was not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(dir.File("link.bmp")));
    EXPECT_EQ(FolderNames(dir.Path()), before);
    // The folder search added nothing inside pics either.
    EXPECT_EQ(FolderNames(dir.File("pics")), (std::vector<std::string>{"a.bmp", "b.bmp"}));
  }
}

// --- Devices, pipes and sockets ------------------------------------------------------

TEST_F(OutputTest, APipeGetsTheWholeDocumentAndStaysAPipe) {
  WriteBmp(dir.File("a.bmp"), 30, 20);
  // Writing into a FIFO blocks until a reader opens it, hence the background cat in the script.
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0) << std::strerror(errno);
  const std::string pipe = Quote(dir.File("pipe")), got = Quote(dir.File("got.pdf"));
  // Were the pipe replaced, its reader would wait for ever: it is ended then.
  const std::string script = "timeout 120 cat " + pipe + " > " + got + " & reader=$!\n" + Quote(kCli) + " " +
                             Quote(dir.File("a.bmp")) + " -o " + pipe + "\nstatus=$?\n[ -p " + pipe +
                             " ] || kill $reader\nwait $reader\nexit $status\n";
  // The script starts cat reading the pipe in the background, runs the program into the pipe, then
  // kills cat if the pipe is no longer a FIFO so the test cannot hang; the program's own status
  // becomes the script's exit code.
  CommandResult r = RunCommand("sh -c " + Quote(script));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // Still a FIFO after the run; writing to a new file and renaming it over the name would have
  // left a regular file here.
  EXPECT_TRUE(S_ISFIFO(ModeOf(dir.File("pipe"))));
  // rfind with position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(Text(dir.File("got.pdf")).rfind("%PDF-1.4", 0), 0u);
  EXPECT_EQ(testsupport::QpdfProblems(dir.File("got.pdf")), "");
  // Exactly three entries: nothing temporary was left beside the pipe.
  EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"a.bmp", "got.pdf", "pipe"}));
}

TEST_F(OutputTest, StandardOutputNamedAsAFileIsWrittenAsWithDash) {
  WriteBmp(dir.File("a.bmp"), 30, 20);
  // The name leads to our own standard output, a pipe here; nothing but the
  // document may go there.
  const std::string script = "{ " + Quote(kCli) + " " + Quote(dir.File("a.bmp")) + " -o /proc/self/fd/1 2> " +
                             Quote(dir.File("err.txt")) + "; echo $? > " + Quote(dir.File("status.txt")) +
                             "; } | cat > " + Quote(dir.File("got.pdf"));
  // The group's standard output is the pipe into cat, so /proc/self/fd/1 leads to that pipe;
  // standard error and the exit status go to files so that neither mixes with the document.
  CommandResult r = RunCommand("sh -c " + Quote(script));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The program's status is captured inside the group, because the shell's own exit code is that
  // of cat, the last command of the pipeline.
  EXPECT_EQ(Text(dir.File("status.txt")), "0\n") << Text(dir.File("err.txt"));
  // The same message as with -o -, rather than one naming /proc/self/fd/1 as a file.
  EXPECT_EQ(Text(dir.File("err.txt")), "Wrote standard output (1 page)\n");
  const std::string pdf = Text(dir.File("got.pdf"));
  EXPECT_EQ(pdf.rfind("%PDF-1.4", 0), 0u);
  // The last six bytes are %%EOF and a line feed, so nothing was written after the document.
  EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
  EXPECT_EQ(testsupport::QpdfProblems(dir.File("got.pdf")), "");
}

TEST_F(OutputTest, ADeviceIsWrittenIntoNotReplaced) {
  WriteBmp(dir.File("a.bmp"), 30, 20);
  if (!MakeNullNode(dir.File("null"))) GTEST_SKIP() << "no usable device node can be made here";
  CommandResult r = Cli(Quote(dir.File("a.bmp")) + " -o " + Quote(dir.File("null")));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // Unlike standard output, a device is reported by the path as given.
  EXPECT_EQ(r.output, "Wrote " + dir.File("null") + " (1 page)\n");
  // Still a character device: the node was written into and not replaced by a regular file.
  EXPECT_TRUE(S_ISCHR(ModeOf(dir.File("null"))));
  EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"a.bmp", "null"}));
}

TEST_F(OutputTest, SocketsAndBlockDevicesAreRefusedBeforeTheWork) {
  WriteBmp(dir.File("a.bmp"), 30, 20);
  // junk.bmp comes first on the command line: the expected message must open the output, so
  // nothing about junk.bmp may be printed before the refusal.
  WriteFileBytes(dir.File("junk.bmp"), "not a picture", 13);
  ASSERT_TRUE(MakeSocket(dir.File("sock"))) << std::strerror(errno);
  // Making a block device needs privilege; when that fails the block case is skipped and the final
  // count drops by one.
  const bool block = ::mknod(dir.File("disk").c_str(), S_IFBLK | 0600, makedev(7, 250)) == 0;
  struct Case {
    const char* name;
    std::string output, words;
  } cases[] = {
      {"socket", dir.File("sock"), "a socket"},
      {"block device", dir.File("disk"), "a block device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.words == "a block device" && !block) continue;  // only root makes device nodes
    // The entry's type before the run, to show it is unchanged afterwards.
    const mode_t kind = ModeOf(c.output) & S_IFMT;
    CommandResult r = Cli(Quote(dir.File("junk.bmp")) + " " + Quote(dir.File("a.bmp")) + " -o " + Quote(c.output));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    // The refusal must be the very first text printed, which is what position 0 checks.
    EXPECT_EQ(r.output.rfind("velmora-cli: the output \"" + c.output + "\" is " + c.words +
                                 ", which is never written: name a file, a device or a pipe\n",
                             0),
              0u)
        << r.output;
    EXPECT_EQ(ModeOf(c.output) & S_IFMT, kind);
  }
  // a.bmp, junk.bmp and sock, plus disk when it was made: no other entry was created.
  EXPECT_EQ(FolderNames(dir.Path()).size(), block ? 4u : 3u);
}

// --- Names on the terminal -------------------------------------------------------------

TEST_F(OutputTest, FileNamesCannotCommandTheTerminal) {
  fs::create_directory(dir.File("in"));
  struct Case {
    const char* name;
    std::string file, shown;
  } cases[] = {
      {"window title", "t\x1B]0;owned\x07.bmp", "t\\x1B]0;owned\\x07.bmp"},
      {"clear screen", "c\x1B[2J.bmp", "c\\x1B[2J.bmp"},
      {"line feed and return", "n\n\r.bmp", "n\\x0A\\x0D.bmp"},
      {"delete", "d\x7F.bmp", "d\\x7F.bmp"},
      {"C1 introducer", "s\xC2\x9B" "2J.bmp", "s\\xC2\\x9B2J.bmp"},
      {"no UTF-8", "b\xFF\xC3.bmp", "b\\xFF\\xC3.bmp"},
      {"letters stay", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5.bmp", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5.bmp"},
  };
  // All names go on one command line, each quoted and led by a space; substr(1) drops that space
  // for the first run.
  std::string args;
  for (const Case& c : cases) {
    // Every file holds text and not a picture, so each run skips all of them and names each one in
    // a message.
    WriteFileBytes(dir.File("in/" + c.file), "not a picture", 13);
    args += " " + Quote(dir.File("in/" + c.file));
  }
  // The names are reached three ways: as inputs to convert, with --info, and as the contents of a
  // folder; each must escape them the same way.
  const CommandResult runs[] = {Cli(args.substr(1) + " -o " + Quote(dir.File("out.pdf"))),
                                Cli("--info" + args), Cli(Quote(dir.File("in")) + " -o " + Quote(dir.File("out.pdf")))};
  for (const CommandResult& r : runs) {
    SCOPED_TRACE(r.output);
    // Exit 3, as when no input at all could be read.
    EXPECT_EQ(r.exitCode, 3);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each name must appear with its unsafe bytes written out as four-character \xNN text, e.g.
      // ESC as \x1B, while valid UTF-8 letters stay as they are.
      EXPECT_NE(r.output.find(dir.File("in/") + c.shown), std::string::npos);
    }
    // Only the line ends of the messages themselves remain.
    for (char bad : {'\x1B', '\x07', '\r', '\x7F', '\x9B', '\xFF'})
      EXPECT_EQ(r.output.find(bad), std::string::npos) << int(static_cast<uint8_t>(bad));
  }
}

// --- Scratch folders ---------------------------------------------------------------------

TEST_F(OutputTest, StaleScratchFoldersOfOursAreRemovedAtStart) {
  WriteBmp(dir.File("a.bmp"), 30, 20);
  const std::string tmp = dir.File("tmp");
  fs::create_directory(tmp);
  // 2 * 24 * 60 * 60 = 172800 seconds before now.
  const time_t twoDaysAgo = std::time(nullptr) - 2 * 24 * 60 * 60;
  // A folder whose names and files have not changed for two days.
  const timespec old[2] = {{twoDaysAgo, 0}, {twoDaysAgo, 0}};
  // Makes a folder under tmp, with or without a file, and backdates either; the file is written
  // and dated before the folder, because creating the file updates the folder's own time.
  auto make = [&](const std::string& name, bool oldFolder, bool oldFile, bool withFile = true) {
    const std::string folder = tmp + "/" + name;
    fs::create_directory(folder);
    if (withFile) WriteFileBytes(folder + "/stdin.png", "x", 1);
    // AT_SYMLINK_NOFOLLOW sets the time of the entry itself, not of anything it leads to.
    if (withFile && oldFile) ::utimensat(AT_FDCWD, (folder + "/stdin.png").c_str(), old, AT_SYMLINK_NOFOLLOW);
    if (oldFolder) ::utimensat(AT_FDCWD, folder.c_str(), old, AT_SYMLINK_NOFOLLOW);
    return folder;
  };
  // Old folder and old file: stale, so it must be removed.
  make("velmora-cli-Old123", true, true);
  // An old folder that holds nothing: also removed.
  make("velmora-cli-Emp456", true, true, false);
  // Recent folder and file: kept.
  make("velmora-cli-New123", false, false);
  make("velmora-cli-Busy12", true, false);    // a run still writing into it
  make("velmora-cli-Longer123", true, true);  // not a name of ours
  // Old in every way, but without the program's prefix: kept.
  make("another-Old123", true, true);
  // The expected survivors; Old123 and Emp456 are absent from this list, so their removal is
  // required.
  std::vector<std::string> kept = {"another-Old123", "velmora-cli-Busy12", "velmora-cli-Longer123",
                                   "velmora-cli-New123"};
  // Only root can give files to another owner; a folder of the right name and age owned by someone
  // else must still be kept.
  if (::geteuid() == 0) {
    const std::string foe = make("velmora-cli-Foe123", true, true);
    // The owner is changed on the file and then on the folder, so both belong to another user.
    ASSERT_EQ(::lchown((foe + "/stdin.png").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(foe.c_str(), 65534, 65534), 0);
    kept.push_back("velmora-cli-Foe123");
  }
  // A link of that name is no folder of ours.
  fs::create_directory(dir.File("precious"));
  fs::create_directory_symlink(dir.File("precious"), tmp + "/velmora-cli-Lnk123");
  ::utimensat(AT_FDCWD, (tmp + "/velmora-cli-Lnk123").c_str(), old, AT_SYMLINK_NOFOLLOW);
  kept.push_back("velmora-cli-Lnk123");
  // Sorted because FolderNames returns sorted names.
  std::sort(kept.begin(), kept.end());

  // TMPDIR points the program at tmp for its scratch folders.
  CommandResult r = RunCommand("TMPDIR=" + Quote(tmp) + " " + Quote(kCli) + " " + Quote(dir.File("a.bmp")) +
                               " -o " + Quote(dir.File("out.pdf")));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // Exactly the kept names: the stale folders are gone, and so is the run's own scratch folder.
  EXPECT_EQ(FolderNames(tmp), kept);
  // The link's target survives, so removal did not follow the link.
  EXPECT_TRUE(fs::is_directory(dir.File("precious")));
}

}  // namespace
