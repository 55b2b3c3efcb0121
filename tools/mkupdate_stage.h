// The staging folder of mkupdate: items compressed into it, and the
// qbdiff program that makes its patches. Each of these may run on several
// threads at once, on different files.
#pragma once

#include <sys/types.h>

#include <string>

// Writes the bzip2 stream of the source file (or of the text when source
// is null) to dest with the permission bits, making dest's folders; the
// compressed size goes to size. False, with a message, on any failure.
bool StageItem(const char *source, const std::string *text, const std::string &dest, mode_t mode,
               off_t *size);

// The qbdiff program in mkupdate's own folder.
std::string QbdiffProgram();

// Runs qbdiff OLD NEW PATCH; true on exit status 0, false (with a message
// when it cannot be started) otherwise.
bool RunQbdiff(const std::string &program, const std::string &oldPath, const std::string &newPath,
               const std::string &patchPath);

// True when both files can be read and hold the same bytes.
bool SameContent(const std::string &a, const std::string &b);
