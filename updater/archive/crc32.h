// The CRC-32 that a binary patch records of the file it was made for.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 as bzip2 computes it (no bit reflection, initial value and final
// XOR 0xFFFFFFFF), with libbzip2's table.
uint32_t ComputeCrc32(const unsigned char *bytes, size_t length);

// The running value before the first byte.
constexpr uint32_t kCrc32Start = 0xFFFFFFFFu;
// Carries a running value over more bytes; the CRC of all of them is the
// final running value with every bit inverted.
uint32_t UpdateCrc32(uint32_t crc, const unsigned char *bytes, size_t length);
