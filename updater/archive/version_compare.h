// Version strings: components separated by ".", each read as a first
// number, a text, a second number and a tail ("1.0b2" is the components 1
// and 0 "b" 2). A missing component reads as 0, so 1 and 1.0 are equal. A
// component "*" is newer than any number; "1+" reads as "2pre".
#pragma once

#include <cstdint>

struct VersionComponent {
  int32_t first;       // leading number, 0 when there is none
  const char *text;    // the run of bytes after it, or null when none
  int32_t textLength;  // bytes of text; the text is not NUL-terminated
  int32_t second;      // number that ends the text, 0 when there is none
  const char *tail;    // whatever follows the second number, or null
};

// Reads the component at the start of part into component, cutting part at
// the "." that ends it. Returns the start of the next component, or null
// when none follows. A null part reads as the missing component.
char *ParseVersionComponent(char *part, VersionComponent *component);

// -1 when a is older than b, 0 when they are equal, 1 when a is newer
// (also when memory for the copies it works on cannot be had).
int CompareVersionStrings(const char *a, const char *b);
