// A test-side maker of binary patches: crafted ones from explicit triples
// and blocks, and valid ones that turn given old bytes into new bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// CRC-32 as bzip2 computes it, bit by bit from the polynomial (a
// reference independent of any table).
uint32_t ReferenceCrc32(const std::string &bytes);

struct Triple {
  uint32_t x;  // bytes of diff added to source
  uint32_t y;  // bytes of extra copied
  int32_t z;   // move of the source position after the x bytes
};

// The control block of the triples, big-endian.
std::string ControlBlock(const std::vector<Triple> &triples);

// A whole patch file: header with the given fields, then the blocks.
std::string PatchFile(uint32_t sourceLength, uint32_t sourceCrc, uint32_t resultLength,
                      const std::string &control, const std::string &diff, const std::string &extra,
                      const std::string &magic = "QBDIFF10");

// A valid patch that turns oldBytes into newBytes: chunks of the new bytes
// are taken as differences against the old bytes at a moving position
// (jumping back and forth), with the rest as extra bytes.
std::string MakePatch(const std::string &oldBytes, const std::string &newBytes,
                      uint32_t chunk = 4096);
