/*
 * Test helpers: whole-file reads and writes through streams, and lstat-based checks that look at a
 * symbolic link itself, not its target.
 */
#include "testsupport/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Closing before the check makes a write error that only appears at the final flush count as a
  // failure.
  ASSERT_FALSE(out.fail()) << "cannot write " << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}
