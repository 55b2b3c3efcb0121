// Reading a pad reference: "name":index or id:index.
#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include "mediagraph.h"

// Reads one or more decimal digits into *value; false when there are none
// or the number does not fit 32 bits. *endp is set past the digits.
static bool read_index(const char *p, uint32_t *value, const char **endp) {
  if (!isdigit((unsigned char)*p)) return false;
  uint64_t n = 0;
  for (; isdigit((unsigned char)*p); ++p) {
    n = n * 10 + (uint64_t)(*p - '0');
    if (n > UINT32_MAX) return false;
  }
  *value = (uint32_t)n;
  *endp = p;
  return true;
}

static const char *skip_space(const char *p) {
  while (isspace((unsigned char)*p)) ++p;
  return p;
}

struct media_pad *media_parse_pad(struct media_device *media, const char *p, char **endp) {
  struct media_entity *entity = nullptr;
  const char *s = p;
  uint32_t number;

  *endp = const_cast<char *>(p);
  if (*s == '"') {
    const char *name = s + 1;
    const char *quote = strchr(name, '"');
    if (!quote) return nullptr;
    entity = media_get_entity_by_name(media, name, (size_t)(quote - name));
    s = quote + 1;
  } else if (read_index(s, &number, &s)) {
    entity = media_get_entity_by_id(media, number);
  }
  if (!entity) return nullptr;

  s = skip_space(s);
  if (*s != ':') return nullptr;
  s = skip_space(s + 1);
  if (!read_index(s, &number, &s) || number >= entity->info.pads) return nullptr;

  *endp = const_cast<char *>(s);
  return &entity->pads[number];
}
