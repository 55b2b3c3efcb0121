// Giving up the root privileges of the set-user-ID bit for good.
#pragma once

// Sets the real, effective and saved group ids to the real group id, then
// the three user ids to the real user id. Returns 0, or -1 with errno set
// by the call that failed; the caller must then not go on.
int DropPrivileges();
