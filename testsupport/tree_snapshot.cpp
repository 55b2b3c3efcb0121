/*
 * Turns a directory tree into a map from relative path to a text describing each object, so that
 * whole trees can be compared as values. TreeSnapshot starts a recursive walk with an empty
 * relative path, and the walk uses lstat, so symbolic links are recorded by their target rather
 * than followed. TreeWithout then drops chosen paths together with everything below them.
 */
#include "testsupport/tree_snapshot.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "testsupport/files.h"

static void SnapshotInto(const std::string &root, const std::string &relative,
                         std::map<std::string, std::string> *tree) {
  // An empty relative path stands for the root itself, so keys never start with a slash: "a", then
  // "a/b".
  std::string path = relative.empty() ? root : root + "/" + relative;
  DIR *dir = opendir(path.c_str());
  // A folder that cannot be opened adds nothing below it and reports nothing.
  if (!dir) return;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = relative.empty() ? name : relative + "/" + name;
    std::string full = root + "/" + child;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    char mode[16];
    // The whole mode word, type bits included, as seven octal digits: a regular file with
    // permissions 0644 gives "0100644".
    snprintf(mode, sizeof(mode), "%07o", (unsigned)st.st_mode);
    if (S_ISDIR(st.st_mode)) {
      (*tree)[child] = std::string("dir ") + mode;
      SnapshotInto(root, child, tree);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink does not end the target with a NUL, so only n bytes are used; on failure n is -1
      // and the target is empty.
      ssize_t n = readlink(full.c_str(), target, sizeof(target));
      (*tree)[child] = std::string("link ") + mode + " -> " + std::string(target, n > 0 ? n : 0);
    } else if (S_ISREG(st.st_mode)) {
      (*tree)[child] = std::string("file ") + mode + " " + ReadFile(full);
    } else {
      (*tree)[child] = std::string("other ") + mode;
    }
  }
  closedir(dir);
}

std::map<std::string, std::string> TreeSnapshot(const std::string &dir) {
  std::map<std::string, std::string> tree;
  SnapshotInto(dir, "", &tree);
  return tree;
}

std::map<std::string, std::string> TreeWithout(std::map<std::string, std::string> tree,
                                               const std::vector<std::string> &paths) {
  for (auto it = tree.begin(); it != tree.end();) {
    bool drop = false;
    for (const std::string &path : paths)
      drop = drop || it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0;
    // erase returns the following iterator, which keeps the loop valid while entries are removed.
    it = drop ? tree.erase(it) : std::next(it);
  }
  return tree;
}
