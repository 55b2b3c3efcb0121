/*
 * Copies applyToDir and, for background, replace and kept-tree runs, cuts it at its last slash
 * after dropping one trailing slash: "/opt/app/updated/" becomes "/opt/app".
 */
#include "driver/installation_dir.h"

#include <cstdio>
#include <cstring>

bool GetInstallationDir(const RunContext *context, char *installDir) {
  snprintf(installDir, kPathBufferSize, "%s", context->applyToDir);
  if (!context->isBackgroundUpdate && !context->isReplaceRequest && !context->isKeptTreeRequest)
    return true;

  char *slash = strrchr(installDir, '/');
  if (!slash) return false;
  if (slash[1] == '\0') {
    *slash = '\0';
    slash = strrchr(installDir, '/');
    if (!slash) return false;
  }
  *slash = '\0';
  return true;
}
