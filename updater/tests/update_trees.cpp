/*
 * Copies, removes and compares installation trees for the tests that run the updater. CopyTree
 * recreates a tree entry by entry and keeps links as links. RemoveTree makes a first walk to open
 * up every directory, then a second, depth-first walk that deletes. Difference and HasLeftovers
 * read only the path-to-description maps that TreeSnapshot makes, so they need no disk access.
 */
#include "update_trees.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "archive_builder.h"
#include "test_support.h"

bool CopyTree(const std::string &from, const std::string &to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[1024];
    ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
    if (n < 0) return false;
    target[n] = '\0';
    // A target longer than 1023 bytes is cut short by readlink and copied as such.
    return symlink(target, to.c_str()) == 0;
  }
  if (S_ISREG(st.st_mode)) {
    return WriteBytes(to, ReadFile(from)) && chmod(to.c_str(), st.st_mode & 07777) == 0;
  }
  // The directory is made owner-writable first so its entries can be added; its real mode is set
  // only after they are copied, so a read-only source still copies.
  if (mkdir(to.c_str(), 0700) != 0) return false;
  DIR *dir = opendir(from.c_str());
  if (!dir) return false;
  bool ok = true;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // After the first failure, `ok &&` skips CopyTree, so the rest of the entries are not copied.
    ok = ok && CopyTree(from + "/" + name, to + "/" + name);
  }
  closedir(dir);
  return ok && chmod(to.c_str(), st.st_mode & 07777) == 0;
}

static int RemoveEntry(const char *path, const struct stat *, int kind, struct FTW *) {
  return kind == FTW_DP ? rmdir(path) : unlink(path);
}

void RemoveTree(const std::string &path) {
  if (!Exists(path)) return;
  // Directories without owner permissions would stop the walk.
  nftw(
      path.c_str(),
      [](const char *entry, const struct stat *st, int kind, struct FTW *) {
        if (kind == FTW_D || kind == FTW_DNR) chmod(entry, (st->st_mode & 07777) | 0700);
        return 0;
      },
      16, FTW_PHYS);
  // FTW_DEPTH empties each directory before rmdir reaches it; FTW_PHYS deletes links rather than
  // what they point to.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A snapshot's description of one object without a file's bytes: kind,
// mode and, for a file, its size.
static std::string Brief(const std::string &what) {
  // A file's description keeps its first 12 characters, its kind and mode, and counts the bytes
  // after the 13th. For example, "file 0100644 content" (20 characters) gives "file 0100644, 7
  // bytes".
  if (what.compare(0, 5, "file ") != 0 || what.size() < 13) return what.substr(0, 60);
  return what.substr(0, 12) + ", " + std::to_string(what.size() - 13) + " bytes";
}

std::string Difference(const Tree &got, const Tree &want) {
  std::ostringstream out;
  int shown = 0;
  for (const auto &[path, what] : got) {
    auto it = want.find(path);
    if (it == want.end())
      out << "  extra " << path << "\n";
    else if (it->second != what)
      out << "  differs " << path << " (" << Brief(what) << " vs " << Brief(it->second) << ")\n";
    else
      continue;
    // A single count runs across the extra, differing and missing lines, so at most eight are
    // shown in total.
    if (++shown == 8) return out.str() + "  ...\n";
  }
  for (const auto &entry : want) {
    if (got.count(entry.first)) continue;
    out << "  missing " << entry.first << "\n";
    if (++shown == 8) return out.str() + "  ...\n";
  }
  return out.str();
}

bool HasLeftovers(const Tree &tree, bool workingFolders) {
  for (const auto &entry : tree) {
    const std::string &path = entry.first;
    if (path.find(".koru-backup") != std::string::npos) return true;
    size_t slash = path.rfind('/');
    // Only a last path component that is exactly "updating" counts. "updating.txt" and
    // "not-updating" do not.
    if (workingFolders && path.substr(slash == std::string::npos ? 0 : slash + 1) == "updating")
      return true;
  }
  return false;
}
