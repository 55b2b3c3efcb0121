#include "base/hex_digits.h"

static const char kHexDigits[] = "0123456789abcdef";

// The value of a lowercase hexadecimal digit, or -1.
static int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void FormatHexDigits(const unsigned char *bytes, size_t size, char *text) {
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  text[2 * size] = '\0';
}

bool ParseHexDigits(const char *text, size_t size, unsigned char *bytes) {
  for (size_t i = 0; i < size; ++i) {
    // The second digit is looked at only when the first is one: a NUL ends
    // the text.
    int high = DigitValue(text[2 * i]);
    if (high < 0) return false;
    int low = DigitValue(text[2 * i + 1]);
    if (low < 0) return false;
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}
