// Backups: whatever stands at a path is kept beside it under the path's
// backup name ("%s.koru-backup") while an action replaces or removes it,
// and is settled once the update's outcome is known: renamed back when the
// update failed, deleted when it succeeded. At most one backup per path.
#pragma once

// Forms the backup name of the path in a 1024-byte buffer. False when it
// does not fit and was cut: a cut name must never be used.
bool backup_name(const char *path, char *name);

// RESULT_OK when the backup name of the path fits its buffer, else
// RESULT_NAME_TOO_LONG (logged). Checked when a path is read from the
// manifest, so that no action is left with a path it cannot back up.
int check_backup_name(const char *path);

// Moves whatever stands at the path to its backup name, replacing an older
// backup. The result of rename_file, or RESULT_NAME_TOO_LONG.
int backup_create(const char *path);

// Renames the backup back over the path, removing what stands there now.
// Having no backup is logged and counts as success (0).
// RESULT_NAME_TOO_LONG when the backup name does not fit.
int backup_restore(char *path);

// Removes the backup when there is one. 0, RESULT_WRITE_FAILED or
// RESULT_NAME_TOO_LONG.
int backup_delete(const char *path);

// Removes a backup that an earlier run left at the path's backup name
// (a file, a link or an empty directory), silently, so that a backup
// found there later can only be this run's. Failures are ignored: the
// backup of the path then fails as it would have.
void backup_remove_stale(const char *path);

// Restores the backup when status (the update's outcome) is not 0, else
// deletes it. Failures show only in the log.
void backup_conclude(char *path, int status);
