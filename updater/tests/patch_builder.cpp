/*
 * Builds patch files for the tests: a bitwise CRC-32 reference, big-endian control blocks, raw
 * patch files from chosen fields and blocks, and valid patches from old bytes to new.
 */
#include "patch_builder.h"

#include <algorithm>

#include "archive_builder.h"

uint32_t ReferenceCrc32(const std::string &bytes) {
  // Starts at all ones, folds each byte into the top eight bits, shifts most significant bit first
  // through 0x04C11DB7, and inverts the result.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= (uint32_t)byte << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
  }
  return ~crc;
}

std::string ControlBlock(const std::vector<Triple> &triples) {
  std::string block;
  for (const Triple &t : triples)
    block += BigEndian32(t.x) + BigEndian32(t.y) + BigEndian32((uint32_t)t.z);
  return block;
}

std::string PatchFile(uint32_t sourceLength, uint32_t sourceCrc, uint32_t resultLength,
                      const std::string &control, const std::string &diff, const std::string &extra,
                      const std::string &magic) {
  // With the default 8-byte magic, the header is 32 bytes: magic, then source length, CRC, result
  // length and the three block sizes.
  return magic + BigEndian32(sourceLength) + BigEndian32(sourceCrc) + BigEndian32(resultLength) +
         BigEndian32((uint32_t)control.size()) + BigEndian32((uint32_t)diff.size()) +
         BigEndian32((uint32_t)extra.size()) + control + diff + extra;
}

// For example, 10 old and 10 new bytes give want 10, x min(6,10)=6, y 4, and a target of
// min(13,10)=10 on step 0, so a single triple {6,4,4}.
std::string MakePatch(const std::string &oldBytes, const std::string &newBytes, uint32_t chunk) {
  std::vector<Triple> triples;
  std::string diff, extra;
  uint32_t oldLength = (uint32_t)oldBytes.size();
  uint32_t source = 0;  // current source position
  uint32_t made = 0;    // new bytes produced so far
  uint32_t step = 0;
  while (made < newBytes.size()) {
    uint32_t want = std::min<uint32_t>(chunk, (uint32_t)newBytes.size() - made);
    // Diff against the old bytes where there are any, the rest as extra.
    uint32_t x = std::min(want / 2 + 1, oldLength - source);
    if (x > want) x = want;
    for (uint32_t i = 0; i < x; ++i)
      diff += (char)(unsigned char)((unsigned char)newBytes[made + i] -
                                    (unsigned char)oldBytes[source + i]);
    uint32_t y = want - x;
    extra += newBytes.substr(made + x, y);
    made += want;
    // Jump around the old file: forward on even steps, back to 0 on odd.
    uint32_t after = source + x;
    uint32_t target = step % 2 == 0 ? std::min(after + 7, oldLength) : 0;
    triples.push_back({x, y, (int32_t)((int64_t)target - after)});
    source = target;
    ++step;
  }
  return PatchFile(oldLength, ReferenceCrc32(oldBytes), (uint32_t)newBytes.size(),
                   ControlBlock(triples), diff, extra);
}
