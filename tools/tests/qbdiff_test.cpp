// qbdiff run as a program on real files: every patch it writes is read
// and applied by the updater's own ReadPatchHeader and ApplyPatch and must
// give the new file exactly; its refusals, messages and exit statuses.
#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/big_endian.h"
#include "archive/crc32.h"
#include "archive/patch.h"
#include "base/result_codes.h"
#include "test_support.h"

namespace {

// How a run of qbdiff ended, with what it printed.
using QbdiffRun = Outcome;

// The same pseudo-random bytes on every run.
std::string RandomBytes(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  // The odd multiplier spreads nearby seeds far apart, and the added one keeps seed 0 from
  // starting at the zero state, which would stay zero under the shifts below and give only zero
  // bytes.
  uint32_t state = seed * 2654435761u + 1;
  for (char &byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Each byte is the top 8 bits of the state after one xorshift step (shifts 13, 17 and 5), so
    // the same seed and length always give the same string.
    byte = (char)(state >> 24);
  }
  return bytes;
}

// Numbered lines of words, as in a text or configuration file.
std::string TextLines(int first, int count) {
  static const char *const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
  std::string text;
  for (int line = first; line < first + count; ++line)
    text += "line " + std::to_string(line) + ": " + kWords[line % 6] + " " +
            kWords[(line * 7) % 6] + "\n";
  return text;
}

// Every stride-th byte from start on, plus one.
std::string BumpEvery(std::string bytes, size_t start, size_t stride) {
  // The string is taken by value, so the caller's copy is untouched; a byte of 0xFF wraps to 0x00.
  // With start 11 and stride 97 the bytes at 11, 108, 205 and so on change.
  for (size_t i = start; i < bytes.size(); i += stride) bytes[i] = (char)(bytes[i] + 1);
  return bytes;
}

std::string Bzip2(const std::string &data) {
  // The buffer is the size bzip2 documents as enough for any input: the data plus one percent plus
  // 600 bytes.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned int length = (unsigned int)out.size();
  // Block size 9, no verbosity and the default work factor; a failure gives the empty string,
  // which the size checks in the tests then catch as zero.
  if (BZ2_bzBuffToBuffCompress(&out[0], &length, const_cast<char *>(data.data()),
                               (unsigned int)data.size(), 9, 0, 0) != BZ_OK)
    return "";
  out.resize(length);
  return out;
}

// Names in the directory, but "." and "..".
std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, so checks that expect names fail instead
  // of crashing.
  DIR *stream = opendir(dir.c_str());
  if (!stream) return names;
  while (struct dirent *entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  // readdir gives no set order; sorting lets callers compare with a sorted literal such as {"new",
  // "old", "patch"}.
  std::sort(names.begin(), names.end());
  return names;
}

class QbdiffTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A fresh subfolder holds every input and output, so listing it shows exactly what qbdiff left
    // behind.
    ASSERT_EQ(mkdir(Path("work").c_str(), 0755), 0);
  }

  QbdiffRun Qbdiff(const std::vector<std::string> &args) {
    return RunProgram(QBDIFF_PROGRAM, args, Launch());
  }

  // Path inside the working folder, where the files and patches live.
  std::string Work(const std::string &name) const { return Path("work/" + name); }

  // Makes the patch from old to new with qbdiff, checks its header and
  // control block, applies it with the updater's applier and compares the
  // result with the new file. Returns the patch.
  std::string RoundTrip(const std::string &oldBytes, const std::string &newBytes) {
    WriteFile(Work("old"), oldBytes);
    WriteFile(Work("new"), newBytes);
    QbdiffRun run = Qbdiff({Work("old"), Work("new"), Work("patch")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    // No temporary file is left beside the patch.
    EXPECT_EQ(Names(Path("work")), (std::vector<std::string>{"new", "old", "patch"}));

    // The checks use EXPECT rather than ASSERT, so the test goes on after a failure; a missing
    // patch ends the round trip early with an empty result.
    FILE *patch = fopen(Work("patch").c_str(), "rb");
    EXPECT_NE(patch, nullptr);
    if (!patch) return "";
    PatchHeader header;
    EXPECT_EQ(ReadPatchHeader(patch, &header), RESULT_OK);
    EXPECT_EQ(header.sourceLength, oldBytes.size());
    // The header must carry the length and CRC-32 of the old file, which the updater uses to tell
    // whether it holds the right source before applying.
    EXPECT_EQ(header.sourceCrc,
              ComputeCrc32((const unsigned char *)oldBytes.data(), oldBytes.size()));
    EXPECT_EQ(header.resultLength, newBytes.size());
    EXPECT_GT(header.controlLength, 0u);
    // A control block that is not a whole number of triples would leave a partial triple for the
    // applier.
    EXPECT_EQ(header.controlLength % kControlTripleSize, 0u);

    FILE *output = fopen(Work("result").c_str(), "wb");
    EXPECT_NE(output, nullptr);
    int source = open(Work("old").c_str(), O_RDONLY);
    EXPECT_GE(source, 0);
    // ApplyPatch reads the source through this caller-supplied buffer of kPatchSourceWindowSize
    // bytes.
    std::vector<unsigned char> window(kPatchSourceWindowSize);
    if (output && source >= 0) {
      // The patch is passed as the descriptor under the FILE that ReadPatchHeader already read
      // from, and the old file as its own descriptor.
      EXPECT_EQ(ApplyPatch(&header, fileno(patch), source, window.data(), output), RESULT_OK);
      EXPECT_EQ(fclose(output), 0);
      std::string result = ReadFile(Work("result"));
      EXPECT_EQ(result.size(), newBytes.size());
      EXPECT_TRUE(result == newBytes) << "the patched file differs from the new one";
      // The result is removed so that the next round trip's folder listing again shows only the
      // three names.
      unlink(Work("result").c_str());
    }
    if (source >= 0) close(source);
    fclose(patch);

    // The patch is read again whole, as raw bytes, so that its blocks can be summed apart from the
    // applier.
    std::string bytes = ReadFile(Work("patch"));
    CheckTriplesUseWholeBlocks(bytes, header);
    return bytes;
  }

  // The triples together take every diff and extra byte, and produce
  // exactly the new file's length: the differ writes nothing unused.
  void CheckTriplesUseWholeBlocks(const std::string &patch, const PatchHeader &header) {
    // The patch must end right after its extra block: no trailing bytes beyond header, control,
    // diff and extra.
    ASSERT_EQ(patch.size(), (size_t)kPatchHeaderSize + header.controlLength + header.diffLength +
                                header.extraLength);
    const unsigned char *control = (const unsigned char *)patch.data() + kPatchHeaderSize;
    uint64_t diffUsed = 0, extraUsed = 0;
    for (uint32_t at = 0; at + kControlTripleSize <= header.controlLength;
         at += kControlTripleSize) {
      // Only the first two big-endian 32-bit fields of each triple are summed here, the diff and
      // extra byte counts; the rest of the triple is not read.
      diffUsed += ReadBigEndian32(control + at);
      extraUsed += ReadBigEndian32(control + at + 4);
    }
    EXPECT_EQ(diffUsed, header.diffLength);
    EXPECT_EQ(extraUsed, header.extraLength);
    // Each byte of the new file comes either from a diff byte or from an extra byte, so the two
    // counts add up to its length.
    EXPECT_EQ(diffUsed + extraUsed, header.resultLength);
  }
};

struct PairCase {
  const char *name;
  std::string oldBytes;
  std::string newBytes;
};

// Failures name the case, not its bytes.
void PrintTo(const PairCase &pair, std::ostream *out) { *out << pair.name; }

std::vector<PairCase> PairCases() {
  std::string text = TextLines(0, 4000);
  std::string random = RandomBytes(256 * 1024, 1);
  std::string blocks[8];
  // Eight blocks of 32768 bytes exactly cover the 256 KiB of random data, so reordering them uses
  // every old byte once.
  for (int i = 0; i < 8; ++i) blocks[i] = random.substr((size_t)i * 32768, 32768);
  std::string zeros(100000, '\0');
  std::string zerosWithOnes = zeros;
  // Ones go at 5000, 12919 and so on every 7919 bytes, twelve of them below 100000, breaking long
  // zero runs at uneven spacing.
  for (size_t i = 5000; i < zerosWithOnes.size(); i += 7919) zerosWithOnes[i] = 1;

  return {
      {"EmptyOld", "", text},
      {"EmptyNew", text, ""},
      {"BothEmpty", "", ""},
      {"Identical", random, random},
      {"OneByteEach", "a", "b"},
      {"ShrinksByCuts", text,
       text.substr(0, 20000) + text.substr(30000, 15000) + text.substr(60000, 5000)},
      {"ShrinksToAPrefix", random, random.substr(0, 1000)},
      {"GrowsByInsertions", text,
       "header\n" + text.substr(0, 30000) + RandomBytes(3000, 2) + text.substr(30000) +
           TextLines(9000, 200)},
      {"GrowsFromAPrefix", random.substr(0, 1000), random},
      {"MovedBlocks", random,
       blocks[5] + blocks[2] + blocks[7] + blocks[0] + blocks[1] + blocks[6] + blocks[3] +
           blocks[4]},
      {"RepeatedBlocks", random,
       blocks[3] + blocks[3] + blocks[0] + blocks[3] + blocks[3] + blocks[6].substr(100, 999)},
      {"RandomData", RandomBytes(100000, 3), RandomBytes(120000, 4)},
      {"ScatteredChanges", random, BumpEvery(random, 11, 97)},
      {"ChangesAndShift", random,
       BumpEvery(random.substr(0, 100000), 50, 64) + "inserted" + random.substr(100000)},
      {"LongRuns", zeros, zerosWithOnes},
  };
}

class QbdiffRoundTripTest : public QbdiffTest, public testing::WithParamInterface<PairCase> {};

TEST_P(QbdiffRoundTripTest, PatchAppliedByTheUpdaterGivesTheNewFile) {
  RoundTrip(GetParam().oldBytes, GetParam().newBytes);
}

// Each instance is named after its case's name, which gtest accepts since the names are letters
// only.
INSTANTIATE_TEST_SUITE_P(Pairs, QbdiffRoundTripTest, testing::ValuesIn(PairCases()),
                         [](const testing::TestParamInfo<PairCase> &info) {
                           return std::string(info.param.name);
                         });

// Two real builds of one of the project's sources: the differ's own
// matching code compiled without and with optimisation (with debugging
// information, as installed programs are built), by the compiler that
// builds the project.
TEST_F(QbdiffTest, RoundTripsBetweenTwoBuildsOfTheSameSource) {
  // The test is skipped, not failed, where the compiler path is not executable.
  if (access(SAMPLE_COMPILER, X_OK) != 0)
    GTEST_SKIP() << "the compiler " << SAMPLE_COMPILER << " is not here to build the sample";
  for (const char *level : {"-O0", "-O2"}) {
    std::string object = Path(std::string("sample") + level + ".o");
    // The object is written as sample-O0.o or sample-O2.o, and the compiler's errors go to
    // compiler.err to be shown if it fails.
    int status = RunProgram(SAMPLE_COMPILER,
                            {SAMPLE_COMPILER, "-std=c++17", "-g", level, "-I", SAMPLE_INCLUDE_TOOLS,
                             "-I", SAMPLE_INCLUDE_UPDATER, "-c", SAMPLE_SOURCE, "-o", object},
                            {}, Path("compiler.err"));
    ASSERT_EQ(status, 0) << ReadFile(Path("compiler.err"));
  }
  std::string unoptimised = ReadFile(Path("sample-O0.o"));
  std::string optimised = ReadFile(Path("sample-O2.o"));
  // A tiny or identical pair would not exercise the matching, so the objects must be over 4096
  // bytes and differ.
  ASSERT_GT(unoptimised.size(), 4096u);
  ASSERT_NE(unoptimised, optimised);

  for (int direction = 0; direction < 2; ++direction) {
    const std::string &oldBytes = direction == 0 ? unoptimised : optimised;
    const std::string &newBytes = direction == 0 ? optimised : unoptimised;
    SCOPED_TRACE(direction == 0 ? "-O0 to -O2" : "-O2 to -O0");
    std::string patch = RoundTrip(oldBytes, newBytes);
    // The sizes are printed for information only; this test asserts nothing about them.
    printf("%s: new %zu bytes (bzip2 %zu), patch %zu bytes (bzip2 %zu)\n",
           direction == 0 ? "-O0 to -O2" : "-O2 to -O0", newBytes.size(), Bzip2(newBytes).size(),
           patch.size(), Bzip2(patch).size());
  }
}

// A small change to a large file gives a patch that compresses to a small
// fraction of the new file: the matches are found, and bytes changed here
// and there become difference bytes that compress away.
TEST_F(QbdiffTest, SmallChangesGiveSmallPatches) {
  // 512 KiB of random bytes followed by 20000 text lines: random bytes compress poorly, so a patch
  // can only be small by matching them.
  std::string base = RandomBytes(512 * 1024, 5) + TextLines(0, 20000);
  struct {
    const char *name;
    std::string newBytes;
  } cases[] = {
      {"a few bytes inserted and changed", base.substr(0, 100000) + "new bytes" +
                                               BumpEvery(base.substr(100000, 50), 0, 7) +
                                               base.substr(100050)},
      {"a byte in every 200 changed", BumpEvery(base, 3, 200)},
      {"a block moved to the front",
       base.substr(400000, 60000) + base.substr(0, 400000) + base.substr(460000)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch = RoundTrip(base, c.newBytes);
    size_t compressed = Bzip2(patch).size();
    printf("%s: new %zu bytes (bzip2 %zu), patch %zu bytes (bzip2 %zu)\n", c.name,
           c.newBytes.size(), Bzip2(c.newBytes).size(), patch.size(), compressed);
    EXPECT_GT(compressed, 0u);
    // The compressed patch must be under a tenth of the raw new file; for the first case the
    // change is 9 inserted bytes and 8 changed ones (offsets 0, 7, ..., 49 of a 50-byte span).
    EXPECT_LT(compressed, c.newBytes.size() / 10);
  }
}

// Files the format cannot carry are refused before anything is read or
// written: the patch already there stays as it was.
TEST_F(QbdiffTest, RefusesFilesThePatchCannotCarry) {
  const uint64_t kGiB = 1024ull * 1024 * 1024;
  struct {
    const char *name;
    uint64_t oldLength;
    uint64_t newLength;
    const char *file;  // the file named in the message
    const char *message;
  } cases[] = {
      {"old of 4 GiB", 4 * kGiB, 10, "old",
       "the old file is 2 GiB or more; a patch cannot reach across it"},
      {"old of 2 GiB", 2 * kGiB, 10, "old",
       "the old file is 2 GiB or more; a patch cannot reach across it"},
      {"new of 4 GiB", 10, 4 * kGiB, "new",
       "the new file is 4 GiB or more, more than a patch can carry"},
      {"new of 4 GiB and more", 10, 5 * kGiB, "new",
       "the new file is 4 GiB or more, more than a patch can carry"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *name : {"old", "new"}) {
      // The same two files are truncated and regrown for each case.
      int fd = open(Work(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      uint64_t length = std::string(name) == "old" ? c.oldLength : c.newLength;
      // ftruncate makes a sparse file of the wanted length without writing data, so files of
      // several GiB cost nothing.
      int made = ftruncate(fd, (off_t)length);
      close(fd);
      // GTEST_SKIP here ends the whole test, including the cases not yet run.
      if (made != 0) GTEST_SKIP() << "the file system cannot hold a sparse file of " << length;
    }
    // A patch already in place must survive the refusal byte for byte.
    WriteFile(Work("patch"), "previous patch");
    QbdiffRun run = Qbdiff({Work("old"), Work("new"), Work("patch")});
    EXPECT_EQ(run.status, 1);
    // The message names the file that is too large, old for the 2 GiB limit and new for the 4 GiB
    // limit.
    EXPECT_EQ(run.err, "qbdiff: " + Work(c.file) + ": " + c.message + "\n");
    EXPECT_EQ(ReadFile(Work("patch")), "previous patch");
    // No temporary file is left beside the patch after a refusal.
    EXPECT_EQ(Names(Path("work")), (std::vector<std::string>{"new", "old", "patch"}));
  }
}

TEST_F(QbdiffTest, FailsWithAMessageAndLeavesNoPatch) {
  WriteFile(Work("file"), "content\n");
  ASSERT_EQ(mkdir(Work("folder").c_str(), 0755), 0);
  struct {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing old file",
       {Work("missing"), Work("file"), Work("patch")},
       "qbdiff: " + Work("missing") + ": No such file or directory\n"},
      {"missing new file",
       {Work("file"), Work("missing"), Work("patch")},
       "qbdiff: " + Work("missing") + ": No such file or directory\n"},
      {"old is a folder",
       {Work("folder"), Work("file"), Work("patch")},
       "qbdiff: " + Work("folder") + ": not a regular file\n"},
      {"patch in a missing folder",
       {Work("file"), Work("file"), Work("missing/patch")},
       "qbdiff: cannot create a file beside " + Work("missing/patch") +
           ": No such file or directory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    QbdiffRun run = Qbdiff(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message);
    // No case leaves a patch or temporary file; the last case fails when creating a file in the
    // patch's missing folder.
    EXPECT_EQ(Names(Path("work")), (std::vector<std::string>{"file", "folder"}));
  }
}

TEST_F(QbdiffTest, UsageErrorsAndHelp) {
  struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{}, "give OLD, NEW and PATCH"},
      {{"a", "b"}, "give OLD, NEW and PATCH"},
      {{"a", "b", "c", "d"}, "give OLD, NEW and PATCH"},
      {{"-x", "a", "b", "c"}, "unknown option -x"},
  };
  for (const auto &c : cases) {
    QbdiffRun run = Qbdiff(c.args);
    // Usage errors exit with status 2, unlike the failures above, which exit with 1.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, std::string("qbdiff: ") + c.message + "\nTry 'qbdiff -h' for help.\n");
    EXPECT_EQ(run.out, "");
  }
  // None of the usage errors created anything, since their arguments name no file in the working
  // folder.
  EXPECT_TRUE(Names(Path("work")).empty());

  QbdiffRun help = Qbdiff({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // rfind from position 0 matches only at the start, so the help must begin with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: qbdiff OLD NEW PATCH\n", 0), 0u) << help.out;
}

}  // namespace
