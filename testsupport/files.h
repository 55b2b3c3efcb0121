// Whole-file reads and writes and quick looks at a path, for tests.
#pragma once

#include <sys/types.h>

#include <string>

// The file's bytes, or empty when it cannot be read.
std::string ReadFile(const std::string &path);
// Writes the bytes and sets the mode; a failure fails the current test.
void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
bool Exists(const std::string &path);
// The full mode word of the path (links not followed), or 0 when missing.
mode_t ModeOf(const std::string &path);
