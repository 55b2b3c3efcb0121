/*
 * mediagraph: a small description of a media device's graph (entities,
 * their pads and the links between pads) for the sub-device library.
 *
 * The records are plain C structs with fixed capacity, so a program or a
 * test builds a whole graph in one object without heap allocation:
 *
 *   struct media_device media;
 *   media_device_init(&media);
 *   struct media_entity *sensor = media_add_entity(&media, "sensor",
 *       MEDIA_ENT_T_V4L2_SUBDEV_SENSOR, "/dev/v4l-subdev0");
 *   struct media_pad *out = media_add_pad(sensor, MEDIA_PAD_FL_SOURCE);
 *   ...
 *   media_add_link(out, in, MEDIA_LNK_FL_ENABLED);
 *
 * Records point at one another, so a media_device must stay where it was
 * initialised (no copying or moving) for as long as it is used.
 *
 * Pad references, as read by media_parse_pad:
 *
 *   pad-ref = entity *space ":" *space index
 *   entity  = DQUOTE name DQUOTE / id
 *
 * where name is an entity's full name (any characters but the double quote,
 * compared exactly), id is an entity's decimal id (info.id; entities are
 * numbered from 1 in the order they were added), and index is a decimal pad
 * index below the entity's pad count. Examples: "sensor":0 and 2 : 1.
 */
#ifndef MEDIAGRAPH_H
#define MEDIAGRAPH_H

#include <linux/media.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEDIA_MAX_ENTITIES 32
#define MEDIA_MAX_PADS 8
#define MEDIA_MAX_LINKS 16

#ifdef __GNUC__
#define MEDIA_PRINTF_HOOK __attribute__((format(printf, 2, 3)))
#else
#define MEDIA_PRINTF_HOOK
#endif

/* Diagnostics hook: receives the device's debug_priv, then a printf-style
 * format and its arguments. */
typedef void (*media_debug_handler_fn)(void *priv, const char *format, ...) MEDIA_PRINTF_HOOK;

struct media_device;
struct media_entity;

struct media_pad {
  struct media_entity *entity; /* entity the pad belongs to */
  uint32_t index;              /* position among the entity's pads */
  uint32_t flags;              /* MEDIA_PAD_FL_SINK, MEDIA_PAD_FL_SOURCE */
};

struct media_link {
  struct media_pad *source;
  struct media_pad *sink;
  uint32_t flags; /* MEDIA_LNK_FL_ENABLED and the other MEDIA_LNK_FL_ values */
};

struct media_entity {
  struct media_device *media;    /* owning device, whose hook gets the messages */
  struct media_entity_desc info; /* id, name, type; pads and links are counts */
  struct media_pad pads[MEDIA_MAX_PADS];
  /* Every link that starts or ends at one of this entity's pads. */
  struct media_link links[MEDIA_MAX_LINKS];
  unsigned int num_links;
  char devname[32]; /* path of the sub-device node; empty when there is none */
  int fd;           /* open descriptor of the node, -1 while closed */
};

struct media_device {
  struct media_entity entities[MEDIA_MAX_ENTITIES];
  unsigned int num_entities;
  media_debug_handler_fn debug_handler; /* never null: init sets a silent one */
  void *debug_priv;
};

/* Makes an empty device whose hook discards every message. */
void media_device_init(struct media_device *media);

/* Closes every entity's open node and sets its descriptor back to -1. */
void media_device_cleanup(struct media_device *media);

/* Installs the diagnostics hook; a null handler restores the silent one. */
void media_debug_set_handler(struct media_device *media, media_debug_handler_fn handler,
                             void *priv);

/* Adds an entity with no pads and a closed node (fd -1). devname may be null
 * for an entity without a node. Returns null when the device is full, when
 * name does not fit info.name (31 bytes) or devname does not fit devname
 * (31 bytes); names and paths are never cut. */
struct media_entity *media_add_entity(struct media_device *media, const char *name, uint32_t type,
                                      const char *devname);

/* Adds the entity's next pad; null when the entity already has
 * MEDIA_MAX_PADS pads. */
struct media_pad *media_add_pad(struct media_entity *entity, uint32_t flags);

/* Links two pads of the same device, recording the link in both entities'
 * lists. Returns the source entity's record of it; null when the pads
 * belong to different devices or either list is full. */
struct media_link *media_add_link(struct media_pad *source, struct media_pad *sink, uint32_t flags);

/* The entity whose name is exactly the length bytes at name, or null. */
struct media_entity *media_get_entity_by_name(struct media_device *media, const char *name,
                                              size_t length);

/* The entity with that info.id, or null. */
struct media_entity *media_get_entity_by_id(struct media_device *media, uint32_t id);

/* Resolves the pad reference that p begins with (syntax above). On success
 * sets *endp to the first character after the reference; on failure
 * returns null and sets *endp to p. Never reads past p's terminator. */
struct media_pad *media_parse_pad(struct media_device *media, const char *p, char **endp);

#ifdef __cplusplus
}
#endif

#endif
