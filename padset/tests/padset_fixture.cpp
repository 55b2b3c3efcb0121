/*
 * Each test gets a fresh media device and its own temporary directory in SetUp, and TearDown frees
 * the graph, closes the held descriptors, unlinks the files and removes the directory. The add
 * helpers register an entity whose device node is the /proc/self/fd name of a descriptor the
 * fixture keeps open, so the library opens that same file. add_subdev also registers the file with
 * the simulated driver, which recognises it later by device and inode. The debug handler appends
 * each library message to messages.
 */
#include "padset_fixture.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// priv is the messages vector passed in SetUp; vsnprintf cuts any message longer than 511
// characters.
void keep_message(void *priv, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  static_cast<std::vector<std::string> *>(priv)->push_back(text);
}

// Sub-device node names must fit 31 bytes, which a temporary directory's
// path may not; a descriptor's /proc name always does.
std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

void PadsetFixture::SetUp() {
  // Drops simulated nodes, records and injected failures left by an earlier test before this test
  // adds its own.
  subdev_mock::reset();
  const char *tmp = getenv("TMPDIR");
  // An empty TMPDIR falls back to /tmp, the same as an unset one.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/padset-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir = pattern;
  media = std::make_unique<media_device>();
  media_device_init(media.get());
  media_debug_set_handler(media.get(), keep_message, &messages);
}

void PadsetFixture::TearDown() {
  media_device_cleanup(media.get());
  for (int fd : held_fds) close(fd);
  // The files are unlinked before rmdir, because rmdir fails on a directory that is not empty.
  for (const std::string &file : files) unlink(file.c_str());
  rmdir(dir.c_str());
  subdev_mock::reset();
}

media_entity *PadsetFixture::add_subdev(const std::string &name, uint32_t type,
                                        const std::vector<uint32_t> &pad_flags,
                                        subdev_mock::NodeConfig config, int *node) {
  // Each name is the count of files made so far, so names stay distinct within a test and O_EXCL
  // does not fail; the third file, for example, is dir/2.
  std::string path = dir + "/" + std::to_string(files.size());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0) << path;
  files.push_back(path);
  held_fds.push_back(fd);

  config.name = name;
  // The simulated node gets as many pads as the entity, so any pad index that is valid in the
  // graph is also accepted by the driver.
  config.pads = (uint32_t)pad_flags.size();
  int index = subdev_mock::add_node(path, config);
  EXPECT_GE(index, 0);
  if (node) *node = index;

  media_entity *entity = media_add_entity(media.get(), name.c_str(), type, proc_name(fd).c_str());
  EXPECT_NE(entity, nullptr);
  for (uint32_t flags : pad_flags) EXPECT_NE(media_add_pad(entity, flags), nullptr);
  return entity;
}

media_entity *PadsetFixture::add_plain_file(const std::string &name) {
  std::string path = dir + "/" + std::to_string(files.size());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0) << path;
  files.push_back(path);
  held_fds.push_back(fd);
  media_entity *entity =
      media_add_entity(media.get(), name.c_str(), MEDIA_ENT_T_V4L2_SUBDEV, proc_name(fd).c_str());
  EXPECT_NE(entity, nullptr);
  return entity;
}

media_entity *PadsetFixture::add_unopenable(const std::string &name, uint32_t type,
                                            const std::vector<uint32_t> &pad_flags) {
  // Opening a directory for writing fails with EISDIR. The directory is not registered with the
  // simulated driver.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  held_fds.push_back(fd);
  media_entity *entity = media_add_entity(media.get(), name.c_str(), type, proc_name(fd).c_str());
  EXPECT_NE(entity, nullptr);
  for (uint32_t flags : pad_flags) EXPECT_NE(media_add_pad(entity, flags), nullptr);
  return entity;
}

__attribute__((noinline)) void dirty_stack() {
  volatile unsigned char junk[16384];
  // Because junk is volatile, the compiler cannot drop these stores.
  for (size_t i = 0; i < sizeof(junk); ++i) junk[i] = 0xa5;
}
