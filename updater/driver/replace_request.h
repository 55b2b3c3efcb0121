// The replace request: the staged copy made by an earlier background
// update ("updated" inside the installation) is swapped into the place of
// the installation, which is parked under its name with ".bak" appended
// and removed once the swap has worked.
#pragma once

#include "actions/run_context.h"

// Performs the swap; on success sets the context's updateSucceeded. 0, or
// RESULT_NO_INSTALL_DIR, or the code of the rename that failed.
int PerformReplaceRequest(RunContext *context);

// Records the outcome of the swap: "succeeded\n"; "failed: %d\n" when the
// fallback is forbidden (KORU_NO_REPLACE_FALLBACK present) or there is no
// installation directory; otherwise the fallback, which discards the
// staged copy, writes "pending" and puts "KORU_PROCESS_UPDATES=".
void RecordReplaceOutcome(const RunContext *context, int rv);
