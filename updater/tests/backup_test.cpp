#include "fileops/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "test_support.h"

namespace {

using BackupTest = TempDirTest;

TEST(BackupName, IsThePathWithItsSuffixCutTo1023Characters) {
  char name[1024];
  EXPECT_TRUE(backup_name("dir/file", name));
  EXPECT_STREQ(name, "dir/file.koru-backup");

  std::string longPath(1015, 'p');
  memset(name, 'x', sizeof(name));
  EXPECT_FALSE(backup_name(longPath.c_str(), name));
  EXPECT_EQ(strlen(name), 1023u);
  EXPECT_EQ(std::string(name), longPath + ".koru-ba");

  // The longest path whose backup name fits.
  EXPECT_TRUE(backup_name(std::string(1011, 'p').c_str(), name));
  EXPECT_FALSE(backup_name(std::string(1012, 'p').c_str(), name));
}

// Cut to 1023 characters, the backup name of a 1023-character path is the
// path itself, and clearing the backup's place would delete the file; a
// shorter cut names some other file. No backup function uses a cut name.
TEST_F(BackupTest, PathWhoseBackupNameWouldBeCutIsLeftAlone) {
  for (size_t length : {1012u, 1023u}) {
    SCOPED_TRACE(length);
    std::string path = dir_ + "/" + LongRelativePath(dir_, length - dir_.size() - 1);
    ASSERT_EQ(path.size(), length);
    WriteFile(path, "kept");
    const std::map<std::string, std::string> before = TreeSnapshot(dir_);

    EXPECT_EQ(backup_create(path.c_str()), RESULT_NAME_TOO_LONG);
    std::vector<char> writable = WritableCopy(path);
    EXPECT_EQ(backup_restore(writable.data()), RESULT_NAME_TOO_LONG);
    EXPECT_EQ(backup_delete(path.c_str()), RESULT_NAME_TOO_LONG);
    EXPECT_EQ(check_backup_name(path.c_str()), RESULT_NAME_TOO_LONG);
    const std::string line = "check_backup_name: backup name too long for: " + path + "\n";
    EXPECT_EQ(LogText(), line + line + line + line);
    EXPECT_EQ(TreeSnapshot(dir_), before);
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

TEST_F(BackupTest, CreateMovesWhatStandsAtThePathAndReplacesAnOlderBackup) {
  WriteFile(Path("f"), "current", 0751);
  WriteFile(Path("f.koru-backup"), "stale");
  EXPECT_EQ(backup_create(Path("f").c_str()), RESULT_OK);
  EXPECT_FALSE(Exists(Path("f")));
  EXPECT_EQ(ReadFile(Path("f.koru-backup")), "current");
  EXPECT_EQ(ModeOf(Path("f.koru-backup")), S_IFREG | 0751);
  EXPECT_EQ(LogText(), "");
}

// The backup stands beside its file: no folder is made for it, not even
// when the file's own folder is missing.
TEST_F(BackupTest, CreateOfAMissingPathFailsWithReadFailed) {
  EXPECT_EQ(backup_create(Path("missing").c_str()), RESULT_READ_FAILED);
  EXPECT_EQ(backup_create(Path("gone/missing").c_str()), RESULT_READ_FAILED);
  EXPECT_FALSE(Exists(Path("gone")));
}

// A symbolic link is kept as a link: the backup is the link, and its
// target is never touched.
TEST_F(BackupTest, LinksAreBackedUpAndRestoredAsLinks) {
  WriteFile(Path("target"), "target content");
  ASSERT_EQ(symlink("target", Path("link").c_str()), 0);
  EXPECT_EQ(backup_create(Path("link").c_str()), RESULT_OK);
  EXPECT_TRUE(S_ISLNK(ModeOf(Path("link.koru-backup"))));
  WriteFile(Path("link"), "new file in its place");

  std::vector<char> path = WritableCopy(Path("link"));
  EXPECT_EQ(backup_restore(path.data()), RESULT_OK);
  EXPECT_TRUE(S_ISLNK(ModeOf(Path("link"))));
  EXPECT_EQ(ReadFile(Path("link")), "target content");
  EXPECT_FALSE(Exists(Path("link.koru-backup")));
}

TEST_F(BackupTest, RestorePutsTheOldContentBackOverWhateverIsThere) {
  WriteFile(Path("f"), "old", 0640);
  ASSERT_EQ(backup_create(Path("f").c_str()), RESULT_OK);
  WriteFile(Path("f"), "half-written new", 0444);
  std::vector<char> path = WritableCopy(Path("f"));
  EXPECT_EQ(backup_restore(path.data()), RESULT_OK);
  EXPECT_EQ(ReadFile(Path("f")), "old");
  EXPECT_EQ(ModeOf(Path("f")), S_IFREG | 0640);
  EXPECT_FALSE(Exists(Path("f.koru-backup")));
}

TEST_F(BackupTest, RestoreWithoutABackupIsLoggedAndSucceeds) {
  WriteFile(Path("f"), "new");
  std::vector<char> path = WritableCopy(Path("f"));
  EXPECT_EQ(backup_restore(path.data()), RESULT_OK);
  EXPECT_EQ(ReadFile(Path("f")), "new");
  EXPECT_EQ(LogText(),
            "backup_restore: backup file doesn't exist: " + Path("f.koru-backup") + "\n");
}

TEST_F(BackupTest, DeleteRemovesTheBackupOrFailsWithWriteFailed) {
  EXPECT_EQ(backup_delete(Path("nothing").c_str()), RESULT_OK);

  WriteFile(Path("f.koru-backup"), "old", 0444);
  EXPECT_EQ(backup_delete(Path("f").c_str()), RESULT_OK);
  EXPECT_FALSE(Exists(Path("f.koru-backup")));

  // A backup that cannot be removed: a directory that is not empty. It
  // was made owner-writable first.
  ASSERT_EQ(mkdir(Path("d.koru-backup").c_str(), 0755), 0);
  WriteFile(Path("d.koru-backup/child"), "x");
  ASSERT_EQ(chmod(Path("d.koru-backup").c_str(), 0555), 0);
  EXPECT_EQ(backup_delete(Path("d").c_str()), RESULT_WRITE_FAILED);
  EXPECT_EQ(ModeOf(Path("d.koru-backup")), S_IFDIR | 0755);
  EXPECT_EQ(LogText(), "ensure_remove: failed to remove file: " + Path("d.koru-backup") +
                           ", rv: -1, err: " + std::to_string(ENOTEMPTY) + "\n");
}

// The whole protocol: create, write the new file, then settle by the
// update's outcome.
TEST_F(BackupTest, ConcludeRestoresOnFailureAndDeletesOnSuccess) {
  struct Case {
    int status;
    const char *content;
  } cases[] = {{RESULT_OK, "new"}, {RESULT_WRITE_FAILED, "old"}, {RESULT_MODE_NOT_SET, "old"}};
  for (const Case &c : cases) {
    WriteFile(Path("f"), "old");
    ASSERT_EQ(backup_create(Path("f").c_str()), RESULT_OK);
    WriteFile(Path("f"), "new");
    std::vector<char> path = WritableCopy(Path("f"));
    backup_conclude(path.data(), c.status);
    EXPECT_EQ(ReadFile(Path("f")), c.content) << "status " << c.status;
    EXPECT_FALSE(Exists(Path("f.koru-backup"))) << "status " << c.status;
  }
  EXPECT_EQ(LogText(), "");
}

}  // namespace
