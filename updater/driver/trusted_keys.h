// The public keys compiled into the program, whose signatures an update
// archive must carry. The definition is made when the build is configured
// (cmake/trusted_keys.cmake), so that no file on the device can change
// them; a program built without keys checks no signatures.
#pragma once
#include "archive/archive_signing.h"

// The keys, and their count in *count (0, with none, for no keys).
const PublicKey *TrustedKeys(int *count);
