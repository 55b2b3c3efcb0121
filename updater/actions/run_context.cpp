/*
 * Keeps the run's created folders as a linked list, each new one pushed at the head; the
 * destructor frees every node and path copy through ForgetCreatedDirs.
 */
#include "actions/run_context.h"

#include <cstdlib>
#include <cstring>

RunContext::~RunContext() { ForgetCreatedDirs(this); }

void NoteCreatedDir(RunContext *context, const char *dir) {
  CreatedDir *entry = (CreatedDir *)malloc(sizeof(CreatedDir));
  char *copy = strdup(dir);
  // If either allocation fails, both are freed (free of null does nothing).
  if (!entry || !copy) {
    free(entry);
    free(copy);
    return;
  }
  entry->path = copy;
  entry->next = context->createdDirs;
  context->createdDirs = entry;
}

bool WasCreatedDir(const RunContext *context, const char *dir) {
  for (const CreatedDir *entry = context->createdDirs; entry; entry = entry->next)
    if (strcmp(entry->path, dir) == 0) return true;
  return false;
}

void ForgetCreatedDirs(RunContext *context) {
  CreatedDir *entry = context->createdDirs;
  while (entry) {
    CreatedDir *next = entry->next;
    free(entry->path);
    free(entry);
    entry = next;
  }
  // Reset so the list stays usable afterwards.
  context->createdDirs = nullptr;
}
