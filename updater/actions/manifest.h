// Reading the manifest: the whole file into one buffer, cut into lines and
// words in place, each instruction line turned into an action.
//
// Syntax: lines end at CR or LF (empty lines vanish); a line whose very
// first character is '#' is a comment; the first word (blanks or tabs
// around it) is the keyword and the rest of the line its arguments, paths
// in double quotes. "type" on the first line that is not a comment names
// the kind of update.
#pragma once

#include "actions/action.h"

// Reads the whole file into a new NUL-terminated buffer that the caller
// frees with free(); none on failure (logged).
char *GetManifestContents(const char *path);

// Appends the removals listed in the installation's "precomplete" file
// (looked up in the working directory); a missing file is logged and is
// no error, and an update of the system itself skips the file. 0 or
// RESULT_BAD_MANIFEST.
int AddPreCompleteActions(ActionList *list);

// Appends one action per instruction of the manifest text, which must
// outlive the list. 0, or the first failure (RESULT_BAD_MANIFEST or an
// action's code).
int BuildActionList(char *text, ActionList *list);
