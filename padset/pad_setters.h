// Applying one setting of a setup string to a pad's active configuration,
// with its messages to the entity's media device.
#ifndef PADSET_PAD_SETTERS_H
#define PADSET_PAD_SETTERS_H

#include "mediagraph.h"
#include "padset.h"

// Sets the pad's format; *format receives what the driver applied.
int set_format(struct media_pad *pad, struct v4l2_mbus_framefmt *format);

// Sets the pad's crop rectangle; *crop receives what the driver applied.
int set_crop(struct media_pad *pad, struct v4l2_rect *crop);

// Sets the entity's frame interval (on its pad 0); *interval receives what
// the driver applied.
int set_frame_interval(struct media_entity *entity, struct v4l2_fract *interval);

#endif
