// Building a media device's graph and looking up its entities.
#include <string.h>
#include <unistd.h>

#include "mediagraph.h"

// The default hook: the library has no output of its own.
static void media_debug_discard(void *, const char *, ...) {}

// Zeroing first leaves num_entities at 0 and the hook null, so the silent hook must be set after
// the memset.
void media_device_init(struct media_device *media) {
  memset(media, 0, sizeof(*media));
  media->debug_handler = media_debug_discard;
}

// Only added entities are visited, and those already at -1 are skipped, so a second call closes
// nothing twice.
void media_device_cleanup(struct media_device *media) {
  for (unsigned int i = 0; i < media->num_entities; ++i) {
    struct media_entity *entity = &media->entities[i];
    if (entity->fd != -1) {
      close(entity->fd);
      entity->fd = -1;
    }
  }
}

void media_debug_set_handler(struct media_device *media, media_debug_handler_fn handler,
                             void *priv) {
  media->debug_handler = handler ? handler : media_debug_discard;
  media->debug_priv = priv;
}

// The capacity and length checks all run before the slot is written or the count moved, so a
// refused call leaves the device exactly as it was.
struct media_entity *media_add_entity(struct media_device *media, const char *name, uint32_t type,
                                      const char *devname) {
  if (media->num_entities >= MEDIA_MAX_ENTITIES) return nullptr;
  if (!devname) devname = "";
  struct media_entity *entity = &media->entities[media->num_entities];
  // A cut name could resolve to another entity, a cut path open another file.
  if (strlen(name) >= sizeof(entity->info.name) || strlen(devname) >= sizeof(entity->devname))
    return nullptr;
  memset(entity, 0, sizeof(*entity));
  entity->media = media;
  // The id is the new count, so the entity at entities[i] always has id i + 1, from 1 up to 32.
  entity->info.id = ++media->num_entities;
  entity->info.type = type;
  // The copies include the terminator; the checks above keep each length at most 31 bytes.
  memcpy(entity->info.name, name, strlen(name) + 1);
  memcpy(entity->devname, devname, strlen(devname) + 1);
  // Zero would name standard input as an open node.
  entity->fd = -1;
  return entity;
}

struct media_pad *media_add_pad(struct media_entity *entity, uint32_t flags) {
  if (entity->info.pads >= MEDIA_MAX_PADS) return nullptr;
  // info.pads serves as the pad count, so a pad's index is the count before it was added: 0 for
  // the first pad, 1 for the second.
  struct media_pad *pad = &entity->pads[entity->info.pads];
  pad->entity = entity;
  pad->index = entity->info.pads++;
  pad->flags = flags;
  return pad;
}

// Both lists are checked before either is written, so a refused link leaves both entities
// unchanged.
struct media_link *media_add_link(struct media_pad *source, struct media_pad *sink,
                                  uint32_t flags) {
  struct media_entity *from = source->entity;
  struct media_entity *to = sink->entity;
  if (from->media != to->media) return nullptr;
  if (from->num_links >= MEDIA_MAX_LINKS || to->num_links >= MEDIA_MAX_LINKS) return nullptr;
  // A link inside one entity is listed once.
  struct media_entity *owners[2] = {from, to};
  struct media_link *first = nullptr;
  // When both pads are on one entity the loop runs once, so that entity's num_links and info.links
  // each grow by one, not two.
  for (int i = 0; i < (from == to ? 1 : 2); ++i) {
    struct media_link *link = &owners[i]->links[owners[i]->num_links++];
    owners[i]->info.links++;
    link->source = source;
    link->sink = sink;
    link->flags = flags;
    // The first record written is the source entity's, which is the one returned.
    if (!first) first = link;
  }
  return first;
}

struct media_entity *media_get_entity_by_name(struct media_device *media, const char *name,
                                              size_t length) {
  for (unsigned int i = 0; i < media->num_entities; ++i) {
    struct media_entity *entity = &media->entities[i];
    // Comparing lengths first stops a name that is only a prefix from matching; given "sensorX"
    // with length 6, only "sensor" matches.
    if (strlen(entity->info.name) == length && memcmp(entity->info.name, name, length) == 0)
      return entity;
  }
  return nullptr;
}

// A linear scan; because ids equal position + 1, a missing id, such as 0 or one above the count,
// returns null.
struct media_entity *media_get_entity_by_id(struct media_device *media, uint32_t id) {
  for (unsigned int i = 0; i < media->num_entities; ++i) {
    if (media->entities[i].info.id == id) return &media->entities[i];
  }
  return nullptr;
}
