#include "archive/archive_reader.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/bzip2_blocks.h"
#include "archive/product_info.h"
#include "archive/version_compare.h"
#include "base/result_codes.h"
#include "base/run_log.h"

ArchiveReader::~ArchiveReader() { Close(); }

// Allocates a buffer of its current size, dropping the size to the
// fallback for good when that fails. False when even that fails.
static bool AllocateBuffer(char **buffer, int *size) {
  if (*buffer) return true;
  *buffer = (char *)malloc((size_t)*size);
  if (!*buffer) {
    *size = kArchiveFallbackBufferSize;
    *buffer = (char *)malloc((size_t)*size);
  }
  return *buffer != nullptr;
}

int ArchiveReader::Open(const char *path) {
  if (archive_) Close();

  if (!AllocateBuffer(&buffers_.input, &inputBufferSize_)) return RESULT_ARCHIVE_NO_MEMORY;
  if (!AllocateBuffer(&buffers_.output, &outputBufferSize_)) return RESULT_ARCHIVE_NO_MEMORY;
  buffers_.inputSize = inputBufferSize_;
  buffers_.outputSize = outputBufferSize_;

  archive_ = OpenArchive(path);
  return archive_ ? RESULT_OK : RESULT_READ_FAILED;
}

void ArchiveReader::Close() {
  if (archive_) {
    CloseArchive(archive_);
    archive_ = nullptr;
  }
  free(buffers_.input);
  buffers_.input = nullptr;
  free(buffers_.output);
  buffers_.output = nullptr;
}

int ArchiveReader::ExtractFile(const char *name, const char *destination) {
  return ExtractItemToFile(name, AT_FDCWD, destination, O_CREAT | O_TRUNC, destination, &buffers_);
}

int ArchiveReader::ExtractNewFile(const char *name, int dirFd, const char *destination) {
  return ExtractItemToFile(name, dirFd, destination, O_CREAT | O_EXCL | O_NOFOLLOW, destination,
                           &buffers_);
}

int ArchiveReader::ExtractNewFileWith(const char *name, int dirFd, const char *destination,
                                      const char *logName, ExtractionBuffers *buffers) {
  return ExtractItemToFile(name, dirFd, destination, O_CREAT | O_EXCL | O_NOFOLLOW, logName,
                           buffers);
}

// Logs a failed write into the file of that name, with the errno.
static void LogFailedWrite(const char *name) {
  RunLog::Instance().Write("ExtractItem: failed to write the file: %s, err: %d", name, errno);
}

// Finds the item and decompresses it into the destination, opened for
// writing with the given creation flags and the item's mode word, and
// named logName in the log.
int ArchiveReader::ExtractItemToFile(const char *name, int dirFd, const char *destination,
                                     int openFlags, const char *logName,
                                     ExtractionBuffers *buffers) {
  ArchiveItem *item = archive_ ? FindItem(archive_, name) : nullptr;
  if (!item) return RESULT_READ_FAILED;

  int fd = openat(dirFd, destination, O_WRONLY | O_CLOEXEC | openFlags, (mode_t)item->mode);
  if (fd < 0) {
    RunLog::Instance().Write("ExtractItem: failed to create the file: %s, err: %d", logName, errno);
    return RESULT_WRITE_FAILED;
  }
  FILE *stream = fdopen(fd, "wb");
  if (!stream) {
    RunLog::Instance().Write("ExtractItem: failed to open the file: %s, err: %d", logName, errno);
    close(fd);
    return RESULT_WRITE_FAILED;
  }

  int rv = buffers->blockPool && item->length >= kBlockParallelItemSize
               ? ExtractItemInBlocks(item, stream, logName, buffers)
               : ExtractItemToStream(item, stream, logName, buffers);
  // The file's writing out is started without waiting: a hint, whose own
  // failure the sync that follows reports if it matters.
  if (rv == RESULT_OK && buffers->startWriteback) {
    if (fflush(stream) != 0) {
      LogFailedWrite(logName);
      rv = RESULT_WRITE_FAILED;
    } else {
      (void)sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  // Decompressed bytes still in the stream's buffer are written here.
  if (fclose(stream) != 0 && rv == RESULT_OK) {
    LogFailedWrite(logName);
    rv = RESULT_WRITE_FAILED;
  }
  return rv;
}

int ArchiveReader::ExtractToStream(const char *name, FILE *stream, const char *destination) {
  ArchiveItem *item = archive_ ? FindItem(archive_, name) : nullptr;
  if (!item) return RESULT_READ_FAILED;
  return ExtractItemToStream(item, stream, destination, &buffers_);
}

// Reads the rest of a verified item's stored bytes into its digest, which
// it then compares with the one the signature check took, and frees. rv,
// the extraction's own result, stands unless the bytes are not the ones
// checked: RESULT_BAD_SIGNATURE (logged), also when the file now ends
// inside the item. A read that fails is the disk's: RESULT_READ_FAILED.
static int FinishVerifiedItem(ArchiveFile *archive, ArchiveItem *item, ItemDigest *digest,
                              int32_t position, char *buffer, int32_t capacity, int rv) {
  bool readFailed = false;
  while (position < item->length) {
    int32_t count = ReadItemBytes(archive, item, position, buffer, capacity);
    readFailed = count < 0;
    if (count <= 0) break;
    UpdateItemDigest(digest, buffer, (size_t)count);
    position += count;
  }
  bool whole = position == item->length;
  bool same = FinishItemDigest(digest, item->digest) && whole;
  if (!whole && readFailed) return RESULT_READ_FAILED;
  if (same) return rv;
  RunLog::Instance().Write("SIGNATURE REFUSED: the archive changed after its check: %s",
                           item->name);
  return RESULT_BAD_SIGNATURE;
}

// The callbacks of a decode block by block into a file's stream.
struct BlockExtraction {
  ArchiveFile *archive;
  ArchiveItem *item;
  FILE *stream;
  const char *destination;
  ExtractionBuffers *buffers;
  ItemDigest *digest;
};

static int32_t ReadForBlocks(void *context, uint64_t position, unsigned char *buffer,
                             int32_t capacity) {
  BlockExtraction *extraction = static_cast<BlockExtraction *>(context);
  int32_t count = ReadItemBytes(extraction->archive, extraction->item, (int32_t)position,
                                (char *)buffer, capacity);
  ExtractionBuffers *buffers = extraction->buffers;
  if (count > 0 && buffers->consumed) buffers->consumed(buffers->consumedContext, count);
  return count;
}

static int WriteForBlocks(void *context, const unsigned char *bytes, size_t length) {
  BlockExtraction *extraction = static_cast<BlockExtraction *>(context);
  if (fwrite(bytes, 1, length, extraction->stream) == length) return RESULT_OK;
  LogFailedWrite(extraction->destination);
  return RESULT_WRITE_FAILED;
}

static void DigestForBlocks(void *context, const unsigned char *bytes, size_t length) {
  UpdateItemDigest(static_cast<BlockExtraction *>(context)->digest, bytes, length);
}

// Empties the file and starts the digest again, for a second decode from
// the item's start.
static int RewindForBlocks(void *context) {
  BlockExtraction *extraction = static_cast<BlockExtraction *>(context);
  FILE *stream = extraction->stream;
  if (fflush(stream) != 0 || ftruncate(fileno(stream), 0) != 0 || fseeko(stream, 0, SEEK_SET)) {
    LogFailedWrite(extraction->destination);
    return RESULT_WRITE_FAILED;
  }
  if (extraction->digest) {
    (void)FinishItemDigest(extraction->digest, extraction->item->digest);
    extraction->digest = StartItemDigest();
    if (!extraction->digest) return RESULT_ARCHIVE_NO_MEMORY;
  }
  return RESULT_OK;
}

// As ExtractItemToStream, with the item's blocks decoded on the pool of
// the buffers; what that decode leaves to one ordinary decoder is decoded
// again from the start.
int ArchiveReader::ExtractItemInBlocks(ArchiveItem *item, FILE *stream, const char *destination,
                                       ExtractionBuffers *buffers) {
  BlockExtraction extraction = {archive_, item, stream, destination, buffers, nullptr};
  if (item->verified && !(extraction.digest = StartItemDigest())) return RESULT_ARCHIVE_NO_MEMORY;
  Bzip2Item source;
  source.length = (uint64_t)item->length;
  source.read = ReadForBlocks;
  source.readContext = &extraction;
  source.sink = WriteForBlocks;
  source.sinkContext = &extraction;
  if (extraction.digest) {
    source.digest = DigestForBlocks;
    source.digestContext = &extraction;
  }
  Bzip2Outcome outcome;
  int rv = DecodeBzip2Item(&source, buffers->blockPool, RewindForBlocks, &extraction, &outcome);
  if (rv == RESULT_NO_MEMORY) rv = RESULT_ARCHIVE_NO_MEMORY;
  if (extraction.digest)
    rv = FinishVerifiedItem(archive_, item, extraction.digest, (int32_t)outcome.digested,
                            buffers->input, buffers->inputSize, rv);
  return rv;
}

int ArchiveReader::ExtractItemToStream(ArchiveItem *item, FILE *stream, const char *destination,
                                       ExtractionBuffers *buffers) {
  bz_stream bz;
  memset(&bz, 0, sizeof(bz));
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return RESULT_DECOMPRESS_FAILED;
  // The stored bytes of an item that a signature check covered are hashed
  // as they go in, and compared once the item has been read.
  ItemDigest *digest = nullptr;
  if (item->verified && !(digest = StartItemDigest())) {
    BZ2_bzDecompressEnd(&bz);
    return RESULT_ARCHIVE_NO_MEMORY;
  }

  int rv = RESULT_OK;
  int32_t position = 0;
  for (;;) {
    if (item->length == 0) {
      rv = RESULT_NO_DATA;
      break;
    }
    if (position < item->length && bz.avail_in == 0) {
      int32_t count = ReadItemBytes(archive_, item, position, buffers->input, buffers->inputSize);
      if (count <= 0) {
        rv = RESULT_READ_FAILED;
        break;
      }
      if (digest) UpdateItemDigest(digest, buffers->input, (size_t)count);
      if (buffers->consumed) buffers->consumed(buffers->consumedContext, count);
      bz.next_in = buffers->input;
      bz.avail_in = (unsigned)count;
      position += count;
    }

    bz.next_out = buffers->output;
    bz.avail_out = (unsigned)buffers->outputSize;
    int step = BZ2_bzDecompress(&bz);
    if (step != BZ_OK && step != BZ_STREAM_END) {
      rv = RESULT_DECOMPRESS_FAILED;
      break;
    }

    size_t produced = (size_t)buffers->outputSize - bz.avail_out;
    if (produced > 0 && fwrite(buffers->output, 1, produced, stream) != produced) {
      LogFailedWrite(destination);
      rv = RESULT_WRITE_FAILED;
      break;
    }
    if (step == BZ_STREAM_END) break;

    // Every stored byte has gone in and the stream has not ended: the
    // item's data is cut short, and no further step can make progress.
    if (position >= item->length && bz.avail_in == 0 && produced == 0) {
      rv = RESULT_DECOMPRESS_FAILED;
      break;
    }
  }
  BZ2_bzDecompressEnd(&bz);
  if (digest)
    rv = FinishVerifiedItem(archive_, item, digest, position, buffers->input, buffers->inputSize,
                            rv);
  return rv;
}

int ArchiveReader::AdoptVerifiedIndex(const VerifiedIndex *index) {
  if (!archive_) return RESULT_ARCHIVE_NOT_OPEN;
  return ReplaceIndex(archive_, index->bytes, index->size, index->digests, index->count)
             ? RESULT_OK
             : RESULT_NO_MEMORY;
}

int32_t ArchiveReader::StoredLength(const char *name) {
  ArchiveItem *item = archive_ ? FindItem(archive_, name) : nullptr;
  return item ? item->length : 0;
}

int ArchiveReader::CheckOpen() { return archive_ ? RESULT_OK : RESULT_ARCHIVE_NOT_OPEN; }

int ArchiveReader::Descriptor() { return archive_ ? fileno(archive_->stream) : -1; }

// True when one of the pieces of the list, split at spaces, commas and
// tabs, equals the identifier.
static bool IsAccepted(const char *acceptedIdentifiers, const char *identifier) {
  char list[kAcceptedListBufferSize];
  snprintf(list, sizeof(list), "%s", acceptedIdentifiers);
  char *state = nullptr;
  for (char *piece = strtok_r(list, " ,\t", &state); piece;
       piece = strtok_r(nullptr, " ,\t", &state)) {
    if (strcmp(piece, identifier) == 0) return true;
  }
  return false;
}

int ArchiveReader::VerifyProductInfo(const char *acceptedIdentifiers, const char *version) {
  if (!archive_) return RESULT_ARCHIVE_NOT_OPEN;
  ProductInfo info;
  if (ReadProductInfo(archive_, &info) != 0) return RESULT_NO_PRODUCT_INFO;

  int rv = RESULT_OK;
  if (acceptedIdentifiers && acceptedIdentifiers[0] != '\0' &&
      !IsAccepted(acceptedIdentifiers, info.identifier))
    rv = RESULT_IDENTIFIER_REFUSED;
  else if (CompareVersionStrings(version, info.version) == 1)
    rv = RESULT_ARCHIVE_OLDER;
  ReleaseProductInfo(&info);
  return rv;
}
