// Building a media device's graph.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "mediagraph.h"

namespace {

// The device is allocated once and handed back by pointer, so it stays at one address as its
// records' pointers to one another require.
std::unique_ptr<media_device> new_device() {
  auto media = std::make_unique<media_device>();
  media_device_init(media.get());
  return media;
}

// A hook that counts its calls in the int that priv points at.
void count_call(void *priv, const char *, ...) { ++*static_cast<int *>(priv); }

}  // namespace

TEST(MediaDevice, RecordsPointAtEachOther) {
  auto media = new_device();
  media_entity *sensor =
      media_add_entity(media.get(), "sensor", MEDIA_ENT_T_V4L2_SUBDEV_SENSOR, "/dev/v4l-subdev0");
  // A null devname is stored as an empty path.
  media_entity *ccdc = media_add_entity(media.get(), "ccdc", MEDIA_ENT_T_V4L2_SUBDEV, nullptr);
  ASSERT_NE(sensor, nullptr);
  ASSERT_NE(ccdc, nullptr);
  EXPECT_EQ(sensor->info.id, 1u);
  EXPECT_EQ(ccdc->info.id, 2u);
  EXPECT_STREQ(sensor->info.name, "sensor");
  EXPECT_EQ(sensor->info.type, (uint32_t)MEDIA_ENT_T_V4L2_SUBDEV_SENSOR);
  EXPECT_STREQ(sensor->devname, "/dev/v4l-subdev0");
  EXPECT_STREQ(ccdc->devname, "");
  EXPECT_EQ(sensor->fd, -1);
  EXPECT_EQ(ccdc->fd, -1);
  EXPECT_EQ(sensor->media, media.get());

  media_pad *out = media_add_pad(sensor, MEDIA_PAD_FL_SOURCE);
  media_pad *in = media_add_pad(ccdc, MEDIA_PAD_FL_SINK);
  media_pad *loop_out = media_add_pad(ccdc, MEDIA_PAD_FL_SOURCE);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(loop_out, nullptr);
  EXPECT_EQ(out, &sensor->pads[0]);
  EXPECT_EQ(loop_out, &ccdc->pads[1]);
  EXPECT_EQ(loop_out->index, 1u);
  EXPECT_EQ(loop_out->entity, ccdc);
  EXPECT_EQ(loop_out->flags, (uint32_t)MEDIA_PAD_FL_SOURCE);
  EXPECT_EQ(ccdc->info.pads, 2u);

  // A link is listed by both of its entities; one inside an entity once.
  media_link *link = media_add_link(out, in, MEDIA_LNK_FL_ENABLED);
  // The returned record is the source entity's, and the sink entity keeps its own copy in
  // links[0].
  ASSERT_EQ(link, &sensor->links[0]);
  // loop_out and in are both on ccdc, so this link is listed once, at ccdc's second slot, leaving
  // ccdc with two links in all.
  ASSERT_EQ(media_add_link(loop_out, in, 0), &ccdc->links[1]);
  EXPECT_EQ(sensor->num_links, 1u);
  EXPECT_EQ(ccdc->num_links, 2u);
  EXPECT_EQ(ccdc->info.links, 2u);
  for (const media_link *l : {&sensor->links[0], &ccdc->links[0]}) {
    EXPECT_EQ(l->source, out);
    EXPECT_EQ(l->sink, in);
    EXPECT_EQ(l->flags, (uint32_t)MEDIA_LNK_FL_ENABLED);
  }
  EXPECT_EQ(ccdc->links[1].source, loop_out);
  EXPECT_EQ(ccdc->links[1].flags, 0u);

  EXPECT_EQ(media_get_entity_by_name(media.get(), "ccdc", 4), ccdc);
  // "ccd" has length 3 and "ccdc" length 4, so the prefix does not match.
  EXPECT_EQ(media_get_entity_by_name(media.get(), "ccd", 3), nullptr);
  // Only the first 6 bytes are compared, so "sensorX" with length 6 finds "sensor".
  EXPECT_EQ(media_get_entity_by_name(media.get(), "sensorX", 6), sensor);
  EXPECT_EQ(media_get_entity_by_id(media.get(), 2), ccdc);
  // Only two entities exist, so id 3 names none.
  EXPECT_EQ(media_get_entity_by_id(media.get(), 3), nullptr);
}

// Names and paths are refused rather than cut, and every table has a limit.
TEST(MediaDevice, RefusesWhatDoesNotFit) {
  auto media = new_device();
  // 31 characters plus the terminator fill the 32-byte name exactly; the 32-character name on the
  // next line is refused.
  const std::string longest(31, 'n');
  EXPECT_EQ(media_add_entity(media.get(), (longest + "n").c_str(), 0, nullptr), nullptr);
  // "/dev/" and 27 characters make a 32-character path, one too many; with 26 characters it is 31
  // and fits.
  EXPECT_EQ(media_add_entity(media.get(), "e", 0, ("/dev/" + std::string(27, 'd')).c_str()),
            nullptr);
  // Both refusals left the count at 0, so the next entity still gets id 1.
  EXPECT_EQ(media->num_entities, 0u);
  media_entity *first =
      media_add_entity(media.get(), longest.c_str(), 0, ("/dev/" + std::string(26, 'd')).c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(strlen(first->devname), 31u);

  // Together with the first entity this fills all 32 slots, so "extra" is refused.
  for (unsigned int i = 1; i < MEDIA_MAX_ENTITIES; ++i)
    ASSERT_NE(media_add_entity(media.get(), std::to_string(i).c_str(), 0, nullptr), nullptr);
  EXPECT_EQ(media_add_entity(media.get(), "extra", 0, nullptr), nullptr);

  media_entity *hub = &media->entities[1];
  // Eight pads fill the hub, and a ninth is refused.
  for (unsigned int i = 0; i < MEDIA_MAX_PADS; ++i) ASSERT_NE(media_add_pad(hub, 0), nullptr);
  EXPECT_EQ(media_add_pad(hub, 0), nullptr);

  media_pad *spoke = media_add_pad(&media->entities[2], 0);
  // Sinks come from entities 3 through 18, and each link adds one record to the hub; sixteen links
  // fill its list.
  for (unsigned int i = 0; i < MEDIA_MAX_LINKS; ++i) {
    media_pad *sink = media_add_pad(&media->entities[3 + i], 0);
    ASSERT_NE(media_add_link(&hub->pads[0], sink, 0), nullptr);
  }
  // Both directions fail on the hub's full list, whichever side the hub is on.
  EXPECT_EQ(media_add_link(&hub->pads[1], spoke, 0), nullptr) << "the hub's list is full";
  EXPECT_EQ(media_add_link(spoke, &hub->pads[1], 0), nullptr) << "the hub's list is full";
  // The spoke's own list had room but got nothing, so a refused link writes to neither side.
  EXPECT_EQ(media->entities[2].num_links, 0u);

  auto other = new_device();
  media_entity *stranger = media_add_entity(other.get(), "stranger", 0, nullptr);
  // Pads from two separate devices cannot be linked.
  EXPECT_EQ(media_add_link(media_add_pad(stranger, 0), spoke, 0), nullptr);
}

TEST(MediaDevice, HookIsNeverNull) {
  auto media = new_device();
  ASSERT_NE(media->debug_handler, nullptr);
  // The default hook accepts a call and does nothing.
  media->debug_handler(media->debug_priv, "silent %d\n", 1);

  int calls = 0;
  media_debug_set_handler(media.get(), count_call, &calls);
  media->debug_handler(media->debug_priv, "counted\n");
  EXPECT_EQ(calls, 1);

  // A null handler restores the silent hook instead of leaving it null, so the call below reaches
  // no counter.
  media_debug_set_handler(media.get(), nullptr, nullptr);
  ASSERT_NE(media->debug_handler, nullptr);
  media->debug_handler(media->debug_priv, "silent again\n");
  EXPECT_EQ(calls, 1);
}

TEST(MediaDevice, CleanupClosesOpenNodes) {
  auto media = new_device();
  media_entity *open_one = media_add_entity(media.get(), "open", 0, "/dev/null");
  media_entity *closed_one = media_add_entity(media.get(), "closed", 0, "/dev/null");
  ASSERT_NE(open_one, nullptr);
  ASSERT_NE(closed_one, nullptr);
  int fd = open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  // Only open_one holds a real descriptor; closed_one keeps the -1 it got when added.
  open_one->fd = fd;

  media_device_cleanup(media.get());
  EXPECT_EQ(open_one->fd, -1);
  EXPECT_EQ(closed_one->fd, -1);
  // F_GETFD failing with EBADF shows that the descriptor was actually closed, not just forgotten.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}
