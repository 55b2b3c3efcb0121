// The items that carry the files of an update, made in the staging folder
// by several worker threads at once. What a worker makes depends only on
// its file, so the staged items are the same whatever the number of
// workers and whichever worker takes a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What the update does with a file of the new tree.
enum class ItemOutcome {
  kPending,    // not worked on (yet)
  kUnchanged,  // nothing: the old file holds the same bytes
  kAdded,      // added from the item named by its path
  kPatched,    // patched with the item named by its path and ".patch"
};

// One file of the new tree.
struct ItemJob {
  std::string path;  // relative to the roots of both trees
  mode_t mode;       // permission bits in the new tree
  uint64_t size;     // length in the new tree
  bool hasOld;       // the old tree holds it as a file with the same mode
  uint64_t oldSize;  // its length there
  bool patchable;    // a patch from the old file may be made and carried
  ItemOutcome outcome;
};

// Makes the item of every job in stage (oldRoot is null for a complete
// update) on that many worker threads, at least one, and sets each job's
// outcome. Shows a count of the files done on standard error when it is a
// terminal. False after a message when an item could not be made: the
// workers then take no further file and some outcomes stay pending.
bool MakeItems(const char *oldRoot, const char *newRoot, const std::string &stage, int workers,
               std::vector<ItemJob> *jobs);
