// The simulated sub-device driver. It answers the six get and set ioctls
// the way a driver behind the kernel's sub-device core does: pads and
// "which" values are checked (EINVAL), sizes and codes it cannot do are
// adjusted, and the try and active configurations are kept apart.
#include "subdev_mock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>

namespace subdev_mock {
namespace {

// format and crop hold one entry per which value and are indexed by it: try is 0 and active is 1.
// The frame interval is kept once per pad, for both which values.
struct PadState {
  v4l2_mbus_framefmt format[2];  // indexed by which: try, active
  v4l2_rect crop[2];
  v4l2_fract interval;
};

// A node is matched by the device and inode of the file given to add_node, not by its path. Any
// descriptor for that file therefore matches, including one opened through /proc/self/fd.
struct Node {
  dev_t dev;
  ino_t ino;
  NodeConfig config;
  std::vector<PadState> pads;
};

struct Failure {
  int node;
  unsigned long request;
  uint32_t pad;
  int err;
};

// State shared by the ioctl and open wrappers and the query functions; reset clears all four
// vectors, clear_records clears only the two records.
std::vector<Node> nodes;
std::vector<Call> recorded_calls;
std::vector<Open> recorded_opens;
std::vector<Failure> failures;

// Returns the first node whose device and inode match the descriptor's file. It returns -1 when
// fstat fails or no node matches, and the wrapper then passes the call to the real ioctl.
int node_of_fd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].dev == st.st_dev && nodes[i].ino == st.st_ino) return (int)i;
  }
  return -1;
}

// The first matching entry wins, so a second fail() for the same node, request and pad has no
// effect; the result is 0 when nothing matches.
int injected_error(int node, unsigned long request, uint32_t pad) {
  for (const Failure &f : failures) {
    if (f.node == node && f.request == request && f.pad == pad) return f.err;
  }
  return 0;
}

uint32_t clamp_u32(uint32_t value, uint32_t low, uint32_t high) {
  return std::min(std::max(value, low), high);
}

// What the driver makes of a requested format.
v4l2_mbus_framefmt adjust_format(const NodeConfig &config, const v4l2_mbus_framefmt &asked) {
  v4l2_mbus_framefmt applied;
  // The record starts zeroed, so every field not set below is zero. An unsupported code becomes
  // the node's first code, and the size is clamped to 16..max, then rounded down to even: 4096
  // wide against a maximum of 1280 gives 1280, and 641 gives 640.
  memset(&applied, 0, sizeof(applied));
  const std::vector<uint32_t> &codes = config.codes;
  bool supported = std::find(codes.begin(), codes.end(), asked.code) != codes.end();
  applied.code = supported ? asked.code : codes[0];
  applied.width = clamp_u32(asked.width, 16, config.max_width) & ~1u;
  applied.height = clamp_u32(asked.height, 16, config.max_height) & ~1u;
  applied.field = V4L2_FIELD_NONE;
  applied.colorspace = V4L2_COLORSPACE_SRGB;
  return applied;
}

// A crop stays inside the pad's format of the same configuration.
v4l2_rect adjust_crop(const v4l2_mbus_framefmt &format, const v4l2_rect &asked) {
  v4l2_rect applied;
  int32_t max_left = (int32_t)format.width - 16;
  int32_t max_top = (int32_t)format.height - 16;
  // left and top are held between 0 and the format size less 16, and the size between 16 and the
  // rest of the format. On a 640x480 format, (2,2)/5000x5000 becomes (2,2)/638x478, and a left of
  // -5 becomes 0.
  applied.left = std::min(std::max(asked.left, 0), max_left);
  applied.top = std::min(std::max(asked.top, 0), max_top);
  applied.width = clamp_u32(asked.width, 16, format.width - (uint32_t)applied.left);
  applied.height = clamp_u32(asked.height, 16, format.height - (uint32_t)applied.top);
  return applied;
}

// The simulated sensor runs at 30 frames a second at most.
v4l2_fract adjust_interval(const v4l2_fract &asked) {
  // A zero term, or an interval shorter than 1/30, gives 1/30; the product is taken in 64 bits so
  // it cannot overflow. For example, 1/60 becomes 1/30 because 30 < 60, and 1/15 is kept.
  if (asked.numerator == 0 || asked.denominator == 0 ||
      (uint64_t)asked.numerator * 30 < asked.denominator)
    return v4l2_fract{1, 30};
  return asked;
}

template <typename T>
T load(void *arg) {
  // The argument is read and written with memcpy, which needs no alignment of arg.
  T value;
  memcpy(&value, arg, sizeof(value));
  return value;
}

template <typename T>
void store(void *arg, const T &value) {
  memcpy(arg, &value, sizeof(value));
}

// Answers one ioctl on a simulated node; 0 or -errno.
int answer(Node &node, int index, unsigned long request, void *arg) {
  uint32_t which = 0;
  uint32_t pad = 0;
  bool has_which = true;

  switch (request) {
    case VIDIOC_SUBDEV_G_FMT:
    case VIDIOC_SUBDEV_S_FMT: {
      v4l2_subdev_format f = load<v4l2_subdev_format>(arg);
      which = f.which;
      pad = f.pad;
      break;
    }
    case VIDIOC_SUBDEV_G_CROP:
    case VIDIOC_SUBDEV_S_CROP: {
      v4l2_subdev_crop c = load<v4l2_subdev_crop>(arg);
      which = c.which;
      pad = c.pad;
      break;
    }
    case VIDIOC_SUBDEV_G_FRAME_INTERVAL:
    case VIDIOC_SUBDEV_S_FRAME_INTERVAL:
      pad = load<v4l2_subdev_frame_interval>(arg).pad;
      has_which = false;
      break;
    default:
      return -ENOTTY;
  }
  // These checks come before the pad state is indexed, which keeps pads[pad] and format[which] in
  // bounds. Interval requests carry no which, so only their pad is checked.
  if (has_which && which != V4L2_SUBDEV_FORMAT_TRY && which != V4L2_SUBDEV_FORMAT_ACTIVE)
    return -EINVAL;
  if (pad >= node.config.pads) return -EINVAL;

  // An injected error returns before the state changes, so a failed set leaves the stored
  // configuration as it was.
  int err = injected_error(index, request, pad);
  if (err != 0) return -err;

  PadState &state = node.pads[pad];
  switch (request) {
    case VIDIOC_SUBDEV_G_FMT: {
      v4l2_subdev_format f = load<v4l2_subdev_format>(arg);
      f.format = state.format[which];
      store(arg, f);
      break;
    }
    case VIDIOC_SUBDEV_S_FMT: {
      v4l2_subdev_format f = load<v4l2_subdev_format>(arg);
      // The adjusted format is stored for that which and also written back into the caller's
      // record, which is how the caller learns what was applied.
      f.format = state.format[which] = adjust_format(node.config, f.format);
      store(arg, f);
      break;
    }
    case VIDIOC_SUBDEV_G_CROP: {
      v4l2_subdev_crop c = load<v4l2_subdev_crop>(arg);
      c.rect = state.crop[which];
      store(arg, c);
      break;
    }
    case VIDIOC_SUBDEV_S_CROP: {
      v4l2_subdev_crop c = load<v4l2_subdev_crop>(arg);
      // The crop is fitted to the pad's current format of the same which, so setting the crop
      // before or after the format changes the result.
      c.rect = state.crop[which] = adjust_crop(state.format[which], c.rect);
      store(arg, c);
      break;
    }
    case VIDIOC_SUBDEV_G_FRAME_INTERVAL: {
      v4l2_subdev_frame_interval i = load<v4l2_subdev_frame_interval>(arg);
      i.interval = state.interval;
      store(arg, i);
      break;
    }
    case VIDIOC_SUBDEV_S_FRAME_INTERVAL: {
      v4l2_subdev_frame_interval i = load<v4l2_subdev_frame_interval>(arg);
      i.interval = state.interval = adjust_interval(i.interval);
      store(arg, i);
      break;
    }
  }
  return 0;
}

int simulated_ioctl(int fd, unsigned long request, void *arg, bool *handled) {
  int index = node_of_fd(fd);
  *handled = index >= 0;
  if (!*handled) return 0;

  Call call;
  call.node = index;
  call.fd = fd;
  call.request = request;
  const unsigned char *bytes = static_cast<const unsigned char *>(arg);
  // The argument bytes are copied before answer rewrites them, so the recorded call and set_trace
  // show what the caller asked for, not what was applied.
  call.arg.assign(bytes, bytes + _IOC_SIZE(request));
  call.result = answer(nodes[index], index, request, arg);
  recorded_calls.push_back(call);
  // Leave a changed record behind, as a driver that fails halfway may, so
  // that a caller copying results after a failure is caught.
  if (call.result < 0 && call.result != -ENOTTY) memset(arg, 0x5a, call.arg.size());
  return call.result;
}

}  // namespace

// Dropping the nodes makes every index returned by add_node invalid.
void reset() {
  nodes.clear();
  recorded_calls.clear();
  recorded_opens.clear();
  failures.clear();
}

// Nodes and injected failures stay in place.
void clear_records() {
  recorded_calls.clear();
  recorded_opens.clear();
}

// Returns -1 when stat fails. An empty code list gets SGRBG10. Each pad starts with 640x480 passed
// through adjust_format, a 640x480 crop and 1/30, the same for try and active.
int add_node(const std::string &path, const NodeConfig &config) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;

  Node node;
  node.dev = st.st_dev;
  node.ino = st.st_ino;
  node.config = config;
  if (node.config.codes.empty()) node.config.codes.push_back(V4L2_MBUS_FMT_SGRBG10_1X10);

  PadState state;
  memset(&state, 0, sizeof(state));
  v4l2_mbus_framefmt initial;
  memset(&initial, 0, sizeof(initial));
  initial.width = 640;
  initial.height = 480;
  initial.code = node.config.codes[0];
  state.format[0] = state.format[1] = adjust_format(node.config, initial);
  state.crop[0] = state.crop[1] = v4l2_rect{0, 0, 640, 480};
  state.interval = v4l2_fract{1, 30};
  node.pads.assign(config.pads, state);

  nodes.push_back(node);
  // The returned index is the number that fail, format_of, crop_of, interval_of and Call::node
  // refer to.
  return (int)nodes.size() - 1;
}

void fail(int node, unsigned long request, uint32_t pad, int err) {
  failures.push_back(Failure{node, request, pad, err});
}

const std::vector<Call> &calls() { return recorded_calls; }
const std::vector<Open> &opens() { return recorded_opens; }

// Compares the path string exactly as it was passed to open64, not the file it names.
int open_count(const std::string &path) {
  return (int)std::count_if(recorded_opens.begin(), recorded_opens.end(),
                            [&](const Open &o) { return o.path == path; });
}

v4l2_mbus_framefmt format_of(int node, uint32_t pad, uint32_t which) {
  // at() throws std::out_of_range for an unknown node or pad.
  return nodes.at(node).pads.at(pad).format[which];
}

v4l2_rect crop_of(int node, uint32_t pad, uint32_t which) {
  return nodes.at(node).pads.at(pad).crop[which];
}

v4l2_fract interval_of(int node, uint32_t pad) { return nodes.at(node).pads.at(pad).interval; }

// Builds one line per recorded set call and skips gets, for example "S_FMT ccdc/0 0x300a 640x480".
// The line holds the values the caller sent and the node's configured name.
std::vector<std::string> set_trace() {
  std::vector<std::string> lines;
  char line[160];
  for (const Call &call : recorded_calls) {
    const std::string &name = nodes[call.node].config.name;
    if (call.request == VIDIOC_SUBDEV_S_FMT) {
      v4l2_subdev_format f = arg_as<v4l2_subdev_format>(call);
      snprintf(line, sizeof(line), "S_FMT %s/%u 0x%x %ux%u", name.c_str(), f.pad, f.format.code,
               f.format.width, f.format.height);
    } else if (call.request == VIDIOC_SUBDEV_S_CROP) {
      v4l2_subdev_crop c = arg_as<v4l2_subdev_crop>(call);
      snprintf(line, sizeof(line), "S_CROP %s/%u (%d,%d)/%ux%u", name.c_str(), c.pad, c.rect.left,
               c.rect.top, c.rect.width, c.rect.height);
    } else if (call.request == VIDIOC_SUBDEV_S_FRAME_INTERVAL) {
      v4l2_subdev_frame_interval i = arg_as<v4l2_subdev_frame_interval>(call);
      snprintf(line, sizeof(line), "S_FRAME_INTERVAL %s/%u %u/%u", name.c_str(), i.pad,
               i.interval.numerator, i.interval.denominator);
    } else {
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace subdev_mock

// The link-time wrappers. The C library's names for these two calls
// depend on the target: with 64-bit time on a 32-bit target, ioctl is
// __ioctl_time64; with 64-bit file offsets, open is open64 everywhere.
extern "C" {

// Under the linker's --wrap option, calls to open64 reach __wrap_open64, and __real_open64 reaches
// the C library's own function.
int __real_open64(const char *path, int flags, ...);

int __wrap_open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  // The mode argument exists only with O_CREAT or O_TMPFILE. O_TMPFILE spans several bits, so the
  // whole mask is compared.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  int fd = __real_open64(path, flags, mode);
  // errno is saved around the push_back, so the caller sees the errno left by the real open.
  // Failed opens are recorded too, with fd -1.
  int err = errno;
  subdev_mock::recorded_opens.push_back(subdev_mock::Open{path, flags, fd});
  errno = err;
  return fd;
}

#ifdef __USE_TIME_BITS64
#define MOCK_REAL_IOCTL __real___ioctl_time64
#define MOCK_WRAP_IOCTL __wrap___ioctl_time64
#else
#define MOCK_REAL_IOCTL __real_ioctl
#define MOCK_WRAP_IOCTL __wrap_ioctl
#endif

int MOCK_REAL_IOCTL(int fd, unsigned long request, ...);

int MOCK_WRAP_IOCTL(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  // The third argument is read as a pointer for every request.
  void *arg = va_arg(ap, void *);
  va_end(ap);

  bool handled;
  int result = subdev_mock::simulated_ioctl(fd, request, arg, &handled);
  if (!handled) return MOCK_REAL_IOCTL(fd, request, arg);
  // A negative simulated result becomes -1 with errno set, the C library's convention for ioctl.
  if (result < 0) {
    errno = -result;
    return -1;
  }
  return 0;
}

}  // extern "C"
