// Runs ensure_remove_recursive on its first argument, with the update log
// "helper.log" in the directory of its second, and exits with 0 when the
// removal returned 0, 1 otherwise. The removal tests run it with a
// preloaded library that changes the tree while the removal works.
#include "base/run_log.h"
#include "fileops/file_helpers.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  RunLog::Instance().Open(argv[2], "helper.log", nullptr, false);
  int rv = ensure_remove_recursive(argv[1]);
  RunLog::Instance().Close();
  return rv == 0 ? 0 : 1;
}
