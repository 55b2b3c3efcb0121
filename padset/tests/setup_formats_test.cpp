// Setup strings: the grammar, the order of the settings on a pad, format
// propagation over links, failures and the messages to the debug hook.
#include <errno.h>
#include <string.h>

#include <memory>

#include "padset_fixture.h"

using subdev_mock::arg_as;
using subdev_mock::Call;
using Lines = std::vector<std::string>;

namespace {

const uint32_t kSink = MEDIA_PAD_FL_SINK;
const uint32_t kSource = MEDIA_PAD_FL_SOURCE;
const char kParseError[] = "Unable to parse format\n";

bool all_zero(const void *data, size_t size) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

// A small camera pipeline:
//
//   sensor:0 -> ccdc:0    ccdc:1 -> preview:0, output:0 (video node), lens:0
//                         ccdc:1 -> histogram:0    ccdc:2 -> resizer:0 (disabled)
//
// Every link is also listed by its sink entity, as in a real graph.
class SetupFormatsTest : public PadsetFixture {
 protected:
  void SetUp() override {
    PadsetFixture::SetUp();
    subdev_mock::NodeConfig sensor_config;
    sensor_config.codes = {V4L2_MBUS_FMT_SGRBG10_1X10, V4L2_MBUS_FMT_SGRBG8_1X8};
    sensor_config.max_width = 2592;
    sensor_config.max_height = 1944;
    sensor = add_subdev("sensor", MEDIA_ENT_T_V4L2_SUBDEV_SENSOR, {kSource}, sensor_config,
                        &sensor_node);

    subdev_mock::NodeConfig ccdc_config;
    ccdc_config.codes = {V4L2_MBUS_FMT_SGRBG10_1X10, V4L2_MBUS_FMT_SGRBG8_1X8,
                         V4L2_MBUS_FMT_YUYV8_1X16};
    ccdc = add_subdev("ccdc", MEDIA_ENT_T_V4L2_SUBDEV, {kSink, kSource, kSource}, ccdc_config,
                      &ccdc_node);

    subdev_mock::NodeConfig preview_config;
    preview_config.codes = {V4L2_MBUS_FMT_SGRBG10_1X10, V4L2_MBUS_FMT_YUYV8_1X16};
    preview_config.max_width = 1280;
    preview_config.max_height = 1024;
    preview = add_subdev("preview", MEDIA_ENT_T_V4L2_SUBDEV, {kSink, kSource, 0}, preview_config,
                         &preview_node);

    subdev_mock::NodeConfig any_config;
    any_config.codes = {V4L2_MBUS_FMT_SGRBG10_1X10, V4L2_MBUS_FMT_SGRBG8_1X8,
                        V4L2_MBUS_FMT_YUYV8_1X16};
    output = add_subdev("output", MEDIA_ENT_T_V4L2_VIDEO, {kSink}, any_config);
    lens = add_subdev("lens", MEDIA_ENT_T_V4L2_SUBDEV_LENS, {kSink}, any_config);
    histogram =
        add_subdev("histogram", MEDIA_ENT_T_V4L2_SUBDEV, {kSink}, any_config, &histogram_node);
    resizer = add_subdev("resizer", MEDIA_ENT_T_V4L2_SUBDEV, {kSink}, any_config);

    const uint32_t on = MEDIA_LNK_FL_ENABLED;
    ASSERT_NE(media_add_link(&sensor->pads[0], &ccdc->pads[0], on), nullptr);
    ASSERT_NE(media_add_link(&ccdc->pads[1], &preview->pads[0], on), nullptr);
    ASSERT_NE(media_add_link(&ccdc->pads[1], &output->pads[0], on), nullptr);
    ASSERT_NE(media_add_link(&ccdc->pads[1], &lens->pads[0], on), nullptr);
    ASSERT_NE(media_add_link(&ccdc->pads[1], &histogram->pads[0], on), nullptr);
    ASSERT_NE(media_add_link(&ccdc->pads[2], &resizer->pads[0], 0), nullptr);
  }

  // Forgets what earlier calls recorded and said.
  void forget() {
    subdev_mock::clear_records();
    messages.clear();
  }

  media_entity *sensor, *ccdc, *preview, *output, *lens, *histogram, *resizer;
  int sensor_node = -1, ccdc_node = -1, preview_node = -1, histogram_node = -1;
};

// Each string is applied to a fresh record of calls; the trace lists the set
// ioctls as the library asked for them, in order. Every set uses the active
// configuration on a zeroed record.
TEST_F(SetupFormatsTest, GrammarOfSetupStrings) {
  enum Message { kNone, kParse };
  struct Case {
    const char *setup;
    int result;
    Lines trace;
    Message message;
  } cases[] = {
      // Accepted.
      {"\"ccdc\":0[SGRBG10 640x480]", 0, {"S_FMT ccdc/0 0x300a 640x480"}, kNone},
      {"  \"ccdc\" : 0 [ SGRBG10  640x480  (8,4)/320x240  @ 1 / 15 ]",
       0,
       {"S_FMT ccdc/0 0x300a 640x480", "S_CROP ccdc/0 (8,4)/320x240",
        "S_FRAME_INTERVAL ccdc/0 1/15"},
       kNone},
      {"\"ccdc\":0[SGRBG10 640x480(8,4)/320x240@1/15]",
       0,
       {"S_FMT ccdc/0 0x300a 640x480", "S_CROP ccdc/0 (8,4)/320x240",
        "S_FRAME_INTERVAL ccdc/0 1/15"},
       kNone},
      // A source pad crops before its format, then passes the format on.
      {"\"ccdc\":1[SGRBG8 1024x768 (0,0)/800x600]",
       0,
       {"S_CROP ccdc/1 (0,0)/800x600", "S_FMT ccdc/1 0x3002 1024x768",
        "S_FMT preview/0 0x3002 1024x768", "S_FMT histogram/0 0x3002 1024x768"},
       kNone},
      {"\"ccdc\":1[(0,0)/800x600]", 0, {"S_CROP ccdc/1 (0,0)/800x600"}, kNone},
      {"\"ccdc\":2[SGRBG10 640x480]", 0, {"S_FMT ccdc/2 0x300a 640x480"}, kNone},
      // A pad that is neither sink nor source gets no crop.
      {"\"preview\":2[SGRBG10 640x480 (0,0)/64x64]", 0, {"S_FMT preview/2 0x300a 640x480"}, kNone},
      // The interval always goes to pad 0 of the entity.
      {"\"ccdc\":2[@1/30]", 0, {"S_FRAME_INTERVAL ccdc/0 1/30"}, kNone},
      {"\"ccdc\":0[]", 0, {}, kNone},
      {"\"ccdc\":0[ ]", 0, {}, kNone},
      // Parts that read as not given.
      {"\"ccdc\":0[SGRBG10 0x480]", 0, {}, kNone},
      {"\"ccdc\":0[SGRBG10 x480]", 0, {}, kNone},
      {"\"ccdc\":0[SGRBG10 640x]", 0, {}, kNone},
      {"\"ccdc\":0[(-1,0)/64x64]", 0, {}, kNone},
      {"\"ccdc\":0[(0,4294967295)/64x64]", 0, {}, kNone},
      {"\"ccdc\":0[@0/30]", 0, {}, kNone},
      // Numbers as strtoul reads them on a 32-bit machine.
      {"\"ccdc\":0[SGRBG10 +640x 480]", 0, {"S_FMT ccdc/0 0x300a 640x480"}, kNone},
      {"\"ccdc\":0[SGRBG10 -640x480]", 0, {"S_FMT ccdc/0 0x300a 4294966656x480"}, kNone},
      {"\"ccdc\":0[SGRBG10 4294967297x480]", 0, {"S_FMT ccdc/0 0x300a 4294967295x480"}, kNone},
      {"\"ccdc\":0[(-5,0)/64x64]", 0, {"S_CROP ccdc/0 (-5,0)/64x64"}, kNone},
      // Code names by prefix.
      {"\"ccdc\":0[Y1 640x480]", 0, {"S_FMT ccdc/0 0x200a 640x480"}, kNone},
      // Several items; entities by number as well as by name.
      {"2:0[SGRBG10 640x480],\"preview\":0[YUYV 320x240]",
       0,
       {"S_FMT ccdc/0 0x300a 640x480", "S_FMT preview/0 0x2011 320x240"},
       kNone},
      {"\"ccdc\":0[], \"preview\":0[]", 0, {}, kNone},

      // Syntax errors inside an item: the message, and nothing of the item.
      {"", -EINVAL, {}, kParse},
      {"   ", -EINVAL, {}, kParse},
      {"\"nosuch\":0[]", -EINVAL, {}, kParse},
      {"\"ccdc\":3[]", -EINVAL, {}, kParse},
      {"ccdc:0[]", -EINVAL, {}, kParse},
      {"\"ccdc\":0", -EINVAL, {}, kParse},
      {"\"ccdc\":0 SGRBG10 640x480]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[RGB565 640x480]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[SGRBG10]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[SGRBG10 640*480]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[SGRBG10 640 x480]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[SGRBG10 640x480 @1/30 (0,0)/64x64]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[(0,0)/64x64 SGRBG10 640x480]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[@1/30 SGRBG10 640x480]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[(0 ,0)/64x64]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[(0,0 )/64x64]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[(0,0) /64x64]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[(0,0)64x64]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[(0,0)/64 x64]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[@1 30]", -EINVAL, {}, kParse},
      {"\"ccdc\":0[SGRBG10 640x480", -EINVAL, {}, kParse},
      {"\"ccdc\":0[SGRBG10 640x480 (0,0)/64x64", -EINVAL, {}, kParse},
      {"\"ccdc\":0[(0,", -EINVAL, {}, kParse},
      {"\"ccdc\":0[(0,0)", -EINVAL, {}, kParse},
      {"\"ccdc\":0[@", -EINVAL, {}, kParse},
      {"\"ccdc\":0[],", -EINVAL, {}, kParse},
      {"\"ccdc\":0[],,\"preview\":0[]", -EINVAL, {}, kParse},
      // An error in a later item leaves the earlier ones applied.
      {"\"ccdc\":0[SGRBG10 640x480],\"nosuch\":0[]",
       -EINVAL,
       {"S_FMT ccdc/0 0x300a 640x480"},
       kParse},

      // Anything but a comma or the end after "]": no message, and the
      // item before it has been applied.
      {"\"ccdc\":0[SGRBG10 640x480]\n", -EINVAL, {"S_FMT ccdc/0 0x300a 640x480"}, kNone},
      {"\"ccdc\":0[SGRBG10 640x480] ,\"preview\":0[YUYV 320x240]",
       -EINVAL,
       {"S_FMT ccdc/0 0x300a 640x480"},
       kNone},
      {"\"ccdc\":0[] ", -EINVAL, {}, kNone},
      {"\"ccdc\":0[]]", -EINVAL, {}, kNone},
      {"\"ccdc\":0[];\"preview\":0[]", -EINVAL, {}, kNone},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(c.setup);
    forget();
    // An allocation of exactly the string, so that AddressSanitizer catches
    // a read past its terminator.
    size_t size = strlen(c.setup) + 1;
    std::unique_ptr<char[]> setup(new char[size]);
    memcpy(setup.get(), c.setup, size);
    EXPECT_EQ(v4l2_subdev_parse_setup_formats(media.get(), setup.get()), c.result);
    EXPECT_EQ(subdev_mock::set_trace(), c.trace);

    size_t parse_messages = 0;
    for (const std::string &m : messages) parse_messages += m == kParseError;
    EXPECT_EQ(parse_messages, c.message == kParse ? 1u : 0u);
    if (c.message == kParse) {
      EXPECT_EQ(messages.back(), kParseError);
    }

    for (const Call &call : subdev_mock::calls()) {
      if (call.request == VIDIOC_SUBDEV_S_FMT) {
        v4l2_subdev_format f = arg_as<v4l2_subdev_format>(call);
        EXPECT_EQ(f.which, (uint32_t)V4L2_SUBDEV_FORMAT_ACTIVE);
        EXPECT_TRUE(all_zero(f.reserved, sizeof(f.reserved)));
      } else if (call.request == VIDIOC_SUBDEV_S_CROP) {
        v4l2_subdev_crop r = arg_as<v4l2_subdev_crop>(call);
        EXPECT_EQ(r.which, (uint32_t)V4L2_SUBDEV_FORMAT_ACTIVE);
        EXPECT_TRUE(all_zero(r.reserved, sizeof(r.reserved)));
      } else if (call.request == VIDIOC_SUBDEV_S_FRAME_INTERVAL) {
        v4l2_subdev_frame_interval i = arg_as<v4l2_subdev_frame_interval>(call);
        EXPECT_TRUE(all_zero(i.reserved, sizeof(i.reserved)));
      }
    }
  }
}

// The format that reaches downstream sink pads is the one the source pad's
// driver applied, a fresh copy for each link, and only over enabled links to
// plain sub-device entities: not to a video node, not to a sub-device of a
// subtype (the lens), not over the disabled link.
TEST_F(SetupFormatsTest, PropagationPassesOnTheAppliedFormat) {
  ASSERT_EQ(v4l2_subdev_parse_setup_formats(media.get(), "\"ccdc\":1[UYVY 5000x5000]"), 0);

  EXPECT_EQ(subdev_mock::set_trace(),
            (Lines{"S_FMT ccdc/1 0x200f 5000x5000", "S_FMT preview/0 0x300a 4096x4096",
                   "S_FMT histogram/0 0x300a 4096x4096"}));
  // The propagated record is the whole format the driver returned.
  const std::vector<Call> &calls = subdev_mock::calls();
  ASSERT_EQ(calls.size(), 3u);
  v4l2_subdev_format applied = arg_as<v4l2_subdev_format>(calls[1]);
  v4l2_mbus_framefmt ccdc_applied = subdev_mock::format_of(ccdc_node, 1, V4L2_SUBDEV_FORMAT_ACTIVE);
  EXPECT_EQ(memcmp(&applied.format, &ccdc_applied, sizeof(ccdc_applied)), 0);
  EXPECT_EQ(applied.format.colorspace, (uint32_t)V4L2_COLORSPACE_SRGB);
  EXPECT_EQ(subdev_mock::format_of(preview_node, 0, V4L2_SUBDEV_FORMAT_ACTIVE).width, 1280u);
  EXPECT_EQ(subdev_mock::format_of(histogram_node, 0, V4L2_SUBDEV_FORMAT_ACTIVE).width, 4096u);

  EXPECT_EQ(messages, (Lines{
                          "Setting up format UYVY 5000x5000 on pad ccdc/1\n",
                          "Format set: SGRBG10 4096x4096\n",
                          "Setting up format SGRBG10 4096x4096 on pad preview/0\n",
                          "Format set: SGRBG10 1280x1024\n",
                          "Setting up format SGRBG10 4096x4096 on pad histogram/0\n",
                          "Format set: SGRBG10 4096x4096\n",
                      }));
}

// A downstream pad that refuses the format leaves its message; the other
// links and the later items still go ahead and the call succeeds.
TEST_F(SetupFormatsTest, RefusedPropagationLeavesOnlyItsMessage) {
  subdev_mock::fail(preview_node, VIDIOC_SUBDEV_S_FMT, 0, EBUSY);
  ASSERT_EQ(v4l2_subdev_parse_setup_formats(media.get(),
                                            "\"ccdc\":1[SGRBG10 640x480],\"sensor\":0[@1/15]"),
            0);
  EXPECT_EQ(subdev_mock::set_trace(),
            (Lines{"S_FMT ccdc/1 0x300a 640x480", "S_FMT preview/0 0x300a 640x480",
                   "S_FMT histogram/0 0x300a 640x480", "S_FRAME_INTERVAL sensor/0 1/15"}));
  EXPECT_EQ(messages, (Lines{
                          "Setting up format SGRBG10 640x480 on pad ccdc/1\n",
                          "Format set: SGRBG10 640x480\n",
                          "Setting up format SGRBG10 640x480 on pad preview/0\n",
                          "Unable to set format: Device or resource busy (-16)\n",
                          "Setting up format SGRBG10 640x480 on pad histogram/0\n",
                          "Format set: SGRBG10 640x480\n",
                          "Setting up frame interval 1/15 on entity sensor\n",
                          "Frame interval set: 1/15\n",
                      }));
}

// What the hook receives for an item on a source pad, with values the
// drivers adjust, and for a sink pad, where the crop follows the format.
TEST_F(SetupFormatsTest, MessagesOfAppliedItems) {
  ASSERT_EQ(v4l2_subdev_parse_setup_formats(
                media.get(), "\"sensor\":0[SGRBG10 3000x2000 (2,2)/5000x5000 @1/60]"),
            0);
  EXPECT_EQ(messages, (Lines{
                          "Setting up crop rectangle (2,2)/5000x5000 on pad sensor/0\n",
                          "Crop rectangle set: (2,2)/638x478\n",
                          "Setting up format SGRBG10 3000x2000 on pad sensor/0\n",
                          "Format set: SGRBG10 2592x1944\n",
                          "Setting up frame interval 1/60 on entity sensor\n",
                          "Frame interval set: 1/30\n",
                          "Setting up format SGRBG10 2592x1944 on pad ccdc/0\n",
                          "Format set: SGRBG10 2592x1944\n",
                      }));

  messages.clear();
  ASSERT_EQ(v4l2_subdev_parse_setup_formats(media.get(), "\"ccdc\":0[YUYV 640x480 (-5,0)/64x64]"),
            0);
  EXPECT_EQ(messages, (Lines{
                          "Setting up format YUYV 640x480 on pad ccdc/0\n",
                          "Format set: YUYV 640x480\n",
                          "Setting up crop rectangle (4294967291,0)/64x64 on pad ccdc/0\n",
                          "Crop rectangle set: (0,0)/64x64\n",
                      }));

  // A code the driver picks that has no name.
  subdev_mock::NodeConfig odd;
  odd.codes = {V4L2_MBUS_FMT_RGB565_2X8_LE};
  add_subdev("tuner", MEDIA_ENT_T_V4L2_SUBDEV, {kSink}, odd);
  messages.clear();
  ASSERT_EQ(v4l2_subdev_parse_setup_formats(media.get(), "\"tuner\":0[Y8 640x480]"), 0);
  EXPECT_EQ(messages, (Lines{"Setting up format Y8 640x480 on pad tuner/0\n",
                             "Format set: unknown 640x480\n"}));
}

// A failed setting ends the call at once with its error and message; the
// later settings of the item are not tried.
TEST_F(SetupFormatsTest, FailedSettingEndsTheCall) {
  const std::string broken_node =
      add_unopenable("broken", MEDIA_ENT_T_V4L2_SUBDEV, {kSink})->devname;
  subdev_mock::fail(ccdc_node, VIDIOC_SUBDEV_S_CROP, 1, EBUSY);
  subdev_mock::fail(sensor_node, VIDIOC_SUBDEV_S_FRAME_INTERVAL, 0, EINVAL);
  subdev_mock::fail(preview_node, VIDIOC_SUBDEV_S_FMT, 1, EIO);

  struct Case {
    const char *setup;
    int result;
    Lines trace;
    Lines messages;
  } cases[] = {
      {"\"ccdc\":1[SGRBG10 640x480 (0,0)/64x64 @1/30]",
       -EBUSY,
       {"S_CROP ccdc/1 (0,0)/64x64"},
       {"Setting up crop rectangle (0,0)/64x64 on pad ccdc/1\n",
        "Unable to set crop rectangle: Device or resource busy (-16)\n"}},
      {"\"preview\":1[SGRBG10 640x480 (0,0)/64x64 @1/30]",
       -EIO,
       {"S_CROP preview/1 (0,0)/64x64", "S_FMT preview/1 0x300a 640x480"},
       {"Setting up crop rectangle (0,0)/64x64 on pad preview/1\n",
        "Crop rectangle set: (0,0)/64x64\n", "Setting up format SGRBG10 640x480 on pad preview/1\n",
        "Unable to set format: Input/output error (-5)\n"}},
      {"\"sensor\":0[SGRBG10 640x480 @1/30]",
       -EINVAL,
       {"S_FMT sensor/0 0x300a 640x480", "S_FRAME_INTERVAL sensor/0 1/30"},
       {"Setting up format SGRBG10 640x480 on pad sensor/0\n", "Format set: SGRBG10 640x480\n",
        "Setting up frame interval 1/30 on entity sensor\n",
        "Unable to set frame interval: Invalid argument (-22)"}},
      {"\"broken\":0[SGRBG10 640x480]",
       -EISDIR,
       {},
       {"Setting up format SGRBG10 640x480 on pad broken/0\n",
        "v4l2_subdev_open: Failed to open subdev device node " + broken_node + "\n",
        "Unable to set format: Is a directory (-21)\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setup);
    forget();
    EXPECT_EQ(v4l2_subdev_parse_setup_formats(media.get(), c.setup), c.result);
    EXPECT_EQ(subdev_mock::set_trace(), c.trace);
    EXPECT_EQ(messages, c.messages);
  }
}

// Items run one after another: when the second fails, the first stays set
// and the third is never tried.
TEST_F(SetupFormatsTest, FailingItemLeavesEarlierItemsApplied) {
  subdev_mock::fail(preview_node, VIDIOC_SUBDEV_S_FMT, 0, EBUSY);
  EXPECT_EQ(
      v4l2_subdev_parse_setup_formats(media.get(),
                                      "\"ccdc\":0[SGRBG8 1024x768],\"preview\":0[YUYV 320x240],"
                                      "\"sensor\":0[@1/15]"),
      -EBUSY);
  v4l2_mbus_framefmt ccdc_format = subdev_mock::format_of(ccdc_node, 0, V4L2_SUBDEV_FORMAT_ACTIVE);
  EXPECT_EQ(ccdc_format.width, 1024u);
  EXPECT_EQ(ccdc_format.height, 768u);
  EXPECT_EQ(ccdc_format.code, (uint32_t)V4L2_MBUS_FMT_SGRBG8_1X8);
  EXPECT_EQ(subdev_mock::interval_of(sensor_node, 0).denominator, 30u);
  EXPECT_EQ(subdev_mock::set_trace(),
            (Lines{"S_FMT ccdc/0 0x3002 1024x768", "S_FMT preview/0 0x2011 320x240"}));
}
