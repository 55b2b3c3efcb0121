/*
 * Cuts manifest lines into tokens in place and checks each quoted path an action takes from them.
 */
#include "actions/manifest_tokens.h"

#include <cstring>

#include "base/run_log.h"

char *NextToken(const char *delimiters, char **cursor) {
  char *p = *cursor;
  if (!p || *p == '\0') return nullptr;

  // For the text "a" "b" with the delimiter '"', the first call returns a and leaves the cursor at
  // the space, which the next call returns as its own token.
  p += strspn(p, delimiters);
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }

  char *token = p;
  p += strcspn(p, delimiters);
  if (*p == '\0') {
    *cursor = nullptr;
  } else {
    *p = '\0';
    *cursor = p + 1;
  }
  return token;
}

char *get_valid_path(char **cursor, bool isDirectory) {
  char *path = NextToken("\"", cursor);
  if (!path) {
    RunLog::Instance().Write("get_valid_path: unable to determine path: %s",
                             *cursor ? *cursor : "");
    return nullptr;
  }

  if (path[0] == '/') {
    RunLog::Instance().Write("get_valid_path: path must be relative: %s", path);
    return nullptr;
  }

  if (isDirectory) {
    size_t length = strlen(path);
    // NextToken never returns an empty token, so length is at least 1 here.
    if (path[length - 1] != '/') {
      RunLog::Instance().Write(
          "get_valid_path: directory paths must have a trailing forward slash: %s", path);
      return nullptr;
    }
    path[length - 1] = '\0';
  }

  if (strstr(path, "..")) {
    RunLog::Instance().Write("get_valid_path: paths must not contain '..': %s", path);
    return nullptr;
  }
  return path;
}
