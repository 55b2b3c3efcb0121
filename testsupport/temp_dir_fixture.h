// A fixture that gives each test an empty directory of its own, removed
// afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

class TempDirFixture : public testing::Test {
 protected:
  // The directory's name starts with prefix and a dash.
  explicit TempDirFixture(const char *prefix = "test") : prefix_(prefix) {}

  // Makes the directory below TMPDIR (or /tmp) with mode 0777, so that
  // code run as the unprivileged user can use it too; dir_ is its
  // canonical path.
  void SetUp() override;
  // Removes the directory with everything in it, whatever modes a test
  // left on its contents.
  void TearDown() override;

  // Path of a name inside the temporary directory.
  std::string Path(const std::string &name) const;

  std::string dir_;

 private:
  const char *prefix_;
};
