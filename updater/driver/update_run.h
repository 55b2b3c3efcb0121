// The update run: the body of the worker thread.
#pragma once

// Applies the update (or performs the replace request) of the run whose
// RunContext is given, records the outcome in the log, the status file and
// the context's updateSucceeded, and asks the progress window to go.
void *DoUpdate(void *context);
