// A test-side writer of update archives: real bzip2-compressed items in
// either layout, and the raw pieces to build malformed archives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// bzip2 compression of the data (block size 9); empty on failure.
std::string Bzip2(const std::string &data);

// Big-endian 32-bit value as four bytes.
std::string BigEndian32(uint32_t value);

// One item as stored in the archive.
struct StoredItem {
  std::string name;
  std::string stored;  // the bytes in the archive, normally a bzip2 stream
  uint32_t mode = 0644;
};

// An item whose stored bytes are the bzip2 stream of the content.
StoredItem Item(const std::string &name, const std::string &content, uint32_t mode = 0644);
// An item whose stored bytes are taken as they are.
StoredItem RawItem(const std::string &name, const std::string &stored, uint32_t mode = 0644);

// A whole archive. The older layout puts item data right after the index
// offset; the newer one has the size field, a signature and an additional
// block in between.
std::string BuildArchive(const std::vector<StoredItem> &items, bool newerLayout = false);

// One index entry's bytes; without terminator the name has no NUL.
std::string IndexEntry(uint32_t offset, uint32_t length, uint32_t mode, const std::string &name,
                       bool terminated = true);
// "QAR1", the index offset, the data, then the index size and the index.
std::string ArchiveWithIndex(const std::string &data, const std::string &index);

// Writes bytes to a file; false on failure.
bool WriteBytes(const std::string &path, const std::string &bytes);
