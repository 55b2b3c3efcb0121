#include "progress/strings_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/read_whole_file.h"
#include "base/result_codes.h"

// Reads the whole file into a new NUL-terminated buffer. 0, or the code:
// an empty file has no strings and counts as unreadable.
static int ReadStringsFile(const char *path, char **text) {
  size_t length;
  switch (read_whole_file(path, text, &length)) {
    case READ_WHOLE_OK:
      if (length > 0) return RESULT_OK;
      free(*text);
      *text = nullptr;
      return RESULT_READ_FAILED;
    case READ_WHOLE_MEMORY:
      return RESULT_INI_NO_MEMORY;
    default:
      return RESULT_READ_FAILED;
  }
}

// The slot of a wanted key, or -1.
static int FindKey(const char *keyList, const char *key) {
  int slot = 0;
  for (const char *name = keyList; *name; name += strlen(name) + 1, ++slot) {
    if (strcmp(name, key) == 0) return slot;
  }
  return -1;
}

int LoadIniKeys(const char *path, const char *keyList, int keyCount, char (*results)[kIniValueSize],
                const char *section) {
  if (!section) section = kDefaultIniSection;

  char *text = nullptr;
  int rv = ReadStringsFile(path, &text);
  if (rv != RESULT_OK) return rv;

  // Which slots hold a value: a key given twice is counted once.
  bool *stored = (bool *)calloc(keyCount > 0 ? (size_t)keyCount : 1, sizeof(bool));
  if (!stored) {
    free(text);
    return RESULT_INI_NO_MEMORY;
  }
  for (int i = 0; i < keyCount; ++i) results[i][0] = '\0';
  int storedCount = 0;
  bool inSection = false;

  for (char *line = text; *line;) {
    // Cut the next line at CR or LF; runs of line ends yield no lines.
    size_t length = strcspn(line, "\r\n");
    char *next = line + length;
    next += strspn(next, "\r\n");
    line[length] = '\0';

    char *p = line;
    if (*p == '#' || *p == ';') {
      line = next;
      continue;
    }
    p += strspn(p, " \t");
    if (*p == '\0') {
      line = next;
      continue;
    }

    if (*p == '[') {
      char *name = p + 1;
      char *close = strchr(name, ']');
      bool valid = true;
      if (close) {
        *close = '\0';
        valid = close[1 + strspn(close + 1, " \t")] == '\0';
      }
      inSection = valid && *name != '\0' && strcmp(name, section) == 0;
    } else if (inSection) {
      char *equals = strchr(p, '=');
      if (equals && equals != p) {
        *equals = '\0';
        int slot = FindKey(keyList, p);
        if (slot >= 0 && slot < keyCount) {
          snprintf(results[slot], kIniValueSize, "%s", equals + 1);
          if (!stored[slot]) {
            stored[slot] = true;
            ++storedCount;
          }
        }
      }
    }
    line = next;
  }

  free(stored);
  free(text);
  return storedCount == keyCount ? RESULT_OK : RESULT_INI_KEYS_MISSING;
}

int LoadWindowStrings(const char *path, WindowStrings *strings) {
  static const char kKeys[] = "Title\0Info\0";
  char values[2][kIniValueSize] = {};
  int rv = LoadIniKeys(path, kKeys, 2, values, nullptr);
  snprintf(strings->title, sizeof(strings->title), "%s", values[0]);
  snprintf(strings->info, sizeof(strings->info), "%s", values[1]);
  return rv;
}
