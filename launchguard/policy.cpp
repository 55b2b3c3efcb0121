#include "policy.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

// A line is read into this many bytes, terminator included. A longer line
// is skipped whole: scanning its pieces as lines of their own would let
// the tail of a long comment set the policy.
static const int kLineSize = 1024;
// The scan stores at most 64 key and 256 value characters, plus terminators.
static const int kKeySize = 64 + 1;
static const int kValueSize = 256 + 1;

// Optional blanks, a key, optional blanks, "=", optional blanks, a value;
// the value ends at the first character outside its set, so a trailing
// "# comment" is ignored.
static const char kLinePattern[] = " %64[A-Za-z0-9_] = %256[A-Za-z0-9_ -] ";

// The policy that an allowed_users value selects; the value is upper case.
static Policy PolicyOfValue(const char *value) {
  if (strncmp(value, "ROOTONLY", 8) == 0) return kRootOnly;
  if (strncmp(value, "CONSOLE", 7) == 0) return kConsole;
  if (strncmp(value, "ANYBODY", 7) == 0) return kAnybody;
  return kRootOnly;
}

// Reads the next line that fits the buffer into line; over-long lines are
// passed over to their end. False at the end of the file.
static bool ReadFittingLine(FILE *file, char *line, int size) {
  while (fgets(line, size, file)) {
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') return true;
    // No newline: either the last line of the file, or a line of exactly
    // size - 1 characters whose newline is next, or a line too long.
    int next = getc(file);
    if (next == EOF || next == '\n') return true;
    while (next != EOF && next != '\n') next = getc(file);
  }
  return false;
}

Policy ReadPolicy(const char *path) {
  Policy policy = kRootOnly;
  FILE *file = fopen(path, "r");
  if (!file) return policy;

  char line[kLineSize];
  char key[kKeySize];
  char value[kValueSize];
  while (ReadFittingLine(file, line, sizeof(line))) {
    memset(key, 0, sizeof(key));
    memset(value, 0, sizeof(value));
    // A line without a key (blank, or a "#" comment) is skipped; a key
    // without "=" leaves the value empty.
    if (sscanf(line, kLinePattern, key, value) < 1) continue;

    size_t length = strlen(value);
    while (length > 0 && value[length - 1] == ' ') value[--length] = '\0';

    if (strncasecmp(key, "allowed_users", kKeySize - 1) != 0) continue;
    // No locale is set, so this is plain ASCII upper-casing.
    for (size_t i = 0; i < length; i++) value[i] = (char)toupper((unsigned char)value[i]);
    // The last allowed_users line wins, even when it names no keyword.
    policy = PolicyOfValue(value);
  }
  fclose(file);
  return policy;
}
