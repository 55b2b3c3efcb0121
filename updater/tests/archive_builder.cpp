/*
 * Assembles update archives in memory for tests and writes them to disk. An archive is "QAR1", a
 * big-endian index offset, the optional newer-layout area, the stored bytes of each item in order,
 * then the index size and the index, whose entries hold offset, length, mode and NUL-terminated
 * name. Item compresses content with bzip2 at block size 9, while RawItem and ArchiveWithIndex let
 * a test store any bytes or any index.
 */
#include "archive_builder.h"

#include <bzlib.h>

#include <fstream>

std::string Bzip2(const std::string &data) {
  // The output bound bzip2 guarantees for any input: 1% more than the input plus 600 bytes; the
  // call then shrinks capacity to the compressed length.
  unsigned int capacity = (unsigned int)(data.size() + data.size() / 100 + 600);
  std::string out(capacity, '\0');
  int rv = BZ2_bzBuffToBuffCompress(&out[0], &capacity, const_cast<char *>(data.data()),
                                    (unsigned int)data.size(), 9, 0, 0);
  if (rv != BZ_OK) return std::string();
  out.resize(capacity);
  return out;
}

std::string BigEndian32(uint32_t value) {
  std::string bytes(4, '\0');
  bytes[0] = (char)(value >> 24);
  bytes[1] = (char)(value >> 16);
  bytes[2] = (char)(value >> 8);
  bytes[3] = (char)value;
  return bytes;
}

StoredItem Item(const std::string &name, const std::string &content, uint32_t mode) {
  return StoredItem{name, Bzip2(content), mode};
}

StoredItem RawItem(const std::string &name, const std::string &stored, uint32_t mode) {
  return StoredItem{name, stored, mode};
}

std::string IndexEntry(uint32_t offset, uint32_t length, uint32_t mode, const std::string &name,
                       bool terminated) {
  std::string entry = BigEndian32(offset) + BigEndian32(length) + BigEndian32(mode) + name;
  if (terminated) entry += '\0';
  return entry;
}

std::string BuildArchive(const std::vector<StoredItem> &items, bool newerLayout) {
  std::string head = "QAR1";
  std::string middle;
  if (newerLayout) {
    std::string signature = "SIGNATURE";
    std::string block = "product block";
    middle += std::string(8, '\0');  // archive size, filled in below
    middle += BigEndian32(1);        // one signature
    middle += BigEndian32(1) + BigEndian32((uint32_t)signature.size()) + signature;
    middle += BigEndian32(1);  // one additional block
    middle += BigEndian32((uint32_t)block.size() + 8) + BigEndian32(1) + block;
  }
  std::string data;
  std::string index;
  // First item's offset: 4 bytes of magic, 4 of index offset, then the middle; in the older
  // layout, items of 10 and 20 stored bytes get offsets 8 and 18 and an index offset of 38.
  uint32_t position = (uint32_t)(head.size() + 4 + middle.size());
  for (const StoredItem &item : items) {
    index += IndexEntry(position + (uint32_t)data.size(), (uint32_t)item.stored.size(), item.mode,
                        item.name);
    data += item.stored;
  }
  uint32_t indexOffset = position + (uint32_t)data.size();
  std::string archive =
      head + BigEndian32(indexOffset) + middle + data + BigEndian32((uint32_t)index.size()) + index;
  if (newerLayout) {
    uint64_t size = archive.size();
    // Writes the total size, big-endian, into the eight zero bytes reserved at offset 8.
    for (int i = 0; i < 8; ++i) archive[8 + i] = (char)(size >> (56 - 8 * i));
  }
  return archive;
}

std::string ArchiveWithIndex(const std::string &data, const std::string &index) {
  return "QAR1" + BigEndian32((uint32_t)(8 + data.size())) + data +
         BigEndian32((uint32_t)index.size()) + index;
}

bool WriteBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return !out.fail();
}
