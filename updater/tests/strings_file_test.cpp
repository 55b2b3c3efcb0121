/*
 * Tests the INI reader behind LoadWindowStrings and LoadIniKeys: each test writes a file into the
 * fixture's temporary folder, loads it and compares the result code and every filled slot. The
 * table test runs one whole file per case through a single loop, so each rule the reader keeps is
 * pinned down by a short text and what the window would get from it. The later tests cover a file
 * that cannot be read and the general reader that takes any key list and section.
 */
#include "progress/strings_file.h"

#include <cstring>
#include <string>

#include "base/result_codes.h"
#include "test_support.h"

namespace {

using StringsFileTest = TempDirTest;

// Each case is a whole strings file and what the window would get from it.
TEST_F(StringsFileTest, ReadsTitleAndInfoFromTheStringsSection) {
  // Longer than a stored value can hold, so the case expects only its first 599 bytes to come back
  // as the title.
  const std::string long700(700, 'v');
  // The title and info are checked even when the result is RESULT_INI_KEYS_MISSING. For example,
  // two Title lines and no Info give "B" and "", so the fields show what was stored before the
  // missing key was noticed.
  struct Case {
    const char *what;
    std::string text;
    int result;
    std::string title, info;
  } cases[] = {
      {"plain", "[Strings]\nTitle=A\nInfo=B\n", RESULT_OK, "A", "B"},
      {"CR LF and CR line ends", "[Strings]\r\nTitle=A\r\rInfo=B\r\n", RESULT_OK, "A", "B"},
      {"no final line end, blank lines, comments",
       "# comment\n;another\n\n[Strings]\n\n#Title=X\nTitle=A\nInfo=B", RESULT_OK, "A", "B"},
      {"other sections around it",
       "[Other]\nTitle=X\n[Strings]\nTitle=A\n[More]\nInfo=Y\n"
       "[Strings]\nInfo=B\n",
       RESULT_OK, "A", "B"},
      {"leading blanks before header and keys", "  \t[Strings]  \n \tTitle=A\n  Info=B\n",
       RESULT_OK, "A", "B"},
      {"header without its closing bracket", "[Strings\nTitle=A\nInfo=B\n", RESULT_OK, "A", "B"},
      {"value keeps '=', blanks and quotes", "[Strings]\nTitle= A = B \nInfo=\"x\"\n", RESULT_OK,
       " A = B ", "\"x\""},
      {"empty value counts as stored", "[Strings]\nTitle=\nInfo=B\n", RESULT_OK, "", "B"},
      {"value cut to 599 bytes", "[Strings]\nTitle=" + long700 + "\nInfo=B\n", RESULT_OK,
       long700.substr(0, 599), "B"},
      {"UTF-8 passes through", "[Strings]\nTitle=Aktualisierung \xe2\x80\x94 \xc3\xbc\nInfo=B\n",
       RESULT_OK, "Aktualisierung \xe2\x80\x94 \xc3\xbc", "B"},
      {"a repeated key keeps its last value and counts once",
       "[Strings]\nTitle=first\nTitle=second\nInfo=B\n", RESULT_OK, "second", "B"},
      {"a repeated key does not stand in for a missing one", "[Strings]\nTitle=A\nTitle=B\n",
       RESULT_INI_KEYS_MISSING, "B", ""},
      {"section name in other letter case", "[strings]\nTitle=A\nInfo=B\n", RESULT_INI_KEYS_MISSING,
       "", ""},
      {"keys before any header", "Title=A\nInfo=B\n[Strings]\n", RESULT_INI_KEYS_MISSING, "", ""},
      {"note after the closing bracket", "[Strings] ; note\nTitle=A\nInfo=B\n",
       RESULT_INI_KEYS_MISSING, "", ""},
      {"...unless a valid header follows",
       "[Strings] ; note\nTitle=X\n[Strings]\nTitle=A\nInfo=B\n", RESULT_OK, "A", "B"},
      {"empty section name", "[]\nTitle=A\nInfo=B\n", RESULT_INI_KEYS_MISSING, "", ""},
      {"blank before '=' belongs to the key", "[Strings]\nTitle =A\nInfo=B\n",
       RESULT_INI_KEYS_MISSING, "", "B"},
      {"key case matters", "[Strings]\ntitle=A\nInfo=B\n", RESULT_INI_KEYS_MISSING, "", "B"},
      {"blank then '#' is a key line, not a comment", "[Strings]\n #Title=A\nTitle=T\nInfo=B\n",
       RESULT_OK, "T", "B"},
      {"line starting with '=' and line without '='", "[Strings]\n=A\nTitle\nInfo=B\n",
       RESULT_INI_KEYS_MISSING, "", "B"},
      {"only blanks and line ends", " \t\r\n\n", RESULT_INI_KEYS_MISSING, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("updater.ini"), c.text);
    WindowStrings strings;
    // Filling the struct with 'x' first means an expected "" passes only if the loader itself
    // wrote that field, including the field of a key it never found.
    memset(&strings, 'x', sizeof(strings));
    EXPECT_EQ(LoadWindowStrings(Path("updater.ini").c_str(), &strings), c.result);
    EXPECT_EQ(std::string(strings.title), c.title);
    EXPECT_EQ(std::string(strings.info), c.info);
  }
}

// A missing file and a zero-byte file both give RESULT_READ_FAILED, while a file of only blanks
// and line ends gives RESULT_INI_KEYS_MISSING in the table above.
TEST_F(StringsFileTest, MissingOrEmptyFileCannotBeRead) {
  WindowStrings strings;
  EXPECT_EQ(LoadWindowStrings(Path("missing.ini").c_str(), &strings), RESULT_READ_FAILED);
  WriteFile(Path("empty.ini"), "");
  EXPECT_EQ(LoadWindowStrings(Path("empty.ini").c_str(), &strings), RESULT_READ_FAILED);
}

// The general reader: any keys, any section, slots in key-list order.
TEST_F(StringsFileTest, LoadIniKeysFillsSlotsOfTheNamedSection) {
  // One appears in two sections, and the keys of [Mine] stand in a different order from the key
  // list, so the slots must be matched by name and section.
  WriteFile(Path("any.ini"), "[Strings]\nOne=s1\n[Mine]\nThree=3\nOne=1\nTwo=2\n");
  char slots[3][kIniValueSize];
  // The key list is a run of NUL-ended names with a count of 3; each value lands in the slot of
  // its key's position in the list, so Three goes to slots[2] although it comes first in the file.
  EXPECT_EQ(LoadIniKeys(Path("any.ini").c_str(), "One\0Two\0Three\0", 3, slots, "Mine"), RESULT_OK);
  EXPECT_STREQ(slots[0], "1");
  EXPECT_STREQ(slots[1], "2");
  EXPECT_STREQ(slots[2], "3");
  // With no section given, the keys are read from [Strings], where One is "s1". Two is missing
  // there, and its slot is emptied rather than keeping "2" from the call before.
  EXPECT_EQ(LoadIniKeys(Path("any.ini").c_str(), "One\0Two\0", 2, slots, nullptr),
            RESULT_INI_KEYS_MISSING);
  EXPECT_STREQ(slots[0], "s1");
  EXPECT_STREQ(slots[1], "");
}

}  // namespace
