// The permission policy: who may start the X server, as the configuration
// file's "allowed_users" line says.
#pragma once

enum Policy {
  kRootOnly = 0,  // only a caller whose real user id is 0
  kConsole = 1,   // root, or a caller whose standard input is a virtual console
  kAnybody = 2,   // every caller
};

// Reads the policy from the configuration file at path. A file that cannot
// be opened, holds no allowed_users line, or whose last allowed_users line
// names no keyword, gives kRootOnly.
Policy ReadPolicy(const char *path);
