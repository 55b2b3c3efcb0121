// The requests on an installation updated on trial, asked in the wait-pid
// argument: "N/revert" puts the previous version back (through the same
// journal, passes and rollback as an update) and drops its store;
// "N/confirm" drops the store. Both settle an interrupted run first.
#pragma once

struct RunContext;

// Reverts the installation (the working directory) to its previous
// version and drops the store: 0, RESULT_NO_PREVIOUS_VERSION or
// RESULT_BAD_PREVIOUS_VERSION (nothing touched), or the code of the
// failed revert, undone. Logged.
int RunRevert(RunContext *context);

// Drops the store of the previous version: 0, RESULT_NO_PREVIOUS_VERSION
// or RESULT_BAD_PREVIOUS_VERSION (nothing touched). Logged.
int RunConfirm(RunContext *context);
