// The manifest texts mkupdate generates.
#pragma once

#include <string>
#include <vector>

#include "mkupdate_tree.h"

// Folders of the list, deepest first, then by name: the order in which
// they can be removed.
std::vector<std::string> DeepestFirst(std::vector<std::string> dirs);

// The "precomplete" text of a tree: a "remove" for every file (itself
// included) and an "rmdir" for every folder, deepest first.
std::string Precomplete(const Tree &tree);
