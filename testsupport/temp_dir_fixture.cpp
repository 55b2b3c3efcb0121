#include "testsupport/temp_dir_fixture.h"

#include <sys/stat.h>

#include <cstdlib>

void TempDirFixture::SetUp() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix_ + "-XXXXXX";
  char *made = mkdtemp(pattern.data());
  ASSERT_NE(made, nullptr) << "mkdtemp failed";
  dir_ = made;
  // The canonical path, as the kernel reports a working directory: TMPDIR
  // may end in a slash, double one or lead through a symbolic link.
  char *canonical = realpath(made, nullptr);
  ASSERT_NE(canonical, nullptr) << "realpath failed for " << dir_;
  dir_ = canonical;
  free(canonical);
  // Tests that run as the unprivileged user work in here too.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
}

void TempDirFixture::TearDown() {
  if (!dir_.empty()) {
    std::string command = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
}

std::string TempDirFixture::Path(const std::string &name) const { return dir_ + "/" + name; }
