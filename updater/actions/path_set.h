// The paths of a run's actions, counted: how many actions name each path,
// found in constant time however long the manifest. The set keeps
// pointers to the actions' own path texts, which outlive it.
#pragma once

#include <cstddef>
#include <cstdint>

struct PathSet {
  PathSet() = default;
  PathSet(const PathSet &) = delete;
  PathSet &operator=(const PathSet &) = delete;
  ~PathSet();

  struct Slot {
    const char *path;
    int32_t count;
  };
  Slot *slots = nullptr;
  size_t capacity = 0;  // a power of two, or 0
  size_t used = 0;
  // A path could not be noted (no memory): every count is unknown.
  bool incomplete = false;
};

// Counts the path once more; returns how many times it was noted before.
int32_t NotePath(PathSet *set, const char *path);
// How many times the path was noted; -1 when the set is incomplete.
int32_t PathCount(const PathSet *set, const char *path);
