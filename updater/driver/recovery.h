// Settling what an interrupted run left: at the start of a run on an
// apply-to directory, the journal of a run that crashed or lost power is
// found in the working folder and settled before anything else happens.
// Before its commit, every change it made is undone; after it, the changes
// it had not finished are completed. Settling is itself safe to interrupt:
// each step can be made again, and the journal goes only when all of them
// are on the disk.
#pragma once

struct RunContext;

// Settles the journal found in the apply-to directory (the working
// directory), if any. *alreadyApplied is set when the journal was
// committed for the very archive of this run: the update is then in place
// and must not be applied again, and the journal stays until the outcome
// is recorded. 0 (also when there is no journal), RESULT_BAD_JOURNAL,
// RESULT_FOREIGN_JOURNAL, or RESULT_WRITE_FAILED when a change could not
// be undone or made durable (logged); the journal then stays for the next
// run.
int RecoverInterruptedRun(RunContext *context, bool *alreadyApplied);
