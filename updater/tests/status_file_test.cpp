#include "driver/status_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace {

class StatusFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    updateDirText_ = Path("update");
  }
  std::string StatusPath() const { return updateDirText_ + "/update.status"; }

  std::string updateDirText_;
};

// Each text is the whole file, byte for byte, with no terminator added;
// a shorter text replaces a longer one completely.
TEST_F(StatusFileTest, WritesExactlyTheTextOverWhatWasThere) {
  const char *texts[] = {"applying",    "succeeded\n",  "applied\n",
                         "failed: 6\n", "failed: -1\n", "pending"};
  for (const char *text : texts) {
    ASSERT_TRUE(WriteStatusFile(updateDirText_.c_str(), "failed: 1234567\n"));
    ASSERT_TRUE(WriteStatusFile(updateDirText_.c_str(), text)) << text;
    EXPECT_EQ(ReadFile(StatusPath()), text);
  }
}

TEST_F(StatusFileTest, CreatesMissingUpdateDirectories) {
  updateDirText_ = Path("a/b/update");
  ASSERT_TRUE(WriteStatusFile(updateDirText_.c_str(), "applying"));
  EXPECT_EQ(ReadFile(StatusPath()), "applying");
  EXPECT_TRUE(S_ISDIR(ModeOf(Path("a/b"))));
}

TEST_F(StatusFileTest, FailsWhenTheDirectoryCannotBeMade) {
  WriteFile(Path("blocker"), "a file where a directory belongs");
  updateDirText_ = Path("blocker/update");
  EXPECT_FALSE(WriteStatusFile(updateDirText_.c_str(), "applying"));
  // ensure_parent_dir reports the directory it could not make.
  EXPECT_EQ(LogText(), "ensure_parent_dir: failed to create directory: " + Path("blocker/update") +
                           ", err: 20\n");
}

TEST_F(StatusFileTest, FailsWhenTheFileCannotBeOpened) {
  ASSERT_EQ(mkdir(Path("update").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(StatusPath().c_str(), 0755), 0);
  EXPECT_FALSE(WriteStatusFile(updateDirText_.c_str(), "applying"));
}

// The bytes reach the file only when the stream is closed; a close that
// cannot write them must not count as a written status. A file-size limit
// of 0 bytes (in a child, with its signal ignored) makes that write fail.
TEST_F(StatusFileTest, FailsWhenTheBytesCannotBeWritten) {
  ASSERT_EQ(mkdir(Path("update").c_str(), 0755), 0);
  int written = RunInChild(
      [this] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_FSIZE, &none) != 0) return 2;
        return WriteStatusFile(updateDirText_.c_str(), "succeeded\n") ? 1 : 0;
      },
      false);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(ReadFile(StatusPath()), "");
}

// A link at the status file's name is never written through, whether it
// points to a file or nowhere.
TEST_F(StatusFileTest, NeverWritesThroughALink) {
  ASSERT_EQ(mkdir(Path("update").c_str(), 0755), 0);
  WriteFile(Path("victim"), "the victim's own");
  ASSERT_EQ(symlink(Path("victim").c_str(), StatusPath().c_str()), 0);
  EXPECT_FALSE(WriteStatusFile(updateDirText_.c_str(), "applying"));
  EXPECT_EQ(ReadFile(Path("victim")), "the victim's own");

  ASSERT_EQ(unlink(StatusPath().c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), StatusPath().c_str()), 0);
  EXPECT_FALSE(WriteStatusFile(updateDirText_.c_str(), "applying"));
  EXPECT_FALSE(Exists(Path("nowhere")));
}

}  // namespace
