// Installation trees for the tests that run the real updater many times
// over: copies and removals that keep modes and links, and how two
// snapshots of a tree differ.
#pragma once

#include <map>
#include <string>

// A snapshot of a tree, as TreeSnapshot makes it.
using Tree = std::map<std::string, std::string>;

// Copies a tree with its modes and links (a test-side copy, independent of
// the updater's own). False when something could not be copied.
bool CopyTree(const std::string &from, const std::string &to);

// Removes a tree, whatever its permissions (the test runs as root or as
// the owner of every file). A missing path is left alone.
void RemoveTree(const std::string &path);

// A short account of how two trees differ, a line for each of the first
// few differing paths, for failure messages; empty when they are equal.
// A differing object shows as its kind and mode, a file with its size,
// a link with its target.
std::string Difference(const Tree &got, const Tree &want);

// Whether a path of the tree has a backup's name or, with workingFolders,
// is a working folder ("updating") anywhere in the tree.
bool HasLeftovers(const Tree &tree, bool workingFolders);
