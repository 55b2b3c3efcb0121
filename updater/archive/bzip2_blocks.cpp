#include "archive/bzip2_blocks.h"

#include <bzlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/result_codes.h"

// The markers, 48 bits each.
constexpr uint64_t kBlockMarker = 0x314159265359ull;
constexpr uint64_t kEndMarker = 0x177245385090ull;
constexpr uint64_t kMarkerMask = 0xFFFFFFFFFFFFull;
constexpr uint64_t kMarkerBits = 48;
constexpr uint64_t kCrcBits = 32;
// "BZh" and the level digit.
constexpr size_t kHeaderBytes = 4;
constexpr uint64_t kHeaderBits = 32;
// A marker is followed by a CRC (and a block marker by the block's own
// header), so no marker starts closer than this to the one before: a
// pattern found nearer, inside the CRC say, is not taken for one.
constexpr uint64_t kMarkerGap = kMarkerBits + kCrcBits;
// Stored bytes kept before each chunk, so that a marker across two
// chunks is seen whole.
constexpr size_t kHistoryBytes = 8;
// Jobs in flight beyond the pool's threads: a worker that finishes a
// block finds the next one waiting while the calling thread writes.
constexpr int kExtraJobs = 2;
constexpr int kMaxSlots = kMaxWorkers + kExtraJobs + 1;
// Bytes after a realigned block: the end marker and CRC, the padding.
constexpr size_t kTrailerBytes = 11;
// A slot's buffer of stored bytes at first; it doubles as a block needs.
constexpr size_t kFirstInputSize = 65536;
// A level's block holds this many bytes times the level digit.
constexpr size_t kLevelBlockBytes = 100000;
// A compressor's block takes at most 20 bits (the longest code) per byte
// it holds, and its tables and selectors fit in this many bytes more.
constexpr size_t kBlockTableBytes = 65536;
// The ordinary decoder's output buffer.
constexpr size_t kSerialOutputSize = 262144;

// For each byte value, the shifts (bits 0-7: a block marker, bits 8-15:
// an end marker) at which a marker ending in the next byte has this byte
// as its next to last. A byte that is neither, most of them, is passed
// over without looking at the bits around it.
struct MarkerTable {
  uint16_t shifts[256];
};

static constexpr MarkerTable MakeMarkerTable() {
  MarkerTable table = {};
  for (int k = 0; k < 8; ++k) {
    table.shifts[(kBlockMarker >> (8 - k)) & 0xFF] |= (uint16_t)(1u << k);
    table.shifts[(kEndMarker >> (8 - k)) & 0xFF] |= (uint16_t)(1u << (8 + k));
  }
  return table;
}

static constexpr MarkerTable kMarkerTable = MakeMarkerTable();

enum MarkerKind { kNoMarker, kBlockStart, kStreamEnd };

static uint64_t LoadBigEndian64(const unsigned char *bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

static uint32_t LoadBigEndian32(const unsigned char *bytes) {
  return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

// Looks through bytes[from, count), whose first byte is at the stored
// position first and before which kHistoryBytes earlier bytes are held,
// for the first marker that starts at bit allowed or later. Returns the
// index just past the byte in which that marker ends, with its start bit
// and kind, or count when there is none.
static size_t FindMarker(const unsigned char *bytes, size_t from, size_t count, uint64_t first,
                         uint64_t allowed, uint64_t *bit, MarkerKind *kind) {
  for (size_t i = from; i < count; ++i) {
    const unsigned char *at = bytes + i;
    unsigned shifts = kMarkerTable.shifts[at[-1]];
    if (shifts == 0) continue;
    uint64_t window = LoadBigEndian64(at - 7);
    uint64_t endBit = (first + i + 1) * 8;
    // The larger the shift, the earlier the start.
    for (int k = 7; k >= 0; --k) {
      uint64_t bits = (window >> k) & kMarkerMask;
      MarkerKind found = kNoMarker;
      if ((shifts >> k & 1) && bits == kBlockMarker)
        found = kBlockStart;
      else if ((shifts >> (8 + k) & 1) && bits == kEndMarker)
        found = kStreamEnd;
      if (found == kNoMarker || endBit - k - kMarkerBits < allowed) continue;
      *bit = endBit - k - kMarkerBits;
      *kind = found;
      return i + 1;
    }
  }
  return count;
}

// Reads stored bytes at the position, no further than the item's end, and
// hands them to the digest. The count read, or 0 or less on failure.
static int32_t ReadAndDigest(const Bzip2Item *item, uint64_t position, unsigned char *buffer,
                             int32_t capacity, Bzip2Outcome *outcome) {
  if (item->length - position < (uint64_t)capacity) capacity = (int32_t)(item->length - position);
  int32_t count = item->read(item->readContext, position, buffer, capacity);
  if (count <= 0 || count > capacity) return 0;
  if (item->digest) item->digest(item->digestContext, buffer, (size_t)count);
  outcome->digested += (uint64_t)count;
  return count;
}

static int32_t ChunkSize(const Bzip2Item *item) {
  return item->chunkSize > 0 ? item->chunkSize : kBzip2ChunkSize;
}

enum BlockState { kBlockFailed, kBlockMore, kBlockDone };

// One block on its way: read in by the calling thread, decoded by a
// worker, written out by the calling thread.
struct BlockSlot : WorkerJob {
  // Room for the header, then the stored bytes from the one that holds
  // the block's first bit; realigned in place by the worker.
  unsigned char *input = nullptr;
  size_t inputSize = 0;  // the header's room included
  size_t inputCapacity = 0;
  // Bits of the first stored byte before the block's marker.
  unsigned startShift = 0;
  // Bits from the block's marker to the next marker.
  uint64_t bitLength = 0;
  unsigned char level = 0;
  unsigned char *output = nullptr;
  size_t outputCapacity = 0;
  // The decoder of the realigned block, open while state is kBlockMore.
  bz_stream stream;
  bool streamOpen = false;
  int state = kBlockFailed;
  // Bytes of output the last step left in output.
  size_t produced = 0;
  // The CRC the block records, checked by libbzip2.
  uint32_t crc = 0;
};

// Sets count bits of the value at the bit position, first bit first.
static void PutBits(unsigned char *bytes, uint64_t *bit, uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i, ++*bit) {
    unsigned char mask = (unsigned char)(0x80u >> (*bit % 8));
    if (value >> i & 1)
      bytes[*bit / 8] |= mask;
    else
      bytes[*bit / 8] &= (unsigned char)~mask;
  }
}

// Turns the slot's stored bytes into a stream of the one block: the
// header, the block's bits moved to a byte boundary, an end marker and a
// combined CRC equal to the block's, then padding. Returns its length.
static size_t RealignBlock(BlockSlot *slot) {
  unsigned char *block = slot->input + kHeaderBytes;
  size_t held = slot->inputSize - kHeaderBytes;
  size_t bytes = (size_t)((slot->bitLength + 7) / 8);
  unsigned shift = slot->startShift;
  if (shift != 0) {
    // Forward in place: each byte takes bits of itself and the next.
    for (size_t j = 0; j < bytes; ++j) {
      unsigned next = j + 1 < held ? block[j + 1] : 0;
      block[j] = (unsigned char)(block[j] << shift | next >> (8 - shift));
    }
  }
  memcpy(slot->input, "BZh", 3);
  slot->input[3] = slot->level;
  slot->crc = LoadBigEndian32(block + kMarkerBits / 8);
  uint64_t bit = kHeaderBits + slot->bitLength;
  PutBits(slot->input, &bit, kEndMarker, (int)kMarkerBits);
  PutBits(slot->input, &bit, slot->crc, (int)kCrcBits);
  // The padding.
  while (bit % 8 != 0) PutBits(slot->input, &bit, 0, 1);
  return (size_t)(bit / 8);
}

static void EndBlockStream(BlockSlot *slot) {
  if (!slot->streamOpen) return;
  BZ2_bzDecompressEnd(&slot->stream);
  slot->streamOpen = false;
}

// Decodes as much of the slot's block as its output buffer holds. The
// stream stays open only while there is more to come.
static void DecodeSome(BlockSlot *slot) {
  slot->stream.next_out = (char *)slot->output;
  slot->stream.avail_out = (unsigned)slot->outputCapacity;
  int step = BZ2_bzDecompress(&slot->stream);
  slot->produced = slot->outputCapacity - slot->stream.avail_out;
  if (step == BZ_STREAM_END) {
    slot->state = kBlockDone;
  } else if (step == BZ_OK && slot->stream.avail_out == 0) {
    slot->state = kBlockMore;
    return;
  } else {
    // A data error, or the block's bits ran out before its end: it was
    // not a whole block.
    slot->state = kBlockFailed;
  }
  EndBlockStream(slot);
}

// A worker's job: realigns and decodes the slot's block.
static void DecodeBlockJob(WorkerJob *job, int) {
  BlockSlot *slot = static_cast<BlockSlot *>(job);
  size_t length = RealignBlock(slot);
  slot->state = kBlockFailed;
  slot->produced = 0;
  memset(&slot->stream, 0, sizeof(slot->stream));
  if (BZ2_bzDecompressInit(&slot->stream, 0, 0) != BZ_OK) return;
  slot->streamOpen = true;
  slot->stream.next_in = (char *)slot->input;
  slot->stream.avail_in = (unsigned)length;
  DecodeSome(slot);
}

// The parallel decode's state, on the calling thread.
struct BlocksDecoder {
  const Bzip2Item *item;
  WorkerPool *pool;
  Bzip2Outcome *outcome;
  BlockSlot slots[kMaxSlots];
  int slotCount;
  // Blocks handed to the pool and not yet written, from the oldest; the
  // block being read, if any, is in the slot after them.
  int oldest;
  int inFlight;
  bool blockOpen;
  // The bit of the open block's marker.
  uint64_t blockStart;
  // No marker is looked for before this bit.
  uint64_t allowedBit;
  bool ended;
  uint64_t endBit;
  unsigned char level;
  size_t inputLimit;
  size_t outputSize;
  uint32_t combinedCrc;
};

static BlockSlot *OpenSlot(BlocksDecoder *decoder) {
  return &decoder->slots[(decoder->oldest + decoder->inFlight) % decoder->slotCount];
}

// Adds stored bytes to the open block. False when the block grows larger
// than a compressor makes one, or memory runs out.
static bool AppendStored(BlocksDecoder *decoder, const unsigned char *bytes, size_t count) {
  BlockSlot *slot = OpenSlot(decoder);
  size_t needed = slot->inputSize + count + kTrailerBytes;
  if (needed > slot->inputCapacity) {
    if (needed > decoder->inputLimit) return false;
    size_t capacity = slot->inputCapacity ? slot->inputCapacity : kFirstInputSize;
    while (capacity < needed) capacity *= 2;
    if (capacity > decoder->inputLimit) capacity = decoder->inputLimit;
    unsigned char *grown = (unsigned char *)realloc(slot->input, capacity);
    if (!grown) return false;
    slot->input = grown;
    slot->inputCapacity = capacity;
  }
  memcpy(slot->input + slot->inputSize, bytes, count);
  slot->inputSize += count;
  return true;
}

// Writes the slot's block out, decoding on this thread what its worker
// left for lack of room, and takes its CRC into the combined one.
static int FinishBlock(BlocksDecoder *decoder, BlockSlot *slot) {
  for (;;) {
    if (slot->state == kBlockFailed) return RESULT_DECODE_IN_ORDER;
    if (slot->produced > 0) {
      const Bzip2Item *item = decoder->item;
      int rv = item->sink(item->sinkContext, slot->output, slot->produced);
      if (rv != RESULT_OK) {
        EndBlockStream(slot);
        return rv;
      }
      decoder->outcome->produced += slot->produced;
    }
    if (slot->state == kBlockDone) break;
    DecodeSome(slot);
  }
  decoder->combinedCrc = (decoder->combinedCrc << 1 | decoder->combinedCrc >> 31) ^ slot->crc;
  ++decoder->outcome->blocks;
  return RESULT_OK;
}

// Waits for the oldest block in flight and writes it out.
static int CollectOldest(BlocksDecoder *decoder) {
  BlockSlot *slot = &decoder->slots[decoder->oldest];
  WaitForWorkerJob(decoder->pool, slot);
  decoder->oldest = (decoder->oldest + 1) % decoder->slotCount;
  --decoder->inFlight;
  return FinishBlock(decoder, slot);
}

// Hands the open block, whose bits end at endBit, to the pool, first
// writing out the oldest block when as many are in flight as allowed.
static int SubmitBlock(BlocksDecoder *decoder, uint64_t endBit) {
  if (decoder->inFlight == decoder->slotCount - 1) {
    int rv = CollectOldest(decoder);
    if (rv != RESULT_OK) return rv;
  }
  BlockSlot *slot = OpenSlot(decoder);
  if (!slot->output) {
    slot->output = (unsigned char *)malloc(decoder->outputSize);
    if (!slot->output) return RESULT_DECODE_IN_ORDER;
    slot->outputCapacity = decoder->outputSize;
  }
  slot->bitLength = endBit - decoder->blockStart;
  slot->level = decoder->level;
  slot->run = DecodeBlockJob;
  decoder->blockOpen = false;
  ++decoder->inFlight;
  SubmitWorkerJob(decoder->pool, slot);
  return RESULT_OK;
}

// Acts on a marker at the bit, found in the byte before bytes[next] (the
// chunk's bytes start at stored position first): closes the open block,
// and opens the next one or ends the stream.
static int TakeMarker(BlocksDecoder *decoder, const unsigned char *bytes, size_t next,
                      uint64_t first, uint64_t bit, MarkerKind kind) {
  // The first marker comes right after the header.
  if (!decoder->blockOpen && bit != kHeaderBits) return RESULT_DECODE_IN_ORDER;
  if (decoder->blockOpen) {
    int rv = SubmitBlock(decoder, bit);
    if (rv != RESULT_OK) return rv;
  }
  if (kind == kStreamEnd) {
    decoder->ended = true;
    decoder->endBit = bit;
    // The stream, padded, must fill the item: anything else (a second
    // stream, stray bytes, or a false end marker) is the ordinary
    // decoder's to judge, as is a stream cut short.
    if ((bit + kMarkerGap + 7) / 8 != decoder->item->length) return RESULT_DECODE_IN_ORDER;
    return RESULT_OK;
  }
  // The new block begins with the byte that holds its marker's first bit,
  // at most seven bytes back, in this chunk or the history before it.
  BlockSlot *slot = OpenSlot(decoder);
  slot->inputSize = kHeaderBytes;
  slot->startShift = (unsigned)(bit % 8);
  decoder->blockStart = bit;
  decoder->blockOpen = true;
  decoder->allowedBit = bit + kMarkerGap;
  uint64_t headCount = first + next - bit / 8;
  if (!AppendStored(decoder, bytes + next - headCount, (size_t)headCount))
    return RESULT_DECODE_IN_ORDER;
  return RESULT_OK;
}

// Scans a chunk of stored bytes at the position first: its bytes go to
// the open block, and each marker found is acted on.
static int ScanChunk(BlocksDecoder *decoder, const unsigned char *bytes, size_t count,
                     uint64_t first) {
  size_t i = 0;
  while (i < count && !decoder->ended) {
    uint64_t bit = 0;
    MarkerKind kind = kNoMarker;
    size_t next = FindMarker(bytes, i, count, first, decoder->allowedBit, &bit, &kind);
    if (decoder->blockOpen && !AppendStored(decoder, bytes + i, next - i))
      return RESULT_DECODE_IN_ORDER;
    i = next;
    if (kind == kNoMarker) break;
    int rv = TakeMarker(decoder, bytes, next, first, bit, kind);
    if (rv != RESULT_OK) return rv;
  }
  return RESULT_OK;
}

// Checks the header bytes that fall in a chunk at the position first,
// taking the level from its digit.
static bool CheckHeader(BlocksDecoder *decoder, const unsigned char *bytes, size_t count,
                        uint64_t first) {
  for (size_t i = 0; i < count && first + i < kHeaderBytes; ++i) {
    unsigned char byte = bytes[i];
    if (first + i < 3) {
      if (byte != (unsigned char)"BZh"[first + i]) return false;
      continue;
    }
    if (byte < '1' || byte > '9') return false;
    size_t blockBytes = (size_t)(byte - '0') * kLevelBlockBytes;
    decoder->level = byte;
    decoder->inputLimit = kHeaderBytes + blockBytes / 8 * 20 + kBlockTableBytes + kTrailerBytes;
    decoder->outputSize =
        decoder->item->blockOutputSize ? decoder->item->blockOutputSize : 2 * blockBytes;
  }
  return true;
}

int DecodeBzip2Blocks(const Bzip2Item *item, WorkerPool *pool, Bzip2Outcome *outcome) {
  *outcome = Bzip2Outcome();
  int32_t chunk = ChunkSize(item);
  unsigned char *buffer = (unsigned char *)malloc(kHistoryBytes + (size_t)chunk);
  BlocksDecoder *decoder = new (std::nothrow) BlocksDecoder();
  if (!buffer || !decoder) {
    free(buffer);
    delete decoder;
    return RESULT_DECODE_IN_ORDER;
  }
  memset(buffer, 0, kHistoryBytes);
  decoder->item = item;
  decoder->pool = pool;
  decoder->outcome = outcome;
  decoder->slotCount = pool->threadCount + kExtraJobs + 1;
  decoder->allowedBit = kHeaderBits;

  int rv = RESULT_OK;
  uint64_t position = 0;
  unsigned char *bytes = buffer + kHistoryBytes;
  while (rv == RESULT_OK && position < item->length) {
    int32_t count = ReadAndDigest(item, position, bytes, chunk, outcome);
    if (count <= 0) {
      rv = RESULT_READ_FAILED;
      break;
    }
    if (!CheckHeader(decoder, bytes, (size_t)count, position))
      rv = RESULT_DECODE_IN_ORDER;
    else if (!decoder->ended)
      rv = ScanChunk(decoder, bytes, (size_t)count, position);
    // The chunk's last bytes become the history of the next.
    memmove(buffer, buffer + count, kHistoryBytes);
    position += (uint64_t)count;
  }
  if (rv == RESULT_OK && !decoder->ended) rv = RESULT_DECODE_IN_ORDER;
  while (rv == RESULT_OK && decoder->inFlight > 0) rv = CollectOldest(decoder);
  if (rv == RESULT_OK) {
    // The combined CRC ends the item, before the padding; the history
    // holds the item's last bytes (a stream has 14 at least).
    uint64_t padding = item->length * 8 - (decoder->endBit + kMarkerGap);
    uint32_t stored = (uint32_t)(LoadBigEndian64(buffer) >> padding);
    if (stored != decoder->combinedCrc) rv = RESULT_DECODE_IN_ORDER;
  }

  // After a failure, the blocks still in flight are waited for: their
  // slots are freed below.
  while (decoder->inFlight > 0) {
    BlockSlot *slot = &decoder->slots[decoder->oldest];
    WaitForWorkerJob(pool, slot);
    EndBlockStream(slot);
    decoder->oldest = (decoder->oldest + 1) % decoder->slotCount;
    --decoder->inFlight;
  }
  for (int i = 0; i < decoder->slotCount; ++i) {
    free(decoder->slots[i].input);
    free(decoder->slots[i].output);
  }
  delete decoder;
  free(buffer);
  return rv;
}

int DecodeBzip2Serially(const Bzip2Item *item, Bzip2Outcome *outcome) {
  *outcome = Bzip2Outcome();
  if (item->length == 0) return RESULT_NO_DATA;
  int32_t chunk = ChunkSize(item);
  unsigned char *input = (unsigned char *)malloc((size_t)chunk);
  unsigned char *output = (unsigned char *)malloc(kSerialOutputSize);
  bz_stream bz;
  memset(&bz, 0, sizeof(bz));
  int rv = RESULT_OK;
  if (!input || !output)
    rv = RESULT_NO_MEMORY;
  else if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
    rv = RESULT_DECOMPRESS_FAILED;
  if (rv != RESULT_OK) {
    free(input);
    free(output);
    return rv;
  }

  uint64_t position = 0;
  for (;;) {
    if (bz.avail_in == 0 && position < item->length) {
      int32_t count = ReadAndDigest(item, position, input, chunk, outcome);
      if (count <= 0) {
        rv = RESULT_READ_FAILED;
        break;
      }
      bz.next_in = (char *)input;
      bz.avail_in = (unsigned)count;
      position += (uint64_t)count;
    }
    bz.next_out = (char *)output;
    bz.avail_out = (unsigned)kSerialOutputSize;
    int step = BZ2_bzDecompress(&bz);
    if (step != BZ_OK && step != BZ_STREAM_END) {
      rv = RESULT_DECOMPRESS_FAILED;
      break;
    }
    size_t produced = kSerialOutputSize - bz.avail_out;
    if (produced > 0) {
      rv = item->sink(item->sinkContext, output, produced);
      if (rv != RESULT_OK) break;
      outcome->produced += produced;
    }
    if (step == BZ_STREAM_END) break;
    // Every stored byte went in and the stream has not ended: it is cut
    // short, and no further step can make progress.
    if (position >= item->length && bz.avail_in == 0 && produced == 0) {
      rv = RESULT_DECOMPRESS_FAILED;
      break;
    }
  }
  BZ2_bzDecompressEnd(&bz);
  // Whatever follows the stream goes into the digest all the same.
  while (rv == RESULT_OK && item->digest && position < item->length) {
    int32_t count = ReadAndDigest(item, position, input, chunk, outcome);
    if (count <= 0) {
      rv = RESULT_READ_FAILED;
      break;
    }
    position += (uint64_t)count;
  }
  free(input);
  free(output);
  return rv;
}

int DecodeBzip2Item(const Bzip2Item *item, WorkerPool *pool, Bzip2Rewind rewind,
                    void *rewindContext, Bzip2Outcome *outcome) {
  if (pool && rewind) {
    int rv = DecodeBzip2Blocks(item, pool, outcome);
    if (rv != RESULT_DECODE_IN_ORDER) return rv;
    rv = rewind(rewindContext);
    if (rv != RESULT_OK) return rv;
  }
  return DecodeBzip2Serially(item, outcome);
}
