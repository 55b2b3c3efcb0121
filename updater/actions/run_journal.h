// The journal of an update run: before the first change to the
// installation, the run records on the disk everything it is about to
// change, enough to undo it; when every change is on the disk it commits
// the journal; once the outcome is recorded the journal goes. A run that
// finds a journal left by a crash settles it first: before the commit it
// undoes the interrupted run's changes, after the commit it completes
// them.
//
// The journal lives in the working folder ("updating") of the apply-to
// directory, reached through the folder's descriptor: written as
// "journal.new", activated by renaming it to "journal" once it is synced,
// committed by renaming that to "journal.committed". A torn journal is
// therefore never active: "journal.new" only means that nothing changed.
//
// File layout: NUL-terminated fields. "update journal 2"; the absolute
// path of the apply-to directory; "<archive size> <archive digest, 64 hex
// digits>"; one field per entry, the entry's kind letter followed by its
// path relative to the apply-to directory; and last "end <entry count>
// <CRC-32 of every byte before this field, 8 hex digits>". The CRC only
// tells a torn or damaged journal: anyone who can write the working folder
// can make a whole one, so every entry is checked as a manifest path is
// and every path is reached without following a link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_identity.h"
#include "base/limits.h"

constexpr char kJournalNewName[] = "journal.new";
constexpr char kJournalName[] = "journal";
constexpr char kCommittedJournalName[] = "journal.committed";

enum JournalEntryKind : char {
  // Something stood at the path when the run began; the run may move it to
  // its backup name and write a new file in its place.
  kJournalBackup = 'B',
  // Nothing stood at the path; the run writes a new file there.
  kJournalNewFile = 'N',
  // A folder that did not exist; the run creates it.
  kJournalNewDir = 'C',
  // A folder that the run removes once the update has succeeded.
  kJournalRemoveDir = 'D',
  // A new file made ahead in the working folder ("updating/<n>.new");
  // whatever of it is left there goes, before and after the commit.
  kJournalMadeAhead = 'A',
};

struct FolderMemo;

struct JournalEntry {
  char kind;
  char *path;  // owned
};

struct RunJournal {
  RunJournal() = default;
  RunJournal(const RunJournal &) = delete;
  RunJournal &operator=(const RunJournal &) = delete;
  ~RunJournal();

  // The apply-to directory's absolute path.
  char applyToDir[kPathBufferSize] = "";
  ArchiveIdentity archive = {0, {0}};
  // False for a journal of the first layout, which named its archive by a
  // CRC: it is settled, but never taken for the archive of a run.
  bool archiveKnown = true;
  JournalEntry *entries = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  // An entry could not be noted (no memory, or its path could not be
  // resolved): the journal must not be written. noteError says why.
  bool incomplete = false;
  int noteError = 0;
  // Set while a pass notes changes and nothing on the disk changes: the
  // paths of one folder are then resolved with one walk.
  FolderMemo *folderMemo = nullptr;
};

// Appends an entry of the kind with a copy of the path.
void JournalNote(RunJournal *journal, char kind, const char *path);

// Appends what an action is about to change at the path, in the path's
// link-free form (see resolve_path_beneath): recovery reaches every
// journaled path without following a link.
void JournalNoteChange(RunJournal *journal, char kind, const char *path);

// Appends what writing a new file at the path changes, in its link-free
// form: a kJournalBackup entry when something stands there now (a link
// counts, even dangling), else a kJournalNewDir entry for each missing
// folder above it that is not noted yet, then a kJournalNewFile entry.
void JournalNoteNewFile(RunJournal *journal, const char *path);

// Writes the journal into the working folder open at workingDir as
// "journal.new", syncs it and activates it as "journal", syncing the
// folder. 0, or RESULT_WRITE_FAILED (logged).
int WriteJournal(int workingDir, const RunJournal *journal);

// Renames "journal" to "journal.committed" and syncs the folder. 0, or
// RESULT_WRITE_FAILED (logged).
int CommitJournal(int workingDir);

// Reads the journal of that name from the working folder. 0, or
// RESULT_BAD_JOURNAL when it cannot be read or is not a whole journal.
int ReadJournal(int workingDir, const char *name, RunJournal *journal);

// Parses a journal's bytes into the empty journal. False when they are not
// a whole journal of either layout, or an entry is not a journal path.
bool ParseJournal(const char *bytes, size_t length, RunJournal *journal);

// Whether a path may stand in a journal entry of the kind: what a
// manifest path may be (relative, without ".."), not empty, without a
// trailing "/", and for a file that may be backed up, with room for its
// backup name; a file made ahead is "updating/<n>.new" and nothing else.
bool IsJournalPath(char kind, const char *path);

struct DirectorySet;
// Notes every directory whose entries the journaled changes touch: the
// folder of each path, the apply-to directory included.
void NoteJournalDirectories(const RunJournal *journal, DirectorySet *set);
