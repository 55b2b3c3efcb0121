// The configuration reader, called on real files.
#include "policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// Each test gets its own fresh directory from mkdtemp, so the config file path never collides
// between tests or runs; TearDown removes the file first because rmdir only removes an empty
// directory.
class PolicyFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // An unset or empty TMPDIR falls back to "/tmp".
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/policy-test-XXXXXX";
    // mkdtemp replaces the six X's in the string's own buffer and returns null on failure, so dir_
    // is only set to a directory that now exists.
    char *made = mkdtemp(pattern.data());
    // A fatal failure in SetUp stops the test body from running.
    ASSERT_NE(made, nullptr);
    dir_ = made;
  }
  void TearDown() override {
    // The unlink fails harmlessly when a test never wrote the file, as in MissingFileIsRootOnly;
    // its result is ignored.
    unlink(Path().c_str());
    rmdir(dir_.c_str());
  }
  std::string Path() const { return dir_ + "/launchguard.config"; }
  Policy ReadText(const std::string &text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before ReadPolicy opens it. Truncation makes each case replace the last, and
    // binary mode writes the bytes as given, "\r" included.
    std::ofstream(Path(), std::ios::binary | std::ios::trunc) << text;
    return ReadPolicy(Path().c_str());
  }
  std::string dir_;
};

// One table row: a label for the failure trace, the exact file content, and the Policy the reader
// must return for it.
struct PolicyCase {
  const char *what;
  std::string text;
  Policy expected;
};

// A missing path and a path naming a directory both give the most restrictive policy, kRootOnly.
TEST_F(PolicyFileTest, MissingFileIsRootOnly) {
  EXPECT_EQ(ReadPolicy(Path().c_str()), kRootOnly);
  EXPECT_EQ(ReadPolicy(dir_.c_str()), kRootOnly) << "a directory reads as no lines";
}

TEST_F(PolicyFileTest, KeywordsSpellingsAndLines) {
  // The rows pin the rules: keys and values match without regard to case; a value only has to
  // begin with a keyword, so "consoles" reads as console; the last allowed_users line decides; and
  // a later allowed_users line with no "=", an empty value or an unknown word resets to kRootOnly.
  const PolicyCase cases[] = {
      {"empty file", "", kRootOnly},
      {"no allowed_users line", "other = anybody\n", kRootOnly},
      {"rootonly", "allowed_users=rootonly\n", kRootOnly},
      {"console, no blanks", "allowed_users=console\n", kConsole},
      {"mixed case key and value", "Allowed_Users = Console\n", kConsole},
      {"upper case", "ALLOWED_USERS = ANYBODY\n", kAnybody},
      {"only the first 7 letters count", "allowed_users = consoles\n", kConsole},
      {"anybody with more after it", "allowed_users = anybody_at_all\n", kAnybody},
      {"rootonly with more after it", "allowed_users = rootonlyx\n", kRootOnly},
      {"a blank inside the keyword", "allowed_users = any body\n", kRootOnly},
      {"unknown keyword", "allowed_users = everyone\n", kRootOnly},
      {"leading hyphen", "allowed_users = -anybody\n", kRootOnly},
      {"quoted value", "allowed_users = \"anybody\"\n", kRootOnly},
      {"tabs and leading blanks", "  \tallowed_users\t=\tanybody\n", kAnybody},
      {"trailing blanks", "allowed_users = console   \n", kConsole},
      {"comment after the value", "allowed_users = anybody # not root only\n", kAnybody},
      {"no final newline", "allowed_users = anybody", kAnybody},
      {"carriage return ends the value", "allowed_users = console\r\n", kConsole},
      {"commented-out line", "# allowed_users = anybody\n", kRootOnly},
      {"the last line wins", "allowed_users = anybody\nallowed_users = console\n", kConsole},
      {"blank and comment lines change nothing", "allowed_users = anybody\n\n# x\n   \n", kAnybody},
      {"other keys change nothing", "allowed_users = console\nvt = anybody\n", kConsole},
      {"a key without = resets", "allowed_users = anybody\nallowed_users\n", kRootOnly},
      {"a key with an empty value resets", "allowed_users = anybody\nallowed_users =\n", kRootOnly},
      {"an unknown value resets", "allowed_users = anybody\nallowed_users = nobody\n", kRootOnly},
      {"a key that only begins alike", "allowed_users_extra = anybody\n", kRootOnly},
  };
  // SCOPED_TRACE attaches the row's label to any failure inside this iteration.
  for (const PolicyCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadText(c.text), c.expected);
  }
}

// A line of up to 1023 characters is read whole; a longer one is skipped
// whole, so that no piece of it (the tail of a long comment, say) is taken
// for a line. Keys and values are cut at 64 and 256.
TEST_F(PolicyFileTest, LongLinesAndLongFields) {
  // '#' plus 1022 'x' is 1023 characters, the longest line read whole; any text appended to it on
  // the same line makes the line over-long.
  const std::string comment1023 = "#" + std::string(1022, 'x');
  // "allowed_users = anybody" is 23 characters, so 1000 blanks make exactly 1023; one more
  // character gives the 1024-character row below, which reads as kRootOnly.
  const std::string setting1023 = "allowed_users = anybody" + std::string(1000, ' ');
  // For example, the row "allowed_users" padded with 60 underscores is a 73-character key; cut at
  // 64 it is still not "allowed_users", so the result stays kRootOnly.
  const PolicyCase cases[] = {
      {"the tail of an over-long comment is no line", comment1023 + "allowed_users=console\n",
       kRootOnly},
      {"an over-long setting is skipped whole",
       "allowed_users = anybody" + std::string(1000, ' ') + "console\n", kRootOnly},
      {"an over-long setting changes no earlier setting",
       "allowed_users = console\n" + comment1023 + "\nallowed_users = anybody\n" + comment1023 +
           "x\n",
       kAnybody},
      {"an over-long last line without newline", comment1023 + "allowed_users=anybody", kRootOnly},
      {"the line after an over-long one counts", comment1023 + "z\nallowed_users = anybody\n",
       kAnybody},
      {"a setting of exactly 1023 characters", setting1023 + "\n", kAnybody},
      {"the same without a final newline", setting1023, kAnybody},
      {"a setting of 1024 characters", setting1023 + "x\n", kRootOnly},
      {"a value longer than 256 characters",
       "allowed_users = anybody" + std::string(400, 'y') + "\n", kAnybody},
      {"a value of blanks longer than 256 characters",
       "allowed_users = console" + std::string(600, ' ') + "\n", kConsole},
      {"a key longer than 64 characters", std::string(100, 'k') + " = anybody\n", kRootOnly},
      {"allowed_users padded past 64 characters",
       "allowed_users" + std::string(60, '_') + " = anybody\n", kRootOnly},
  };
  for (const PolicyCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadText(c.text), c.expected);
  }
}

}  // namespace
