// Trial updates: an in-place update run with UPDATER_KEEP_PREVIOUS=1 keeps
// the previous version, once it has succeeded, in the store "previous" of
// its working folder (see actions/previous_version.h), until a revert
// request puts it back or a confirm request drops it (trial_requests.h).
// There is one previous version: a trial update's store takes the place
// of an older one, and any other update that changes the installation
// drops it, since it no longer leads back from what is installed.
#pragma once

struct RunContext;
struct RunJournal;

// Moves the backups of the committed run into a new store, with the list
// of what the run added and removed, makes it durable and puts it in the
// place of any older store. Called between the commit and the finish
// pass, so that the finish pass finds only the backups not kept. A store
// that cannot be made is logged and left out: the update itself stands.
void KeepPreviousVersion(RunContext *context);

// After recovery completed the committed journal of an interrupted run in
// the working folder open at workingDir: a store that does not lead back
// from the installation as it now stands is dropped (logged), as is a
// half-made one. The store that the journal's own run made stays, and so
// does the store of a revert that the journal's run had not finished.
void SettlePreviousVersion(int workingDir, const RunJournal *journal);

// Removes the store of the previous version, if any, from the working
// folder open at workingDir: first taken out of its name in one step,
// then deleted. why says in the log which run drops it.
void DropPreviousVersion(int workingDir, const char *why);

// Drops the store of the apply-to directory, if any, after an update that
// kept none changed the installation.
void DropStalePreviousVersion(const char *applyToDir);

// Removes everything in the working folder open at dir but the store.
void RemoveWorkingFilesButStore(int dir);

// Whether the working folder of the apply-to directory holds a store
// (whole or not) that a finished run must leave in place.
bool HasPreviousVersion(const char *applyToDir);

// Opens the store folder of that name ("previous", "previous.new") in the
// working folder open at workingDir, never through a link. -1 with errno
// set.
int OpenStore(int workingDir, const char *name);
