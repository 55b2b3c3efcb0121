// Pad references: "name":index and id:index.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "mediagraph.h"

TEST(MediaParsePad, ResolvesReferencesAndRefusesTheRest) {
  // Parsing needs no device node, so the entities get type 0 and no node name; each one is only a
  // target for the pad references below.
  auto media = std::make_unique<media_device>();
  media_device_init(media.get());
  media_entity *sensor = media_add_entity(media.get(), "sensor 1-0010", 0, nullptr);
  media_entity *ccdc = media_add_entity(media.get(), "ccdc", 0, nullptr);
  ASSERT_NE(media_add_pad(sensor, MEDIA_PAD_FL_SOURCE), nullptr);
  // The sink gets pads 0 to 2, so the "\"ccdc\":3" case asks for an index one past the last pad.
  // The sensor has only pad 0, so the ids in the id cases are expected to be 1 for the sensor and
  // 2 for ccdc, and "0:0" and "3:0" are refused.
  for (int i = 0; i < 3; ++i) ASSERT_NE(media_add_pad(ccdc, 0), nullptr);

  struct Case {
    const char *text;
    media_pad *pad;  // null: refused
    size_t end;      // offset of *endp on success
  } cases[] = {
      {"\"ccdc\":2[]", &ccdc->pads[2], 8},
      {"\"sensor 1-0010\":0", &sensor->pads[0], 17},
      {"2:1", &ccdc->pads[1], 3},
      {"1 : 0 [", &sensor->pads[0], 5},
      {"\"ccdc\":02x", &ccdc->pads[2], 9},
      {"\"ccdc\":3", nullptr, 0},
      {"\"ccdc\"", nullptr, 0},
      {"\"ccdc\":", nullptr, 0},
      {"\"ccdc\":x", nullptr, 0},
      {"\"ccdc\":-1", nullptr, 0},
      {"\"ccdc\":4294967296", nullptr, 0},
      {"\"ccdc:1", nullptr, 0},
      {"\"ccd\":1", nullptr, 0},
      {"\"CCDC\":1", nullptr, 0},
      {"ccdc:1", nullptr, 0},
      {" \"ccdc\":1", nullptr, 0},
      {"3:0", nullptr, 0},
      {"0:0", nullptr, 0},
      {"-2:0", nullptr, 0},
      {"99999999999:0", nullptr, 0},
      {"", nullptr, 0},
      {"\"", nullptr, 0},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // An allocation of exactly the text, so that a read past its end is
    // caught by AddressSanitizer.
    size_t size = strlen(c.text) + 1;
    std::unique_ptr<char[]> text(new char[size]);
    memcpy(text.get(), c.text, size);
    char *end = nullptr;
    // On success, end must sit right after the pad index. For example, "1 : 0 [" ends at 5, after
    // the "0", so spaces around the colon are taken but not after the index. "\"ccdc\":02x" ends
    // at 9, on the "x".
    EXPECT_EQ(media_parse_pad(media.get(), text.get(), &end), c.pad);
    // A refused reference must leave end at the start of the text, not merely leave it alone.
    EXPECT_EQ(end, text.get() + (c.pad ? c.end : 0));
  }
}
