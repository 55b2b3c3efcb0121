// The CRC-32 that a binary patch records of the file it was made for.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 as bzip2 computes it (no bit reflection, initial value and final
// XOR 0xFFFFFFFF), with libbzip2's table.
uint32_t ComputeCrc32(const unsigned char *bytes, size_t length);
