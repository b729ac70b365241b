// The one safe save: files replaced whole, devices and pipes written into,
// everything else refused.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "iecore.h"
#include "iesave.h"
#include "iestream.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// Every writer in these tests sends its text through this helper, so each one writes the stream
// the save hands it.
void WriteText(TIEStream& s, const std::string& text) { s.WriteString(text); }

// Gives the file's bytes as a string, so expectations can compare whole contents such as "old" or
// "new".
std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = testsupport::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// Names are sorted so that the comparisons do not depend on directory order; several tests use
// this list to prove that a save left no temporary file beside the target.
std::vector<std::string> FolderNames(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Returns 0 when the path cannot be examined, so S_ISFIFO and the other mode checks then fail
// instead of reading an unset value; follow = false uses lstat, which reports on a link itself.
mode_t ModeOf(const std::string& path, bool follow = true) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return 0;
  return st.st_mode;
}

// A Unix socket bound at path; the descriptor stays open for the test.
class TSocket {
public:
  // A path that does not fit sun_path, counting its terminating NUL, leaves ok_ false without
  // binding, and the test then asserts on Ok().
  explicit TSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return;
    // Copies path.size() + 1 bytes so the terminating NUL goes into sun_path as well.
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Only the descriptor is closed here; the socket's name stays in the folder, which the test
  // later checks with S_ISSOCK.
  ~TSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }

private:
  int fd_ = -1;
  bool ok_ = false;
};

// --- Regular files -----------------------------------------------------------------

TEST(SafeSave, WritesANewFileWithTheUmaskedMode) {
  TempDir dir;
  // umask can only be read by setting it, so it is set to 022 and put back on the next line; mask
  // holds the process's real value, and the expected mode derives from it, e.g. 0666 & ~022 =
  // 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  IESaveFileSafely(dir.File("new.pdf"), [](TIEStream& s) { WriteText(s, "fresh"); });
  EXPECT_EQ(ReadText(dir.File("new.pdf")), "fresh");
  EXPECT_EQ(ModeOf(dir.File("new.pdf")) & 07777, 0666u & ~mask);
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"new.pdf"});
  // Once the save has returned, no save is in progress, so the temporary name reads as empty.
  EXPECT_STREQ(IESaveInProgressTempName(), "");
}

TEST(SafeSave, ReplacesAnOldFileKeepingItsPermissions) {
  TempDir dir;
  // 0640 differs from what a new file gets under a common umask, so a replacement that kept the
  // temporary file's own mode would be caught.
  WriteFileBytes(dir.File("doc.pdf"), "old", 3);
  ::chmod(dir.File("doc.pdf").c_str(), 0640);
  std::string tempSeen;
  IESaveFileSafely(dir.File("doc.pdf"), [&](TIEStream& s) {
    // Read inside the writer, while the save is in progress, to learn where the document is really
    // being written.
    tempSeen = IESaveInProgressTempName();
    WriteText(s, "new");
  });
  EXPECT_EQ(ReadText(dir.File("doc.pdf")), "new");
  EXPECT_EQ(ModeOf(dir.File("doc.pdf")) & 07777, 0640u);
  // The document was written in the target's own folder, under another name.
  EXPECT_EQ(fs::path(tempSeen).parent_path(), dir.Path());
  EXPECT_NE(tempSeen, dir.File("doc.pdf"));
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"doc.pdf"});
}

// The writer sends 1 MiB before throwing, so a temporary file with real content exists when the
// failure comes.
TEST(SafeSave, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  WriteFileBytes(dir.File("doc.pdf"), "old", 3);
  EXPECT_THROW(IESaveFileSafely(dir.File("doc.pdf"),
                                [](TIEStream& s) {
                                  std::string lots(1 << 20, 'x');
                                  WriteText(s, lots);
                                  throw EIEException("disk full");
                                }),
               EIEException);
  EXPECT_EQ(ReadText(dir.File("doc.pdf")), "old");
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"doc.pdf"});
  EXPECT_STREQ(IESaveInProgressTempName(), "");
}

TEST(SafeSave, ReportsTargetsThatCannotBeMade) {
  TempDir dir;
  fs::create_directory(dir.File("sub"));
  // shown is the name the error message must contain; it differs from target only for a relative
  // name.
  struct Case {
    const char* name;
    std::string target, shown;
  } cases[] = {
      {"missing folder", dir.File("missing/doc.pdf"), dir.File("missing/doc.pdf")},
      {"a folder", dir.File("sub"), dir.File("sub")},
      {"no name", "", ""},
      {"relative name, shown in full", "no-such-folder-velmora/x.pdf",
       (fs::current_path() / "no-such-folder-velmora/x.pdf").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    try {
      IESaveFileSafely(c.target, [&](TIEStream& s) {
        called = true;
        WriteText(s, "x");
      });
      ADD_FAILURE() << "no error";
    } catch (const EIEException& e) {
      // rfind with position 0 tests whether the message starts with this prefix; text after ". "
      // is not checked.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"" + c.shown + "\". ", 0), 0u) << e.what();
    }
    // In each case the failure must come before the writer is called.
    EXPECT_FALSE(called);
  }
  // The failed attempts left nothing behind: only the folder made at the start remains.
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"sub"});
}

TEST(SafeSave, FollowsASymbolicLinkButReplacesADanglingOne) {
  TempDir dir;
  WriteFileBytes(dir.File("real.pdf"), "old", 3);
  ::chmod(dir.File("real.pdf").c_str(), 0600);
  // The file gets mode 0600 before the link is made, so the check after the save shows the file
  // written through the link kept its permissions.
  fs::create_symlink(dir.File("real.pdf"), dir.File("link.pdf"));
  IESaveFileSafely(dir.File("link.pdf"), [](TIEStream& s) { WriteText(s, "new"); });
  EXPECT_TRUE(fs::is_symlink(dir.File("link.pdf")));
  EXPECT_EQ(ReadText(dir.File("real.pdf")), "new");
  EXPECT_EQ(ModeOf(dir.File("real.pdf")) & 07777, 0600u);

  // Following a dangling link could make a file wherever it points.
  fs::create_symlink(dir.File("elsewhere.pdf"), dir.File("dangling.pdf"));
  IESaveFileSafely(dir.File("dangling.pdf"), [](TIEStream& s) { WriteText(s, "new"); });
  // The dangling link is gone and a regular file holds the document in its place, while
  // elsewhere.pdf was never made, as the folder listing below shows.
  EXPECT_FALSE(fs::is_symlink(dir.File("dangling.pdf")));
  EXPECT_EQ(ReadText(dir.File("dangling.pdf")), "new");
  EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"dangling.pdf", "link.pdf", "real.pdf"}));
}

// --- Devices, pipes and the rest ---------------------------------------------------

TEST(SafeSave, WritesIntoAPipeOnlyTheWholeDocument) {
  // Runs once on the pipe and once on a symbolic link to it, since both must be written into and
  // neither replaced.
  for (bool throughLink : {false, true}) {
    SCOPED_TRACE(throughLink ? "through a link" : "the pipe itself");
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0) << std::strerror(errno);
    if (throughLink) fs::create_symlink(dir.File("pipe"), dir.File("link"));
    const std::string target = dir.File(throughLink ? "link" : "pipe");
    // A reader that never blocks, so that the writer need not wait for one.
    const int reader = ::open(dir.File("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    // With O_NONBLOCK the read end opens without waiting for a writer, so this open does not block
    // the test.
    ASSERT_GE(reader, 0);
    char buf[64];
    ssize_t early = 0;
    IESaveFileSafely(target, [&](TIEStream& s) {
      WriteText(s, "%PDF-");
      // Nothing goes out before the document is complete.
      early = ::read(reader, buf, sizeof buf);
      WriteText(s, "whole");
    });
    // A negative result means the non-blocking read found no bytes while the writer was still
    // running.
    EXPECT_LT(early, 0);
    const ssize_t n = ::read(reader, buf, sizeof buf);
    // A failed read gives n = -1, which the max turns into an empty string, so the comparison
    // fails plainly.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "%PDF-whole");

    // A failed save sends nothing at all.
    EXPECT_THROW(IESaveFileSafely(target,
                                  [](TIEStream& s) {
                                    WriteText(s, "%PDF-");
                                    throw EIEException("no room");
                                  }),
                 EIEException);
    // After the failed save, a read gives 0 or -1 but never any byte.
    EXPECT_LT(::read(reader, buf, sizeof buf), 1);
    ::close(reader);
    EXPECT_TRUE(S_ISFIFO(ModeOf(dir.File("pipe"))));
    if (throughLink) {
      EXPECT_TRUE(fs::is_symlink(target));
    }
    // Only the pipe, and the link when there is one, remain: no temporary file was made.
    EXPECT_EQ(FolderNames(dir).size(), throughLink ? 2u : 1u);
    EXPECT_STREQ(IESaveInProgressTempName(), "");
  }
}

TEST(SafeSave, WritesIntoACharacterDeviceWithoutReplacingIt) {
  TempDir dir;
  const std::string node = dir.File("null");
  // Making a device node needs privileges, so without them the test is skipped, not failed.
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
  // Some systems let the node be made but not opened, e.g. on a file system mounted without device
  // access; that case is skipped too.
  const int probe = ::open(node.c_str(), O_WRONLY);
  if (probe < 0) GTEST_SKIP() << "device nodes cannot be opened here: " << std::strerror(errno);
  ::close(probe);
  // 100000 bytes go into the device; the node stays a character device and no other file appears
  // in the folder.
  IESaveFileSafely(node, [](TIEStream& s) { WriteText(s, std::string(100000, 'x')); });
  EXPECT_TRUE(S_ISCHR(ModeOf(node)));
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"null"});
  EXPECT_EQ(IEOutputKind(node), okStream);
}

TEST(SafeSave, NeverWritesASocketOrABlockDevice) {
  TempDir dir;
  TSocket socket(dir.File("sock"));
  ASSERT_TRUE(socket.Ok()) << std::strerror(errno);
  // A block node is made when the process may do so; when it cannot, the block case below is
  // skipped and the folder holds one name fewer.
  const bool block = ::mknod(dir.File("disk").c_str(), S_IFBLK | 0600, makedev(7, 250)) == 0;
  struct Case {
    const char* name;
    std::string target, words;
  } cases[] = {
      {"socket", dir.File("sock"), "a socket"},
      {"block device", dir.File("disk"), "a block device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.words == "a block device" && !block) continue;  // only root makes device nodes
    // Both kinds are classed as okOther, and IEOutputKindWords gives the words the error message
    // uses.
    EXPECT_EQ(IEOutputKind(c.target), okOther);
    EXPECT_EQ(IEOutputKindWords(c.target), c.words);
    bool called = false;
    try {
      IESaveFileSafely(c.target, [&](TIEStream& s) {
        called = true;
        WriteText(s, "x");
      });
      ADD_FAILURE() << "no error";
    } catch (const EIEException& e) {
      // The whole message is compared, so its wording and the quotes around the path must match
      // exactly.
      EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + c.target + "\". It is " + c.words +
                                           ", which is never written.");
    }
    // A refused target never reaches the writer.
    EXPECT_FALSE(called);
  }
  EXPECT_TRUE(S_ISSOCK(ModeOf(dir.File("sock"))));
  if (block) {
    EXPECT_TRUE(S_ISBLK(ModeOf(dir.File("disk"))));
  }
  EXPECT_EQ(FolderNames(dir).size(), block ? 2u : 1u);
}

// a and b hold the same byte, so equal identities cannot come from equal contents.
TEST(SafeSave, FileIdentitiesFollowLinks) {
  TempDir dir;
  WriteFileBytes(dir.File("a"), "a", 1);
  WriteFileBytes(dir.File("b"), "a", 1);
  fs::create_symlink(dir.File("a"), dir.File("soft"));
  fs::create_hard_link(dir.File("a"), dir.File("hard"));
  const TIEFileId a = IEFileId(dir.File("a"));
  EXPECT_TRUE(a.Valid);
  // A symbolic link and a hard link both give the identity of the file they lead to.
  EXPECT_TRUE(IEFileId(dir.File("soft")) == a);
  EXPECT_TRUE(IEFileId(dir.File("hard")) == a);
  EXPECT_FALSE(IEFileId(dir.File("b")) == a);
  EXPECT_FALSE(IEFileId(dir.File("missing")).Valid);
  // Two missing paths give invalid identities, and these never compare equal, even to each other.
  EXPECT_FALSE(IEFileId(dir.File("missing")) == IEFileId(dir.File("gone")));
  EXPECT_EQ(IEOutputKind(dir.File("soft")), okFile);
  EXPECT_EQ(IEOutputKind(dir.File("missing")), okNew);
  // IEOutputKind separates an existing file, a missing one (okNew) and a folder.
  EXPECT_EQ(IEOutputKind(dir.Path().string()), okFolder);
}

}  // namespace
