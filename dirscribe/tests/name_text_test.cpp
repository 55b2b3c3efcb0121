// Names in the document: markup characters escaped, tab, line feed and
// carriage return kept through the parser, and names that no document in
// the declared character set can hold left out, so that the document
// stays well-formed for every other entry. Checked with a real XML
// parser.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

class DirscribeNames : public TempDirTest {
 protected:
  // Lists dir in the locale and returns the outcome; the document is also
  // kept in "document.xml" for the parser.
  Outcome ListIn(const std::string &locale) {
    Launch launch;
    launch.environment = {"LC_ALL=" + locale};
    Outcome run = RunDirscribe({Path("d")}, launch);
    WriteFile(Path("document.xml"), run.out);
    return run;
  }

  // Runs xmllint on the kept document with the arguments before it.
  Outcome Parse(std::vector<std::string> args) {
    args.push_back(Path("document.xml"));
    return RunInUtf8(XmllintPath(), args);
  }
};

struct Name {
  std::string bytes;    // the name on disk
  std::string escaped;  // its attribute text, or empty when left out
};

// Names that any character set holds.
const std::vector<Name> kPortableNames = {
    {"a&b", "a&amp;b"},
    {"<tag>", "&lt;tag&gt;"},
    {"say \"hi\"", "say &quot;hi&quot;"},
    {"it's", "it's"},
    {"tab\tx", "tab&#9;x"},
    {"line\nfeed", "line&#10;feed"},
    {"carriage\rreturn", "carriage&#13;return"},
    {"&#38;", "&amp;#38;"},
    {"del\x7f", "del\x7f"},
    {"bell\x07", ""},
    {"escape\x1b[0m", ""},
    {"vertical\x0btab", ""},
};

// Names beyond ASCII: valid in UTF-8 or not, or not characters of XML.
const std::vector<Name> kWiderNames = {
    {"caf\xc3\xa9", "caf\xc3\xa9"},
    {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
    {"emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
    {"latin1-caf\xe9", ""},
    {"stray\xff", ""},
    {"cut\xc3", ""},
    {"overlong\xc0\xaf", ""},
    {"surrogate\xed\xa0\x80", ""},
    {"nonchar\xef\xbf\xbe", ""},
};

void MakeEntries(const std::string &dir, const std::vector<Name> &names) {
  for (const Name &name : names) WriteFile(dir + "/" + name.bytes, "");
}

// The element lines of the names that the document can hold; the wider
// names only when the character set is UTF-8.
std::vector<std::string> ExpectedEntries(bool widerKept) {
  std::vector<std::string> lines;
  for (const Name &name : kPortableNames)
    if (!name.escaped.empty())
      lines.push_back("  <file name=\"" + name.escaped + "\" size=\"0\" />");
  for (const Name &name : kWiderNames)
    if (widerKept && !name.escaped.empty())
      lines.push_back("  <file name=\"" + name.escaped + "\" size=\"0\" />");
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(DirscribeNames, DocumentStaysWellFormedForEveryName) {
  SKIP_UNLESS_XMLLINT();
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  MakeEntries(Path("d"), kPortableNames);
  MakeEntries(Path("d"), kWiderNames);
  struct Case {
    const char *locale;
    const char *codeset;
    bool widerKept;  // whether valid UTF-8 names can be written
  };
  const Case cases[] = {{"C.UTF-8", "UTF-8", true}, {"C", "ANSI_X3.4-1968", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.locale);
    Outcome run = ListIn(c.locale);
    EXPECT_EQ(run.status, 0);
    if (run.out.rfind(DocumentHead(c.codeset), 0) != 0) {
      ADD_FAILURE() << "the locale " << c.locale << " is not available here:\n" << run.out;
      continue;
    }
    EXPECT_EQ(SortedEntries(run.out), ExpectedEntries(c.widerKept));
    Outcome parsed = Parse({"--noout"});
    EXPECT_EQ(parsed.status, 0) << parsed.err << run.out;
    EXPECT_EQ(parsed.err, "");
  }
}

// The parser gives back exactly the names on disk, white space included.
TEST_F(DirscribeNames, ParserReadsBackTheNamesOnDisk) {
  SKIP_UNLESS_XMLLINT();
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  MakeEntries(Path("d"), kPortableNames);
  MakeEntries(Path("d"), kWiderNames);
  ListIn("C.UTF-8");
  std::vector<std::string> listed;
  for (const std::vector<Name> *names : {&kPortableNames, &kWiderNames})
    for (const Name &name : *names)
      if (!name.escaped.empty()) listed.push_back(name.bytes);
  // Each name is read back by its position among the elements, so that
  // the query itself never has to quote a name.
  Outcome count = Parse({"--xpath", "count(/folder-listing/file)"});
  ASSERT_EQ(count.status, 0) << count.err;
  ASSERT_EQ(count.out, std::to_string(listed.size()) + "\n");
  std::vector<std::string> parsed;
  for (size_t i = 1; i <= listed.size(); ++i) {
    Outcome value =
        Parse({"--xpath", "string(/folder-listing/file[" + std::to_string(i) + "]/@name)"});
    ASSERT_EQ(value.status, 0) << value.err;
    // xmllint ends what it prints with a newline of its own.
    ASSERT_FALSE(value.out.empty());
    parsed.push_back(value.out.substr(0, value.out.size() - 1));
  }
  std::sort(listed.begin(), listed.end());
  std::sort(parsed.begin(), parsed.end());
  EXPECT_EQ(parsed, listed);
}

}  // namespace
