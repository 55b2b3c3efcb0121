// Opening an entity's sub-device node and the six get and set ioctls.
//
// Each get or set is one ioctl on an argument record that starts all zero,
// reserved words included, so that fields this code does not know reach the
// driver as zero. The caller's record is written only after the ioctl
// succeeded.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "mediagraph.h"
#include "padset.h"

int v4l2_subdev_open(struct media_entity *entity) {
  if (entity->fd != -1) return 0;

  entity->fd = open(entity->devname, O_RDWR);
  if (entity->fd == -1) {
    // Taken before the hook runs, which may change errno.
    int err = errno;
    struct media_device *media = entity->media;
    media->debug_handler(media->debug_priv, "%s: Failed to open subdev device node %s\n",
                         "v4l2_subdev_open", entity->devname);
    return -err;
  }
  return 0;
}

void v4l2_subdev_close(struct media_entity *entity) {
  if (entity->fd != -1) close(entity->fd);
  entity->fd = -1;
}

int v4l2_subdev_get_format(struct media_entity *entity, struct v4l2_mbus_framefmt *format,
                           unsigned int pad, enum v4l2_subdev_format_whence which) {
  int ret = v4l2_subdev_open(entity);
  if (ret < 0) return ret;

  struct v4l2_subdev_format fmt;
  memset(&fmt, 0, sizeof(fmt));
  fmt.pad = pad;
  fmt.which = which;
  if (ioctl(entity->fd, VIDIOC_SUBDEV_G_FMT, &fmt) < 0) return -errno;

  *format = fmt.format;
  return 0;
}

int v4l2_subdev_set_format(struct media_entity *entity, struct v4l2_mbus_framefmt *format,
                           unsigned int pad, enum v4l2_subdev_format_whence which) {
  int ret = v4l2_subdev_open(entity);
  if (ret < 0) return ret;

  struct v4l2_subdev_format fmt;
  memset(&fmt, 0, sizeof(fmt));
  fmt.pad = pad;
  fmt.which = which;
  fmt.format = *format;
  if (ioctl(entity->fd, VIDIOC_SUBDEV_S_FMT, &fmt) < 0) return -errno;

  *format = fmt.format;
  return 0;
}

int v4l2_subdev_get_crop(struct media_entity *entity, struct v4l2_rect *rect, unsigned int pad,
                         enum v4l2_subdev_format_whence which) {
  int ret = v4l2_subdev_open(entity);
  if (ret < 0) return ret;

  struct v4l2_subdev_crop crop;
  memset(&crop, 0, sizeof(crop));
  crop.pad = pad;
  crop.which = which;
  if (ioctl(entity->fd, VIDIOC_SUBDEV_G_CROP, &crop) < 0) return -errno;

  *rect = crop.rect;
  return 0;
}

int v4l2_subdev_set_crop(struct media_entity *entity, struct v4l2_rect *rect, unsigned int pad,
                         enum v4l2_subdev_format_whence which) {
  int ret = v4l2_subdev_open(entity);
  if (ret < 0) return ret;

  struct v4l2_subdev_crop crop;
  memset(&crop, 0, sizeof(crop));
  crop.pad = pad;
  crop.which = which;
  crop.rect = *rect;
  if (ioctl(entity->fd, VIDIOC_SUBDEV_S_CROP, &crop) < 0) return -errno;

  *rect = crop.rect;
  return 0;
}

int v4l2_subdev_get_frame_interval(struct media_entity *entity, struct v4l2_fract *interval) {
  int ret = v4l2_subdev_open(entity);
  if (ret < 0) return ret;

  // The pad stays 0: the interval belongs to the entity, kept on its pad 0.
  struct v4l2_subdev_frame_interval ival;
  memset(&ival, 0, sizeof(ival));
  if (ioctl(entity->fd, VIDIOC_SUBDEV_G_FRAME_INTERVAL, &ival) < 0) return -errno;

  *interval = ival.interval;
  return 0;
}

int v4l2_subdev_set_frame_interval(struct media_entity *entity, struct v4l2_fract *interval) {
  int ret = v4l2_subdev_open(entity);
  if (ret < 0) return ret;

  struct v4l2_subdev_frame_interval ival;
  memset(&ival, 0, sizeof(ival));
  ival.interval = *interval;
  if (ioctl(entity->fd, VIDIOC_SUBDEV_S_FRAME_INTERVAL, &ival) < 0) return -errno;

  *interval = ival.interval;
  return 0;
}
