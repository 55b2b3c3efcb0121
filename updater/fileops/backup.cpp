#include "fileops/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/limits.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/file_helpers.h"

bool backup_name(const char *path, char *name) {
  return path_format(name, kPathBufferSize, "%s.koru-backup", path);
}

int check_backup_name(const char *path) {
  char backup[kPathBufferSize];
  if (backup_name(path, backup)) return RESULT_OK;
  // Cut short, the name could be another file, or the path itself, which
  // clearing the backup's place would then delete.
  RunLog::Instance().Write("check_backup_name: backup name too long for: %s", path);
  return RESULT_NAME_TOO_LONG;
}

int backup_create(const char *path) {
  char backup[kPathBufferSize];
  if (!backup_name(path, backup)) return check_backup_name(path);
  return rename_file_beside(path, backup, false);
}

int backup_restore(char *path) {
  char backup[kPathBufferSize];
  if (!backup_name(path, backup)) return check_backup_name(path);
  // A backup that is a dangling link exists all the same.
  if (path_existence(backup, false) == 0) {
    RunLog::Instance().Write("backup_restore: backup file doesn't exist: %s", backup);
    return RESULT_OK;
  }
  return rename_file_beside(backup, path, false);
}

int backup_delete(const char *path) {
  char backup[kPathBufferSize];
  if (!backup_name(path, backup)) return check_backup_name(path);
  // One look tells whether the backup is there and whether it must be
  // made owner-writable first.
  struct stat st;
  int rv;
  if (lstat(backup, &st) == 0)
    rv = ensure_remove_seen(backup, &st);
  else if (errno == ENOENT || errno == ENOTDIR)
    return RESULT_OK;
  else
    rv = ensure_remove(backup);  // whether it is there is unknown
  return rv != 0 ? RESULT_WRITE_FAILED : RESULT_OK;
}

void backup_remove_stale(const char *path) {
  char backup[kPathBufferSize];
  if (!backup_name(path, backup)) return;
  struct stat st;
  if (lstat(backup, &st) != 0) return;
  (void)(S_ISDIR(st.st_mode) ? rmdir(backup) : unlink(backup));
}

void backup_conclude(char *path, int status) {
  if (status != RESULT_OK)
    (void)backup_restore(path);
  else
    (void)backup_delete(path);
}
