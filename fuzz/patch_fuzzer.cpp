// The input is a 4-byte big-endian length L, then L bytes of patch file,
// then the source the patch is applied to. The patch file's header is read
// and, when it is accepted and its source length is not too large,
// the patch is applied to a source of exactly that length (the rest of the
// input, cut or padded with zero bytes, in a file of its own), as a patch
// action does after its size check. Result and output are compared with a plain byte-by-byte
// reading of the format.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "archive/patch.h"
#include "base/result_codes.h"
#include "fuzz_support.h"

namespace {

// Largest source the target builds; larger ones are only header-checked.
constexpr uint32_t kMaxSource = 1 << 20;

uint32_t BigEndianAt(const uint8_t *bytes) {
  return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

// Applies the patch body to the source one byte at a time, stopping at the
// first triple that asks for more than there is. RESULT_OK or
// RESULT_BAD_PATCH; *output receives what was produced before that.
int ReferenceApply(const PatchHeader &header, const uint8_t *body, const uint8_t *source,
                   std::string *output) {
  if (header.controlLength % 12 != 0) return RESULT_BAD_PATCH;
  const uint8_t *control = body;
  const uint8_t *diff = body + header.controlLength;
  const uint8_t *extra = diff + header.diffLength;
  uint64_t sourceAt = 0, diffAt = 0, extraAt = 0;
  for (uint64_t at = 0; at < header.controlLength; at += 12) {
    uint64_t x = BigEndianAt(control + at);
    uint64_t y = BigEndianAt(control + at + 4);
    int64_t z = (int32_t)BigEndianAt(control + at + 8);
    if (sourceAt + x > header.sourceLength || diffAt + x > header.diffLength)
      return RESULT_BAD_PATCH;
    for (uint64_t i = 0; i < x; ++i)
      *output += (char)(uint8_t)(diff[diffAt + i] + source[sourceAt + i]);
    diffAt += x;
    if (extraAt + y > header.extraLength) return RESULT_BAD_PATCH;
    output->append((const char *)extra + extraAt, y);
    extraAt += y;
    int64_t next = (int64_t)sourceAt + (int64_t)x + z;
    if (next < 0 || next > (int64_t)header.sourceLength) return RESULT_BAD_PATCH;
    sourceAt = (uint64_t)next;
  }
  return RESULT_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = FuzzPath("patch");
  if (size < 4) return 0;
  size_t patchSize = BigEndianAt(data);
  if (patchSize > size - 4) patchSize = size - 4;
  const uint8_t *patchBytes = data + 4;
  const uint8_t *rest = patchBytes + patchSize;
  size_t restSize = size - 4 - patchSize;
  WriteWholeFile(path, patchBytes, patchSize);

  FILE *patch = fopen(path.c_str(), "rb");
  FUZZ_CHECK(patch, "cannot open the patch file");
  PatchHeader header;
  int rv = ReadPatchHeader(patch, &header);
  int expected = RESULT_OK;
  if (patchSize < (size_t)kPatchHeaderSize)
    expected = RESULT_READ_FAILED;
  else if (memcmp(patchBytes, "QBDIFF10", 8) != 0 ||
           (uint64_t)BigEndianAt(patchBytes + 20) + BigEndianAt(patchBytes + 24) +
                   BigEndianAt(patchBytes + 28) + kPatchHeaderSize !=
               patchSize)
    expected = RESULT_BAD_PATCH;
  FUZZ_CHECK(rv == expected, "ReadPatchHeader gave %d, the format says %d", rv, expected);

  if (rv == RESULT_OK && header.sourceLength <= kMaxSource) {
    // A file of exactly sourceLength bytes, as the patch action's size
    // check leaves it, read through a window on the heap, so that a use
    // past the window is caught.
    static const std::string sourcePath = FuzzPath("source");
    std::string source(header.sourceLength, '\0');
    memcpy(&source[0], rest, restSize < header.sourceLength ? restSize : header.sourceLength);
    WriteWholeFile(sourcePath, source.data(), source.size());
    std::string want;
    int wantResult = ReferenceApply(header, patchBytes + kPatchHeaderSize,
                                    (const uint8_t *)source.data(), &want);

    int sourceFd = open(sourcePath.c_str(), O_RDONLY);
    FUZZ_CHECK(sourceFd >= 0, "cannot open the source file");
    std::unique_ptr<unsigned char[]> window(new unsigned char[kPatchSourceWindowSize]);
    Capture output;
    output.limit = SIZE_MAX;
    FILE *stream = OpenCaptureStream(&output);
    int applied = ApplyPatch(&header, fileno(patch), sourceFd, window.get(), stream);
    fclose(stream);
    close(sourceFd);
    FUZZ_CHECK(applied == wantResult, "ApplyPatch gave %d, the format says %d", applied,
               wantResult);
    FUZZ_CHECK(output.kept == want, "ApplyPatch wrote %zu bytes, the format says %zu",
               output.kept.size(), want.size());
  }
  fclose(patch);
  return 0;
}
