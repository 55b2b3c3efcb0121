// Whole directory trees as values, to compare them.
#pragma once

#include <map>
#include <string>
#include <vector>

// Everything below a directory: relative path -> a description of the
// object (kind, full mode word, and content or link target).
std::map<std::string, std::string> TreeSnapshot(const std::string &dir);

// The snapshot without the entries at or below the given relative paths.
std::map<std::string, std::string> TreeWithout(std::map<std::string, std::string> tree,
                                               const std::vector<std::string> &paths);
