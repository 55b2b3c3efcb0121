// The replace request: the staged copy made by an earlier background
// update ("updated" inside the installation) is swapped into the place of
// the installation, which is parked under its name with ".bak" appended
// and removed once the swap has worked.
//
// The swap's marker, "updating/replace.journal" inside the staged copy,
// is read back after a crash: it is believed only as a regular file of its
// exact text, reached without following a link, and inside the parked
// tree only when that is a real directory of this user or root.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "actions/run_context.h"

// Whether a tree of that owner at the parking name "<inst>.bak" can be
// the swap's own: this user's or root's. Anyone else's may have been put
// there by them, and is never believed.
bool IsSwapOwner(uid_t owner);

// Opens the directory at the path when it can hold a marker of the
// updater's: a real directory, never a link, of an owner IsSwapOwner
// allows. The descriptor, or -1.
int OpenOwnTree(const char *path);

// Whether the bytes are the swap marker's text.
bool IsSwapMarker(const char *bytes, size_t length);

// Whether the tree open at tree holds the swap marker in its working
// folder, both reached without following a link.
bool ReadSwapMarker(int tree);

// Performs the swap; on success sets the context's updateSucceeded. 0, or
// RESULT_NO_INSTALL_DIR, RESULT_FOREIGN_PARKED_TREE when a directory of
// another owner stands at the parking name (nothing moves, nothing is
// removed), RESULT_UNSETTLED_JOURNAL when the staged copy holds the journal of a background update
// that did not finish (nothing moves), the code of settling the copy's committed journal, or the
// code of the rename that failed.
int PerformReplaceRequest(RunContext *context);

// Settles a swap that a crash interrupted, found by its marker: the swap
// is finished where it can be, else moved back to its start. *completed
// is set when the new installation is in place and no staged copy waits:
// the request is then done and must not swap again. 0, or
// RESULT_WRITE_FAILED (logged).
int RecoverInterruptedSwap(RunContext *context, bool *completed);

// Removes the swap's marker, once the outcome is recorded.
void RemoveSwapMarker(const RunContext *context);

// Records the outcome of the swap: "succeeded\n"; "failed: %d\n" when the
// fallback is forbidden (KORU_NO_REPLACE_FALLBACK present), there is no
// installation directory, or the staged copy was refused for its journal
// or for a parked tree of another owner (everything then stays as it is); otherwise the fallback,
// which discards the staged copy, writes "pending" and puts "KORU_PROCESS_UPDATES=".
void RecordReplaceOutcome(const RunContext *context, int rv);
