#include "driver/signature_check.h"

#include <cstdlib>

#include "archive/archive_signing.h"
#include "archive/signing_keys.h"
#include "base/result_codes.h"
#include "base/run_log.h"

// Logs the trusted key whose signature was found valid.
static void LogValidSignature(const SignatureCheck *check) {
  for (uint32_t n = 0; n < check->area.count; n++) {
    if (check->states[n] != SIGNATURE_VALID) continue;
    char text[kPublicKeyTextSize];
    FormatSigner(&check->area.entries[n], text);
    RunLog::Instance().Write("SIGNATURE valid: signed by the trusted key %s", text);
    return;
  }
}

static void LogRefusal(SignatureVerdict verdict, const char *why) {
  RunLog &log = RunLog::Instance();
  switch (verdict) {
    case VERDICT_SIGNED:
      break;
    case VERDICT_NOT_SIGNED:
      log.Write("SIGNATURE REFUSED: the archive is not signed by a trusted key");
      break;
    case VERDICT_BAD_SIGNATURE:
      log.Write(
          "SIGNATURE REFUSED: a trusted key's signature does not verify: the archive was "
          "changed after it was signed");
      break;
    case VERDICT_UNKNOWN_ALGORITHM:
      log.Write("SIGNATURE REFUSED: the archive is signed only with unknown algorithms");
      break;
    case VERDICT_DAMAGED:
      log.Write("SIGNATURE REFUSED: the signature area is damaged: %s", why);
      break;
    case VERDICT_READ_FAILED:
      log.Write("SIGNATURE REFUSED: %s", why);
      break;
  }
}

int CheckUpdateSignature(RunContext *context, bool *identified) {
  *identified = false;
  if (context->trustedKeyCount == 0) return RESULT_OK;
  // The check holds eight signatures of up to 1 KiB each: off the stack
  // of the worker thread.
  SignatureCheck *check = (SignatureCheck *)malloc(sizeof(SignatureCheck));
  if (!check) {
    RunLog::Instance().Write("SIGNATURE REFUSED: no memory for the check");
    return RESULT_NO_MEMORY;
  }
  const char *why = "";
  VerifiedIndex verified;
  SignatureVerdict verdict =
      CheckArchiveSignatures(context->archive.Descriptor(), context->trustedKeys,
                             context->trustedKeyCount, check, &why, &verified);
  int rv = SignatureVerdictResult(verdict);
  if (verdict == VERDICT_SIGNED) {
    LogValidSignature(check);
    // The pass that checked the signatures named the archive too: it is
    // not read again for the journal.
    if (check->identified) {
      context->journal.archive = check->identity;
      *identified = true;
    }
    // From now on the run finds its items through the index the check
    // read, and each item's bytes are checked again as they are used.
    rv = context->archive.AdoptVerifiedIndex(&verified);
    if (rv != RESULT_OK) RunLog::Instance().Write("SIGNATURE REFUSED: no memory for the check");
  } else {
    LogRefusal(verdict, why);
  }
  FreeVerifiedIndex(&verified);
  free(check);
  return rv;
}
