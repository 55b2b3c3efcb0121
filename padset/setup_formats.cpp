// The setup-string parser: one pass over the text, each item parsed and
// applied before the next is read, with nothing but local records.
//
//   "sensor":0[SGRBG10 2592x1944 (8,8)/2576x1936 @1/30], "ccdc":0[SGRBG10 2576x1936]
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "mbus_formats.h"
#include "mediagraph.h"
#include "pad_setters.h"
#include "padset.h"

static const char *skip_space(const char *p) {
  while (isspace((unsigned char)*p)) ++p;
  return p;
}

// Reads a number as strtoul with base 10 reads it on the 32-bit devices this
// runs on: leading whitespace and a sign are accepted, a negative number
// wraps modulo 2^32, a magnitude beyond 32 bits gives UINT32_MAX, and no
// digits give 0 with *endp at p. Doing it here keeps 64-bit builds, whose
// unsigned long is wider, from wrapping large numbers to small ones.
static uint32_t read_number(const char *p, const char **endp) {
  const char *s = skip_space(p);
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (!isdigit((unsigned char)*s)) {
    *endp = p;
    return 0;
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; isdigit((unsigned char)*s); ++s) {
    if (overflow) continue;
    magnitude = magnitude * 10 + (uint64_t)(*s - '0');
    if (magnitude > UINT32_MAX) overflow = true;
  }
  *endp = s;
  if (overflow) return UINT32_MAX;
  uint32_t value = (uint32_t)magnitude;
  return negative ? 0u - value : value;
}

// "CODE WIDTHxHEIGHT": the code name runs to the next whitespace.
static int v4l2_subdev_parse_format(struct v4l2_mbus_framefmt *format, const char *p,
                                    const char **endp) {
  const char *end = p;
  while (*end && !isspace((unsigned char)*end)) ++end;

  uint32_t code = mbus_format_code(p, (unsigned int)(end - p));
  if (code == UINT32_MAX) return -EINVAL;

  p = skip_space(end);
  uint32_t width = read_number(p, &end);
  if (*end != 'x') return -EINVAL;
  uint32_t height = read_number(end + 1, &end);

  memset(format, 0, sizeof(*format));
  format->width = width;
  format->height = height;
  format->code = code;
  *endp = end;
  return 0;
}

// "(LEFT,TOP)/WIDTHxHEIGHT", each separator right after its number; p is at
// the "(".
static int v4l2_subdev_parse_crop(struct v4l2_rect *crop, const char *p, const char **endp) {
  const char *end;

  // The rectangle's corner is signed; a number that reads as 4294967295
  // becomes -1 there, which marks the crop as not given.
  crop->left = (int32_t)read_number(p + 1, &end);
  if (*end != ',') return -EINVAL;
  crop->top = (int32_t)read_number(end + 1, &end);
  if (*end != ')') return -EINVAL;
  ++end;
  if (*end != '/') return -EINVAL;
  crop->width = read_number(end + 1, &end);
  if (*end != 'x') return -EINVAL;
  crop->height = read_number(end + 1, &end);

  *endp = end;
  return 0;
}

// "NUM / DEN" with whitespace allowed around each part; p is after the "@".
static int v4l2_subdev_parse_frame_interval(struct v4l2_fract *interval, const char *p,
                                            const char **endp) {
  const char *end;

  interval->numerator = read_number(skip_space(p), &end);
  p = skip_space(end);
  if (*p != '/') return -EINVAL;
  interval->denominator = read_number(skip_space(p + 1), &end);

  *endp = skip_space(end);
  return 0;
}

// Resolves the pad reference and reads the bracket that follows it. Returns
// the pad, with *endp right after the "]", or null on a syntax error.
static struct media_pad *v4l2_subdev_parse_pad_format(struct media_device *media,
                                                      struct v4l2_mbus_framefmt *format,
                                                      struct v4l2_rect *crop,
                                                      struct v4l2_fract *interval, const char *p,
                                                      const char **endp) {
  char *ref_end;
  const char *end;

  p = skip_space(p);
  struct media_pad *pad = media_parse_pad(media, p, &ref_end);
  if (!pad) return nullptr;

  p = skip_space(ref_end);
  if (*p != '[') return nullptr;
  p = skip_space(p + 1);

  if (isalnum((unsigned char)*p)) {
    if (v4l2_subdev_parse_format(format, p, &end) < 0) return nullptr;
    p = skip_space(end);
  }

  if (*p == '(') {
    if (v4l2_subdev_parse_crop(crop, p, &end) < 0) return nullptr;
    p = skip_space(end);
  }

  if (*p == '@') {
    if (v4l2_subdev_parse_frame_interval(interval, p + 1, &end) < 0) return nullptr;
    p = end;
  }

  if (*p != ']') return nullptr;

  *endp = p + 1;
  return pad;
}

// Hands the format just applied on a source pad to the sink pads that its
// enabled links reach on plain sub-device entities. A failure there leaves
// only its message: the pad the item named has been set.
static void propagate_format(struct media_pad *pad, const struct v4l2_mbus_framefmt *format) {
  struct media_entity *entity = pad->entity;

  for (unsigned int i = 0; i < entity->num_links; ++i) {
    struct media_link *link = &entity->links[i];
    if (!(link->flags & MEDIA_LNK_FL_ENABLED) || link->source != pad) continue;
    if (link->sink->entity->info.type != MEDIA_ENT_T_V4L2_SUBDEV) continue;

    // Each sink gets its own copy, since its driver may adjust it.
    struct v4l2_mbus_framefmt copy = *format;
    set_format(link->sink, &copy);
  }
}

// Parses one item and applies it. On success *endp points right after the
// item's "]".
static int v4l2_subdev_parse_setup_format(struct media_device *media, const char *p,
                                          const char **endp) {
  struct v4l2_mbus_framefmt format;
  struct v4l2_rect crop;
  struct v4l2_fract interval;
  const char *end;
  int ret;

  memset(&format, 0, sizeof(format));
  crop.left = -1;
  crop.top = -1;
  crop.width = (uint32_t)-1;
  crop.height = (uint32_t)-1;
  interval.numerator = 0;
  interval.denominator = 0;

  struct media_pad *pad = v4l2_subdev_parse_pad_format(media, &format, &crop, &interval, p, &end);
  if (!pad) {
    media->debug_handler(media->debug_priv, "Unable to parse format\n");
    return -EINVAL;
  }

  bool format_given = format.width != 0 && format.height != 0;
  bool crop_given = crop.left != -1 && crop.top != -1;

  // A source pad crops what it sends, so its crop goes first; a sink pad
  // crops what it receives, which its format defines, so its crop follows.
  if ((pad->flags & MEDIA_PAD_FL_SOURCE) && crop_given) {
    ret = set_crop(pad, &crop);
    if (ret < 0) return ret;
  }

  if (format_given) {
    ret = set_format(pad, &format);
    if (ret < 0) return ret;
  }

  if ((pad->flags & MEDIA_PAD_FL_SINK) && crop_given) {
    ret = set_crop(pad, &crop);
    if (ret < 0) return ret;
  }

  if (interval.numerator != 0) {
    ret = set_frame_interval(pad->entity, &interval);
    if (ret < 0) return ret;
  }

  if ((pad->flags & MEDIA_PAD_FL_SOURCE) && format_given) propagate_format(pad, &format);

  *endp = end;
  return 0;
}

int v4l2_subdev_parse_setup_formats(struct media_device *media, const char *p) {
  const char *end;

  for (;;) {
    int ret = v4l2_subdev_parse_setup_format(media, p, &end);
    if (ret < 0) return ret;
    if (*end != ',') break;
    p = end + 1;
  }
  return *end ? -EINVAL : 0;
}
