#include "archive/patch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "base/result_codes.h"
#include "patch_builder.h"
#include "test_support.h"

namespace {

struct StreamCloser {
  void operator()(FILE *stream) const { fclose(stream); }
};
using StreamPtr = std::unique_ptr<FILE, StreamCloser>;

// Bytes given as numbers, so that NULs and high bytes read plainly.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += (char)(unsigned char)value;
  return bytes;
}

std::string Zeros(size_t count) { return std::string(count, '\0'); }

// The same bytes on every run.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char &byte : bytes) byte = (char)(generator() & 0xff);
  return bytes;
}

// A header with the given fields, whatever follows it in the file.
std::string RawHeader(uint32_t sourceLength, uint32_t sourceCrc, uint32_t resultLength,
                      uint32_t controlLength, uint32_t diffLength, uint32_t extraLength,
                      const std::string &magic = "QBDIFF10") {
  return magic + BigEndian32(sourceLength) + BigEndian32(sourceCrc) + BigEndian32(resultLength) +
         BigEndian32(controlLength) + BigEndian32(diffLength) + BigEndian32(extraLength);
}

// One span of a crafted patch: x diff bytes added to the source from
// position `from`, then y extra bytes.
struct Span {
  uint32_t from, x, y;
};

// The triples of the spans: a first one that moves the source position
// from 0 to where the first span starts, then one for each span, which
// moves it to where the next one starts.
std::vector<Triple> TriplesOf(const std::vector<Span> &spans) {
  std::vector<Triple> triples;
  if (!spans.empty() && spans[0].from != 0) triples.push_back({0, 0, (int32_t)spans[0].from});
  for (size_t i = 0; i < spans.size(); ++i) {
    int64_t next = i + 1 < spans.size() ? spans[i + 1].from : spans[i].from + spans[i].x;
    triples.push_back({spans[i].x, spans[i].y, (int32_t)(next - spans[i].from - spans[i].x)});
  }
  return triples;
}

// What the spans make of the source and the blocks, a byte at a time.
std::string Patched(const std::string &source, const std::vector<Span> &spans,
                    const std::string &diff, const std::string &extra) {
  std::string output;
  size_t diffAt = 0, extraAt = 0;
  for (const Span &span : spans) {
    for (uint32_t i = 0; i < span.x; ++i)
      output += (char)(unsigned char)(diff[diffAt + i] + source[span.from + i]);
    diffAt += span.x;
    output += extra.substr(extraAt, span.y);
    extraAt += span.y;
  }
  return output;
}

class PatchTest : public TempDirTest {
 protected:
  // The bytes in a file of their own, opened for reading.
  StreamPtr OpenBytes(const std::string &bytes) {
    std::string path = Path("patch" + std::to_string(files_++));
    EXPECT_TRUE(WriteBytes(path, bytes)) << path;
    return StreamPtr(fopen(path.c_str(), "rb"));
  }

  struct Outcome {
    int result;
    std::string output;
  };

  // Reads the header of the patch (it must pass), then applies the patch
  // to a file holding exactly the source bytes, read through a window on
  // the heap, so that a use past the window is caught in the sanitizer
  // build. Both streams stay open across the call, as ApplyPatch must not
  // close them.
  Outcome Apply(const std::string &patchBytes, const std::string &source, FILE *output = nullptr) {
    StreamPtr patch = OpenBytes(patchBytes);
    EXPECT_NE(patch, nullptr);
    if (!patch) return {-1, ""};
    PatchHeader header;
    int headerResult = ReadPatchHeader(patch.get(), &header);
    EXPECT_EQ(headerResult, RESULT_OK) << "the patch header must pass for this case";
    if (headerResult != RESULT_OK) return {-1, ""};
    return ApplyWithHeader(header, patch.get(), source, output);
  }

  // Applies the patch stream with the header given, to a file holding
  // the source bytes (which may differ in length from the header's).
  Outcome ApplyWithHeader(const PatchHeader &header, FILE *patch, const std::string &source,
                          FILE *output = nullptr) {
    StreamPtr sourceFile = OpenBytes(source);
    EXPECT_NE(sourceFile, nullptr);
    if (!sourceFile) return {-1, ""};
    std::unique_ptr<unsigned char[]> window(new unsigned char[kPatchSourceWindowSize]);

    if (output)
      return {ApplyPatch(&header, fileno(patch), fileno(sourceFile.get()), window.get(), output),
              ""};
    std::string outputPath = Path("output" + std::to_string(files_++));
    StreamPtr out(fopen(outputPath.c_str(), "wb"));
    EXPECT_NE(out, nullptr);
    if (!out) return {-1, ""};
    int result =
        ApplyPatch(&header, fileno(patch), fileno(sourceFile.get()), window.get(), out.get());
    EXPECT_EQ(fflush(out.get()), 0);
    return {result, ReadFile(outputPath)};
  }

 private:
  int files_ = 0;
};

// ---- ReadPatchHeader ----

TEST_F(PatchTest, ReadPatchHeaderChecksMagicAndTotalSize) {
  const std::string valid = PatchFile(3, 0, 5, ControlBlock({{3, 2, 0}}), "abc", "de");
  struct Case {
    const char *name;
    std::string bytes;
    int result;
  } cases[] = {
      {"header only, all lengths 0", RawHeader(0, 0, 0, 0, 0, 0), RESULT_OK},
      {"header and blocks", valid, RESULT_OK},
      {"empty file", "", RESULT_READ_FAILED},
      {"31 bytes", RawHeader(0, 0, 0, 0, 0, 0).substr(0, 31), RESULT_READ_FAILED},
      {"wrong last magic byte", RawHeader(0, 0, 0, 0, 0, 0, "QBDIFF11"), RESULT_BAD_PATCH},
      {"lower-case magic", RawHeader(0, 0, 0, 0, 0, 0, "qbdiff10"), RESULT_BAD_PATCH},
      {"one byte after the extra block", valid + "x", RESULT_BAD_PATCH},
      {"one byte short", valid.substr(0, valid.size() - 1), RESULT_BAD_PATCH},
      {"a block the file does not hold", RawHeader(0, 0, 0, 0, 0, 1), RESULT_BAD_PATCH},
      // 12 + 0xFFFFFFFF + 1 + 32 is the file size (44) modulo 2^32.
      {"lengths wrapping to the file size",
       RawHeader(0, 0, 0, 12, 0xFFFFFFFFu, 1) + ControlBlock({{0, 0, 0}}), RESULT_BAD_PATCH},
      {"lengths wrapping to 0", RawHeader(0, 0, 0, 0x80000000u, 0x80000000u, 0), RESULT_BAD_PATCH},
      {"lengths plus the header wrapping", RawHeader(0, 0, 0, 0xFFFFFFFFu, 0, 33) + Zeros(32),
       RESULT_BAD_PATCH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr patch = OpenBytes(c.bytes);
    ASSERT_NE(patch, nullptr);
    PatchHeader header;
    EXPECT_EQ(ReadPatchHeader(patch.get(), &header), c.result);
  }
}

TEST_F(PatchTest, ReadPatchHeaderConvertsFieldsAndStopsAtTheControlBlock) {
  std::string control = ControlBlock({{1, 2, 3}});
  std::string diff = RandomBytes(258, 1);  // 0x102: byte order shows in the length
  std::string bytes = PatchFile(0x01020304u, 0xFEDCBA98u, 0x80000001u, control, diff, "e");
  StreamPtr patch = OpenBytes(bytes);
  ASSERT_NE(patch, nullptr);
  PatchHeader header;
  ASSERT_EQ(ReadPatchHeader(patch.get(), &header), RESULT_OK);
  EXPECT_EQ(std::string(header.magic, sizeof(header.magic)), "QBDIFF10");
  EXPECT_EQ(header.sourceLength, 0x01020304u);
  EXPECT_EQ(header.sourceCrc, 0xFEDCBA98u);
  EXPECT_EQ(header.resultLength, 0x80000001u);
  EXPECT_EQ(header.controlLength, 12u);
  EXPECT_EQ(header.diffLength, 258u);
  EXPECT_EQ(header.extraLength, 1u);

  EXPECT_EQ(ftello(patch.get()), (off_t)kPatchHeaderSize);
  char next[12];
  ASSERT_EQ(fread(next, 1, sizeof(next), patch.get()), sizeof(next));
  EXPECT_EQ(std::string(next, sizeof(next)), control);
}

// ---- ApplyPatch ----

TEST_F(PatchTest, ApplyPatchRunsTriplesWithinTheBlocks) {
  constexpr int32_t kMin = INT32_MIN;
  constexpr int32_t kMax = INT32_MAX;
  // No source length given: the length of the source bytes.
  constexpr int64_t kSourceSize = -1;
  struct Case {
    const char *name;
    std::string source;
    std::vector<Triple> triples;
    std::string diff;
    std::string extra;
    int result;
    std::string output;  // compared when the result is 0
    int64_t sourceLength = kSourceSize;
  } cases[] = {
      {"(0, y, 0) copies extra bytes and keeps the source position",
       "abcdef",
       {{0, 3, 0}, {2, 0, 0}},
       Zeros(2),
       "XYZ",
       RESULT_OK,
       "XYZab"},
      {"triples use the blocks one after another",
       "hello world",
       {{5, 1, 1}, {5, 1, -11}, {1, 0, 0}},
       Zeros(5) + std::string(5, '\1') + Zeros(1),
       "_!",
       RESULT_OK,
       "hello_xpsme!h"},
      {"x up to exactly the end of the source",
       "abcd",
       {{0, 0, 1}, {3, 0, 0}},
       Zeros(3),
       "",
       RESULT_OK,
       "bcd"},
      {"x one past the end of the source",
       "abcd",
       {{0, 0, 1}, {4, 0, 0}},
       Zeros(4),
       "",
       RESULT_BAD_PATCH,
       ""},
      {"x longer than the whole source", "abcd", {{5, 0, 0}}, Zeros(5), "", RESULT_BAD_PATCH, ""},
      {"x of 0xFFFFFFFF", "abcd", {{0xFFFFFFFFu, 0, 0}}, Zeros(4), "", RESULT_BAD_PATCH, ""},
      {"x more than the diff block holds",
       "abcdef",
       {{3, 0, 0}},
       Zeros(2),
       "",
       RESULT_BAD_PATCH,
       ""},
      {"x more than the diff bytes left",
       "abcdef",
       {{2, 0, -2}, {1, 0, 0}},
       Zeros(2),
       "",
       RESULT_BAD_PATCH,
       ""},
      {"y more than the extra block holds", "", {{0, 3, 0}}, "", "ab", RESULT_BAD_PATCH, ""},
      {"y more than the extra bytes left",
       "",
       {{0, 2, 0}, {0, 1, 0}},
       "",
       "ab",
       RESULT_BAD_PATCH,
       ""},
      {"y of 0xFFFFFFFF", "ab", {{2, 0xFFFFFFFFu, 0}}, Zeros(2), "ab", RESULT_BAD_PATCH, ""},
      {"z back to 0", "abcd", {{2, 0, -2}, {2, 0, 0}}, Zeros(4), "", RESULT_OK, "abab"},
      {"z below 0", "abcd", {{2, 0, -3}}, Zeros(2), "", RESULT_BAD_PATCH, ""},
      {"z below 0 without x", "abcd", {{0, 0, -1}}, "", "", RESULT_BAD_PATCH, ""},
      {"z to exactly the source length, then x = 0",
       "abcd",
       {{1, 0, 3}, {0, 1, 0}},
       Zeros(1),
       "E",
       RESULT_OK,
       "aE"},
      {"z to exactly the source length, then x = 1",
       "abcd",
       {{1, 0, 3}, {1, 0, 0}},
       Zeros(2),
       "",
       RESULT_BAD_PATCH,
       ""},
      {"z past the source length", "abcd", {{1, 0, 4}}, Zeros(1), "", RESULT_BAD_PATCH, ""},
      {"z of INT32_MIN", "abcd", {{2, 0, kMin}}, Zeros(2), "", RESULT_BAD_PATCH, ""},
      {"z of INT32_MAX", "abcd", {{4, 0, kMax}}, Zeros(4), "", RESULT_BAD_PATCH, ""},
      // A source length of 0xFFFFFFFF with triples that never read the
      // source: moves whose 32-bit sum would wrap back into range.
      {"moves up to a source length of 0xFFFFFFFF",
       "s",
       {{0, 0, kMax}, {0, 0, kMax}, {0, 0, 1}},
       "",
       "",
       RESULT_OK,
       "",
       0xFFFFFFFFu},
      {"a move past 2^32",
       "s",
       {{0, 0, kMax}, {0, 0, kMax}, {0, 0, kMax}},
       "",
       "",
       RESULT_BAD_PATCH,
       "",
       0xFFFFFFFFu},
      {"a move below 0 by 1",
       "s",
       {{0, 0, kMax}, {0, 0, kMin}},
       "",
       "",
       RESULT_BAD_PATCH,
       "",
       0xFFFFFFFFu},
      {"a move below 0 by 2^31", "s", {{0, 0, kMin}}, "", "", RESULT_BAD_PATCH, "", 0xFFFFFFFFu},
      {"difference bytes add modulo 256",
       Bytes({0xFF, 0x80, 0x00, 0x7F}),
       {{4, 0, 0}},
       Bytes({0x01, 0x80, 0xFF, 0x81}),
       "",
       RESULT_OK,
       Bytes({0x00, 0x00, 0xFF, 0x00})},
      // Long enough for whole words of eight bytes, at an odd position.
      {"difference bytes add modulo 256 across words",
       "." + std::string(8, '\xFF') + std::string(8, '\x80') + "\x01\x7F\xFE",
       {{0, 0, 1}, {19, 0, 0}},
       std::string(8, '\x01') + std::string(8, '\x80') + "\xFF\x01\x03",
       "",
       RESULT_OK,
       Zeros(16) + Bytes({0x00, 0x80, 0x01})},
      {"blocks used only in part",
       "abcd",
       {{2, 1, 0}},
       Bytes({0, 1, 5, 5}),
       "XYZW",
       RESULT_OK,
       "acX"},
      {"no triples", "abcd", {}, "diff", "extra", RESULT_OK, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t sourceLength =
        c.sourceLength == kSourceSize ? (uint32_t)c.source.size() : (uint32_t)c.sourceLength;
    Outcome outcome = Apply(PatchFile(sourceLength, 0, (uint32_t)c.output.size(),
                                      ControlBlock(c.triples), c.diff, c.extra),
                            c.source);
    EXPECT_EQ(outcome.result, c.result);
    if (c.result == RESULT_OK) {
      EXPECT_EQ(outcome.output, c.output);
    }
  }
}

// Zero bytes make triples that do nothing, and the source is long enough
// for any move a stray last byte could ask for: an applier that ran the
// partial triple would succeed, or read past the body (which is all
// control block in most cases) in the sanitizer build.
TEST_F(PatchTest, ApplyPatchRejectsAControlBlockOfPartialTriples) {
  struct Case {
    const char *name;
    std::string control;
    std::string extra;
  } cases[] = {
      {"11 bytes", Zeros(11), ""},
      {"13 bytes", Zeros(13), ""},
      {"23 bytes", Zeros(23), ""},
      {"a triple and one byte before the extra block", ControlBlock({{0, 3, 0}}) + Zeros(1), "xyz"},
  };
  const std::string source(256, 's');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply(PatchFile(256, 0, 0, c.control, "", c.extra), source).result, RESULT_BAD_PATCH);
  }
}

TEST_F(PatchTest, ApplyPatchFailsWhenTheBodyCannotBeReadInFull) {
  struct Case {
    const char *name;
    std::string control;
    size_t missing;  // bytes cut from the end of the file
  } cases[] = {
      {"one byte missing", ControlBlock({{4, 0, 0}}), 1},
      {"no body at all", ControlBlock({{4, 0, 0}}), 16},
      // The read comes first: a partial triple does not change the code.
      {"one byte missing, control block of 13 bytes", ControlBlock({{4, 0, 0}}) + Zeros(1), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = PatchFile(4, 0, 4, c.control, Zeros(4), "");
    StreamPtr full = OpenBytes(bytes);
    ASSERT_NE(full, nullptr);
    PatchHeader header;
    ASSERT_EQ(ReadPatchHeader(full.get(), &header), RESULT_OK);

    StreamPtr cut = OpenBytes(bytes.substr(0, bytes.size() - c.missing));
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(fseek(cut.get(), kPatchHeaderSize, SEEK_SET), 0);
    Outcome outcome = ApplyWithHeader(header, cut.get(), "abcd");
    EXPECT_EQ(outcome.result, RESULT_READ_FAILED);
    EXPECT_EQ(outcome.output, "") << "nothing is written from a patch cut short";
  }
}

TEST_F(PatchTest, ApplyPatchFailsWhenTheOutputRefusesBytes) {
  struct Case {
    const char *name;
    std::vector<Triple> triples;
    int result;
  } cases[] = {
      {"difference bytes", {{2, 0, 0}}, RESULT_WRITE_FAILED},
      {"extra bytes", {{0, 2, 0}}, RESULT_WRITE_FAILED},
      {"extra bytes after an empty triple", {{0, 0, 0}, {0, 1, 0}}, RESULT_WRITE_FAILED},
      {"nothing to write", {{0, 0, 1}, {0, 0, 0}}, RESULT_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Unbuffered, so that each write reaches the device at once.
    StreamPtr full(fopen("/dev/full", "wb"));
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(setvbuf(full.get(), nullptr, _IONBF, 0), 0);
    std::string patch = PatchFile(2, 0, 0, ControlBlock(c.triples), Zeros(2), "xy");
    EXPECT_EQ(Apply(patch, "ab", full.get()).result, c.result);
  }
}

TEST_F(PatchTest, ApplyPatchOfAGeneratedPatchGivesTheNewBytes) {
  std::string large = RandomBytes(150000, 7);
  std::string largeChanged = large;
  for (size_t i = 0; i < largeChanged.size(); i += 997) largeChanged[i] ^= 0x5A;
  largeChanged.insert(60000, RandomBytes(5000, 8));
  struct Case {
    const char *name;
    std::string oldBytes;
    std::string newBytes;
    uint32_t chunk;
  } cases[] = {
      {"empty old file", "", "content made from nothing but extra bytes", 4096},
      {"empty new file", "content that goes away", "", 4096},
      {"both empty", "", "", 4096},
      {"new file longer", "short old text", "short old text with a longer new tail", 5},
      {"new file shorter", "a rather longer old text that will be cut", "a shorter text", 3},
      {"random bytes", RandomBytes(5000, 1), RandomBytes(7000, 2), 100},
      {"larger than 100 KB", large, largeChanged, 4096},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = Apply(MakePatch(c.oldBytes, c.newBytes, c.chunk), c.oldBytes);
    EXPECT_EQ(outcome.result, RESULT_OK);
    EXPECT_TRUE(outcome.output == c.newBytes)
        << "output of " << outcome.output.size() << " bytes, expected " << c.newBytes.size();
  }
}

// The blocks and the source are read through fixed buffers: spans that
// jump between source windows, cross a buffer's end or end right on it
// must give the same bytes as whole blocks would.
TEST_F(PatchTest, ApplyPatchGivesTheSameBytesAcrossItsBufferBoundaries) {
  const uint32_t window = kPatchSourceWindowSize;
  const uint32_t diffBuffer = kPatchDiffBufferSize;
  const uint32_t extraBuffer = kPatchExtraBufferSize;
  const uint32_t triplesPerBuffer = kPatchControlBufferSize / kControlTripleSize;
  const std::string source = RandomBytes(3 * window + 17, 21);
  // Short spans all over the source, as many as the control buffer holds
  // times the factor, plus some.
  auto manySpans = [&](uint32_t factor, uint32_t more) {
    std::vector<Span> spans;
    for (uint32_t i = 0; i < triplesPerBuffer * factor + more; ++i)
      spans.push_back({(i * 7919u) % (3 * window), 1 + i % 3, i % 2});
    return spans;
  };
  struct Case {
    const char *name;
    std::vector<Span> spans;
  } cases[] = {
      {"source positions back and forth across windows",
       {{window + 5, 10, 1},
        {3, 20, 0},
        {2 * window + 9, 30, 2},
        {window + 7, 40, 0},
        {window - 4, 8, 0},
        {window + 100, 5, 0},
        {window + 50, 5, 1}}},
      {"a run across two window ends, from an odd position", {{1, 2 * window + 3, 0}}},
      {"a run to exactly the end of the source", {{window + 17, 2 * window, 0}}},
      {"diff block ending on the diff buffer's end", {{0, diffBuffer, 0}}},
      {"diff block of two buffers, spans across the end of the first",
       {{0, diffBuffer - 3, 0}, {5, diffBuffer + 3, 0}}},
      {"diff block one byte past the buffer", {{0, diffBuffer + 1, 0}}},
      {"extra block ending on the extra buffer's end", {{0, 1, extraBuffer - 1}, {1, 0, 1}}},
      {"extra block of two buffers, a run across the end of the first",
       {{0, 0, extraBuffer - 2}, {0, 3, extraBuffer + 2}}},
      {"extra block one byte past the buffer", {{0, 0, extraBuffer + 1}}},
      {"control block of one buffer of triples", manySpans(1, 0)},
      {"control block of two buffers of triples", manySpans(2, 0)},
      {"control block one triple past the buffer", manySpans(1, 1)},
  };
  uint32_t seed = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t diffLength = 0, extraLength = 0;
    for (const Span &span : c.spans) {
      diffLength += span.x;
      extraLength += span.y;
    }
    const std::string diff = RandomBytes(diffLength, seed++);
    const std::string extra = RandomBytes(extraLength, seed++);
    const std::string expected = Patched(source, c.spans, diff, extra);
    Outcome outcome = Apply(PatchFile((uint32_t)source.size(), 0, (uint32_t)expected.size(),
                                      ControlBlock(TriplesOf(c.spans)), diff, extra),
                            source);
    EXPECT_EQ(outcome.result, RESULT_OK);
    EXPECT_TRUE(outcome.output == expected)
        << "output of " << outcome.output.size() << " bytes, expected " << expected.size();
  }
}

// The source is read as the triples need it: a file that no longer holds
// the source's length (it was cut after it was checked) fails with a read
// failure, having written only correct bytes, never a wrong file.
TEST_F(PatchTest, ApplyPatchFailsWhenTheSourceFileIsShorterThanItsLength) {
  const uint32_t window = kPatchSourceWindowSize;
  const std::string source = RandomBytes(2 * window + 10, 31);
  // The later part of the source first, then back to its start.
  const std::vector<Span> spans = {{window + 3, window + 7, 2}, {0, window + 3, 0}};
  const std::string diff = RandomBytes(2 * window + 10, 32);
  const std::string extra = "XY";
  const std::string expected = Patched(source, spans, diff, extra);
  const std::string patch = PatchFile((uint32_t)source.size(), 0, (uint32_t)expected.size(),
                                      ControlBlock(TriplesOf(spans)), diff, extra);
  struct Case {
    const char *name;
    std::string file;
    int result;
  } cases[] = {
      {"as long as its length", source, RESULT_OK},
      {"longer: what follows the source is not read", source + "tail", RESULT_OK},
      {"cut in the window the first run ends in", source.substr(0, 2 * window + 5),
       RESULT_READ_FAILED},
      {"cut at a window's end", source.substr(0, 2 * window), RESULT_READ_FAILED},
      {"cut before the first run", source.substr(0, window), RESULT_READ_FAILED},
      {"empty", "", RESULT_READ_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr patchFile = OpenBytes(patch);
    ASSERT_NE(patchFile, nullptr);
    PatchHeader header;
    ASSERT_EQ(ReadPatchHeader(patchFile.get(), &header), RESULT_OK);
    Outcome outcome = ApplyWithHeader(header, patchFile.get(), c.file);
    EXPECT_EQ(outcome.result, c.result);
    if (c.result == RESULT_OK) {
      EXPECT_TRUE(outcome.output == expected) << "output differs";
    } else {
      EXPECT_LT(outcome.output.size(), expected.size());
      EXPECT_TRUE(expected.compare(0, outcome.output.size(), outcome.output) == 0)
          << "bytes written that the patch does not make";
    }
  }
}

}  // namespace
