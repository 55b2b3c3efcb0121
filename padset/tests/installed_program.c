/* A C program built against the installed padset: it links both libraries,
 * reaches a sub-device node that does not exist, and checks results and
 * messages. */
#include <errno.h>
#include <mediagraph.h>
#include <padset.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Being static, the buffer starts all zero, so the first strlen in keep is 0. */
static char messages[1024];
static int failures;

static void keep(void *priv, const char *format, ...) {
  char *text = priv;
  size_t used = strlen(text);
  va_list ap;
  va_start(ap, format);
  /* Each message is appended after the earlier ones. Once the buffer is full, vsnprintf keeps only
     the terminator. */
  vsnprintf(text + used, sizeof(messages) - used, format, ap);
  va_end(ap);
}

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

int main(void) {
  static struct media_device media;
  media_device_init(&media);
  /* Every message from the library reaches keep with messages as priv. */
  media_debug_set_handler(&media, keep, messages);
  struct media_entity *sensor =
      media_add_entity(&media, "sensor", MEDIA_ENT_T_V4L2_SUBDEV, "/nonexistent/v4l-subdev9");
  check(sensor != NULL, "media_add_entity");
  if (!sensor) return 1;
  check(media_add_pad(sensor, MEDIA_PAD_FL_SOURCE) != NULL, "media_add_pad");

  check(strcmp(v4l2_subdev_pixelcode_to_string(V4L2_MBUS_FMT_SBGGR10_1X10), "SBGGR10") == 0,
        "pixel code to name");
  check(v4l2_subdev_string_to_pixelcode("YUYV", 4) == V4L2_MBUS_FMT_YUYV8_1X16,
        "name to pixel code");
  check(v4l2_subdev_string_to_pixelcode("RGB565", 6) == (enum v4l2_mbus_pixelcode) - 1,
        "unknown name");

  struct v4l2_mbus_framefmt format;
  check(v4l2_subdev_get_format(sensor, &format, 0, V4L2_SUBDEV_FORMAT_TRY) == -ENOENT,
        "get_format on a missing node");
  /* The item parses, so the failure comes from set_format, which returns the open error. */
  check(v4l2_subdev_parse_setup_formats(&media, "\"sensor\":0[SGRBG10 640x480]") == -ENOENT,
        "setup on a missing node");
  /* Id 1 is the sensor, but the bracket is never closed, so parsing refuses the item before
     anything is set. */
  check(v4l2_subdev_parse_setup_formats(&media, "1:0[") == -EINVAL, "syntax error");
  /* The expected order is: the get's open failure, then the setup's announcement, its open failure
     and the set failure, and then the parse refusal. */
  check(strcmp(messages,
               "v4l2_subdev_open: Failed to open subdev device node /nonexistent/v4l-subdev9\n"
               "Setting up format SGRBG10 640x480 on pad sensor/0\n"
               "v4l2_subdev_open: Failed to open subdev device node /nonexistent/v4l-subdev9\n"
               "Unable to set format: No such file or directory (-2)\n"
               "Unable to parse format\n") == 0,
        "messages");
  if (failures) fprintf(stderr, "messages were:\n%s", messages);

  /* After the failed open the descriptor is already -1, so this only resets it. */
  v4l2_subdev_close(sensor);
  media_device_cleanup(&media);
  return failures ? 1 : 0;
}
