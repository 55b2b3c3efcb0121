// A fixture for running the built updater program on an installation
// directory ("app") and an update directory ("update") in a fresh
// temporary directory.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive_builder.h"
#include "test_support.h"

// The installation starts as bin/app (0755), data/old.txt (0644) and
// data/keep.txt (0600).
class UpdaterProgramTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    umask(022);
    appDir_ = Path("app");
    updateDir_ = Path("update");
    ASSERT_EQ(mkdir(appDir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(updateDir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(App("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(App("data").c_str(), 0755), 0);
    WriteFile(App("bin/app"), "old program", 0755);
    WriteFile(App("data/old.txt"), "old data", 0644);
    WriteFile(App("data/keep.txt"), "kept", 0600);
  }

  std::string App(const std::string &name) const { return appDir_ + "/" + name; }

  void WriteUpdate(const std::string &manifest, std::vector<StoredItem> items,
                   const char *manifestName = "updatev2.manifest") {
    items.insert(items.begin(), Item(manifestName, manifest));
    ASSERT_TRUE(WriteBytes(updateDir_ + "/update.qar", BuildArchive(items)));
  }

  // Runs the updater on the update and the installation, with more
  // arguments after those two.
  int Run(const std::vector<std::string> &more = {},
          const std::vector<std::string> &environment = {}) {
    std::vector<std::string> args = {updateDir_, appDir_};
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram(UPDATER_PROGRAM, args, environment, Path("stderr.txt"));
  }

  std::string Status() const { return ReadFile(updateDir_ + "/update.status"); }
  std::string UpdateLog() const { return ReadFile(updateDir_ + "/update.log"); }

  std::string appDir_;
  std::string updateDir_;
};
