// The update's lock: one updater at a time on an update. Two runs on the
// same update would collide on its backups, patch files, status file and
// log, so every run first takes an exclusive lock (flock) on the file
// "update.lock" in the update directory, before it writes anything: the
// log and the status file belong to the run that holds the lock. The lock
// lasts until the process ends; its descriptor is closed on exec, so the
// callback program does not keep it. The lock file is never removed.
#pragma once

// Takes the lock of the update in dir, making the directory first when it
// is missing (as the status file would). On success the lock file stays
// open, holding the lock, until the process ends. RESULT_UPDATE_IN_PROGRESS when
// another process holds the lock; RESULT_WRITE_FAILED when the lock file
// cannot be made or opened (a directory that refuses new files, a
// symbolic link at its name) or locked. Each failure writes one line
// naming the update directory and the code to standard error: the log is
// not open yet, and belongs to whichever run holds the lock.
int TakeUpdateLock(const char *dir);
