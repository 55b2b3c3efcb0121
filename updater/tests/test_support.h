// Helpers of the updater's tests: the shared test support (temporary
// directory, files, tree snapshots, child processes and programs) and,
// on top of it, the fixture with the update log open, and generated data
// and paths.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/files.h"
#include "testsupport/program_runner.h"
#include "testsupport/temp_dir_fixture.h"
#include "testsupport/tree_snapshot.h"

// A fixture that gives each test an empty directory of its own, removed
// afterwards, and the update log open on "test.log" inside it.
class TempDirTest : public TempDirFixture {
 protected:
  TempDirTest() : TempDirFixture("updater-test") {}
  void SetUp() override;
  void TearDown() override;

  // Returns everything written to the update log so far and starts it anew.
  std::string LogText();
};

// The path in a buffer of its own, as the callers of the file helpers
// pass writable paths.
std::vector<char> WritableCopy(const std::string &path);

// The sanitizer options of this process with the check of the runtime's
// place in the library list turned off, for a child run with a preloaded
// shim: the shim comes before the sanitizer runtime in the search order.
std::string AsanOptionsWithPreload();

// Bytes from a fixed generator: the same size and seed give the same
// bytes, which compress poorly.
std::string PseudoRandomBytes(size_t size, uint32_t seed);

// Bytes that bzip2 compresses about 3:1, as it does an installation's
// files: stretches of text, code-like words, tables of offsets, zeros
// and random bytes; the same size and seed give the same bytes.
std::string InstallationLikeBytes(size_t size, uint32_t seed);

// The old bytes with scattered changes, a moved block and a new tail, so
// that a patch has differences, moves and extra bytes to carry.
std::string EditedBytes(const std::string &old);

// A relative path of exactly the given length (at least 1), made of
// components of at most 200 characters; every directory on it is created
// below base (or is there already), the last component is not.
std::string LongRelativePath(const std::string &base, size_t length);
