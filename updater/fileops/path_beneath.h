// Whether a relative path stays beneath the working directory (the
// apply-to directory while an update runs) once the symbolic links met on
// it are resolved. A link may lead anywhere inside; one that leads out,
// by an absolute target outside or by "..", makes the path refused
// before anything is changed through it.
//
// The kernel resolves the path itself where it can (openat2 with
// RESOLVE_BENEATH); otherwise, and whenever that fails, the path is
// walked one component at a time without following links, each link read
// and resolved here. Components that are missing, or are not directories,
// end the walk on disk: the rest of the path is judged by its text, since
// an update may create those directories before it uses the path.
#pragma once

#include "base/limits.h"

// Checks the directory components of the path, and with followLast its
// last component too (for paths read or written through, not replaced).
// RESULT_OK; RESULT_PATH_OUTSIDE when a link leads out; RESULT_READ_FAILED
// when a component cannot be examined. Both failures are logged. Where
// the system itself would refuse the path (no search permission, a loop
// of links, a name too long) the check passes: every use of the path then
// fails the same way.
int check_path_beneath(const char *path, bool followLast);

// The same check by the walk alone, without asking the kernel.
int walk_path_beneath(const char *path, bool followLast);

// The path's link-free form, relative to the working directory: the links
// met on its folders resolved (they lead inside, or the path would be
// refused), "." and ".." taken out, the last component as it is. A run
// notes the paths it changes in this form, so that recovery can reach
// each without following a link. Missing folders go by their text. 0, or
// RESULT_PATH_OUTSIDE, RESULT_NAME_TOO_LONG or RESULT_READ_FAILED with
// errno set; nothing is logged.
int resolve_path_beneath(const char *path, char *resolved);

// What one check or resolution found of one folder (the part of a path
// before its last "/"). It holds only while nothing on the disk changes:
// a pass that only looks (the prepare pass, the noting of the journal)
// keeps one, so that the many paths of one folder, met one after another,
// cost one walk of that folder instead of one each.
struct FolderMemo {
  bool known = false;
  char folder[kPathBufferSize];    // the folder part as given
  char resolved[kPathBufferSize];  // its link-free form, for resolutions
};

// True when memo (may be null) holds the folder of the path.
bool folder_memo_holds(const FolderMemo *memo, const char *path);

// Keeps the folder of the path in memo (may be null); the memo is left
// empty when the folder does not fit.
void folder_memo_keep(FolderMemo *memo, const char *path);

// check_path_beneath of a path whose last component is not followed,
// taking the answer from memo (may be null) when the folder is the one
// found inside last; a folder found inside is kept there.
int check_path_beneath_memo(const char *path, FolderMemo *memo);

// resolve_path_beneath, taking the folder's form from memo (may be null)
// when the folder is the one resolved last; a folder resolved is kept
// there.
int resolve_path_beneath_memo(const char *path, FolderMemo *memo, char *resolved);
