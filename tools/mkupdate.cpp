// mkupdate: builds an update archive from installation trees. A complete
// update adds every file of the new tree; a partial one turns the old tree
// into the new one with adds, binary patches (made by the qbdiff program
// that is installed beside this one) and removals. Every item is a bzip2
// stream; the items are made by worker threads, one per core unless told
// otherwise, and staged in a folder beside the archive, from which the
// archive library writes the archive, which is then signed with each
// secret key given.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/product_info.h"
#include "mkupdate_build.h"
#include "tool_signing.h"

namespace {

const char kUsage[] =
    "Usage: mkupdate -c NEWTREE -o ARCHIVE -I ID -V VERSION [-j N]\n"
    "                [-s SECRETKEY]...\n"
    "       mkupdate -p OLDTREE NEWTREE -o ARCHIVE -I ID -V VERSION [-j N]\n"
    "                [-s SECRETKEY]...\n"
    "       mkupdate -h\n"
    "\n"
    "  -c NEWTREE          a complete update: adds every file of NEWTREE\n"
    "  -p OLDTREE NEWTREE  a partial update that turns OLDTREE into NEWTREE\n"
    "  -o ARCHIVE          the archive to write (normally update.qar)\n"
    "  -I ID, -V VERSION   the product identifier and version it carries\n"
    "  -j N                N worker threads compress items and make patches\n"
    "                      (default: one per core; the archive is the same)\n"
    "  -s SECRETKEY        sign the archive with the secret key of this file\n"
    "                      (up to 8 times, one signature each)\n"
    "  -h                  this help\n"
    "\n"
    "The archive holds \"updatev2.manifest\" and a generated \"precomplete\"\n"
    "file (a \"precomplete\" file in NEWTREE is replaced by it). Symbolic\n"
    "links, special files, empty folders that the old tree lacks, files of\n"
    "4 GiB or more, names with '\"', CR, LF or \"..\", paths that change\n"
    "between file and folder, and the names the updater uses for itself\n"
    "(\"updating\", \"updated\" and \"updates\" at the top in any letter case,\n"
    "anything but a file named \"precomplete\" there, and names ending in\n"
    "\".koru-backup\" anywhere) are refused. Patches are made by the qbdiff\n"
    "program in the folder of mkupdate.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

// The -j value: a whole number from 1 up, nothing after it.
bool ParseWorkers(const char *text, int *workers) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char *end;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > INT_MAX) return false;
  *workers = (int)value;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const char *oldRoot = nullptr, *newRoot = nullptr, *archive = nullptr;
  const char *identifier = nullptr, *version = nullptr;
  bool complete = false, partial = false;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  int workers = cores >= 1 && cores <= INT_MAX ? (int)cores : 1;
  const char *secretPaths[kMaxSigningKeys];
  int secretCount = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&](const char *&slot) {
      if (i + 1 >= argc) return false;
      slot = argv[++i];
      return true;
    };
    bool good = true;
    if (arg == "-h") {
      fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "-c") {
      complete = true;
      good = next(newRoot);
    } else if (arg == "-p") {
      partial = true;
      good = next(oldRoot) && next(newRoot);
    } else if (arg == "-o") {
      good = next(archive);
    } else if (arg == "-I") {
      good = next(identifier);
    } else if (arg == "-V") {
      good = next(version);
    } else if (arg == "-j") {
      const char *count = nullptr;
      good = next(count) && ParseWorkers(count, &workers);
    } else if (arg == "-s") {
      good = secretCount < kMaxSigningKeys && next(secretPaths[secretCount]);
      if (good) secretCount++;
    } else {
      good = false;
    }
    if (!good) return UsageError("mkupdate", kUsage, "bad argument: %s", argv[i]);
  }
  if (complete == partial || !archive || !identifier || !version)
    return UsageError("mkupdate", kUsage, "give one of -c and -p, and -o, -I and -V");
  if (strlen(identifier) >= kProductIdentifierLimit || strlen(version) >= kProductVersionLimit) {
    fprintf(stderr, "mkupdate: the identifier or the version is too long\n");
    return kExitUsage;
  }
  // A key file that cannot be read fails before any work is done.
  SecretKey keys[kMaxSigningKeys];
  if (!ReadSigningKeys("mkupdate", secretPaths, secretCount, keys)) return kExitFailure;
  if (secretCount > 0 && !CheckSignedArchiveName("mkupdate", archive)) {
    WipeSigningKeys(keys, secretCount);
    return kExitFailure;
  }
  ProductInfo info = {const_cast<char *>(identifier), const_cast<char *>(version)};
  int status = Build(oldRoot, newRoot, archive, &info, workers);
  if (status == kExitOk && secretCount > 0 &&
      !SignNewArchive("mkupdate", archive, keys, secretCount))
    status = kExitFailure;
  WipeSigningKeys(keys, secretCount);
  return status;
}
