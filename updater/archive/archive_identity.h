// What tells one update archive from another: its size and the CRC-32 of
// all its bytes. A run's journal keeps it, so that a run started again
// after a crash knows whether its archive is the one already applied.
#pragma once

#include <cstdint>

struct ArchiveIdentity {
  uint64_t size;
  uint32_t crc;
};

// Reads the whole file at the path. False when it cannot be read.
bool IdentifyArchive(const char *path, ArchiveIdentity *identity);
