// Settling what an interrupted run left: at the start of a run on an
// apply-to directory, the journal of a run that crashed or lost power is
// found in the working folder and settled before anything else happens.
// Before its commit, every change it made is undone; after it, the changes
// it had not finished are completed. Settling is itself safe to interrupt:
// each step can be made again, and the journal goes only when all of them
// are on the disk.
//
// A journal is read back from the disk and so is trusted no more than any
// other input: each entry must be a path a manifest could name, every path
// is reached beneath the tree without following a link (a link met on the
// way makes the journal untrusted, checked for every entry before anything
// changes), and whether it stands for the run's own archive is decided
// from a digest of the archive, and only once its signature has held.
#pragma once

#include "archive/archive_identity.h"

struct RunContext;
struct RunJournal;

// Settles the journal's entries in the tree open at base: completes them
// when committed, else undoes them newest first, then syncs the folders
// they changed. Every entry's folder is reached first, without following
// a link, before anything changes. 0, RESULT_BAD_JOURNAL (a link on the
// way), RESULT_READ_FAILED or RESULT_WRITE_FAILED (all logged).
int SettleJournal(int base, const RunJournal *journal, bool committed);

// Settles the journal found in the apply-to directory (the working
// directory), if any. archive is the identity of the run's archive, or
// none when the archive could not be opened or its signature did not
// hold. *alreadyApplied is set when the journal was committed for the very
// archive given: the update is then in place and must not be applied
// again, and the journal stays until the outcome is recorded. 0 (also when
// there is no journal), RESULT_BAD_JOURNAL, RESULT_FOREIGN_JOURNAL,
// RESULT_READ_FAILED when a journaled path cannot be examined, or
// RESULT_WRITE_FAILED when a change could not be undone or made durable
// (all logged); the journal then stays for the next run.
int RecoverInterruptedRun(RunContext *context, const ArchiveIdentity *archive,
                          bool *alreadyApplied);

// Settles the journal that the background update which made the staged
// copy at stagedDir left in it. A committed one is completed (its backups
// deleted, its folders removed), so that the copy is the whole new
// installation. RESULT_UNSETTLED_JOURNAL (logged) when the copy holds a
// journal that was never committed: the background update did not finish
// and the copy is half updated. 0 when there is no journal, or the codes
// of RecoverInterruptedRun.
int SettleStagedCopyJournal(const char *stagedDir);

// RESULT_UNSETTLED_JOURNAL (logged) when the installation at installDir
// holds the active or committed journal of an interrupted update, which
// only a run on the installation itself may settle; else 0.
int CheckInstallationSettled(const char *installDir);
