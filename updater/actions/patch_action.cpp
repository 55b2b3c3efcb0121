#include "actions/patch_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "actions/make_ahead.h"
#include "actions/manifest_tokens.h"
#include "actions/run_context.h"
#include "actions/run_journal.h"
#include "archive/archive_reader.h"
#include "archive/crc32.h"
#include "base/path_join.h"
#include "base/read_whole_file.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/backup.h"
#include "fileops/file_helpers.h"
#include "fileops/path_beneath.h"
#include "fileops/working_dir.h"

// The name of a patch file in the working directory.
static void PatchFileName(int32_t number, char (&name)[kPatchFileNameSize]) {
  snprintf(name, sizeof(name), "%d.patch", (int)number);
}

// Removes the action's patch file, if one belongs to it, from the working
// directory, never through a link.
static void RemovePatchFile(PatchAction *action) {
  if (action->patchFilePath[0] == '\0') return;
  char name[kPatchFileNameSize];
  PatchFileName(action->patchNumber, name);
  remove_working_file(action->context->applyToDir, name);
  action->patchFilePath[0] = '\0';
}

PatchAction::~PatchAction() {
  RemovePatchFile(this);
  free(sourceBuffer);
}

int PatchAction::ParseLine(char *line) {
  patchName = NextToken("\"", &line);
  if (!patchName) return RESULT_BAD_MANIFEST;
  // The separator between the two quoted arguments.
  if (!NextToken("\"", &line)) return RESULT_BAD_MANIFEST;
  targetPath = get_valid_path(&line, false);
  if (!targetPath) return RESULT_BAD_MANIFEST;
  return check_backup_name(targetPath);
}

int PatchAction::Prepare() {
  // The installed file is read through its last link, if it is one.
  int rv = check_path_beneath(targetPath, true);
  if (rv != RESULT_OK) return rv;
  RunLog::Instance().Write("PREPARE PATCH %s", targetPath);

  patchNumber = context->patchCounter++;
  return ExtractPatchFile();
}

// Extracts the patch item into the action's patch file in the working
// directory.
int PatchAction::ExtractPatchFile() {
  int rv;
  // A cut name could be another file of the installation, which the
  // removal of the patch file would delete.
  char fullName[kPathBufferSize];
  if (!path_format(fullName, sizeof(fullName), "%s/updating/%d.patch", context->applyToDir,
                   (int)patchNumber)) {
    RunLog::Instance().Write("patch file name too long: %s/updating/%d.patch", context->applyToDir,
                             (int)patchNumber);
    return RESULT_NAME_TOO_LONG;
  }
  int workingDir = open_working_dir(context->applyToDir, RESULT_WRITE_FAILED, &rv);
  if (workingDir < 0) return rv;

  // The patch file is made fresh: whatever stands at its name (a leftover,
  // a link) goes first, and the new file is never a link's target.
  char name[kPatchFileNameSize];
  PatchFileName(patchNumber, name);
  (void)unlinkat(workingDir, name, 0);
  int fd = openat(workingDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  int error = errno;
  close(workingDir);
  if (fd < 0) {
    RunLog::Instance().Write("unable to create patch file: %s, err: %d", fullName, error);
    return RESULT_WRITE_FAILED;
  }
  snprintf(patchFilePath, sizeof(patchFilePath), "%s", fullName);
  FILE *patch = fdopen(fd, "wb");
  if (!patch) {
    RunLog::Instance().Write("unable to create patch file: %s, err: %d", fullName, errno);
    close(fd);
    return RESULT_WRITE_FAILED;
  }
  rv = context->archive.ExtractToStream(patchName, patch, fullName);
  if (fclose(patch) != 0 && rv == RESULT_OK) {
    RunLog::Instance().Write("unable to write patch file: %s, err: %d", fullName, errno);
    rv = RESULT_WRITE_FAILED;
  }
  return rv;
}

// Opens the prepared patch file for reading through the working
// directory, never through a link. None, with RESULT_READ_FAILED or
// RESULT_BAD_WORKING_DIR in *result, when that cannot be done.
FILE *PatchAction::OpenPatchFile(int *result) {
  *result = RESULT_READ_FAILED;
  if (patchFilePath[0] == '\0') return nullptr;
  int workingDir = open_working_dir(context->applyToDir, RESULT_READ_FAILED, result);
  if (workingDir < 0) return nullptr;
  char name[kPatchFileNameSize];
  PatchFileName(patchNumber, name);
  int fd = openat(workingDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  close(workingDir);
  FILE *patch = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!patch) {
    RunLog::Instance().Write("unable to open patch file: %s, err: %d", patchFilePath, errno);
    if (fd >= 0) close(fd);
    *result = RESULT_READ_FAILED;
  }
  return patch;
}

int PatchAction::LoadSourceFile(int file) {
  struct stat st;
  if (fstat(file, &st) != 0) {
    RunLog::Instance().Write("LoadSourceFile: unable to stat destination file: %s, err: %d",
                             targetPath, errno);
    return RESULT_READ_FAILED;
  }

  if (st.st_size != (off_t)patchHeader.sourceLength) {
    RunLog::Instance().Write(
        "LoadSourceFile: destination file size %d does not match expected size %d", (int)st.st_size,
        (int)patchHeader.sourceLength);
    return RESULT_UNEXPECTED_FILE;
  }

  // One window, whatever the size of the file: the CRC is taken through
  // it here, and ApplyPatch reads the source through it afterwards.
  free(sourceBuffer);
  sourceBuffer = (unsigned char *)malloc(kPatchSourceWindowSize);
  if (!sourceBuffer) return RESULT_NO_MEMORY;

  uint32_t crc = kCrc32Start;
  for (uint32_t done = 0; done < patchHeader.sourceLength;) {
    uint32_t left = patchHeader.sourceLength - done;
    uint32_t ask = left < kPatchSourceWindowSize ? left : kPatchSourceWindowSize;
    if (!pread_exactly(file, sourceBuffer, ask, (off_t)done)) {
      RunLog::Instance().Write("LoadSourceFile: error reading destination file: %s", targetPath);
      return RESULT_READ_FAILED;
    }
    crc = UpdateCrc32(crc, sourceBuffer, ask);
    done += ask;
  }
  crc = ~crc;
  if (crc != patchHeader.sourceCrc) {
    RunLog::Instance().Write(
        "LoadSourceFile: destination file crc %d does not match expected crc %d", (int32_t)crc,
        (int32_t)patchHeader.sourceCrc);
    return RESULT_CRC_MISMATCH;
  }
  return RESULT_OK;
}

// Patches the installed file, open at installed and checked, into the
// new file open as result, which logName names in the log. The patch
// stream, the installed file's descriptor and the result are closed
// whatever happens.
int PatchAction::ApplyInto(FILE *result, FILE *patch, int installed, const char *logName) {
  // The reservation only helps the writes that follow; its result is moot.
  (void)posix_fallocate(fileno(result), 0, (off_t)patchHeader.resultLength);

  int rv = ApplyPatch(&patchHeader, fileno(patch), installed, sourceBuffer, result);
  // Only a write into the new file fails the patch with this code.
  if (rv == RESULT_WRITE_FAILED)
    RunLog::Instance().Write("unable to write new file: %s, err: %d", logName, errno);

  close(installed);
  fclose(patch);
  free(sourceBuffer);
  sourceBuffer = nullptr;

  // A patch that passed every check can still end early or run long: the
  // new file must have exactly the length the patch promises.
  if (rv == RESULT_OK) {
    off_t written = fflush(result) == 0 ? ftello(result) : -1;
    if (written < 0) {
      RunLog::Instance().Write("unable to write new file: %s, err: %d", logName, errno);
      rv = RESULT_WRITE_FAILED;
    } else if (written != (off_t)patchHeader.resultLength) {
      rv = RESULT_BAD_PATCH;
    }
  }
  if (fclose(result) != 0 && rv == RESULT_OK) {
    RunLog::Instance().Write("unable to write new file: %s, err: %d", logName, errno);
    rv = RESULT_WRITE_FAILED;
  }
  return rv;
}

void PatchAction::NoteChanges(RunJournal *journal) {
  JournalNoteChange(journal, kJournalBackup, targetPath);
}

// Opens the patch file and reads its header, opens the installed file and
// checks it against the header, and reads its status; on success the
// patch stream and the installed file's descriptor are the caller's. The
// descriptor stays open from the checks to the apply, so that the file
// patched is the file checked, whatever happens to its name. With note,
// the installed file's identity is kept there as soon as it is open.
int PatchAction::OpenCheckedSource(FILE **patch, int *installed, struct stat *status,
                                   PatchSource *note) {
  int rv;
  *patch = OpenPatchFile(&rv);
  if (!*patch) return rv;

  rv = ReadPatchHeader(*patch, &patchHeader);
  if (rv != RESULT_OK) {
    fclose(*patch);
    return rv;
  }

  *installed = open(targetPath, O_RDONLY | O_CLOEXEC);
  if (*installed < 0) {
    RunLog::Instance().Write("unable to open destination file: %s, err: %d", targetPath, errno);
    fclose(*patch);
    return RESULT_READ_FAILED;
  }
  struct stat st;
  if (note && fstat(*installed, &st) == 0) {
    note->known = true;
    note->device = st.st_dev;
    note->inode = st.st_ino;
    note->size = st.st_size;
    note->modified = st.st_mtim;
    note->changed = st.st_ctim;
  }
  rv = LoadSourceFile(*installed);
  if (rv != RESULT_OK) {
    RunLog::Instance().Write("LoadSourceFile failed");
    close(*installed);
    fclose(*patch);
    return rv;
  }

  if (fstat(*installed, status) != 0) {
    RunLog::Instance().Write("failed to read file status info: %s, err: %d", targetPath, errno);
    close(*installed);
    fclose(*patch);
    return RESULT_READ_FAILED;
  }
  return RESULT_OK;
}

int PatchAction::MakeAhead(AheadWork *work) {
  FILE *patch;
  int installed;
  struct stat st;
  int rv = OpenCheckedSource(&patch, &installed, &st, &aheadSource);
  if (rv != RESULT_OK) return rv;
  (void)unlinkat(work->workingDir, work->name, 0);
  FILE *result = create_with_mode_at(work->workingDir, work->name, st.st_mode);
  if (!result) {
    RunLog::Instance().Write("unable to create new file: %s, err: %d", work->logName, errno);
    close(installed);
    fclose(patch);
    return RESULT_WRITE_FAILED;
  }
  rv = ApplyInto(result, patch, installed, work->logName);
  // The patch file goes at once, so that the files made ahead take no
  // more room than the new files; a patch made in place after all
  // extracts it again.
  if (rv == RESULT_OK) RemovePatchFile(this);
  return rv;
}

// Whether the installed file is still the one the patch was made ahead
// from: the same file, not written or changed since.
bool PatchAction::AheadSourceUnchanged() const {
  struct stat st;
  const PatchSource &source = aheadSource;
  if (!source.known || stat(targetPath, &st) != 0) return false;
  return st.st_dev == source.device && st.st_ino == source.inode && st.st_size == source.size &&
         st.st_mtim.tv_sec == source.modified.tv_sec &&
         st.st_mtim.tv_nsec == source.modified.tv_nsec &&
         st.st_ctim.tv_sec == source.changed.tv_sec && st.st_ctim.tv_nsec == source.changed.tv_nsec;
}

int PatchAction::Execute() {
  RunLog::Instance().Write("EXECUTE PATCH %s", targetPath);

  int rv;
  if (ahead.made && AheadSourceUnchanged()) {
    RunLog::Instance().WriteCaptured(ahead.log);
    RemovePatchFile(this);
    if (ahead.result != RESULT_OK) return ahead.result;
    rv = backup_create(targetPath);
    return rv != RESULT_OK ? rv : MoveAheadFileIntoPlace(this, targetPath);
  }
  // An earlier action changed the file (or nothing was made): patched
  // here, from the file as it now stands.
  DiscardAheadFile(this);
  if (patchFilePath[0] == '\0') {
    rv = ExtractPatchFile();
    if (rv != RESULT_OK) return rv;
  }

  FILE *patch;
  int installed;
  struct stat st;
  rv = OpenCheckedSource(&patch, &installed, &st, nullptr);
  if (rv != RESULT_OK) return rv;

  rv = backup_create(targetPath);
  if (rv != RESULT_OK) {
    close(installed);
    fclose(patch);
    return rv;
  }
  // The new file is made where the backup freed the name, never through
  // a link that took the name meanwhile.
  FILE *result = create_with_mode(targetPath, st.st_mode);
  if (!result) {
    RunLog::Instance().Write("unable to create new file: %s, err: %d", targetPath, errno);
    close(installed);
    fclose(patch);
    RemovePatchFile(this);
    return RESULT_WRITE_FAILED;
  }
  rv = ApplyInto(result, patch, installed, targetPath);
  RemovePatchFile(this);
  return rv;
}

void PatchAction::Finish(int status) {
  RunLog::Instance().Write("FINISH PATCH %s", targetPath);
  backup_conclude(targetPath, status);
}
