// Sizes qbdiff's patches, as mkupdate ships them (bzip2 items), against
// "xdelta3 -9" deltas of the same pairs of real binaries, and times the
// making of each. Every patch item is decompressed and applied by the
// updater's own ApplyPatch, which must give the new file exactly.
//
// The pairs:
//  - the updater built twice from copies of its entry that differ by a
//    small edit (a message changed, a log line added);
//  - the largest file of a Debian library package in its two newest
//    versions that the package sources offer, downloaded at run time
//    with "apt-get download" into a cache under the build directory (a
//    candidate with one version offered, or that cannot be downloaded,
//    is skipped with the reason, and the next one is tried);
//  - the updater built whole at -Os against the build's own updater.
//
// patch_size_bench [package ...]   (the library candidates; by default
//                                   libssl3 libc6 libxml2 libsqlite3-0)
#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "archive/crc32.h"
#include "archive/patch.h"
#include "base/result_codes.h"
#include "bench_support.h"
#include "item_compress.h"
#include "testsupport/program_runner.h"

namespace {

// Library pairs benched: the first this many candidates that work.
constexpr int kLibraryPairs = 2;
// Each program runs this many times; the best time is shown.
constexpr int kRounds = 3;

const char *const kDefaultPackages[] = {"libssl3", "libc6", "libxml2", "libsqlite3-0"};

struct Pair {
  std::string label;
  std::string oldPath;
  std::string newPath;
};

// Runs a program in the directory (when given) with its standard output
// and standard error going to the files (dropped when empty). Its exit
// status, or -1.
int RunQuiet(const std::vector<std::string> &args, const std::string &dir = "",
             const std::string &outPath = "", const std::string &errPath = "") {
  Launch launch = In(dir);
  launch.stdoutPath = outPath.empty() ? "/dev/null" : outPath;
  launch.stderrPath = errPath.empty() ? "/dev/null" : errPath;
  launch.passThrough = true;
  return RunProgram(args[0], std::vector<std::string>(args.begin() + 1, args.end()), launch).status;
}

bool ReadWhole(const std::string &path, std::string *bytes) {
  FILE *in = fopen(path.c_str(), "rb");
  if (!in) return false;
  bytes->clear();
  char buffer[65536];
  size_t count;
  while ((count = fread(buffer, 1, sizeof(buffer), in)) > 0) bytes->append(buffer, count);
  bool ok = !ferror(in);
  fclose(in);
  return ok;
}

long FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Compresses the file as mkupdate compresses an item; the seconds it took,
// or a negative number on failure.
double CompressFile(const std::string &from, const std::string &to) {
  double start = Now();
  FILE *in = fopen(from.c_str(), "rb");
  FILE *out = fopen(to.c_str(), "wb");
  bool ok = in && out && Compress(in, out);
  if (in) fclose(in);
  if (out && fclose(out) != 0) ok = false;
  return ok ? Now() - start : -1;
}

bool Decompress(const std::string &from, const std::string &to) {
  FILE *in = fopen(from.c_str(), "rb");
  FILE *out = fopen(to.c_str(), "wb");
  int error = BZ_OK;
  BZFILE *bz = in ? BZ2_bzReadOpen(&error, in, 0, 0, nullptr, 0) : nullptr;
  bool ok = bz && out && error == BZ_OK;
  char buffer[65536];
  while (ok) {
    int count = BZ2_bzRead(&error, bz, buffer, sizeof(buffer));
    if ((error != BZ_OK && error != BZ_STREAM_END) ||
        (count > 0 && fwrite(buffer, 1, (size_t)count, out) != (size_t)count))
      ok = false;
    else if (error == BZ_STREAM_END)
      break;
  }
  if (bz) BZ2_bzReadClose(&error, bz);
  if (in) fclose(in);
  if (out && fclose(out) != 0) ok = false;
  return ok;
}

// Decompresses the patch item and applies it to the old file (its bytes,
// and the file at oldPath) the way a patch action does: header read and
// checked against the old file, then ApplyPatch. True when the result is
// the new file exactly.
bool AppliesToTheNewFile(const std::string &item, const std::string &work,
                         const std::string &oldPath, const std::string &oldBytes,
                         const std::string &newBytes) {
  std::string patchPath = work + "/check.patch", resultPath = work + "/check.result";
  if (!Decompress(item, patchPath)) return false;
  FILE *patch = fopen(patchPath.c_str(), "rb");
  FILE *output = fopen(resultPath.c_str(), "wb");
  bool ok = patch && output;
  PatchHeader header;
  if (ok) ok = ReadPatchHeader(patch, &header) == RESULT_OK;
  if (ok)
    ok =
        header.sourceLength == oldBytes.size() &&
        header.sourceCrc == ComputeCrc32((const unsigned char *)oldBytes.data(), oldBytes.size()) &&
        header.resultLength == newBytes.size();
  int source = ok ? open(oldPath.c_str(), O_RDONLY) : -1;
  if (ok) ok = source >= 0;
  std::vector<unsigned char> window(kPatchSourceWindowSize);
  if (ok) ok = ApplyPatch(&header, fileno(patch), source, window.data(), output) == RESULT_OK;
  if (source >= 0) close(source);
  if (patch) fclose(patch);
  if (output && fclose(output) != 0) ok = false;
  std::string result;
  ok = ok && ReadWhole(resultPath, &result) && result == newBytes;
  unlink(patchPath.c_str());
  unlink(resultPath.c_str());
  return ok;
}

// Makes and measures both sides for one pair and prints the figures.
// True when the pair was measured (whatever the figures); the outcome
// against xdelta3 goes to smallerOrEqual.
bool BenchPair(const Pair &pair, const std::string &work, bool *smallerOrEqual) {
  std::string oldBytes, newBytes;
  if (!ReadWhole(pair.oldPath, &oldBytes) || !ReadWhole(pair.newPath, &newBytes)) {
    printf("%s: cannot read %s or %s, pair skipped\n\n", pair.label.c_str(), pair.oldPath.c_str(),
           pair.newPath.c_str());
    return false;
  }
  std::string patch = work + "/patch", item = work + "/patch.bz2", delta = work + "/delta";
  std::string newItem = work + "/new.bz2";

  double qbdiffBest = 1e9, compressBest = 1e9, xdeltaBest = 1e9;
  long qbdiffPeak = 0, xdeltaPeak = 0;
  bool made = true, xdeltaMade = true;
  for (int round = 0; round < kRounds && made; ++round) {
    unlink(patch.c_str());
    Measure qbdiff = RunMeasured({QBDIFF_PROGRAM, pair.oldPath, pair.newPath, patch});
    double compress = qbdiff.status == 0 ? CompressFile(patch, item) : -1;
    made = qbdiff.status == 0 && compress >= 0;
    if (qbdiff.seconds + compress < qbdiffBest + compressBest) {
      qbdiffBest = qbdiff.seconds;
      compressBest = compress;
    }
    qbdiffPeak = qbdiff.peakKilobytes > qbdiffPeak ? qbdiff.peakKilobytes : qbdiffPeak;

    if (!xdeltaMade) continue;
    unlink(delta.c_str());
    Measure xdelta = RunMeasured({"xdelta3", "-9", "-e", "-s", pair.oldPath, pair.newPath, delta});
    xdeltaMade = xdelta.status == 0;
    if (xdelta.seconds < xdeltaBest) xdeltaBest = xdelta.seconds;
    xdeltaPeak = xdelta.peakKilobytes > xdeltaPeak ? xdelta.peakKilobytes : xdeltaPeak;
  }
  if (!made) {
    printf("%s: qbdiff or the compression failed, pair skipped\n\n", pair.label.c_str());
    unlink(patch.c_str());
    unlink(item.c_str());
    unlink(delta.c_str());
    return false;
  }
  bool applied = AppliesToTheNewFile(item, work, pair.oldPath, oldBytes, newBytes);
  long itemSize = FileSize(item), deltaSize = xdeltaMade ? FileSize(delta) : -1;
  long newCompressed = CompressFile(pair.newPath, newItem) >= 0 ? FileSize(newItem) : -1;

  unlink(patch.c_str());
  unlink(item.c_str());
  unlink(delta.c_str());
  unlink(newItem.c_str());

  printf("%s\n", pair.label.c_str());
  printf("  old  %9zu B  %s\n", oldBytes.size(), pair.oldPath.c_str());
  printf("  new  %9zu B  %s (bzip2 of it: %ld B)\n", newBytes.size(), pair.newPath.c_str(),
         newCompressed);
  printf("  qbdiff patch item %9ld B  in %7.3f s (qbdiff %.3f s + bzip2 %.3f s), peak %ld kB\n",
         itemSize, qbdiffBest + compressBest, qbdiffBest, compressBest, qbdiffPeak);
  if (deltaSize < 0) {
    printf("  xdelta3 -9 delta  failed or not installed\n");
    printf("  applied by ApplyPatch: %s\n\n", applied ? "ok" : "FAILED");
    *smallerOrEqual = false;
    return true;
  }
  printf("  xdelta3 -9 delta  %9ld B  in %7.3f s, peak %ld kB\n", deltaSize, xdeltaBest,
         xdeltaPeak);
  printf("  ratio patch item / xdelta3: size %.3f, time %.3f; applied by ApplyPatch: %s\n\n",
         (double)itemSize / (double)deltaSize, (qbdiffBest + compressBest) / xdeltaBest,
         applied ? "ok" : "FAILED");
  *smallerOrEqual = itemSize <= deltaSize && applied;
  return true;
}

// The versions of the package that the package sources offer for this
// machine, newest first.
std::vector<std::string> OfferedVersions(const std::string &package, const std::string &work) {
  std::vector<std::string> versions;
  std::string listing = work + "/madison.out";
  std::string text;
  bool listed =
      RunQuiet({"apt-cache", "madison", package}, "", listing) == 0 && ReadWhole(listing, &text);
  unlink(listing.c_str());
  if (!listed) return versions;
  // "   libssl3 | 3.0.20-1~deb12u2 | http://... bookworm/main amd64 Packages"
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
      size_t bar = line.find('|', from);
      std::string field = line.substr(from, bar == std::string::npos ? bar : bar - from);
      size_t first = field.find_first_not_of(' '), last = field.find_last_not_of(' ');
      fields.push_back(first == std::string::npos ? "" : field.substr(first, last - first + 1));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    // Binary packages only; source lines end in "Sources".
    if (fields.size() != 3 || fields[0] != package || fields[1].empty()) continue;
    if (fields[2].size() < 8 || fields[2].compare(fields[2].size() - 8, 8, "Packages") != 0)
      continue;
    bool known = false;
    for (const std::string &version : versions) known = known || version == fields[1];
    if (!known) versions.push_back(fields[1]);
  }
  // Newest first, in the package manager's own order of versions.
  for (size_t i = 1; i < versions.size(); ++i)
    for (size_t j = i; j > 0; --j) {
      if (RunQuiet({"dpkg", "--compare-versions", versions[j], "gt", versions[j - 1]}) != 0) break;
      std::swap(versions[j], versions[j - 1]);
    }
  return versions;
}

// The directory name for a package version in the cache.
std::string CacheName(const std::string &package, const std::string &version) {
  std::string name = package + "_" + version;
  for (char &c : name)
    if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != '+' && c != '_') c = '_';
  return name;
}

// Downloads and unpacks the package version into the cache unless it is
// there already; the unpacked tree, or "" after a message.
std::string Unpacked(const std::string &package, const std::string &version) {
  std::string dir = std::string(CACHE_DIR) + "/" + CacheName(package, version);
  std::string root = dir + "/root", done = dir + "/unpacked";
  if (access(done.c_str(), F_OK) == 0) return root;
  if (RunQuiet({"mkdir", "-p", dir}) != 0) {
    printf("  cannot make %s\n", dir.c_str());
    return "";
  }
  std::string log = dir + "/download.log";
  if (RunQuiet({"apt-get", "download", package + "=" + version}, dir, log, log) != 0) {
    printf("  cannot download %s=%s (see %s)\n", package.c_str(), version.c_str(), log.c_str());
    return "";
  }
  std::string deb;
  if (DIR *stream = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(stream)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) deb = dir + "/" + name;
    }
    closedir(stream);
  }
  if (deb.empty() || RunQuiet({"dpkg-deb", "-x", deb, root}, "", "", log) != 0) {
    printf("  cannot unpack %s=%s (see %s)\n", package.c_str(), version.c_str(), log.c_str());
    return "";
  }
  int fd = open(done.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
  return root;
}

// The largest regular file under the directory (relative path), with its
// size; symbolic links are not followed.
void FindLargest(const std::string &root, const std::string &relative, std::string *largest,
                 long *largestSize) {
  DIR *stream = opendir((root + relative).c_str());
  if (!stream) return;
  while (struct dirent *entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = relative + "/" + name;
    struct stat st;
    if (lstat((root + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      FindLargest(root, path, largest, largestSize);
    else if (S_ISREG(st.st_mode) && (long)st.st_size > *largestSize) {
      *largest = path;
      *largestSize = (long)st.st_size;
    }
  }
  closedir(stream);
}

// The library pair of the package: its largest file in the second newest
// and the newest version offered. False after a message saying why not.
bool LibraryPair(const std::string &package, const std::string &work, Pair *pair) {
  std::vector<std::string> versions = OfferedVersions(package, work);
  if (versions.size() < 2) {
    printf(
        "%s: %zu version(s) offered by the package sources (apt-get update refreshes "
        "their lists), two needed: skipped\n",
        package.c_str(), versions.size());
    return false;
  }
  printf("%s: versions offered: ", package.c_str());
  for (size_t i = 0; i < versions.size(); ++i) printf("%s%s", i ? ", " : "", versions[i].c_str());
  printf("; taking %s -> %s\n", versions[1].c_str(), versions[0].c_str());
  std::string oldRoot = Unpacked(package, versions[1]);
  std::string newRoot = oldRoot.empty() ? "" : Unpacked(package, versions[0]);
  if (newRoot.empty()) {
    printf("%s: skipped\n", package.c_str());
    return false;
  }
  std::string newFile, oldFile;
  long newSize = 0, oldSize = 0;
  FindLargest(newRoot, "", &newFile, &newSize);
  // The same file in the old version; its largest when the name changed.
  struct stat st;
  if (!newFile.empty() && lstat((oldRoot + newFile).c_str(), &st) == 0 && S_ISREG(st.st_mode))
    oldFile = newFile;
  else
    FindLargest(oldRoot, "", &oldFile, &oldSize);
  if (newFile.empty() || oldFile.empty()) {
    printf("%s: no file in the package: skipped\n", package.c_str());
    return false;
  }
  pair->label = "library " + package + " " + versions[1] + " -> " + versions[0];
  pair->oldPath = oldRoot + oldFile;
  pair->newPath = newRoot + newFile;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> packages;
  for (int i = 1; i < argc; ++i) packages.push_back(argv[i]);
  if (packages.empty()) packages.assign(std::begin(kDefaultPackages), std::end(kDefaultPackages));

  char work[] = "/tmp/patch-size-bench.XXXXXX";
  if (!mkdtemp(work)) {
    fprintf(stderr, "cannot make a work directory in /tmp\n");
    return 1;
  }
  std::vector<Pair> pairs;
  if (strlen(EDITED_UPDATER_OLD) > 0)
    pairs.push_back({"updater, two builds that differ by a small edit of its entry",
                     EDITED_UPDATER_OLD, EDITED_UPDATER_NEW});
  else
    printf("updater with a small edit: not built (the edit no longer applies to its entry)\n");

  int libraries = 0;
  for (const std::string &package : packages) {
    if (libraries == kLibraryPairs) break;
    Pair pair;
    if (LibraryPair(package, work, &pair)) {
      pairs.push_back(pair);
      ++libraries;
    }
  }
  if (libraries == 0) printf("no library pair could be had\n");
  pairs.push_back({"updater, the build's own (" BUILD_TYPE ") against one built whole at -Os",
                   UPDATER_PROGRAM, SMALL_UPDATER_PROGRAM});
  printf("\n");

  int measured = 0, smaller = 0;
  for (const Pair &pair : pairs) {
    bool smallerOrEqual = false;
    if (!BenchPair(pair, work, &smallerOrEqual)) continue;
    ++measured;
    if (smallerOrEqual) ++smaller;
  }
  printf("patch item no larger than the xdelta3 -9 delta, and applied: %d of %d pairs\n", smaller,
         measured);
  (void)rmdir(work);
  return 0;
}
