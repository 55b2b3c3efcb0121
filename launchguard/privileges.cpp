#include "privileges.h"

#include <unistd.h>

int DropPrivileges() {
  // All three ids at once: setgid and setuid leave the saved id at root
  // when the process lacks the capability to change it, and a later
  // seteuid(0) would then take root back. Setting every id to the real one
  // is allowed without any capability, so only a real fault makes it fail.
  gid_t gid = getgid();
  if (setresgid(gid, gid, gid) != 0) return -1;
  uid_t uid = getuid();
  if (setresuid(uid, uid, uid) != 0) return -1;
  return 0;
}
