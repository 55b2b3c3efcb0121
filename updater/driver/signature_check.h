// The signature check of an update run: an updater built with trusted
// keys applies only an archive that one of them signed.
#pragma once
#include "actions/run_context.h"

// Checks the open archive against the context's trusted keys, with a log
// line for the outcome. RESULT_OK when a trusted key's signature is valid
// or the program has no keys; else RESULT_NOT_SIGNED,
// RESULT_BAD_SIGNATURE, RESULT_UNKNOWN_SIGNATURE_ALGORITHM,
// RESULT_BAD_SIGNATURE_AREA or RESULT_READ_FAILED. *identified is set when
// the check's own pass put the archive's identity into the run's journal.
int CheckUpdateSignature(RunContext *context, bool *identified);
