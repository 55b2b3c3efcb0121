/*
 * Escapes names byte by byte for output. PrintPathMessage builds one standard-error line on
 * PrintName and holds the stream lock across its three writes.
 */
#include "printable_name.h"

void PrintName(FILE *stream, const char *name) {
  // Bytes are read as unsigned, so those of 0x80 and above fail the control-byte tests and are
  // written unchanged.
  for (const unsigned char *p = (const unsigned char *)name; *p; ++p) {
    unsigned char byte = *p;
    if (byte == '\\')
      fputs("\\\\", stream);
    else if (byte == '\n')
      fputs("\\n", stream);
    else if (byte == '\r')
      fputs("\\r", stream);
    else if (byte == '\t')
      fputs("\\t", stream);
    else if (byte < 0x20 || byte == 0x7f)
      fprintf(stream, "\\%03o", (unsigned)byte);
    else
      putc(byte, stream);
  }
}

void PrintPathMessage(const char *program, const char *path, const char *text) {
  // One line, whole, though other threads write to standard error too.
  flockfile(stderr);
  fprintf(stderr, "%s: ", program);
  PrintName(stderr, path);
  fprintf(stderr, ": %s\n", text);
  funlockfile(stderr);
}
