// The input is a whole update archive. It is opened through the archive
// library and through the process's archive reader; every item is looked
// up and read back; the layout and the product information are read and
// checked; and the stored items are unpacked into a folder of their own,
// out of which nothing may land.
#include <cstdint>
#include <cstring>
#include <string>

#include "archive/archive_file.h"
#include "archive/archive_maintenance.h"
#include "archive/archive_reader.h"
#include "archive/product_info.h"
#include "base/result_codes.h"
#include "fuzz_support.h"

namespace {

uint32_t BigEndianAt(const uint8_t *bytes) {
  return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

// Whether the archive should open, and with how many items, read from the
// format alone: the magic, an index offset below 2 GiB, an index that is
// not empty and lies within the file, and entries that fill it exactly or
// end in an unterminated name, which is dropped.
bool ReferenceIndex(const uint8_t *data, size_t size, size_t *items) {
  *items = 0;
  if (size < 8 || memcmp(data, "QAR1", 4) != 0) return false;
  uint32_t indexOffset = BigEndianAt(data + 4);
  if (indexOffset > INT32_MAX || indexOffset > size || size - indexOffset < 4) return false;
  uint32_t indexSize = BigEndianAt(data + indexOffset);
  if (indexSize == 0 || indexSize > size - indexOffset - 4) return false;

  const uint8_t *index = data + indexOffset + 4;
  size_t position = 0;
  while (indexSize - position > (size_t)kIndexEntryHeadSize + 1) {
    const uint8_t *name = index + position + kIndexEntryHeadSize;
    const void *end = memchr(name, 0, indexSize - position - kIndexEntryHeadSize);
    if (!end) return true;
    ++*items;
    position = (size_t)((const uint8_t *)end - index) + 1;
  }
  return position == indexSize;
}

struct Input {
  const uint8_t *data;
  size_t size;
};

int CountItem(ArchiveFile *, ArchiveItem *, void *userData) {
  ++*static_cast<size_t *>(userData);
  return 0;
}

// Finds the item again by name and reads all its stored bytes in pieces,
// each of which must be the file's own bytes at that place.
int ReadBackItem(ArchiveFile *archive, ArchiveItem *item, void *userData) {
  const Input *input = static_cast<const Input *>(userData);
  ArchiveItem *found = FindItem(archive, item->name);
  FUZZ_CHECK(found && strcmp(found->name, item->name) == 0, "item %s not found by name",
             item->name);

  char piece[4096];
  int32_t position = 0;
  for (;;) {
    int32_t count = ReadItemBytes(archive, item, position, piece, (int32_t)sizeof(piece));
    if (count <= 0) break;
    FUZZ_CHECK(count <= (int32_t)sizeof(piece) && count <= item->length - position,
               "read %d bytes at %d of an item of %d", count, position, item->length);
    size_t start = (size_t)item->offset + (size_t)position;
    FUZZ_CHECK(start + (size_t)count <= input->size &&
                   memcmp(piece, input->data + start, (size_t)count) == 0,
               "bytes read at %zu are not the file's", start);
    position += count;
  }
  return 0;
}

void CheckProductInfo(const ProductInfo &info) {
  FUZZ_CHECK(strlen(info.identifier) < kProductIdentifierLimit &&
                 strlen(info.version) < kProductVersionLimit,
             "product information texts too long");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = FuzzPath("update.qar");
  static const std::string jail = FuzzPath("jail");
  static const std::string work = jail + "/work";
  MakeFolder(jail);
  MakeFolder(work);
  WriteWholeFile(path, data, size);

  size_t expectedItems;
  bool expectOpen = ReferenceIndex(data, size, &expectedItems);
  ArchiveFile *archive = OpenArchive(path.c_str());
  FUZZ_CHECK((archive != nullptr) == expectOpen, "OpenArchive gave %s, the format says %s",
             archive ? "an archive" : "none", expectOpen ? "it opens" : "it does not");
  if (archive) {
    size_t items = 0;
    ForEachItem(archive, CountItem, &items);
    FUZZ_CHECK(items == expectedItems, "%zu items, the format says %zu", items, expectedItems);
    Input input = {data, size};
    ForEachItem(archive, ReadBackItem, &input);

    ProductInfo info;
    if (ReadProductInfo(archive, &info) == 0) {
      CheckProductInfo(info);
      ReleaseProductInfo(&info);
    }
    CloseArchive(archive);
  }

  bool hasSignatureArea, hasAdditionalBlocks;
  uint32_t signatureCount, blockCount;
  int64_t blocksOffset;
  ReadArchiveInfoFromPath(path.c_str(), &hasSignatureArea, &signatureCount, &hasAdditionalBlocks,
                          &blockCount, &blocksOffset);
  ProductInfo info;
  if (ReadProductInfoFromPath(path.c_str(), &info) == 0) {
    CheckProductInfo(info);
    ReleaseProductInfo(&info);
  }

  ArchiveReader reader;
  int opened = reader.Open(path.c_str());
  FUZZ_CHECK((opened == RESULT_OK) == expectOpen, "ArchiveReader::Open gave %d", opened);
  FUZZ_CHECK(reader.CheckOpen() == (expectOpen ? RESULT_OK : RESULT_ARCHIVE_NOT_OPEN),
             "CheckOpen disagrees with Open");
  static const char *const kLists[] = {nullptr, "", "app", "app, app-beta\tother"};
  static const char *const kVersions[] = {"0", "1.0", "2.*", "1.0b1"};
  for (int i = 0; i < 4; ++i) {
    int rv = reader.VerifyProductInfo(kLists[i], kVersions[i]);
    FUZZ_CHECK(expectOpen ? rv == RESULT_OK || rv == RESULT_NO_PRODUCT_INFO ||
                                rv == RESULT_IDENTIFIER_REFUSED || rv == RESULT_ARCHIVE_OLDER
                          : rv == RESULT_ARCHIVE_NOT_OPEN,
               "VerifyProductInfo gave %d", rv);
  }
  reader.Close();

  // Unpacking happens in jail/work: an item that got out would show up
  // beside work.
  int previous = EnterFolder(work);
  ExtractAllItems(path.c_str());
  LeaveFolder(previous);
  std::string outside = FolderEntries(jail);
  FUZZ_CHECK(outside == "work/", "unpacking left %s beside the folder it unpacked into",
             outside.c_str());
  EmptyFolder(work);
  return 0;
}
