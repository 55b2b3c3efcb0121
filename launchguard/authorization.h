// Whether the caller may start the X server under the policy.
#pragma once

#include "policy.h"

// True when the caller may start the server. Under kConsole a caller other
// than root must have a virtual console (a character device with major 4
// and minor 0 to 63) as standard input, open for reading and answering as
// a terminal; when standard input's status cannot be read, that is
// reported and the caller is not authorized.
bool IsAuthorized(Policy policy);
