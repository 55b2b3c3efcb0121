// One element of the listing: a file or folder with its attributes.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "effective_mode.h"

// What every element of one document is written with.
struct EntryWriter {
  FILE *out;
  uint8_t flags;
  Caller caller;
};

// Writes the element of the object at path, whose status (links followed)
// is st, on a line of its own. The name is the text after the last "/".
// Writes nothing for a name beginning with "." without LIST_HIDDEN, for
// an object that is neither a regular file nor a directory, and for a
// name that the document cannot hold. containerMode is the effective mode
// of the directory that holds the object: it gives the "D" letters.
void write_entry(const EntryWriter *writer, const char *path, const struct stat *st,
                 mode_t containerMode);
