// The previous installation kept on trial by a replace request: the tree
// parked at "<inst>.bak" stays, marked by ".kept-installation" at its
// top, a file whose text names the installation it was parked from. A
// revert exchanges it back into the installation's place in one step; a
// confirm removes it. The same file in the installation, with the kept
// tree's text or a confirm's, tells a run after a crash that the exchange
// was made or the removal begun: the rest is then finished.
//
// The marker is read back as input: believed only as a regular file of
// its exact text, reached without following a link, inside a real
// directory of this user or root. A kept tree is never the leftover of an
// interrupted swap.
#pragma once

#include "actions/run_context.h"

// Whether the tree at the path holds the marker that names installDir.
bool HasKeptMarker(const char *tree, const char *installDir);

// Writes the marker that names installDir into the tree and syncs it and
// the tree. False when that cannot be done.
bool WriteKeptMarker(const char *tree, const char *installDir);

// Removes the marker from the tree.
void RemoveKeptMarker(const char *tree);

// Whether the installation holds the marker of a revert or confirm that
// a crash may have cut short after the outcome's work was done.
bool HoldsInterruptedKeptRequest(const char *installDir);

// Whether a revert or confirm concerns a kept tree: the apply-to
// directory is "<inst>/updated" and holds no store of an in-place update
// on trial ("updating/previous"), which an installation of that name
// would.
bool IsKeptTreeRequest(const RunContext *context);

// Exchanges the kept tree back into the installation's place and removes
// the tree swapped out: 0, RESULT_NO_PREVIOUS_VERSION,
// RESULT_BAD_PREVIOUS_VERSION, RESULT_FOREIGN_PARKED_TREE or
// RESULT_NO_EXCHANGE (nothing moved), or RESULT_WRITE_FAILED (the
// exchange failed). Once the exchange is made the revert is done: a tree
// swapped out that cannot be removed whole stays for the next request.
// Logged.
int RunKeptRevert(RunContext *context);

// Marks the installation and removes the kept tree: 0, or the codes of
// RunKeptRevert's checks, or RESULT_WRITE_FAILED (the installation
// cannot be marked). Once it is marked the confirm is done: a kept tree
// that cannot be removed whole stays for the next request. Logged.
int RunKeptConfirm(RunContext *context);

// Removes the installation's marker of a revert or confirm that
// succeeded, once the outcome is recorded and nothing stands at the kept
// place.
void FinishKeptRequest(const RunContext *context);
