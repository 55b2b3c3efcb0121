// The three setters of a setup string, each announcing what it asks for and
// reporting what the driver did.
#include "pad_setters.h"

#include <string.h>

#include "mbus_formats.h"

// The request is announced before the call, so any failure to open the node is reported after it.
int set_format(struct media_pad *pad, struct v4l2_mbus_framefmt *format) {
  struct media_entity *entity = pad->entity;
  struct media_device *media = entity->media;

  media->debug_handler(media->debug_priv, "Setting up format %s %ux%u on pad %s/%u\n",
                       mbus_format_name(format->code), format->width, format->height,
                       entity->info.name, pad->index);

  // The pad is set in the active configuration. A failure comes back unchanged as the negated
  // errno.
  int ret = v4l2_subdev_set_format(entity, format, pad->index, V4L2_SUBDEV_FORMAT_ACTIVE);
  if (ret < 0) {
    // ret is a negated errno, so -ret names the error. For example, -2 prints "No such file or
    // directory (-2)", as the installed program expects.
    media->debug_handler(media->debug_priv, "Unable to set format: %s (%d)\n", strerror(-ret), ret);
    return ret;
  }

  // This reports the format after v4l2_subdev_set_format has rewritten it with what the driver
  // applied, so it may differ from the request above.
  media->debug_handler(media->debug_priv, "Format set: %s %ux%u\n", mbus_format_name(format->code),
                       format->width, format->height);
  return 0;
}

int set_crop(struct media_pad *pad, struct v4l2_rect *crop) {
  struct media_entity *entity = pad->entity;
  struct media_device *media = entity->media;

  // left and top are signed in v4l2_rect. Shown as %u, a corner of -1 would print as 4294967295.
  media->debug_handler(media->debug_priv, "Setting up crop rectangle (%u,%u)/%ux%u on pad %s/%u\n",
                       (unsigned int)crop->left, (unsigned int)crop->top, crop->width, crop->height,
                       entity->info.name, pad->index);

  int ret = v4l2_subdev_set_crop(entity, crop, pad->index, V4L2_SUBDEV_FORMAT_ACTIVE);
  if (ret < 0) {
    media->debug_handler(media->debug_priv, "Unable to set crop rectangle: %s (%d)\n",
                         strerror(-ret), ret);
    return ret;
  }

  media->debug_handler(media->debug_priv, "Crop rectangle set: (%u,%u)/%ux%u\n",
                       (unsigned int)crop->left, (unsigned int)crop->top, crop->width,
                       crop->height);
  return 0;
}

// This takes the entity, not a pad, because the interval is set on the entity's pad 0.
int set_frame_interval(struct media_entity *entity, struct v4l2_fract *interval) {
  struct media_device *media = entity->media;

  media->debug_handler(media->debug_priv, "Setting up frame interval %u/%u on entity %s\n",
                       interval->numerator, interval->denominator, entity->info.name);

  int ret = v4l2_subdev_set_frame_interval(entity, interval);
  if (ret < 0) {
    // Unlike the others, this message ends without a newline.
    media->debug_handler(media->debug_priv, "Unable to set frame interval: %s (%d)", strerror(-ret),
                         ret);
    return ret;
  }

  // The numbers are those the driver applied, read back through *interval.
  media->debug_handler(media->debug_priv, "Frame interval set: %u/%u\n", interval->numerator,
                       interval->denominator);
  return 0;
}
