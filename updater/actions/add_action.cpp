#include "actions/add_action.h"

#include <unistd.h>

#include <cstdio>

#include "actions/manifest.h"
#include "archive/archive_reader.h"
#include "driver/result_codes.h"
#include "driver/run_log.h"
#include "fileops/backup.h"
#include "fileops/file_helpers.h"

int AddAction::ParseLine(char *line) {
  targetPath = get_valid_path(&line, false);
  return targetPath ? RESULT_OK : RESULT_BAD_MANIFEST;
}

int AddAction::Prepare() {
  RunLog::Instance().Write("PREPARE ADD %s", targetPath);
  return RESULT_OK;
}

int AddAction::Execute() {
  RunLog::Instance().Write("EXECUTE ADD %s", targetPath);

  int rv;
  if (access(targetPath, F_OK) == 0) {
    rv = backup_create(targetPath);
  } else {
    rv = ensure_parent_dir(targetPath);
    createdNew = rv == RESULT_OK;
  }
  if (rv != RESULT_OK) return rv;

  rv = archiveReader.ExtractFile(targetPath, targetPath);
  if (rv == RESULT_OK) extracted = true;
  return rv;
}

void AddAction::Finish(int status) {
  RunLog::Instance().Write("FINISH ADD %s", targetPath);
  // A failed update takes the new file away: the backup, when there is
  // one, then goes back in its place, and where nothing stood before,
  // nothing stands after, not even a partly written file.
  if (status != RESULT_OK && (extracted || createdNew)) (void)remove(targetPath);
  backup_conclude(targetPath, status);
}

int AddIfAction::ParseLine(char *line) {
  conditionPath = get_valid_path(&line, false);
  if (!conditionPath) return RESULT_BAD_MANIFEST;
  // The separator between the two quoted paths.
  if (!NextToken("\"", &line)) return RESULT_BAD_MANIFEST;
  return AddAction::ParseLine(line);
}

int AddIfAction::Prepare() {
  if (access(conditionPath, F_OK) != 0) {
    conditionPath = nullptr;
    return RESULT_OK;
  }
  return AddAction::Prepare();
}

int AddIfAction::Execute() { return conditionPath ? AddAction::Execute() : RESULT_OK; }

void AddIfAction::Finish(int status) {
  if (conditionPath) AddAction::Finish(status);
}
