// Process-wide state of the updater: set by the main thread before the
// worker starts and only read afterwards, except updateSucceeded, which
// only the worker writes (the main thread reads it after the join).
#pragma once

#include "base/limits.h"

// Directory of the update archive, the status file and (outside replace
// requests) the log: the first argument itself, not copied.
extern const char *updateDir;
// The second argument, cut to 1023 bytes, one trailing "/" removed.
extern char applyToDir[kPathBufferSize];
extern bool isBackgroundUpdate;
extern bool isReplaceRequest;
extern bool isOsUpdate;
extern bool updateSucceeded;
// The program's path as invoked (argv[0]): the strings and icon files of
// the progress window lie beside it.
extern const char *programPath;
// Set when the toolkit could be initialised with a display.
extern bool displayUsable;

// Derives the installation directory from applyToDir into a 1024-byte
// buffer: applyToDir itself in a normal update; its parent in a background
// update or replace request. False when there is no parent to cut to.
bool GetInstallationDir(char *installDir);
