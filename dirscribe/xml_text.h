// Names as attribute values of the listing document. The document must
// stay well-formed XML whatever names the file system holds, so that one
// odd name cannot spoil the listing of all the others.
#pragma once

#include <stdio.h>

// True when every character of text is a character that an XML document
// may hold and is valid in the current locale's character set, which the
// document declares as its encoding. False for control characters other
// than tab, line feed and carriage return, and for byte sequences that the
// character set does not define.
bool text_is_representable(const char *text);

// Writes text as the value of a double-quoted attribute: "&", "<", ">" and
// '"' as entity references, and tab, line feed and carriage return as
// character references, which survive the parser's normalisation of
// attribute values.
void write_attribute_text(FILE *out, const char *text);
