/*
 * Tests the patch and patch-if manifest actions and the CRC-32 routine they rely on. A fixture
 * gives each test its own directory, which serves as the apply-to directory and the working
 * directory. It builds an archive of patch items and drives each action through ParseLine, then
 * Prepare, Execute and Finish in that order. The tests expect Prepare to store each item as a
 * numbered file under "updating". They expect Execute to check the installed file's size and CRC,
 * keep it as a ".koru-backup" and write the patched result. Finish must then drop the backup or
 * put it back, depending on the status passed. Small helpers read inodes, link targets and
 * descriptor counts, and lower the file-size limit, so that side effects on disk can be checked.
 */
#include "actions/patch_action.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "actions/run_context.h"
#include "archive/archive_reader.h"
#include "archive/crc32.h"
#include "archive_builder.h"
#include "base/result_codes.h"
#include "patch_builder.h"
#include "test_support.h"

namespace {

// The same bytes on every run.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // Each byte keeps the low eight bits of one 32-bit output of the seeded generator, so callers
  // pass a distinct seed (often the size) to make neighbouring cases differ.
  for (char &byte : bytes) byte = (char)(generator() & 0xff);
  return bytes;
}

// The inode of the path itself (links not followed), or 0 when missing.
ino_t InodeOf(const std::string &path) {
  struct stat st;
  // Tests compare these numbers before and after an action: an unchanged inode means the same file
  // was kept or renamed back, while a new one means a fresh file was written in its place.
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// readlink neither terminates the buffer nor reports a cut, so the string is built from the
// returned length; an error or empty result gives an empty string.
std::string LinkTarget(const std::string &path) {
  char target[1024];
  ssize_t length = readlink(path.c_str(), target, sizeof(target));
  return length > 0 ? std::string(target, (size_t)length) : std::string();
}

// Lowers the process's file-size limit for its lifetime, with the signal
// that exceeding it raises ignored, so that writes past the limit fail
// with an error instead; both are put back afterwards.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit drops, so a write past the limit fails with EFBIG instead
  // of ending the test process. Only the soft limit is lowered, which lets the destructor raise it
  // back.
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &previous_), 0);
    struct rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  // Being scoped, the limit covers only the block that holds the object; the limit is restored
  // before the old handler.
  ~FileSizeLimit() {
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &previous_), 0);
    signal(SIGXFSZ, previousHandler_);
  }

 private:
  // Zero-initialised so the destructor has a defined value to restore even if getrlimit failed.
  struct rlimit previous_ = {};
  sighandler_t previousHandler_;
};

// Counts every entry of /proc/self/fd, including "." and ".." and the descriptor opendir itself
// holds, so a count only means something next to another taken the same way; -1 when the directory
// cannot be opened.
int OpenDescriptorCount() {
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

// ---- ComputeCrc32 ----

TEST(ComputeCrc32Test, MatchesTheCheckValueAndTheBitwiseReference) {
  // No terminator in the array, so sizeof gives nine bytes.
  const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(ComputeCrc32(digits, sizeof(digits)), 0xFC891918u);
  // An empty input must give 0, as the reference does: all ones at the start, inverted back at the
  // end.
  EXPECT_EQ(ComputeCrc32(nullptr, 0), 0u);
  // Sizes around whole steps of eight bytes, from an odd address too.
  for (size_t size : {1u, 7u, 8u, 9u, 16u, 255u, 4096u, 100003u}) {
    // One spare byte is made so that substr(1) still holds exactly size bytes, letting the second
    // check run the same length from an address one past the start.
    std::string bytes = RandomBytes(size + 1, (uint32_t)size);
    const unsigned char *data = (const unsigned char *)bytes.data();
    EXPECT_EQ(ComputeCrc32(data, size), ReferenceCrc32(bytes.substr(0, size))) << size;
    EXPECT_EQ(ComputeCrc32(data + 1, size), ReferenceCrc32(bytes.substr(1))) << size << " at 1";
  }
}

// Each test works in its own directory, which is also the apply-to
// directory (with its "updating" subdirectory) and the working directory
// that relative target paths are resolved against.
class PatchActionTest : public TempDirTest {
 protected:
  // The directory is saved before chdir so TearDown can return. applyToDir is filled with
  // snprintf, which cannot overrun the buffer. "updating" is created because Prepare stores patch
  // files there.
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_NE(getcwd(savedCwd_, sizeof(savedCwd_)), nullptr);
    snprintf(context_.applyToDir, sizeof(context_.applyToDir), "%s", dir_.c_str());
    ASSERT_EQ(mkdir(Path("updating").c_str(), 0755), 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Closes whatever UseArchive opened before the base class tears the directory down.
    context_.archive.Close();
    // Empty means SetUp stopped before getcwd succeeded, so there is nowhere to return to.
    if (savedCwd_[0] != '\0') {
      EXPECT_EQ(chdir(savedCwd_), 0);
    }
    TempDirTest::TearDown();
  }

  // Loops call this once per case; each call writes over update.qar and opens it again, so every
  // action sees only that case's items.
  void UseArchive(const std::vector<StoredItem> &items) {
    ASSERT_TRUE(WriteBytes(Path("update.qar"), BuildArchive(items)));
    ASSERT_EQ(context_.archive.Open(Path("update.qar").c_str()), RESULT_OK);
  }

  // Arguments of a manifest line, kept for the whole test because the
  // actions point into them.
  char *Line(const std::string &text) {
    // List nodes never move, so pointers handed out earlier stay valid as lines are added. The
    // pointer is writable because ParseLine takes a char *.
    lines_.push_back(text);
    return &lines_.back()[0];
  }

  std::unique_ptr<PatchAction> Patch(const std::string &item, const std::string &target) {
    auto action = std::make_unique<PatchAction>(&context_);
    // Each argument is wrapped in double quotes and separated by one space. A parse failure is
    // reported, but the action is still returned.
    EXPECT_EQ(action->ParseLine(Line("\"" + item + "\" \"" + target + "\"")), RESULT_OK);
    return action;
  }

  std::unique_ptr<PatchIfAction> PatchIf(const std::string &condition, const std::string &item,
                                         const std::string &target) {
    // The condition path comes first, then the item and the target, as patch-if expects.
    auto action = std::make_unique<PatchIfAction>(&context_);
    EXPECT_EQ(action->ParseLine(Line("\"" + condition + "\" \"" + item + "\" \"" + target + "\"")),
              RESULT_OK);
    return action;
  }

  // For example, 2 gives "<dir>/updating/2.patch", where Prepare is expected to put the third
  // prepared item.
  std::string PatchFilePath(int number) {
    return Path("updating/" + std::to_string(number) + ".patch");
  }

  // The run the actions belong to; its apply-to directory is the test's.
  RunContext context_;

 private:
  char savedCwd_[4096] = "";
  std::list<std::string> lines_;
};

// ---- ParseLine ----

TEST_F(PatchActionTest, ParseLineTakesItemNameAndPath) {
  // When result is not RESULT_OK, the null condition, item and target are never read; log is the
  // full text expected from the parse.
  struct Case {
    bool conditional;  // patch-if
    const char *arguments;
    int result;
    const char *condition;
    const char *item;
    const char *target;
    const char *log;
  } cases[] = {
      {false, "\"item\" \"dir/file\"", RESULT_OK, nullptr, "item", "dir/file", ""},
      // The item name is an archive name, not a path of the installation.
      {false, "\"/abs/../item\" \"file\"", RESULT_OK, nullptr, "/abs/../item", "file", ""},
      {false, "\"item\"\t-\t\"file\"", RESULT_OK, nullptr, "item", "file", ""},
      {false, nullptr, RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr, ""},
      {false, "", RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr, ""},
      {false, "\"item\"", RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr, ""},
      {false, "\"item\" ", RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr,
       "get_valid_path: unable to determine path: \n"},
      {false, "\"item\" \"/etc/file\"", RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr,
       "get_valid_path: path must be relative: /etc/file\n"},
      {false, "\"item\" \"a/../file\"", RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr,
       "get_valid_path: paths must not contain '..': a/../file\n"},
      {true, "\"cond\" \"item\" \"file\"", RESULT_OK, "cond", "item", "file", ""},
      {true, "\"/cond\" \"item\" \"file\"", RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr,
       "get_valid_path: path must be relative: /cond\n"},
      {true, "\"c/../d\" \"item\" \"file\"", RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr,
       "get_valid_path: paths must not contain '..': c/../d\n"},
      {true, "\"cond\"", RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr, ""},
      {true, "\"cond\" ", RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr, ""},
      {true, "\"cond\" \"item\"", RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr, ""},
      {true, "\"cond\" \"item\" \"../file\"", RESULT_BAD_MANIFEST, nullptr, nullptr, nullptr,
       "get_valid_path: paths must not contain '..': ../file\n"},
  };
  // Each case gets a fresh action on the same context; LogText empties the log between cases.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.conditional ? "patch-if " : "patch ") +
                 (c.arguments ? c.arguments : "(no arguments)"));
    std::unique_ptr<PatchAction> action;
    PatchIfAction *conditional = nullptr;
    if (c.conditional) {
      // One unique_ptr<PatchAction> owns either kind, while conditional keeps typed access to
      // conditionPath; this relies on PatchIfAction deriving from PatchAction.
      conditional = new PatchIfAction(&context_);
      action.reset(conditional);
    } else {
      action = std::make_unique<PatchAction>(&context_);
    }
    // A null case passes nullptr rather than an empty string, covering a missing argument string.
    EXPECT_EQ(action->ParseLine(c.arguments ? Line(c.arguments) : nullptr), c.result);
    EXPECT_EQ(LogText(), c.log);
    // The parsed fields are checked only after success.
    if (c.result != RESULT_OK) continue;
    EXPECT_STREQ(action->patchName, c.item);
    EXPECT_STREQ(action->targetPath, c.target);
    if (conditional) {
      EXPECT_STREQ(conditional->conditionPath, c.condition);
    }
    // Parsing alone assigns neither a number nor a patch file; both are expected to stay unset
    // until Prepare.
    EXPECT_EQ(action->patchNumber, -1);
    EXPECT_STREQ(action->patchFilePath, "");
  }
}

// ---- Prepare ----

TEST_F(PatchActionTest, PrepareNumbersPatchFilesInOrderAndSkipsAbsentConditions) {
  UseArchive({Item("a.patch", "patch A"), Item("b.patch", "patch B"), Item("c.patch", "patch C")});
  WriteFile(Path("present"), "");
  // The link's name exists but reaches nothing; the dangling case below expects it to count as
  // absent, like a missing path.
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
  // A skipped action must leave these alone, whatever the outcome.
  WriteFile(Path("skipped"), "current");
  WriteFile(Path("skipped.koru-backup"), "older");

  auto a = Patch("a.patch", "fa");
  auto absent = PatchIf("absent", "b.patch", "skipped");
  auto b = Patch("b.patch", "fb");
  auto dangling = PatchIf("dangling", "c.patch", "skipped");
  auto c = PatchIf("present", "c.patch", "fc");
  std::vector<PatchAction *> order = {a.get(), absent.get(), b.get(), dangling.get(), c.get()};
  // All five calls return RESULT_OK, the skipped ones included.
  for (PatchAction *action : order) EXPECT_EQ(action->Prepare(), RESULT_OK) << action->targetPath;

  // Skipped actions log nothing, so only the three prepared targets appear.
  EXPECT_EQ(LogText(), "PREPARE PATCH fa\nPREPARE PATCH fb\nPREPARE PATCH fc\n");
  // The counter advances only for prepared actions, so a, b and c get 0, 1 and 2 even with skipped
  // actions between them.
  EXPECT_EQ(context_.patchCounter, 3);
  EXPECT_EQ(a->patchNumber, 0);
  EXPECT_EQ(b->patchNumber, 1);
  EXPECT_EQ(c->patchNumber, 2);
  EXPECT_STREQ(a->patchFilePath, PatchFilePath(0).c_str());
  EXPECT_EQ(ReadFile(PatchFilePath(0)), "patch A");
  EXPECT_EQ(ReadFile(PatchFilePath(1)), "patch B");
  EXPECT_EQ(ReadFile(PatchFilePath(2)), "patch C");
  EXPECT_STREQ(c->conditionPath, "present");

  // A skipped action has conditionPath cleared to null and a progressCost of 1. Its Execute, and
  // even a failing Finish, must leave "skipped" and its backup untouched.
  for (PatchIfAction *skipped : {absent.get(), dangling.get()}) {
    EXPECT_EQ(skipped->conditionPath, nullptr);
    EXPECT_EQ(skipped->patchNumber, -1);
    EXPECT_STREQ(skipped->patchFilePath, "");
    EXPECT_EQ(skipped->progressCost, 1);
    EXPECT_EQ(skipped->Execute(), RESULT_OK);
    skipped->Finish(RESULT_WRITE_FAILED);
  }
  EXPECT_EQ(LogText(), "");
  EXPECT_EQ(ReadFile(Path("skipped")), "current");
  EXPECT_EQ(ReadFile(Path("skipped.koru-backup")), "older");

  // Actions destroyed before Execute take their patch files with them.
  a.reset();
  // Destroying a removes only its own file; b's file stays until b goes. After that, "updating"
  // must be empty.
  EXPECT_FALSE(Exists(PatchFilePath(0)));
  EXPECT_TRUE(Exists(PatchFilePath(1)));
  b.reset();
  c.reset();
  EXPECT_EQ(TreeSnapshot(Path("updating")).size(), 0u);
}

// Whatever stands at the patch file's path is removed, not written
// through.
TEST_F(PatchActionTest, PrepareReplacesALinkAtThePatchFilePath) {
  UseArchive({Item("p", "patch bytes")});
  WriteFile(Path("victim"), "keep me");
  // A link to victim is planted at 0.patch, the name the first prepared action will use; success
  // requires a regular file there while victim keeps its bytes.
  ASSERT_EQ(symlink(Path("victim").c_str(), PatchFilePath(0).c_str()), 0);
  auto action = Patch("p", "f");
  EXPECT_EQ(action->Prepare(), RESULT_OK);
  EXPECT_TRUE(S_ISREG(ModeOf(PatchFilePath(0))));
  EXPECT_EQ(ReadFile(PatchFilePath(0)), "patch bytes");
  EXPECT_EQ(ReadFile(Path("victim")), "keep me");
}

// A working directory that is a link (planted before Prepare, or swapped
// in between Prepare and Execute) is refused: no patch file is written
// into, read from or removed from what the link points to.
TEST_F(PatchActionTest, AWorkingDirectoryThatIsALinkIsRefused) {
  UseArchive({Item("p", "patch bytes")});
  ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
  // Both halves of the test expect this refusal, with ENOTDIR as the error.
  const std::string refusal =
      "open_working_dir: working directory is a link or not a directory: " + Path("updating") +
      ", err: " + std::to_string(ENOTDIR) + "\n";

  // The real directory is moved aside and a link to the empty "outside" takes its name.
  ASSERT_EQ(rename(Path("updating").c_str(), Path("real-updating").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("updating").c_str()), 0);
  auto planted = Patch("p", "f");
  EXPECT_EQ(planted->Prepare(), RESULT_BAD_WORKING_DIR);
  // Nothing may be created inside "outside"; destroying the refused action must log nothing more.
  EXPECT_EQ(TreeSnapshot(Path("outside")).size(), 0u);
  planted.reset();
  EXPECT_EQ(LogText(), "PREPARE PATCH f\n" + refusal);

  // Prepared in the real directory, which is then swapped for the link:
  // the patch file found through the link is never read, nor removed.
  ASSERT_EQ(unlink(Path("updating").c_str()), 0);
  ASSERT_EQ(rename(Path("real-updating").c_str(), Path("updating").c_str()), 0);
  WriteFile(Path("f"), "installed");
  auto swapped = Patch("p", "f");
  ASSERT_EQ(swapped->Prepare(), RESULT_OK);
  // The swap comes after a successful Prepare, so Execute meets the link while the real patch file
  // sits in "real-updating".
  ASSERT_EQ(rename(Path("updating").c_str(), Path("real-updating").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("updating").c_str()), 0);
  // The decoy is placed at the name Execute would open if it followed the link, using the number
  // Prepare assigned.
  const std::string decoy = Path("outside/" + std::to_string(swapped->patchNumber) + ".patch");
  WriteFile(decoy, "not the prepared patch");
  // Execute must refuse before reading the decoy or backing up the target, so f stays installed
  // and no backup exists.
  EXPECT_EQ(swapped->Execute(), RESULT_BAD_WORKING_DIR);
  swapped.reset();
  EXPECT_EQ(LogText(), "PREPARE PATCH f\nEXECUTE PATCH f\n" + refusal);
  EXPECT_EQ(ReadFile(decoy), "not the prepared patch");
  EXPECT_EQ(ReadFile(Path("f")), "installed");
  EXPECT_FALSE(Exists(Path("f.koru-backup")));
}

TEST_F(PatchActionTest, PrepareFailuresLeaveNoPatchFileOnceDestroyed) {
  // Only "garbage" is stored, and it is not a compressed stream; "missing" is absent from the
  // archive.
  UseArchive({RawItem("garbage", "not a compressed stream")});
  struct Case {
    const char *name;
    const char *item;
    bool removeUpdatingDir;
    int result;
    std::string log;  // after "PREPARE PATCH f"
  } cases[] = {
      {"item missing from the archive", "missing", false, RESULT_READ_FAILED, ""},
      {"item that does not decompress", "garbage", false, RESULT_DECOMPRESS_FAILED, ""},
      {"patch file cannot be created", "garbage", true, RESULT_WRITE_FAILED,
       "open_working_dir: failed to open the working directory: " + Path("updating") +
           ", err: " + std::to_string(ENOENT) + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is removed only for the last case. With the garbage item the result would
    // otherwise be RESULT_DECOMPRESS_FAILED, so RESULT_WRITE_FAILED here shows the working
    // directory is opened before the item is decompressed.
    if (c.removeUpdatingDir) {
      ASSERT_EQ(rmdir(Path("updating").c_str()), 0);
    }
    auto action = Patch(c.item, "f");
    EXPECT_EQ(action->Prepare(), c.result);
    EXPECT_EQ(LogText(), "PREPARE PATCH f\n" + c.log);
    // The path is taken before reset, since destruction must remove whatever file was made.
    std::string patchFile = PatchFilePath(action->patchNumber);
    action.reset();
    EXPECT_FALSE(Exists(patchFile));
  }
}

// A patch file name that would be cut is refused: the cut name could be
// another file, which Prepare would remove and overwrite.
TEST_F(PatchActionTest, PrepareRefusesAPatchFileNameThatWouldBeCut) {
  UseArchive({Item("p", "patch bytes")});
  WriteFile(Path("f"), "old");
  // "<apply-to>/updating/0.patch" is one character too long for its
  // buffer; cut, it would name "<apply-to>/updating/0.patc".
  const std::string longDir = Path(LongRelativePath(dir_, 1024 - 17 - dir_.size() - 1));
  ASSERT_EQ(mkdir(longDir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((longDir + "/updating").c_str(), 0755), 0);
  const std::string cut = longDir + "/updating/0.patc";
  ASSERT_EQ(cut.size(), 1023u);
  WriteFile(cut, "another file");
  // Only the apply-to directory moves to longDir; the working directory stays the test's.
  snprintf(context_.applyToDir, sizeof(context_.applyToDir), "%s", longDir.c_str());

  auto action = Patch("p", "f");
  // Refused before anything is written: patchFilePath stays empty, and destruction must not remove
  // the cut-name file, the only file left there.
  EXPECT_EQ(action->Prepare(), RESULT_NAME_TOO_LONG);
  EXPECT_EQ(LogText(),
            "PREPARE PATCH f\npatch file name too long: " + longDir + "/updating/0.patch\n");
  EXPECT_STREQ(action->patchFilePath, "");
  action.reset();
  EXPECT_EQ(ReadFile(cut), "another file");
  EXPECT_EQ(TreeSnapshot(longDir + "/updating").size(), 1u);
}

// ---- Execute and Finish ----

TEST_F(PatchActionTest, ExecuteWritesANewFileWithTheOldModeAndFinishSettlesTheBackup) {
  std::string large = RandomBytes(200000, 11);
  // The new content drops the first 1000 bytes and adds 3000, giving 202000 bytes. That is about
  // fifty 4096-byte chunks of MakePatch, each jumping around the old file.
  std::string largeChanged = large.substr(1000) + RandomBytes(3000, 12);
  struct Case {
    mode_t mode;
    std::string oldBytes;
    std::string newBytes;
    bool conditional;  // patch-if with a present condition
    int finishStatus;
  } cases[] = {
      {0755, "#!/bin/sh\necho old\n", "#!/bin/sh\necho the new version\n", false, RESULT_OK},
      {0600, large, largeChanged, false, RESULT_OK},
      {0640, "old text", "new text", true, RESULT_OK},
      {0644, "old text", "text after the update", false, RESULT_WRITE_FAILED},
      {0751, "old text", "text after the update", true, RESULT_BAD_PATCH},
  };
  ASSERT_EQ(mkdir(Path("bin").c_str(), 0755), 0);
  // The index names each case's own file under bin, so the cases cannot disturb one another.
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case &c = cases[i];
    std::string target = "bin/tool" + std::to_string(i);
    std::string backup = target + ".koru-backup";
    SCOPED_TRACE(target);
    WriteFile(Path(target), c.oldBytes, c.mode);
    ino_t oldInode = InodeOf(target);
    // Each case rewrites the archive with a patch built for its own old and new bytes.
    UseArchive({Item("p", MakePatch(c.oldBytes, c.newBytes))});
    std::unique_ptr<PatchAction> action =
        c.conditional ? PatchIf("bin", "p", target) : Patch("p", target);
    ASSERT_EQ(action->Prepare(), RESULT_OK);
    std::string patchFile = action->patchFilePath;
    ASSERT_TRUE(Exists(patchFile));
    // Discards the Prepare line so the next check sees only Execute's output.
    LogText();

    EXPECT_EQ(action->Execute(), RESULT_OK);
    EXPECT_EQ(LogText(), "EXECUTE PATCH " + target + "\n");
    // Compared with == so that a failing 200000-byte case prints a short message instead of both
    // strings.
    EXPECT_TRUE(ReadFile(target) == c.newBytes) << "new content differs";
    EXPECT_EQ(ModeOf(target), S_IFREG | c.mode);
    // The target has a new inode and the backup has the old one: the old file was renamed to the
    // backup and the result written as a fresh file with the old mode.
    EXPECT_NE(InodeOf(target), oldInode);
    EXPECT_TRUE(ReadFile(backup) == c.oldBytes) << "backup content differs";
    EXPECT_EQ(InodeOf(backup), oldInode);
    // A successful Execute deletes the patch file, clears patchFilePath and releases sourceBuffer.
    EXPECT_FALSE(Exists(patchFile));
    EXPECT_STREQ(action->patchFilePath, "");
    EXPECT_EQ(action->sourceBuffer, nullptr);

    // RESULT_OK drops the backup. Any other status renames it back, which the unchanged inode and
    // mode confirm.
    action->Finish(c.finishStatus);
    EXPECT_EQ(LogText(), "FINISH PATCH " + target + "\n");
    EXPECT_FALSE(Exists(backup));
    if (c.finishStatus == RESULT_OK) {
      EXPECT_TRUE(ReadFile(target) == c.newBytes) << "new content differs";
    } else {
      EXPECT_TRUE(ReadFile(target) == c.oldBytes) << "old content not restored";
      EXPECT_EQ(InodeOf(target), oldInode);
      EXPECT_EQ(ModeOf(target), S_IFREG | c.mode);
    }
  }
}

// Every failure here comes before the backup: the installed file is left
// as it was, and the patch stream is closed.
TEST_F(PatchActionTest, ExecuteFailsBeforeTouchingAFileThatIsNotTheExpectedOne) {
  // An expected CRC with its top bit set, to show the signed printing.
  std::string old = "installed file, version 1";
  // Appends 'a', 'b' and so on until the CRC's top bit is set, so the int32_t cast below is
  // negative.
  for (char suffix = 'a'; !(ReferenceCrc32(old) & 0x80000000u); ++suffix) old += suffix;
  ASSERT_LT((int32_t)ReferenceCrc32(old), 0);
  std::string changed = old;
  // Flipping one bit keeps the size, so only the CRC check can fail.
  changed[3] ^= 0x01;
  std::string patch = MakePatch(old, "the new version");
  // The shared tail of both size messages, which print the expected size of the old content.
  std::string sizes = " does not match expected size " + std::to_string(old.size());

  struct Case {
    const char *target;
    bool installed;  // whether a file stands at the target
    std::string content;
    std::string patch;
    bool removePatchFile;
    int result;
    std::string log;  // after "EXECUTE PATCH <target>"
  } cases[] = {
      {"longer", true, old + "!", patch, false, RESULT_UNEXPECTED_FILE,
       "LoadSourceFile: destination file size " + std::to_string(old.size() + 1) + sizes +
           "\nLoadSourceFile failed\n"},
      {"shorter", true, old.substr(0, old.size() - 1), patch, false, RESULT_UNEXPECTED_FILE,
       "LoadSourceFile: destination file size " + std::to_string(old.size() - 1) + sizes +
           "\nLoadSourceFile failed\n"},
      {"different", true, changed, patch, false, RESULT_CRC_MISMATCH,
       "LoadSourceFile: destination file crc " + std::to_string((int32_t)ReferenceCrc32(changed)) +
           " does not match expected crc " + std::to_string((int32_t)ReferenceCrc32(old)) +
           "\nLoadSourceFile failed\n"},
      {"missing", false, "", patch, false, RESULT_READ_FAILED,
       "unable to open destination file: missing, err: " + std::to_string(ENOENT) + "\n"},
      {"wrong-format", true, old, "not a patch, though 32 bytes long or more", false,
       RESULT_BAD_PATCH, ""},
      {"short-patch", true, old, patch.substr(0, patch.size() - 1), false, RESULT_BAD_PATCH, ""},
      {"patch-gone", true, old, patch, true, RESULT_READ_FAILED,
       "unable to open patch file: " + Path("updating/") +
           "PATCHNUMBER.patch, err: " + std::to_string(ENOENT) + "\n"},
  };
  for (const Case &c : cases) {
    std::string target = c.target;
    SCOPED_TRACE(target);
    if (c.installed) WriteFile(Path(target), c.content, 0640);
    // Gives 0 when nothing is installed.
    ino_t inode = InodeOf(target);
    UseArchive({Item("p", c.patch)});
    auto action = Patch("p", target);
    ASSERT_EQ(action->Prepare(), RESULT_OK);
    std::string patchFile = action->patchFilePath;
    // The patch file is removed after Prepare, so Execute cannot open it.
    if (c.removePatchFile) {
      ASSERT_EQ(unlink(patchFile.c_str()), 0);
    }
    LogText();

    // Equal counts before and after show that each failure path closes every descriptor it opened,
    // including the patch stream.
    int descriptors = OpenDescriptorCount();
    EXPECT_EQ(action->Execute(), c.result);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    std::string log = c.log;
    size_t number = log.find("PATCHNUMBER");
    // 11 is the length of "PATCHNUMBER", replaced by the number Prepare assigned.
    if (number != std::string::npos) log.replace(number, 11, std::to_string(action->patchNumber));
    EXPECT_EQ(LogText(), "EXECUTE PATCH " + target + "\n" + log);
    // No case gets as far as the backup; an installed file keeps its content, inode and mode.
    EXPECT_FALSE(Exists(Path(target + ".koru-backup")));
    if (c.installed) {
      EXPECT_EQ(ReadFile(target), c.content);
      EXPECT_EQ(InodeOf(target), inode);
      EXPECT_EQ(ModeOf(target), S_IFREG | 0640);
    } else {
      EXPECT_FALSE(Exists(target));
    }
    action.reset();
    // Even after a failed Execute, destroying the action removes the patch file.
    EXPECT_FALSE(Exists(patchFile));
  }
}

// The file is read through one window whatever its size: every byte, up
// to the last of the last window, counts in the CRC.
TEST_F(PatchActionTest, LoadSourceFileChecksTheWholeContent) {
  const size_t window = kPatchSourceWindowSize;
  // Sizes sit around one window: empty, single byte, one short, exact, one over, and several
  // windows with a partial tail.
  for (size_t size : {(size_t)0, (size_t)1, window - 1, window, window + 1, 4 * window + 3}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string content = RandomBytes(size, (uint32_t)size);
    std::string lastChanged = content;
    // Only the lowest bit of the final byte changes, so a CRC that skipped the end of the last
    // window would miss it.
    if (size > 0) lastChanged.back() ^= 0x01;
    // An empty file has no last byte to change.
    for (int changed = 0; changed < (size > 0 ? 2 : 1); ++changed) {
      const std::string &onDisk = changed ? lastChanged : content;
      WriteFile(Path("source"), onDisk);
      // Built on the stack with fields set by hand, bypassing ParseLine and Prepare. The header
      // always describes the unchanged content, so the changed variant differs in CRC alone.
      PatchAction action(&context_);
      action.targetPath = Line("source");
      action.patchHeader.sourceLength = (uint32_t)content.size();
      action.patchHeader.sourceCrc = ReferenceCrc32(content);
      int file = open("source", O_RDONLY);
      ASSERT_GE(file, 0);
      // LoadSourceFile reads from the descriptor it is given; the caller keeps ownership and
      // closes it.
      int result = action.LoadSourceFile(file);
      close(file);
      if (!changed) {
        EXPECT_EQ(result, RESULT_OK);
        EXPECT_EQ(LogText(), "");
        // On success the loaded buffer is kept for the patch step.
        EXPECT_NE(action.sourceBuffer, nullptr);
      } else {
        EXPECT_EQ(result, RESULT_CRC_MISMATCH);
        EXPECT_EQ(LogText(), "LoadSourceFile: destination file crc " +
                                 std::to_string((int32_t)ReferenceCrc32(onDisk)) +
                                 " does not match expected crc " +
                                 std::to_string((int32_t)ReferenceCrc32(content)) + "\n");
      }
    }
  }
}

TEST_F(PatchActionTest, AnEmptyInstalledFileIsPatchedFromSourceLengthAndCrcZero) {
  // With no bytes, the all-ones start is only inverted, giving 0; both header fields of an empty
  // source are therefore zero.
  ASSERT_EQ(ReferenceCrc32(""), 0u);
  WriteFile(Path("empty"), "");
  UseArchive({Item("p", MakePatch("", "content from nothing"))});
  auto action = Patch("p", "empty");
  ASSERT_EQ(action->Prepare(), RESULT_OK);
  EXPECT_EQ(action->Execute(), RESULT_OK);
  EXPECT_EQ(action->patchHeader.sourceLength, 0u);
  EXPECT_EQ(action->patchHeader.sourceCrc, 0u);
  EXPECT_EQ(ReadFile("empty"), "content from nothing");
  EXPECT_EQ(LogText(), "PREPARE PATCH empty\nEXECUTE PATCH empty\n");
}

// The link's target is what gets checked and patched; the link itself is
// kept as the backup and a regular file takes its place.
TEST_F(PatchActionTest, ALinkAtTheTargetBecomesTheBackup) {
  std::string old = "content behind the link";
  WriteFile(Path("real.bin"), old, 0750);
  // A relative link, resolved against the test directory.
  ASSERT_EQ(symlink("real.bin", Path("tool").c_str()), 0);
  UseArchive({Item("p", MakePatch(old, "patched content"))});
  auto action = Patch("p", "tool");
  ASSERT_EQ(action->Prepare(), RESULT_OK);
  LogText();

  EXPECT_EQ(action->Execute(), RESULT_OK);
  EXPECT_EQ(LogText(), "EXECUTE PATCH tool\n");
  // The target is now a regular file carrying real.bin's mode, not the link's.
  EXPECT_EQ(ModeOf("tool"), S_IFREG | 0750);
  EXPECT_EQ(ReadFile("tool"), "patched content");
  // The backup is the link itself, still naming real.bin, and real.bin keeps its old bytes.
  EXPECT_TRUE(S_ISLNK(ModeOf("tool.koru-backup")));
  EXPECT_EQ(LinkTarget("tool.koru-backup"), "real.bin");
  EXPECT_EQ(ReadFile("real.bin"), old);

  // Finish with RESULT_OK removes only the link backup; the file it named is untouched.
  action->Finish(RESULT_OK);
  EXPECT_FALSE(Exists("tool.koru-backup"));
  EXPECT_EQ(ReadFile("tool"), "patched content");
  EXPECT_EQ(ReadFile("real.bin"), old);
}

// A patch that passes every check of the applier but does not produce
// exactly resultLength bytes, or one the applier rejects half-way, fails
// after the backup; Finish with that failure puts the old file back.
TEST_F(PatchActionTest, APatchThatDoesNotYieldTheResultFailsAndFinishRestores) {
  const std::string old = "0123456789";
  const uint32_t crc = ReferenceCrc32(old);
  // Each case passes the size and CRC checks of the 10-byte source. "ends early" yields 5 of 10
  // bytes. "runs long" yields 10 of 8. "runs long by extra bytes" adds 2 extra bytes after moving
  // back 10, giving 12 of 10. "rejected" reads 6 diff bytes from source position 5, past the ten
  // old bytes, and would make 11.
  struct Case {
    const char *name;
    std::string patch;
  } cases[] = {
      {"ends early", PatchFile(10, crc, 10, ControlBlock({{5, 0, 0}}), std::string(5, '\0'), "")},
      {"runs long", PatchFile(10, crc, 8, ControlBlock({{10, 0, 0}}), std::string(10, '\0'), "")},
      {"runs long by extra bytes",
       PatchFile(10, crc, 10, ControlBlock({{10, 2, -10}}), std::string(10, '\0'), "xy")},
      {"rejected by the applier",
       PatchFile(10, crc, 10, ControlBlock({{5, 0, 0}, {6, 0, 0}}), std::string(11, '\0'), "")},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    std::string target = "file" + std::to_string(i);
    SCOPED_TRACE(std::string(cases[i].name) + ", " + target);
    WriteFile(Path(target), old, 0604);
    ino_t oldInode = InodeOf(target);
    UseArchive({Item("p", cases[i].patch)});
    auto action = Patch("p", target);
    ASSERT_EQ(action->Prepare(), RESULT_OK);
    std::string patchFile = action->patchFilePath;
    LogText();

    EXPECT_EQ(action->Execute(), RESULT_BAD_PATCH);
    EXPECT_EQ(LogText(), "EXECUTE PATCH " + target + "\n");
    EXPECT_EQ(ReadFile(target + ".koru-backup"), old);
    // The failure comes after the backup, so a new file already stands at the target.
    EXPECT_NE(InodeOf(target), oldInode);
    EXPECT_FALSE(Exists(patchFile));

    // Restoring renames the backup back, bringing the old inode and mode 0604.
    action->Finish(RESULT_BAD_PATCH);
    EXPECT_EQ(LogText(), "FINISH PATCH " + target + "\n");
    EXPECT_EQ(ReadFile(target), old);
    EXPECT_EQ(InodeOf(target), oldInode);
    EXPECT_EQ(ModeOf(target), S_IFREG | 0604);
    EXPECT_FALSE(Exists(target + ".koru-backup"));
  }
}

// The new file's bytes fit in the stream's buffer and only reach the disk
// when the file is flushed and closed, where a file-size limit refuses
// them: that must count as a write failure, not as success.
TEST_F(PatchActionTest, ANewFileThatCannotBeWrittenOutIsAWriteFailure) {
  const std::string old = "a small old file";
  // 2000 bytes against a 512-byte limit.
  const std::string next(2000, 'n');
  WriteFile(Path("f"), old);
  UseArchive({Item("p", MakePatch(old, next))});
  auto action = Patch("p", "f");
  ASSERT_EQ(action->Prepare(), RESULT_OK);
  LogText();

  int result;
  {
    // The limit covers only Execute, so Prepare, the later reads and Finish run without it.
    FileSizeLimit limit(512);
    result = action->Execute();
  }
  EXPECT_EQ(result, RESULT_WRITE_FAILED);
  EXPECT_EQ(ReadFile(Path("f.koru-backup")), old);
  // At most 512 bytes of the new file reached the disk.
  EXPECT_LE(ReadFile(Path("f")).size(), 512u);

  // Finish with the write failure puts the old file back and removes the backup.
  action->Finish(result);
  EXPECT_EQ(ReadFile(Path("f")), old);
  EXPECT_FALSE(Exists(Path("f.koru-backup")));
  // The write that the limit refused is named with its errno.
  EXPECT_EQ(LogText(), "EXECUTE PATCH f\nunable to write new file: f, err: " +
                           std::to_string(EFBIG) + "\nFINISH PATCH f\n");
}

}  // namespace
