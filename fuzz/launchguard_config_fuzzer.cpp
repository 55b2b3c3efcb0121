// The input is launchguard's configuration file. Whatever it holds, the
// reader settles on one of the three policies.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = FuzzPath("launchguard.config");
  WriteWholeFile(path, data, size);
  Policy policy = ReadPolicy(path.c_str());
  FUZZ_CHECK(policy == kRootOnly || policy == kConsole || policy == kAnybody, "policy %d",
             (int)policy);
  return 0;
}
