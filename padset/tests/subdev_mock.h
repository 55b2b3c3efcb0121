// A simulated V4L2 sub-device driver behind the library's open and ioctl.
//
// The test program is linked with --wrap for open64 and ioctl, so every call
// to them lands here first. A node is a real file that a test registers; an
// ioctl on any descriptor of that file is answered as a sub-device driver
// would answer it, every other call goes on to the C library. Each open and
// each answered ioctl is recorded, the ioctl with its argument record as the
// caller passed it.
#ifndef PADSET_TESTS_SUBDEV_MOCK_H
#define PADSET_TESTS_SUBDEV_MOCK_H

#include <linux/v4l2-subdev.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace subdev_mock {

// What a simulated sub-device can do.
struct NodeConfig {
  std::string name;             // for traces: "ccdc"
  uint32_t pads = 1;            // pads 0 .. pads-1 exist
  std::vector<uint32_t> codes;  // supported codes; the first is the default
  uint32_t max_width = 4096;    // larger sizes are cut to these
  uint32_t max_height = 4096;
};

// One ioctl answered by the simulation.
struct Call {
  int node;  // index returned by add_node
  int fd;
  unsigned long request;
  std::vector<unsigned char> arg;  // the argument record as passed in
  int result;                      // 0 or -errno
};

// One call to open, of any path.
struct Open {
  std::string path;
  int flags;
  int result;  // the descriptor or -1
};

// Forgets all nodes, calls, opens and failures.
void reset();

// Forgets the recorded calls and opens only.
void clear_records();

// Simulates a sub-device on the file at path (which must exist); returns the
// node's index.
int add_node(const std::string &path, const NodeConfig &config);

// Makes every later call of request on pad of node fail with err.
void fail(int node, unsigned long request, uint32_t pad, int err);

const std::vector<Call> &calls();
const std::vector<Open> &opens();

// Number of opens of path.
int open_count(const std::string &path);

// The argument record of a call, as the kernel type of its request.
template <typename T>
T arg_as(const Call &call) {
  T value;
  memcpy(&value, call.arg.data(), sizeof(value));
  return value;
}

// Pad state as the driver keeps it, read without an ioctl.
v4l2_mbus_framefmt format_of(int node, uint32_t pad, uint32_t which);
v4l2_rect crop_of(int node, uint32_t pad, uint32_t which);
v4l2_fract interval_of(int node, uint32_t pad);

// One line per recorded ioctl that sets something, as the caller asked:
// "S_FMT ccdc/1 0x300a 640x480", "S_CROP ccdc/0 (0,0)/320x240",
// "S_FRAME_INTERVAL sensor/0 1/30". Gets are left out.
std::vector<std::string> set_trace();

}  // namespace subdev_mock

#endif
