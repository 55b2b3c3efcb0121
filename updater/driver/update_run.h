// The update run: the body of the worker thread, and the two values
// through which the worker tells the progress window how far it is and
// when to go away.
#pragma once

#include <atomic>
#include <cstdint>

// Percent done, 0 to 100; written by the worker, polled by the window.
extern std::atomic<float> progressPercent;
// Set to 1 when the run has ended; polled by the window.
extern std::atomic<int32_t> quitRequested;

// Both are read and written whole without a lock on every target.
static_assert(std::atomic<float>::is_always_lock_free, "progressPercent must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "quitRequested must be lock-free");

void SetProgressPercent(float percent);
void QuitProgressUI();

// Applies the update (or performs the replace request) and records the
// outcome in the log, the status file and updateSucceeded.
void *DoUpdate(void *unused);
