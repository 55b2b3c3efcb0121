#include "item_compress.h"

#include <bzlib.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/archive_maintenance.h"
#include "printable_name.h"

// Size of the buffers the data goes through on each side.
constexpr size_t kCompressBufferSize = 65536;
constexpr int kBzip2BlockSize = 9;

bool Compress(FILE *in, FILE *out) {
  // Each call has buffers of its own: mkupdate compresses on several
  // threads at once.
  char *input = (char *)malloc(kCompressBufferSize);
  char *output = (char *)malloc(kCompressBufferSize);
  bz_stream bz;
  memset(&bz, 0, sizeof(bz));
  if (!input || !output || BZ2_bzCompressInit(&bz, kBzip2BlockSize, 0, 0) != BZ_OK) {
    free(input);
    free(output);
    return false;
  }

  bool ok = true;
  int action = BZ_RUN;
  for (;;) {
    if (action == BZ_RUN && bz.avail_in == 0) {
      size_t count = fread(input, 1, kCompressBufferSize, in);
      if (ferror(in)) {
        ok = false;
        break;
      }
      if (count == 0) action = BZ_FINISH;
      bz.next_in = input;
      bz.avail_in = (unsigned)count;
    }
    bz.next_out = output;
    bz.avail_out = (unsigned)kCompressBufferSize;
    int step = BZ2_bzCompress(&bz, action);
    if (step < 0) {
      ok = false;
      break;
    }
    size_t produced = kCompressBufferSize - bz.avail_out;
    if (produced > 0 && fwrite(output, 1, produced, out) != produced) {
      ok = false;
      break;
    }
    if (step == BZ_STREAM_END) break;
  }
  BZ2_bzCompressEnd(&bz);
  free(input);
  free(output);
  return ok;
}

bool StageCompressed(const char *program, FILE *in, const char *dest, mode_t mode, const char *name,
                     off_t *size) {
  // The staging folder is new and only holds what the tool makes in it,
  // so the folders above dest can be made plainly.
  MakeParentDirs(dest);
  int fd = open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!out) {
    int error = errno;
    flockfile(stderr);
    fprintf(stderr, "%s: cannot write ", program);
    PrintName(stderr, dest);
    fprintf(stderr, ": %s\n", strerror(error));
    funlockfile(stderr);
    if (fd >= 0) close(fd);
    return false;
  }
  bool ok = Compress(in, out);
  struct stat st;
  if (fchmod(fileno(out), mode) != 0) ok = false;
  if (fflush(out) != 0 || fstat(fileno(out), &st) != 0) ok = false;
  if (fclose(out) != 0) ok = false;
  if (!ok) PrintPathMessage(program, name, "could not be compressed");
  if (size) *size = ok ? st.st_size : 0;
  return ok;
}

static int RemoveStageEntry(const char *path, const struct stat *, int, struct FTW *) {
  (void)remove(path);
  return 0;
}

bool RemoveStage(const char *stage) {
  // Deepest first, so that each folder is empty when its turn comes.
  nftw(stage, RemoveStageEntry, 16, FTW_DEPTH | FTW_PHYS);
  struct stat st;
  return lstat(stage, &st) != 0 && errno == ENOENT;
}
