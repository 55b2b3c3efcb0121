/*
 * Tests the archive layer at two levels: the C-style functions that open a QAR1 file, look items
 * up by name bucket, walk them and read stored bytes, and the reader class that holds one archive
 * at a time and extracts bzip2-compressed items. The reader can extract to paths, to new files
 * relative to a directory, or to open streams. Archives are built in memory with the builder
 * helpers, written into the fixture's temporary directory and opened from there. Sparse files
 * place index and item data at or past the 2 GiB mark without taking that much disk. Descriptor
 * counts from /proc/self/fd, taken before and after, check that opens, failed opens and closes
 * release their streams.
 */
#include "archive/archive_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_file.h"
#include "archive_builder.h"
#include "base/result_codes.h"
#include "test_support.h"

namespace {

// 2^31 as a 64-bit value: the first file position that a signed 32-bit offset cannot hold. The
// tests use it both as a sparse-file position and as the limit that open and read results are
// compared against.
constexpr int64_t k2GiB = INT64_C(0x80000000);

// Deleter for ArchivePtr. std::unique_ptr calls it only for a non-null pointer, so a null result
// from a failed OpenArchive needs no special case.
struct ArchiveCloser {
  void operator()(ArchiveFile *archive) const { CloseArchive(archive); }
};
using ArchivePtr = std::unique_ptr<ArchiveFile, ArchiveCloser>;

// Bytes that bzip2 cannot shrink, the same on every run.
std::string RandomBytes(size_t size, uint32_t seed) {
  // A fixed seed makes std::mt19937 produce the same sequence on every platform, so compressed
  // sizes and outcomes repeat from run to run. Only the low byte of each 32-bit output is kept.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char &byte : bytes) byte = (char)(generator() & 0xff);
  return bytes;
}

// Several megabytes of text that compresses to a small fraction.
std::string CompressibleText(size_t size) {
  std::string text;
  // Line numbers cycle through 1000 values, so the text repeats every thousand lines. The resize
  // then cuts the last line to hit the size exactly.
  for (uint32_t line = 0; text.size() < size; ++line)
    text += "line " + std::to_string(line % 1000) + " of the repeated text\n";
  text.resize(size);
  return text;
}

// An archive whose index comes right after the header and whose data
// follows the index, so that an item can run past the end of the file.
// Offsets in the entries are counted from the start of the data.
struct Placed {
  std::string name;
  uint32_t dataOffset;
  uint32_t length;
};
// Layout is magic, then index offset 8 (pointing at the size word right after it), then index
// size, entries and data. Each entry takes 13 bytes plus its name. With {item, 0, 10} and {tail,
// 4, 100} the index is 34 bytes and data starts at 46, so the stored offsets become 46 and 50.
std::string IndexFirstArchive(const std::vector<Placed> &entries, const std::string &data) {
  uint32_t indexSize = 0;
  for (const Placed &entry : entries) indexSize += 13 + (uint32_t)entry.name.size();
  uint32_t dataStart = 12 + indexSize;
  std::string index;
  for (const Placed &entry : entries)
    index += IndexEntry(dataStart + entry.dataOffset, entry.length, 0644, entry.name);
  return "QAR1" + BigEndian32(8) + BigEndian32(indexSize) + index + data;
}

// Writes the pieces at their file positions, leaving holes in between.
void WriteSparse(const std::string &path,
                 const std::vector<std::pair<int64_t, std::string>> &pieces) {
  // O_TRUNC empties any earlier file of the same name, so pieces from a previous loop pass do not
  // survive. Ranges between pieces that are never written read back as zeros.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (const auto &piece : pieces) {
    ASSERT_EQ(pwrite(fd, piece.second.data(), piece.second.size(), (off_t)piece.first),
              (ssize_t)piece.second.size());
  }
  ASSERT_EQ(close(fd), 0);
}

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor opendir itself
// holds. Those are the same on every call, so only the difference between two counts means
// anything. Returns -1 when the directory cannot be opened.
int OpenDescriptorCount() {
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

// Sets the process umask for one scope. umask returns the mask it replaces, and the destructor
// puts that mask back so later tests see the original.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(umask(mask)) {}
  ~UmaskGuard() { umask(previous_); }

 private:
  mode_t previous_;
};

// Fixture shared by both test groups. It writes bytes into the temporary directory under a name
// and opens them either with OpenArchive or with the single reader_.
class ArchiveTest : public TempDirTest {
 protected:
  void TearDown() override {
    // The reader is closed first so that its archive stream is released before the base class
    // tears down the directory.
    reader_.Close();
    TempDirTest::TearDown();
  }

  // Every call with the default name overwrites the same update.qar, so each open inside a loop
  // sees only the latest bytes.
  std::string Write(const std::string &bytes, const std::string &name = "update.qar") {
    std::string path = Path(name);
    EXPECT_TRUE(WriteBytes(path, bytes)) << path;
    return path;
  }
  // Returns a null ArchivePtr when OpenArchive rejects the bytes; the tests compare that against
  // the expected outcome.
  ArchivePtr OpenBytes(const std::string &bytes) {
    return ArchivePtr(OpenArchive(Write(bytes).c_str()));
  }
  // Opens the bytes with the test's reader; the open must succeed.
  void OpenReader(const std::string &bytes) {
    ASSERT_EQ(reader_.Open(Write(bytes).c_str()), RESULT_OK);
  }
  // Only the destination goes through Path, so it names a file inside the temporary directory.
  int ExtractTo(const std::string &item, const std::string &destination) {
    return reader_.ExtractFile(item.c_str(), Path(destination).c_str());
  }

  ArchiveReader reader_;
};

using ArchiveFileTest = ArchiveTest;
using ArchiveReaderTest = ArchiveTest;

// --- Opening and the index ---

TEST_F(ArchiveFileTest, IndexAcceptanceRules) {
  // A zero-length entry at offset 8. As the first entry it makes each case below differ from a
  // valid archive in only one respect.
  const std::string first = IndexEntry(8, 0, 0644, "first");
  const std::string data = "DATA";
  struct Case {
    std::string label;
    std::string bytes;
    bool opens;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Each case states whether the open succeeds and which names must and must not be found. An
  // empty-name entry is 13 bytes. As the final entry it is therefore a thirteen-byte remainder and
  // the open fails. Placed before another entry, it is parsed and can be found by the empty name.
  std::vector<Case> cases = {
      {"one entry", ArchiveWithIndex(data, first), true, {"first"}, {}},
      {"index size 0", ArchiveWithIndex(data, ""), false, {}, {}},
      {"wrong magic", "QAR2" + ArchiveWithIndex(data, first).substr(4), false, {}, {}},
      {"magic in other case", "qar1" + ArchiveWithIndex(data, first).substr(4), false, {}, {}},
      {"empty file", "", false, {}, {}},
      {"magic only", "QAR1", false, {}, {}},
      {"index offset cut short", "QAR1" + std::string(2, '\0'), false, {}, {}},
      {"final entry with an empty name",
       ArchiveWithIndex(data, first + IndexEntry(8, 0, 0644, "")),
       false,
       {},
       {}},
      {"empty name followed by another entry",
       ArchiveWithIndex(data, IndexEntry(8, 0, 0644, "") + first),
       true,
       {"", "first"},
       {}},
      {"unterminated last name",
       ArchiveWithIndex(data, first + IndexEntry(8, 4, 0644, "dropped", false)),
       true,
       {"first"},
       {"dropped"}},
      // Fourteen bytes left: a head and two name bytes without a NUL.
      {"unterminated two-byte name",
       ArchiveWithIndex(data, first + IndexEntry(8, 4, 0644, "ab", false)),
       true,
       {"first"},
       {"ab"}},
      // Thirteen bytes left are never parsed, NUL or not.
      {"unterminated one-byte name",
       ArchiveWithIndex(data, first + IndexEntry(8, 4, 0644, "a", false)),
       false,
       {},
       {}},
      {"index offset past the end", "QAR1" + BigEndian32(1000) + data, false, {}, {}},
      {"index offset at the end", "QAR1" + BigEndian32(12) + data, false, {}, {}},
      {"index size bigger than the file",
       "QAR1" + BigEndian32(12) + data + BigEndian32((uint32_t)first.size() + 1) + first,
       false,
       {},
       {}},
      {"index size of 2^32 - 1",
       "QAR1" + BigEndian32(12) + data + BigEndian32(UINT32_MAX) + first,
       false,
       {},
       {}},
  };
  // Every remainder of 1 to 13 stray bytes after a complete entry fails the open, whereas the 14
  // unterminated bytes above only drop the entry.
  for (int left = 1; left <= 13; ++left) {
    cases.push_back({std::to_string(left) + " bytes left over",
                     ArchiveWithIndex(data, first + std::string((size_t)left, 'x')),
                     false,
                     {},
                     {}});
  }

  // Taken once before the loop: every case, whether it opens or not, must end with this same
  // count.
  const int descriptors = OpenDescriptorCount();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ArchivePtr archive = OpenBytes(c.bytes);
    ASSERT_EQ(archive != nullptr, c.opens);
    for (const std::string &name : c.present)
      EXPECT_NE(FindItem(archive.get(), name.c_str()), nullptr) << name;
    for (const std::string &name : c.absent)
      EXPECT_EQ(FindItem(archive.get(), name.c_str()), nullptr) << name;
    archive.reset();
    // A failed open closes the stream it opened.
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

TEST_F(ArchiveFileTest, EntriesKeepTheirOffsetLengthAndMode) {
  // 0x7fffffff is the largest offset a signed 32-bit field holds and comes back as INT32_MAX. Mode
  // 0100600 keeps its file-type bits, so the mode word is stored whole.
  ArchivePtr archive = OpenBytes(ArchiveWithIndex(
      "0123456789", IndexEntry(10, 3, 0755, "x") + IndexEntry(0x7fffffff, 0, 0100600, "y")));
  ASSERT_NE(archive, nullptr);
  ArchiveItem *x = FindItem(archive.get(), "x");
  ArchiveItem *y = FindItem(archive.get(), "y");
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(x->offset, 10);
  EXPECT_EQ(x->length, 3);
  EXPECT_EQ(x->mode, 0755u);
  EXPECT_STREQ(x->name, "x");
  EXPECT_EQ(y->offset, INT32_MAX);
  EXPECT_EQ(y->mode, 0100600u);
}

TEST_F(ArchiveReaderTest, BothLayoutsOpenAndExtract) {
  // The same two items are built in each layout. Opening again replaces the previous archive, and
  // extracting the second item first shows that lookup does not depend on order.
  for (bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "newer layout" : "older layout");
    OpenReader(BuildArchive({Item("one", "first item"), Item("two", "second item")}, newer));
    EXPECT_EQ(ExtractTo("two", "out2"), RESULT_OK);
    EXPECT_EQ(ReadFile(Path("out2")), "second item");
    EXPECT_EQ(ExtractTo("one", "out1"), RESULT_OK);
    EXPECT_EQ(ReadFile(Path("out1")), "first item");
  }
}

// The index offset is a signed 32-bit position: 2^31 - 1 is the last one
// that can be reached. The file is sparse, so it takes little room.
TEST_F(ArchiveFileTest, IndexOffsetAtOrAbove2GiBFailsTheOpen) {
  // The index-size word 14 covers exactly one entry with the one-letter name x (13 + 1 bytes).
  const std::string index = BigEndian32(14) + IndexEntry(8, 0, 0644, "x");
  for (int64_t indexOffset : {k2GiB - 1, k2GiB}) {
    SCOPED_TRACE(indexOffset);
    // At 2^31 - 1 the index lies at the last reachable position and the open succeeds. The same
    // layout one byte further, at 2^31, fails.
    WriteSparse(Path("big.qar"),
                {{0, "QAR1" + BigEndian32((uint32_t)indexOffset)}, {indexOffset, index}});
    ArchivePtr archive(OpenArchive(Path("big.qar").c_str()));
    EXPECT_EQ(archive != nullptr, indexOffset < k2GiB);
  }
}

// --- Buckets, lookup and iteration ---

TEST(ArchiveBucket, IsTheNameHashedByTimes37PlusEachUnsignedByteModulo256) {
  // The expected buckets follow the rule in the test name. For "ab": 97 * 37 + 98 = 3687, and 3687
  // mod 256 = 103. For "\x80" "a": 128 * 37 + 97 = 4833, mod 256 = 225, which shows bytes are
  // taken as unsigned. The empty name lands in bucket 0.
  const std::pair<std::string, unsigned> cases[] = {
      {"", 0},
      {"a", 97},
      {"ab", 103},
      {"\xff", 255},
      {"\x80"
       "a",
       225},
      {"\xff\xff", 218},
      {"update.manifest", 56},
      {"updatev2.manifest", 192},
      {std::string(1000, 'z'), 112},
  };
  for (const auto &c : cases) EXPECT_EQ(ArchiveBucketOf(c.first.c_str()), c.second) << c.first;
}

// Visits every item once, bucket 0 first, and each bucket's chain in
// index order; the names are chosen so that index order and bucket order
// differ and three names share bucket 103.
TEST_F(ArchiveFileTest, ForEachItemGoesBucketByBucketInIndexOrderAndStopsOnNonZero) {
  // By that rule "" is bucket 0, "a" 97, "ab" 103 and "\xff" 255, and the two names checked below
  // are also 103. The walk therefore sorts by bucket but keeps ab, bin/w, lib/i.so in their index
  // order.
  const std::vector<std::string> indexOrder = {"ab", "bin/w", "", "a", "lib/i.so", "\xff"};
  const std::vector<std::string> visitOrder = {"", "a", "ab", "bin/w", "lib/i.so", "\xff"};
  ASSERT_EQ(ArchiveBucketOf("bin/w"), 103u);
  ASSERT_EQ(ArchiveBucketOf("lib/i.so"), 103u);
  std::string index;
  for (const std::string &name : indexOrder) index += IndexEntry(8, 0, 0644, name);
  ArchivePtr archive = OpenBytes(ArchiveWithIndex("", index));
  ASSERT_NE(archive, nullptr);

  struct Visit {
    std::vector<std::string> names;
    size_t stopAt;  // the call count whose result is non-zero
    int result;
    ArchiveFile *archive;
  };
  // Records each visited name and returns the configured result on the stopAt-th call. A stopAt of
  // 0 never matches, since the count is at least 1 after the push.
  ArchiveItemCallback record = [](ArchiveFile *archive, ArchiveItem *item, void *userData) {
    Visit *visit = (Visit *)userData;
    EXPECT_EQ(archive, visit->archive);
    visit->names.push_back(item->name);
    return visit->names.size() == visit->stopAt ? visit->result : 0;
  };

  // {0, 0} walks all six items and returns 0, and {1, 1} stops after the first. {3, -7} shows that
  // a negative result also stops the walk. {6, 42} returns non-zero from the last item, which
  // ForEachItem must still pass back.
  const std::pair<size_t, int> stops[] = {{0, 0}, {1, 1}, {3, -7}, {6, 42}};
  for (const auto &stop : stops) {
    SCOPED_TRACE(stop.first);
    Visit visit{{}, stop.first, stop.second, archive.get()};
    EXPECT_EQ(ForEachItem(archive.get(), record, &visit), stop.second);
    // When the callback stops the walk, exactly stopAt names were recorded.
    size_t visited = stop.first == 0 ? visitOrder.size() : stop.first;
    EXPECT_EQ(visit.names,
              std::vector<std::string>(visitOrder.begin(), visitOrder.begin() + visited));
  }
}

// A name that falls into the bucket: the prefix and two letters or
// digits chosen for it. Empty when no pair fits.
std::string NameInBucket(const std::string &prefix, unsigned bucket) {
  // The 62 characters give 3844 candidate pairs per prefix. The first pair in table order that
  // hits the bucket is returned.
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (const char *first = kChars; *first; ++first) {
    for (const char *second = kChars; *second; ++second) {
      std::string name = prefix + *first + *second;
      if (ArchiveBucketOf(name.c_str()) == bucket) return name;
    }
  }
  return "";
}

// An index whose names nearly all share one bucket, with a few in two
// other buckets between them and a name repeated at the end: every chain
// keeps index order, each name finds its own entry (the earlier of the
// repeated one), and the walk goes bucket by bucket.
TEST_F(ArchiveFileTest, ManyNamesInOneBucketKeepIndexOrder) {
  // Of the 3000 names, the 6 with i % 500 == 250 go to bucket 7 and the 6 with i % 500 == 499 go
  // to bucket 200. The other 2988 share bucket 90.
  constexpr unsigned kCrowded = 90, kBefore = 7, kAfter = 200;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    unsigned bucket = i % 500 == 250 ? kBefore : i % 500 == 499 ? kAfter : kCrowded;
    // The index number in the prefix, ended by '-', keeps every generated name distinct.
    names.push_back(NameInBucket("dir/file" + std::to_string(i) + "-", bucket));
    ASSERT_FALSE(names.back().empty()) << i;
  }
  // names[10] is in the crowded bucket, so repeating it as entry 3000 puts a duplicate deep in
  // that bucket's chain.
  names.push_back(names[10]);
  std::string index;
  for (size_t i = 0; i < names.size(); ++i)
    index += IndexEntry((uint32_t)i, (uint32_t)(i % 7), 0644, names[i]);
  ArchivePtr archive = OpenBytes(ArchiveWithIndex("", index));
  ASSERT_NE(archive, nullptr);

  // The repeated last name is left out here; it is checked on its own below.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    ArchiveItem *item = FindItem(archive.get(), names[i].c_str());
    ASSERT_NE(item, nullptr) << names[i];
    EXPECT_EQ(item->offset, (int32_t)i) << names[i];
    EXPECT_EQ(item->length, (int32_t)(i % 7)) << names[i];
  }
  // The duplicate resolves to entry 10, not entry 3000.
  EXPECT_EQ(FindItem(archive.get(), names.back().c_str())->offset, 10);

  // Bucket by bucket, each in index order: the index sorted stably by
  // bucket, entry numbers (offsets) telling the repeated name's two
  // entries apart.
  std::vector<std::pair<unsigned, int32_t>> expected, visited;
  for (size_t i = 0; i < names.size(); ++i)
    expected.push_back({ArchiveBucketOf(names[i].c_str()), (int32_t)i});
  // stable_sort, unlike sort, keeps entries of equal bucket in their original index order.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  ArchiveItemCallback record = [](ArchiveFile *, ArchiveItem *item, void *userData) {
    auto *seen = (std::vector<std::pair<unsigned, int32_t>> *)userData;
    seen->push_back({ArchiveBucketOf(item->name), item->offset});
    return 0;
  };
  EXPECT_EQ(ForEachItem(archive.get(), record, &visited), 0);
  EXPECT_EQ(visited, expected);
}

// With a=97, A=65, b=98, B=66 and X=88, aXB gives 136115 and AXb gives 92339 before the modulo.
// Their difference, 43776, is 171 * 256, so both land in one bucket.
TEST_F(ArchiveReaderTest, FindsTheEarlierOfTwoEqualNamesAndTellsLetterCaseApart) {
  // "aXB" and "AXb" fall into the same bucket, so only the byte-wise
  // comparison keeps them apart.
  ASSERT_EQ(ArchiveBucketOf("aXB"), ArchiveBucketOf("AXb"));
  // dup appears twice, with "earlier" first. File/file and the high-byte name check that the
  // comparison is byte for byte and case-sensitive.
  OpenReader(BuildArchive({
      Item("dup", "earlier"),
      Item("AXb", "upper first"),
      Item("File", "capital"),
      Item("dup", "later"),
      Item("aXB", "lower first"),
      Item("file", "small"),
      Item("bin/\xe9t\xe9", "high bytes"),
  }));
  const std::pair<std::string, std::string> cases[] = {
      {"dup", "earlier"},  {"AXb", "upper first"}, {"aXB", "lower first"},
      {"File", "capital"}, {"file", "small"},      {"bin/\xe9t\xe9", "high bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(ExtractTo(c.first, "out"), RESULT_OK);
    EXPECT_EQ(ReadFile(Path("out")), c.second);
  }
  // Names that differ only in case are not found: FILE, and axb against the bucket-sharing aXB and
  // AXb.
  EXPECT_EQ(ExtractTo("FILE", "none"), RESULT_READ_FAILED);
  EXPECT_EQ(ExtractTo("axb", "none"), RESULT_READ_FAILED);
  // No destination is made for an item that is not there.
  EXPECT_FALSE(Exists(Path("none")));
}

// --- Reading stored bytes ---

TEST_F(ArchiveFileTest, ReadItemBytesCopiesWhatIsLeftUpToTheCapacity) {
  // "tail" claims 100 bytes from the fifth data byte on, but the file ends
  // six bytes later.
  ArchivePtr archive =
      OpenBytes(IndexFirstArchive({{"item", 0, 10}, {"tail", 4, 100}}, "0123456789"));
  ASSERT_NE(archive, nullptr);
  struct Case {
    const char *item;
    int32_t position;
    int32_t capacity;
    int32_t result;
    std::string bytes;
  };
  // item holds data bytes 0 to 9. Position 10, its end, copies 0 bytes, while 11 and INT32_MAX lie
  // past the end and return -1. tail's 100-byte claim stops at the end of the file, so from
  // position 0 only 456789 comes back, and from position 2 with capacity 3, 678.
  const Case cases[] = {
      {"item", 0, 10, 10, "0123456789"}, {"item", 0, 64, 10, "0123456789"},
      {"item", 3, 4, 4, "3456"},         {"item", 9, 64, 1, "9"},
      {"item", 10, 64, 0, ""},           {"item", 11, 64, -1, ""},
      {"item", INT32_MAX, 64, -1, ""},   {"tail", 0, 64, 6, "456789"},
      {"tail", 2, 3, 3, "678"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.item) + " at " + std::to_string(c.position));
    ArchiveItem *item = FindItem(archive.get(), c.item);
    ASSERT_NE(item, nullptr);
    // Filled with '#' so that a byte written past the returned count would be seen.
    std::vector<char> buffer(80, '#');
    int32_t count = ReadItemBytes(archive.get(), item, c.position, buffer.data(), c.capacity);
    EXPECT_EQ(count, c.result);
    if (count >= 0) {
      EXPECT_EQ(std::string(buffer.data(), (size_t)count), c.bytes);
      EXPECT_EQ(buffer[(size_t)count], '#');  // nothing copied beyond the count
    }
  }
}

// Item positions are signed 32-bit: an item at or above 2 GiB, or a read
// that would start there, fails even though the bytes are in the file.
TEST_F(ArchiveFileTest, ReadsAtOrAbove2GiBFail) {
  const std::string packed = Bzip2("stored above 2 GiB");
  // Entries around the 2 GiB line: below ends 8 bytes short of it, straddle crosses it, high and
  // packed start above it, and top sits near the 32-bit limit with no data behind it.
  const std::string index = IndexEntry(0x7ffffff0, 8, 0644, "below") +
                            IndexEntry(0x7ffffff8, 16, 0644, "straddle") +
                            IndexEntry(0x80000000, 16, 0644, "high") +
                            IndexEntry(0x80000100, (uint32_t)packed.size(), 0644, "packed") +
                            IndexEntry(0xfffffff0, 8, 0644, "top");
  // The 32 bytes written at 2^31 - 16 cover below and straddle. packed's bzip2 stream sits at 2^31
  // + 0x100, exactly where its entry points, so its failure comes from its position alone.
  WriteSparse(Path("big.qar"),
              {{0, "QAR1" + BigEndian32(8) + BigEndian32((uint32_t)index.size()) + index},
               {k2GiB - 16, "0123456789abcdefghijklmnopqrstuv"},
               {k2GiB + 0x100, packed}});
  ArchivePtr archive(OpenArchive(Path("big.qar").c_str()));
  ASSERT_NE(archive, nullptr);

  struct Case {
    const char *item;
    int32_t position;
    int32_t capacity;
    int32_t result;
    std::string bytes;
  };
  const Case cases[] = {
      // An item whose bytes cross the 2 GiB line cannot be read at all.
      {"below", 0, 64, 8, "01234567"}, {"straddle", 0, 8, -1, ""}, {"straddle", 7, 1, -1, ""},
      {"straddle", 8, 8, -1, ""},      {"high", 0, 16, -1, ""},    {"packed", 0, 64, -1, ""},
      {"top", 0, 8, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.item) + " at " + std::to_string(c.position));
    ArchiveItem *item = FindItem(archive.get(), c.item);
    ASSERT_NE(item, nullptr);
    char buffer[64];
    int32_t count = ReadItemBytes(archive.get(), item, c.position, buffer, c.capacity);
    EXPECT_EQ(count, c.result);
    if (count > 0) {
      EXPECT_EQ(std::string(buffer, (size_t)count), c.bytes);
    }
  }
  archive.reset();

  // The reader's extraction follows the same position rule: packed holds a valid stream but still
  // fails as a read.
  ASSERT_EQ(reader_.Open(Path("big.qar").c_str()), RESULT_OK);
  EXPECT_EQ(ExtractTo("packed", "out"), RESULT_READ_FAILED);
  EXPECT_EQ(ExtractTo("high", "out"), RESULT_READ_FAILED);
}

// --- Extraction ---

TEST_F(ArchiveReaderTest, ContentRoundTrips) {
  // allBytes holds each value from 0 through 255 once, checking that no byte value is treated
  // specially.
  std::string allBytes;
  for (int byte = 0; byte < 256; ++byte) allBytes += (char)byte;
  // Bigger than one buffer on the stored side, the decompressed side or
  // both; the 1.1 MB one spans two bzip2 blocks.
  const std::pair<std::string, std::string> items[] = {
      {"small", "small content\n"},
      {"empty content", ""},
      {"every byte value", allBytes},
      {"random 300 KB", RandomBytes(300000, 1)},
      {"random 1.1 MB", RandomBytes(1100000, 2)},
      {"compressible 3 MB", CompressibleText(3000000)},
  };
  std::vector<StoredItem> stored;
  for (const auto &item : items) stored.push_back(Item(item.first, item.second));
  // stored[4] is the random 1.1 MB item, whose compressed form exceeds two buffers. stored[5] is
  // the 3 MB text, which compresses below one buffer but expands to many buffers on output.
  ASSERT_GT(stored[4].stored.size(), (size_t)2 * kArchiveBufferSize);
  ASSERT_LT(stored[5].stored.size(), (size_t)kArchiveBufferSize);
  OpenReader(BuildArchive(stored, true));

  for (const auto &item : items) {
    SCOPED_TRACE(item.first);
    EXPECT_EQ(ExtractTo(item.first, "out"), RESULT_OK);
    // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print megabytes of content.
    EXPECT_TRUE(ReadFile(Path("out")) == item.second);
  }
}

TEST_F(ArchiveReaderTest, NewFileGetsTheItemModeThroughTheUmask) {
  OpenReader(BuildArchive({Item("tool", "#!/bin/sh\n", 0755), Item("data", "d", 0666)}));
  struct Case {
    const char *item;
    mode_t mask;
    mode_t mode;
  };
  // The created file gets the item mode with the umask bits cleared. 0755 under 077 gives 0700,
  // 0666 under 022 gives 0644, and under 0 the mode is kept as is.
  const Case cases[] = {
      {"tool", 022, 0755},
      {"tool", 077, 0700},
      {"data", 022, 0644},
      {"data", 0, 0666},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    // Each case uses a fresh destination, so every case creates a new file and the mode is
    // applied.
    std::string out = "out" + std::to_string(n++);
    UmaskGuard mask(c.mask);
    EXPECT_EQ(ExtractTo(c.item, out), RESULT_OK);
    EXPECT_EQ(ModeOf(Path(out)), S_IFREG | c.mode);
  }
}

TEST_F(ArchiveReaderTest, ExistingDestinationIsTruncatedAndKeepsItsPermissions) {
  OpenReader(BuildArchive({Item("tool", "new", 0755)}));
  // The existing file keeps its 0604 mode although the item says 0755. Only the content is
  // replaced, and the shorter new content shows that the file was truncated.
  WriteFile(Path("out"), "a longer previous content", 0604);
  EXPECT_EQ(ExtractTo("tool", "out"), RESULT_OK);
  EXPECT_EQ(ReadFile(Path("out")), "new");
  EXPECT_EQ(ModeOf(Path("out")), S_IFREG | 0604);
}

// A new file is made relative to the directory descriptor, with the
// item's mode; anything already at the name, a link above all, is left
// exactly as it is and the extraction fails.
TEST_F(ArchiveReaderTest, ExtractNewFileMakesOnlyANewFileRelativeToTheDirectory) {
  OpenReader(BuildArchive({Item("tool", "new", 0750)}));
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  WriteFile(Path("victim"), "the victim's own", 0644);
  WriteFile(Path("dir/file"), "old", 0644);
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("dir/link").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dir/dangling").c_str()), 0);
  // The directory descriptor is the base against which ExtractNewFile resolves its relative names.
  int dir = open(Path("dir").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  UmaskGuard mask(022);

  EXPECT_EQ(reader_.ExtractNewFile("tool", dir, "new"), RESULT_OK);
  EXPECT_EQ(ReadFile(Path("dir/new")), "new");
  EXPECT_EQ(ModeOf(Path("dir/new")), S_IFREG | 0750);
  // A regular file, a link to an existing file and a link to nothing all count as taken. Following
  // the dangling link would have created nowhere, which the check below rules out.
  for (const char *taken : {"file", "link", "dangling"}) {
    EXPECT_EQ(reader_.ExtractNewFile("tool", dir, taken), RESULT_WRITE_FAILED) << taken;
  }
  // A missing item fails on the read side and leaves no file named other.
  EXPECT_EQ(reader_.ExtractNewFile("missing", dir, "other"), RESULT_READ_FAILED);
  close(dir);
  EXPECT_EQ(ReadFile(Path("dir/file")), "old");
  EXPECT_EQ(ReadFile(Path("victim")), "the victim's own");
  EXPECT_FALSE(Exists(Path("nowhere")));
  EXPECT_FALSE(Exists(Path("dir/other")));
}

TEST_F(ArchiveReaderTest, StoredLengthZeroGivesNoDataAndLeavesAnEmptyFile) {
  OpenReader(BuildArchive({RawItem("nothing", "")}));
  // The destination is still opened before the failure, so a new file is created empty and an
  // existing one is truncated to nothing.
  EXPECT_EQ(ExtractTo("nothing", "new"), RESULT_NO_DATA);
  EXPECT_TRUE(Exists(Path("new")));
  EXPECT_EQ(ReadFile(Path("new")), "");
  WriteFile(Path("old"), "previous");
  EXPECT_EQ(ExtractTo("nothing", "old"), RESULT_NO_DATA);
  EXPECT_EQ(ReadFile(Path("old")), "");
}

TEST_F(ArchiveReaderTest, StoredBytesThatAreNotAGoodBzip2StreamFailToDecompress) {
  // flipped changes one byte in the middle of the compressed data. badBlockSize sets the fourth
  // header byte, the block-size digit of a bzip2 header, to '0', outside the 1 to 9 range bzip2
  // accepts.
  const std::string good = Bzip2(RandomBytes(5000, 3));
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;
  std::string badBlockSize = good;
  badBlockSize[3] = '0';
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "just some text that was never compressed"},
      {"header then garbage", "BZh9" + std::string(100, 'g')},
      {"bad block size", badBlockSize},
      {"damaged block", flipped},
  };
  std::vector<StoredItem> items;
  for (const auto &c : cases) items.push_back(RawItem(c.first, c.second));
  OpenReader(BuildArchive(items));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(ExtractTo(c.first, "out"), RESULT_DECOMPRESS_FAILED);
  }
}

// All stored bytes go to the decompressor and the stream has not ended:
// the extraction fails instead of waiting for more input. Each case runs in
// a child that an alarm ends, so a hang shows as a failure.
TEST_F(ArchiveReaderTest, TruncatedBzip2StreamFailsWithoutHanging) {
  const std::string small = Bzip2("content that will be cut short\n");
  const std::string large = Bzip2(RandomBytes(600000, 4));
  // The cuts range from the 4-byte header alone to one byte short of the whole stream. A
  // 400000-byte prefix of a larger stream needs several input reads before the input runs out.
  const std::pair<std::string, std::string> cases[] = {
      {"header only", small.substr(0, 4)},
      {"a few block bytes", small.substr(0, 20)},
      {"half", small.substr(0, small.size() / 2)},
      {"all but the last byte", small.substr(0, small.size() - 1)},
      {"large stream cut after several reads", large.substr(0, 400000)},
  };
  std::vector<StoredItem> items;
  for (const auto &c : cases) items.push_back(RawItem(c.first, c.second));
  const std::string path = Write(BuildArchive(items));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    const std::string out = Path("out");
    // The child sets a 10-second alarm whose default action ends the process. A hanging extraction
    // therefore yields a status other than the expected one, and 100 marks a failed open.
    int status = RunInChild(
        [&] {
          alarm(10);
          if (reader_.Open(path.c_str()) != RESULT_OK) return 100;
          return reader_.ExtractFile(c.first.c_str(), out.c_str());
        },
        false);
    EXPECT_EQ(status, RESULT_DECOMPRESS_FAILED);
  }
}

// The item's data runs past the end of the file: the first bzip2 block is
// complete and is written out before the read fails.
TEST_F(ArchiveReaderTest, ItemPastTheEndOfTheFileFailsAfterWritingWhatWasDecompressed) {
  const std::string content = RandomBytes(1100000, 5);
  const std::string stored = Bzip2(content);
  // Keeps all but the last 50000 compressed bytes, so the cut entry claims more than the file
  // holds.
  const uint32_t kept = (uint32_t)stored.size() - 50000;
  // beyond starts 100 bytes past the last stored byte, so none of its data exists.
  OpenReader(IndexFirstArchive({{"cut", 0, (uint32_t)stored.size()}, {"beyond", kept + 100, 10}},
                               stored.substr(0, kept)));

  EXPECT_EQ(ExtractTo("cut", "cut"), RESULT_READ_FAILED);
  std::string written = ReadFile(Path("cut"));
  // At least 800000 bytes out shows that a completed block was flushed. Fewer bytes than the full
  // content, matching its prefix, show that nothing wrong was written.
  EXPECT_GE(written.size(), (size_t)800000);
  EXPECT_LT(written.size(), content.size());
  EXPECT_TRUE(written == content.substr(0, written.size()));

  EXPECT_EQ(ExtractTo("beyond", "beyond"), RESULT_READ_FAILED);
  // The destination is created before the read fails, and it is left empty.
  EXPECT_EQ(ReadFile(Path("beyond")), "");
}

TEST_F(ArchiveReaderTest, BytesAfterTheEndOfTheStreamAreIgnored) {
  const std::string content = "the item's content";
  // After the first stream ends, trailing text, a complete second stream and 300000 random bytes
  // are all ignored, and only the first stream's content comes out.
  OpenReader(BuildArchive({
      RawItem("junk after", Bzip2(content) + "trailing junk"),
      RawItem("second stream after", Bzip2(content) + Bzip2("not part of it")),
      RawItem("long junk after", Bzip2(content) + RandomBytes(300000, 6)),
  }));
  for (const char *item : {"junk after", "second stream after", "long junk after"}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(ExtractTo(item, "out"), RESULT_OK);
    EXPECT_EQ(ReadFile(Path("out")), content);
  }
}

TEST_F(ArchiveReaderTest, UnwritableDestinationFailsWithWriteFailed) {
  const std::string large = RandomBytes(600000, 7);
  OpenReader(BuildArchive({Item("small", "small"), Item("large", large)}));
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // missing/out has no parent directory and dir is a directory, so neither can be opened for
  // writing.
  EXPECT_EQ(ExtractTo("small", "missing/out"), RESULT_WRITE_FAILED);
  EXPECT_EQ(ExtractTo("small", "dir"), RESULT_WRITE_FAILED);
  // A full device takes the small item into the stream's buffer and fails
  // when that is flushed at close; the large one fails while writing.
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(reader_.ExtractFile("small", "/dev/full"), RESULT_WRITE_FAILED);
  EXPECT_EQ(reader_.ExtractFile("large", "/dev/full"), RESULT_WRITE_FAILED);
}

TEST_F(ArchiveReaderTest, ExtractToStreamWritesAtTheStreamPositionAndLeavesItOpen) {
  const std::string large = CompressibleText(700000);
  OpenReader(BuildArchive({Item("small", "small content"), Item("large", large)}));
  // w+b creates or empties out. The head written first shows that extraction writes at the current
  // position instead of rewinding.
  FILE *stream = fopen(Path("out").c_str(), "w+b");
  ASSERT_NE(stream, nullptr);
  ASSERT_GE(fputs("head:", stream), 0);
  EXPECT_EQ(reader_.ExtractToStream("small", stream, "out"), RESULT_OK);
  // A missing item writes nothing, so the large item follows the small one directly.
  EXPECT_EQ(reader_.ExtractToStream("missing", stream, "out"), RESULT_READ_FAILED);
  EXPECT_EQ(reader_.ExtractToStream("large", stream, "out"), RESULT_OK);
  EXPECT_GE(fputs(":tail", stream), 0);
  EXPECT_EQ(fclose(stream), 0);
  // EXPECT_TRUE keeps a mismatch from printing 700000 bytes.
  EXPECT_TRUE(ReadFile(Path("out")) == "head:small content" + large + ":tail");
}

TEST_F(ArchiveReaderTest, ExtractToStreamFailures) {
  OpenReader(
      BuildArchive({Item("item", "content"), RawItem("empty", ""), RawItem("not bzip2", "plain")}));
  WriteFile(Path("read-only"), "");
  FILE *readOnly = fopen(Path("read-only").c_str(), "rb");
  ASSERT_NE(readOnly, nullptr);
  // A stream opened with rb cannot be written, so the first write fails.
  EXPECT_EQ(reader_.ExtractToStream("item", readOnly, "out"), RESULT_WRITE_FAILED);
  EXPECT_EQ(fclose(readOnly), 0);

  FILE *stream = fopen(Path("out").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  // Neither failure writes anything, so the file is still empty after fclose.
  EXPECT_EQ(reader_.ExtractToStream("empty", stream, "out"), RESULT_NO_DATA);
  EXPECT_EQ(reader_.ExtractToStream("not bzip2", stream, "out"), RESULT_DECOMPRESS_FAILED);
  EXPECT_EQ(fclose(stream), 0);
  EXPECT_EQ(ReadFile(Path("out")), "");
}

TEST_F(ArchiveReaderTest, ReaderStaysUsableAfterFailedExtractions) {
  // Each kind of failure (decompress, missing item, no data, write) is followed by a good
  // extraction somewhere in the sequence, showing that no failure leaves the reader unusable.
  OpenReader(BuildArchive(
      {RawItem("bad", "not bzip2"), RawItem("empty", ""), Item("good", "good content")}));
  EXPECT_EQ(ExtractTo("bad", "out"), RESULT_DECOMPRESS_FAILED);
  EXPECT_EQ(ExtractTo("good", "out"), RESULT_OK);
  EXPECT_EQ(ReadFile(Path("out")), "good content");
  EXPECT_EQ(ExtractTo("missing", "out"), RESULT_READ_FAILED);
  EXPECT_EQ(ExtractTo("empty", "out"), RESULT_NO_DATA);
  EXPECT_EQ(ExtractTo("good", "missing-dir/out"), RESULT_WRITE_FAILED);
  EXPECT_EQ(ExtractTo("good", "out2"), RESULT_OK);
  EXPECT_EQ(ReadFile(Path("out2")), "good content");
}

// --- Opening, reopening and closing the reader ---

TEST_F(ArchiveReaderTest, SecondOpenClosesTheFirstArchive) {
  // Both archives hold an item named both with different content. The second uses the newer
  // layout, so reopening also switches layout.
  const std::string first =
      Write(BuildArchive({Item("only-first", "1"), Item("both", "one")}), "a");
  const std::string second =
      Write(BuildArchive({Item("only-second", "2"), Item("both", "two")}, true), "b");
  const int descriptors = OpenDescriptorCount();

  ASSERT_EQ(reader_.Open(first.c_str()), RESULT_OK);
  const int withOne = OpenDescriptorCount();
  // An open reader holds exactly one descriptor.
  EXPECT_EQ(withOne, descriptors + 1);
  ASSERT_EQ(reader_.Open(second.c_str()), RESULT_OK);
  // The count does not rise on the second open, so the first archive's descriptor was released.
  EXPECT_EQ(OpenDescriptorCount(), withOne);
  EXPECT_EQ(ExtractTo("only-first", "out"), RESULT_READ_FAILED);
  EXPECT_EQ(ExtractTo("only-second", "out"), RESULT_OK);
  EXPECT_EQ(ReadFile(Path("out")), "2");
  EXPECT_EQ(ExtractTo("both", "out"), RESULT_OK);
  EXPECT_EQ(ReadFile(Path("out")), "two");

  reader_.Close();
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  // After Close, extraction fails before the destination is created.
  EXPECT_EQ(ExtractTo("both", "closed"), RESULT_READ_FAILED);
  EXPECT_FALSE(Exists(Path("closed")));
  reader_.Close();  // closing a closed reader is harmless
}

TEST_F(ArchiveReaderTest, FailedOpenLeavesTheReaderClosed) {
  const std::string good = Write(BuildArchive({Item("item", "content")}), "good");
  // The good archive with its magic changed to QAR2, so it fails at the first check.
  const std::string bad = Write("QAR2" + BuildArchive({Item("item", "content")}).substr(4), "bad");
  const int descriptors = OpenDescriptorCount();

  // A missing path fails as a read error and leaves the reader closed.
  EXPECT_EQ(reader_.Open(Path("missing").c_str()), RESULT_READ_FAILED);
  EXPECT_EQ(ExtractTo("item", "out"), RESULT_READ_FAILED);

  ASSERT_EQ(reader_.Open(good.c_str()), RESULT_OK);
  // A failed open also closes the archive opened before it. The count returns to its starting
  // value and item is no longer found.
  EXPECT_EQ(reader_.Open(bad.c_str()), RESULT_READ_FAILED);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(ExtractTo("item", "out"), RESULT_READ_FAILED);
  EXPECT_FALSE(Exists(Path("out")));

  ASSERT_EQ(reader_.Open(good.c_str()), RESULT_OK);
  EXPECT_EQ(ExtractTo("item", "out"), RESULT_OK);
  EXPECT_EQ(ReadFile(Path("out")), "content");
}

}  // namespace
