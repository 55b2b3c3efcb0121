// Names read from an archive or a tree, printed so that they cannot act on
// the terminal or pass for more than one line of output.
#pragma once

#include <cstdio>

// Writes the name with its control bytes (below 0x20, and 0x7f) escaped:
// "\n", "\r" and "\t" for those, "\ooo" in octal for the others, and "\\"
// for a backslash, so that an escaped name reads back unambiguously. Other
// bytes, those of UTF-8 sequences included, are written as they are.
void PrintName(FILE *stream, const char *name);

// Writes "PROGRAM: PATH: TEXT" and a newline to standard error, the path
// written by PrintName, as one line that other threads' writes do not cut.
void PrintPathMessage(const char *program, const char *path, const char *text);
