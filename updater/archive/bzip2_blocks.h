// Decoding one item's bzip2 stream on several cores. A stream is "BZh"
// and a level digit, then blocks, each opened by a 48-bit marker and its
// CRC, then an end marker and the combined CRC of all blocks, padded to a
// byte; blocks are not byte-aligned. Every block decodes on its own: the
// calling thread reads the stored bytes in chunks, finds the markers at
// any bit offset, and hands each block, realigned into a stream of its
// own, to a worker of the pool; it writes the blocks' output in stream
// order and checks the combined CRC at the end. libbzip2 checks each
// block's CRC.
//
// The output is rewound, not held back: a block's output goes to the sink
// as soon as it and every block before it have decoded, so that memory
// stays at a few blocks. A 48-bit marker can also occur by chance inside
// a block, and a block split there does not decode (or fails its CRC);
// that, and anything else this decoder does not take (see
// DecodeBzip2Blocks), ends it with RESULT_DECODE_IN_ORDER after some
// output may have gone to the sink. The caller then throws that output
// away (it writes into a fresh file that it truncates) and decodes the
// item again from its start with one ordinary decoder
// (DecodeBzip2Serially); DecodeBzip2Item does both steps.
//
// Memory: with T threads in the pool, at most T + 2 blocks are in flight
// and one more is being read. Each holds its stored bytes (a few hundred
// kilobytes for a level-9 block of ordinary data, 2.3 MB at most), up to
// two blocks' size of output (1.8 MB at level 9), and while it decodes,
// libbzip2's state of four bytes per byte of block (3.6 MB at level 9).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/worker_pool.h"

// Reads up to capacity stored bytes, from the position counted from the
// item's first stored byte, into buffer: the number read (at least 1), or
// 0 or less when the read fails. Called from the calling thread only.
typedef int32_t (*Bzip2ReadAt)(void *context, uint64_t position, unsigned char *buffer,
                               int32_t capacity);
// Takes decoded bytes, in stream order: 0, or a result code that ends the
// decode with that code. Called from the calling thread only.
typedef int (*Bzip2Sink)(void *context, const unsigned char *bytes, size_t length);
// Takes stored bytes, in order, each once (see Bzip2Outcome::digested).
typedef void (*Bzip2Digest)(void *context, const unsigned char *bytes, size_t length);
// Throws away what the sink has taken and starts the digest again, before
// an item is decoded a second time: 0, or a result code.
typedef int (*Bzip2Rewind)(void *context);

// Stored bytes asked of the read at once, unless the item says otherwise.
constexpr int32_t kBzip2ChunkSize = 262144;

struct Bzip2Item {
  // The item's stored bytes; the stream must fill them exactly.
  uint64_t length = 0;
  Bzip2ReadAt read = nullptr;
  void *readContext = nullptr;
  Bzip2Sink sink = nullptr;
  void *sinkContext = nullptr;
  // Optional.
  Bzip2Digest digest = nullptr;
  void *digestContext = nullptr;
  // Bytes asked of the read at once; 0 for kBzip2ChunkSize.
  int32_t chunkSize = 0;
  // Decoded bytes a worker keeps of one block; 0 for twice the level's
  // block size. A block that decodes to more (long runs of one byte) is
  // finished by the calling thread when its turn comes.
  size_t blockOutputSize = 0;
};

// What a decode got through, whatever its result.
struct Bzip2Outcome {
  // Stored bytes [0, digested) were handed to the digest, each once, in
  // order; on success, all of them. A caller that wants the digest of the
  // whole item after a failure (to tell a changed archive from a damaged
  // one) reads the rest from here on.
  uint64_t digested = 0;
  // Decoded bytes the sink took.
  uint64_t produced = 0;
  // Blocks decoded and checked (DecodeBzip2Blocks only).
  uint32_t blocks = 0;
};

// Decodes the item's stream with the pool's threads (or, on a pool
// without threads, on the calling thread, one block at a time). The
// calling thread must not be one of the pool's: it waits for them. 0 when
// the sink took the whole output and every CRC matched; the sink's code
// when it refused bytes; RESULT_READ_FAILED when a read failed. Every
// other case is RESULT_DECODE_IN_ORDER, and the sink may have taken
// bytes: no "BZh1".."BZh9" at the start or no block marker right after
// it; a block that does not decode, or whose CRC does not match (a false
// marker or damaged data: only the ordinary decoder tells which); a block
// larger than one made by a compressor can be; no end marker before the
// item's end (cut short); bytes after the end marker's padding (a second
// stream, or anything else: the ordinary decoder's rule decides);
// a combined CRC that does not match; and memory that ran out (the
// ordinary decoder needs less). Damaged data thus never ends in 0: the
// caller's ordinary decode reports it. That decode reads the stored bytes
// again from the start, so the caller starts its digest again first (the
// rewind of DecodeBzip2Item): the digest then takes each byte once, and
// the bytes it covers are the very ones that decoder decoded.
int DecodeBzip2Blocks(const Bzip2Item *item, WorkerPool *pool, Bzip2Outcome *outcome);

// Decodes the item's stream with one ordinary decoder, as the archive
// reader does: the first stream's output, whatever follows its end
// (those bytes are read into the digest all the same). 0;
// RESULT_NO_DATA for an item of no stored bytes; RESULT_DECOMPRESS_FAILED
// for data that does not decode or is cut short; RESULT_READ_FAILED;
// RESULT_NO_MEMORY; or the sink's code.
int DecodeBzip2Serially(const Bzip2Item *item, Bzip2Outcome *outcome);

// Decodes the item with DecodeBzip2Blocks and, where that leaves it to
// one ordinary decoder, calls rewind and decodes it with
// DecodeBzip2Serially from the start: its results. A null pool goes
// straight to the ordinary decoder, as a caller does for a small item
// (one of a single block gains nothing from the pool).
int DecodeBzip2Item(const Bzip2Item *item, WorkerPool *pool, Bzip2Rewind rewind,
                    void *rewindContext, Bzip2Outcome *outcome);
