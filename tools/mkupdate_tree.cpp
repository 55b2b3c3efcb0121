#include "mkupdate_tree.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "printable_name.h"

namespace {

// A path the manifest can name between double quotes and the updater
// accepts.
bool Quotable(const std::string &name) {
  return name.find_first_of("\"\r\n") == std::string::npos &&
         name.find("..") == std::string::npos && !name.empty() && name[0] != '/';
}

// The names the updater uses for itself at the top of an installation:
// its working folder, the staged copy of a background update, and the
// folder of the pending update and of the replace request's log. A
// staged copy leaves out "updated" and "updates/0" in any letter case, so
// these names are refused in any letter case.
const char *const kUpdaterNames[] = {"updating", "updated", "updates"};

// What the updater names a backup: the path with this suffix, beside it.
constexpr const char kBackupSuffix[] = ".koru-backup";

bool EndsWith(const std::string &name, const char *suffix) {
  size_t length = strlen(suffix);
  return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
}

// Why an entry of the tree cannot be carried under its name, or null.
// rel is the folder that holds it, "" at the top.
const char *ReservedNameReason(const std::string &rel, const std::string &name) {
  if (EndsWith(name, kBackupSuffix))
    return "names ending in \".koru-backup\" are taken by the updater's backups";
  if (!rel.empty()) return nullptr;
  if (name == kManifestName) return "the name is taken by the update's manifest";
  // A regular file of this name was left out before; anything else would
  // stand where the generated file goes.
  if (name == kPrecompleteName) return "the name is taken by the generated precomplete file";
  for (const char *reserved : kUpdaterNames) {
    if (strcasecmp(name.c_str(), reserved) == 0)
      return "the name is taken by the updater in an installation";
  }
  return nullptr;
}

}  // namespace

bool ReadTree(const std::string &root, const std::string &rel, Tree *tree) {
  std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR *dir = opendir(dirPath.c_str());
  if (!dir) {
    PrintPathMessage("mkupdate", dirPath.c_str(), strerror(errno));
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
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      PrintPathMessage("mkupdate", path.c_str(), strerror(errno));
      return false;
    }
    // The generated file replaces the tree's own.
    if (rel.empty() && name == kPrecompleteName && S_ISREG(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      PrintPathMessage("mkupdate", path.c_str(), "symbolic links cannot be carried by an update");
      return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      PrintPathMessage("mkupdate", path.c_str(), "special files cannot be carried by an update");
      return false;
    }
    if (!Quotable(itemRel)) {
      PrintPathMessage("mkupdate", path.c_str(),
                       "the manifest cannot name this path (it holds '\"', CR, LF or \"..\")");
      return false;
    }
    if (const char *reason = ReservedNameReason(rel, name)) {
      PrintPathMessage("mkupdate", path.c_str(), reason);
      return false;
    }
    if (S_ISREG(st.st_mode) && (uint64_t)st.st_size >= kMaxFileSize) {
      PrintPathMessage("mkupdate", path.c_str(),
                       "files of 4 GiB or more cannot be carried by an update");
      return false;
    }
    (*tree)[itemRel] = Entry{S_ISDIR(st.st_mode), st.st_mode & 0777, (uint64_t)st.st_size, false};
    if (S_ISDIR(st.st_mode) && !ReadTree(root, itemRel, tree)) return false;
  }
  return true;
}
