#include "test_support.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/run_log.h"

void TempDirTest::SetUp() {
  TempDirFixture::SetUp();
  if (HasFatalFailure()) return;
  RunLog::Instance().Open(dir_.c_str(), "test.log", nullptr, false);
}

void TempDirTest::TearDown() {
  RunLog::Instance().Close();
  TempDirFixture::TearDown();
}

std::string TempDirTest::LogText() {
  RunLog::Instance().Close();
  std::string text = ReadFile(Path("test.log"));
  RunLog::Instance().Open(dir_.c_str(), "test.log", nullptr, false);
  return text;
}

std::vector<char> WritableCopy(const std::string &path) {
  return std::vector<char>(path.c_str(), path.c_str() + path.size() + 1);
}

std::string PseudoRandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = (char)(seed >> 16);
  }
  return bytes;
}

std::string EditedBytes(const std::string &old) {
  std::string edited = old;
  for (size_t i = 0; i < edited.size(); i += 997) edited[i] = (char)(edited[i] ^ 0x5a);
  if (edited.size() > 2000) edited = edited.substr(1000) + edited.substr(0, 1000);
  return edited + "appended tail";
}

std::string LongRelativePath(const std::string &base, size_t length) {
  std::string path;
  for (;;) {
    std::string separator = path.empty() ? "" : "/";
    size_t room = length - path.size() - separator.size();
    if (room <= 200) return path + separator + std::string(room, 'n');
    // What is left after this component must hold "/" and one character.
    path += separator + std::string(room >= 202 ? 200 : 100, 'd');
    if (mkdir((base + "/" + path).c_str(), 0755) != 0) {
      EXPECT_EQ(errno, EEXIST) << path;
    }
  }
}

std::string AsanOptionsWithPreload() {
  const char *asan = getenv("ASAN_OPTIONS");
  return std::string(asan ? asan : "") + ":verify_asan_link_order=0";
}
