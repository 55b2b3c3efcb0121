// The counted set of a run's paths: each path counted apart from every
// other, however many the table has to grow for.
#include "actions/path_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PathSetTest, CountsEachPathApartThroughEveryGrowth) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i)
    paths.push_back("dir" + std::to_string(i % 7) + "/f" + std::to_string(i));
  PathSet set;
  EXPECT_EQ(PathCount(&set, "dir0/f0"), 0);
  for (const std::string &path : paths) EXPECT_EQ(NotePath(&set, path.c_str()), 0) << path;
  // Every third path again, as a second action of the same path would.
  for (size_t i = 0; i < paths.size(); i += 3)
    EXPECT_EQ(NotePath(&set, paths[i].c_str()), 1) << paths[i];
  for (size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(PathCount(&set, paths[i].c_str()), i % 3 == 0 ? 2 : 1) << paths[i];
  // Names that differ in case or by a prefix are other paths.
  EXPECT_EQ(PathCount(&set, "DIR0/f0"), 0);
  EXPECT_EQ(PathCount(&set, "dir0/f"), 0);
  EXPECT_EQ(PathCount(&set, "dir0/f00"), 0);
  EXPECT_FALSE(set.incomplete);
}

}  // namespace
