// Bytes as hexadecimal text, two lowercase digits a byte, as the run's
// files on the disk write digests. Reading takes only that form, so that
// a field read back can be formatted again to the very same text.
#pragma once

#include <cstddef>

// Writes the 2 * size digits of the bytes and a NUL into text.
void FormatHexDigits(const unsigned char *bytes, size_t size, char *text);

// Reads 2 * size lowercase hexadecimal digits at text into bytes; what
// follows them is the caller's. False at any other character among them
// (the text's NUL included, beyond which nothing is read).
bool ParseHexDigits(const char *text, size_t size, unsigned char *bytes);
