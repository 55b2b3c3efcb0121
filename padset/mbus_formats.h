// The table of media-bus pixel-code names, for lookups inside the library.
#ifndef PADSET_MBUS_FORMATS_H
#define PADSET_MBUS_FORMATS_H

#include <stdint.h>

// Name of the first row with that code, or "unknown". Takes the code as
// the 32-bit value that format records carry.
const char *mbus_format_name(uint32_t code);

// Code of the first row whose name's first length bytes equal string's,
// or UINT32_MAX when none does.
uint32_t mbus_format_code(const char *string, unsigned int length);

#endif
