/*
 * Tests the manifest reader. NextToken cuts tokens in place in a writable text, and get_valid_path
 * takes one path argument from a cursor and checks it. GetManifestContents reads a whole file into
 * a NUL-terminated heap buffer, and BuildActionList turns a manifest text into a linked list of
 * actions. Each test lays out its cases as a table and, in one loop, checks the returned pointers,
 * the cursor afterwards and the logged text. Returned pointers must fall inside the test's own
 * buffer, because the parsers hand back slices of it.
 */
#include "actions/manifest.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "actions/add_action.h"
#include "actions/manifest_tokens.h"
#include "actions/run_context.h"
#include "base/result_codes.h"
#include "test_support.h"

namespace {

using ManifestTest = TempDirTest;

// A text in a writable buffer of its own, as the tokenizer cuts in place.
std::vector<char> Buffer(const std::string &text) {
  std::vector<char> buffer(text.begin(), text.end());
  // The NUL ends the text for the C-string parsers and is counted in the size, so an empty text
  // still gives a one-byte buffer whose range holds a cursor at offset 0.
  buffer.push_back('\0');
  return buffer;
}

// ---- NextToken ----

TEST(NextTokenTest, CutsTokensInPlaceAndAdvancesTheCursor) {
  // Cursor offset into the text after a call; kNull for a null cursor.
  constexpr int kNull = -1;
  // One call of NextToken: the token it must return and where the shared cursor must stand after
  // it.
  struct Step {
    const char *token;  // nullptr: no token
    int cursor;
  };
  // A text, its delimiter set, and the calls made in order on one cursor.
  struct Case {
    const char *text;
    const char *delimiters;
    std::vector<Step> steps;
  } cases[] = {
      // One delimiter after a token is consumed; the rest of the run is
      // skipped by the next call. A token at the end leaves a null cursor.
      {"a  b", " ", {{"a", 2}, {"b", kNull}, {nullptr, kNull}}},
      {"  a", " ", {{"a", kNull}, {nullptr, kNull}}},
      {"\r\n\r\nx\r\ny\n", "\r\n", {{"x", 6}, {"y", 9}, {nullptr, 9}}},
      // Only delimiters left: the cursor stops at the terminating NUL.
      {" \t ", " \t", {{nullptr, 3}, {nullptr, 3}}},
      {"", " ", {{nullptr, 0}}},
      // Blanks are ordinary characters when the quote is the only delimiter.
      {"add \"a b\" tail", "\"", {{"add ", 5}, {"a b", 9}, {" tail", kNull}, {nullptr, kNull}}},
  };
  for (const Case &c : cases) {
    // PrintToString quotes the text and escapes its control characters, so traces show the line
    // ends of each case.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    std::vector<char> text = Buffer(c.text);
    char *cursor = text.data();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      const Step &step = c.steps[i];
      // For "\r\n\r\nx\r\ny\n": the four leading delimiters are skipped, x at offset 4 gets a NUL
      // at 5 and the cursor moves to 6. Then y at 7 gets a NUL at 8 and the cursor moves to 9. The
      // third call finds only the final NUL, so it returns nothing and leaves the cursor at 9.
      char *token = NextToken(c.delimiters, &cursor);
      if (step.token) {
        ASSERT_NE(token, nullptr);
        EXPECT_STREQ(token, step.token);
        EXPECT_TRUE(token >= text.data() && token < text.data() + text.size())
            << "the token must point into the text";
      } else {
        EXPECT_EQ(token, nullptr);
      }
      // kNull stands for the cursor set to null, which NextToken does when a token reaches the end
      // of the text.
      if (step.cursor == kNull) {
        EXPECT_EQ(cursor, nullptr);
      } else {
        EXPECT_EQ(cursor, text.data() + step.cursor);
      }
    }
  }
}

// A null cursor, the state left after a last token, must stay null and give no token.
TEST(NextTokenTest, NullCursorYieldsNothing) {
  char *cursor = nullptr;
  EXPECT_EQ(NextToken(" ", &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
}

// ---- get_valid_path ----

TEST_F(ManifestTest, GetValidPathAcceptsOrRejectsEachPath) {
  // One path argument: the line as the cursor sees it, whether a directory path is wanted, and the
  // path, rest and log expected.
  struct Case {
    const char *line;
    bool isDirectory;
    const char *path;  // nullptr: rejected
    const char *rest;  // what the cursor holds afterwards; nullptr: null
    std::string log;
  } cases[] = {
      {"\"a/b\"", false, "a/b", "", ""},
      {"\"a b\" \"c\"", false, "a b", " \"c\"", ""},
      // A single argument needs no quotes.
      {"a/b", false, "a/b", nullptr, ""},
      // Without the directory flag a trailing slash stays.
      {"\"d/\"", false, "d/", "", ""},
      {"\"d/\"", true, "d", "", ""},
      {"\"d/e/\"", true, "d/e", "", ""},
      {"\"/a\"", false, nullptr, "", "get_valid_path: path must be relative: /a\n"},
      {"\"..\"", false, nullptr, "", "get_valid_path: paths must not contain '..': ..\n"},
      {"\"a/../b\"", false, nullptr, "", "get_valid_path: paths must not contain '..': a/../b\n"},
      {"\"x..y\"", false, nullptr, "", "get_valid_path: paths must not contain '..': x..y\n"},
      {"\"d\"", true, nullptr, "",
       "get_valid_path: directory paths must have a trailing forward slash: d\n"},
      {"", false, nullptr, "", "get_valid_path: unable to determine path: \n"},
      {"\"\"", false, nullptr, "", "get_valid_path: unable to determine path: \n"},
      // The checks run in order: relative, trailing slash, "..".
      {"\"/x..\"", true, nullptr, "", "get_valid_path: path must be relative: /x..\n"},
      {"\"a..\"", true, nullptr, "",
       "get_valid_path: directory paths must have a trailing forward slash: a..\n"},
      {"\"a../\"", true, nullptr, "", "get_valid_path: paths must not contain '..': a..\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.line) + (c.isDirectory ? " (directory)" : ""));
    std::vector<char> line = Buffer(c.line);
    char *cursor = line.data();
    // For "\"a b\" \"c\"" the path is a b and the cursor rests at the blank before "c". For an
    // unquoted single argument such as a/b the cursor ends null, as NextToken leaves it at the end
    // of the text.
    char *path = get_valid_path(&cursor, c.isDirectory);
    if (c.path) {
      ASSERT_NE(path, nullptr);
      EXPECT_STREQ(path, c.path);
      EXPECT_TRUE(path >= line.data() && path < line.data() + line.size())
          << "the path must point into the line";
    } else {
      EXPECT_EQ(path, nullptr);
    }
    if (c.rest) {
      ASSERT_NE(cursor, nullptr);
      EXPECT_STREQ(cursor, c.rest);
    } else {
      EXPECT_EQ(cursor, nullptr);
    }
    // Each case expects only its own message, so a rejected path logs exactly one line and an
    // accepted one logs nothing.
    EXPECT_EQ(LogText(), c.log);
  }
}

// With nothing to read, the message is logged with an empty rest rather than failing on the null
// cursor.
TEST_F(ManifestTest, GetValidPathWithNullCursorLogsAnEmptyRest) {
  char *cursor = nullptr;
  EXPECT_EQ(get_valid_path(&cursor, false), nullptr);
  EXPECT_EQ(LogText(), "get_valid_path: unable to determine path: \n");
}

// ---- GetManifestContents ----

TEST_F(ManifestTest, GetManifestContentsReadsEveryByteAndAppendsNul) {
  // Every byte value, NUL and line ends included, over more than one
  // stdio buffer.
  std::string bytes;
  // Since 7 shares no factor with 256, every run of 256 values holds each byte once; for example,
  // i = 37 gives 259 % 256 = 3.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  // The empty file must still give a buffer of its own, holding just the NUL.
  for (const std::string &content : {std::string(), bytes}) {
    SCOPED_TRACE("size " + std::to_string(content.size()));
    WriteFile(Path("manifest"), content);
    char *buffer = GetManifestContents(Path("manifest").c_str());
    ASSERT_NE(buffer, nullptr);
    // The content holds NUL bytes, so it is compared by length and not as a C string.
    EXPECT_EQ(std::string(buffer, content.size()), content);
    EXPECT_EQ(buffer[content.size()], '\0');
    // The buffer belongs to the caller and is released with free.
    free(buffer);
  }
  EXPECT_EQ(LogText(), "");
}

TEST_F(ManifestTest, GetManifestContentsFailsOnAMissingFile) {
  EXPECT_EQ(GetManifestContents(Path("missing").c_str()), nullptr);
  EXPECT_EQ(LogText(),
            "GetManifestContents: error opening manifest file: " + Path("missing") + "\n");
}

TEST_F(ManifestTest, GetManifestContentsFailsOnADirectory) {
  // A directory opens and has a status, but cannot be read. It holds an
  // entry so that no file system reports it with size 0.
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  WriteFile(Path("dir/entry"), "x");
  // The open succeeds, so the message must be the read error and not the open error.
  EXPECT_EQ(GetManifestContents(Path("dir").c_str()), nullptr);
  EXPECT_EQ(LogText(), "GetManifestContents: error reading manifest file: " + Path("dir") + "\n");
}

// ---- BuildActionList ----

// The actions of a list, one text each: "add [target]" or
// "add-if [condition] [target]". Also checks that the links agree with the
// count and that every path points into the manifest text.
std::vector<std::string> Describe(const ActionList &list, const std::vector<char> &text) {
  // The range includes the buffer's terminating NUL, so a path cut at the very end still counts as
  // inside the text.
  auto inText = [&text](const char *p) {
    return p >= text.data() && p < text.data() + text.size();
  };
  std::vector<std::string> actions;
  const Action *previous = nullptr;
  // previous ends at the last action reached through next, which must equal list.last.
  for (const Action *action = list.first; action; action = action->next) {
    previous = action;
    EXPECT_EQ(action->progressCost, 1);
    const auto *add = dynamic_cast<const AddAction *>(action);
    if (!add) {
      ADD_FAILURE() << "not an add action";
      continue;
    }
    EXPECT_TRUE(inText(add->targetPath));
    std::string target = "[" + std::string(add->targetPath) + "]";
    // An add-if action passes the AddAction cast above as well, so this more specific cast is what
    // tells the two kinds apart.
    if (const auto *addIf = dynamic_cast<const AddIfAction *>(action)) {
      EXPECT_TRUE(inText(addIf->conditionPath));
      actions.push_back("add-if [" + std::string(addIf->conditionPath) + "] " + target);
    } else {
      actions.push_back("add " + target);
    }
  }
  // On an empty list both are null, so this also checks that list.last is null.
  EXPECT_EQ(list.last, previous);
  EXPECT_EQ(list.count, static_cast<int32_t>(actions.size()));
  return actions;
}

TEST_F(ManifestTest, BuildActionListFollowsTheManifestSyntax) {
  // A manifest text, the result code, the actions built (including those before an error) and the
  // full log.
  struct Case {
    const char *name;
    std::string text;
    int result;
    std::vector<std::string> actions;
    std::string log;
  } cases[] = {
      {"empty text", "", RESULT_OK, {}, ""},
      {"comments and every kind of line end",
       "# first\n#second\r\nadd \"a\"\r\n\r\n\nadd \"b\"\radd \"c\"\n#add \"d\"\n",
       RESULT_OK,
       {"add [a]", "add [b]", "add [c]"},
       ""},
      {"comments only", "#only\n# comments\r\n", RESULT_OK, {}, ""},
      {"a blank before '#' makes a keyword",
       "add \"a\"\n #x\n",
       RESULT_BAD_MANIFEST,
       {"add [a]"},
       "DoUpdate: unknown token: #x\n"},
      {"a tab before '#' makes a keyword",
       "\t#x",
       RESULT_BAD_MANIFEST,
       {},
       "DoUpdate: unknown token: #x\n"},
      {"blanks before the keyword", "  add \"a\"", RESULT_OK, {"add [a]"}, ""},
      {"a line of spaces",
       "add \"a\"\n   \nadd \"b\"\n",
       RESULT_BAD_MANIFEST,
       {"add [a]"},
       "DoUpdate: token not found in manifest\n"},
      {"a line of blanks and tabs",
       " \t \r\n",
       RESULT_BAD_MANIFEST,
       {},
       "DoUpdate: token not found in manifest\n"},

      {"type on the first line",
       "type \"partial\"\nadd \"a\"\n",
       RESULT_OK,
       {"add [a]"},
       "UPDATE TYPE partial\n"},
      {"type after comments",
       "# header\n#\ntype \"partial\"\r\nadd \"a\"",
       RESULT_OK,
       {"add [a]"},
       "UPDATE TYPE partial\n"},
      {"type value without quotes", "type partial\n", RESULT_OK, {}, "UPDATE TYPE partial\n"},
      {"type after a tab", "type\t\"partial\"", RESULT_OK, {}, "UPDATE TYPE partial\n"},
      {"type without a value", "type\n", RESULT_OK, {}, "UPDATE TYPE \n"},
      {"type after an instruction",
       "add \"a\"\ntype \"partial\"\n",
       RESULT_BAD_MANIFEST,
       {"add [a]"},
       "DoUpdate: unknown token: type\n"},
      {"a second type line",
       "type \"a\"\ntype \"b\"\n",
       RESULT_BAD_MANIFEST,
       {},
       "UPDATE TYPE a\nDoUpdate: unknown token: type\n"},
      {"type after add-cc",
       "add-cc \"x\"\ntype \"partial\"\n",
       RESULT_BAD_MANIFEST,
       {},
       "DoUpdate: unknown token: type\n"},

      {"add-cc is skipped", "add-cc \"x\"\nadd-cc \"y\"\n", RESULT_OK, {}, ""},
      {"remove-cc is unknown",
       "remove-cc \"x\"\n",
       RESULT_BAD_MANIFEST,
       {},
       "DoUpdate: unknown token: remove-cc\n"},
      {"keywords are case-sensitive",
       "ADD \"a\"",
       RESULT_BAD_MANIFEST,
       {},
       "DoUpdate: unknown token: ADD\n"},

      {"add arguments",
       "add \"a/b c\"\nadd d/e\nadd \"f\" ignored\n",
       RESULT_OK,
       {"add [a/b c]", "add [d/e]", "add [f]"},
       ""},
      // Only the first blank after the keyword separates it from the
      // arguments; further blanks belong to the path (and end it at the
      // opening quote).
      {"several blanks after the keyword",
       "add  d/e\nadd  \"f\"\nadd\t\t\"g\"\n",
       RESULT_OK,
       {"add [ d/e]", "add [ ]", "add [\t]"},
       ""},
      {"add without a path",
       "add\n",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: unable to determine path: \n"},
      {"add with empty quotes",
       "add \"\"\n",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: unable to determine path: \n"},
      {"add with an absolute path",
       "add \"/etc/x\"",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: path must be relative: /etc/x\n"},
      {"add with '..'",
       "add \"a/../b\"",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: paths must not contain '..': a/../b\n"},

      {"add-if",
       "add-if \"c/d\" \"t/u\"\nadd-if \"e\"\t\"f\"\n",
       RESULT_OK,
       {"add-if [c/d] [t/u]", "add-if [e] [f]"},
       ""},
      {"add-if without a second path", "add-if \"c\"\n", RESULT_BAD_MANIFEST, {}, ""},
      {"add-if with a separator but no second path",
       "add-if \"c\" \n",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: unable to determine path: \n"},
      // The second quoted path is taken as the separator.
      {"add-if without a separator",
       "add-if \"c\"\"t\"\n",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: unable to determine path: \n"},
      {"add-if with an absolute condition",
       "add-if \"/c\" \"t\"",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: path must be relative: /c\n"},
      {"add-if with '..' in the target",
       "add-if \"c\" \"x..y\"",
       RESULT_BAD_MANIFEST,
       {},
       "get_valid_path: paths must not contain '..': x..y\n"},

      {"an error keeps the actions before it",
       "add \"a\"\nadd-if \"c\" \"t\"\nadd \"/abs\"\nadd \"b\"\n",
       RESULT_BAD_MANIFEST,
       {"add [a]", "add-if [c] [t]"},
       "get_valid_path: path must be relative: /abs\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> text = Buffer(c.text);
    // A fresh context and list for each case keep actions and update type from one case out of the
    // next.
    RunContext context;
    ActionList list(&context);
    // BuildActionList cuts the case's own buffer in place; on an error it stops and keeps the
    // actions already linked, which Describe then lists.
    EXPECT_EQ(BuildActionList(text.data(), &list), c.result);
    EXPECT_EQ(Describe(list, text), c.actions);
    EXPECT_EQ(LogText(), c.log);
  }
}

}  // namespace
