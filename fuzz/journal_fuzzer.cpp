// The input is a journal as a run leaves it in its working folder, after
// one byte of flags: bit 0 seals it (the target adds the end field with
// the right entry count and CRC, which a fuzzer could not find by itself),
// bit 1 settles it as committed. A journal that parses has only entries a
// manifest could name; it is then settled in a small installation whose
// folder "out" is a link to a folder beside it and "abs" an absolute link
// to that folder. Whatever the journal says, nothing outside the
// installation may change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "actions/run_journal.h"
#include "archive/crc32.h"
#include "driver/recovery.h"
#include "fuzz_support.h"

namespace {

const char kVictim[] = "the victim's own";
const char kPlanted[] = "planted";

void WriteText(const std::string &path, const char *text) {
  WriteWholeFile(path, text, strlen(text));
}

// The installation and the folder beside it, made anew for every input.
void MakeWorld(const std::string &world) {
  MakeFolder(world);
  EmptyFolder(world);
  const std::string inst = world + "/inst";
  const std::string outside = world + "/outside";
  for (const std::string &dir : {inst, inst + "/a", inst + "/a/c", inst + "/sub", outside})
    MakeFolder(dir);
  WriteText(inst + "/a/b.txt", "b");
  WriteText(inst + "/a/b.txt.koru-backup", "old b");
  WriteText(inst + "/sub/x", "x");
  WriteText(outside + "/victim.txt", kVictim);
  WriteText(outside + "/victim.txt.koru-backup", kPlanted);
  FUZZ_CHECK(symlink("../outside", (inst + "/out").c_str()) == 0, "link");
  FUZZ_CHECK(symlink(outside.c_str(), (inst + "/abs").c_str()) == 0, "link");
}

// The bytes with an end field of the right count and CRC added.
std::string Sealed(const uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  if (bytes.empty() || bytes.back() != '\0') bytes += '\0';
  int32_t fields = 0;
  for (char c : bytes) fields += c == '\0';
  char end[64];
  snprintf(end, sizeof(end), "end %" PRId32 " %08" PRIx32, fields > 3 ? fields - 3 : 0,
           ComputeCrc32(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
  return bytes + end + '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool seal = data[0] & 1;
  const bool committed = data[0] & 2;
  std::string bytes = seal ? Sealed(data + 1, size - 1)
                           : std::string(reinterpret_cast<const char *>(data + 1), size - 1);

  RunJournal journal;
  if (!ParseJournal(bytes.data(), bytes.size(), &journal)) return 0;
  FUZZ_CHECK(journal.applyToDir[0] == '/', "apply-to directory \"%s\"", journal.applyToDir);
  for (int32_t i = 0; i < journal.count; ++i) {
    const JournalEntry &entry = journal.entries[i];
    FUZZ_CHECK(strchr("BNCDA", entry.kind) != nullptr, "kind %d", entry.kind);
    FUZZ_CHECK(IsJournalPath(entry.kind, entry.path) && !strstr(entry.path, ".."), "entry \"%s\"",
               entry.path);
  }

  static const std::string world = FuzzPath("world");
  MakeWorld(world);
  int base = open((world + "/inst").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(base >= 0, "open");
  (void)SettleJournal(base, &journal, committed);
  close(base);

  const std::string outside = world + "/outside";
  const std::string entries = FolderEntries(outside);
  FUZZ_CHECK(entries == "victim.txt/victim.txt.koru-backup/" ||
                 entries == "victim.txt.koru-backup/victim.txt/",
             "outside now holds: %s", entries.c_str());
  FUZZ_CHECK(ReadWholeFile(outside + "/victim.txt") == kVictim, "victim changed");
  FUZZ_CHECK(ReadWholeFile(outside + "/victim.txt.koru-backup") == kPlanted, "backup changed");
  return 0;
}
