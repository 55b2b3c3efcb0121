// The decoding of a bzip2 stream's blocks on the worker pool: the output
// of one ordinary decode on any number of threads, chunk sizes and short
// reads; the stored bytes through the digest once each; a marker pattern
// inside a block, a stream cut short, a second stream, stray bytes and
// damaged bits left to the ordinary decoder, which gives the right bytes
// or an error, never wrong bytes; the callbacks' failures; and no more
// stored bytes read ahead than the blocks in flight.
#include "archive/bzip2_blocks.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "archive/item_digests.h"
#include "base/result_codes.h"
#include "base/worker_pool.h"
#include "test_support.h"

namespace {

constexpr uint64_t kBlockMarker = 0x314159265359ull;
constexpr uint64_t kEndMarker = 0x177245385090ull;

std::string Compress(const std::string &data, int level) {
  unsigned int capacity = (unsigned int)(data.size() + data.size() / 50 + 600);
  std::string stream(capacity, '\0');
  int rv = BZ2_bzBuffToBuffCompress(&stream[0], &capacity, const_cast<char *>(data.data()),
                                    (unsigned int)data.size(), level, 0, 0);
  EXPECT_EQ(rv, BZ_OK);
  stream.resize(capacity);
  return stream;
}

// The bit positions at which the 48-bit pattern starts, found one bit at
// a time (apart from the decoder's own search).
std::vector<uint64_t> PatternBits(const std::string &bytes, uint64_t pattern) {
  std::vector<uint64_t> found;
  uint64_t window = 0;
  for (uint64_t bit = 0; bit < bytes.size() * 8; ++bit) {
    unsigned value = (unsigned char)bytes[bit / 8] >> (7 - bit % 8) & 1;
    window = (window << 1 | value) & 0xFFFFFFFFFFFFull;
    if (bit >= 47 && window == pattern) found.push_back(bit - 47);
  }
  return found;
}

// Data whose every block spells the pattern in its header. A block lists
// the byte values it holds, one bit per value, sixteen for each range of
// sixteen values that holds any, right after a map of those ranges: three
// ranges whose lists are the pattern's three 16-bit pieces put the whole
// pattern there. No byte repeats the one before, so that no run is cut
// short into a count byte of another value.
std::string DataSpelling(uint64_t pattern, size_t size, uint32_t seed) {
  std::vector<unsigned char> alphabet;
  for (int range = 0; range < 3; ++range) {
    unsigned list = (unsigned)(pattern >> (32 - 16 * range)) & 0xFFFF;
    for (int j = 0; j < 16; ++j)
      if (list >> (15 - j) & 1) alphabet.push_back((unsigned char)(16 * (4 + range) + j));
  }
  std::string picks = PseudoRandomBytes(size, seed);
  std::string data(size, '\0');
  size_t previous = 0;
  for (size_t i = 0; i < size; ++i) {
    size_t pick = (unsigned char)picks[i] % (alphabet.size() - 1);
    if (i > 0 && pick >= previous) ++pick;
    data[i] = (char)alphabet[pick];
    previous = pick;
  }
  return data;
}
// Where that pattern lies in the first block: after the header (32 bits),
// the block's marker and CRC (80), its randomised flag (1), the start of
// its sorted text (24) and the map of ranges (16).
constexpr uint64_t kSpelledBit = 32 + 80 + 1 + 24 + 16;

// Stored bytes in memory, and what the callbacks were handed.
struct MemoryItem {
  std::string stored;
  // The most bytes one read returns (0: as many as asked for).
  int32_t shortRead = 0;
  // Bytes from this position on cannot be read.
  uint64_t failReadAt = UINT64_MAX;
  // The sink refuses bytes that would take it past this many.
  size_t failSinkPast = SIZE_MAX;
  std::string output;
  std::string digested;
  // Stored bytes read when the sink was first called.
  size_t digestedAtFirstOutput = SIZE_MAX;
  int rewinds = 0;
};

int32_t ReadMemory(void *context, uint64_t position, unsigned char *buffer, int32_t capacity) {
  MemoryItem *item = static_cast<MemoryItem *>(context);
  uint64_t readable = std::min((uint64_t)item->stored.size(), item->failReadAt);
  if (position >= readable) return -1;
  size_t count = std::min((size_t)capacity, (size_t)(readable - position));
  if (item->shortRead > 0) count = std::min(count, (size_t)item->shortRead);
  memcpy(buffer, item->stored.data() + position, count);
  return (int32_t)count;
}

int SinkMemory(void *context, const unsigned char *bytes, size_t length) {
  MemoryItem *item = static_cast<MemoryItem *>(context);
  if (item->digestedAtFirstOutput == SIZE_MAX) item->digestedAtFirstOutput = item->digested.size();
  if (item->output.size() + length > item->failSinkPast) return RESULT_WRITE_FAILED;
  item->output.append((const char *)bytes, length);
  return RESULT_OK;
}

void DigestMemory(void *context, const unsigned char *bytes, size_t length) {
  static_cast<MemoryItem *>(context)->digested.append((const char *)bytes, length);
}

int RewindMemory(void *context) {
  MemoryItem *item = static_cast<MemoryItem *>(context);
  item->output.clear();
  item->digested.clear();
  ++item->rewinds;
  return RESULT_OK;
}

Bzip2Item ItemOf(MemoryItem *memory, int32_t chunkSize = 0, size_t blockOutputSize = 0) {
  Bzip2Item item;
  item.length = memory->stored.size();
  item.read = ReadMemory;
  item.readContext = memory;
  item.sink = SinkMemory;
  item.sinkContext = memory;
  item.digest = DigestMemory;
  item.digestContext = memory;
  item.chunkSize = chunkSize;
  item.blockOutputSize = blockOutputSize;
  return item;
}

// A pool for one test, stopped at its end.
struct ScopedPool {
  WorkerPool pool;
  explicit ScopedPool(int threads) { StartWorkerPool(&pool, threads, threads + 1); }
  ~ScopedPool() { StopWorkerPool(&pool); }
};

// Text with long runs of zeros between: each level-9 block decodes to
// several times its size, more than a worker keeps of it.
std::string SparseData(size_t size) {
  std::string data;
  for (uint32_t seed = 1; data.size() < size; ++seed) {
    data += InstallationLikeBytes(1000, seed);
    data.append(4000 + seed % 3000, '\0');
  }
  data.resize(size);
  return data;
}

struct Sample {
  std::string data;
  std::string stored;
  size_t blocks;
};

Sample MakeSample(std::string data, int level) {
  Sample sample;
  sample.stored = Compress(data, level);
  sample.blocks = PatternBits(sample.stored, kBlockMarker).size();
  sample.data = std::move(data);
  return sample;
}

TEST(Bzip2BlocksTest, GivesTheOutputOfOneOrdinaryDecodeOnAnyNumberOfThreads) {
  const Sample level1 = MakeSample(InstallationLikeBytes(2500000, 1), 1);
  const Sample level9 = MakeSample(InstallationLikeBytes(4500000, 2), 9);
  const Sample sparse = MakeSample(SparseData(16000000), 9);
  ASSERT_GE(level1.blocks, 10u);
  ASSERT_GE(level9.blocks, 3u);
  struct Case {
    const char *what;
    const Sample *sample;
    int threads;
    int32_t chunkSize;
    int32_t shortRead;
    size_t blockOutputSize;
  };
  const Case cases[] = {
      {"level 1, no threads", &level1, 0, 0, 0, 0},
      {"level 1, 1 thread", &level1, 1, 0, 0, 0},
      {"level 1, 2 threads", &level1, 2, 0, 0, 0},
      {"level 1, 4 threads", &level1, 4, 0, 0, 0},
      {"level 9, 1 thread", &level9, 1, 0, 0, 0},
      {"level 9, 2 threads", &level9, 2, 0, 0, 0},
      {"level 9, 4 threads", &level9, 4, 0, 0, 0},
      // Markers across every chunk boundary, and reads shorter than asked.
      {"level 1, chunks of 7 read 3 at a time", &level1, 2, 7, 3, 0},
      {"level 9, chunks of 4093", &level9, 4, 4093, 0, 0},
      // Every block finished by the calling thread in small pieces.
      {"level 1, 4 KiB of output per worker", &level1, 2, 0, 0, 4096},
      {"level 9, blocks that decode to several times their size", &sparse, 2, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScopedPool pool(c.threads);
    MemoryItem memory;
    memory.stored = c.sample->stored;
    memory.shortRead = c.shortRead;
    Bzip2Item item = ItemOf(&memory, c.chunkSize, c.blockOutputSize);
    Bzip2Outcome outcome;
    ASSERT_EQ(DecodeBzip2Blocks(&item, &pool.pool, &outcome), RESULT_OK);
    EXPECT_TRUE(memory.output == c.sample->data);
    EXPECT_TRUE(memory.digested == c.sample->stored);
    EXPECT_EQ(outcome.digested, c.sample->stored.size());
    EXPECT_EQ(outcome.produced, c.sample->data.size());
    EXPECT_EQ(outcome.blocks, c.sample->blocks);
  }
}

TEST(Bzip2BlocksTest, AnEmptyStreamDecodesToNothing) {
  ScopedPool pool(2);
  MemoryItem memory;
  memory.stored = Compress("", 9);
  ASSERT_EQ(memory.stored.size(), 14u);
  Bzip2Item item = ItemOf(&memory);
  Bzip2Outcome outcome;
  EXPECT_EQ(DecodeBzip2Blocks(&item, &pool.pool, &outcome), RESULT_OK);
  EXPECT_EQ(memory.output, "");
  EXPECT_EQ(memory.digested, memory.stored);
  EXPECT_EQ(outcome.blocks, 0u);
}

// The first output comes once as many blocks are in flight as allowed
// (threads + 2) and the next one is found: by then the stored bytes read
// reach no further than that block's start and one chunk.
TEST(Bzip2BlocksTest, ReadsAheadNoFurtherThanTheBlocksInFlight) {
  const Sample sample = MakeSample(InstallationLikeBytes(2500000, 3), 1);
  std::vector<uint64_t> starts = PatternBits(sample.stored, kBlockMarker);
  const int32_t chunk = 4096;
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ASSERT_GT(starts.size(), (size_t)threads + 3);
    ScopedPool pool(threads);
    MemoryItem memory;
    memory.stored = sample.stored;
    Bzip2Item item = ItemOf(&memory, chunk);
    Bzip2Outcome outcome;
    ASSERT_EQ(DecodeBzip2Blocks(&item, &pool.pool, &outcome), RESULT_OK);
    EXPECT_LE(memory.digestedAtFirstOutput, starts[threads + 3] / 8 + chunk + 8);
    EXPECT_TRUE(memory.output == sample.data);
  }
}

// A false marker splits a block where it does not end: the decode is left
// to the ordinary decoder, whose output, after the rewind, is the right
// one, with the stored bytes digested once each after it.
TEST(Bzip2BlocksTest, AMarkerPatternInsideABlockIsLeftToTheOrdinaryDecoder) {
  struct Case {
    const char *what;
    uint64_t pattern;
    int level;
  };
  const Case cases[] = {
      {"block marker, level 1", kBlockMarker, 1},
      {"block marker, level 9", kBlockMarker, 9},
      {"end marker, level 1", kEndMarker, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = DataSpelling(c.pattern, 350000, 7);
    MemoryItem memory;
    memory.stored = Compress(data, c.level);
    std::vector<uint64_t> found = PatternBits(memory.stored, c.pattern);
    EXPECT_TRUE(std::find(found.begin(), found.end(), kSpelledBit) != found.end());

    ScopedPool pool(2);
    Bzip2Item item = ItemOf(&memory);
    Bzip2Outcome outcome;
    EXPECT_EQ(DecodeBzip2Blocks(&item, &pool.pool, &outcome), RESULT_DECODE_IN_ORDER);
    EXPECT_EQ(DecodeBzip2Item(&item, &pool.pool, RewindMemory, &memory, &outcome), RESULT_OK);
    EXPECT_EQ(memory.rewinds, 1);
    EXPECT_TRUE(memory.output == data);
    EXPECT_TRUE(memory.digested == memory.stored);
    EXPECT_EQ(outcome.digested, memory.stored.size());
  }
}

// A stream cut short is left to the ordinary decoder, which fails.
TEST(Bzip2BlocksTest, AStreamCutShortEndsInAnError) {
  MemoryItem whole;
  whole.stored = Compress(InstallationLikeBytes(400000, 4), 1);
  std::vector<uint64_t> starts = PatternBits(whole.stored, kBlockMarker);
  ASSERT_GE(starts.size(), 3u);
  // The stream's bytes, cut in the header, in the first and third
  // blocks, at the second block's marker, in the end marker, in the
  // combined CRC, and in its last byte.
  const uint64_t size = whole.stored.size();
  const uint64_t lengths[] = {
      0,        3,        4,        10, 14, starts[1] / 8, starts[1] / 8 + 3, starts[2] / 8 + 20,
      size - 9, size - 5, size - 1,
  };
  ScopedPool pool(2);
  for (uint64_t length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    MemoryItem memory;
    memory.stored = whole.stored.substr(0, (size_t)length);
    Bzip2Item item = ItemOf(&memory);
    Bzip2Outcome outcome;
    EXPECT_EQ(DecodeBzip2Blocks(&item, &pool.pool, &outcome), RESULT_DECODE_IN_ORDER);
    EXPECT_EQ(DecodeBzip2Item(&item, &pool.pool, RewindMemory, &memory, &outcome),
              length == 0 ? RESULT_NO_DATA : RESULT_DECOMPRESS_FAILED);
  }
}

// Bytes after the first stream's end are left to the ordinary decoder,
// which gives that stream's output, as the archive reader does, and
// digests the rest.
TEST(Bzip2BlocksTest, BytesAfterTheStreamAreLeftToTheOrdinaryDecoder) {
  std::string first = InstallationLikeBytes(300000, 5);
  std::string stream = Compress(first, 1);
  struct Case {
    const char *what;
    std::string after;
  };
  const Case cases[] = {
      {"a second stream", Compress(InstallationLikeBytes(200000, 6), 1)},
      {"an empty second stream", Compress("", 9)},
      {"stray bytes", "trailing"},
      {"one zero byte", std::string(1, '\0')},
  };
  ScopedPool pool(2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryItem memory;
    memory.stored = stream + c.after;
    Bzip2Item item = ItemOf(&memory);
    Bzip2Outcome outcome;
    EXPECT_EQ(DecodeBzip2Blocks(&item, &pool.pool, &outcome), RESULT_DECODE_IN_ORDER);
    EXPECT_EQ(DecodeBzip2Item(&item, &pool.pool, RewindMemory, &memory, &outcome), RESULT_OK);
    EXPECT_TRUE(memory.output == first);
    EXPECT_TRUE(memory.digested == memory.stored);
  }
}

// One bit flipped anywhere that a decoder reads gives an error, never
// other bytes: in the header, the markers, the block CRCs, the blocks'
// data, the end marker and the combined CRC. Only the padding, and a
// level digit that still names a level large enough, may change and
// decode as before.
TEST(Bzip2BlocksTest, AFlippedBitEndsInAnErrorNeverInOtherBytes) {
  const std::string data = InstallationLikeBytes(250000, 8);
  const std::string stream = Compress(data, 1);
  std::vector<uint64_t> starts = PatternBits(stream, kBlockMarker);
  std::vector<uint64_t> ends = PatternBits(stream, kEndMarker);
  ASSERT_GE(starts.size(), 3u);
  ASSERT_EQ(ends.size(), 1u);
  const uint64_t end = ends[0];
  std::vector<uint64_t> flips;
  for (uint64_t bit = 0; bit < 200; bit += 3) flips.push_back(bit);  // header, first block
  for (uint64_t bit = 0; bit < 80; bit += 2) flips.push_back(starts[1] + bit);  // marker, CRC
  for (uint64_t bit = 1; bit < 48; bit += 5) flips.push_back(starts[2] - bit);  // a block's end
  for (uint64_t bit = 200; bit < end; bit += end / 40) flips.push_back(bit);    // data
  for (uint64_t bit = end; bit < stream.size() * 8; ++bit) flips.push_back(bit);
  ScopedPool pool(4);
  for (uint64_t bit : flips) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    MemoryItem memory;
    memory.stored = stream;
    memory.stored[bit / 8] = (char)(memory.stored[bit / 8] ^ (0x80 >> bit % 8));
    Bzip2Item item = ItemOf(&memory);
    Bzip2Outcome outcome;
    int rv = DecodeBzip2Item(&item, &pool.pool, RewindMemory, &memory, &outcome);
    bool mayDecode = bit >= end + 80 || bit / 8 == 3;
    if (rv == RESULT_OK) {
      EXPECT_TRUE(mayDecode);
      EXPECT_TRUE(memory.output == data);
    } else {
      EXPECT_EQ(rv, RESULT_DECOMPRESS_FAILED);
      EXPECT_EQ(memory.rewinds, 1);
    }
  }
}

// A read or a sink that fails ends the decode with its code at once,
// with the blocks in flight waited for.
TEST(Bzip2BlocksTest, AFailedReadOrWriteEndsTheDecodeWithItsCode) {
  const Sample sample = MakeSample(InstallationLikeBytes(1500000, 9), 1);
  struct Case {
    const char *what;
    uint64_t failReadAt;
    size_t failSinkPast;
    int expected;
  };
  const Case cases[] = {
      {"a read in the middle", sample.stored.size() / 2, SIZE_MAX, RESULT_READ_FAILED},
      {"the first read", 0, SIZE_MAX, RESULT_READ_FAILED},
      {"the last read", sample.stored.size() - 1, SIZE_MAX, RESULT_READ_FAILED},
      {"the first write", UINT64_MAX, 0, RESULT_WRITE_FAILED},
      {"a write in the middle", UINT64_MAX, sample.data.size() / 2, RESULT_WRITE_FAILED},
  };
  for (int threads : {0, 4}) {
    ScopedPool pool(threads);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      MemoryItem memory;
      memory.stored = sample.stored;
      memory.failReadAt = c.failReadAt;
      memory.failSinkPast = c.failSinkPast;
      Bzip2Item item = ItemOf(&memory, 65536);
      Bzip2Outcome outcome;
      EXPECT_EQ(DecodeBzip2Blocks(&item, &pool.pool, &outcome), c.expected);
      EXPECT_EQ(outcome.digested, memory.digested.size());
      EXPECT_LE(outcome.digested, c.failReadAt);
      EXPECT_TRUE(sample.data.compare(0, memory.output.size(), memory.output) == 0);
      MemoryItem again = memory;
      again.output.clear();
      again.digested.clear();
      item = ItemOf(&again, 65536);
      EXPECT_EQ(DecodeBzip2Serially(&item, &outcome), c.expected);
    }
  }
}

// The caller's side: stored bytes read from a file at positions, output
// into a fresh file truncated on the rewind, and the item's signature
// digest started again there; the decode that is left to the ordinary
// decoder ends with the right file and the digest of the stored bytes.
class Bzip2BlocksFileTest : public TempDirTest {};

struct FileItem {
  int storedFd;
  int outputFd;
  ItemDigest *digest;
};

int32_t ReadFileAt(void *context, uint64_t position, unsigned char *buffer, int32_t capacity) {
  return (int32_t)pread(static_cast<FileItem *>(context)->storedFd, buffer, (size_t)capacity,
                        (off_t)position);
}

int WriteToFile(void *context, const unsigned char *bytes, size_t length) {
  int fd = static_cast<FileItem *>(context)->outputFd;
  return write(fd, bytes, length) == (ssize_t)length ? RESULT_OK : RESULT_WRITE_FAILED;
}

void DigestFileBytes(void *context, const unsigned char *bytes, size_t length) {
  UpdateItemDigest(static_cast<FileItem *>(context)->digest, bytes, length);
}

int RewindFile(void *context) {
  FileItem *file = static_cast<FileItem *>(context);
  unsigned char unused[kItemDigestSize] = {};
  FinishItemDigest(file->digest, unused);
  file->digest = StartItemDigest();
  if (!file->digest || ftruncate(file->outputFd, 0) != 0 || lseek(file->outputFd, 0, SEEK_SET) != 0)
    return RESULT_WRITE_FAILED;
  return RESULT_OK;
}

TEST_F(Bzip2BlocksFileTest, TheRewoundFileAndDigestAreThoseOfTheItem) {
  std::string data = DataSpelling(kBlockMarker, 500000, 11);
  std::string stored = Compress(data, 1);
  WriteFile(Path("item.bz2"), stored);
  unsigned char expected[kItemDigestSize];
  crypto_generichash(expected, sizeof(expected), (const unsigned char *)stored.data(),
                     stored.size(), nullptr, 0);

  FileItem file;
  file.storedFd = open(Path("item.bz2").c_str(), O_RDONLY | O_CLOEXEC);
  file.outputFd = open(Path("out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  file.digest = StartItemDigest();
  ASSERT_GE(file.storedFd, 0);
  ASSERT_GE(file.outputFd, 0);
  ASSERT_NE(file.digest, nullptr);
  Bzip2Item item;
  item.length = stored.size();
  item.read = ReadFileAt;
  item.readContext = &file;
  item.sink = WriteToFile;
  item.sinkContext = &file;
  item.digest = DigestFileBytes;
  item.digestContext = &file;
  ScopedPool pool(2);
  Bzip2Outcome outcome;
  EXPECT_EQ(DecodeBzip2Item(&item, &pool.pool, RewindFile, &file, &outcome), RESULT_OK);
  close(file.storedFd);
  close(file.outputFd);
  EXPECT_TRUE(FinishItemDigest(file.digest, expected));
  EXPECT_TRUE(ReadFile(Path("out")) == data);
}

}  // namespace
