/*
 * Tests the recursive copy routines (ensure_copy_recursive, ensure_copy and ensure_copy_symlink)
 * by building trees on disk and snapshotting them with TreeSnapshot. Each test builds a source
 * tree and, from the same Node list, an expected tree. It runs the copy and compares the copy's
 * snapshot with the expected one through TreeDifferences, so a failure names each differing path.
 * Calls that need a changed process state run in a child via RunInChild, which hands back the
 * call's result as a status. That state is a file size limit, a system-call filter or an
 * unprivileged user. Every test also checks the exact log text, and bare LogText() calls read away
 * text left by earlier steps.
 */
#include "fileops/recursive_copy.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "test_support.h"

namespace {

using Tree = std::map<std::string, std::string>;

// One object of a tree to build: a directory, a file with its content or
// a symbolic link with its target text.
struct Node {
  // kind picks which of mkdir, WriteFile or symlink Build uses for the node; data is file content
  // for kFile and link target text for kLink.
  enum Kind { kDir, kFile, kLink } kind;
  std::string path;
  // Unused for links, which Link gives 0; for directories it is applied only after every node
  // exists.
  mode_t mode;
  std::string data;
};

// Directories carry empty data, since Build never reads it for them.
Node Dir(const std::string &path, mode_t mode) { return {Node::kDir, path, mode, ""}; }
Node File(const std::string &path, mode_t mode, const std::string &content) {
  return {Node::kFile, path, mode, content};
}
Node Link(const std::string &path, const std::string &target) {
  return {Node::kLink, path, 0, target};
}

// Creates root and the nodes below it. Directory modes are set last,
// deepest first, so that read-only directories can still be filled;
// dirMask is cleared from every directory mode, the root's included.
void Build(const std::string &root, mode_t rootMode, const std::vector<Node> &nodes,
           mode_t dirMask = 0) {
  // The root starts as 0700 so it can be filled whatever rootMode is; its real mode is set last,
  // after all of its contents.
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0) << root;
  for (const Node &node : nodes) {
    // Nodes are created in list order, so each directory must be listed before anything inside it.
    std::string path = root + "/" + node.path;
    switch (node.kind) {
      case Node::kDir:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        break;
      case Node::kFile:
        ASSERT_NO_FATAL_FAILURE(WriteFile(path, node.data, node.mode));
        break;
      case Node::kLink:
        ASSERT_EQ(symlink(node.data.c_str(), path.c_str()), 0) << path;
        break;
    }
  }
  // The reverse walk sets a child directory's mode before its parent's: with shared 0777 then
  // shared/deep 0750, deep is chmodded while shared is still 0700 and writable.
  for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
    if (node->kind != Node::kDir) continue;
    std::string path = root + "/" + node->path;
    // With dirMask 022, 0777 becomes 0755 and 01777 becomes 01755; file modes are never masked
    // here.
    ASSERT_EQ(chmod(path.c_str(), node->mode & ~dirMask), 0) << path;
  }
  // The root gets the same mask, so an expected tree built with kUmask predicts a created root of
  // 0775 as 0755.
  ASSERT_EQ(chmod(root.c_str(), rootMode & ~dirMask), 0) << root;
}

// Bytes that differ from chunk to chunk, so that a chunk written twice,
// left out or put in the wrong place shows.
std::string Bytes(size_t count, unsigned seed) {
  // A fixed seed gives the same bytes on every call, so the source and expected trees built from
  // one Node list match; each file uses its own seed, so swapped chunks differ.
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  // Only the low 8 bits of each 32-bit draw are kept.
  for (char &byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// One line for each path whose description differs between the two
// snapshots, descriptions cut short so that big files keep a failure
// readable. Empty when the snapshots are equal.
std::string TreeDifferences(const Tree &actual, const Tree &expected) {
  // Descriptions longer than 60 characters keep their first 60 followed by "...", and an absent
  // path reads "(missing)".
  auto shortened = [](const Tree &tree, const std::string &path) -> std::string {
    auto found = tree.find(path);
    if (found == tree.end()) return "(missing)";
    return found->second.size() > 60 ? found->second.substr(0, 60) + "..." : found->second;
  };
  std::string differences;
  // The union of both key sets, so paths present on only one side are reported too; only the keys
  // of all are used.
  Tree all = actual;
  all.insert(expected.begin(), expected.end());
  for (const auto &entry : all) {
    auto inActual = actual.find(entry.first);
    auto inExpected = expected.find(entry.first);
    // A path passes only when both snapshots have it with the same description.
    if (inActual != actual.end() && inExpected != expected.end() &&
        inActual->second == inExpected->second)
      continue;
    // Example line: "a/b: got (missing), expected file ...".
    differences += entry.first + ": got " + shortened(actual, entry.first) + ", expected " +
                   shortened(expected, entry.first) + "\n";
  }
  return differences;
}

std::string Upper(std::string text) {
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
  for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

CopySkipList MakeSkipList(const std::string &first, const std::string &second) {
  // Zeroing the whole list first leaves every slot terminated; snprintf also cuts an overlong path
  // to the slot size and still terminates it.
  CopySkipList skip = {};
  snprintf(skip.paths[0], sizeof(skip.paths[0]), "%s", first.c_str());
  snprintf(skip.paths[1], sizeof(skip.paths[1]), "%s", second.c_str());
  return skip;
}

// Directory entry names in the order the directory yields them.
std::vector<std::string> EntryOrder(const std::string &dir) {
  std::vector<std::string> names;
  DIR *stream = opendir(dir.c_str());
  // A directory that cannot be opened yields an empty list.
  if (!stream) return names;
  while (struct dirent *entry = readdir(stream)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  }
  closedir(stream);
  return names;
}

// The error number as decimal text, the form the log lines use after "err: ".
std::string Errno(int error) { return std::to_string(error); }

// Takes group and other write away from modes given at creation.
constexpr mode_t kUmask = 022;

// Runs with a known umask, which the modes of created directories go
// through.
class RecursiveCopyTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The previous umask is kept and restored in TearDown, after the base class's own teardown.
    previousUmask_ = umask(kUmask);
    TempDirTest::SetUp();
    noSkip_ = MakeSkipList("", "");
  }
  void TearDown() override {
    TempDirTest::TearDown();
    umask(previousUmask_);
  }

  CopySkipList noSkip_;

 private:
  mode_t previousUmask_ = 0;
};

// Covers every mode bit class, empty files and directories, sizes that straddle 32768 and its
// multiples, and links that are relative, absolute, dangling or point at directories.
TEST_F(RecursiveCopyTest, CopiesATreeWithContentModesAndLinks) {
  std::string source = Path("src");
  std::vector<Node> nodes = {
      File("top.txt", 0644, "top level\n"),
      File("empty", 0644, ""),
      File("run.sh", 0755, "#!/bin/sh\nexit 0\n"),
      File("private", 0600, "only the owner"),
      File("readonly", 0444, "nobody writes this"),
      File("readexec", 0555, "read and run"),
      File("setuid", 04755, "runs as its owner"),
      Dir("sizes", 0755),
      File("sizes/1", 0644, Bytes(1, 1)),
      File("sizes/32767", 0644, Bytes(32767, 2)),
      File("sizes/32768", 0644, Bytes(32768, 3)),
      File("sizes/32769", 0644, Bytes(32769, 4)),
      File("sizes/65536", 0644, Bytes(65536, 5)),
      File("sizes/100000", 0644, Bytes(100000, 6)),
      Dir("emptydir", 0700),
      Dir("emptyreadonly", 0555),
      Dir("shared", 0777),  // the umask takes group and other write away
      Dir("shared/deep", 0750),
      File("shared/deep/leaf.txt", 0640, "leaf"),
      Dir("sticky", 01777),
      File("sticky/file", 0666, "anyone's"),
      Dir("links", 0755),
      Link("links/relative", "../top.txt"),
      Link("links/absolute", source + "/top.txt"),
      Link("links/dangling", "nowhere/missing"),
      Link("links/todir", "../shared"),
      Link("links/absolutedir", source + "/shared/deep"),
  };
  ASSERT_NO_FATAL_FAILURE(Build(source, 0775, nodes));
  // The expected tree masks only directory modes with kUmask: created directories go through the
  // umask, while copied files keep their whole mode, setuid included.
  ASSERT_NO_FATAL_FAILURE(Build(Path("expected"), 0775, nodes, kUmask));
  // Taken before the copy to show the source is left unchanged, modes included.
  Tree sourceBefore = TreeSnapshot(source);

  EXPECT_EQ(ensure_copy_recursive(source.c_str(), Path("copy").c_str(), &noSkip_), RESULT_OK);

  EXPECT_EQ(TreeDifferences(TreeSnapshot(Path("copy")), TreeSnapshot(Path("expected"))), "");
  // The new root comes from the source's 0775 through umask 022, giving 0755.
  EXPECT_EQ(ModeOf(Path("copy")), S_IFDIR | 0755);
  EXPECT_EQ(TreeDifferences(TreeSnapshot(source), sourceBefore), "");
  EXPECT_EQ(ModeOf(source), S_IFDIR | 0775);
  // A successful copy writes nothing to the log.
  EXPECT_EQ(LogText(), "");
}

TEST_F(RecursiveCopyTest, LinkTargetsAreCopiedUpTo1024Bytes) {
  // Lengths sit on both sides of 1024, with 1500 well past it.
  for (size_t length : {size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{1500}}) {
    SCOPED_TRACE(length);
    std::string target(length, 'x');
    // Letters cycle a to z, so a cut in the wrong place shows in the compared text.
    for (size_t i = 0; i < length; ++i) target[i] = static_cast<char>('a' + i % 26);
    std::string link = Path("link" + std::to_string(length));
    std::string copy = Path("copy" + std::to_string(length));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    // A file copy of a link copies the link.
    EXPECT_EQ(ensure_copy(link.c_str(), copy.c_str()), RESULT_OK);

    // The 2048-byte buffer is larger than any target here, so readlink never cuts the copy's
    // target on this side.
    std::vector<char> copied(2048, '\0');
    ssize_t count = readlink(copy.c_str(), copied.data(), copied.size());
    ASSERT_GE(count, 0);
    // Targets up to kMaxLinkTarget bytes are copied whole; longer ones, such as 1025 and 1500,
    // keep only their first kMaxLinkTarget bytes.
    EXPECT_EQ(std::string(copied.data(), static_cast<size_t>(count)),
              target.substr(0, kMaxLinkTarget));
  }
  EXPECT_EQ(LogText(), "");
}

TEST_F(RecursiveCopyTest, SkipListLeavesOutWholePathsAtAnyDepthInAnyCase) {
  std::string source = Path("src");
  // Paths that only share a prefix or a last name with a skipped path (updated.old, Updates/01,
  // nested/updated) must still be copied.
  std::vector<Node> kept = {
      File("keep.txt", 0644, "kept"),
      File("updated.old", 0644, "shares a prefix only"),
      Dir("Updates", 0755),
      File("Updates/01", 0644, "shares a prefix only"),
      Dir("Updates/1", 0755),
      File("Updates/1/file", 0600, "another update"),
      Dir("nested", 0755),
      File("nested/updated", 0644, "same name in another directory"),
  };
  // The source holds kept plus the two skipped subtrees; the expected tree holds only kept.
  std::vector<Node> all = kept;
  all.push_back(Dir("updated", 0755));
  all.push_back(File("updated/inside", 0644, "staged"));
  all.push_back(Dir("Updates/0", 0755));
  all.push_back(File("Updates/0/pending", 0644, "pending"));
  ASSERT_NO_FATAL_FAILURE(Build(source, 0755, all));
  ASSERT_NO_FATAL_FAILURE(Build(Path("expected"), 0755, kept));

  // Each case names both skipped paths in a different order or letter case; "updates/0" in lower
  // case must still match the source's Updates/0.
  struct Case {
    const char *what;
    std::string first, second;
  } cases[] = {
      {"same case", source + "/updated", source + "/Updates/0"},
      {"slots in the other order", source + "/Updates/0", source + "/updated"},
      {"whole slots in upper case", Upper(source + "/updated"), Upper(source + "/Updates/0")},
      {"slots in lower case", source + "/updated", source + "/updates/0"},
      {"mixed case", source + "/UpDaTeD", source + "/uPDATES/0"},
  };
  int number = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh destination per case, since a second copy into the same one would merge with the
    // first.
    std::string copy = Path("copy" + std::to_string(number++));
    CopySkipList skip = MakeSkipList(c.first, c.second);
    EXPECT_EQ(ensure_copy_recursive(source.c_str(), copy.c_str(), &skip), RESULT_OK);
    EXPECT_EQ(TreeDifferences(TreeSnapshot(copy), TreeSnapshot(Path("expected"))), "");
  }
  EXPECT_EQ(LogText(), "");
}

// With every entry skipped, the destination directory is still made or kept, and left empty.
TEST_F(RecursiveCopyTest, DirectoryWhoseEntriesAreAllSkippedYieldsZero) {
  std::string source = Path("src");
  ASSERT_NO_FATAL_FAILURE(
      Build(source, 0751,
            {Dir("updated", 0755), File("updated/a", 0644, "a"), File("updates", 0644, "b")}));
  // Both entries of the root are in the skip list.
  CopySkipList skip = MakeSkipList(source + "/updated", source + "/updates");
  ASSERT_EQ(mkdir(Path("existing").c_str(), 0700), 0);

  struct Case {
    const char *destination;
    mode_t mode;
  } cases[] = {{"new", 0751}, {"existing", 0700}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.destination);
    std::string destination = Path(c.destination);
    EXPECT_EQ(ensure_copy_recursive(source.c_str(), destination.c_str(), &skip), RESULT_OK);
    EXPECT_EQ(ModeOf(destination), S_IFDIR | c.mode);
    EXPECT_EQ(TreeSnapshot(destination), Tree());
  }
  EXPECT_EQ(LogText(), "");
}

// Source files replace destination files of the same name, content and mode, while
// destination-only files and existing directory modes stay.
TEST_F(RecursiveCopyTest, MergesIntoAnExistingDestination) {
  std::string source = Path("src");
  std::string destination = Path("dest");
  ASSERT_NO_FATAL_FAILURE(Build(source, 0755,
                                {
                                    File("same", 0640, "new"),
                                    File("readonly", 0644, "replaced"),
                                    File("big", 0444, Bytes(40000, 7)),
                                    Dir("sub", 0755),
                                    File("sub/new", 0600, "added"),
                                }));
  // The destination's files are longer or read-only ("same", "big", "readonly"), so the copy must
  // truncate and must overwrite a 0444 file.
  ASSERT_NO_FATAL_FAILURE(Build(destination, 0700,
                                {
                                    File("same", 0600, "old content, longer than the new one"),
                                    File("readonly", 0444, "old"),
                                    File("big", 0644, Bytes(70000, 8)),
                                    File("other", 0644, "stays"),
                                    Dir("sub", 0711),
                                    File("sub/kept", 0644, "stays too"),
                                }));
  ASSERT_NO_FATAL_FAILURE(Build(Path("expected"), 0700,
                                {
                                    File("same", 0640, "new"),
                                    File("readonly", 0644, "replaced"),
                                    File("big", 0444, Bytes(40000, 7)),
                                    File("other", 0644, "stays"),
                                    Dir("sub", 0711),
                                    File("sub/kept", 0644, "stays too"),
                                    File("sub/new", 0600, "added"),
                                }));
  Tree sourceBefore = TreeSnapshot(source);

  // Merging into an existing root still returns RESULT_OK.
  EXPECT_EQ(ensure_copy_recursive(source.c_str(), destination.c_str(), &noSkip_), RESULT_OK);

  EXPECT_EQ(TreeDifferences(TreeSnapshot(destination), TreeSnapshot(Path("expected"))), "");
  // The existing root keeps 0700 rather than taking the source's 0755, and sub keeps 0711.
  EXPECT_EQ(ModeOf(destination), S_IFDIR | 0700);
  EXPECT_EQ(TreeDifferences(TreeSnapshot(source), sourceBefore), "");
  EXPECT_EQ(LogText(), "");
}

TEST_F(RecursiveCopyTest, FailuresAreLoggedWithTheirCodes) {
  ASSERT_NO_FATAL_FAILURE(WriteFile(Path("file"), "a file"));
  ASSERT_NO_FATAL_FAILURE(Build(Path("src"), 0755, {File("a", 0644, "a")}));
  ASSERT_EQ(mkdir(Path("busy").c_str(), 0755), 0);

  // Each case gives a call, its result code, the exact log it must leave and, when not empty, a
  // path the failure must not create.
  struct Case {
    const char *what;
    std::function<int()> call;
    int result;
    std::string log;
    std::string notCreated;
  } cases[] = {
      {"missing source",
       [&] {
         // A missing source fails before any destination directory exists.
         return ensure_copy_recursive(Path("missing").c_str(), Path("out1").c_str(), &noSkip_);
       },
       RESULT_READ_FAILED,
       "ensure_copy_recursive: path doesn't exist: " + Path("missing") +
           ", rv: -1, err: " + Errno(ENOENT) + "\n",
       Path("out1")},
      {"destination directory below a file",
       [&] {
         // mkdir below a regular file fails with ENOTDIR.
         return ensure_copy_recursive(Path("src").c_str(), Path("file/out").c_str(), &noSkip_);
       },
       RESULT_WRITE_FAILED,
       "ensure_copy_recursive: could not create destination directory: " + Path("file/out") +
           ", rv: -1, err: " + Errno(ENOTDIR) + "\n",
       ""},
      {"destination file is a directory",
       [&] { return ensure_copy_recursive(Path("src/a").c_str(), Path("busy").c_str(), &noSkip_); },
       RESULT_WRITE_FAILED,
       "ensure_copy: failed to open the file for writing: " + Path("busy") +
           ", err: " + Errno(EISDIR) + "\n",
       ""},
      {"file copy of a missing source",
       [&] { return ensure_copy(Path("missing").c_str(), Path("out2").c_str()); },
       RESULT_READ_FAILED,
       "ensure_copy: failed to read file status info: " + Path("missing") +
           ", err: " + Errno(ENOENT) + "\n",
       Path("out2")},
      {"link copy of a regular file",
       [&] { return ensure_copy_symlink(Path("src/a").c_str(), Path("out3").c_str()); },
       RESULT_READ_FAILED,
       "ensure_copy_symlink: failed to read the link: " + Path("src/a") +
           ", err: " + Errno(EINVAL) + "\n",
       Path("out3")},
      // Reading this process's memory from address 0 fails with EIO.
      {"read error", [&] { return ensure_copy("/proc/self/mem", Path("out4").c_str()); },
       RESULT_READ_FAILED,
       "ensure_copy: failed to read the file: /proc/self/mem, err: " + Errno(EIO) + "\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(LogText(), c.log);
    // An empty notCreated skips the existence check for that case.
    if (!c.notCreated.empty()) {
      EXPECT_FALSE(Exists(c.notCreated));
    }
  }
  // The failed calls leave the file and directory they ran into as they were.
  EXPECT_EQ(ReadFile(Path("file")), "a file");
  EXPECT_TRUE(S_ISDIR(ModeOf(Path("busy"))));
}

// The staged copy lies deeper than the installation: a name that fits at
// the source may not fit at the destination. Cut, it would name some
// other file of the copy; the copy ends there instead.
TEST_F(RecursiveCopyTest, NameThatWouldBeCutEndsTheCopy) {
  const std::string source = Path("s");
  const std::string destination = Path("destination");
  ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
  // Sized so the source path of the file is exactly 1020 bytes: source.size() + 1 + dirs + 1 + 50
  // = 1020, which gives dirs 1020 - 52 - source.size(). "destination" is 10 bytes longer than "s",
  // so the same file under the destination needs 1030 bytes.
  const std::string dirs = LongRelativePath(source, 1020 - 52 - source.size());
  ASSERT_EQ(mkdir((source + "/" + dirs).c_str(), 0755), 0);
  const std::string file = dirs + "/" + std::string(50, 'f');
  WriteFile(source + "/" + file, "x");
  ASSERT_EQ((source + "/" + file).size(), 1020u);

  EXPECT_EQ(ensure_copy_recursive(source.c_str(), destination.c_str(), &noSkip_),
            RESULT_NAME_TOO_LONG);
  // The log gives the full destination path the copy refused to build.
  EXPECT_EQ(LogText(), "ensure_copy_recursive: path too long: " + destination + "/" + file + "\n");
  // Only directories may exist in the destination: no file, cut or whole, was written.
  for (const auto &entry : TreeSnapshot(destination))
    EXPECT_EQ(entry.second.rfind("dir ", 0), 0u) << entry.first;
}

TEST_F(RecursiveCopyTest, ExistingLinkNameEndsTheCopy) {
  std::string source = Path("src");
  std::vector<Node> nodes;
  // Six links with the same target, so which entry fails depends only on walk order.
  for (int i = 0; i < 6; ++i) nodes.push_back(Link("link" + std::to_string(i), "target"));
  ASSERT_NO_FATAL_FAILURE(Build(source, 0755, nodes));
  // The test takes the copy's walk to follow readdir order, which it reads here first.
  std::vector<std::string> order = EntryOrder(source);
  ASSERT_EQ(order.size(), 6u);
  // The entry in the middle of the walk finds its name taken.
  const std::string blocked = order[3];
  // A regular file already holds the fourth entry's name in the destination.
  ASSERT_NO_FATAL_FAILURE(Build(Path("dest"), 0755, {File(blocked, 0644, "occupied")}));

  // The failed link creation reports RESULT_READ_FAILED.
  EXPECT_EQ(ensure_copy_recursive(source.c_str(), Path("dest").c_str(), &noSkip_),
            RESULT_READ_FAILED);

  EXPECT_EQ(LogText(), "ensure_copy_symlink: failed to create the new link: " + Path("dest/") +
                           blocked + ", target: target err: " + Errno(EEXIST) + "\n");
  // The occupying file keeps its content and mode.
  EXPECT_EQ(ReadFile(Path("dest/" + blocked)), "occupied");
  EXPECT_EQ(ModeOf(Path("dest/" + blocked)), S_IFREG | 0644);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 3) continue;
    SCOPED_TRACE(order[i]);
    // Entries walked before the blocked one were copied, and none after it.
    EXPECT_EQ(Exists(Path("dest/" + order[i])), i < 3) << "copied only before the failure";
  }
}

TEST_F(RecursiveCopyTest, WriteFailuresEndTheCopyWith7) {
  // A file size limit makes writes past 1000 bytes fail with EFBIG. The
  // small file stays in the stream's buffer until the stream is closed;
  // the big one fails while it is copied.
  struct Case {
    const char *what;
    size_t size;
  } cases[] = {{"failure on close", 1500}, {"failure while copying", 100000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string source = Path("source" + std::to_string(c.size));
    std::string destination = Path("copy" + std::to_string(c.size));
    ASSERT_NO_FATAL_FAILURE(WriteFile(source, Bytes(c.size, 9), 0640));
    // Discards log text from building the source.
    LogText();
    int status = RunInChild(
        [&] {
          // Ignoring SIGXFSZ makes a write past the limit return EFBIG instead of ending the
          // child.
          signal(SIGXFSZ, SIG_IGN);
          struct rlimit limit;
          // 100 and 101 mark a limit that could not be read or set, apart from the copy's result
          // codes.
          if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
          limit.rlim_cur = 1000;
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 101;
          return ensure_copy(source.c_str(), destination.c_str());
        },
        false);
    EXPECT_EQ(status, RESULT_WRITE_FAILED);
    EXPECT_EQ(LogText(), "ensure_copy: failed to write the file: " + destination +
                             ", err: " + Errno(EFBIG) + "\n");
    // The failed copy leaves the source's mode as it was.
    EXPECT_EQ(ModeOf(source), S_IFREG | 0640);
  }
}

// The architecture whose system-call numbers the filter below matches.
#if defined(__x86_64__)
#define KERNEL_COPY_FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define KERNEL_COPY_FILTER_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define KERNEL_COPY_FILTER_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__)
#define KERNEL_COPY_FILTER_ARCH AUDIT_ARCH_ARM
#endif

// From here on, every in-kernel copy call of this process returns the
// error number without running; 0 makes it report that it copied nothing.
// False when no such filter can be installed (user-mode emulation refuses
// one) or it does not take effect.
bool RefuseKernelCopy(int error) {
#ifdef KERNEL_COPY_FILTER_ARCH
  // The program loads the architecture and allows any call from another one. Otherwise it loads
  // the call number, and copy_file_range returns the error with the call not run, while every
  // other call is allowed.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KERNEL_COPY_FILTER_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_copy_file_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)error & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The instruction count, 7 here.
  struct sock_fprog program = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
  // no_new_privs must be set before a process without the needed privilege may install a filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return false;
  // Unfiltered, a copy between descriptors that are not open fails with
  // EBADF.
  errno = 0;
  ssize_t rv = copy_file_range(-1, nullptr, -1, nullptr, 1, 0);
  // For error 0 the filtered call returns 0 bytes copied; for any other error it returns -1 with
  // errno set to it, so either outcome proves the filter took effect.
  return error == 0 ? rv == 0 : rv == -1 && errno == error;
#else
  (void)error;
  return false;
#endif
}

// Where the kernel will not copy file data itself, or fails to, the copy
// goes through the buffer and comes out the same: byte for byte, with
// every mode, in any size around the buffer's.
TEST_F(RecursiveCopyTest, CopiesTheSameWhenTheKernelCopyIsRefusedOrMissing) {
  std::string source = Path("src");
  // Sizes straddle 32768 and include one of 200000, so buffered copying runs across many chunks
  // and partial ones.
  std::vector<Node> nodes = {
      File("empty", 0644, ""),
      File("small", 0600, "a few bytes"),
      File("readonly", 0444, Bytes(32767, 11)),
      File("run", 0755, Bytes(32768, 12)),
      File("setuid", 04755, Bytes(32769, 13)),
      Dir("sub", 0750),
      File("sub/big", 0640, Bytes(200000, 14)),
      Link("sub/link", "../small"),
  };
  ASSERT_NO_FATAL_FAILURE(Build(source, 0755, nodes));
  ASSERT_NO_FATAL_FAILURE(Build(Path("expected"), 0755, nodes, kUmask));
  const Tree expected = TreeSnapshot(Path("expected"));

  struct Case {
    const char *what;
    int error;
  } cases[] = {
      {"missing (an old kernel, an emulator)", ENOSYS},
      {"between file systems it cannot copy between", EXDEV},
      {"not supported by the file system", EOPNOTSUPP},
      {"refused as invalid", EINVAL},
      {"copies nothing", 0},
      {"fails outright", EIO},
  };
  // Kept apart from the result codes the copy returns.
  constexpr int kNoFilter = 200;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The error number names the copy, and each case has a different one.
    std::string copy = Path("copy" + std::to_string(c.error));
    int status = RunInChild(
        [&] {
          // Installing the filter inside the child keeps it out of the test process and the later
          // cases.
          if (!RefuseKernelCopy(c.error)) return kNoFilter;
          return ensure_copy_recursive(source.c_str(), copy.c_str(), &noSkip_);
        },
        false);
    // An environment that refuses the filter skips the whole test, remaining cases included.
    if (status == kNoFilter) GTEST_SKIP() << "no system-call filter can be installed here";
    EXPECT_EQ(status, RESULT_OK);
    EXPECT_EQ(TreeDifferences(TreeSnapshot(copy), expected), "");
  }
  EXPECT_EQ(LogText(), "");
}

// Sources that belong to root and that the unprivileged user may not read.
using RecursiveCopyAsNobody = RecursiveCopyTest;

TEST_F(RecursiveCopyAsNobody, UnreadableSourcesFailWithEacces) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_NOBODY_REACHES(dir_);
  ASSERT_NO_FATAL_FAILURE(WriteFile(Path("secret"), "root's", 0000));
  ASSERT_NO_FATAL_FAILURE(Build(Path("closed"), 0700, {File("inside", 0644, "hidden")}));
  // mkdir's mode goes through umask 022, so chmod sets 0777 afterwards.
  ASSERT_EQ(mkdir(Path("existing").c_str(), 0777), 0);
  ASSERT_EQ(chmod(Path("existing").c_str(), 0777), 0);
  std::string eacces = Errno(EACCES);

  struct Case {
    const char *what;
    std::string source, destination;
    std::string log;
  } cases[] = {
      {"unreadable file", Path("secret"), Path("secretcopy"),
       "ensure_copy: failed to open the file for reading: " + Path("secret") + ", err: " + eacces +
           "\n"},
      {"unreadable directory", Path("closed"), Path("closedcopy"),
       "ensure_copy_recursive: path is not a directory: " + Path("closed") +
           ", rv: 0, err: " + eacces + "\n"},
      {"unreadable directory into an existing one", Path("closed"), Path("existing"),
       "ensure_copy_recursive: path is not a directory: " + Path("closed") +
           ", rv: -1, err: " + eacces + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogText();
    int status = RunInChild(
        [&] {
          // The skip list is built inside the child that runs the copy.
          CopySkipList skip = MakeSkipList("", "");
          return ensure_copy_recursive(c.source.c_str(), c.destination.c_str(), &skip);
        },
        true);
    EXPECT_EQ(status, RESULT_READ_FAILED);
    EXPECT_EQ(LogText(), c.log);
  }
  // The unreadable source is left with its mode and content.
  EXPECT_EQ(ModeOf(Path("secret")), S_IFREG | 0000);
  EXPECT_EQ(ReadFile(Path("secret")), "root's");
  // A file that could not be opened for reading gets no copy.
  EXPECT_FALSE(Exists(Path("secretcopy")));
  // The destination directory is made before the source is opened.
  EXPECT_EQ(ModeOf(Path("closedcopy")), S_IFDIR | 0700);
  EXPECT_EQ(TreeSnapshot(Path("closedcopy")), Tree());
  // The existing directory gets no entries and keeps 0777.
  EXPECT_EQ(TreeSnapshot(Path("existing")), Tree());
  EXPECT_EQ(ModeOf(Path("existing")), S_IFDIR | 0777);
}

// A new file in a set-group-ID directory of root's group belongs to that
// group, which the unprivileged user is not in: its set-group-ID bit is
// silently not given, and a copy without the source's whole mode word is
// a failed open for writing.
TEST_F(RecursiveCopyAsNobody, ModeThatCannotBeGivenFailsTheOpenForWriting) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_NOBODY_REACHES(dir_);
  // 02755: the set-group-ID bit plus execute for everyone.
  ASSERT_NO_FATAL_FAILURE(WriteFile(Path("setgid"), "runs as its group", 02755));
  ASSERT_EQ(mkdir(Path("shared").c_str(), 0777), 0);
  // chmod sets the set-group-ID bit that mkdir's mode and the umask would not give.
  ASSERT_EQ(chmod(Path("shared").c_str(), 02777), 0);
  // Root's group, which the unprivileged user is not in.
  ASSERT_EQ(chown(Path("shared").c_str(), 0, 0), 0);
  LogText();

  int status = RunInChild(
      [&] { return ensure_copy(Path("setgid").c_str(), Path("shared/copy").c_str()); }, true);

  EXPECT_EQ(status, RESULT_WRITE_FAILED);
  // The open for writing fails with EPERM and RESULT_WRITE_FAILED, not a silent copy without the
  // bit.
  EXPECT_EQ(LogText(), "ensure_copy: failed to open the file for writing: " + Path("shared/copy") +
                           ", err: " + Errno(EPERM) + "\n");
}

}  // namespace
