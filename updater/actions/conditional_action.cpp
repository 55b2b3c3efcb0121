/*
 * Reads and checks the quoted path that conditional actions start with: it is parsed at ParseLine,
 * and the check at Prepare clears the path when nothing exists there.
 */
#include "actions/conditional_action.h"

#include <cerrno>

#include "actions/manifest_tokens.h"
#include "base/run_log.h"
#include "fileops/file_helpers.h"
#include "fileops/path_beneath.h"

int ParseConditionPath(char **line, char **conditionPath) {
  *conditionPath = get_valid_path(line, false);
  if (!*conditionPath) return RESULT_BAD_MANIFEST;
  // The separator between the two quoted paths.
  if (!NextToken("\"", line)) return RESULT_BAD_MANIFEST;
  return RESULT_OK;
}

int CheckConditionPath(char **conditionPath) {
  int rv = check_path_beneath(*conditionPath, true);
  if (rv != RESULT_OK) return rv;
  int exists = path_existence(*conditionPath, true);
  if (exists < 0) {
    RunLog::Instance().Write("failed to read file status info: %s, err: %d", *conditionPath, errno);
    return RESULT_READ_FAILED;
  }
  // A missing path is no failure: the null path makes the wrapper skip every later step of the
  // wrapped action.
  if (exists == 0) *conditionPath = nullptr;
  return RESULT_OK;
}
