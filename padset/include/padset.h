/*
 * padset: reading and setting the media-bus formats, crop rectangles and
 * frame intervals of V4L2 sub-devices, pixel-code names, and one-line
 * pipeline setup strings.
 *
 * Every int-returning function returns 0 or a negated errno value. Messages
 * go only to the debug hook of the media device concerned. An entity's node
 * is opened on first use and stays open until v4l2_subdev_close.
 */
#ifndef PADSET_H
#define PADSET_H

/* The kernel's video header uses struct timespec, which strict ISO C modes
 * get only from <time.h>: it must come first. */
/* clang-format off */
#include <time.h>
#include <linux/v4l2-mediabus.h>
#include <linux/v4l2-subdev.h>
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

struct media_device;
struct media_entity;

/* Opens the entity's sub-device node unless it is open already. */
int v4l2_subdev_open(struct media_entity *entity);

/* Closes the entity's node; its descriptor becomes -1. */
void v4l2_subdev_close(struct media_entity *entity);

/* Reads the format of a pad. */
int v4l2_subdev_get_format(struct media_entity *entity, struct v4l2_mbus_framefmt *format,
                           unsigned int pad, enum v4l2_subdev_format_whence which);

/* Sets the format of a pad; *format receives what the driver applied. */
int v4l2_subdev_set_format(struct media_entity *entity, struct v4l2_mbus_framefmt *format,
                           unsigned int pad, enum v4l2_subdev_format_whence which);

/* Reads the crop rectangle of a pad. */
int v4l2_subdev_get_crop(struct media_entity *entity, struct v4l2_rect *rect, unsigned int pad,
                         enum v4l2_subdev_format_whence which);

/* Sets the crop rectangle of a pad; *rect receives what the driver applied. */
int v4l2_subdev_set_crop(struct media_entity *entity, struct v4l2_rect *rect, unsigned int pad,
                         enum v4l2_subdev_format_whence which);

/* Reads the frame interval of the entity's pad 0. */
int v4l2_subdev_get_frame_interval(struct media_entity *entity, struct v4l2_fract *interval);

/* Sets the frame interval of the entity's pad 0; *interval receives what the
 * driver applied. */
int v4l2_subdev_set_frame_interval(struct media_entity *entity, struct v4l2_fract *interval);

/* Short name of a media-bus pixel code, or "unknown"; a constant text. */
const char *v4l2_subdev_pixelcode_to_string(enum v4l2_mbus_pixelcode code);

/* Code of the first name whose first length bytes compare equal to string
 * (which need not be zero-terminated), so a shorter text matches the first
 * name it begins; (enum v4l2_mbus_pixelcode)-1 when none does. */
enum v4l2_mbus_pixelcode v4l2_subdev_string_to_pixelcode(const char *string, unsigned int length);

/*
 * Applies a pipeline setup to the active configuration of the device's pads.
 * The string is a list of items separated by single commas:
 *
 *   pad-ref [ code WIDTHxHEIGHT (LEFT,TOP)/WIDTHxHEIGHT @NUM/DEN ]
 *
 * where pad-ref is resolved by media_parse_pad and each of the three parts in
 * the brackets is optional but keeps this order. A format set on a source
 * pad is passed on over enabled links to the sink pads of sub-devices.
 * Returns 0, -EINVAL on a syntax error, or the error of a failed setting;
 * items before the failing one stay applied.
 */
int v4l2_subdev_parse_setup_formats(struct media_device *media, const char *p);

#ifdef __cplusplus
}
#endif

#endif
