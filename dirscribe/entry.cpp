#include "entry.h"

#include <inttypes.h>
#include <string.h>
#include <time.h>

#include "dirscribe.h"
#include "xml_text.h"

// Writes ` attribute="yyyymmddThhmmssZ"` with the stamp in UTC, or
// nothing when the stamp cannot be formatted in 16 characters.
static void write_time(FILE *out, const char *attribute, time_t stamp) {
  struct tm utc;
  char text[17];  // 16 characters and the terminating byte
  if (!gmtime_r(&stamp, &utc) || strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc) == 0) return;
  fprintf(out, " %s=\"%s\"", attribute, text);
}

// Writes ` attribute="RWD"` with each letter present or not.
static void write_permission(FILE *out, const char *attribute, bool read, bool write, bool remove) {
  fprintf(out, " %s=\"%s%s%s\"", attribute, read ? "R" : "", write ? "W" : "", remove ? "D" : "");
}

void write_entry(const EntryWriter *writer, const char *path, const struct stat *st,
                 mode_t containerMode) {
  FILE *out = writer->out;
  uint8_t flags = writer->flags;
  mode_t mode = effective_mode(st, &writer->caller, flags);
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  if (name[0] == '.' && !(flags & LIST_HIDDEN)) return;
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return;
  if (!text_is_representable(name)) return;

  fputs(S_ISDIR(st->st_mode) ? "  <folder name=\"" : "  <file name=\"", out);
  write_attribute_text(out, name);
  // off_t is 64 bits on every target, so files over 2 GiB print whole.
  fprintf(out, "\" size=\"%lld\"", static_cast<long long>(st->st_size));
  if (flags & LIST_TIMES) {
    write_time(out, "created", st->st_ctim.tv_sec);
    write_time(out, "modified", st->st_mtim.tv_sec);
    write_time(out, "accessed", st->st_atim.tv_sec);
  }
  // Ids print as signed 32-bit numbers: ids above 2147483647 come out
  // negative.
  if (flags & LIST_OWNER) fprintf(out, " owner=\"%" PRId32 "\"", static_cast<int32_t>(st->st_uid));
  if (flags & LIST_GROUP) fprintf(out, " group=\"%" PRId32 "\"", static_cast<int32_t>(st->st_gid));
  if (flags & LIST_PERMS) {
    bool write = !(flags & LIST_NO_WRITE), remove = !(flags & LIST_NO_DELETE);
    write_permission(out, "user-perm", mode & S_IRUSR, write && (mode & S_IWUSR),
                     remove && (containerMode & S_IWUSR));
    write_permission(out, "group-perm", mode & S_IRGRP, write && (mode & S_IWGRP),
                     remove && (containerMode & S_IWGRP));
    write_permission(out, "other-perm", mode & S_IROTH, write && (mode & S_IWOTH),
                     remove && (containerMode & S_IWOTH));
  }
  fputs(" />\n", out);
}
