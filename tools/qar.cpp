// qar: makes, lists, unpacks and checks update archives.
//
// Modes in the manner of tar: -c create, -t list, -x extract, -i show the
// layout, signatures and product information, -r refresh the product
// information, -k check it, -g make a signing key pair, -S sign, -v verify
// the signatures; -h prints the help. Messages go to standard error.
#include "qar.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "archive/archive_file.h"
#include "archive/archive_maintenance.h"
#include "archive/archive_reader.h"
#include "base/result_codes.h"
#include "tool_signing.h"

// Most public keys that -v and -i read, from all -P files together.
static const int kMaxPublicKeys = 64;
// Listed in the messages for no mode and for two different modes.
static const char kModes[] = "-c, -t, -x, -i, -r, -k, -g, -S or -v";

// Printed by ShowHelp for -h. The statuses listed for -k and -v are the result codes that those
// modes return as they stand.
static const char kUsage[] =
    "Usage: qar -c [-j] -f ARCHIVE -I IDENTIFIER -V VERSION [-C DIR]\n"
    "              [-s SECRETKEY]... FILE...\n"
    "       qar -t -f ARCHIVE\n"
    "       qar -x [-j] -f ARCHIVE [-C DIR]\n"
    "       qar -i -f ARCHIVE [-P PUBLICKEYS]...\n"
    "       qar -r -f ARCHIVE -I IDENTIFIER -V VERSION\n"
    "       qar -k -f ARCHIVE [-I ACCEPTED] -V VERSION\n"
    "       qar -g -s SECRETKEY -P PUBLICKEY\n"
    "       qar -S -f ARCHIVE -s SECRETKEY [-s SECRETKEY]...\n"
    "       qar -v -f ARCHIVE -P PUBLICKEYS [-P PUBLICKEYS]...\n"
    "       qar -h\n"
    "Makes, lists, unpacks and checks update archives.\n"
    "\n"
    "Modes:\n"
    "  -c  create ARCHIVE from the FILEs, each stored under its name as given\n"
    "      (relative, without \"..\")\n"
    "  -t  list the items in index order: mode, stored length, name\n"
    "  -x  extract every item below the current folder\n"
    "  -i  show the layout (older or newer, signatures, additional blocks) and\n"
    "      the product information; with -P, whether each signature verifies\n"
    "  -r  write new product information into ARCHIVE, in place\n"
    "  -k  check the product information: the identifier must be one of\n"
    "      ACCEPTED (separated by spaces, commas or tabs; any when not given)\n"
    "      and the archive's version must not be older than VERSION\n"
    "  -g  make a signing key pair: SECRETKEY (mode 0600) and PUBLICKEY, both\n"
    "      new files (an existing one is never replaced)\n"
    "  -S  add a signature by each SECRETKEY to ARCHIVE (signatures made\n"
    "      before stay valid; at most 8 in all)\n"
    "  -v  verify the signatures of ARCHIVE against the keys of PUBLICKEYS\n"
    "  -h  show this help\n"
    "\n"
    "Options:\n"
    "  -f ARCHIVE     the archive file\n"
    "  -j             compress each file with bzip2 as it is stored (-c), or\n"
    "                 decompress each item as it is extracted (-x); the updater\n"
    "                 reads only compressed items\n"
    "  -I IDENTIFIER  the product identifier, shorter than 64 bytes\n"
    "  -V VERSION     the product version, shorter than 32 bytes\n"
    "  -C DIR         take the FILEs from DIR (-c), or extract into DIR (-x)\n"
    "  -s SECRETKEY   a secret key file: sign the archive made (-c) or ARCHIVE\n"
    "                 (-S) with it, or write the new one there (-g); -c and -S\n"
    "                 take up to 8\n"
    "  -P PUBLICKEYS  a public key file, one key or several (-v, -i; repeatable),\n"
    "                 or the new public key file (-g)\n"
    "\n"
    "Names and product information read from an archive are printed with\n"
    "their control characters escaped (\\n, \\r, \\t, or \\ooo in octal) and\n"
    "each backslash doubled.\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error. -k exits\n"
    "with 20 when the archive cannot be opened, 21 when it has no product\n"
    "information, 22 when its identifier is not accepted and 23 when it is\n"
    "older than VERSION. -v exits with 0 when a signature by a given key\n"
    "verifies, 49 when no given key signed the archive, 50 when a given key's\n"
    "signature does not verify, 51 when all signatures are of algorithms qar\n"
    "does not know, 52 when the signature area or the index is damaged, and\n"
    "1 when the archive cannot be read.\n";

// -r
static int RefreshMode(const char *archivePath, const ProductInfo *info) {
  // Checked first, so a file that is not an archive is reported and RefreshProductInfo never
  // rewrites it.
  if (!IsReadableArchive(archivePath)) return kExitFailure;
  return RefreshProductInfo(archivePath, info) == 0 ? kExitOk : kExitFailure;
}

// -k
static int CheckMode(const char *archivePath, const char *accepted, const char *version) {
  // A reader of its own, closed below whatever the outcome.
  ArchiveReader archiveReader;
  // A failed open is only reported here. The code still goes on to CheckOpen, whose result decides
  // the status.
  if (archiveReader.Open(archivePath) != RESULT_OK)
    fprintf(stderr, "qar: %s: not a readable archive\n", archivePath);
  int rv = archiveReader.CheckOpen();
  // The product check runs only when CheckOpen succeeded. A null accepted list lets any identifier
  // pass, as the help describes.
  if (rv == RESULT_OK) rv = archiveReader.VerifyProductInfo(accepted, version);
  archiveReader.Close();

  // Only these three results get a message of their own. rv is returned as the exit status
  // whatever it is.
  if (rv == RESULT_NO_PRODUCT_INFO)
    fprintf(stderr, "qar: %s: no readable product information\n", archivePath);
  else if (rv == RESULT_IDENTIFIER_REFUSED)
    fprintf(stderr, "qar: %s: the product identifier is not an accepted one\n", archivePath);
  else if (rv == RESULT_ARCHIVE_OLDER)
    fprintf(stderr, "qar: %s: the version is older than %s\n", archivePath, version);
  return rv;
}

// The archive path made absolute, so that it still names the same file
// after -C changes the directory. False when that does not fit.
static bool AbsolutePath(const char *path, char *absolute, size_t size) {
  // snprintf returns the length it needed, so a result of size or more means the text was cut.
  // With size 4096, a 4096-byte path returns 4096 and is refused.
  if (path[0] == '/') return (size_t)snprintf(absolute, size, "%s", path) < size;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return false;
  // A relative path is joined to the working directory as typed, so "a/../x" stays in the result.
  // Only the total length is checked.
  return (size_t)snprintf(absolute, size, "%s/%s", cwd, path) < size;
}

// Whether the mode letter is one of those in the list.
static bool ModeIn(int mode, const char *modes) { return mode != 0 && strchr(modes, mode); }

// What the command line asked for, once it has been checked.
struct Request {
  // The mode's option letter, 0 until one is given.
  int mode;
  bool compress;
  const char *archivePath, *identifier, *version, *directory;
  // The FILE operands: the part of argv after the options. Only -c takes them.
  int fileCount;
  char **files;
  // Filled in command-line order. main refuses a path past kMaxSigningKeys or kMaxPublicKeys, so
  // the counts never exceed these arrays.
  const char *secretPaths[kMaxSigningKeys];
  int secretCount;
  const char *publicPaths[kMaxPublicKeys];
  int publicCount;
};

// Runs the mode with the keys read: -C has been entered and the archive
// path made absolute where the mode needs it.
static int RunMode(const Request *request, const SecretKey *secretKeys, const PublicKey *publicKeys,
                   int publicKeyCount) {
  // archivePath may be switched to the local absoluteArchive buffer, which lives until the mode
  // returns.
  const char *archivePath = request->archivePath;
  char absoluteArchive[PATH_MAX];
  // Only -c and -x change the working directory, so only they need the absolute path. The other
  // modes use the path as typed.
  if (ModeIn(request->mode, "cx")) {
    if (!AbsolutePath(archivePath, absoluteArchive, sizeof(absoluteArchive))) {
      fprintf(stderr, "qar: %s: the path is too long\n", archivePath);
      return kExitFailure;
    }
    archivePath = absoluteArchive;
    // Entered only after the path is made absolute, because a relative ARCHIVE names a file in the
    // starting directory.
    if (request->directory && chdir(request->directory) != 0) {
      int error = errno;
      fprintf(stderr, "qar: cannot enter %s: %s\n", request->directory, strerror(error));
      return kExitFailure;
    }
  }

  // The texts are only read; the structure holds them as a reader would.
  ProductInfo info = {const_cast<char *>(request->identifier),
                      const_cast<char *>(request->version)};
  // info is used only by -c and -r. For those, CheckRequest required both texts, so its fields are
  // never null where they are read.
  switch (request->mode) {
    case 'c': {
      int status =
          CreateMode(archivePath, &info, request->compress, request->fileCount, request->files);
      // A new archive is signed only after it was created without error. A signing failure turns
      // the status into failure.
      if (status == kExitOk && request->secretCount > 0 &&
          !SignNewArchive("qar", archivePath, secretKeys, request->secretCount))
        status = kExitFailure;
      return status;
    }
    case 't':
      return ListMode(archivePath);
    case 'x':
      return ExtractMode(archivePath, request->compress);
    case 'i':
      // Signatures are checked against keys only when -P was given. Without it, -i still reads and
      // lists them.
      return InfoMode(archivePath, publicKeys, publicKeyCount, request->publicCount > 0);
    case 'r':
      return RefreshMode(archivePath, &info);
    case 'k':
      return CheckMode(archivePath, request->identifier, request->version);
    case 'g':
      // CheckRequest ensured exactly one path of each.
      return KeygenMode(request->secretPaths[0], request->publicPaths[0]);
    case 'S':
      return SignMode(archivePath, secretKeys, request->secretCount);
    // getopt leaves only the nine mode letters in mode, and CheckRequest rejects 0, so the
    // remaining case is -v.
    default:
      return VerifyMode(archivePath, publicKeys, publicKeyCount);
  }
}

// Checks the combination of modes and options; kExitOk, or the usage
// error's status after its message.
static int CheckRequest(const Request *r) {
  // The checks run in order, and the first one that fails produces the only message.
  if (r->mode == 0) return UsageError("qar", nullptr, "choose a mode: %s", kModes);
  if (!r->archivePath && r->mode != 'g')
    return UsageError("qar", nullptr, "name the archive with -f ARCHIVE");
  if (r->archivePath && r->mode == 'g') return UsageError("qar", nullptr, "-f does not go with -g");
  if (r->mode == 'c' && r->fileCount == 0)
    return UsageError("qar", nullptr, "-c needs at least one FILE");
  if (r->mode != 'c' && r->fileCount > 0)
    return UsageError("qar", nullptr, "FILE arguments go only with -c");
  if (r->compress && !ModeIn(r->mode, "cx"))
    return UsageError("qar", nullptr, "-j goes only with -c or -x");
  if (r->directory && !ModeIn(r->mode, "cx"))
    return UsageError("qar", nullptr, "-C goes only with -c or -x");
  if ((r->identifier || r->version) && !ModeIn(r->mode, "crk"))
    return UsageError("qar", nullptr, "-I and -V go only with -c, -r or -k");
  if (ModeIn(r->mode, "cr") && (!r->identifier || !r->version))
    return UsageError("qar", nullptr, "-%c needs -I IDENTIFIER and -V VERSION", r->mode);
  if (r->mode == 'k' && !r->version) return UsageError("qar", nullptr, "-k needs -V VERSION");
  // These length checks come after the presence check for -c and -r, so strlen is never given a
  // null pointer.
  if (ModeIn(r->mode, "cr") && strlen(r->identifier) >= kProductIdentifierLimit)
    return UsageError("qar", nullptr, "the identifier must be shorter than %zu bytes",
                      kProductIdentifierLimit);
  if (ModeIn(r->mode, "cr") && strlen(r->version) >= kProductVersionLimit)
    return UsageError("qar", nullptr, "the version must be shorter than %zu bytes",
                      kProductVersionLimit);
  // -g takes its -s and -P as files to create, not as keys to read.
  if (r->secretCount > 0 && !ModeIn(r->mode, "cSg"))
    return UsageError("qar", nullptr, "-s goes only with -c, -S or -g");
  if (r->publicCount > 0 && !ModeIn(r->mode, "vig"))
    return UsageError("qar", nullptr, "-P goes only with -v, -i or -g");
  // The upper limits were enforced while parsing. Here -g needs exactly one of each.
  if (r->mode == 'g' && (r->secretCount != 1 || r->publicCount != 1))
    return UsageError("qar", nullptr, "-g needs one -s SECRETKEY and one -P PUBLICKEY");
  if (r->mode == 'S' && r->secretCount == 0)
    return UsageError("qar", nullptr, "-S needs -s SECRETKEY");
  if (r->mode == 'v' && r->publicCount == 0)
    return UsageError("qar", nullptr, "-v needs -P PUBLICKEYS");
  return kExitOk;
}

int main(int argc, char **argv) {
  // Zeroed, so every count, flag and path starts as 0 or null, which CheckRequest reads as not
  // given.
  Request request = {};
  bool help = false;

  // getopt prints nothing itself. The leading ':' in the option string makes it return ':' for a
  // missing argument and '?' for an unknown option, and both cases report optopt.
  opterr = 0;
  int option;
  while ((option = getopt(argc, argv, ":ctxirkgSvhjf:I:V:C:s:P:")) != -1) {
    switch (option) {
      case 'c':
      case 't':
      case 'x':
      case 'i':
      case 'r':
      case 'k':
      case 'g':
      case 'S':
      case 'v':
        // Repeating the same mode letter is accepted. A second, different mode is a usage error.
        if (request.mode != 0 && request.mode != option)
          return UsageError("qar", nullptr, "choose one mode: %s", kModes);
        request.mode = option;
        break;
      case 'h':
        // Only remembered here. Parsing goes on, so a bad option after -h still ends in a usage
        // error.
        help = true;
        break;
      case 'j':
        request.compress = true;
        break;
      case 'f':
        request.archivePath = optarg;
        break;
      case 'I':
        request.identifier = optarg;
        break;
      case 'V':
        request.version = optarg;
        break;
      case 'C':
        request.directory = optarg;
        break;
      case 's':
        // The limit is checked before the store, so the array never overflows. One -s past the
        // limit is a usage error, not a silent drop.
        if (request.secretCount == kMaxSigningKeys)
          return UsageError("qar", nullptr, "at most %d -s SECRETKEY", kMaxSigningKeys);
        request.secretPaths[request.secretCount++] = optarg;
        break;
      case 'P':
        if (request.publicCount == kMaxPublicKeys)
          return UsageError("qar", nullptr, "at most %d -P PUBLICKEYS", kMaxPublicKeys);
        request.publicPaths[request.publicCount++] = optarg;
        break;
      case ':':
        return UsageError("qar", nullptr, "option -%c needs an argument", optopt);
      default:
        return UsageError("qar", nullptr, "unknown option -%c", optopt);
    }
  }
  // Help returns before CheckRequest, so -h with any combination that parsed prints only the help.
  if (help) {
    return ShowHelp(kUsage);
  }
  // Everything after the options counts as a FILE operand.
  request.fileCount = argc - optind;
  request.files = argv + optind;
  int status = CheckRequest(&request);
  if (status != kExitOk) return status;

  // The keys are read before any work and before -C moves the current
  // directory, which their paths may be relative to. -g writes its files
  // instead.
  SecretKey secretKeys[kMaxSigningKeys];
  PublicKey publicKeys[kMaxPublicKeys];
  int publicKeyCount = 0;
  // Secret keys are read only for -c and -S, and only when -s was given. -g names the files it
  // will create.
  bool readSecret = ModeIn(request.mode, "cS") && request.secretCount > 0;
  if (readSecret && !ReadSigningKeys("qar", request.secretPaths, request.secretCount, secretKeys))
    return kExitFailure;
  // When the archive name is refused for a signed -c, the keys already read are wiped before exit.
  if (readSecret && request.mode == 'c' && !CheckSignedArchiveName("qar", request.archivePath)) {
    WipeSigningKeys(secretKeys, request.secretCount);
    return kExitFailure;
  }
  // Only -v and -i read public keys. For other modes the count stays 0 and passes the check below.
  if (ModeIn(request.mode, "vi"))
    publicKeyCount =
        ReadPublicKeyFiles(request.publicPaths, request.publicCount, publicKeys, kMaxPublicKeys);
  // A negative count means a key file could not be read and has already been reported. No mode
  // runs then.
  if (publicKeyCount < 0)
    status = kExitFailure;
  else
    status = RunMode(&request, secretKeys, publicKeys, publicKeyCount);
  // The secret keys are wiped whatever status the mode returned.
  if (readSecret) WipeSigningKeys(secretKeys, request.secretCount);

  // A listing that could not be written out is a failure as well.
  if (fflush(stdout) != 0 && status == kExitOk) {
    // stdout is buffered, so only this flush reveals a failed write of a listing. It turns a
    // success into failure but never replaces another status.
    fprintf(stderr, "qar: cannot write to standard output\n");
    status = kExitFailure;
  }
  return status;
}
