// Opening sub-device nodes and the six get and set calls.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>

#include "padset_fixture.h"

using subdev_mock::arg_as;
using subdev_mock::Call;

namespace {

// Pad flags for add_subdev. The fixture's ccdc gets one sink and two sources, so pad 3 lies out of
// range in the failure test.
const uint32_t kSink = MEDIA_PAD_FL_SINK;
const uint32_t kSource = MEDIA_PAD_FL_SOURCE;

// True when every byte of the region is zero, and also for size 0. It checks that the library
// cleared reserved fields, and for gets the output part of the record, before the ioctl.
bool all_zero(const void *data, size_t size) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Only width, height and code are set; every other field and padding byte is zero. A memcmp
// against a recorded argument therefore compares those three values and zeros.
v4l2_mbus_framefmt make_format(uint32_t width, uint32_t height, uint32_t code) {
  v4l2_mbus_framefmt format;
  memset(&format, 0, sizeof(format));
  format.width = width;
  format.height = height;
  format.code = code;
  return format;
}

// A hook that keeps the unformatted text and changes errno.
void keep_format_clobber_errno(void *priv, const char *format, ...) {
  // Keeps the format string before any argument is substituted, so messages can be compared with
  // the literal text. EPERM differs from the open's EISDIR, so a library that read errno after the
  // message would return -EPERM and fail the test.
  static_cast<std::vector<std::string> *>(priv)->push_back(format);
  errno = EPERM;
}

}  // namespace

// Each test gets one mock sub-device, "ccdc", with three pads, two codes and a 2592x1944 size
// limit. node is its mock index, which fail() takes.
class SubdevTest : public PadsetFixture {
 protected:
  void SetUp() override {
    PadsetFixture::SetUp();
    subdev_mock::NodeConfig config;
    // Order matters: the first code is the mock's default, so an unsupported code is answered with
    // SGRBG10.
    config.codes = {V4L2_MBUS_FMT_SGRBG10_1X10, V4L2_MBUS_FMT_YUYV8_1X16};
    // These limits turn the 5001x3001 request in SetReturnsWhatTheDriverApplied into 2592x1944.
    config.max_width = 2592;
    config.max_height = 1944;
    ccdc = add_subdev("ccdc", MEDIA_ENT_T_V4L2_SUBDEV, {kSink, kSource, kSource}, config, &node);
  }

  media_entity *ccdc = nullptr;
  int node = -1;
};

TEST_F(SubdevTest, OpensLazilyOnceAndAgainAfterClose) {
  std::string devname = ccdc->devname;
  v4l2_mbus_framefmt format;
  // The entity starts closed. The first get opens the node and stores the descriptor in ccdc->fd.
  ASSERT_EQ(ccdc->fd, -1);

  ASSERT_EQ(v4l2_subdev_get_format(ccdc, &format, 0, V4L2_SUBDEV_FORMAT_ACTIVE), 0);
  int fd = ccdc->fd;
  ASSERT_GE(fd, 0);
  // A second get and an explicit open reuse that descriptor, so the path is opened once in total,
  // with O_RDWR only.
  ASSERT_EQ(v4l2_subdev_get_format(ccdc, &format, 1, V4L2_SUBDEV_FORMAT_ACTIVE), 0);
  ASSERT_EQ(v4l2_subdev_open(ccdc), 0);
  EXPECT_EQ(ccdc->fd, fd);
  EXPECT_EQ(subdev_mock::open_count(devname), 1);
  for (const subdev_mock::Open &o : subdev_mock::opens()) {
    if (o.path == devname) {
      EXPECT_EQ(o.flags, O_RDWR);
    }
  }
  // Every ioctl recorded so far went through that one descriptor.
  for (const Call &call : subdev_mock::calls()) EXPECT_EQ(call.fd, fd);

  v4l2_subdev_close(ccdc);
  EXPECT_EQ(ccdc->fd, -1);
  // F_GETFD on the old number fails with EBADF only if close released the descriptor, not just
  // forgot it.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor was not closed";
  EXPECT_EQ(errno, EBADF);

  // After a close, the next call opens the node again, so the open count becomes 2.
  ASSERT_EQ(v4l2_subdev_get_format(ccdc, &format, 0, V4L2_SUBDEV_FORMAT_ACTIVE), 0);
  EXPECT_GE(ccdc->fd, 0);
  EXPECT_EQ(subdev_mock::open_count(devname), 2);
  EXPECT_TRUE(messages.empty());
}

// Every call on an entity whose node cannot be opened returns the open's
// error, sends one open message per attempt, and leaves the caller's record
// and the entity's closed state alone. The hook clobbering errno must not
// change the result.
TEST_F(SubdevTest, UnopenableNodeFailsEveryCallWithTheOpenError) {
  // The test expects every open of this entity's node to fail with EISDIR.
  media_entity *broken = add_unopenable("broken", MEDIA_ENT_T_V4L2_SUBDEV, {kSink});
  // Replaces the fixture's handler, so messages collects raw format strings.
  media_debug_set_handler(media.get(), keep_format_clobber_errno, &messages);

  // Filled with 0xa5 and viewed as each of the three record types, so any write by a failing call
  // shows in the byte check after the loop.
  alignas(8) unsigned char record[64];
  memset(record, 0xa5, sizeof(record));
  auto *format = reinterpret_cast<v4l2_mbus_framefmt *>(record);
  auto *rect = reinterpret_cast<v4l2_rect *>(record);
  auto *interval = reinterpret_cast<v4l2_fract *>(record);
  const std::function<int()> calls[] = {
      [&] { return v4l2_subdev_open(broken); },
      [&] { return v4l2_subdev_get_format(broken, format, 0, V4L2_SUBDEV_FORMAT_ACTIVE); },
      [&] { return v4l2_subdev_set_format(broken, format, 0, V4L2_SUBDEV_FORMAT_ACTIVE); },
      [&] { return v4l2_subdev_get_crop(broken, rect, 0, V4L2_SUBDEV_FORMAT_TRY); },
      [&] { return v4l2_subdev_set_crop(broken, rect, 0, V4L2_SUBDEV_FORMAT_TRY); },
      [&] { return v4l2_subdev_get_frame_interval(broken, interval); },
      [&] { return v4l2_subdev_set_frame_interval(broken, interval); },
  };
  // After each call there is exactly one more message, holding the open failure's text, and fd
  // stays -1 because no descriptor was kept.
  int attempt = 0;
  for (const auto &call : calls) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(call(), -EISDIR);
    EXPECT_EQ(broken->fd, -1);
    ++attempt;
    ASSERT_EQ(messages.size(), (size_t)attempt);
    EXPECT_EQ(messages.back(), "%s: Failed to open subdev device node %s\n");
  }
  // No call wrote into the caller's record.
  for (unsigned char byte : record) ASSERT_EQ(byte, 0xa5);
  // Each of the seven calls tried exactly one open, and no ioctl reached the simulation.
  EXPECT_EQ(subdev_mock::open_count(broken->devname), attempt);
  EXPECT_TRUE(subdev_mock::calls().empty());
}

TEST_F(SubdevTest, OpenMessageNamesTheFunctionAndTheNode) {
  media_entity *broken = add_unopenable("broken", MEDIA_ENT_T_V4L2_SUBDEV, {kSink});
  // With the fixture's own handler the message arrives formatted: the first %s becomes the
  // function's name and the second the node path.
  EXPECT_EQ(v4l2_subdev_open(broken), -EISDIR);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], std::string("v4l2_subdev_open: Failed to open subdev device node ") +
                             broken->devname + "\n");
}

// Each call is one ioctl whose record starts all zero: "which" and the pad
// as passed, the caller's values for a set, and nothing else.
TEST_F(SubdevTest, EachCallIsOneIoctlOnAZeroedRecord) {
  // format_in stays untouched for comparison with the S_FMT record, because set_format writes the
  // driver's answer back into format.
  const v4l2_mbus_framefmt format_in = make_format(1280, 720, V4L2_MBUS_FMT_YUYV8_1X16);
  v4l2_mbus_framefmt format = format_in;
  v4l2_rect rect = {8, 4, 320, 240};
  v4l2_fract interval = {1, 15};
  v4l2_mbus_framefmt format_out;
  v4l2_rect rect_out;
  v4l2_fract interval_out;

  dirty_stack();
  ASSERT_EQ(v4l2_subdev_set_format(ccdc, &format, 2, V4L2_SUBDEV_FORMAT_TRY), 0);
  dirty_stack();
  ASSERT_EQ(v4l2_subdev_get_format(ccdc, &format_out, 1, V4L2_SUBDEV_FORMAT_ACTIVE), 0);
  dirty_stack();
  ASSERT_EQ(v4l2_subdev_set_crop(ccdc, &rect, 2, V4L2_SUBDEV_FORMAT_TRY), 0);
  dirty_stack();
  ASSERT_EQ(v4l2_subdev_get_crop(ccdc, &rect_out, 1, V4L2_SUBDEV_FORMAT_ACTIVE), 0);
  dirty_stack();
  ASSERT_EQ(v4l2_subdev_set_frame_interval(ccdc, &interval), 0);
  dirty_stack();
  ASSERT_EQ(v4l2_subdev_get_frame_interval(ccdc, &interval_out), 0);

  // One ioctl per library call, in the order made above: S_FMT, G_FMT, S_CROP, G_CROP,
  // S_FRAME_INTERVAL, G_FRAME_INTERVAL.
  const std::vector<Call> &calls = subdev_mock::calls();
  ASSERT_EQ(calls.size(), 6u);

  EXPECT_EQ(calls[0].request, (unsigned long)VIDIOC_SUBDEV_S_FMT);
  v4l2_subdev_format s_fmt = arg_as<v4l2_subdev_format>(calls[0]);
  EXPECT_EQ(s_fmt.which, (uint32_t)V4L2_SUBDEV_FORMAT_TRY);
  EXPECT_EQ(s_fmt.pad, 2u);
  // A set passes the caller's format byte for byte, while the reserved words go in zeroed.
  EXPECT_EQ(memcmp(&s_fmt.format, &format_in, sizeof(format_in)), 0);
  EXPECT_TRUE(all_zero(s_fmt.reserved, sizeof(s_fmt.reserved)));

  EXPECT_EQ(calls[1].request, (unsigned long)VIDIOC_SUBDEV_G_FMT);
  v4l2_subdev_format g_fmt = arg_as<v4l2_subdev_format>(calls[1]);
  EXPECT_EQ(g_fmt.which, (uint32_t)V4L2_SUBDEV_FORMAT_ACTIVE);
  EXPECT_EQ(g_fmt.pad, 1u);
  // A get sends its output part zeroed, not the uninitialised contents of format_out.
  EXPECT_TRUE(all_zero(&g_fmt.format, sizeof(g_fmt.format)));
  EXPECT_TRUE(all_zero(g_fmt.reserved, sizeof(g_fmt.reserved)));

  EXPECT_EQ(calls[2].request, (unsigned long)VIDIOC_SUBDEV_S_CROP);
  v4l2_subdev_crop s_crop = arg_as<v4l2_subdev_crop>(calls[2]);
  EXPECT_EQ(s_crop.which, (uint32_t)V4L2_SUBDEV_FORMAT_TRY);
  EXPECT_EQ(s_crop.pad, 2u);
  EXPECT_EQ(s_crop.rect.left, 8);
  EXPECT_EQ(s_crop.rect.top, 4);
  EXPECT_EQ(s_crop.rect.width, 320u);
  EXPECT_EQ(s_crop.rect.height, 240u);
  EXPECT_TRUE(all_zero(s_crop.reserved, sizeof(s_crop.reserved)));

  EXPECT_EQ(calls[3].request, (unsigned long)VIDIOC_SUBDEV_G_CROP);
  v4l2_subdev_crop g_crop = arg_as<v4l2_subdev_crop>(calls[3]);
  EXPECT_EQ(g_crop.which, (uint32_t)V4L2_SUBDEV_FORMAT_ACTIVE);
  EXPECT_EQ(g_crop.pad, 1u);
  EXPECT_TRUE(all_zero(&g_crop.rect, sizeof(g_crop.rect)));
  EXPECT_TRUE(all_zero(g_crop.reserved, sizeof(g_crop.reserved)));

  // The interval calls take no pad: they address pad 0 of a three-pad entity.
  EXPECT_EQ(calls[4].request, (unsigned long)VIDIOC_SUBDEV_S_FRAME_INTERVAL);
  v4l2_subdev_frame_interval s_ival = arg_as<v4l2_subdev_frame_interval>(calls[4]);
  EXPECT_EQ(s_ival.pad, 0u);
  EXPECT_EQ(s_ival.interval.numerator, 1u);
  EXPECT_EQ(s_ival.interval.denominator, 15u);
  EXPECT_TRUE(all_zero(s_ival.reserved, sizeof(s_ival.reserved)));

  EXPECT_EQ(calls[5].request, (unsigned long)VIDIOC_SUBDEV_G_FRAME_INTERVAL);
  v4l2_subdev_frame_interval g_ival = arg_as<v4l2_subdev_frame_interval>(calls[5]);
  EXPECT_EQ(g_ival.pad, 0u);
  EXPECT_TRUE(all_zero(&g_ival.interval, sizeof(g_ival.interval)));
  EXPECT_TRUE(all_zero(g_ival.reserved, sizeof(g_ival.reserved)));
  // The get copies the driver's answer out: the 1/15 set just before, which the mock kept.
  EXPECT_EQ(interval_out.numerator, 1u);
  EXPECT_EQ(interval_out.denominator, 15u);
}

// A set hands back what the driver applied, which may differ from what was
// asked; try and active settings stay apart.
TEST_F(SubdevTest, SetReturnsWhatTheDriverApplied) {
  // Traced: 5001x3001 exceeds the 2592x1944 limits and is cut to them. Y8_1X8 is not among the
  // node's codes, so the default SGRBG10 comes back, and the driver fills in field and colorspace.
  v4l2_mbus_framefmt format = make_format(5001, 3001, V4L2_MBUS_FMT_Y8_1X8);
  ASSERT_EQ(v4l2_subdev_set_format(ccdc, &format, 0, V4L2_SUBDEV_FORMAT_ACTIVE), 0);
  EXPECT_EQ(format.width, 2592u);
  EXPECT_EQ(format.height, 1944u);
  EXPECT_EQ(format.code, (uint32_t)V4L2_MBUS_FMT_SGRBG10_1X10);
  EXPECT_EQ(format.field, (uint32_t)V4L2_FIELD_NONE);
  EXPECT_EQ(format.colorspace, (uint32_t)V4L2_COLORSPACE_SRGB);

  // Traced: left -8 is raised to 0, and top 100 is kept. Width 4000 is cut to 2592, and height to
  // 1944 - 100 = 1844, so the rectangle ends inside the 1944-line frame.
  v4l2_rect rect = {-8, 100, 4000, 4000};
  ASSERT_EQ(v4l2_subdev_set_crop(ccdc, &rect, 0, V4L2_SUBDEV_FORMAT_ACTIVE), 0);
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 100);
  EXPECT_EQ(rect.width, 2592u);
  EXPECT_EQ(rect.height, 1844u);

  // The simulated driver answers 1/120 with 1/30, and the caller's interval holds that answer.
  v4l2_fract interval = {1, 120};
  ASSERT_EQ(v4l2_subdev_set_frame_interval(ccdc, &interval), 0);
  EXPECT_EQ(interval.numerator, 1u);
  EXPECT_EQ(interval.denominator, 30u);

  // A try set on pad 0 leaves the active format alone. Active still equals the earlier answer, and
  // tried equals trial, which holds the driver's answer to the try set.
  v4l2_mbus_framefmt trial = make_format(320, 240, V4L2_MBUS_FMT_YUYV8_1X16);
  ASSERT_EQ(v4l2_subdev_set_format(ccdc, &trial, 0, V4L2_SUBDEV_FORMAT_TRY), 0);
  v4l2_mbus_framefmt active;
  v4l2_mbus_framefmt tried;
  ASSERT_EQ(v4l2_subdev_get_format(ccdc, &active, 0, V4L2_SUBDEV_FORMAT_ACTIVE), 0);
  ASSERT_EQ(v4l2_subdev_get_format(ccdc, &tried, 0, V4L2_SUBDEV_FORMAT_TRY), 0);
  EXPECT_EQ(memcmp(&active, &format, sizeof(format)), 0);
  EXPECT_EQ(memcmp(&tried, &trial, sizeof(trial)), 0);
  EXPECT_EQ(tried.width, 320u);

  v4l2_rect crop;
  v4l2_fract now;
  // Gets read back the stored active crop and interval, matching what the sets returned.
  ASSERT_EQ(v4l2_subdev_get_crop(ccdc, &crop, 0, V4L2_SUBDEV_FORMAT_ACTIVE), 0);
  EXPECT_EQ(memcmp(&crop, &rect, sizeof(rect)), 0);
  ASSERT_EQ(v4l2_subdev_get_frame_interval(ccdc, &now), 0);
  EXPECT_EQ(now.denominator, 30u);
  EXPECT_TRUE(messages.empty());
}

// A rejected ioctl returns the negated errno, sends no message, leaves the
// caller's record exactly as it was (the simulated driver scribbles over its
// argument record when it fails) and keeps the node open.
TEST_F(SubdevTest, FailedCallLeavesTheCallersRecordAlone) {
  // Injected failures: S_FMT on pad 1 only, and both interval requests on pad 0, the pad the
  // interval calls address.
  subdev_mock::fail(node, VIDIOC_SUBDEV_S_FMT, 1, EBUSY);
  subdev_mock::fail(node, VIDIOC_SUBDEV_G_FRAME_INTERVAL, 0, EIO);
  subdev_mock::fail(node, VIDIOC_SUBDEV_S_FRAME_INTERVAL, 0, EBUSY);

  // A plain file is no sub-device.
  media_entity *plain = add_plain_file("plain");
  ASSERT_NE(plain, nullptr);
  // Opening a plain file succeeds; only its sub-device ioctls fail.
  ASSERT_EQ(v4l2_subdev_open(plain), 0);
  // A kernel answers ENOTTY; user-mode emulation, which does not know these
  // requests, answers ENOSYS. Either way the library must pass it on.
  v4l2_subdev_format probe;
  memset(&probe, 0, sizeof(probe));
  ASSERT_EQ(ioctl(plain->fd, VIDIOC_SUBDEV_G_FMT, &probe), -1);
  // The expected error is whatever the host answered this direct ioctl, negated like the library's
  // results.
  const int not_subdev = -errno;

  alignas(8) unsigned char record[64];
  auto *format = reinterpret_cast<v4l2_mbus_framefmt *>(record);
  auto *rect = reinterpret_cast<v4l2_rect *>(record);
  auto *interval = reinterpret_cast<v4l2_fract *>(record);
  // 2 is neither TRY (0) nor ACTIVE (1), so the simulated driver rejects it with EINVAL.
  const auto bad_which = (enum v4l2_subdev_format_whence)2;
  struct Case {
    const char *what;
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"get format, pad out of range",
       [&] { return v4l2_subdev_get_format(ccdc, format, 3, V4L2_SUBDEV_FORMAT_ACTIVE); }, -EINVAL},
      {"set format, bad which", [&] { return v4l2_subdev_set_format(ccdc, format, 0, bad_which); },
       -EINVAL},
      {"set format, busy pad",
       [&] { return v4l2_subdev_set_format(ccdc, format, 1, V4L2_SUBDEV_FORMAT_ACTIVE); }, -EBUSY},
      {"get crop, bad which", [&] { return v4l2_subdev_get_crop(ccdc, rect, 0, bad_which); },
       -EINVAL},
      {"set crop, pad out of range",
       [&] { return v4l2_subdev_set_crop(ccdc, rect, 7, V4L2_SUBDEV_FORMAT_TRY); }, -EINVAL},
      {"get interval", [&] { return v4l2_subdev_get_frame_interval(ccdc, interval); }, -EIO},
      {"set interval", [&] { return v4l2_subdev_set_frame_interval(ccdc, interval); }, -EBUSY},
      {"no sub-device",
       [&] { return v4l2_subdev_get_format(plain, format, 0, V4L2_SUBDEV_FORMAT_ACTIVE); },
       not_subdev},
      {"no sub-device, set",
       [&] { return v4l2_subdev_set_crop(plain, rect, 0, V4L2_SUBDEV_FORMAT_ACTIVE); }, not_subdev},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The pattern i*7+1 gives distinct bytes for the 64 positions (byte 0 is 1, byte 1 is 8, byte
    // 2 is 15), so a shifted or partial copy is caught where a constant fill would hide it.
    for (size_t i = 0; i < sizeof(record); ++i) record[i] = (unsigned char)(i * 7 + 1);
    EXPECT_EQ(c.call(), c.expected);
    for (size_t i = 0; i < sizeof(record); ++i)
      ASSERT_EQ(record[i], (unsigned char)(i * 7 + 1)) << "byte " << i;
  }
  // After all these failures both descriptors are still open. F_GETFD returns 0 because each is
  // open with no close-on-exec flag.
  EXPECT_GE(ccdc->fd, 0);
  EXPECT_GE(plain->fd, 0);
  EXPECT_EQ(fcntl(ccdc->fd, F_GETFD), 0) << "the node was closed after a failure";
  EXPECT_TRUE(messages.empty());
}
