// The input is a whole update archive. It is opened through the archive
// library and through the process's archive reader; every item is looked
// up and read back; the layout and the product information are read and
// checked; its signatures are checked against one key, and a copy is
// signed with that key, after which it must verify and read as before;
// and the stored items are unpacked into a folder of their own, out of
// which nothing may land.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/archive_maintenance.h"
#include "archive/archive_reader.h"
#include "archive/archive_signing.h"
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

// Where the reader finds one item.
struct ItemPlace {
  std::string name;
  uint32_t offset, length;
};

int CollectItem(ArchiveFile *, ArchiveItem *item, void *userData) {
  static_cast<std::vector<ItemPlace> *>(userData)->push_back(
      {item->name, (uint32_t)item->offset, (uint32_t)item->length});
  return 0;
}

// The items of the archive at the path in reading order; false when it
// does not open.
bool ItemPlaces(const std::string &path, std::vector<ItemPlace> *places) {
  ArchiveFile *archive = OpenArchive(path.c_str());
  if (!archive) return false;
  ForEachItem(archive, CollectItem, places);
  CloseArchive(archive);
  return true;
}

SignatureVerdict CheckSignatures(const std::string &path, const PublicKey *key,
                                 SignatureCheck *check, const char **why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "%s cannot be opened", path.c_str());
  SignatureVerdict verdict = CheckArchiveSignatures(fd, key, 1, check, why);
  close(fd);
  return verdict;
}

// Checks the input's signatures, then signs a copy: what the check found
// must agree with the layout reader, and a signed copy must verify and
// give the reader the same items at places moved by the one new entry.
void CheckAndSign(const uint8_t *data, size_t size, const std::string &path) {
  static const std::string folder = FuzzPath("signing");
  static const std::string copy = folder + "/update.qar";
  static PublicKey key;
  static SecretKey secret;
  static bool haveKeys = false;
  if (!haveKeys) {
    FUZZ_CHECK(sodium_init() >= 0 &&
                   crypto_sign_seed_keypair(key.bytes, secret.bytes, kFuzzSigningSeed) == 0,
               "no key pair");
    MakeFolder(folder);
    haveKeys = true;
  }

  static SignatureCheck check;
  const char *why = "";
  SignatureVerdict verdict = CheckSignatures(path, &key, &check, &why);
  FUZZ_CHECK(verdict != VERDICT_READ_FAILED, "a file that is there cannot be read: %s", why);
  FUZZ_CHECK((verdict == VERDICT_DAMAGED) == (*why != '\0'), "verdict %d with why \"%s\"",
             (int)verdict, why);
  const SignatureArea area = check.area;
  if (verdict != VERDICT_DAMAGED) {
    bool hasArea = false;
    uint32_t count = 0;
    int rv = ReadArchiveInfoFromPath(path.c_str(), &hasArea, area.hasArea ? &count : nullptr,
                                     nullptr, nullptr, nullptr);
    FUZZ_CHECK(rv == 0 && hasArea == area.hasArea && count == area.count,
               "the layout reader sees %d, %d signatures; the signature check %d, %u", (int)hasArea,
               count, (int)area.hasArea, area.count);
    bool anyValid = false;
    for (uint32_t n = 0; n < area.count; ++n) anyValid |= check.states[n] == SIGNATURE_VALID;
    FUZZ_CHECK((verdict == VERDICT_SIGNED) == anyValid, "verdict %d, a valid signature: %d",
               (int)verdict, (int)anyValid);
  }

  WriteWholeFile(copy, data, size);
  std::vector<ItemPlace> before, after;
  bool opened = ItemPlaces(copy, &before);
  bool signedCopy = SignArchive(copy.c_str(), &secret, 1, &why);
  std::string bytes = ReadWholeFile(copy);
  FUZZ_CHECK(FolderEntries(folder) == "update.qar/", "signing left %s",
             FolderEntries(folder).c_str());
  if (!signedCopy) {
    FUZZ_CHECK(*why != '\0', "signing refused without a reason");
    FUZZ_CHECK(bytes.size() == size && memcmp(bytes.data(), data, size) == 0,
               "a refused signing changed the archive (%s)", why);
    return;
  }
  FUZZ_CHECK(verdict != VERDICT_DAMAGED && area.hasArea && verdict != VERDICT_SIGNED,
             "signed an archive whose check gave %d", (int)verdict);

  const uint32_t shift = kSignatureEntryHeadSize + kEd25519phEntryLength;
  FUZZ_CHECK(bytes.size() == size + shift, "signing made %zu bytes of %zu", bytes.size(), size);
  SignatureVerdict again = CheckSignatures(copy, &key, &check, &why);
  FUZZ_CHECK(again == VERDICT_SIGNED && check.area.count == area.count + 1 &&
                 check.states[area.count] == SIGNATURE_VALID,
             "the signed copy checks as %d (%s)", (int)again, why);
  FUZZ_CHECK(ItemPlaces(copy, &after) == opened, "signing changed whether the archive opens");
  FUZZ_CHECK(after.size() == before.size(), "%zu items after signing, %zu before", after.size(),
             before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    const ItemPlace &was = before[i], &is = after[i];
    FUZZ_CHECK(is.name == was.name && is.length == was.length && is.offset == was.offset + shift,
               "item %s moved from %u to %u", was.name.c_str(), was.offset, is.offset);
    // Items that lie between the signature entries and the index keep
    // their bytes; the index itself moves with the new offsets.
    uint64_t end = (uint64_t)was.offset + was.length;
    if (was.offset >= area.entriesEnd && end <= area.indexOffset) {
      FUZZ_CHECK(memcmp(bytes.data() + is.offset, data + was.offset, was.length) == 0,
                 "item %s changed in signing", was.name.c_str());
    }
  }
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

  CheckAndSign(data, size, path);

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
