#include "fileops/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/result_codes.h"
#include "test_support.h"

namespace {

using BackupTest = TempDirTest;

TEST(BackupName, IsThePathWithItsSuffixCutTo1023Characters) {
  char name[1024];
  backup_name("dir/file", name);
  EXPECT_STREQ(name, "dir/file.koru-backup");

  std::string longPath(1015, 'p');
  memset(name, 'x', sizeof(name));
  backup_name(longPath.c_str(), name);
  EXPECT_EQ(strlen(name), 1023u);
  EXPECT_EQ(std::string(name), longPath + ".koru-ba");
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

TEST_F(BackupTest, CreateOfAMissingPathFailsWithReadFailed) {
  EXPECT_EQ(backup_create(Path("missing").c_str()), RESULT_READ_FAILED);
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

  // A backup that cannot be removed: a directory that is not empty.
  ASSERT_EQ(mkdir(Path("d.koru-backup").c_str(), 0755), 0);
  WriteFile(Path("d.koru-backup/child"), "x");
  EXPECT_EQ(backup_delete(Path("d").c_str()), RESULT_WRITE_FAILED);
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
