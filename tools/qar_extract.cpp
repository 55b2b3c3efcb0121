// qar -x: every item below the current directory, in bucket order, either
// as stored or decompressed. Names that would lead outside are refused, and
// links on the way are never followed (CreateItemFile), so nothing is
// written outside the folder. The first item that fails ends the run.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive_file.h"
#include "archive/archive_maintenance.h"
#include "archive/archive_reader.h"
#include "base/result_codes.h"
#include "printable_name.h"
#include "qar.h"

// The reader that decompresses the items of the archive being extracted.
static ArchiveReader archiveReader;

// Prints a message about an item: the text before the name, the name
// escaped, and the text after it.
static void ReportItem(const char *before, const char *name, const char *after) {
  fputs(before, stderr);
  PrintName(stderr, name);
  fputs(after, stderr);
}

// Prints why an item could not be written, with the system's reason when
// the failing call left one.
static void ReportFailedItem(const char *name, int error) {
  if (error != 0) {
    ReportItem("qar: could not extract ", name, ": ");
    fprintf(stderr, "%s\n", strerror(error));
  } else {
    ReportItem("qar: could not extract ", name, "\n");
  }
}

// Decompresses one item through the process's archive reader, which holds
// the same archive open.
static int DecompressItem(ArchiveItem *item) {
  errno = 0;
  int fd = CreateItemFile(item->name, item->mode);
  if (fd < 0) {
    ReportFailedItem(item->name, errno);
    return -1;
  }
  FILE *stream = fdopen(fd, "wb");
  if (!stream) {
    ReportFailedItem(item->name, errno);
    close(fd);
    return -1;
  }
  int rv = archiveReader.ExtractToStream(item->name, stream, item->name);
  if (fclose(stream) != 0 && rv == RESULT_OK) rv = RESULT_WRITE_FAILED;
  if (rv != RESULT_OK) {
    ReportItem("qar: could not decompress ", item->name, "");
    fprintf(stderr, " (result code %d)\n", rv);
    return -1;
  }
  return 0;
}

static int ExtractItem(ArchiveFile *archive, ArchiveItem *item, void *userData) {
  bool decompress = *(const bool *)userData;
  if (!IsExtractableItemName(item->name)) {
    ReportItem("qar: refusing to extract ", item->name, ": the name is absolute or has a \"..\"\n");
    return -1;
  }
  if (decompress) return DecompressItem(item);

  errno = 0;
  if (ExtractStoredItem(archive, item, nullptr) != 0) {
    ReportFailedItem(item->name, errno);
    return -1;
  }
  return 0;
}

int ExtractMode(const char *archivePath, bool decompress) {
  ArchiveFile *archive = OpenArchive(archivePath);
  if (!archive) {
    fprintf(stderr, "qar: %s: not a readable archive\n", archivePath);
    return kExitFailure;
  }
  if (decompress && archiveReader.Open(archivePath) != RESULT_OK) {
    fprintf(stderr, "qar: %s: not a readable archive\n", archivePath);
    CloseArchive(archive);
    archiveReader.Close();
    return kExitFailure;
  }
  int rv = ForEachItem(archive, ExtractItem, &decompress);
  CloseArchive(archive);
  archiveReader.Close();
  return rv == 0 ? kExitOk : kExitFailure;
}
