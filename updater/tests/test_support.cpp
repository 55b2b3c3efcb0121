/*
 * Shared helpers for the updater tests: a fixture that points the run log at test.log in its
 * temporary folder, plus makers of test bytes, paths and sanitizer settings. The byte makers are
 * deterministic, so the same size and seed always give the same data. LongRelativePath creates the
 * directories of the path it returns.
 */
#include "test_support.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/run_log.h"

void TempDirTest::SetUp() {
  TempDirFixture::SetUp();
  if (HasFatalFailure()) return;
  // The log is opened only once the base fixture has set up dir_, so a failed setup leaves it
  // closed.
  RunLog::Instance().Open(dir_.c_str(), "test.log", nullptr, false);
}

void TempDirTest::TearDown() {
  RunLog::Instance().Close();
  TempDirFixture::TearDown();
}

// Closing the log puts its text on disk before it is read; reopening it keeps later log lines
// going to test.log.
std::string TempDirTest::LogText() {
  RunLog::Instance().Close();
  std::string text = ReadFile(Path("test.log"));
  RunLog::Instance().Open(dir_.c_str(), "test.log", nullptr, false);
  return text;
}

// Copies the terminating NUL as well, so data() can be passed where a writable C string is taken.
std::vector<char> WritableCopy(const std::string &path) {
  return std::vector<char>(path.c_str(), path.c_str() + path.size() + 1);
}

std::string PseudoRandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // A linear congruential step; each byte takes bits 16 to 23 of the new state.
    seed = seed * 1103515245u + 12345u;
    bytes[i] = (char)(seed >> 16);
  }
  return bytes;
}

static uint64_t NextXorshift(uint64_t *state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  return *state;
}

std::string InstallationLikeBytes(size_t size, uint32_t seed) {
  // The seed is only 32 bits and the constant's upper half is nonzero, so the xorshift state never
  // starts at zero, where it would stay.
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  // Made-up words, of which a few are far more common than the rest.
  std::string words[64];
  for (std::string &word : words) {
    // Each word is 2 to 10 letters long.
    size_t length = 2 + NextXorshift(&state) % 9;
    for (size_t i = 0; i < length; ++i) word += (char)('a' + NextXorshift(&state) % 26);
  }
  std::string data;
  data.reserve(size + 8192);
  // Stretches are 512 to 8703 bytes long, and their kind is drawn from 16 values: 7 give text, 4
  // four-byte words, 2 offset tables, 2 zeros and 1 random bytes. The last stretch can run past
  // size, hence the spare room reserved above and the resize below.
  while (data.size() < size) {
    size_t stretch = 512 + NextXorshift(&state) % 8192;
    size_t end = data.size() + stretch;
    uint64_t kind = NextXorshift(&state) % 16;
    if (kind < 7) {
      while (data.size() < end) {
        // The product of two draws from 0 to 63, divided by 64, favours low indices; for example,
        // 10 * 20 / 64 picks word 3.
        data += words[(NextXorshift(&state) % 64) * (NextXorshift(&state) % 64) / 64];
        data += NextXorshift(&state) % 12 == 0 ? '\n' : ' ';
      }
    } else if (kind < 11) {
      // Four-byte words: a few opcodes, registers, mostly zero immediates.
      while (data.size() < end) {
        uint64_t r = NextXorshift(&state);
        data += (char)(0xE0 | (r & 0x3));
        data += (char)((r >> 8) & 0x1F);
        data += (char)((r >> 16) % 8);
        data += (char)((r >> 24) & 0x3 ? 0 : (r >> 32));
      }
    } else if (kind < 13) {
      uint32_t offset = (uint32_t)NextXorshift(&state) & 0xFFFF;
      for (; data.size() < end; offset += 4 + NextXorshift(&state) % 64) {
        data += (char)offset;
        data += (char)(offset >> 8);
        data += (char)(offset >> 16);
        data += '\0';
      }
    } else if (kind < 15) {
      // The zero stretch adds only half its drawn length and does not use end.
      data.append(stretch / 2, '\0');
    } else {
      while (data.size() < end) data += (char)NextXorshift(&state);
    }
  }
  data.resize(size);
  return data;
}

std::string EditedBytes(const std::string &old) {
  std::string edited = old;
  // Flips every 997th byte, e.g. bytes 0, 997, 1994 and 2991 of a 3000-byte input. Longer inputs
  // then move their first 1000 bytes to the end, and a tail is added, so the result differs from
  // the input but shares long runs with it.
  for (size_t i = 0; i < edited.size(); i += 997) edited[i] = (char)(edited[i] ^ 0x5a);
  if (edited.size() > 2000) edited = edited.substr(1000) + edited.substr(0, 1000);
  return edited + "appended tail";
}

std::string LongRelativePath(const std::string &base, size_t length) {
  std::string path;
  for (;;) {
    std::string separator = path.empty() ? "" : "/";
    // Returns a path of exactly length characters. For example, a length of 450 gives two
    // components of 200 'd' and then "/" plus 48 'n'.
    size_t room = length - path.size() - separator.size();
    if (room <= 200) return path + separator + std::string(room, 'n');
    // What is left after this component must hold "/" and one character.
    path += separator + std::string(room >= 202 ? 200 : 100, 'd');
    // EEXIST is accepted because calls with the same base share these leading directories.
    if (mkdir((base + "/" + path).c_str(), 0755) != 0) {
      EXPECT_EQ(errno, EEXIST) << path;
    }
  }
}

std::string AsanOptionsWithPreload() {
  const char *asan = getenv("ASAN_OPTIONS");
  // ASan's link-order check is switched off because a library preloaded ahead of the sanitizer
  // runtime would fail it, and any options already set are kept in front.
  return std::string(asan ? asan : "") + ":verify_asan_link_order=0";
}
