#include "actions/path_set.h"

#include <cstdlib>
#include <cstring>

PathSet::~PathSet() { free(slots); }

static uint32_t HashPath(const char *path) {
  uint32_t hash = 2166136261u;
  for (const unsigned char *p = (const unsigned char *)path; *p; ++p)
    hash = (hash ^ *p) * 16777619u;
  return hash;
}

// The slot that holds the path, or the empty one where it would go.
static PathSet::Slot *FindSlot(PathSet::Slot *slots, size_t capacity, const char *path) {
  for (size_t i = HashPath(path) & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
    if (!slots[i].path || strcmp(slots[i].path, path) == 0) return &slots[i];
  }
}

// Doubles the table (or makes the first one), keeping every count.
static bool Grow(PathSet *set) {
  size_t capacity = set->capacity ? set->capacity * 2 : 256;
  PathSet::Slot *slots = (PathSet::Slot *)calloc(capacity, sizeof(PathSet::Slot));
  if (!slots) return false;
  for (size_t i = 0; i < set->capacity; ++i) {
    if (set->slots[i].path) *FindSlot(slots, capacity, set->slots[i].path) = set->slots[i];
  }
  free(set->slots);
  set->slots = slots;
  set->capacity = capacity;
  return true;
}

int32_t NotePath(PathSet *set, const char *path) {
  // At most half full, so that every search ends soon at an empty slot.
  if ((set->used + 1) * 2 > set->capacity && !Grow(set)) {
    set->incomplete = true;
    return 0;
  }
  PathSet::Slot *slot = FindSlot(set->slots, set->capacity, path);
  if (!slot->path) {
    slot->path = path;
    ++set->used;
  }
  return slot->count++;
}

int32_t PathCount(const PathSet *set, const char *path) {
  if (set->incomplete) return -1;
  if (set->capacity == 0) return 0;
  return FindSlot(set->slots, set->capacity, path)->count;
}
