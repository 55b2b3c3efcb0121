// A media device whose entities are backed by simulated sub-devices, and a
// debug hook that keeps every message.
#ifndef PADSET_TESTS_PADSET_FIXTURE_H
#define PADSET_TESTS_PADSET_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mediagraph.h"
#include "padset.h"
#include "subdev_mock.h"

class PadsetFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Adds an entity with one pad per entry of pad_flags, backed by a
  // simulated node named after the entity. Returns the entity; *node gets
  // the simulated node's index when node is not null.
  media_entity *add_subdev(const std::string &name, uint32_t type,
                           const std::vector<uint32_t> &pad_flags,
                           subdev_mock::NodeConfig config = {}, int *node = nullptr);

  // Adds an entity whose node cannot be opened for writing (a directory).
  media_entity *add_unopenable(const std::string &name, uint32_t type,
                               const std::vector<uint32_t> &pad_flags);

  // Adds an entity whose node is a plain file, which is no sub-device.
  media_entity *add_plain_file(const std::string &name);

  // Each debug message, formatted.
  std::vector<std::string> messages;
  std::unique_ptr<media_device> media;
  std::string dir;

 private:
  std::vector<int> held_fds;  // keep the /proc/self/fd names valid
  std::vector<std::string> files;
};

// Fills the caller's stack below this frame with a pattern, so that a
// record the library forgot to zero holds something other than zero.
void dirty_stack();

#endif
