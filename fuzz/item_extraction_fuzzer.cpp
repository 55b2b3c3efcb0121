// The input is the stored bytes of an archive item, which should be a
// bzip2 stream. The archive around it holds the item three times: with its
// true length, with a length that runs far past the end of the file, and
// with length 0. Each is decompressed by the process's archive reader into
// a stream and into a file, and the content is compared with what libbzip2
// makes of the same bytes in one call.
#include <bzlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive_builder.h"
#include "base/result_codes.h"
#include "fuzz_support.h"

namespace {

// Decompressed bytes compared with the reference; beyond them the content
// is only counted.
constexpr unsigned kCompared = 1 << 20;

struct Extraction {
  int result;
  Capture content;
};

Extraction ExtractToCapture(ArchiveReader *reader, const char *name) {
  Extraction extraction;
  extraction.content.limit = kCompared;
  FILE *stream = OpenCaptureStream(&extraction.content);
  extraction.result = reader->ExtractToStream(name, stream, "out");
  fclose(stream);
  return extraction;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = FuzzPath("update.qar");
  static const std::string destination = FuzzPath("extracted");
  static std::vector<char> expected(kCompared);

  std::string stored((const char *)data, size);
  std::string index = IndexEntry(8, (uint32_t)size, 0644, "item") +
                      IndexEntry(8, 0x7fffffffu - 8, 0644, "beyond") +
                      IndexEntry(8, 0, 0644, "empty");
  std::string archive = ArchiveWithIndex(stored, index);
  WriteWholeFile(path, archive.data(), archive.size());

  // libbzip2 in one call: the first stream of the bytes, anything after it
  // ignored.
  unsigned expectedLength = kCompared;
  int reference = BZ_PARAM_ERROR;
  if (size > 0)
    reference = BZ2_bzBuffToBuffDecompress(expected.data(), &expectedLength, (char *)data,
                                           (unsigned)size, 0, 0);
  bool complete = reference == BZ_OK;
  bool cut = reference == BZ_OUTBUFF_FULL;

  ArchiveReader reader;
  int opened = reader.Open(path.c_str());
  FUZZ_CHECK(opened == RESULT_OK, "the archive did not open: %d", opened);

  Extraction item = ExtractToCapture(&reader, "item");
  if (size == 0) {
    FUZZ_CHECK(item.result == RESULT_NO_DATA, "an empty item gave %d", item.result);
  } else if (complete) {
    FUZZ_CHECK(item.result == RESULT_OK, "a good stream gave %d", item.result);
    FUZZ_CHECK(item.content.total == expectedLength &&
                   memcmp(item.content.kept.data(), expected.data(), expectedLength) == 0,
               "%zu bytes decompressed, libbzip2 makes %u", item.content.total, expectedLength);
  } else if (cut) {
    // The reference stopped when its buffer was full: the first bytes
    // must agree.
    FUZZ_CHECK(item.content.total >= kCompared &&
                   memcmp(item.content.kept.data(), expected.data(), kCompared) == 0,
               "the first %u decompressed bytes differ from libbzip2's", kCompared);
  } else {
    FUZZ_CHECK(item.result != RESULT_OK, "a stream libbzip2 refuses (%d) was accepted", reference);
  }

  int toFile = reader.ExtractFile("item", destination.c_str());
  FUZZ_CHECK(toFile == item.result, "to a file %d, to a stream %d", toFile, item.result);
  if (item.content.total <= kCompared) {
    std::string written = ReadWholeFile(destination);
    FUZZ_CHECK(written == item.content.kept, "the file holds %zu bytes, the stream got %zu",
               written.size(), item.content.total);
  }

  // The same stream followed by the rest of the file: what follows the end
  // of the stream is ignored.
  Extraction beyond = ExtractToCapture(&reader, "beyond");
  if (complete)
    FUZZ_CHECK(beyond.result == RESULT_OK && beyond.content.kept == item.content.kept,
               "with more bytes after it, a good stream gave %d", beyond.result);

  Extraction empty = ExtractToCapture(&reader, "empty");
  FUZZ_CHECK(empty.result == RESULT_NO_DATA && empty.content.total == 0,
             "an item of length 0 gave %d", empty.result);

  reader.Close();
  remove(destination.c_str());
  return 0;
}
