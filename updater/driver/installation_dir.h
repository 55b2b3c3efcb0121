// The installation directory of a run, derived from its apply-to
// directory and mode.
#pragma once

#include "actions/run_context.h"

// Derives the installation directory from the apply-to directory into a
// 1024-byte buffer: the apply-to directory itself in a normal update; its
// parent in a background update, a replace request, and the revert or
// confirm of a replace request kept on trial. False when there is
// no parent to cut to.
bool GetInstallationDir(const RunContext *context, char *installDir);
