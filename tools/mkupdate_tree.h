// The installation trees mkupdate reads: every folder and file below a
// root, with what an update carries of each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

constexpr const char *kManifestName = "updatev2.manifest";
constexpr const char *kPrecompleteName = "precomplete";
// Files must stay below 4 GiB: the archive and the patches hold 32-bit
// lengths.
constexpr uint64_t kMaxFileSize = 0xffffffffull;

struct Entry {
  bool isDir;
  mode_t mode;  // permission bits
  uint64_t size;
  bool hasChildren;
};

// Relative path -> entry, in byte order of the paths.
using Tree = std::map<std::string, Entry>;

// Reads the tree below root (rel is the folder to start from, "" for the
// root itself) into tree. Refuses, naming the path, what an update
// cannot carry: links, special files, unquotable names, files of 4 GiB
// or more, the manifest's name and the names the updater uses for itself
// (its folders at the top, in any letter case, and backup names
// anywhere). The root's own "precomplete" file is left out: the builder
// generates it.
bool ReadTree(const std::string &root, const std::string &rel, Tree *tree);
