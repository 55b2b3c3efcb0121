#include "base/read_whole_file.h"

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

using ReadWholeFileTest = TempDirTest;

// The whole file comes back, NUL bytes included, with a terminator after it.
TEST_F(ReadWholeFileTest, ReadsEveryByteAndTerminates) {
  const std::string cases[] = {"", "one line\n", std::string("a\0b\0", 4),
                               PseudoRandomBytes(70000, 7)};
  for (const std::string &bytes : cases) {
    WriteFile(Path("f"), bytes);
    char *contents;
    size_t length;
    ASSERT_EQ(read_whole_file(Path("f").c_str(), &contents, &length), READ_WHOLE_OK);
    ASSERT_NE(contents, nullptr);
    EXPECT_EQ(std::string(contents, length), bytes);
    EXPECT_EQ(contents[length], '\0');
    free(contents);
  }
}

TEST_F(ReadWholeFileTest, MissingFileFailsAtOpen) {
  char *contents = (char *)"untouched";
  size_t length = 1;
  EXPECT_EQ(read_whole_file(Path("missing").c_str(), &contents, &length), READ_WHOLE_OPEN);
  EXPECT_EQ(contents, nullptr);
}

// A stream shorter than asked is a failure, one exactly long enough is not,
// and the bytes land at the start of the buffer.
TEST_F(ReadWholeFileTest, ReadExactlyWantsEveryByte) {
  WriteFile(Path("f"), "abcdef");
  char buffer[8] = {0};
  FILE *stream = fopen(Path("f").c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(read_exactly(stream, buffer, 6));
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  EXPECT_TRUE(read_exactly(stream, buffer, 0));
  rewind(stream);
  EXPECT_FALSE(read_exactly(stream, buffer, 7));
  fclose(stream);
}

}  // namespace
