// 32- and 64-bit big-endian values, the byte order of the archive and
// patch formats.
#pragma once

#include <cstdint>
#include <cstdio>

inline uint32_t ReadBigEndian32(const unsigned char *bytes) {
  return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 |
         (uint32_t)bytes[3];
}

// Reads one value at the stream's position; false on a short read.
inline bool ReadBigEndian32(FILE *stream, uint32_t *value) {
  unsigned char bytes[4];
  if (fread(bytes, 1, 4, stream) != 4) return false;
  *value = ReadBigEndian32(bytes);
  return true;
}

// Stores the value in the four bytes.
inline void WriteBigEndian32(unsigned char *bytes, uint32_t value) {
  bytes[0] = (unsigned char)(value >> 24);
  bytes[1] = (unsigned char)(value >> 16);
  bytes[2] = (unsigned char)(value >> 8);
  bytes[3] = (unsigned char)value;
}

// Writes one value at the stream's position; false on a short write.
inline bool WriteBigEndian32(FILE *stream, uint32_t value) {
  unsigned char bytes[4];
  WriteBigEndian32(bytes, value);
  return fwrite(bytes, 1, 4, stream) == 4;
}

inline uint64_t ReadBigEndian64(const unsigned char *bytes) {
  return (uint64_t)ReadBigEndian32(bytes) << 32 | ReadBigEndian32(bytes + 4);
}

inline void WriteBigEndian64(unsigned char *bytes, uint64_t value) {
  WriteBigEndian32(bytes, (uint32_t)(value >> 32));
  WriteBigEndian32(bytes + 4, (uint32_t)value);
}

// Writes one 64-bit value at the stream's position; false on a short
// write.
inline bool WriteBigEndian64(FILE *stream, uint64_t value) {
  unsigned char bytes[8];
  WriteBigEndian64(bytes, value);
  return fwrite(bytes, 1, 8, stream) == 8;
}
