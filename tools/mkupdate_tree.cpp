#include "mkupdate_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A path the manifest can name between double quotes and the updater
// accepts.
bool Quotable(const std::string &name) {
  return name.find_first_of("\"\r\n") == std::string::npos &&
         name.find("..") == std::string::npos && !name.empty() && name[0] != '/';
}

}  // namespace

bool ReadTree(const std::string &root, const std::string &rel, Tree *tree) {
  std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR *dir = opendir(dirPath.c_str());
  if (!dir) {
    fprintf(stderr, "mkupdate: %s: %s\n", dirPath.c_str(), strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  if (!rel.empty()) (*tree)[rel].hasChildren = !names.empty();
  for (const std::string &name : names) {
    std::string itemRel = rel.empty() ? name : rel + "/" + name;
    std::string path = root + "/" + itemRel;
    // The generated file replaces the tree's own.
    if (rel.empty() && name == kPrecompleteName) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      fprintf(stderr, "mkupdate: %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      fprintf(stderr, "mkupdate: %s: symbolic links cannot be carried by an update\n",
              path.c_str());
      return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      fprintf(stderr, "mkupdate: %s: special files cannot be carried by an update\n", path.c_str());
      return false;
    }
    if (!Quotable(itemRel)) {
      fprintf(stderr,
              "mkupdate: %s: the manifest cannot name this path (it holds '\"', CR, LF or "
              "\"..\")\n",
              path.c_str());
      return false;
    }
    if (rel.empty() && name == kManifestName) {
      fprintf(stderr, "mkupdate: %s: the name is taken by the update's manifest\n", path.c_str());
      return false;
    }
    if (S_ISREG(st.st_mode) && (uint64_t)st.st_size >= kMaxFileSize) {
      fprintf(stderr, "mkupdate: %s: files of 4 GiB or more cannot be carried by an update\n",
              path.c_str());
      return false;
    }
    (*tree)[itemRel] = Entry{S_ISDIR(st.st_mode), st.st_mode & 0777, (uint64_t)st.st_size, false};
    if (S_ISDIR(st.st_mode) && !ReadTree(root, itemRel, tree)) return false;
  }
  return true;
}
