// Putting paths together in fixed buffers. A path that does not fit is
// cut to the buffer, and the caller is told: a cut path can name another
// file, so callers that change the disk refuse it rather than use it.
#pragma once

#include <cstddef>

// Writes "dir/name" into out (size bytes). True when all of it fits.
bool path_join(char *out, size_t size, const char *dir, const char *name);

// Writes the formatted path into out (size bytes), as snprintf does. True
// when all of it fits.
bool path_format(char *out, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
