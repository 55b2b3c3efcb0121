#include "actions/patch_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "actions/manifest.h"
#include "archive/archive_reader.h"
#include "archive/big_endian.h"
#include "driver/result_codes.h"
#include "driver/run_log.h"
#include "fileops/backup.h"
#include "fileops/file_helpers.h"
#include "fileops/path_beneath.h"

// libbzip2 exports its CRC table without declaring it.
extern "C" unsigned int BZ2_crc32Table[256];

int32_t patchCounter = 0;

// The largest single read of the file to patch.
constexpr size_t kMaxSourceRead = 2147483647;

// Tables for eight bytes at a time, derived from libbzip2's table: entry
// i of table k is the CRC contribution of byte value i followed by k zero
// bytes. Built once, on first use.
struct CrcSliceTables {
  uint32_t t[8][256];
};

static const CrcSliceTables &SliceTables() {
  static const CrcSliceTables tables = [] {
    CrcSliceTables made;
    for (int i = 0; i < 256; ++i) made.t[0][i] = BZ2_crc32Table[i];
    for (int k = 1; k < 8; ++k)
      for (int i = 0; i < 256; ++i)
        made.t[k][i] = made.t[k - 1][i] << 8 ^ BZ2_crc32Table[made.t[k - 1][i] >> 24];
    return made;
  }();
  return tables;
}

uint32_t ComputeCrc32(const unsigned char *bytes, size_t length) {
  const CrcSliceTables &s = SliceTables();
  uint32_t crc = 0xFFFFFFFFu;
  // Eight bytes per step give the same value as one byte per step; the
  // source of a patch can be large.
  for (; length >= 8; bytes += 8, length -= 8) {
    uint32_t a = crc ^ ReadBigEndian32(bytes);
    uint32_t b = ReadBigEndian32(bytes + 4);
    crc = s.t[7][a >> 24] ^ s.t[6][(a >> 16) & 0xff] ^ s.t[5][(a >> 8) & 0xff] ^ s.t[4][a & 0xff] ^
          s.t[3][b >> 24] ^ s.t[2][(b >> 16) & 0xff] ^ s.t[1][(b >> 8) & 0xff] ^ s.t[0][b & 0xff];
  }
  for (; length > 0; ++bytes, --length) crc = s.t[0][(crc >> 24) ^ *bytes] ^ (crc << 8);
  return ~crc;
}

PatchAction::~PatchAction() {
  if (patchFilePath[0] != '\0') (void)remove(patchFilePath);
  free(sourceBuffer);
}

int PatchAction::ParseLine(char *line) {
  patchName = NextToken("\"", &line);
  if (!patchName) return RESULT_BAD_MANIFEST;
  // The separator between the two quoted arguments.
  if (!NextToken("\"", &line)) return RESULT_BAD_MANIFEST;
  targetPath = get_valid_path(&line, false);
  if (!targetPath) return RESULT_BAD_MANIFEST;
  return check_backup_name(targetPath);
}

int PatchAction::Prepare() {
  // The installed file is read through its last link, if it is one.
  int rv = check_path_beneath(targetPath, true);
  if (rv != RESULT_OK) return rv;
  RunLog::Instance().Write("PREPARE PATCH %s", targetPath);

  patchNumber = patchCounter++;
  int length = snprintf(patchFilePath, sizeof(patchFilePath), "%s/updating/%d.patch", applyToDir,
                        patchNumber);
  // A cut name could be another file of the installation, which the
  // removal below and the destructor would delete.
  if (length < 0 || (size_t)length >= sizeof(patchFilePath)) {
    RunLog::Instance().Write("patch file name too long: %s/updating/%d.patch", applyToDir,
                             patchNumber);
    patchFilePath[0] = '\0';
    return RESULT_NAME_TOO_LONG;
  }
  (void)remove(patchFilePath);

  FILE *patch = fopen(patchFilePath, "wb");
  if (!patch) return RESULT_WRITE_FAILED;
  rv = archiveReader.ExtractToStream(patchName, patch);
  if (fclose(patch) != 0 && rv == RESULT_OK) rv = RESULT_WRITE_FAILED;
  return rv;
}

int PatchAction::LoadSourceFile(FILE *file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) {
    RunLog::Instance().Write("LoadSourceFile: unable to stat destination file: %s, err: %d",
                             targetPath, errno);
    return RESULT_READ_FAILED;
  }

  if (st.st_size != (off_t)patchHeader.sourceLength) {
    RunLog::Instance().Write(
        "LoadSourceFile: destination file size %d does not match expected size %d", (int)st.st_size,
        (int)patchHeader.sourceLength);
    return RESULT_UNEXPECTED_FILE;
  }

  size_t length = patchHeader.sourceLength;
  // One byte more than needed, so that an empty file still gets a buffer;
  // on 32-bit targets that byte may not fit in a size.
  if (length + 1 < length) return RESULT_NO_MEMORY;
  sourceBuffer = (unsigned char *)malloc(length + 1);
  if (!sourceBuffer) return RESULT_NO_MEMORY;

  size_t done = 0;
  while (done < length) {
    size_t ask = length - done;
    if (ask > kMaxSourceRead) ask = kMaxSourceRead;
    if (fread(sourceBuffer + done, 1, ask, file) != ask) {
      RunLog::Instance().Write("LoadSourceFile: error reading destination file: %s", targetPath);
      return RESULT_READ_FAILED;
    }
    done += ask;
  }

  uint32_t crc = ComputeCrc32(sourceBuffer, length);
  if (crc != patchHeader.sourceCrc) {
    RunLog::Instance().Write(
        "LoadSourceFile: destination file crc %d does not match expected crc %d", (int32_t)crc,
        (int32_t)patchHeader.sourceCrc);
    return RESULT_CRC_MISMATCH;
  }
  return RESULT_OK;
}

// Writes the patched file in place of the installed one, whose status
// (mode word) was read before it was moved to its backup name. The patch
// stream is closed and the patch file removed whatever happens.
int PatchAction::ApplyToNewFile(FILE *patch, const struct stat &installed) {
  FILE *result = open_with_mode(targetPath, "wb+", installed.st_mode);
  if (!result) {
    RunLog::Instance().Write("unable to create new file: %s, err: %d", targetPath, errno);
    fclose(patch);
    return RESULT_WRITE_FAILED;
  }
  // The reservation only helps the writes that follow; its result is moot.
  (void)posix_fallocate(fileno(result), 0, (off_t)patchHeader.resultLength);

  int rv = ApplyPatch(&patchHeader, patch, sourceBuffer, result);

  fclose(patch);
  (void)remove(patchFilePath);
  patchFilePath[0] = '\0';
  free(sourceBuffer);
  sourceBuffer = nullptr;

  // A patch that passed every check can still end early or run long: the
  // new file must have exactly the length the patch promises.
  if (rv == RESULT_OK) {
    off_t written = fflush(result) == 0 ? ftello(result) : -1;
    if (written < 0)
      rv = RESULT_WRITE_FAILED;
    else if (written != (off_t)patchHeader.resultLength)
      rv = RESULT_BAD_PATCH;
  }
  if (fclose(result) != 0 && rv == RESULT_OK) rv = RESULT_WRITE_FAILED;
  return rv;
}

int PatchAction::Execute() {
  RunLog::Instance().Write("EXECUTE PATCH %s", targetPath);

  FILE *patch = fopen(patchFilePath, "rb");
  if (!patch) return RESULT_READ_FAILED;

  int rv = ReadPatchHeader(patch, &patchHeader);
  if (rv != RESULT_OK) {
    fclose(patch);
    return rv;
  }

  FILE *installed = fopen(targetPath, "rb");
  if (!installed) {
    RunLog::Instance().Write("unable to open destination file: %s, err: %d", targetPath, errno);
    fclose(patch);
    return RESULT_READ_FAILED;
  }
  rv = LoadSourceFile(installed);
  fclose(installed);
  if (rv != RESULT_OK) {
    RunLog::Instance().Write("LoadSourceFile failed");
    fclose(patch);
    return rv;
  }

  struct stat st;
  if (stat(targetPath, &st) != 0) {
    RunLog::Instance().Write("failed to read file status info: %s, err: %d", targetPath, errno);
    fclose(patch);
    return RESULT_READ_FAILED;
  }

  rv = backup_create(targetPath);
  if (rv != RESULT_OK) {
    fclose(patch);
    return rv;
  }
  return ApplyToNewFile(patch, st);
}

void PatchAction::Finish(int status) {
  RunLog::Instance().Write("FINISH PATCH %s", targetPath);
  backup_conclude(targetPath, status);
}

int PatchIfAction::ParseLine(char *line) {
  conditionPath = get_valid_path(&line, false);
  if (!conditionPath) return RESULT_BAD_MANIFEST;
  if (!NextToken("\"", &line)) return RESULT_BAD_MANIFEST;
  return PatchAction::ParseLine(line);
}

int PatchIfAction::Prepare() {
  int rv = check_path_beneath(conditionPath, true);
  if (rv != RESULT_OK) return rv;
  int exists = path_existence(conditionPath, true);
  if (exists < 0) {
    RunLog::Instance().Write("failed to read file status info: %s, err: %d", conditionPath, errno);
    return RESULT_READ_FAILED;
  }
  if (exists == 0) {
    conditionPath = nullptr;
    return RESULT_OK;
  }
  return PatchAction::Prepare();
}

int PatchIfAction::Execute() { return conditionPath ? PatchAction::Execute() : RESULT_OK; }

void PatchIfAction::Finish(int status) {
  if (conditionPath) PatchAction::Finish(status);
}
