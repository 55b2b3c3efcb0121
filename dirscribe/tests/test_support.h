// Helpers of the tests of dirscribe: the shared test support (temporary
// directory, files, programs and code run in child processes, also as the
// unprivileged user) and, on top of it, running the built dirscribe (or
// xmllint) in a UTF-8 locale and the expected documents.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/files.h"
#include "testsupport/program_runner.h"
#include "testsupport/temp_dir_fixture.h"

// A fixture that gives each test an empty directory of its own (mode
// 0777, so that code run as the unprivileged user can use it too),
// removed afterwards.
class TempDirTest : public TempDirFixture {
 protected:
  TempDirTest() : TempDirFixture("dirscribe-test") {}
};

// Runs program as RunProgram does, but in the UTF-8 locale that the
// documents expected by the tests declare, whatever the caller's is; the
// launch's environment may set another.
Outcome RunInUtf8(const std::string &program, const std::vector<std::string> &args,
                  Launch launch = Launch());

// Runs the built dirscribe program.
Outcome RunDirscribe(const std::vector<std::string> &args, const Launch &launch = {});

// The banner that every run of dirscribe writes first to standard error.
std::string Banner();

// The lines of text without their newlines.
std::vector<std::string> Lines(const std::string &text);

// The head that every document starts with, for the given character set.
std::string DocumentHead(const std::string &codeset = "UTF-8");
// A whole document: the head, then the lines (each given without its
// newline), then the end tag.
std::string Document(const std::vector<std::string> &lines, const std::string &codeset = "UTF-8");

// The element lines of a document (those between the root tags that are
// "file" or "folder" elements), sorted, since a directory is listed in
// the order its stream returns the entries.
std::vector<std::string> SortedEntries(const std::string &document);

// Path of xmllint, or empty when it is not installed.
std::string XmllintPath();

// Skips the current test when xmllint, the XML parser that checks the
// documents, is not installed.
#define SKIP_UNLESS_XMLLINT()                                                              \
  do {                                                                                     \
    if (XmllintPath().empty()) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed"; \
  } while (0)
