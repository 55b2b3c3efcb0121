// Writes the seed corpora of the fuzz targets: valid inputs of every
// format, and a few of the malformed ones the readers must refuse, one
// folder per target below the folder given.
//
// Usage: make_seeds <corpus folder>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "actions/previous_version.h"
#include "actions/run_journal.h"
#include "archive/archive_maintenance.h"
#include "archive/archive_signing.h"
#include "archive/product_info.h"
#include "archive_builder.h"
#include "fuzz_support.h"
#include "patch_builder.h"

namespace {

std::string corpus;
bool failed = false;

// Writes one seed of the target, numbered in the order they are made.
void Seed(const std::string &target, const std::string &bytes) {
  static std::string lastTarget;
  static int number;
  if (target != lastTarget) {
    lastTarget = target;
    number = 0;
    if (mkdir((corpus + "/" + target).c_str(), 0755) != 0 && errno != EEXIST) failed = true;
  }
  char name[32];
  snprintf(name, sizeof(name), "/seed-%02d", ++number);
  if (!WriteBytes(corpus + "/" + target + name, bytes)) failed = true;
}

// Texts with NUL bytes in them, given as pieces.
std::string Joined(const std::vector<std::string> &pieces) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) text += (i ? std::string(1, '\0') : "") + pieces[i];
  return text;
}

// An archive as the archive library writes it, with product information.
std::string CreatedArchive() {
  std::string folder = FuzzPath("created");
  MakeFolder(folder);
  MakeFolder(folder + "/bin");
  WriteBytes(folder + "/updatev2.manifest", Bzip2("add \"bin/app\"\n"));
  WriteBytes(folder + "/bin/app", Bzip2("#!/bin/sh\necho 2.1\n"));
  int previous = EnterFolder(folder);
  const char *files[] = {"updatev2.manifest", "bin/app"};
  ProductInfo info = {const_cast<char *>("app"), const_cast<char *>("2.1")};
  if (CreateArchive("update.qar", 2, files, &info) != 0) failed = true;
  LeaveFolder(previous);
  return ReadWholeFile(folder + "/update.qar");
}

// The archive signed with the key of the fuzz targets.
std::string Signed(const std::string &archive) {
  SecretKey key;
  unsigned char publicKey[kPublicKeySize];
  std::string path = FuzzPath("signed.qar");
  const char *why = "";
  if (sodium_init() < 0 || crypto_sign_seed_keypair(publicKey, key.bytes, kFuzzSigningSeed) != 0 ||
      !WriteBytes(path, archive) || !SignArchive(path.c_str(), &key, 1, &why)) {
    fprintf(stderr, "make_seeds: cannot sign an archive: %s\n", why);
    failed = true;
  }
  return ReadWholeFile(path);
}

void ArchiveIndexSeeds() {
  std::vector<StoredItem> items = {Item("updatev2.manifest", "add \"bin/app\"\n"),
                                   Item("bin/app", "#!/bin/sh\n", 0755),
                                   Item("share/data.txt", "data\n")};
  Seed("archive_index", BuildArchive(items));
  Seed("archive_index", BuildArchive(items, true));
  Seed("archive_index", CreatedArchive());
  Seed("archive_index", Signed(CreatedArchive()));
  // A signature of an unknown algorithm, then one of ours.
  Seed("archive_index", Signed(BuildArchive(items, true)));
  std::string data = "0123456789";
  // Duplicate names, an empty name before another entry, a name that ends
  // with the index, items that run past the file, names that climb.
  Seed("archive_index",
       ArchiveWithIndex(data, IndexEntry(8, 4, 0644, "a") + IndexEntry(12, 6, 0644, "a") +
                                  IndexEntry(8, 1, 0644, "") + IndexEntry(8, 2, 0600, "A") +
                                  IndexEntry(9, 3, 0644, "tail", false)));
  Seed("archive_index",
       ArchiveWithIndex(
           data, IndexEntry(8, 1000, 0777, "d/e/f") + IndexEntry(0x7ffffff0, 100, 0644, "far") +
                     IndexEntry(8, 2, 0644, "../up") + IndexEntry(8, 2, 0644, "/root") +
                     IndexEntry(8, 2, 04755, "x/../y")));
  Seed("archive_index", ArchiveWithIndex(data, IndexEntry(8, 1, 0644, "")));
}

void ItemExtractionSeeds() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string stream = Bzip2(text);
  Seed("item_extraction", Bzip2(""));
  Seed("item_extraction", Bzip2("hello\n"));
  Seed("item_extraction", stream);
  Seed("item_extraction", Bzip2(std::string(100000, 'a')));
  Seed("item_extraction", stream + "trailing bytes");
  Seed("item_extraction", stream.substr(0, stream.size() / 2));
  Seed("item_extraction", "BZh9 not really");
}

// A patch input: the patch's length, the patch, then the source.
std::string PatchInput(const std::string &patch, const std::string &source) {
  return BigEndian32((uint32_t)patch.size()) + patch + source;
}

void PatchSeeds() {
  std::string old = "The quick brown fox jumps over the lazy dog.\n";
  std::string changed = "The quick red fox leaps over the lazy dogs, twice.\n";
  Seed("patch", PatchInput(MakePatch(old, changed, 8), old));
  Seed("patch", PatchInput(MakePatch(old, old + old, 16), old));
  Seed("patch", PatchInput(MakePatch("", "all new\n"), ""));
  Seed("patch", PatchInput(PatchFile(0, 0, 0, "", "", ""), ""));
  // Extra bytes only; x to the very end; a move back to 0; diff bytes that
  // wrap.
  std::string source = "\xff\x01\x02\x03";
  Seed("patch", PatchInput(PatchFile(4, 0, 3, ControlBlock({{0, 3, 0}}), "", "abc"), source));
  Seed("patch", PatchInput(PatchFile(4, 0, 8, ControlBlock({{4, 0, -4}, {4, 0, 0}}),
                                     std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8), ""),
                           source));
  Seed("patch", PatchInput(PatchFile(4, 0, 1, ControlBlock({{1, 0, -2}}), "x", ""), source));
  Seed("patch", PatchInput(PatchFile(4, 0, 0, "short", "", ""), source));
  Seed("patch", PatchInput(PatchFile(4, 0, 0, "", "", "", "QBDIFF09"), source));
}

void ManifestSeeds() {
  std::string manifest =
      "type \"complete\"\n"
      "# a comment\n"
      "add \"bin/app\"\n"
      "add-if \"bin\" \"bin/tool\"\n"
      "patch \"lib/core.patch\" \"lib/core\"\n"
      "patch-if \"lib\" \"lib/x.patch\" \"lib/x\"\n"
      "remove \"old/file\"\n"
      "rmdir \"old/\"\n"
      "rmrfdir \"tree/\"\n"
      "add-cc \"skipped\"\n";
  std::string precomplete =
      "remove \"bin/old\"\n"
      "rmdir \"bin/\"\n"
      "remove-cc \"skipped\"\n";
  Seed("manifest", Joined({manifest, precomplete}));
  Seed("manifest", manifest);
  Seed("manifest", Joined({"# partial\r\ntype \"partial\"\r\n\r\nadd \"a\"\r\nrmrfdir \"odd/\"\r\n",
                           "# nothing\n"}));
  Seed("manifest", Joined({"type complete\nremove \"x\"\n", "remove \"/abs\"\n"}));
  Seed("manifest", "add \"../up\"\nrmdir \"no-slash\"\n");
  Seed("manifest", "add \"a\"\n   \nremove-cc \"b\"\n");
  Seed("manifest", "rmrfdir \"./\"\ntype \"complete\"\n");
}

void StringsFileSeeds() {
  Seed("strings_file", "[Strings]\nTitle=Software Update\nInfo=Please wait while we update.\n");
  Seed("strings_file",
       "; note\r\n# note\r\n\t[Strings] \t\r\nTitle=A=B\r\nInfo= spaced\r\n[Other Section]\r\n"
       "a b=1\r\n  #note=2\r\n");
  Seed("strings_file", "[Strings\nTitle =no\nInfo=" + std::string(700, 'i') + "\n");
  Seed("strings_file", "Title=outside\n[strings]\nTitle=case\n[Strings] ; note\nInfo=x\n");
  Seed("strings_file", "[Strings]\nTitle=\nTitle=twice\n");
}

void LaunchguardConfigSeeds() {
  Seed("launchguard_config", "allowed_users=console\n");
  Seed("launchguard_config", "# comment\nAllowed_Users = Console   # note\n");
  Seed("launchguard_config", "allowed_users = anybody\n# allowed_users = rootonly\n");
  Seed("launchguard_config", "allowed_users = any body\nallowed_users\n");
  Seed("launchguard_config", "allowed_users=rootonly\n" + std::string(1500, 'k') + "=anybody\n");
}

void PadsetSetupSeeds() {
  Seed("padset_setup",
       "\"sensor\":0[SGRBG10 2592x1944 (8,8)/2576x1936 @1/30], \"ccdc\":1[SGRBG10 640x480]");
  Seed("padset_setup", "1:0 [ SGRBG8 640x480 ( 0,0)/640x480 @ 1 / 15 ]");
  Seed("padset_setup", "\"ccdc\":0[SGRBG10 1024x768 (4,4)/800x600],\"preview\":1[YUYV 640x480]");
  Seed("padset_setup", "\"dead\":0[YUYV 640x480]");
  Seed("padset_setup", "\"plain\":1[]");
  Seed("padset_setup", "\"ccdc\":2[Y1 x480],\"resizer\":0[@1/30] ,");
  Seed("padset_setup", "\"sensor\":0[(1,2)/3x4 SGRBG10 640x480]\n");
  Seed("padset_setup", Joined({"\"sensor\":0[SGRBG10 640x480 @1/30],\"ccdc\":1[SGRBG10 640x480]",
                               std::string("\x01\x00\x01\x02", 4)}));
  Seed("padset_setup", Joined({"\"ccdc\":1[YUYV 320x240]", std::string("\x02\x00\x00\x00", 4)}));
}

void DirscribeNamesSeeds() {
  const char *names[] = {"file.txt",
                         "a&b<c>\"d\"'e'",
                         "tab\there\nline\r",
                         ".hidden",
                         "caf\xc3\xa9",
                         "\xf0\x9f\x98\x80",
                         "\xed\xa0\x80",
                         "\xff\xfe",
                         "\x01\x1f",
                         "../x",
                         "a/b/./",
                         "/name",
                         "dir/..",
                         "/.."};
  for (const char *name : names) Seed("dirscribe_names", name);
}

void VersionCompareSeeds() {
  Seed("version_compare", Joined({"1.0", "1.0b1", "2.*"}));
  Seed("version_compare", Joined({"1+", "2pre", "1.0pre1"}));
  Seed("version_compare", Joined({"1.0a2", "1.0b1", "1.0"}));
  Seed("version_compare", Joined({"99999999999", "2147483647", "*"}));
  Seed("version_compare", Joined({" 1.-2", "1.0.0", "1"}));
  Seed("version_compare", Joined({"1.0b2-tail", "1.0b2", "1.0b2+"}));
}

}  // namespace

// The archive that the journal and store seeds name.
ArchiveIdentity SeedArchive() {
  ArchiveIdentity archive = {123456, {0}};
  for (size_t i = 0; i < sizeof(archive.digest); ++i) archive.digest[i] = (unsigned char)(i * 37);
  return archive;
}

// The bytes of the file of that name that write (the run's own writer)
// puts into a new folder of the fuzz targets' own.
std::string WrittenInFolder(const char *folderName, const char *name,
                            const std::function<int(int dir)> &write) {
  std::string folder = FuzzPath(folderName);
  MakeFolder(folder);
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0 || write(dir) != 0) failed = true;
  if (dir >= 0) close(dir);
  return ReadWholeFile(folder + "/" + name);
}

// The bytes of a journal as a run writes it: the run's own serializer,
// into a working folder, for the entries given.
std::string WrittenJournal(const std::vector<std::pair<char, const char *>> &entries) {
  RunJournal journal;
  snprintf(journal.applyToDir, sizeof(journal.applyToDir), "/opt/app");
  journal.archive = SeedArchive();
  for (const auto &entry : entries) JournalNote(&journal, entry.first, entry.second);
  return WrittenInFolder("journal", kJournalName,
                         [&journal](int dir) { return WriteJournal(dir, &journal); });
}

// The seeds of the journal target: a flag byte (1: the target seals the
// journal, 2: settled as committed), then the journal.
void JournalSeeds() {
  const std::string run = WrittenJournal({{kJournalBackup, "a/b.txt"},
                                          {kJournalNewDir, "a/new"},
                                          {kJournalNewFile, "a/new/file"},
                                          {kJournalNewFile, "sub/y"},
                                          {kJournalRemoveDir, "a/c"},
                                          {kJournalMadeAhead, "updating/12.new"}});
  Seed("journal", std::string(1, '\0') + run);
  Seed("journal", std::string(1, '\2') + run);
  // Without their end fields, for the target to seal.
  const std::string open = run.substr(0, run.rfind("end "));
  Seed("journal", std::string(1, '\1') + open);
  Seed("journal", std::string(1, '\3') + open);
  // Entries that a journal must never be acted on for.
  const std::string head = open.substr(0, open.find('B'));
  Seed("journal", std::string(1, '\1') + head +
                      Joined({"N../outside/victim.txt", "Bout/victim.txt", "Nabs/victim.txt", ""}));
  Seed("journal", std::string(1, '\3') + head + Joined({"Bout/victim.txt", "Dabs", ""}));
  Seed("journal", std::string(1, '\1') +
                      Joined({"update journal 1", "/opt/app", "123456 0badf00d", "Ba/b.txt", ""}));
}

// An entry of the store seeds; a file's digest is that of its content.
PreviousEntry SeedEntry(char kind, const char *path, uint32_t mode, const char *target = nullptr,
                        int32_t file = 0, const std::string &content = "") {
  PreviousEntry entry = {};
  entry.kind = kind;
  entry.path = const_cast<char *>(path);
  entry.target = const_cast<char *>(target);
  entry.file = file;
  entry.mode = mode;
  entry.size = content.size();
  crypto_generichash(entry.digest, sizeof(entry.digest), (const unsigned char *)content.data(),
                     content.size(), nullptr, 0);
  return entry;
}

// The bytes of a store's index as a run writes it: the store's own writer,
// into a store folder, for a store with an entry of every kind.
std::string WrittenPreviousIndex() {
  PreviousVersion store;
  snprintf(store.applyToDir, sizeof(store.applyToDir), "/opt/app");
  store.archive = SeedArchive();
  const PreviousEntry entries[] = {
      SeedEntry(kPreviousFile, "bin/app", 0100755, nullptr, 0, "hello"),
      SeedEntry(kPreviousLink, "lib/link to core", 0, "core 2.so"),
      SeedEntry(kPreviousAdded, "bin/new tool", 0),
      SeedEntry(kPreviousMadeDir, "plugins", 0),
      SeedEntry(kPreviousFile, "share/data.txt", 0100644, nullptr, 1, ""),
      SeedEntry(kPreviousRemovedDir, "old", 040700)};
  for (const PreviousEntry &entry : entries)
    if (!AddPreviousEntry(&store, entry)) failed = true;
  return WrittenInFolder(kPreviousNewStoreName, kPreviousIndexName,
                         [&store](int dir) { return WritePreviousIndex(dir, &store); });
}

// The seeds of the previous version target: a flag byte (1: the target
// seals the index), then the index.
void PreviousVersionSeeds() {
  const std::string index = WrittenPreviousIndex();
  Seed("previous_version", std::string(1, '\0') + index);
  // Without its end field, for the target to seal.
  const std::string open = index.substr(0, index.rfind("end "));
  Seed("previous_version", std::string(1, '\1') + open);
  // No entries at all; entries that no store may hold.
  const std::string head = open.substr(0, open.find(std::string("\0F", 2)) + 1);
  Seed("previous_version", std::string(1, '\1') + head);
  const std::string digest(64, '0');
  Seed("previous_version",
       std::string(1, '\1') + head +
           Joined({"N../outside/victim.txt", "F0 100644 1 " + digest + " /etc/passwd", "Lout", "",
                   "D100644 dir", "F0 40755 0 " + digest + " a/", "F2 0100644 01 " + digest + " b",
                   ""}));
  // A byte changed after the digest was taken.
  std::string changed = index;
  changed[changed.find("bin/app")] = 'B';
  Seed("previous_version", std::string(1, '\0') + changed);
}

void SwapMarkerSeeds() {
  Seed("swap_marker", "replace journal 1\n");
  Seed("swap_marker", "replace journal 1");
  Seed("swap_marker", "replace journal 2\n");
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  corpus = argv[1];
  if (mkdir(corpus.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "make_seeds: cannot make %s: %s\n", corpus.c_str(), strerror(errno));
    return 1;
  }
  ArchiveIndexSeeds();
  ItemExtractionSeeds();
  PatchSeeds();
  ManifestSeeds();
  JournalSeeds();
  PreviousVersionSeeds();
  SwapMarkerSeeds();
  StringsFileSeeds();
  LaunchguardConfigSeeds();
  PadsetSetupSeeds();
  DirscribeNamesSeeds();
  VersionCompareSeeds();
  if (failed) {
    fprintf(stderr, "make_seeds: could not write every seed into %s\n", corpus.c_str());
    return 1;
  }
  return 0;
}
