// Usage: setid_denied_exec PROGRAM [ARGS...]
// Executes PROGRAM (with PROGRAM as its argv[0]) under a seccomp filter
// that makes setresuid and setresgid fail with EPERM, so that a test can
// see what a program does when it cannot give up its ids. Installing the
// filter needs CAP_SYS_ADMIN (given as an ambient capability) because the
// program is set-user-ID and no_new_privs would stop that from working.
// Exits 77 when the filter cannot be installed.
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// A system call number the filter refuses, or -1 where the platform lacks it.
#ifdef __NR_setresuid32
static const long kSetresuid32 = __NR_setresuid32;
static const long kSetresgid32 = __NR_setresgid32;
#else
static const long kSetresuid32 = -1;
static const long kSetresgid32 = -1;
#endif

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs("usage: setid_denied_exec PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  // A test helper, not a sandbox: the architecture field is not checked.
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (__u32)__NR_setresuid, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (__u32)__NR_setresgid, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (__u32)kSetresuid32, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (__u32)kSetresgid32, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {(unsigned short)(sizeof(code) / sizeof(code[0])), code};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    fprintf(stderr, "setid_denied_exec: cannot install the filter: %s\n", strerror(errno));
    return 77;
  }
  execv(argv[1], argv + 1);
  fprintf(stderr, "setid_denied_exec: cannot execute %s: %s\n", argv[1], strerror(errno));
  return 127;
}
