// The update log: one plain-text file that receives every diagnostic of
// the updater, one line per message, with no timestamp, level or lock.
// The main thread writes it only before starting the worker and after
// joining it, so the two threads never write at the same time. Threads
// that make files ahead for the run write into a capture of their own
// instead, which the run writes into the log at the point where the
// lines belong, so that the log does not depend on which thread ran when.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Lines kept aside for the log, in order.
struct RunLogCapture {
  char *text = nullptr;  // owned; the lines, each with its newline
  size_t length = 0;
  size_t capacity = 0;
  // Lines were dropped: no memory, or the capture reached its bound.
  bool truncated = false;
};

// The most bytes one capture keeps.
constexpr size_t kRunLogCaptureLimit = 64 * 1024;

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
  // From now on, this thread's lines go into the capture (null: into the
  // log again).
  static void CaptureThisThread(RunLogCapture *capture);
  // Writes the captured lines into the log, then a line saying that some
  // were dropped if any were.
  void WriteCaptured(const RunLogCapture &capture);
  // Closes and forgets the stream; later lines are dropped.
  void Close();

 private:
  RunLog() = default;
  void WriteLine(const char *prefix, const char *format, va_list args, const char *suffix);
  FILE *stream_ = nullptr;
};

// Frees the captured lines and empties the capture.
void FreeRunLogCapture(RunLogCapture *capture);
