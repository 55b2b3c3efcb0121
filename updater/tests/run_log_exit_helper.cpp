// A process that opens the update log, writes a line and ends without
// closing it. A handler registered before the log exists runs after the
// log's own exit handler, so the line it writes must be dropped.
#include <cstdlib>

#include "base/run_log.h"

static void WriteAfterTheLogsExitHandler() { RunLog::Instance().Write("written after close"); }

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  atexit(WriteAfterTheLogsExitHandler);
  RunLog::Instance().Open(argv[1], "update.log", nullptr, false);
  RunLog::Instance().Write("written before exit");
  return 0;
}
