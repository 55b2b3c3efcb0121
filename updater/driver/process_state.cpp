/*
 * Defines the updater's process-wide flags and paths, and cuts applyToDir back to the installation
 * directory for background updates and replace requests.
 */
#include "driver/process_state.h"

const char *updateDir = nullptr;
char applyToDir[kPathBufferSize];
bool isBackgroundUpdate = false;
bool isReplaceRequest = false;
bool isOsUpdate = false;
bool updateSucceeded = false;
const char *programPath = nullptr;
bool displayUsable = false;

#include <cstdio>
#include <cstring>

bool GetInstallationDir(char *installDir) {
  snprintf(installDir, kPathBufferSize, "%s", applyToDir);
  if (!isBackgroundUpdate && !isReplaceRequest) return true;

  char *slash = strrchr(installDir, '/');
  if (!slash) return false;
  // A trailing slash is cut first and the search repeated, so "/a/b/" yields "/a" rather than
  // "/a/b".
  if (slash[1] == '\0') {
    *slash = '\0';
    slash = strrchr(installDir, '/');
    if (!slash) return false;
  }
  *slash = '\0';
  return true;
}
