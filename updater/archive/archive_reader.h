// An open update archive, through which the update run and its actions get
// items out: each item's stored bytes are a bzip2 stream, decompressed
// through the reader's two buffers, so memory does not grow with item size
// and extractions go one at a time. The run's reader lives in its context.
#pragma once

#include <cstdio>

#include "archive/archive_file.h"
#include "archive/item_digests.h"
#include "base/worker_pool.h"

// Size of each of the two buffers at first, and after an allocation failure
// for the rest of the reader's life.
constexpr int kArchiveBufferSize = 262144;
constexpr int kArchiveFallbackBufferSize = 1024;
// Bytes of an accepted-identifier list that VerifyProductInfo looks at, and
// its terminating NUL.
constexpr int kAcceptedListBufferSize = 512;

// The two buffers one extraction decompresses through, and whom it tells
// how many stored bytes it has read.
struct ExtractionBuffers {
  char *input = nullptr;
  int inputSize = 0;
  char *output = nullptr;
  int outputSize = 0;
  // Called with each count of stored bytes read, when set.
  void (*consumed)(void *context, int32_t count) = nullptr;
  void *consumedContext = nullptr;
  // When set, an item of at least kBlockParallelItemSize stored bytes is
  // decoded block by block on this pool's threads (the extraction's own
  // thread must not be one of them).
  WorkerPool *blockPool = nullptr;
  // When set, a file's writing out to the disk is started as soon as it is
  // written, so that a later sync of many files finds less left to do.
  bool startWriteback = false;
};

// Stored bytes from which an item is decoded on a block pool: a few
// blocks of ordinary data.
constexpr int32_t kBlockParallelItemSize = 1 << 20;

class ArchiveReader {
 public:
  ArchiveReader() = default;
  ArchiveReader(const ArchiveReader &) = delete;
  ArchiveReader &operator=(const ArchiveReader &) = delete;
  ~ArchiveReader();  // closes the archive

  // Opens the archive at the path, closing a previous one, and gets the
  // buffers ready. 0, RESULT_READ_FAILED or RESULT_ARCHIVE_NO_MEMORY.
  int Open(const char *path);
  // Closes the archive, if any, and frees the buffers.
  void Close();
  // Decompresses the named item into a file created (truncated) at the
  // destination with the item's mode word.
  int ExtractFile(const char *name, const char *destination);
  // Decompresses the named item into a new file made at the destination,
  // relative to the directory open at dirFd (AT_FDCWD: the working
  // directory), with the item's mode word. Anything already there, a
  // symbolic link included, makes it fail with RESULT_WRITE_FAILED: the
  // item never reaches a file that the caller did not just make. A failed
  // create or write is logged with the destination and its errno.
  int ExtractNewFile(const char *name, int dirFd, const char *destination);
  // Decompresses the named item into the caller's open, writable stream;
  // destination names the stream's file in the log line of a failed write.
  int ExtractToStream(const char *name, FILE *stream, const char *destination);
  // As ExtractNewFile, through the caller's buffers, naming the file
  // logName in the log lines. Any number of these may run at once on
  // other threads, each with buffers of its own, while nothing else uses
  // the reader.
  int ExtractNewFileWith(const char *name, int dirFd, const char *destination, const char *logName,
                         ExtractionBuffers *buffers);
  // The reader's own buffers, for an extraction through
  // ExtractNewFileWith while no other extraction runs.
  ExtractionBuffers OwnBuffers() const { return buffers_; }
  // The count of stored bytes of the named item; 0 when there is none.
  int32_t StoredLength(const char *name);
  // RESULT_ARCHIVE_NOT_OPEN when no archive is open, else 0.
  int CheckOpen();
  // The open archive's file descriptor, for reads at given positions that
  // leave the reader's own position alone; -1 when no archive is open.
  int Descriptor();
  // Finds the items from now on through the index that a signature check
  // read, each checked as it is read against the digest the check took:
  // an item whose bytes are no longer those makes its extraction fail
  // with RESULT_BAD_SIGNATURE, whatever was written. 0, or
  // RESULT_ARCHIVE_NOT_OPEN, RESULT_NO_MEMORY (the reader's index stays).
  int AdoptVerifiedIndex(const VerifiedIndex *index);
  // Checks the open archive's product information: its identifier must be
  // one of the accepted ones (separated by spaces, commas or tabs, looked
  // for in the first 511 bytes; none or an empty list accepts any), and its
  // version must not be older than the given one. 0,
  // RESULT_ARCHIVE_NOT_OPEN, RESULT_NO_PRODUCT_INFO,
  // RESULT_IDENTIFIER_REFUSED or RESULT_ARCHIVE_OLDER.
  int VerifyProductInfo(const char *acceptedIdentifiers, const char *version);

 private:
  int ExtractItemToFile(const char *name, int dirFd, const char *destination, int openFlags,
                        const char *logName, ExtractionBuffers *buffers);
  int ExtractItemToStream(ArchiveItem *item, FILE *stream, const char *destination,
                          ExtractionBuffers *buffers);
  int ExtractItemInBlocks(ArchiveItem *item, FILE *stream, const char *destination,
                          ExtractionBuffers *buffers);

  ArchiveFile *archive_ = nullptr;

  // The reader's own buffers, for the extractions made without others.
  ExtractionBuffers buffers_;
  int inputBufferSize_ = kArchiveBufferSize;
  int outputBufferSize_ = kArchiveBufferSize;
};
