// Making new files ahead: before the execute pass, the run's workers make
// the new file of every add and patch whose input no earlier action of
// the run changes, each into a working file of its own beside the
// journal ("updating/<n>.new"). The execute pass then walks the actions
// in manifest order as before and moves each made file into place, so
// that the installation is a mix of versions only for the moment of the
// switch. A file that could not be made is reported by its action, in
// order, with the lines its making wrote; one whose input changed after
// all is made in place instead.
#pragma once

#include <cstdint>

#include "archive/archive_reader.h"

class Action;
class ActionList;
struct RunContext;

// What a worker hands an action's MakeAhead: the working folder, open;
// the working file's name in it and the file's name for the log; the
// worker's own decompression buffers.
struct AheadWork {
  int workingDir;
  char name[32];
  char logName[1100];
  ExtractionBuffers *buffers;
};

// Chooses the actions whose files are made ahead and numbers them, so
// that the journal can name their working files: every action with an
// ahead target that no earlier action of the list also targets (a path
// changed twice is changed in order). Call after the prepare pass.
void PlanFilesAhead(ActionList *list);

// The working file's name of a numbered action ("<n>.new"), and its path
// from the apply-to directory ("updating/<n>.new").
void AheadFileName(int32_t number, char (&name)[32]);
void AheadFilePath(int32_t number, char (&path)[32]);

// Makes the planned files on the run's workers, collecting the outcomes
// in list order, then syncs them to the disk in one step: the execute
// pass moves only files that are already durable. Progress runs through
// the part of the execute band that the planned actions weigh, by the
// stored bytes read. 0, or the failure of the sync (nothing in the
// installation has changed); a failed making is the action's to report.
int MakeFilesAhead(ActionList *list, RunContext *context);

// Closes the working folder that the making left open for the moves.
void EndFilesAhead(RunContext *context);

// Moves the action's made file to the path, where nothing may stand (a
// file system that cannot refuse to replace moves it over whatever came).
// 0, or RESULT_WRITE_FAILED (logged as a failed create of the path).
int MoveAheadFileIntoPlace(const Action *action, const char *path);

// Removes the action's working file, if one is left, and forgets it: the
// action then makes its file in place.
void DiscardAheadFile(Action *action);
