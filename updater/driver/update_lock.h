// The run's locks: one updater at a time on an installation. Two runs on
// the same installation collide even with update directories of their
// own: the second would settle the first one's live journal as an
// interrupted run's, or swap in a staged copy that is still being made.
// So every run first takes an exclusive lock (flock) on each directory
// that it changes or reads as a whole. The lock is held on the directory
// itself, through a descriptor opened on it: it needs no lock file, and
// it follows the directory through a rename, as at the swap of a replace
// request. The locks are taken before anything is settled or written and
// last until the process ends; their descriptors are closed on exec, so
// the callback program does not keep them.
#pragma once

#include "actions/run_context.h"

// Locks the run's directories, by its mode:
//   every run            the update directory, made when missing (as the
//                        status file would make it);
//   a normal or OS       the apply-to directory, made when missing;
//   update
//   a background update  the installation it copies and, when it exists,
//   (not OS)             the apply-to directory that it empties;
//   a replace request    the installation and its staged copy "updated"
//                        when they exist, and the installation's name with
//                        ".bak" appended when that is a real directory of
//                        the effective user or root: a tree parked by an
//                        interrupted swap.
// The directories named on the command line may be links, which are
// followed; the staged copy and the parked tree are not opened through a
// link. Every directory that exists is locked before a missing one is
// made, so that a refused run has made nothing. A replace request without
// an installation directory locks and makes nothing: it stops before it
// writes anything.
//
// RESULT_OK; RESULT_UPDATE_IN_PROGRESS when another process holds one of
// the directories; RESULT_WRITE_FAILED when one cannot be made, opened or
// locked. Each failure writes one line naming the directory and the code
// to standard error: the log is not open yet, and belongs to whichever run
// holds the locks.
int TakeUpdateLocks(const RunContext *context);
