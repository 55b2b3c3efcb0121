// The input is a name, as a folder may hold it or as a path is given to
// the listing routine. In the C locale and in a UTF-8 locale:
//  - written as attribute text, the name must come back unchanged when the
//    references are resolved, with no "<", "&" or '"' left bare;
//  - a name that the document can hold must be valid in the locale's
//    character set;
//  - a folder that holds a file of that name is listed with exactly one
//    entry when the name is representable and none otherwise;
//  - as a path, its container path is a leading part of it, "." or "/".
#include <errno.h>
#include <locale.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dirscribe.h"
#include "fuzz_support.h"
#include "path_rules.h"
#include "xml_text.h"

namespace {

// Resolves the references that write_attribute_text uses; false when the
// text holds a bare "<", ">", '"' or an "&" that starts no such reference.
bool Unescape(const std::string &text, std::string *plain) {
  static const struct {
    const char *reference;
    char character;
  } kReferences[] = {{"&amp;", '&'}, {"&lt;", '<'},   {"&gt;", '>'},  {"&quot;", '"'},
                     {"&#9;", '\t'}, {"&#10;", '\n'}, {"&#13;", '\r'}};
  for (size_t at = 0; at < text.size();) {
    char c = text[at];
    if (c == '<' || c == '>' || c == '"' || c == '\t' || c == '\n' || c == '\r') return false;
    if (c != '&') {
      *plain += c;
      ++at;
      continue;
    }
    bool known = false;
    for (const auto &r : kReferences) {
      if (text.compare(at, strlen(r.reference), r.reference) == 0) {
        *plain += r.character;
        at += strlen(r.reference);
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

// Whether the name is a valid UTF-8 text of XML characters.
bool IsXmlUtf8(const std::string &name) {
  for (size_t at = 0; at < name.size();) {
    unsigned char lead = (unsigned char)name[at];
    uint32_t c;
    size_t length;
    if (lead < 0x80) {
      c = lead;
      length = 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      c = lead & 0x1f;
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      c = lead & 0x0f;
      length = 3;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      c = lead & 0x07;
      length = 4;
    } else {
      return false;
    }
    if (at + length > name.size()) return false;
    for (size_t i = 1; i < length; ++i) {
      unsigned char next = (unsigned char)name[at + i];
      if ((next & 0xc0) != 0x80) return false;
      c = c << 6 | (next & 0x3f);
    }
    // Overlong forms, surrogates and code points beyond the last plane.
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) return false;
    bool xmlChar = c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) ||
                   (c >= 0xe000 && c <= 0xfffd) || c >= 0x10000;
    if (!xmlChar) return false;
    at += length;
  }
  return true;
}

size_t Count(const std::string &text, const char *what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// exact is the name on the heap at its exact size, so that a read past
// its terminator is caught.
void CheckName(const char *exact, bool utf8, const std::string &folder) {
  std::string name = exact;
  bool representable = text_is_representable(exact);
  if (utf8)
    FUZZ_CHECK(representable == IsXmlUtf8(name), "representable %d in UTF-8", representable);
  else
    for (unsigned char c : name)
      FUZZ_CHECK(!representable || (c < 0x80), "byte 0x%02x representable in ASCII", c);

  Capture attribute;
  FILE *out = OpenCaptureStream(&attribute);
  write_attribute_text(out, exact);
  fclose(out);
  std::string plain;
  FUZZ_CHECK(Unescape(attribute.kept, &plain) && plain == name,
             "the attribute text does not give the name back");

  // Names a folder can hold: no "/", not "." or "..", at most 255 bytes.
  if (name.empty() || name.size() > 255 || name.find('/') != std::string::npos || name == "." ||
      name == "..")
    return;
  std::string file = folder + "/" + name;
  WriteWholeFile(file, "x", 1);
  Capture listing;
  out = OpenCaptureStream(&listing);
  int rv = dirscribe(out, folder.c_str(), LIST_HIDDEN | LIST_PARENT | LIST_PERMS);
  fclose(out);
  remove(file.c_str());
  FUZZ_CHECK(rv == 0, "listing the folder gave %d", rv);
  FUZZ_CHECK(Count(listing.kept, "<file ") == (representable ? 1u : 0u),
             "%zu entries for a name that is %srepresentable", Count(listing.kept, "<file "),
             representable ? "" : "not ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string folder = FuzzPath("listed");
  MakeFolder(folder);
  // Names end at their first NUL, as everywhere a name is a C string.
  size_t length = strnlen((const char *)data, size);
  std::unique_ptr<char[]> exact(new char[length + 1]);
  memcpy(exact.get(), data, length);
  exact[length] = '\0';
  std::string name = exact.get();

  FUZZ_CHECK(setlocale(LC_ALL, "C"), "no C locale");
  CheckName(exact.get(), false, folder);
  FUZZ_CHECK(setlocale(LC_ALL, "C.UTF-8"), "no C.UTF-8 locale");
  CheckName(exact.get(), true, folder);
  setlocale(LC_ALL, "C");

  path_is_refused(exact.get());
  char *container = container_path(exact.get());
  FUZZ_CHECK(container, "no container path");
  std::string parent = container;
  free(container);
  FUZZ_CHECK(parent == "." || parent == "/" ||
                 (parent.size() < name.size() && name.compare(0, parent.size(), parent) == 0 &&
                  name[parent.size()] == '/'),
             "container path \"%s\"", parent.c_str());
  return 0;
}
