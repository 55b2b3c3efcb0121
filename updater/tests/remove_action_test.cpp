/*
 * Tests the file and directory removals through their parse, prepare, execute and finish steps,
 * the list builder's handling of rmrfdir and precomplete files, and quote_path, by checking the
 * disk tree and the exact log text after each step. Every fixture test runs with its temporary
 * directory as the working directory, because removal paths are relative. Parsed keeps each single
 * action together with the buffer it points into, and Describe turns a built ActionList into texts
 * while checking its links. The permission tests set up the tree as root and run each prepare in a
 * child process through RunInChild, so that the working directory changes made there stay out of
 * the parent.
 */
#include "actions/remove_action.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "actions/manifest.h"
#include "actions/run_context.h"
#include "base/result_codes.h"
#include "test_support.h"

namespace {

// Removal paths are relative, as in a running update, where the working
// directory is the apply-to directory: every test works inside its
// temporary directory.
class RemoveActionTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // getcwd returns nullptr for a path longer than the buffer, which the assertion turns into a
    // failed setup.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    originalDir_ = cwd;
    // The old directory is saved first, so that TearDown can return to it.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }

  void TearDown() override {
    // It is empty when SetUp stopped before saving it, and then no chdir is tried.
    if (!originalDir_.empty()) {
      // The test leaves the temporary directory before the base class tears it down.
      EXPECT_EQ(chdir(originalDir_.c_str()), 0);
    }
    TempDirTest::TearDown();
  }

  // The temporary directory's tree without the log, which grows as the
  // test runs.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> tree = TreeSnapshot(dir_);
    // The log is excluded, so trees compare equal before and after steps that only log.
    tree.erase("test.log");
    return tree;
  }

  void MakeDir(const std::string &name, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(Path(name).c_str(), mode), 0) << name;
    // chmod follows mkdir because mkdir's mode is masked by the umask; 0777 under umask 022 would
    // otherwise become 0755.
    ASSERT_EQ(chmod(Path(name).c_str(), mode), 0) << name;
  }

  std::string originalDir_;
  RunContext context_;
};

// A text in a writable buffer of its own, as the manifest reader cuts it
// in place and actions keep pointers into it.
std::vector<char> Buffer(const std::string &text) {
  std::vector<char> buffer(text.begin(), text.end());
  // The terminating NUL lets the parser treat the buffer as a C string.
  buffer.push_back('\0');
  return buffer;
}

// One removal parsed from its argument text, kept alongside it.
template <typename Removal>
struct Parsed {
  // Members are built in declaration order, so text and context exist before the action takes
  // &context and parses text. They are destroyed in reverse, so the action goes before the buffer
  // it points into.
  explicit Parsed(const std::string &arguments) : text(Buffer(arguments)), action(&context) {
    result = action.ParseLine(text.data());
  }
  std::vector<char> text;
  RunContext context;
  Removal action;
  // It stays -1 only if ParseLine never ran.
  int result = -1;
};

// The removals of a list, one text each: "remove <path>" or
// "rmdir <path>". Also checks that the links agree with the count.
std::vector<std::string> Describe(const ActionList &list) {
  std::vector<std::string> actions;
  const Action *previous = nullptr;
  for (const Action *action = list.first; action; action = action->next) {
    // After the loop, previous is the last node reached by following next, which must be
    // list.last.
    previous = action;
    // dynamic_cast tells the two removal kinds apart; any other action fails the test.
    if (const auto *file = dynamic_cast<const RemoveFileAction *>(action)) {
      actions.push_back("remove " + std::string(file->targetPath));
    } else if (const auto *dir = dynamic_cast<const RemoveDirAction *>(action)) {
      actions.push_back("rmdir " + std::string(dir->targetPath));
    } else {
      ADD_FAILURE() << "not a removal";
    }
  }
  EXPECT_EQ(list.last, previous);
  EXPECT_EQ(list.count, static_cast<int32_t>(actions.size()));
  return actions;
}

using Actions = std::vector<std::string>;

// ---- RemoveFileAction ----

TEST_F(RemoveActionTest, AbsentFileOrDanglingLinkIsSkippedWithoutALogLine) {
  // A link whose target is missing counts as absent, like a missing path.
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  for (const char *path : {"missing", "dangling"}) {
    SCOPED_TRACE(path);
    Parsed<RemoveFileAction> removal(std::string("\"") + path + "\"");
    ASSERT_EQ(removal.result, RESULT_OK);
    EXPECT_EQ(removal.action.Prepare(), RESULT_OK);
    // A skipped removal weighs nothing in the progress.
    EXPECT_EQ(removal.action.progressCost, 0);
    EXPECT_EQ(removal.action.Execute(), RESULT_OK);
    // A failed update would otherwise report the missing backup.
    removal.action.Finish(RESULT_WRITE_FAILED);
    EXPECT_EQ(LogText(), "");
  }
  // The dangling link itself was left untouched.
  EXPECT_TRUE(S_ISLNK(ModeOf(Path("dangling"))));
  // Only the dangling link remains in the tree.
  EXPECT_EQ(Tree().size(), 1u);
}

TEST_F(RemoveActionTest, ExistingFileWaitsAtItsBackupNameUntilTheOutcomeIsKnown) {
  MakeDir("sub");
  for (std::string path : {"f", "sub/f"}) {
    for (int status : {RESULT_OK, RESULT_WRITE_FAILED}) {
      SCOPED_TRACE(path + ", status " + std::to_string(status));
      WriteFile(Path(path), "content", 0640);
      // The backup sits beside the file, in the same directory, under the file's name plus
      // ".koru-backup".
      std::string backup = Path(path + ".koru-backup");
      Parsed<RemoveFileAction> removal("\"" + path + "\"");
      ASSERT_EQ(removal.result, RESULT_OK);

      EXPECT_EQ(removal.action.Prepare(), RESULT_OK);
      EXPECT_EQ(removal.action.progressCost, 1);
      // Prepare only checks; the file stays where it is.
      EXPECT_EQ(ReadFile(Path(path)), "content");

      EXPECT_EQ(removal.action.Execute(), RESULT_OK);
      EXPECT_FALSE(Exists(Path(path)));
      EXPECT_EQ(ReadFile(backup), "content");

      // Success deletes the backup; failure renames it back, keeping the 0640 mode.
      removal.action.Finish(status);
      EXPECT_FALSE(Exists(backup));
      if (status == RESULT_OK) {
        EXPECT_FALSE(Exists(Path(path)));
      } else {
        EXPECT_EQ(ReadFile(Path(path)), "content");
        EXPECT_EQ(ModeOf(Path(path)), S_IFREG | 0640);
      }
      // The three log lines are the same whether the update succeeded or failed.
      EXPECT_EQ(LogText(), "PREPARE REMOVEFILE " + path + "\nEXECUTE REMOVEFILE " + path +
                               "\nFINISH REMOVEFILE " + path + "\n");
    }
  }
}

TEST_F(RemoveActionTest, PrepareRefusesAnythingButARegularFile) {
  MakeDir("dir");
  ASSERT_EQ(symlink("dir", "dirlink"), 0);
  ASSERT_EQ(mkfifo("pipe", 0644), 0);
  for (const char *path : {"dir", "dirlink", "pipe"}) {
    SCOPED_TRACE(path);
    Parsed<RemoveFileAction> removal(std::string("\"") + path + "\"");
    ASSERT_EQ(removal.result, RESULT_OK);
    // The link to a directory is refused like the directory itself, unlike the dangling link
    // above, which is skipped.
    EXPECT_EQ(removal.action.Prepare(), RESULT_UNEXPECTED_FILE);
    EXPECT_EQ(LogText(), std::string("PREPARE REMOVEFILE ") + path +
                             "\npath present, but not a file: " + path + "\n");
  }
}

TEST_F(RemoveActionTest, FileVanishedBeforeExecuteIsSkipped) {
  WriteFile(Path("f"), "x");
  Parsed<RemoveFileAction> removal("\"f\"");
  ASSERT_EQ(removal.result, RESULT_OK);
  EXPECT_EQ(removal.action.Prepare(), RESULT_OK);
  // The file vanishes between the prepare and execute steps.
  ASSERT_EQ(unlink("f"), 0);
  EXPECT_EQ(removal.action.Execute(), RESULT_OK);
  // It still weighs what Prepare gave it.
  EXPECT_EQ(removal.action.progressCost, 1);
  // The failed finish adds no line of its own, since no backup was made.
  removal.action.Finish(RESULT_WRITE_FAILED);
  EXPECT_EQ(LogText(),
            "PREPARE REMOVEFILE f\nEXECUTE REMOVEFILE f\n"
            "file cannot be removed because it does not exist; skipping\n");
  EXPECT_TRUE(Tree().empty());
}

// An earlier action's failure ends the execute pass before this removal
// runs; it is still finished with the failure.
TEST_F(RemoveActionTest, FailedUpdateFinishesANeverExecutedRemovalWithNoBackup) {
  WriteFile(Path("f"), "kept");
  Parsed<RemoveFileAction> removal("\"f\"");
  ASSERT_EQ(removal.result, RESULT_OK);
  EXPECT_EQ(removal.action.Prepare(), RESULT_OK);
  EXPECT_EQ(LogText(), "PREPARE REMOVEFILE f\n");
  // A removal that never executed still looks for its backup on failure and logs its absence; the
  // original file stays untouched.
  removal.action.Finish(RESULT_WRITE_FAILED);
  EXPECT_EQ(LogText(),
            "FINISH REMOVEFILE f\nbackup_restore: backup file doesn't exist: f.koru-backup\n");
  EXPECT_EQ(ReadFile(Path("f")), "kept");
}

// ---- RemoveDirAction ----

TEST_F(RemoveActionTest, RmdirPathNeedsItsTrailingSlash) {
  Parsed<RemoveDirAction> withSlash("\"a/d/\"");
  EXPECT_EQ(withSlash.result, RESULT_OK);
  // The parsed target loses its trailing slash.
  EXPECT_STREQ(withSlash.action.targetPath, "a/d");

  Parsed<RemoveDirAction> withoutSlash("\"a/d\"");
  EXPECT_EQ(withoutSlash.result, RESULT_BAD_MANIFEST);
  // Only the failing parse logs; the successful one adds nothing.
  EXPECT_EQ(LogText(), "get_valid_path: directory paths must have a trailing forward slash: a/d\n");
}

TEST_F(RemoveActionTest, RmdirOfAFileFailsPrepareWith42) {
  WriteFile(Path("f"), "x");
  Parsed<RemoveDirAction> removal("\"f/\"");
  ASSERT_EQ(removal.result, RESULT_OK);
  EXPECT_EQ(removal.action.Prepare(), RESULT_UNEXPECTED_FILE);
  EXPECT_EQ(LogText(), "PREPARE REMOVEDIR f/\npath present, but not a directory: f\n");
}

TEST_F(RemoveActionTest, EmptyDirectoryIsRemovedOnlyAtTheFinishOfASuccessfulUpdate) {
  MakeDir("a");
  for (int status : {RESULT_OK, RESULT_WRITE_FAILED}) {
    SCOPED_TRACE("status " + std::to_string(status));
    MakeDir("a/d");
    Parsed<RemoveDirAction> removal("\"a/d/\"");
    ASSERT_EQ(removal.result, RESULT_OK);
    EXPECT_EQ(removal.action.Prepare(), RESULT_OK);
    EXPECT_EQ(removal.action.progressCost, 1);
    EXPECT_EQ(removal.action.Execute(), RESULT_OK);
    // Execute leaves the directory in place; only the finish removes it.
    EXPECT_TRUE(Exists(Path("a/d")));
    removal.action.Finish(status);
    if (status == RESULT_OK) {
      EXPECT_FALSE(Exists(Path("a/d")));
      EXPECT_EQ(LogText(),
                "PREPARE REMOVEDIR a/d/\nEXECUTE REMOVEDIR a/d/\nFINISH REMOVEDIR a/d/\n");
    } else {
      // On failure the directory stays with its mode, and the finish logs nothing.
      EXPECT_EQ(ModeOf(Path("a/d")), S_IFDIR | 0755);
      EXPECT_EQ(LogText(), "PREPARE REMOVEDIR a/d/\nEXECUTE REMOVEDIR a/d/\n");
      // It is removed by hand so that the next iteration's MakeDir succeeds.
      ASSERT_EQ(rmdir(Path("a/d").c_str()), 0);
    }
  }
}

TEST_F(RemoveActionTest, AbsentOrVanishingDirectoryIsSkipped) {
  enum Gone { kBeforePrepare, kBeforeExecute, kBeforeFinish };
  struct Case {
    const char *what;
    Gone gone;
    int32_t cost;
    std::string log;
  } cases[] = {
      {"absent from the start", kBeforePrepare, 0, ""},
      {"gone before execute", kBeforeExecute, 1,
       "PREPARE REMOVEDIR d/\nEXECUTE REMOVEDIR d/\ndirectory no longer exists; skipping\n"},
      {"gone before finish", kBeforeFinish, 1,
       "PREPARE REMOVEDIR d/\nEXECUTE REMOVEDIR d/\nFINISH REMOVEDIR d/\n"
       "directory no longer exists; skipping\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.gone != kBeforePrepare) MakeDir("d");
    Parsed<RemoveDirAction> removal("\"d/\"");
    ASSERT_EQ(removal.result, RESULT_OK);
    EXPECT_EQ(removal.action.Prepare(), RESULT_OK);
    if (c.gone == kBeforeExecute) {
      ASSERT_EQ(rmdir("d"), 0);
    }
    EXPECT_EQ(removal.action.Execute(), RESULT_OK);
    if (c.gone == kBeforeFinish) {
      ASSERT_EQ(rmdir("d"), 0);
    }
    removal.action.Finish(RESULT_OK);
    // The cost is checked after the finish, so the later steps have not changed what Prepare set.
    EXPECT_EQ(removal.action.progressCost, c.cost);
    EXPECT_EQ(LogText(), c.log);
  }
}

// A manifest that removes a directory before its contents leaves it in
// place: at its finish the directory still holds the file's backup. The
// failure is no failure of the update.
TEST_F(RemoveActionTest, DirectoryStillHoldingEntriesStaysAndTheUpdateSucceeds) {
  MakeDir("d");
  WriteFile(Path("d/f"), "f");
  std::vector<char> text = Buffer("rmdir \"d/\"\nremove \"d/f\"\n");
  ActionList list(&context_);
  ASSERT_EQ(BuildActionList(text.data(), &list), RESULT_OK);
  // List order puts the rmdir before the file removal in every pass.
  ASSERT_EQ(list.PrepareAll(), RESULT_OK);
  ASSERT_EQ(list.ExecuteAll(), RESULT_OK);
  EXPECT_TRUE(list.FinishAll(RESULT_OK));
  // The rmdir at finish fails with ENOTEMPTY while d/f's backup is still there; the file's finish
  // then deletes the backup, leaving d empty but present.
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"d", "dir 0040755"}}));
  EXPECT_EQ(LogText(),
            "PREPARE REMOVEDIR d/\nPREPARE REMOVEFILE d/f\n"
            "EXECUTE REMOVEDIR d/\nEXECUTE REMOVEFILE d/f\n"
            "FINISH REMOVEDIR d/\nnon-fatal error removing directory: d/, rv: -1, err: " +
                std::to_string(ENOTEMPTY) + "\nFINISH REMOVEFILE d/f\n");
}

// ---- quote_path ----

TEST(QuotePathTest, AddsADoubleQuoteAtEachEnd) {
  // An empty text, a text with a blank and a long one each just gain the two quotes.
  std::string longText(1500, 'p');
  for (std::string text :
       {std::string("d/a"), std::string(), std::string("with blank/x"), longText}) {
    SCOPED_TRACE(text.substr(0, 20));
    char *quoted = quote_path(text.c_str());
    ASSERT_NE(quoted, nullptr);
    EXPECT_EQ(std::string(quoted), "\"" + text + "\"");
    // The quoted copy belongs to the caller and is released with free.
    free(quoted);
  }
}

// ---- add_dir_entries and rmrfdir ----

TEST_F(RemoveActionTest, WalkListsEveryDirectoryAfterEverythingInsideIt) {
  MakeDir("d");
  WriteFile(Path("d/a"), "a");
  MakeDir("d/s");
  WriteFile(Path("d/s/b"), "b");
  ActionList list(&context_);
  // The walk lists a directory's contents before the directory itself, deepest directories first.
  EXPECT_EQ(add_dir_entries("d", &list), RESULT_OK);
  // Siblings come in the order the directory yields them.
  const std::vector<Actions> orders = {
      {"remove d/a", "remove d/s/b", "rmdir d/s", "rmdir d"},
      {"remove d/s/b", "rmdir d/s", "remove d/a", "rmdir d"},
  };
  Actions actions = Describe(list);
  // Both sibling orders are accepted, because the order in which the directory yields them is not
  // fixed.
  EXPECT_TRUE(actions == orders[0] || actions == orders[1]) << testing::PrintToString(actions);
  EXPECT_EQ(LogText(), "");
}

TEST_F(RemoveActionTest, WalkOfAMissingRootAddsNothing) {
  ActionList list(&context_);
  // A missing root is no error and appends nothing.
  EXPECT_EQ(add_dir_entries("missing", &list), RESULT_OK);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(LogText(), "");
}

// The walk does not read the status of what is not a directory: links,
// dangling links and pipes come as entries without status, each made a
// file removal without a message.
TEST_F(RemoveActionTest, WalkMakesLinksAndSpecialFilesFileRemovals) {
  MakeDir("d");
  ASSERT_EQ(symlink("../target", "d/link"), 0);
  ASSERT_EQ(symlink("nowhere", "d/dangling"), 0);
  ASSERT_EQ(mkfifo("d/pipe", 0644), 0);
  ActionList list(&context_);
  EXPECT_EQ(add_dir_entries("d", &list), RESULT_OK);
  Actions actions = Describe(list);
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions.back(), "rmdir d");
  // Only the last action's place is fixed; the others are sorted so that readdir order does not
  // matter.
  std::sort(actions.begin(), actions.end() - 1);
  EXPECT_EQ(actions, (Actions{"remove d/dangling", "remove d/link", "remove d/pipe", "rmdir d"}));
  EXPECT_EQ(LogText(), "");
}

TEST_F(RemoveActionTest, NameWithTwoDotsInTheTreeFailsTheManifest) {
  MakeDir("ok");
  WriteFile(Path("ok/f"), "f");
  MakeDir("files");
  WriteFile(Path("files/x..y"), "x");
  MakeDir("dirs");
  MakeDir("dirs/x..y");
  for (std::string root : {"files", "dirs"}) {
    SCOPED_TRACE(root);
    std::vector<char> text =
        Buffer("rmrfdir \"ok/\"\nrmrfdir \"" + root + "/\"\nremove \"later\"\n");
    ActionList list(&context_);
    EXPECT_EQ(BuildActionList(text.data(), &list), RESULT_BAD_MANIFEST);
    // What was appended before the failing entry stays in the list.
    EXPECT_EQ(Describe(list), (Actions{"remove ok/f", "rmdir ok"}));
    // The log names the full walked path holding the two dots.
    EXPECT_EQ(LogText(), "get_valid_path: paths must not contain '..': " + root + "/x..y\n");
  }
}

// A walked path that its removal could not name in full is refused: a
// directory of 1023 characters has no room for its "/", a file of 1012 no
// room for its backup name.
TEST_F(RemoveActionTest, WalkRefusesAPathThatWouldBeCut) {
  MakeDir("d");
  const std::string dir = "d/" + LongRelativePath(Path("d"), 1021);
  MakeDir(dir);
  ActionList dirs(&context_);
  // Nothing is appended for a refused walk, not even the entries found before the long path.
  EXPECT_EQ(add_dir_entries("d", &dirs), RESULT_NAME_TOO_LONG);
  EXPECT_EQ(dirs.count, 0);
  EXPECT_EQ(LogText(), "add_dir_entries: path too long: " + dir + "\n");

  // The directory is removed so that the walk now meets a file with a long name instead.
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  const std::string file = dir.substr(0, 1012);
  ASSERT_EQ(file.back(), 'n');
  WriteFile(Path(file), "f");
  ActionList files(&context_);
  EXPECT_EQ(add_dir_entries("d", &files), RESULT_NAME_TOO_LONG);
  EXPECT_EQ(files.count, 0);
  EXPECT_EQ(LogText(), "check_backup_name: backup name too long for: " + file + "\n");
}

TEST_F(RemoveActionTest, RmrfdirLineNeedsADirectoryPathWithItsSlash) {
  // The blank in the name checks that the quoted path is kept whole.
  MakeDir("my dir");
  WriteFile(Path("my dir/f"), "f");
  struct Case {
    const char *name;
    std::string text;
    int result;
    Actions actions;
    std::string log;
  } cases[] = {
      {"quoted path with a blank",
       "rmrfdir \"my dir/\"\n",
       RESULT_OK,
       {"remove my dir/f", "rmdir my dir"},
       ""},
      // The folder obeys the rules of every other path.
      {"without the trailing slash",
       "rmrfdir \"my dir\"\n",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: directory paths must have a trailing forward slash: my dir\n"},
      {"without a path",
       "rmrfdir\n",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: unable to determine path: \n"},
      {"with empty quotes",
       "rmrfdir \"\"\n",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: unable to determine path: \n"},
      {"of a missing directory", "rmrfdir \"missing/\"\n", RESULT_OK, {}, ""},
      {"absolute",
       "rmrfdir \"" + Path("my dir") + "/\"\n",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: path must be relative: " + Path("my dir") + "/\n"},
      {"with '..'",
       "rmrfdir \"my dir/../my dir/\"\n",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: paths must not contain '..': my dir/../my dir\n"},
  };
  // Each case builds a fresh list from its own buffer.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> text = Buffer(c.text);
    ActionList list(&context_);
    EXPECT_EQ(BuildActionList(text.data(), &list), c.result);
    EXPECT_EQ(Describe(list), c.actions);
    EXPECT_EQ(LogText(), c.log);
  }
}

// A tree with a file of each mode, an empty directory and a link that
// points out of the tree: a successful update removes all of it and
// nothing else; a failed one leaves every object as it was.
TEST_F(RemoveActionTest, TreeRemovalIsCompleteOrUndone) {
  // The link's target lies outside d and must survive both outcomes.
  WriteFile(Path("target"), "outside");
  for (int status : {RESULT_OK, RESULT_WRITE_FAILED}) {
    SCOPED_TRACE("status " + std::to_string(status));
    MakeDir("d");
    WriteFile(Path("d/a"), "a", 0600);
    MakeDir("d/s", 0750);
    WriteFile(Path("d/s/b"), "b", 0755);
    MakeDir("d/s/empty");
    ASSERT_EQ(symlink("../../target", "d/s/link"), 0);
    const std::map<std::string, std::string> before = Tree();

    std::vector<char> text = Buffer("rmrfdir \"d/\"\n");
    ActionList list(&context_);
    ASSERT_EQ(BuildActionList(text.data(), &list), RESULT_OK);
    // Six actions: three removals for d/a, d/s/b and d/s/link, and three rmdirs for d/s/empty, d/s
    // and d.
    EXPECT_EQ(list.count, 6);
    ASSERT_EQ(list.PrepareAll(), RESULT_OK);
    ASSERT_EQ(list.ExecuteAll(), RESULT_OK);
    // Meanwhile the files and the link wait at their backup names.
    EXPECT_FALSE(Exists(Path("d/a")));
    EXPECT_EQ(ReadFile(Path("d/a.koru-backup")), "a");
    EXPECT_TRUE(S_ISLNK(ModeOf(Path("d/s/link.koru-backup"))));
    // Directories, even empty ones, stay until the finish.
    EXPECT_TRUE(Exists(Path("d/s/empty")));

    // FinishAll reports true here only for the successful status.
    EXPECT_EQ(list.FinishAll(status), status == RESULT_OK);
    if (status == RESULT_OK) {
      EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"target", before.at("target")}}));
    } else {
      // Failure restores every object: the 0600 and 0755 files, the 0750 directory, the empty
      // directory and the link.
      EXPECT_EQ(Tree(), before);
    }
  }
}

// ---- the precomplete file ----

TEST_F(RemoveActionTest, CompleteUpdateRunsThePrecompleteRemovalsFirst) {
  // The precomplete text holds a comment line ending in "\r\n", a remove-cc line and an empty
  // line; none of them becomes an action, so "cc" stays.
  WriteFile(
      Path("precomplete"),
      "# removals of a complete update\r\nremove \"p/f\"\nremove-cc \"cc\"\n\nrmdir \"p/\"\n");
  MakeDir("p");
  WriteFile(Path("p/f"), "f");
  WriteFile(Path("cc"), "cc");
  WriteFile(Path("m"), "m");
  std::vector<char> text = Buffer("type \"complete\"\nremove \"m\"\n");
  ActionList list(&context_);
  EXPECT_EQ(BuildActionList(text.data(), &list), RESULT_OK);
  // The precomplete removals come before the manifest's own.
  EXPECT_EQ(Describe(list), (Actions{"remove p/f", "rmdir p", "remove m"}));
  EXPECT_EQ(LogText(), "UPDATE TYPE complete\n");

  // The precomplete paths are used long after the file was read.
  ASSERT_EQ(list.PrepareAll(), RESULT_OK);
  ASSERT_EQ(list.ExecuteAll(), RESULT_OK);
  list.FinishAll(RESULT_OK);
  const std::map<std::string, std::string> after = Tree();
  EXPECT_EQ(after.count("p"), 0u);
  EXPECT_EQ(after.count("m"), 0u);
  EXPECT_EQ(after.count("cc"), 1u);
}

TEST_F(RemoveActionTest, PrecompleteFileIsReadOnlyForACompleteUpdateAndMustBeWellFormed) {
  // A missing precomplete file logs two errors yet the build succeeds; an empty file, an update of
  // the system itself and a partial update add nothing from it; an unquoted "complete" still reads
  // it. A bad line stops the build with RESULT_BAD_MANIFEST, keeping the removals appended before
  // it, and remove-cc is unknown outside the precomplete file.
  const std::string complete = "type \"complete\"\nremove \"m\"\n";
  struct Case {
    const char *name;
    const char *precomplete;  // nullptr: no such file
    std::string manifest;
    bool osUpdate;
    int result;
    Actions actions;
    std::string log;
  } cases[] = {
      {"no precomplete file",
       nullptr,
       complete,
       false,
       RESULT_OK,
       {"remove m"},
       "UPDATE TYPE complete\n"
       "GetManifestContents: error opening manifest file: precomplete\n"
       "AddPreCompleteActions: error getting contents of precomplete manifest\n"},
      {"an empty precomplete file",
       "",
       complete,
       false,
       RESULT_OK,
       {"remove m"},
       "UPDATE TYPE complete\n"},
      {"an update of the system itself",
       "remove \"p\"\n",
       complete,
       true,
       RESULT_OK,
       {"remove m"},
       "UPDATE TYPE complete\n"},
      {"a partial update",
       "remove \"p\"\n",
       "type \"partial\"\nremove \"m\"\n",
       false,
       RESULT_OK,
       {"remove m"},
       "UPDATE TYPE partial\n"},
      {"complete without quotes",
       "remove \"p\"\n",
       "type complete\nremove \"m\"\n",
       false,
       RESULT_OK,
       {"remove p", "remove m"},
       "UPDATE TYPE complete\n"},
      {"an unknown keyword",
       "remove \"p\"\nadd \"q\"\nremove \"r\"\n",
       complete,
       false,
       RESULT_BAD_MANIFEST,
       {"remove p"},
       "UPDATE TYPE complete\nAddPreCompleteActions: unknown token: add\n"},
      {"a line of blanks",
       "remove \"p\"\n \t \nremove \"r\"\n",
       complete,
       false,
       RESULT_BAD_MANIFEST,
       {"remove p"},
       "UPDATE TYPE complete\nAddPreCompleteActions: token not found in manifest\n"},
      {"a bad path",
       "remove \"p\"\nrmdir \"q\"\n",
       complete,
       false,
       RESULT_BAD_MANIFEST,
       {"remove p"},
       "UPDATE TYPE complete\n"
       "get_valid_path: directory paths must have a trailing forward slash: q\n"},
      {"remove-cc in the manifest itself",
       "remove \"p\"\n",
       "type \"complete\"\nremove-cc \"m\"\n",
       false,
       RESULT_BAD_MANIFEST,
       {"remove p"},
       "UPDATE TYPE complete\nDoUpdate: unknown token: remove-cc\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.precomplete) {
      WriteFile(Path("precomplete"), c.precomplete);
    } else {
      // The unlink's result is ignored: it only ensures that no file is present.
      unlink("precomplete");
    }
    // The shared context is set on every case, so an earlier case's flag never leaks into the
    // next.
    context_.isOsUpdate = c.osUpdate;
    std::vector<char> text = Buffer(c.manifest);
    ActionList list(&context_);
    EXPECT_EQ(BuildActionList(text.data(), &list), c.result);
    EXPECT_EQ(Describe(list), c.actions);
    EXPECT_EQ(LogText(), c.log);
  }
}

// ---- permissions, as an unprivileged user ----

using RemoveActionAsNobody = RemoveActionTest;

// "locked" belongs to root with mode 0555: the unprivileged user may not
// add or remove entries in it. What lies inside may be written by anyone,
// so only the permission of the right directory can refuse.
TEST_F(RemoveActionAsNobody, PrepareNeedsWriteAccessWhereTheEntryIsRemoved) {
  // The tree is made by root, so "locked" and "rootfile" belong to root.
  SKIP_UNLESS_ROOT();
  MakeDir("locked", 0555);
  WriteFile(Path("locked/f"), "f", 0666);
  MakeDir("locked/open", 0777);
  WriteFile(Path("rootfile"), "root's", 0644);
  const std::map<std::string, std::string> before = Tree();
  const std::string eacces = std::to_string(EACCES);

  // 100 and 101 mark a failed chdir or parse in the child, apart from Prepare's own results.
  auto removeFile = [](const char *cwd, const char *arguments) {
    return [=] {
      if (chdir(cwd) != 0) return 100;
      Parsed<RemoveFileAction> removal(arguments);
      return removal.result == RESULT_OK ? removal.action.Prepare() : 101;
    };
  };
  auto removeDir = [](const char *arguments) {
    return [=] {
      Parsed<RemoveDirAction> removal(arguments);
      return removal.result == RESULT_OK ? removal.action.Prepare() : 101;
    };
  };
  struct Case {
    const char *what;
    std::function<int()> prepare;
    int result;
    std::string log;
  } cases[] = {
      {"file in a locked directory", removeFile(".", "\"locked/f\""), RESULT_WRITE_FAILED,
       "PREPARE REMOVEFILE locked/f\naccess failed: " + eacces + "\n"},
      {"file in a locked working directory", removeFile("locked", "\"f\""), RESULT_WRITE_FAILED,
       "PREPARE REMOVEFILE f\naccess failed: " + eacces + "\n"},
      {"another's file in an open directory", removeFile(".", "\"rootfile\""), RESULT_OK,
       "PREPARE REMOVEFILE rootfile\n"},
      {"locked directory", removeDir("\"locked/\""), RESULT_WRITE_FAILED,
       "PREPARE REMOVEDIR locked/\naccess failed: -1, " + eacces + "\n"},
      {"open directory in a locked one", removeDir("\"locked/open/\""), RESULT_OK,
       "PREPARE REMOVEDIR locked/open/\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunInChild(c.prepare, true), c.result);
    EXPECT_EQ(LogText(), c.log);
  }
  // Prepare alone changed nothing on disk in any case.
  EXPECT_EQ(Tree(), before);
}

// The prepare pass tests a folder's write access once for the removals
// of that folder in a row: a removal from another folder after them, the
// working directory included, is tested for its own.
TEST_F(RemoveActionAsNobody, PreparePassTestsEachFolderOfTheRemovals) {
  SKIP_UNLESS_ROOT();
  MakeDir("locked", 0555);
  MakeDir("locked/open", 0777);
  MakeDir("lockee", 0777);
  for (const char *file : {"locked/f", "locked/open/a", "locked/open/b", "lockee/a"})
    WriteFile(Path(file), "x", 0666);
  const std::string eacces = std::to_string(EACCES);
  struct Case {
    const char *what;
    const char *cwd;
    const char *manifest;
    std::string log;
  } cases[] = {
      {"a locked folder after an open one inside it", ".",
       "remove \"locked/open/a\"\nremove \"locked/open/b\"\nremove \"locked/f\"\n",
       "PREPARE REMOVEFILE locked/open/a\nPREPARE REMOVEFILE locked/open/b\n"
       "PREPARE REMOVEFILE locked/f\naccess failed: " +
           eacces + "\n"},
      {"a locked folder after an open one of the same length", ".",
       "remove \"lockee/a\"\nremove \"locked/f\"\n",
       "PREPARE REMOVEFILE lockee/a\nPREPARE REMOVEFILE locked/f\naccess failed: " + eacces + "\n"},
      {"the locked working directory after a folder in it", "locked",
       "remove \"open/a\"\nremove \"f\"\n",
       "PREPARE REMOVEFILE open/a\nPREPARE REMOVEFILE f\naccess failed: " + eacces + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The values are copied into locals so that the lambda captures plain pointers by value.
    RunContext *context = &context_;
    const char *cwd = c.cwd;
    const char *manifest = c.manifest;
    EXPECT_EQ(RunInChild(
                  [context, cwd, manifest] {
                    if (chdir(cwd) != 0) return 100;
                    std::vector<char> text = Buffer(manifest);
                    ActionList list(context);
                    if (BuildActionList(text.data(), &list) != RESULT_OK) return 101;
                    // PrepareAll ends with the failure of locked/f, logged after the checks that
                    // passed.
                    return list.PrepareAll();
                  },
                  true),
              RESULT_WRITE_FAILED);
    EXPECT_EQ(LogText(), c.log);
  }
}

}  // namespace
