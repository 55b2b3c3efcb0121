// Failures in the middle of a listing: the document is still finished,
// and the program reports the failure instead of passing the entries read
// so far for the whole directory. The failures are injected by a small
// library preloaded into the program.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

class DirscribeListingFailures : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
    for (const std::string &name : kNames) WriteFile(Path("d/" + name), "");
  }

  // Runs the program on "d" with the fault library and the fault set.
  Outcome ListWithFault(const std::string &fault) {
    Launch launch;
    // An instrumented program wants its sanitizer runtime first of all
    // libraries; the fault library comes before it on purpose.
    const char *asan = getenv("ASAN_OPTIONS");
    launch.environment = {
        "LD_PRELOAD=" FAULT_SHIM, fault,
        "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
    return RunDirscribe({Path("d")}, launch);
  }

  const std::string kLongName = std::string(100, 'n');
  const std::vector<std::string> kNames = {"a", "b", "c", "d", kLongName};
};

bool EndsTheDocument(const std::string &out) {
  const std::string end = "</folder-listing>\n";
  return out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0;
}

TEST_F(DirscribeListingFailures, EntryPathThatCannotBeAllocatedEndsTheListingWithAnError) {
  // The exact size of the long name's entry path: directory, "/", name
  // and terminating byte.
  size_t size = Path("d").size() + 1 + kLongName.size() + 1;
  Outcome run = ListWithFault("FAULT_REALLOC_SIZE=" + std::to_string(size));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Banner() + "Cannot allocate memory\n");
  EXPECT_EQ(run.out.rfind(DocumentHead(), 0), 0u) << run.out;
  EXPECT_TRUE(EndsTheDocument(run.out)) << run.out;
  std::vector<std::string> entries = SortedEntries(run.out);
  EXPECT_LT(entries.size(), kNames.size()) << run.out;
  for (const std::string &entry : entries) EXPECT_EQ(entry.find(kLongName), std::string::npos);
}

TEST_F(DirscribeListingFailures, ReadErrorEndsTheListingWithAnError) {
  // Three entries, "." and ".." among them, then a failed read.
  Outcome run = ListWithFault("FAULT_READDIR_AFTER=3");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Banner() + "Input/output error\n");
  EXPECT_LE(SortedEntries(run.out).size(), 3u) << run.out;
  EXPECT_EQ(run.out.rfind(DocumentHead(), 0), 0u) << run.out;
  EXPECT_TRUE(EndsTheDocument(run.out)) << run.out;
}

// The same library without a fault changes nothing, so the failures above
// are the injected ones.
TEST_F(DirscribeListingFailures, WithoutAFaultEverythingIsListed) {
  Outcome run = ListWithFault("FAULT_NONE=1");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(SortedEntries(run.out).size(), kNames.size()) << run.out;
}

}  // namespace
