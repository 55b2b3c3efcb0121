// The input is a manifest, optionally followed by a NUL byte and the text
// of the installation's "precomplete" file. The manifest is read from its
// file and turned into an action list, and the precomplete file into one
// of its own; no action is prepared or executed. Every path an action
// keeps must be relative and free of "..", and must point into the text it
// was parsed from, which the list keeps alive.
//
// The working folder holds two small trees for "rmrfdir" lines: "tree/"
// with a file, a folder with a file and a link, and "odd/" with a name
// that contains "..".
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "actions/action.h"
#include "actions/add_action.h"
#include "actions/manifest.h"
#include "actions/patch_action.h"
#include "actions/remove_action.h"
#include "actions/run_context.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fuzz_support.h"

namespace {

// A text an action may point into: [start, start + size].
struct Text {
  const char *start;
  size_t size;
};

bool Within(const char *p, const Text &text) {
  return text.start && p >= text.start && p <= text.start + text.size;
}

// A path of the installation, as every action must keep it.
void CheckPath(const char *what, const char *path, const Text &manifest, const Text &precomplete,
               const char *ownedLine) {
  FUZZ_CHECK(path, "%s: no path", what);
  FUZZ_CHECK(path[0] != '\0' && path[0] != '/' && !strstr(path, ".."), "%s: path \"%s\"", what,
             path);
  bool owned = ownedLine && path == ownedLine + 1;
  FUZZ_CHECK(owned || Within(path, manifest) || Within(path, precomplete),
             "%s: path \"%s\" points outside the texts it was parsed from", what, path);
}

void CheckAction(Action *action, const Text &manifest, const Text &precomplete) {
  if (auto *remove = dynamic_cast<RemoveFileAction *>(action)) {
    CheckPath("remove", remove->targetPath, manifest, precomplete, remove->ownedLine);
  } else if (auto *rmdir = dynamic_cast<RemoveDirAction *>(action)) {
    CheckPath("rmdir", rmdir->targetPath, manifest, precomplete, rmdir->ownedLine);
  } else if (auto *patch = dynamic_cast<PatchAction *>(action)) {
    CheckPath("patch", patch->targetPath, manifest, precomplete, nullptr);
    FUZZ_CHECK(patch->patchName && Within(patch->patchName, manifest), "patch: item name");
    if (auto *patchIf = dynamic_cast<PatchIfAction *>(action))
      CheckPath("patch-if", patchIf->conditionPath, manifest, precomplete, nullptr);
  } else if (auto *add = dynamic_cast<AddAction *>(action)) {
    CheckPath("add", add->targetPath, manifest, precomplete, nullptr);
    if (auto *addIf = dynamic_cast<AddIfAction *>(action))
      CheckPath("add-if", addIf->conditionPath, manifest, precomplete, nullptr);
  } else {
    FUZZ_CHECK(false, "an action of an unknown kind");
  }
}

// The links of the list agree with its first, last and count, and each
// action is sound.
void CheckList(const ActionList &list, const Text &manifest, size_t precompleteSize) {
  Text precomplete = {list.precompleteText, precompleteSize};
  int32_t count = 0;
  Action *last = nullptr;
  for (Action *action = list.first; action; action = action->next) {
    CheckAction(action, manifest, precomplete);
    FUZZ_CHECK(action->progressCost == 1, "a new action costs %d", action->progressCost);
    last = action;
    ++count;
  }
  FUZZ_CHECK(count == list.count && last == list.last, "the list counts %d, its links %d",
             list.count, count);
}

void MakeTrees(const std::string &folder) {
  MakeFolder(folder + "/tree");
  MakeFolder(folder + "/tree/s");
  WriteWholeFile(folder + "/tree/a", "a", 1);
  WriteWholeFile(folder + "/tree/s/b", "b", 1);
  symlink("a", (folder + "/tree/link").c_str());
  MakeFolder(folder + "/odd");
  WriteWholeFile(folder + "/odd/x..y", "x", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string folder = FuzzPath("installation");
  static bool made = false;
  if (!made) {
    MakeFolder(folder);
    MakeTrees(folder);
    made = true;
  }

  const uint8_t *separator = (const uint8_t *)memchr(data, 0, size);
  size_t manifestSize = separator ? (size_t)(separator - data) : size;
  size_t precompleteSize = separator ? size - manifestSize - 1 : 0;
  WriteWholeFile(folder + "/manifest", data, manifestSize);
  if (separator)
    WriteWholeFile(folder + "/precomplete", separator + 1, precompleteSize);
  else
    remove((folder + "/precomplete").c_str());

  int previous = EnterFolder(folder);
  RunLog::Instance().Open(folder.c_str(), "update.log", nullptr, false);

  char *text = GetManifestContents("manifest");
  FUZZ_CHECK(text, "the manifest could not be read");
  Text manifest = {text, manifestSize};
  {
    RunContext context;
    ActionList list(&context);
    int rv = BuildActionList(text, &list);
    FUZZ_CHECK(rv == RESULT_OK || rv == RESULT_BAD_MANIFEST || rv == RESULT_UNEXPECTED_FILE ||
                   rv == RESULT_EXPAND_NO_MEMORY,
               "BuildActionList gave %d", rv);
    CheckList(list, manifest, precompleteSize);
  }
  {
    RunContext context;
    ActionList list(&context);
    int rv = AddPreCompleteActions(&list);
    FUZZ_CHECK(rv == RESULT_OK || rv == RESULT_BAD_MANIFEST, "AddPreCompleteActions gave %d", rv);
    FUZZ_CHECK(separator || list.count == 0, "actions without a precomplete file");
    CheckList(list, Text{nullptr, 0}, precompleteSize);
  }
  free(text);

  RunLog::Instance().Close();
  LeaveFolder(previous);
  return 0;
}
