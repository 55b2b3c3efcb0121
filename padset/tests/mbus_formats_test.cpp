// Pixel-code names and the name lookup's prefix rule.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "padset.h"

namespace {

const uint32_t kNoCode = 0xffffffffu;

struct Row {
  const char *name;
  uint32_t code;
};

// The whole table, in its order.
const Row kTable[] = {
    {"Y8", 0x2001},
    {"Y10", 0x200a},
    {"Y12", 0x2013},
    {"YUYV", 0x2011},
    {"YUYV2X8", 0x2008},
    {"UYVY", 0x200f},
    {"UYVY2X8", 0x2006},
    {"SBGGR8", 0x3001},
    {"SGBRG8", 0x3013},
    {"SGRBG8", 0x3002},
    {"SRGGB8", 0x3014},
    {"SBGGR10", 0x3007},
    {"SGBRG10", 0x300e},
    {"SGRBG10", 0x300a},
    {"SRGGB10", 0x300f},
    {"SBGGR10_DPCM8", 0x300b},
    {"SGBRG10_DPCM8", 0x300c},
    {"SGRBG10_DPCM8", 0x3009},
    {"SRGGB10_DPCM8", 0x300d},
    {"SBGGR12", 0x3008},
    {"SGBRG12", 0x3010},
    {"SGRBG12", 0x3011},
    {"SRGGB12", 0x3012},
};

uint32_t lookup(const char *text, unsigned int length) {
  return (uint32_t)v4l2_subdev_string_to_pixelcode(text, length);
}

}  // namespace

TEST(MbusFormats, EveryRowMapsBothWays) {
  for (const Row &row : kTable) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(v4l2_subdev_pixelcode_to_string((enum v4l2_mbus_pixelcode)row.code), row.name);
    EXPECT_EQ(lookup(row.name, (unsigned int)strlen(row.name)), row.code);
  }
}

TEST(MbusFormats, CodeOutsideTheTableIsUnknown) {
  for (uint32_t code : {0x0u, 0x1008u, 0x3015u, 0xffffffffu}) {
    EXPECT_STREQ(v4l2_subdev_pixelcode_to_string((enum v4l2_mbus_pixelcode)code), "unknown")
        << std::hex << code;
  }
}

// Rows are tried in order and a row matches when its name and the text
// agree over length bytes: a shorter text takes the first name it begins,
// a longer one matches only with a zero byte right after the name.
TEST(MbusFormats, NameLookupTakesTheFirstRowThatAgreesOverLength) {
  struct Case {
    const char *text;
    unsigned int length;
    uint32_t code;
  } cases[] = {
      {"SBGGR10_DPCM8", 13, 0x300b},
      {"Y1", 2, 0x200a},
      {"SGRBG1", 6, 0x300a},
      {"YUYV", 4, 0x2011},
      {"YUYV2X8", 7, 0x2008},
      {"Y", 1, 0x2001},
      {"SGRBG10 640x480", 7, 0x300a},  // length ends the text, not a terminator
      {"Y8\0junk", 5, 0x2001},         // zero byte right after the name
      {"RGB565", 6, kNoCode},
      {"Y8x", 3, kNoCode},
      {"SGRBG10]", 8, kNoCode},
      {"YUYV8", 5, kNoCode},
      {"y8", 2, kNoCode},
      {"", 0, 0x2001},  // the empty text begins every name
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text, strnlen(c.text, c.length)));
    EXPECT_EQ(lookup(c.text, c.length), c.code);
  }
}

// The text need not be terminated: the lookup reads no byte past length
// (AddressSanitizer reports it when it does).
TEST(MbusFormats, NameLookupStaysInsideAnUnterminatedText) {
  const Row cases[] = {
      {"SRGGB12", 0x3012}, {"UYVY", 0x200f}, {"SGRBG10_DPCM8", 0x3009}, {"ZZ", kNoCode}};
  for (const Row &c : cases) {
    size_t length = strlen(c.name);
    std::unique_ptr<char[]> text(new char[length]);
    memcpy(text.get(), c.name, length);
    EXPECT_EQ(lookup(text.get(), (unsigned int)length), c.code) << c.name;
  }
}
