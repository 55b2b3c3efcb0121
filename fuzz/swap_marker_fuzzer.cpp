// The input is what stands in a tree's "updating/replace.journal": the
// marker of a swap under way is believed only when it is exactly its
// text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "driver/replace_request.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string tree = FuzzPath("tree");
  MakeFolder(tree);
  MakeFolder(tree + "/updating");
  WriteWholeFile(tree + "/updating/replace.journal", data, size);
  int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "open");
  bool marked = ReadSwapMarker(fd);
  close(fd);
  static const char kText[] = "replace journal 1\n";
  bool exact = size == sizeof(kText) - 1 && memcmp(data, kText, size) == 0;
  FUZZ_CHECK(marked == exact, "marker %s believed", marked ? "wrongly" : "not");
  FUZZ_CHECK(IsSwapMarker(reinterpret_cast<const char *>(data), size) == exact, "text check");
  return 0;
}
