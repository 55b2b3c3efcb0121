// The updater built with the test tree's trusted key (keys/trusted.pub)
// applies the reference update only when that key signed it: every other
// archive is refused before anything changes, with the installation byte
// for byte as it was, its own status and log line, and no working folder
// or backup left. The updater built without keys applies unsigned
// archives as it always has.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "actions/run_journal.h"
#include "archive/archive_file.h"
#include "archive/archive_signing.h"
#include "archive/signature_area.h"
#include "archive/signing_keys.h"
#include "archive_builder.h"
#include "held_run.h"
#include "reference_update.h"
#include "test_support.h"
#include "update_trees.h"

namespace {

int CollectItem(ArchiveFile *, ArchiveItem *item, void *userData) {
  static_cast<std::vector<ArchiveItem> *>(userData)->push_back(*item);
  return 0;
}

// Rewrites an archive of the older layout (as the reference update is
// written) in the newer one that signatures need: the size field, no
// signatures and no additional blocks before the same item data.
void MakeNewerLayout(const std::string &archivePath) {
  ArchiveFile *archive = OpenArchive(archivePath.c_str());
  ASSERT_NE(archive, nullptr);
  std::vector<ArchiveItem> items;
  ForEachItem(archive, CollectItem, &items);
  std::sort(items.begin(), items.end(),
            [](const ArchiveItem &a, const ArchiveItem &b) { return a.offset < b.offset; });
  const std::string old = ReadFile(archivePath);
  const uint32_t oldIndexOffset = (uint32_t)items.back().offset + (uint32_t)items.back().length;
  // Size field, signature count 0, additional-block count 0.
  const uint32_t shift = 16;
  std::string index;
  for (const ArchiveItem &item : items)
    index += IndexEntry((uint32_t)item.offset + shift, (uint32_t)item.length, item.mode, item.name);
  CloseArchive(archive);
  std::string data = old.substr(8, oldIndexOffset - 8);
  std::string bytes = "QAR1" + BigEndian32(oldIndexOffset + shift) + std::string(8, '\0') +
                      BigEndian32(0) + BigEndian32(0) + data + BigEndian32((uint32_t)index.size()) +
                      index;
  for (int i = 0; i < 8; ++i) bytes[8 + i] = (char)((uint64_t)bytes.size() >> (56 - 8 * i));
  ASSERT_TRUE(WriteBytes(archivePath, bytes));
}

std::string KeyPath(const char *name) { return std::string(TEST_KEYS_DIR) + "/" + name; }

// Signs the archive with the test tree's secret key of that name.
void SignWith(const std::string &archive, const char *keyName) {
  SecretKey key;
  const char *why = "";
  ASSERT_TRUE(ReadSecretKey(KeyPath(keyName).c_str(), &key, &why)) << why;
  bool signedOk = SignArchive(archive.c_str(), &key, 1, &why);
  WipeSecretKey(&key);
  ASSERT_TRUE(signedOk) << why;
}

// Changes the byte at the position by xor with the mask.
void FlipByte(const std::string &archive, off_t position, unsigned char mask) {
  int fd = open(archive.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, position), 1);
  byte ^= mask;
  ASSERT_EQ(pwrite(fd, &byte, 1, position), 1);
  close(fd);
}

// The position of the first item's data.
off_t FirstItemOffset(const std::string &archive) {
  int fd = open(archive.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  SignatureArea area;
  const char *why = "";
  EXPECT_TRUE(ReadSignatureArea(fd, &area, &why)) << why;
  close(fd);
  return (off_t)area.firstItemOffset;
}

struct Case {
  const char *name;
  // What is done to the freshly written archive.
  std::function<void(const std::string &archive)> prepare;
  // "" when the update must be applied, else the refusal's status and log.
  const char *status;
  const char *logLine;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

const char kUntrusted[] = "untrusted.sec";
const char kTrusted[] = "trusted.sec";

// Makes the partial reference world in run with its archive in the newer
// layout and signed by the trusted test key; its paths go to *paths.
void MakeSignedWorld(const ReferenceUpdatePaths &reference, const std::string &run,
                     ReferenceRun *paths) {
  ASSERT_TRUE(MakeReferenceWorld(reference, ReferenceKind::kPartial, run));
  *paths = ReferenceRunIn(run, ReferenceKind::kPartial);
  const std::string archive = paths->updateDir + "/update.qar";
  ASSERT_NO_FATAL_FAILURE(MakeNewerLayout(archive));
  ASSERT_NO_FATAL_FAILURE(SignWith(archive, kTrusted));
}

const std::vector<Case> kCases = {
    {"Unsigned", [](const std::string &) {}, "failed: 49\n",
     "SIGNATURE REFUSED: the archive is not signed by a trusted key"},
    {"SignedByAnUntrustedKey", [](const std::string &a) { SignWith(a, kUntrusted); },
     "failed: 49\n", "SIGNATURE REFUSED: the archive is not signed by a trusted key"},
    {"ItemChangedAfterSigning",
     [](const std::string &a) {
       SignWith(a, kTrusted);
       FlipByte(a, FirstItemOffset(a) + 10, 0x01);
     },
     "failed: 50\n",
     "SIGNATURE REFUSED: a trusted key's signature does not verify: the archive was changed "
     "after it was signed"},
    {"OnlyAnUnknownAlgorithm",
     [](const std::string &a) {
       SignWith(a, kTrusted);
       // The algorithm id of the one entry becomes another.
       FlipByte(a, kSignatureEntriesPosition + 3, 0x80);
     },
     "failed: 51\n", "SIGNATURE REFUSED: the archive is signed only with unknown algorithms"},
    {"DamagedSignatureArea",
     [](const std::string &a) {
       SignWith(a, kTrusted);
       // A count of 9.
       FlipByte(a, kSignatureCountPosition + 3, 0x08);
     },
     "failed: 52\n",
     "SIGNATURE REFUSED: the signature area is damaged: the archive claims more than 8 "
     "signatures"},
    {"SignedByTheTrustedKey", [](const std::string &a) { SignWith(a, kTrusted); }, "", ""},
    {"SignedByAnOldAndTheTrustedKey",
     [](const std::string &a) {
       SignWith(a, kUntrusted);
       SignWith(a, kTrusted);
     },
     "", ""},
};

class SignedUpdateTest : public ReferenceUpdateTest, public testing::WithParamInterface<Case> {};

TEST_P(SignedUpdateTest, OnlyAnArchiveTheTrustedKeySignedIsApplied) {
  const std::string run = Path("run");
  ASSERT_TRUE(MakeReferenceWorld(reference_, ReferenceKind::kPartial, run));
  const ReferenceRun paths = ReferenceRunIn(run, ReferenceKind::kPartial);
  const std::string archive = paths.updateDir + "/update.qar";
  ASSERT_NO_FATAL_FAILURE(MakeNewerLayout(archive));
  ASSERT_NO_FATAL_FAILURE(GetParam().prepare(archive));

  Outcome outcome = RunProgram(UPDATER_WITH_TEST_KEYS, paths.args, Launch());
  const std::string log = ReadFile(paths.logFile);
  EXPECT_NE(log.find("SIGNATURE CHECK on: 1 trusted keys"), std::string::npos) << log;

  if (*GetParam().status == '\0') {
    EXPECT_EQ(outcome.status, 0) << outcome.err << log;
    EXPECT_EQ(ReadFile(paths.statusFile), "succeeded\n");
    EXPECT_EQ(Difference(TreeSnapshot(paths.app), newTree_), "");
    EXPECT_NE(log.find("SIGNATURE valid: signed by the trusted key " +
                       ReadFile(KeyPath("trusted.pub")).substr(17, 64)),
              std::string::npos)
        << log;
    return;
  }
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(ReadFile(paths.statusFile), GetParam().status);
  EXPECT_NE(log.find(GetParam().logLine), std::string::npos) << log;
  // Nothing was extracted, backed up or made: not even the working folder.
  EXPECT_EQ(Difference(TreeSnapshot(paths.app), oldTree_), "");
}

INSTANTIATE_TEST_SUITE_P(Archives, SignedUpdateTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// The updater built without keys says so and applies an unsigned archive.
TEST_F(ReferenceUpdateTest, UpdaterWithoutKeysAppliesAnUnsignedArchive) {
  const std::string run = Path("run");
  ASSERT_TRUE(MakeReferenceWorld(reference_, ReferenceKind::kPartial, run));
  const ReferenceRun paths = ReferenceRunIn(run, ReferenceKind::kPartial);

  Outcome outcome = RunProgram(UPDATER_PROGRAM, paths.args, Launch());
  const std::string log = ReadFile(paths.logFile);
  EXPECT_EQ(outcome.status, 0) << outcome.err << log;
  EXPECT_EQ(ReadFile(paths.statusFile), "succeeded\n");
  EXPECT_EQ(Difference(TreeSnapshot(paths.app), newTree_), "");
  EXPECT_NE(log.find("SIGNATURE CHECK off"), std::string::npos) << log;
  EXPECT_EQ(log.find("SIGNATURE REFUSED"), std::string::npos) << log;
}

// A run killed after its commit is started again with the same signed
// archive: the updater with keys names the archive in the pass that
// checks its signature, without reading it again, and that name is the
// one every run writes into its journal. Both updaters therefore know the
// update as done and do not apply it a second time.
TEST_F(ReferenceUpdateTest, SignedArchiveCommittedBeforeACrashIsNotAppliedAgain) {
  const std::string run = Path("run");
  for (const char *program : {UPDATER_WITH_TEST_KEYS, UPDATER_PROGRAM}) {
    SCOPED_TRACE(program);
    ReferenceRun paths;
    ASSERT_NO_FATAL_FAILURE(MakeSignedWorld(reference_, run, &paths));
    const std::string archive = paths.updateDir + "/update.qar";

    // The committed journal of the interrupted run, which had changed
    // nothing that is left to settle.
    RunJournal journal;
    char real[PATH_MAX];
    ASSERT_NE(realpath(paths.app.c_str(), real), nullptr);
    snprintf(journal.applyToDir, sizeof(journal.applyToDir), "%s", real);
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(IdentifyArchive(fd, &journal.archive));
    close(fd);
    ASSERT_EQ(mkdir((paths.app + "/updating").c_str(), 0755), 0);
    int dir = open((paths.app + "/updating").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(WriteJournal(dir, &journal), 0);
    EXPECT_EQ(CommitJournal(dir), 0);
    close(dir);

    Outcome outcome = RunProgram(program, paths.args, Launch());
    const std::string log = ReadFile(paths.logFile);
    EXPECT_EQ(outcome.status, 0) << outcome.err << log;
    EXPECT_EQ(ReadFile(paths.statusFile), "succeeded\n");
    EXPECT_NE(log.find("RECOVER the interrupted update of this archive was complete\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("EXECUTE"), std::string::npos) << log;
  }
}

// The file position and stored length of the named item.
ArchiveItem ItemNamed(const std::string &archivePath, const char *name) {
  ArchiveItem found = {};
  ArchiveFile *archive = OpenArchive(archivePath.c_str());
  EXPECT_NE(archive, nullptr);
  if (!archive) return found;
  ArchiveItem *item = FindItem(archive, name);
  EXPECT_NE(item, nullptr) << name;
  if (item) found = *item;
  found.name = nullptr;
  found.next = nullptr;
  CloseArchive(archive);
  return found;
}

// Changes the byte in the middle of the named item's stored bytes.
void ChangeItem(const std::string &archive, const char *name) {
  ArchiveItem item = ItemNamed(archive, name);
  ASSERT_GT(item.length, 0);
  FlipByte(archive, (off_t)item.offset + item.length / 2, 0x10);
}

struct InPlaceChange {
  const char *name;
  std::function<void(const std::string &archive)> change;
  // What the run must end in: the new tree, or the old one with 50.
  bool applied;
};

void PrintTo(const InPlaceChange &c, std::ostream *out) { *out << c.name; }

const std::vector<InPlaceChange> kInPlaceChanges = {
    {"ManifestRewritten", [](const std::string &a) { ChangeItem(a, "updatev2.manifest"); }, false},
    {"AddedItemRewritten", [](const std::string &a) { ChangeItem(a, "bin/tool"); }, false},
    {"PatchRewritten", [](const std::string &a) { ChangeItem(a, "app.patch"); }, false},
    {"LastItemRewritten", [](const std::string &a) { ChangeItem(a, "precomplete"); }, false},
    // The run finds its items through the index the check read: the one on
    // the disk is not read again.
    {"IndexRewritten",
     [](const std::string &a) {
       int fd = open(a.c_str(), O_RDONLY);
       SignatureArea area;
       const char *why = "";
       ASSERT_TRUE(ReadSignatureArea(fd, &area, &why)) << why;
       close(fd);
       // Inside the first entry's name.
       FlipByte(a, (off_t)area.indexOffset + 4 + kIndexEntryHeadSize + 1, 0x20);
     },
     true},
    {"TruncatedInsideTheItems",
     [](const std::string &a) {
       ArchiveItem item = ItemNamed(a, "bin/tool");
       ASSERT_EQ(truncate(a.c_str(), (off_t)item.offset + 1), 0);
     },
     false},
    {"Extended",
     [](const std::string &a) {
       int fd = open(a.c_str(), O_WRONLY | O_APPEND);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(write(fd, "appended after the check", 24), 24);
       close(fd);
     },
     true},
};

class ArchiveChangedAfterItsCheckTest : public ReferenceUpdateTest,
                                        public testing::WithParamInterface<InPlaceChange> {};

// What was checked is what is applied. The updater with keys is held
// right after its signature check (at its first look for a journal), the
// valid signed archive is changed in place, and the run goes on: every
// item it then uses is checked against the digest the check took, so a
// changed or missing byte fails the run with 50 and the old tree, and a
// change it does not use leaves the update to be applied whole.
TEST_P(ArchiveChangedAfterItsCheckTest, EndsInTheOldTreeOrAppliesWhatWasChecked) {
  const std::string run = Path("run");
  ReferenceRun paths;
  ASSERT_NO_FATAL_FAILURE(MakeSignedWorld(reference_, run, &paths));
  const std::string archive = paths.updateDir + "/update.qar";

  HeldRun held;
  ASSERT_TRUE(StartHeldRun(&held, HOLD_SHIM, UPDATER_WITH_TEST_KEYS, paths.args,
                           paths.app + "/updating", Path("hold.pipe"), Path("stderr.txt")))
      << ReadFile(Path("stderr.txt"));
  ASSERT_NO_FATAL_FAILURE(GetParam().change(archive));
  const int exitStatus = WaitForHeldRun(&held);
  const std::string log = ReadFile(paths.logFile);
  EXPECT_NE(log.find("SIGNATURE valid: signed by the trusted key"), std::string::npos) << log;

  if (GetParam().applied) {
    EXPECT_EQ(exitStatus, 0) << log;
    EXPECT_EQ(ReadFile(paths.statusFile), "succeeded\n");
    EXPECT_EQ(Difference(TreeSnapshot(paths.app), newTree_), "");
    return;
  }
  EXPECT_EQ(exitStatus, 1) << log;
  EXPECT_EQ(ReadFile(paths.statusFile), "failed: 50\n");
  EXPECT_NE(log.find("SIGNATURE REFUSED: the archive changed after its check: "), std::string::npos)
      << log;
  EXPECT_EQ(Difference(TreeSnapshot(paths.app), oldTree_), "");
}

INSTANTIATE_TEST_SUITE_P(Changes, ArchiveChangedAfterItsCheckTest,
                         testing::ValuesIn(kInPlaceChanges),
                         [](const testing::TestParamInfo<InPlaceChange> &info) {
                           return info.param.name;
                         });

}  // namespace

// A background update is checked before its staged copy is made: an
// unsigned archive leaves the installation as it was and no copy of it.
TEST_F(ReferenceUpdateTest, BackgroundUpdateOfAnUnsignedArchiveMakesNoStagedCopy) {
  const std::string run = Path("run");
  ASSERT_TRUE(MakeReferenceWorld(reference_, ReferenceKind::kBackground, run));
  const ReferenceRun paths = ReferenceRunIn(run, ReferenceKind::kBackground);
  ASSERT_NO_FATAL_FAILURE(MakeNewerLayout(paths.updateDir + "/update.qar"));
  const Tree before = TreeSnapshot(paths.app);

  Outcome outcome = RunProgram(UPDATER_WITH_TEST_KEYS, paths.args, Launch());
  const std::string log = ReadFile(paths.logFile);
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(ReadFile(paths.statusFile), "failed: 49\n");
  EXPECT_NE(log.find("SIGNATURE REFUSED: the archive is not signed by a trusted key"),
            std::string::npos)
      << log;
  // The emptied "updated" folder may stay; nothing of the installation
  // was copied into it.
  Tree after = TreeSnapshot(paths.app);
  for (auto it = after.begin(); it != after.end();) {
    if (it->first.rfind("updated/", 0) == 0 && it->first != "updated/")
      ADD_FAILURE() << "copied: " << it->first;
    it = it->first.rfind("updated", 0) == 0 ? after.erase(it) : std::next(it);
  }
  // The run's own files lie in the update directory, inside the
  // installation here.
  after = TreeWithout(after, {"updates/0/update.log", "updates/0/update.status"});
  EXPECT_EQ(Difference(after, TreeWithout(before, {"updated"})), "");
}
