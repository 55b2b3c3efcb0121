// The input is up to three version strings separated by NUL bytes. Their
// comparison must be an order: each equals itself, swapping two turns the
// result round, and it is transitive over the three.
#include <cstdint>
#include <cstring>
#include <memory>

#include "archive/version_compare.h"
#include "fuzz_support.h"

namespace {

// The next NUL-separated piece of the input, on the heap at its exact
// size so that a read past its terminator is caught.
std::unique_ptr<char[]> NextPiece(const uint8_t **data, size_t *size) {
  size_t length = strnlen((const char *)*data, *size);
  std::unique_ptr<char[]> piece(new char[length + 1]);
  memcpy(piece.get(), *data, length);
  piece[length] = '\0';
  size_t used = length < *size ? length + 1 : length;
  *data += used;
  *size -= used;
  return piece;
}

int Compare(const char *a, const char *b) {
  int result = CompareVersionStrings(a, b);
  FUZZ_CHECK(result == -1 || result == 0 || result == 1, "\"%s\" against \"%s\" gave %d", a, b,
             result);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<char[]> a = NextPiece(&data, &size);
  std::unique_ptr<char[]> b = NextPiece(&data, &size);
  std::unique_ptr<char[]> c = NextPiece(&data, &size);

  FUZZ_CHECK(Compare(a.get(), a.get()) == 0, "\"%s\" differs from itself", a.get());
  int ab = Compare(a.get(), b.get());
  FUZZ_CHECK(Compare(b.get(), a.get()) == -ab, "\"%s\" and \"%s\" are not symmetric", a.get(),
             b.get());
  int bc = Compare(b.get(), c.get());
  int ac = Compare(a.get(), c.get());
  if (ab <= 0 && bc <= 0)
    FUZZ_CHECK(ac <= 0 && (ac == 0) == (ab == 0 && bc == 0),
               "\"%s\" %d \"%s\" %d \"%s\" but %d between the outer two", a.get(), ab, b.get(), bc,
               c.get(), ac);
  if (ab >= 0 && bc >= 0)
    FUZZ_CHECK(ac >= 0 && (ac == 0) == (ab == 0 && bc == 0),
               "\"%s\" %d \"%s\" %d \"%s\" but %d between the outer two", a.get(), ab, b.get(), bc,
               c.get(), ac);
  return 0;
}
