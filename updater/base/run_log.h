// The update log: one plain-text file that receives every diagnostic of
// the updater, one line per message, with no timestamp, level or lock.
// The main thread writes it only before starting the worker and after
// joining it, so the two threads never write at the same time.
#pragma once

#include <cstdio>

class RunLog {
 public:
  // The one log of the process. The first call creates it (safely, even
  // when two threads make it together) and registers an exit handler that
  // closes it, so buffered lines reach the file on every normal exit.
  static RunLog &Instance();

  // Opens "dir/file" (or "dir/alternate" when given and "dir/file" does
  // not exist) for appending or truncating, never through a symbolic
  // link. Does nothing when already open; a failed open (a link at the
  // name among them) leaves the log closed and every line dropped.
  void Open(const char *dir, const char *file, const char *alternate, bool append);
  // As Open, for the log in the folder "dir/below": each folder named in
  // below (separated by "/") is entered without following a link, so that
  // a link planted at one of them cannot move the log into another
  // folder; such a link leaves the log closed. dir itself is followed. A
  // path "dir/below/file" (or alternate) that would not fit 1024 bytes is
  // refused, not cut.
  void OpenBelow(const char *dir, const char *below, const char *file, const char *alternate,
                 bool append);
  // Writes the formatted message and a newline; nothing when closed.
  void Write(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Writes "*** Warning: " message "***" and a newline; nothing when closed.
  void WriteWarning(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void Flush();
  // Closes and forgets the stream; later lines are dropped.
  void Close();

 private:
  RunLog() = default;
  FILE *stream_ = nullptr;
};
