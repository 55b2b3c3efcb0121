/*
 * Orders folders for removal and builds the precomplete text of a tree. Both are sorted, so each
 * text depends only on the tree's paths.
 */
#include "mkupdate_manifest.h"

#include <algorithm>

namespace {

// The depth is the number of slashes: "a/b/c" has depth 2.
size_t Depth(const std::string &path) { return std::count(path.begin(), path.end(), '/'); }

}  // namespace

std::vector<std::string> DeepestFirst(std::vector<std::string> dirs) {
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string &a, const std::string &b) {
    // Deeper paths come first, and equal depths go by name: "a/b", "c/d", "a".
    return Depth(a) != Depth(b) ? Depth(a) > Depth(b) : a < b;
  });
  return dirs;
}

std::string Precomplete(const Tree &tree) {
  // The precomplete file's own name is seeded into the list and then sorted along with the tree's
  // files.
  std::vector<std::string> files = {kPrecompleteName}, dirs;
  for (const auto &[path, entry] : tree) (entry.isDir ? dirs : files).push_back(path);
  std::sort(files.begin(), files.end());
  std::string text;
  for (const std::string &f : files) text += "remove \"" + f + "\"\n";
  for (const std::string &d : DeepestFirst(dirs)) text += "rmdir \"" + d + "/\"\n";
  return text;
}
