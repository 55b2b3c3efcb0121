// The container path: the directory whose bits give a single file its
// "D" letters.
#include "path_rules.h"

#include <cstdlib>
#include <utility>

#include "test_support.h"

namespace {

TEST(ContainerPath, CutsTrailingComponentsThenTheName) {
  const std::pair<const char *, const char *> cases[] = {
      {"a/b", "a"},
      {"a/b/", "a"},
      {"a/b/.", "a"},
      {"b", "."},
      {"b/", "."},
      {"./b", "."},
      {"a//b", "a/"},
      {"a/./b", "a/."},
      {"", "."},
      {"/", "."},
      // A name directly under the root directory is held by "/".
      {"/name", "/"},
      {"//name", "/"},
      {"/name/", "/"},
  };
  for (const auto &c : cases) {
    char *container = container_path(c.first);
    ASSERT_NE(container, nullptr);
    EXPECT_STREQ(container, c.second) << "path \"" << c.first << "\"";
    free(container);
  }
}

}  // namespace
