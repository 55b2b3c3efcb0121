// Making the missing directories above a path. The callers keep their own
// modes, failure handling and log lines: each attempt is reported to them.
#pragma once

#include <sys/types.h>

// Told of each directory make_parent_dirs tried to make: error is 0 when
// mkdir made it, else mkdir's errno (EEXIST for one that was there).
// Returns false to stop before the directories below it.
typedef bool (*ParentDirStep)(const char *dir, int error, void *data);

// Makes the directories above the path's last component with mode, from
// the top down, skipping the empty first component of an absolute path.
// The path is cut at each slash in turn and restored before returning.
// With no step every failure is ignored. False when step stopped it.
// When the directory that holds the path exists already, nothing is
// tried (and step is not called).
bool make_parent_dirs(char *path, mode_t mode, ParentDirStep step, void *data);
