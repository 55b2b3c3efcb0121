#include "archive/crc32.h"

#include "archive/big_endian.h"

// libbzip2 exports its CRC table without declaring it.
extern "C" unsigned int BZ2_crc32Table[256];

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

uint32_t UpdateCrc32(uint32_t crc, const unsigned char *bytes, size_t length) {
  const CrcSliceTables &s = SliceTables();
  // Eight bytes per step give the same value as one byte per step; the
  // source of a patch can be large.
  for (; length >= 8; bytes += 8, length -= 8) {
    uint32_t a = crc ^ ReadBigEndian32(bytes);
    uint32_t b = ReadBigEndian32(bytes + 4);
    crc = s.t[7][a >> 24] ^ s.t[6][(a >> 16) & 0xff] ^ s.t[5][(a >> 8) & 0xff] ^ s.t[4][a & 0xff] ^
          s.t[3][b >> 24] ^ s.t[2][(b >> 16) & 0xff] ^ s.t[1][(b >> 8) & 0xff] ^ s.t[0][b & 0xff];
  }
  for (; length > 0; ++bytes, --length) crc = s.t[0][(crc >> 24) ^ *bytes] ^ (crc << 8);
  return crc;
}

uint32_t ComputeCrc32(const unsigned char *bytes, size_t length) {
  return ~UpdateCrc32(kCrc32Start, bytes, length);
}
