#include "base/read_whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Only a regular file of at most the size asked for is read, through no
// link, and a FIFO is refused at once instead of waited on; a missing name
// fails at the open with its errno.
TEST_F(ReadWholeFileTest, ReadAtTakesOnlyARegularFileOfItsSize) {
  const std::string bytes("abc\0def", 7);
  WriteFile(Path("f"), bytes);
  ASSERT_EQ(symlink("f", Path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Case {
    const char *name;
    off_t maxSize;
    int step;
  } cases[] = {{"f", 7, READ_WHOLE_OK},          {"f", 6, READ_WHOLE_NOT_FILE},
               {"link", 7, READ_WHOLE_NOT_FILE}, {"fifo", 7, READ_WHOLE_NOT_FILE},
               {"dir", 7, READ_WHOLE_NOT_FILE},  {"missing", 7, READ_WHOLE_OPEN}};
  // A FIFO opened for reading without O_NONBLOCK would wait for a writer.
  alarm(10);
  for (const Case &c : cases) {
    char *contents = (char *)"untouched";
    size_t length = 1;
    errno = 0;
    EXPECT_EQ(read_whole_file_at(dir, c.name, c.maxSize, &contents, &length), c.step) << c.name;
    if (c.step == READ_WHOLE_OK) {
      ASSERT_NE(contents, nullptr);
      EXPECT_EQ(std::string(contents, length), bytes);
      EXPECT_EQ(contents[length], '\0');
      free(contents);
    } else {
      EXPECT_EQ(contents, nullptr) << c.name;
    }
    if (c.step == READ_WHOLE_OPEN) {
      EXPECT_EQ(errno, ENOENT);
    }
  }
  alarm(0);
  close(dir);
}

}  // namespace
