/*
 * Tests the fileops file helpers, each test in its own temporary directory: making parent
 * directories, adding owner-write, opening and creating files with an exact mode word, removing
 * single entries and whole trees, and renaming. A test lays out files, folders and links, calls
 * one helper, then checks the result, the modes through ModeOf and the exact text logged through
 * LogText. A race is staged in a helper program run under a preloaded swap shim. Permission
 * failures are run through RunInChild, only when the test runs as root, against a directory owned
 * by root.
 */
#include "fileops/file_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "test_support.h"

namespace {

using FileHelpersTest = TempDirTest;

// The umask can only be read by setting it, so it is set to 0 and put straight back. Example: with
// umask 022, 0777 gives 0755.
mode_t CreationMode(mode_t mode) {
  mode_t mask = umask(0);
  umask(mask);
  return mode & ~mask;
}

// ---- ensure_parent_dir ----

TEST_F(FileHelpersTest, EnsureParentDirMakesEveryParentButNeverTheLastComponent) {
  // The cases share one directory and run in order; the third relies on the folders the second
  // made.
  struct Case {
    const char *path;
    std::vector<const char *> made;
  } cases[] = {
      {"name", {}},
      {"a/b/c", {"a", "a/b"}},
      {"a/b/d/e", {"a/b/d"}},  // a and a/b exist from the case before
  };
  // The working directory is changed so the relative paths resolve inside dir_, and restored
  // afterwards; getcwd with a null buffer allocates, hence the free below.
  char *original = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const Case &c : cases) {
    // ensure_parent_dir takes a writable buffer; the check after the call requires its text to be
    // exactly as before.
    std::vector<char> path = WritableCopy(c.path);
    EXPECT_EQ(ensure_parent_dir(path.data()), RESULT_OK) << c.path;
    EXPECT_STREQ(path.data(), c.path) << "the path must be restored";
    for (const char *made : c.made) {
      // Each parent made gets kNewDirectoryMode as the umask leaves it.
      EXPECT_EQ(ModeOf(Path(made)), S_IFDIR | CreationMode(kNewDirectoryMode)) << made;
    }
    // The last component is never created.
    EXPECT_FALSE(Exists(Path(c.path))) << c.path;
  }
  ASSERT_EQ(chdir(original), 0);
  free(original);
  // Success logs nothing.
  EXPECT_EQ(LogText(), "");
}

TEST_F(FileHelpersTest, EnsureParentDirHandlesAbsolutePaths) {
  std::vector<char> path = WritableCopy(Path("x/y/file"));
  EXPECT_EQ(ensure_parent_dir(path.data()), RESULT_OK);
  EXPECT_TRUE(S_ISDIR(ModeOf(Path("x/y"))));
  EXPECT_STREQ(path.data(), Path("x/y/file").c_str());
}

TEST_F(FileHelpersTest, EnsureParentDirFailsBelowARegularFile) {
  // "a" is a regular file, so making "a/b" fails with ENOTDIR, and the log names that folder.
  WriteFile(Path("a"), "not a directory");
  std::vector<char> path = WritableCopy(Path("a/b/c"));
  EXPECT_EQ(ensure_parent_dir(path.data()), RESULT_WRITE_FAILED);
  EXPECT_STREQ(path.data(), Path("a/b/c").c_str());
  EXPECT_EQ(LogText(), "ensure_parent_dir: failed to create directory: " + Path("a/b") +
                           ", err: " + std::to_string(ENOTDIR) + "\n");
}

// ---- make_owner_writable, open_with_mode and create_with_mode ----

TEST_F(FileHelpersTest, MakeOwnerWritableAddsOnlyTheOwnerWriteBit) {
  struct Case {
    mode_t before, after;
  } cases[] = {{0444, 0644}, {0400, 0600}, {0755, 0755}, {0000, 0200}};
  for (const Case &c : cases) {
    WriteFile(Path("f"), "x", c.before);
    make_owner_writable(Path("f").c_str());
    EXPECT_EQ(ModeOf(Path("f")), S_IFREG | c.after) << std::oct << c.before;
  }
  // A missing path neither fails loudly nor creates a file.
  make_owner_writable(Path("missing").c_str());  // nothing to do, no crash
  EXPECT_FALSE(Exists(Path("missing")));
}

// A link is never followed: what it points to keeps its mode.
TEST_F(FileHelpersTest, MakeOwnerWritableLeavesWhatALinkPointsTo) {
  WriteFile(Path("target"), "x", 0444);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0555), 0);
  ASSERT_EQ(symlink(Path("target").c_str(), Path("filelink").c_str()), 0);
  ASSERT_EQ(symlink(Path("dir").c_str(), Path("dirlink").c_str()), 0);
  make_owner_writable(Path("filelink").c_str());
  make_owner_writable(Path("dirlink").c_str());
  EXPECT_EQ(ModeOf(Path("target")), S_IFREG | 0444);
  EXPECT_EQ(ModeOf(Path("dir")), S_IFDIR | 0555);
  // A directory itself is made writable like a file.
  make_owner_writable(Path("dir").c_str());
  // 0555 plus owner-write gives 0755.
  EXPECT_EQ(ModeOf(Path("dir")), S_IFDIR | 0755);
}

// A write or append open ends with the file holding exactly modeWord, setuid bit included, and a
// read-only file is opened anyway. A word whose type bits are not S_IFREG refuses the open.
TEST_F(FileHelpersTest, OpenWithModeForWritingForcesAndChecksTheModeWord) {
  struct Case {
    const char *openMode;
    mode_t existingMode;  // 0: the file does not exist yet
    mode_t modeWord;
    bool opens;
  } cases[] = {
      {"wb", 0, S_IFREG | 0640, true},
      {"wb+", 0644, S_IFREG | 0751, true},
      {"w", 0444, S_IFREG | 0600, true},  // read-only file made writable first
      {"r+", 0444, S_IFREG | 0604, true},
      {"rb+", 0444, S_IFREG | 0604, true},
      {"ab", 0600, S_IFREG | 04755, true},
      {"wb+", 0, S_IFDIR | 0755, false},  // a directory's word never fits a file
      {"wb", 0644, S_IFLNK | 0777, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.openMode << " " << std::oct << c.modeWord);
    // Each case starts with no file; an existingMode of 0 leaves it absent.
    unlink(Path("f").c_str());
    if (c.existingMode) WriteFile(Path("f"), "old", c.existingMode);
    FILE *file = open_with_mode(Path("f").c_str(), c.openMode, c.modeWord);
    EXPECT_EQ(file != nullptr, c.opens);
    if (file) {
      fclose(file);
      // The whole word, type bits included, must match once the file is closed.
      EXPECT_EQ(ModeOf(Path("f")), c.modeWord);
    }
  }
}

// A read-only open reads a file, perhaps of the live installation, and
// must leave it exactly as it was: no mode change, not even owner-write.
TEST_F(FileHelpersTest, OpenWithModeForReadingLeavesTheFileAlone) {
  for (const char *openMode : {"r", "rb"}) {
    WriteFile(Path("f"), "content", 0444);
    // The mode word is ignored when reading.
    FILE *file = open_with_mode(Path("f").c_str(), openMode, S_IFREG | 0600);
    ASSERT_NE(file, nullptr) << openMode;
    char text[8] = {};
    EXPECT_EQ(fread(text, 1, 7, file), 7u);
    EXPECT_STREQ(text, "content");
    fclose(file);
    EXPECT_EQ(ModeOf(Path("f")), S_IFREG | 0444) << openMode;
  }
  // A missing file is not created by a read-only open.
  EXPECT_EQ(open_with_mode(Path("missing").c_str(), "rb", S_IFREG | 0644), nullptr);
}

// A new file gets exactly the mode word, whatever the umask, setuid bit
// included; a word that is not a regular file's never fits.
TEST_F(FileHelpersTest, CreateWithModeForcesAndChecksTheModeWord) {
  struct Case {
    mode_t modeWord;
    bool opens;
  } cases[] = {
      {S_IFREG | 0640, true}, {S_IFREG | 0777, true},  {S_IFREG | 04755, true},
      {S_IFREG | 0000, true}, {S_IFDIR | 0755, false}, {S_IFLNK | 0777, false},
  };
  // Under umask 077 a plain create would give 0777 as 0700, so the 0777 and 04755 cases show the
  // word is forced past the umask; the old umask is restored at the end.
  mode_t umaskBefore = umask(077);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.modeWord);
    unlink(Path("f").c_str());
    // Cleared so the EPERM check below can only come from this call.
    errno = 0;
    FILE *file = create_with_mode(Path("f").c_str(), c.modeWord);
    EXPECT_EQ(file != nullptr, c.opens);
    if (!file) {
      // A refusal says why and leaves no file behind.
      EXPECT_EQ(errno, EPERM);
      EXPECT_FALSE(Exists(Path("f")));
      continue;
    }
    // Open for reading and writing.
    EXPECT_EQ(fputs("written", file), 1);
    // Reading back through the same stream after rewind shows it was opened for both reading and
    // writing.
    rewind(file);
    char text[8] = {};
    EXPECT_EQ(fread(text, 1, 7, file), 7u);
    EXPECT_STREQ(text, "written");
    fclose(file);
    EXPECT_EQ(ModeOf(Path("f")), c.modeWord);
  }
  umask(umaskBefore);
}

// Only a free name is taken: a file or a link at it (to a file, to
// nowhere) fails with EEXIST and stays as it was, and so does what the
// link points to.
TEST_F(FileHelpersTest, CreateWithModeNeverOpensWhatStandsAtTheName) {
  WriteFile(Path("victim"), "the victim's own", 0600);
  WriteFile(Path("file"), "old", 0444);
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  // A regular file, a link to an existing file and a dangling link each count as taken.
  for (const char *taken : {"file", "link", "dangling"}) {
    SCOPED_TRACE(taken);
    errno = 0;
    EXPECT_EQ(create_with_mode(Path(taken).c_str(), S_IFREG | 0644), nullptr);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(ReadFile(Path("file")), "old");
  EXPECT_EQ(ModeOf(Path("file")), S_IFREG | 0444);
  EXPECT_EQ(ReadFile(Path("victim")), "the victim's own");
  EXPECT_EQ(ModeOf(Path("victim")), S_IFREG | 0600);
  EXPECT_TRUE(S_ISLNK(ModeOf(Path("link"))));
  // The dangling link was not followed to create its target.
  EXPECT_FALSE(Exists(Path("nowhere")));
}

// ---- ensure_remove ----

TEST_F(FileHelpersTest, EnsureRemoveRemovesFilesLinksAndEmptyDirectories) {
  WriteFile(Path("file"), "x");
  WriteFile(Path("readonly"), "x", 0444);
  WriteFile(Path("target"), "kept", 0444);
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(mkdir(Path("empty").c_str(), 0555), 0);
  // Covers a read-only file, both kinds of link and an empty 0555 folder.
  for (const char *name : {"file", "readonly", "link", "dangling", "empty"}) {
    EXPECT_EQ(ensure_remove(Path(name).c_str()), 0) << name;
    EXPECT_FALSE(Exists(Path(name))) << name;
  }
  EXPECT_EQ(ReadFile(Path("target")), "kept");
  // Removing a link leaves what it points to exactly as it was.
  EXPECT_EQ(ModeOf(Path("target")), S_IFREG | 0444);
  EXPECT_EQ(LogText(), "");
}

TEST_F(FileHelpersTest, EnsureRemoveFailureIsLoggedWithResultAndErrno) {
  ASSERT_EQ(mkdir(Path("full").c_str(), 0755), 0);
  WriteFile(Path("full/child"), "x");
  // A non-empty folder fails with ENOTEMPTY and a missing path with ENOENT; each failure logs one
  // line with rv and err, in call order.
  EXPECT_EQ(ensure_remove(Path("full").c_str()), -1);
  EXPECT_EQ(ensure_remove(Path("missing").c_str()), -1);
  EXPECT_EQ(LogText(), "ensure_remove: failed to remove file: " + Path("full") +
                           ", rv: -1, err: " + std::to_string(ENOTEMPTY) + "\n" +
                           "ensure_remove: failed to remove file: " + Path("missing") +
                           ", rv: -1, err: " + std::to_string(ENOENT) + "\n");
}

// ---- ensure_remove_recursive ----

TEST_F(FileHelpersTest, EnsureRemoveRecursiveRemovesATreeButNotWhatLinksPointTo) {
  ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
  WriteFile(Path("outside/kept"), "kept");
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("tree/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("tree/sub/deeper").c_str(), 0755), 0);
  WriteFile(Path("tree/a"), "a");
  WriteFile(Path("tree/sub/readonly"), "r", 0444);
  WriteFile(Path("tree/sub/deeper/z"), "z");
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/sub/dirlink").c_str()), 0);
  // The tree holds nested folders, a read-only file, and links to a folder and a file outside it.
  ASSERT_EQ(symlink(Path("outside/kept").c_str(), Path("tree/filelink").c_str()), 0);

  EXPECT_EQ(ensure_remove_recursive(Path("tree").c_str()), 0);
  EXPECT_FALSE(Exists(Path("tree")));
  // The links were removed, not followed: the outside file survives.
  EXPECT_EQ(ReadFile(Path("outside/kept")), "kept");
  EXPECT_EQ(LogText(), "");
}

TEST_F(FileHelpersTest, EnsureRemoveRecursiveOfALinkOrFileRemovesJustThat) {
  ASSERT_EQ(mkdir(Path("target").c_str(), 0755), 0);
  WriteFile(Path("target/kept"), "kept");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  WriteFile(Path("file"), "x");
  // A link to a folder is removed as a link; the folder it points to stays whole.
  EXPECT_EQ(ensure_remove_recursive(Path("link").c_str()), 0);
  EXPECT_EQ(ensure_remove_recursive(Path("file").c_str()), 0);
  EXPECT_FALSE(Exists(Path("link")));
  EXPECT_FALSE(Exists(Path("file")));
  EXPECT_EQ(ReadFile(Path("target/kept")), "kept");
}

TEST_F(FileHelpersTest, EnsureRemoveRecursiveOfAMissingPathFailsSilently) {
  // A missing path returns -1 but, unlike ensure_remove, logs nothing.
  EXPECT_EQ(ensure_remove_recursive(Path("missing").c_str()), -1);
  EXPECT_EQ(LogText(), "");
}

// A directory that is swapped for a link to another directory right after
// the removal has looked at it (here by a preloaded library, in life by a
// rival process) must not lead the removal into the other directory: the
// removal stops there, and what the link points to stays whole.
TEST_F(FileHelpersTest, EnsureRemoveRecursiveNeverFollowsADirectorySwappedForALink) {
  struct Case {
    const char *swapped;  // the directory swapped for a link
  } cases[] = {{"tree"}, {"tree/sub"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.swapped);
    // Clears the previous case's tree and outside folder.
    ASSERT_EQ(system(("rm -rf '" + Path("tree") + "' '" + Path("outside") + "'").c_str()), 0);
    ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("outside/inner").c_str(), 0755), 0);
    WriteFile(Path("outside/kept"), "kept", 0444);
    WriteFile(Path("outside/inner/deep"), "deep");
    ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("tree/sub").c_str(), 0755), 0);
    WriteFile(Path("tree/sub/file"), "x");
    // Taken before the run so any change to the outside folder shows.
    const auto outside = TreeSnapshot(Path("outside"));

    // SWAP_PATH is the folder the shim replaces with a link and SWAP_TARGET is where that link
    // points.
    std::vector<std::string> environment = {
        "LD_PRELOAD=" SWAP_SHIM, "SWAP_PATH=" + Path(c.swapped), "SWAP_TARGET=" + Path("outside"),
        // The shim comes before the sanitizer runtime in the search order.
        "ASAN_OPTIONS=" + AsanOptionsWithPreload()};
    // The helper must exit with 1; its standard error goes into the failure message.
    EXPECT_EQ(
        RunProgram(REMOVE_RECURSIVE_HELPER, {Path("tree"), dir_}, environment, Path("stderr.txt")),
        1)
        << ReadFile(Path("stderr.txt"));
    // Without the swap the checks below would prove nothing.
    ASSERT_TRUE(S_ISLNK(ModeOf(Path(c.swapped)))) << "the shim did not swap";
    EXPECT_EQ(TreeSnapshot(Path("outside")), outside);
    EXPECT_EQ(ModeOf(Path("outside")), S_IFDIR | 0755);
    // Exactly one line: ENOTDIR for the swapped path, with nothing logged for anything below the
    // link.
    EXPECT_EQ(ReadFile(Path("helper.log")),
              "ensure_remove_recursive: path is not a directory: " + Path(c.swapped) +
                  ", rv: -1, err: " + std::to_string(ENOTDIR) + "\n");
  }
}

// ---- rename_file ----

TEST_F(FileHelpersTest, RenameFileMovesFilesIntoNewDirectoriesAndOverExistingFiles) {
  WriteFile(Path("new"), "new content", 0640);
  std::vector<char> destination = WritableCopy(Path("a/b/dest"));
  // The missing parents a/b are made first, and the file keeps its own 0640 mode.
  EXPECT_EQ(rename_file(Path("new").c_str(), destination.data(), false), RESULT_OK);
  EXPECT_STREQ(destination.data(), Path("a/b/dest").c_str());
  EXPECT_EQ(ReadFile(Path("a/b/dest")), "new content");
  EXPECT_EQ(ModeOf(Path("a/b/dest")), S_IFREG | 0640);

  WriteFile(Path("newer"), "newer content");
  WriteFile(Path("readonly"), "old", 0444);
  std::vector<char> over = WritableCopy(Path("readonly"));
  // A read-only destination is replaced, and the source name disappears.
  EXPECT_EQ(rename_file(Path("newer").c_str(), over.data(), true), RESULT_OK);
  EXPECT_EQ(ReadFile(Path("readonly")), "newer content");
  EXPECT_FALSE(Exists(Path("newer")));
  EXPECT_EQ(LogText(), "");
}

// Without the flag any kind of object is renamed; with it only regular
// files and directories. Non-files are announced in the log either way.
TEST_F(FileHelpersTest, RenameFileKindsOfSourceWithAndWithoutTheDirectoryFlag) {
  // Only the named pipe with allowDirectory set is refused; a folder is renamed with or without
  // the flag.
  struct Case {
    bool directory;  // else a named pipe
    bool allowDirectory;
    int result;
  } cases[] = {{true, false, RESULT_OK},
               {true, true, RESULT_OK},
               {false, false, RESULT_OK},
               {false, true, RESULT_UNEXPECTED_FILE}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "directory " << c.directory << " flag " << c.allowDirectory);
    ASSERT_EQ(system(("rm -rf '" + Path("src") + "' '" + Path("dst") + "'").c_str()), 0);
    if (c.directory)
      ASSERT_EQ(mkdir(Path("src").c_str(), 0755), 0);
    else
      ASSERT_EQ(mkfifo(Path("src").c_str(), 0644), 0);
    std::vector<char> destination = WritableCopy(Path("dst"));
    EXPECT_EQ(rename_file(Path("src").c_str(), destination.data(), c.allowDirectory), c.result);
    std::string log = LogText();
    if (c.result == RESULT_OK) {
      EXPECT_FALSE(Exists(Path("src")));
      EXPECT_TRUE(Exists(Path("dst")));
      // Every accepted rename here logs this same line, the pipe included.
      EXPECT_EQ(log, "rename_file: proceeding to rename the directory\n");
    } else {
      EXPECT_TRUE(Exists(Path("src")));
      EXPECT_FALSE(Exists(Path("dst")));
      std::string expected =
          "rename_file: path present, but not a file: " + Path("src") + ", err: ";
      // Only the prefix is compared, since the errno after "err: " is not fixed.
      EXPECT_EQ(log.compare(0, expected.size(), expected), 0) << log;
    }
  }
}

TEST_F(FileHelpersTest, RenameFileFailures) {
  ASSERT_EQ(mkdir(Path("full").c_str(), 0755), 0);
  WriteFile(Path("full/child"), "x");
  WriteFile(Path("file"), "x");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  WriteFile(Path("blocker"), "x");

  struct Case {
    std::string source, destination;
    int result;
    std::string log;
  } cases[] = {
      {Path("missing"), Path("dst"), RESULT_READ_FAILED,
       "rename_file: failed to read file status info: " + Path("missing") +
           ", err: " + std::to_string(ENOENT) + "\n"},
      {Path("file"), Path("full"), RESULT_WRITE_FAILED,
       "ensure_remove: failed to remove file: " + Path("full") +
           ", rv: -1, err: " + std::to_string(ENOTEMPTY) + "\n" +
           "rename_file: destination file exists and could not be removed: " + Path("full") + "\n"},
      // A directory cannot be moved into itself.
      {Path("dir"), Path("dir/sub/moved"), RESULT_WRITE_FAILED,
       "rename_file: proceeding to rename the directory\n"
       "rename_file: failed to rename file - src: " +
           Path("dir") + ", dst:" + Path("dir/sub/moved") + ", err: " + std::to_string(EINVAL) +
           "\n"},
      // The parent directory cannot be made: its code is passed up.
      {Path("file"), Path("blocker/sub/dst"), RESULT_WRITE_FAILED,
       "ensure_parent_dir: failed to create directory: " + Path("blocker/sub") +
           ", err: " + std::to_string(ENOTDIR) + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    std::vector<char> destination = WritableCopy(c.destination);
    EXPECT_EQ(rename_file(c.source.c_str(), destination.data(), false), c.result);
    // The destination buffer comes back unchanged in every case, even a failing one.
    EXPECT_STREQ(destination.data(), c.destination.c_str());
    EXPECT_EQ(LogText(), c.log);
  }
  // No failed rename harmed its source or the destination's contents.
  EXPECT_EQ(ReadFile(Path("file")), "x");
  EXPECT_EQ(ReadFile(Path("full/child")), "x");
}

// ---- permission failures, as an unprivileged user ----

// The directory "locked" belongs to root with mode 0755: the unprivileged
// user can read it but neither add nor remove entries in it.
class FileHelpersAsNobody : public TempDirTest {
 protected:
  // Only root can build this world: "locked/file" is root's, and "locked/emptydir" is nobody's own
  // 0777 folder inside root's 0755 folder.
  void SetUp() override {
    TempDirTest::SetUp();
    // Without root the setup is skipped, and the test skips too.
    if (geteuid() != 0) return;
    ASSERT_EQ(mkdir(Path("locked").c_str(), 0755), 0);
    WriteFile(Path("locked/file"), "root's");
    ASSERT_EQ(mkdir(Path("locked/emptydir").c_str(), 0777), 0);
    ASSERT_EQ(chown(Path("locked/emptydir").c_str(), kNobodyUid, kNobodyGid), 0);
  }
};

TEST_F(FileHelpersAsNobody, PermissionFailuresAreLoggedWithTheirErrno) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_NOBODY_REACHES(dir_);
  // 0300 lets the owner write and search but not read, so nobody cannot list it: EACCES.
  ASSERT_EQ(mkdir(Path("mine").c_str(), 0300), 0);  // writable, not readable
  ASSERT_EQ(chown(Path("mine").c_str(), kNobodyUid, kNobodyGid), 0);
  std::string eacces = std::to_string(EACCES);

  struct Case {
    const char *what;
    std::function<int()> call;
    int result;
    std::string log;
  } cases[] = {
      {"ensure_parent_dir",
       [&] {
         std::vector<char> path = WritableCopy(Path("locked/sub/file"));
         return ensure_parent_dir(path.data());
       },
       RESULT_WRITE_FAILED,
       "ensure_parent_dir: failed to create directory: " + Path("locked/sub") + ", err: " + eacces +
           "\n"},
      {"ensure_remove", [&] { return ensure_remove(Path("locked/file").c_str()); }, -1,
       "ensure_remove: failed to remove file: " + Path("locked/file") + ", rv: -1, err: " + eacces +
           "\n"},
      {"ensure_remove_recursive, unreadable directory",
       [&] { return ensure_remove_recursive(Path("mine").c_str()); }, -1,
       "ensure_remove_recursive: path is not a directory: " + Path("mine") +
           ", rv: -1, err: " + eacces + "\n"},
      {"ensure_remove_recursive, directory not removable",
       [&] { return ensure_remove_recursive(Path("locked/emptydir").c_str()); }, -1,
       "ensure_remove_recursive: path is not a directory: " + Path("locked/emptydir") +
           ", rv: -1, err: " + eacces + "\n"},
      {"rename_file",
       [&] {
         std::vector<char> destination = WritableCopy(Path("moved"));
         return rename_file(Path("locked/file").c_str(), destination.data(), false);
       },
       RESULT_WRITE_FAILED,
       "rename_file: failed to rename file - src: " + Path("locked/file") +
           ", dst:" + Path("moved") + ", err: " + eacces + "\n"},
      {"open_with_mode cannot set the mode of another's file",
       [&] {
         FILE *file = open_with_mode(Path("locked/file").c_str(), "rb+", S_IFREG | 0644);
         if (file) fclose(file);
         // 0 when opened, 1 when refused; nobody cannot change the mode of root's file, so the
         // open fails and logs nothing.
         return file ? 0 : 1;
       },
       1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An exit status keeps only the low eight bits, so an expected result of -1 is compared as
    // 255.
    EXPECT_EQ(RunInChild(c.call, true), c.result & 0xff);
    EXPECT_EQ(LogText(), c.log);
  }
  // Whatever nobody tried, root's file keeps its content and mode and the empty folder stays.
  EXPECT_EQ(ReadFile(Path("locked/file")), "root's");
  EXPECT_EQ(ModeOf(Path("locked/file")), S_IFREG | 0644);
  EXPECT_TRUE(Exists(Path("locked/emptydir")));
}

}  // namespace
