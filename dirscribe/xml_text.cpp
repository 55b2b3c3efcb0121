#include "xml_text.h"

#include <stdint.h>
#include <string.h>
#include <wchar.h>

// The Char production of XML 1.0, on a code point: the wide characters of
// the C library are code points of the universal character set.
static bool is_xml_char(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool text_is_representable(const char *text) {
  size_t left = strlen(text);
  mbstate_t state;
  memset(&state, 0, sizeof(state));
  while (left > 0) {
    unsigned char byte = static_cast<unsigned char>(*text);
    // Every character set that a locale can use here holds ASCII, and a
    // byte below 0x80 at a character boundary is that ASCII character.
    if (byte < 0x80) {
      if (!is_xml_char(byte)) return false;
      ++text;
      --left;
      continue;
    }
    wchar_t wide;
    size_t used = mbrtowc(&wide, text, left, &state);
    // Invalid or cut-off sequences; 0 cannot happen before the end.
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0)
      return false;
    if (!is_xml_char(static_cast<uint32_t>(wide))) return false;
    text += used;
    left -= used;
  }
  return true;
}

void write_attribute_text(FILE *out, const char *text) {
  const char *plain = text;  // start of the run not yet written
  for (const char *p = text; *p; ++p) {
    const char *reference;
    switch (*p) {
      case '&':
        reference = "&amp;";
        break;
      case '<':
        reference = "&lt;";
        break;
      case '>':
        reference = "&gt;";
        break;
      case '"':
        reference = "&quot;";
        break;
      case '\t':
        reference = "&#9;";
        break;
      case '\n':
        reference = "&#10;";
        break;
      case '\r':
        reference = "&#13;";
        break;
      default:
        continue;
    }
    fwrite(plain, 1, static_cast<size_t>(p - plain), out);
    fputs(reference, out);
    plain = p + 1;
  }
  fputs(plain, out);
}
