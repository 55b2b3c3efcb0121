// The input is a setup string, optionally followed by a NUL byte and
// groups of four bytes that each make one later driver call fail (node,
// request, pad, error). The string is applied to a small camera pipeline
// whose sub-devices are simulated behind open and ioctl:
//
//   "sensor":0 -> "ccdc":0    "ccdc":1 -> "preview":0, "output":0 (video node), "histogram":0
//   "ccdc":2 -> "resizer":0 (disabled)    "preview":1 -> "dead":0 (a node that cannot be opened)
//
// and "plain", whose node is an ordinary file. Whatever the string, the
// result is 0 or a negated errno value, and every setting reaches the
// driver for the active configuration.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mediagraph.h"
#include "padset.h"
#include "subdev_mock.h"

namespace {

constexpr uint32_t kSink = MEDIA_PAD_FL_SINK;
constexpr uint32_t kSource = MEDIA_PAD_FL_SOURCE;

struct NodeFile {
  std::string path;  // where the simulation finds it
  std::string name;  // the descriptor's /proc name, short enough for an entity
};

// The files behind the simulated nodes, made once and held open so that
// their /proc names stay valid.
std::vector<NodeFile> nodeFiles;

NodeFile MakeNodeFile(const std::string &path, bool folder) {
  int fd;
  if (folder) {
    MakeFolder(path);
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  } else {
    fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  }
  FUZZ_CHECK(fd >= 0, "cannot open %s", path.c_str());
  return NodeFile{path, "/proc/self/fd/" + std::to_string(fd)};
}

void CountMessage(void *priv, const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  ++*static_cast<int *>(priv);
}

struct Entity {
  const char *name;
  uint32_t type;
  std::vector<uint32_t> pads;
  std::vector<uint32_t> codes;  // supported codes; none: not simulated
  uint32_t maxWidth, maxHeight;
};

const std::vector<Entity> &Entities() {
  static const std::vector<Entity> entities = {
      {"sensor",
       MEDIA_ENT_T_V4L2_SUBDEV_SENSOR,
       {kSource},
       {V4L2_MBUS_FMT_SGRBG10_1X10, V4L2_MBUS_FMT_SGRBG8_1X8},
       2592,
       1944},
      {"ccdc",
       MEDIA_ENT_T_V4L2_SUBDEV,
       {kSink, kSource, kSource},
       {V4L2_MBUS_FMT_SGRBG10_1X10, V4L2_MBUS_FMT_SGRBG8_1X8, V4L2_MBUS_FMT_YUYV8_1X16},
       4096,
       4096},
      {"preview",
       MEDIA_ENT_T_V4L2_SUBDEV,
       {kSink, kSource, 0},
       {V4L2_MBUS_FMT_SGRBG10_1X10, V4L2_MBUS_FMT_YUYV8_1X16},
       1280,
       1024},
      {"output", MEDIA_ENT_T_V4L2_VIDEO, {kSink}, {V4L2_MBUS_FMT_YUYV8_1X16}, 4096, 4096},
      {"histogram", MEDIA_ENT_T_V4L2_SUBDEV, {kSink}, {V4L2_MBUS_FMT_SGRBG10_1X10}, 4096, 4096},
      {"resizer", MEDIA_ENT_T_V4L2_SUBDEV, {kSink}, {V4L2_MBUS_FMT_YUYV8_1X16}, 4096, 4096},
      {"dead", MEDIA_ENT_T_V4L2_SUBDEV, {kSink}, {}, 0, 0},
      {"plain", MEDIA_ENT_T_V4L2_SUBDEV, {kSink, kSource}, {}, 0, 0},
  };
  return entities;
}

// Builds the graph anew on fresh simulated nodes.
void BuildPipeline(media_device *media) {
  const std::vector<Entity> &entities = Entities();
  if (nodeFiles.empty()) {
    for (const Entity &entity : entities)
      nodeFiles.push_back(MakeNodeFile(FuzzPath(std::string("node-") + entity.name),
                                       strcmp(entity.name, "dead") == 0));
  }
  subdev_mock::reset();
  media_device_init(media);
  for (size_t i = 0; i < entities.size(); ++i) {
    const Entity &entity = entities[i];
    if (!entity.codes.empty()) {
      subdev_mock::NodeConfig config;
      config.name = entity.name;
      config.pads = (uint32_t)entity.pads.size();
      config.codes = entity.codes;
      config.max_width = entity.maxWidth;
      config.max_height = entity.maxHeight;
      FUZZ_CHECK(subdev_mock::add_node(nodeFiles[i].path, config) == (int)i,
                 "the simulated nodes are out of step with the entities");
    }
    media_entity *added =
        media_add_entity(media, entity.name, entity.type, nodeFiles[i].name.c_str());
    FUZZ_CHECK(added, "cannot add %s", entity.name);
    for (uint32_t flags : entity.pads) FUZZ_CHECK(media_add_pad(added, flags), "pad");
  }
  media_entity *e = media->entities;
  const uint32_t on = MEDIA_LNK_FL_ENABLED;
  FUZZ_CHECK(media_add_link(&e[0].pads[0], &e[1].pads[0], on) &&
                 media_add_link(&e[1].pads[1], &e[2].pads[0], on) &&
                 media_add_link(&e[1].pads[1], &e[3].pads[0], on) &&
                 media_add_link(&e[1].pads[1], &e[4].pads[0], on) &&
                 media_add_link(&e[1].pads[2], &e[5].pads[0], 0) &&
                 media_add_link(&e[2].pads[1], &e[6].pads[0], on),
             "cannot link the pipeline");
}

// Makes later calls fail as the groups of four bytes say.
void InjectFailures(const uint8_t *bytes, size_t size) {
  static const unsigned long kRequests[] = {
      VIDIOC_SUBDEV_S_FMT, VIDIOC_SUBDEV_S_CROP, VIDIOC_SUBDEV_S_FRAME_INTERVAL,
      VIDIOC_SUBDEV_G_FMT, VIDIOC_SUBDEV_G_CROP, VIDIOC_SUBDEV_G_FRAME_INTERVAL,
  };
  static const int kErrors[] = {EINVAL, EBUSY, EIO, ENOMEM};
  // Only the simulated nodes, which come first among the entities.
  const int nodes = 6;
  for (size_t at = 0; at + 4 <= size; at += 4) {
    subdev_mock::fail(bytes[at] % nodes, kRequests[bytes[at + 1] % 6], bytes[at + 2] % 4,
                      kErrors[bytes[at + 3] % 4]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static media_device *media = new media_device;
  BuildPipeline(media);
  int messages = 0;
  media_debug_set_handler(media, CountMessage, &messages);

  const uint8_t *separator = (const uint8_t *)memchr(data, 0, size);
  size_t textSize = separator ? (size_t)(separator - data) : size;
  if (separator) InjectFailures(separator + 1, size - textSize - 1);
  // The string on the heap at its exact size, so that a read past its
  // terminator is caught.
  std::unique_ptr<char[]> text(new char[textSize + 1]);
  memcpy(text.get(), data, textSize);
  text[textSize] = '\0';

  int rv = v4l2_subdev_parse_setup_formats(media, text.get());
  FUZZ_CHECK(rv <= 0 && rv > -4096, "result %d", rv);

  for (const subdev_mock::Call &call : subdev_mock::calls()) {
    if (call.request == VIDIOC_SUBDEV_S_FMT) {
      auto f = subdev_mock::arg_as<v4l2_subdev_format>(call);
      FUZZ_CHECK(f.which == V4L2_SUBDEV_FORMAT_ACTIVE, "a format set for which %u", f.which);
    } else if (call.request == VIDIOC_SUBDEV_S_CROP) {
      auto c = subdev_mock::arg_as<v4l2_subdev_crop>(call);
      FUZZ_CHECK(c.which == V4L2_SUBDEV_FORMAT_ACTIVE, "a crop set for which %u", c.which);
    }
  }
  media_device_cleanup(media);
  return 0;
}
