// Short names of media-bus pixel codes.
#include "mbus_formats.h"

#include <string.h>

#include <type_traits>

#include "padset.h"

struct mbus_format {
  const char *name;
  enum v4l2_mbus_pixelcode code;
};

// Lookups by name return the first row that matches, so the order matters:
// "YUYV" must find the 1X16 code before the 2X8 one.
static const struct mbus_format mbus_formats[] = {
    {"Y8", V4L2_MBUS_FMT_Y8_1X8},
    {"Y10", V4L2_MBUS_FMT_Y10_1X10},
    {"Y12", V4L2_MBUS_FMT_Y12_1X12},
    {"YUYV", V4L2_MBUS_FMT_YUYV8_1X16},
    {"YUYV2X8", V4L2_MBUS_FMT_YUYV8_2X8},
    {"UYVY", V4L2_MBUS_FMT_UYVY8_1X16},
    {"UYVY2X8", V4L2_MBUS_FMT_UYVY8_2X8},
    {"SBGGR8", V4L2_MBUS_FMT_SBGGR8_1X8},
    {"SGBRG8", V4L2_MBUS_FMT_SGBRG8_1X8},
    {"SGRBG8", V4L2_MBUS_FMT_SGRBG8_1X8},
    {"SRGGB8", V4L2_MBUS_FMT_SRGGB8_1X8},
    {"SBGGR10", V4L2_MBUS_FMT_SBGGR10_1X10},
    {"SGBRG10", V4L2_MBUS_FMT_SGBRG10_1X10},
    {"SGRBG10", V4L2_MBUS_FMT_SGRBG10_1X10},
    {"SRGGB10", V4L2_MBUS_FMT_SRGGB10_1X10},
    {"SBGGR10_DPCM8", V4L2_MBUS_FMT_SBGGR10_DPCM8_1X8},
    {"SGBRG10_DPCM8", V4L2_MBUS_FMT_SGBRG10_DPCM8_1X8},
    {"SGRBG10_DPCM8", V4L2_MBUS_FMT_SGRBG10_DPCM8_1X8},
    {"SRGGB10_DPCM8", V4L2_MBUS_FMT_SRGGB10_DPCM8_1X8},
    {"SBGGR12", V4L2_MBUS_FMT_SBGGR12_1X12},
    {"SGBRG12", V4L2_MBUS_FMT_SGBRG12_1X12},
    {"SGRBG12", V4L2_MBUS_FMT_SGRBG12_1X12},
    {"SRGGB12", V4L2_MBUS_FMT_SRGGB12_1X12},
};

const char *mbus_format_name(uint32_t code) {
  for (const struct mbus_format &row : mbus_formats) {
    if ((uint32_t)row.code == code) return row.name;
  }
  return "unknown";
}

uint32_t mbus_format_code(const char *string, unsigned int length) {
  for (const struct mbus_format &row : mbus_formats) {
    if (strncmp(row.name, string, length) == 0) return (uint32_t)row.code;
  }
  return UINT32_MAX;
}

const char *v4l2_subdev_pixelcode_to_string(enum v4l2_mbus_pixelcode code) {
  return mbus_format_name((uint32_t)code);
}

// The enum's underlying type is unsigned int, so (uint32_t)-1 survives the
// conversion and callers can compare with (enum v4l2_mbus_pixelcode)-1.
static_assert(
    std::is_same<std::underlying_type<enum v4l2_mbus_pixelcode>::type, unsigned int>::value,
    "pixel codes travel as unsigned 32-bit values");
enum v4l2_mbus_pixelcode v4l2_subdev_string_to_pixelcode(const char *string, unsigned int length) {
  return (enum v4l2_mbus_pixelcode)mbus_format_code(string, length);
}
