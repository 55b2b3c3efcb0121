// The listing routine: document head, the path itself or the entries of
// its directory, document end.
#include <dirent.h>
#include <errno.h>
#include <langinfo.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dirscribe.h"
#include "entry.h"
#include "path_rules.h"

// Writes the elements of the directory's entries, unsorted, as they are
// read. directoryMode is the directory's effective mode, the container
// mode of every entry. Returns 0, or a negated errno value when the
// directory cannot be opened or read to its end.
static int list_directory(const EntryWriter *writer, const char *path, mode_t directoryMode) {
  DIR *dir = opendir(path);
  if (!dir) return -errno;
  size_t pathLength = strlen(path);
  // "dir/" and "dir" give the same entry paths.
  const char *separator = pathLength > 0 && path[pathLength - 1] == '/' ? "" : "/";
  size_t separatorLength = strlen(separator);
  // One buffer for all entry paths, resized to fit each exactly, so that
  // memory does not grow with the number of entries.
  char *entryPath = nullptr;
  int result = 0;
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (!entry) {
      // A failed read would otherwise pass for the end of the directory
      // and cut the listing short unnoticed; errno is 0 at the real end.
      result = -errno;
      break;
    }
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    size_t nameLength = strlen(name);
    char *resized =
        static_cast<char *>(realloc(entryPath, pathLength + separatorLength + nameLength + 1));
    if (!resized) {
      // The entries so far stay a well-formed document, but an incomplete
      // listing must not pass for the whole directory.
      result = -ENOMEM;
      break;
    }
    entryPath = resized;
    memcpy(entryPath, path, pathLength);
    memcpy(entryPath + pathLength, separator, separatorLength);
    memcpy(entryPath + pathLength + separatorLength, name, nameLength + 1);
    struct stat st;
    // A dangling link or an entry removed meanwhile is left out.
    if (stat(entryPath, &st) != 0) continue;
    write_entry(writer, entryPath, &st, directoryMode);
  }
  free(entryPath);
  closedir(dir);
  return result;
}

int dirscribe(FILE *out, const char *path, uint8_t flags) {
  if (path_is_refused(path)) return -EINVAL;
  EntryWriter writer = {out, flags, {geteuid(), getegid()}};

  fprintf(out, "<?xml version=\"1.0\" encoding=\"%s\"?>\n", nl_langinfo(CODESET));
  fputs("<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n", out);
  fputs("<folder-listing version=\"1.0\">\n", out);

  // The container's mode gives a single file its "D" letters; 0 (no "D")
  // when its status cannot be read or its path cannot be made.
  mode_t containerMode = 0;
  char *container = container_path(path);
  if (container) {
    if (flags & LIST_PARENT) fputs("  <parent-folder />\n", out);
    struct stat st;
    if (stat(container, &st) == 0) containerMode = effective_mode(&st, &writer.caller, flags);
    free(container);
  }

  int result;
  struct stat st;
  if (stat(path, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    result = -ENOTDIR;
  } else if (S_ISREG(st.st_mode)) {
    write_entry(&writer, path, &st, containerMode);
    result = 0;
  } else {
    result = list_directory(&writer, path, effective_mode(&st, &writer.caller, flags));
  }
  fputs("</folder-listing>\n", out);
  return result;
}
