// The input is the progress window's strings file. It is read for the
// window's two texts, and for other keys from another section, as the
// reader allows any list of keys and any section. Every value comes back
// cut to fit its slot.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/result_codes.h"
#include "fuzz_support.h"
#include "progress/strings_file.h"

namespace {

void CheckResult(int rv) {
  FUZZ_CHECK(rv == RESULT_OK || rv == RESULT_READ_FAILED || rv == RESULT_INI_KEYS_MISSING,
             "the reader gave %d", rv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = FuzzPath("updater.ini");
  WriteWholeFile(path, data, size);

  WindowStrings strings;
  int rv = LoadWindowStrings(path.c_str(), &strings);
  CheckResult(rv);
  FUZZ_CHECK(size > 0 || rv == RESULT_READ_FAILED, "an empty file gave %d", rv);
  FUZZ_CHECK(strnlen(strings.title, kIniValueSize) < kIniValueSize &&
                 strnlen(strings.info, kIniValueSize) < kIniValueSize,
             "a text is not terminated inside its field");

  static const char kKeys[] = "Title\0#note\0a b\0Info\0";
  char values[4][kIniValueSize];
  rv = LoadIniKeys(path.c_str(), kKeys, 4, values, "Other Section");
  CheckResult(rv);
  for (const char *value : values)
    FUZZ_CHECK(strnlen(value, kIniValueSize) < kIniValueSize,
               "a value is not terminated inside its slot");
  return 0;
}
