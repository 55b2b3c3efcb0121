#include "actions/manifest.h"

#include <cstdio>
#include <cstring>

#include "actions/add_action.h"
#include "actions/manifest_tokens.h"
#include "actions/patch_action.h"
#include "actions/remove_action.h"
#include "actions/run_context.h"
#include "base/read_whole_file.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/file_helpers.h"

char *GetManifestContents(const char *path) {
  char *contents;
  size_t length;
  switch (read_whole_file(path, &contents, &length)) {
    case READ_WHOLE_OPEN:
      RunLog::Instance().Write("GetManifestContents: error opening manifest file: %s", path);
      break;
    case READ_WHOLE_STAT:
      RunLog::Instance().Write("GetManifestContents: error stating manifest file: %s", path);
      break;
    case READ_WHOLE_READ:
      RunLog::Instance().Write("GetManifestContents: error reading manifest file: %s", path);
      break;
    default:
      break;
  }
  return contents;
}

// Creates the action that a manifest keyword stands for, or none when the
// keyword makes no action.
static Action *CreateManifestAction(const char *keyword, RunContext *context) {
  if (!strcmp(keyword, "remove")) return new RemoveFileAction(context);
  if (!strcmp(keyword, "rmdir")) return new RemoveDirAction(context);
  if (!strcmp(keyword, "add")) return new AddAction(context);
  if (!strcmp(keyword, "patch")) return new PatchAction(context);
  if (!strcmp(keyword, "add-if")) return new AddIfAction(context);
  if (!strcmp(keyword, "patch-if")) return new PatchIfAction(context);
  return nullptr;
}

// Takes the next line of a manifest or precomplete text that is not a
// comment. False at the end of the text; otherwise the keyword is the
// line's first word (none for a line of blanks) and the arguments the rest
// of the line (possibly none).
static bool NextInstruction(char **rest, char **keyword, char **arguments) {
  char *line;
  do {
    line = NextToken("\r\n", rest);
    if (!line) return false;
  } while (line[0] == '#');
  *arguments = line;
  *keyword = NextToken(" \t", arguments);
  return true;
}

// Parses an action's arguments and appends it; a failed action is
// destroyed here.
static int ParseAndAppend(Action *action, char *arguments, ActionList *list) {
  int rv = action->ParseLine(arguments);
  if (rv != RESULT_OK) {
    delete action;
    return rv;
  }
  list->Append(action);
  return RESULT_OK;
}

int AddPreCompleteActions(ActionList *list) {
  // An update of the system itself leaves the precomplete file alone.
  if (list->context->isOsUpdate) return RESULT_OK;

  char *text = GetManifestContents("precomplete");
  if (!text) {
    RunLog::Instance().Write(
        "AddPreCompleteActions: error getting contents of precomplete manifest");
    // Only a missing file means there is nothing to remove: one that is
    // there but cannot be read would leave every file it lists behind.
    return path_existence("precomplete", true) == 0 ? RESULT_OK : RESULT_READ_FAILED;
  }
  // The actions point into the text: it lives as long as the list.
  list->precompleteText = text;

  char *rest = text;
  char *keyword, *arguments;
  while (NextInstruction(&rest, &keyword, &arguments)) {
    if (!keyword) {
      RunLog::Instance().Write("AddPreCompleteActions: token not found in manifest");
      return RESULT_BAD_MANIFEST;
    }

    Action *action = nullptr;
    if (!strcmp(keyword, "remove"))
      action = new RemoveFileAction(list->context);
    else if (!strcmp(keyword, "rmdir"))
      action = new RemoveDirAction(list->context);
    else if (!strcmp(keyword, "remove-cc"))
      continue;
    else {
      RunLog::Instance().Write("AddPreCompleteActions: unknown token: %s", keyword);
      return RESULT_BAD_MANIFEST;
    }
    int rv = ParseAndAppend(action, arguments, list);
    if (rv != RESULT_OK) return rv;
  }
  return RESULT_OK;
}

int BuildActionList(char *text, ActionList *list) {
  bool isFirstLine = true;
  char *rest = text;
  char *keyword, *arguments;
  while (NextInstruction(&rest, &keyword, &arguments)) {
    if (!keyword) {
      RunLog::Instance().Write("DoUpdate: token not found in manifest");
      return RESULT_BAD_MANIFEST;
    }

    bool wasFirstLine = isFirstLine;
    isFirstLine = false;
    if (wasFirstLine && !strcmp(keyword, "type")) {
      // A type line without a value is logged and ignored like any type
      // other than "complete".
      char *type = NextToken("\"", &arguments);
      RunLog::Instance().Write("UPDATE TYPE %s", type ? type : "");
      if (type && !strcmp(type, "complete")) {
        int rv = AddPreCompleteActions(list);
        if (rv != RESULT_OK) return rv;
      }
      continue;
    }

    if (!strcmp(keyword, "add-cc")) continue;

    if (!strcmp(keyword, "rmrfdir")) {
      // The folder obeys the rules of every other path of the manifest.
      char *dir = get_valid_path(&arguments, true);
      if (!dir) return RESULT_BAD_MANIFEST;
      int rv = add_dir_entries(dir, list);
      if (rv != RESULT_OK) return rv;
      continue;
    }

    Action *action = CreateManifestAction(keyword, list->context);
    if (!action) {
      RunLog::Instance().Write("DoUpdate: unknown token: %s", keyword);
      return RESULT_BAD_MANIFEST;
    }
    int rv = ParseAndAppend(action, arguments, list);
    if (rv != RESULT_OK) return rv;
  }
  return RESULT_OK;
}
