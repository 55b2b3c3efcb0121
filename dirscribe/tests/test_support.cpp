/*
 * Helpers that run the program under test in a UTF-8 locale, and that build or pick apart the
 * folder-listing documents the tests expect. RunDirscribe goes through RunInUtf8 to RunProgram.
 * Banner takes its text from a help run. Document wraps the given lines between DocumentHead and
 * the closing tag, and SortedEntries pulls out the file and folder lines for comparisons that do
 * not depend on order.
 */
#include "test_support.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

Outcome RunInUtf8(const std::string &program, const std::vector<std::string> &args, Launch launch) {
  // The locale goes first in the caller's list. The launch is taken by value, so the caller's copy
  // is left unchanged.
  launch.environment.insert(launch.environment.begin(), "LC_ALL=C.UTF-8");
  return RunProgram(program, args, launch);
}

Outcome RunDirscribe(const std::vector<std::string> &args, const Launch &launch) {
  return RunInUtf8(DIRSCRIBE_PROGRAM, args, launch);
}

std::string Banner() {
  // Help is the one run that lists nothing; its banner ends where the
  // usage text begins.
  std::string help = RunDirscribe({"-h"}).err;
  // For "banner\n\nUsage: …" this keeps "banner\n". Without the marker, find gives npos and the
  // whole help text is kept.
  return help.substr(0, help.find("\nUsage: "));
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string DocumentHead(const std::string &codeset) {
  return "<?xml version=\"1.0\" encoding=\"" + codeset +
         "\"?>\n"
         "<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
         "<folder-listing version=\"1.0\">\n";
}

std::string Document(const std::vector<std::string> &lines, const std::string &codeset) {
  std::string document = DocumentHead(codeset);
  for (const std::string &line : lines) document += line + "\n";
  return document + "</folder-listing>\n";
}

std::vector<std::string> SortedEntries(const std::string &document) {
  std::vector<std::string> entries;
  for (const std::string &line : Lines(document))
    if (line.rfind("  <file ", 0) == 0 || line.rfind("  <folder ", 0) == 0) entries.push_back(line);
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string XmllintPath() {
  for (const char *candidate : {"/usr/bin/xmllint", "/usr/local/bin/xmllint", "/bin/xmllint"})
    if (access(candidate, X_OK) == 0) return candidate;
  // An empty result means no xmllint was found in the usual places.
  return "";
}
