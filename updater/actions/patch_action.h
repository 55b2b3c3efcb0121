// "patch": turn an installed file into its new version with a binary patch
// from the archive, after proving that the file is the one the patch was
// made for (same length and CRC-32). "patch-if": the same, only when a
// condition path exists at Prepare.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "actions/action.h"
#include "actions/conditional_action.h"
#include "archive/patch.h"
#include "base/limits.h"

// Room for a patch file's name in the working directory: "%d.patch".
constexpr int kPatchFileNameSize = 32;

// The installed file a patch was made ahead from, when it could be told:
// the patch made ahead stands only while that file is unchanged.
struct PatchSource {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {0, 0};
  struct timespec changed = {0, 0};
};

class PatchAction : public Action {
 public:
  using Action::Action;
  // Removes a patch file still named and releases the source buffer.
  ~PatchAction() override;
  int ParseLine(char *line) override;
  int Prepare() override;
  void NoteChanges(RunJournal *journal) override;
  int Execute() override;
  void Finish(int status) override;
  const char *AheadTarget() const override { return targetPath; }
  const char *BackupTarget() const override { return targetPath; }
  // Patches the installed file into the working file, leaving the patch
  // file for the execute pass (which patches in place after all when the
  // installed file changed meanwhile).
  int MakeAhead(AheadWork *work) override;

  // Checks the file to patch, open at the descriptor, against the header
  // (size, then CRC), reading it through sourceBuffer, which it allocates
  // and which ApplyPatch then reads the file through.
  int LoadSourceFile(int file);

  char *patchName = nullptr;   // archive item of the patch (manifest text)
  char *targetPath = nullptr;  // installed file to patch (manifest text)
  int32_t patchNumber = -1;
  PatchHeader patchHeader = {};
  // The window of kPatchSourceWindowSize bytes the file to patch is read
  // through, whatever its size.
  unsigned char *sourceBuffer = nullptr;
  // The extracted patch file ("updating/%d.patch" under the apply-to
  // directory, reached through the working directory's descriptor); empty
  // whenever no such file belongs to the action.
  char patchFilePath[kPathBufferSize] = "";
  PatchSource aheadSource;

 private:
  int ExtractPatchFile();
  FILE *OpenPatchFile(int *result);
  int OpenCheckedSource(FILE **patch, int *installed, struct stat *status, PatchSource *note);
  int ApplyInto(FILE *result, FILE *patch, int installed, const char *logName);
  bool AheadSourceUnchanged() const;
};

class PatchIfAction : public ConditionalAction<PatchAction> {
 public:
  using ConditionalAction::ConditionalAction;
};
