// The store of the previous version: its index is written in one layout
// and read back only whole and in exactly that form, whatever else is on
// the disk leaves the store empty, and a stored file is taken only when it
// is the very file kept. The expected bytes are made here from the layout,
// with libsodium's own BLAKE2b-256 and hex digits.
#include "actions/previous_version.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "test_support.h"

namespace {

const char kMagic[] = "previous version 1";

// Returns the raw 32-byte unkeyed BLAKE2b digest, since crypto_generichash_BYTES is 32 and no key
// is passed. It is used both for the index body and for the contents of stored files.
std::string Blake2b(const std::string &bytes) {
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof(digest), reinterpret_cast<const unsigned char *>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return std::string(reinterpret_cast<char *>(digest), sizeof(digest));
}

// sodium_bin2hex writes lowercase digits and then a terminating NUL, so the buffer holds 2n+1
// bytes and pop_back drops the NUL. For example, a 32-byte digest gives a 65-byte buffer and 64
// hex digits.
std::string Hex(const std::string &bytes) {
  std::string text(2 * bytes.size() + 1, '\0');
  sodium_bin2hex(&text[0], text.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                 bytes.size());
  text.pop_back();
  return text;
}

// Each char is cast to unsigned char before toupper, because a negative char value is undefined
// for toupper. This builds the capital-hex variants that the parser must refuse.
std::string Upper(std::string text) {
  for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// The fields, each with its NUL.
std::string Body(const std::vector<std::string> &fields) {
  // Every field, even an empty one, takes its terminating NUL, so {"a", ""} becomes "a\0\0\0"...
  // no: it becomes the three bytes 'a', NUL, NUL.
  std::string body;
  for (const std::string &field : fields) body += field + '\0';
  return body;
}

// The fields and a true end field for the count given.
std::string Sealed(const std::vector<std::string> &fields, const std::string &count) {
  // The digest covers only the fields, never the end field itself. The count is passed as text so
  // that cases can forge forms like "06", "+6" or " 6" while keeping a correct digest.
  std::string body = Body(fields);
  return body + "end " + count + " " + Hex(Blake2b(body)) + '\0';
}

// The archive of the stores below.
ArchiveIdentity Archive() {
  // The digest's first byte is 1, so the archive can never match the zeroed archive that
  // ExpectEmpty checks for.
  ArchiveIdentity archive = {123456, {0}};
  for (size_t i = 0; i < kArchiveDigestSize; ++i) archive.digest[i] = (unsigned char)(i * 37 + 1);
  return archive;
}
// kArchiveField is the third field's form: the size in decimal, one blank, then 64 lowercase hex
// digits.
const std::string kArchiveHex = Hex(std::string((const char *)Archive().digest, 32));
const std::string kArchiveField = "123456 " + kArchiveHex;
// These are the digests of the two stored files' contents: "hello" (5 bytes) and the empty file.
const std::string kHelloHex = Hex(Blake2b("hello"));
const std::string kEmptyHex = Hex(Blake2b(""));

// The fields of a store with every kind of entry, spaces in a path and in
// a link's target; its entries as a run adds them are EveryKindStore's.
std::vector<std::string> EveryKind() {
  // Field positions that With and the cases rely on: 0 magic, 1 apply-to dir, 2 archive, 3 first
  // file, 4 link path, 5 link target (a field of its own), 6 added, 7 made dir, 8 second file, 9
  // removed dir. A file is F<number> <octal mode> <size> <digest> <path>, and a removed dir is
  // D<octal mode><blank><path>.
  return {kMagic,
          "/opt/app",
          kArchiveField,
          "F0 100644 5 " + kHelloHex + " bin/app",
          "Lshare/link to data",
          "../data/target with spaces",
          "Nbin/new tool",
          "Cplugins",
          "F1 104755 0 " + kEmptyHex + " lib/with space/x.so",
          "D40700 old dir/inner"};
}
// The count is six entries, not ten: three header fields come first, and the link spends two
// fields on one entry.
const char kEveryKindCount[] = "6";

// The entry starts zeroed. Path and target point at the caller's strings; no copies are made here.
// Every caller passes literals.
PreviousEntry Entry(char kind, const char *path, uint32_t mode = 0, const char *target = nullptr) {
  PreviousEntry entry = {};
  entry.kind = kind;
  entry.path = const_cast<char *>(path);
  entry.target = const_cast<char *>(target);
  entry.mode = mode;
  return entry;
}

// The size and digest come from the content, so FileEntry(0, 0100644, "hello", ...) matches the
// field "F0 100644 5 <kHelloHex> bin/app". The number also names the stored copy inside the store
// folder (file 3 is "store/3" below).
PreviousEntry FileEntry(int32_t file, uint32_t mode, const std::string &content, const char *path) {
  PreviousEntry entry = Entry(kPreviousFile, path, mode);
  entry.file = file;
  entry.size = content.size();
  memcpy(entry.digest, Blake2b(content).data(), kPreviousDigestSize);
  return entry;
}

// Entries must be added in EveryKind's order, or the serialized bytes will differ. Mode 0104755
// carries the setuid bit and 040700 a folder type, so the whole mode word is kept. An ASSERT
// failure here returns only from this helper, not from the test.
void EveryKindStore(PreviousVersion *store) {
  snprintf(store->applyToDir, sizeof(store->applyToDir), "/opt/app");
  store->archive = Archive();
  const PreviousEntry entries[] = {
      FileEntry(0, 0100644, "hello", "bin/app"),
      Entry(kPreviousLink, "share/link to data", 0, "../data/target with spaces"),
      Entry(kPreviousAdded, "bin/new tool"),
      Entry(kPreviousMadeDir, "plugins"),
      FileEntry(1, 0104755, "", "lib/with space/x.so"),
      Entry(kPreviousRemovedDir, "old dir/inner", 040700)};
  for (const PreviousEntry &entry : entries) ASSERT_TRUE(AddPreviousEntry(store, entry));
}

// The length comes back separately and is copied with the std::string(ptr, len) form, because the
// text holds a NUL after every field. On a null result it records a failure and returns "", so the
// caller's comparison fails instead of dereferencing null.
std::string Serialized(PreviousVersion *store) {
  size_t length = 0;
  char *bytes = SerializePreviousVersion(store, &length);
  EXPECT_NE(bytes, nullptr);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  free(bytes);
  return text;
}

// ASSERT_EQ on the counts stops before indexing past the shorter array. Mode is compared only for
// file and removed-dir entries, and number, size and digest only for files, since only those kinds
// fill those fields.
void ExpectSameStore(const PreviousVersion &a, const PreviousVersion &b) {
  EXPECT_STREQ(a.applyToDir, b.applyToDir);
  EXPECT_TRUE(SameArchive(&a.archive, &b.archive));
  ASSERT_EQ(a.count, b.count);
  for (int32_t i = 0; i < a.count; ++i) {
    const PreviousEntry &x = a.entries[i];
    const PreviousEntry &y = b.entries[i];
    SCOPED_TRACE(x.path);
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_STREQ(x.path, y.path);
    EXPECT_EQ(x.target == nullptr, y.target == nullptr);
    if (x.target && y.target) {
      EXPECT_STREQ(x.target, y.target);
    }
    if (x.kind == kPreviousFile || x.kind == kPreviousRemovedDir) {
      EXPECT_EQ(x.mode, y.mode);
    }
    if (x.kind == kPreviousFile) {
      EXPECT_EQ(x.file, y.file);
      EXPECT_EQ(x.size, y.size);
      EXPECT_EQ(memcmp(x.digest, y.digest, kPreviousDigestSize), 0);
    }
  }
}

// Every field must be back at zero, indexDigest included. So a parse that fails after entries were
// taken must also drop them and clear the header it had already filled in.
void ExpectEmpty(const PreviousVersion &store, const std::string &what) {
  static const unsigned char zeros[kPreviousDigestSize] = {0};
  EXPECT_EQ(store.count, 0) << what;
  EXPECT_EQ(store.entries, nullptr) << what;
  EXPECT_STREQ(store.applyToDir, "") << what;
  EXPECT_EQ(store.archive.size, 0u) << what;
  EXPECT_EQ(memcmp(store.archive.digest, zeros, kArchiveDigestSize), 0) << what;
  EXPECT_EQ(memcmp(store.indexDigest, zeros, kPreviousDigestSize), 0) << what;
}

// The fields with field i replaced.
std::vector<std::string> With(size_t i, const std::string &field) {
  std::vector<std::string> fields = EveryKind();
  fields[i] = field;
  return fields;
}

// Each test has a store folder of its own, open at storeDir_.
class PreviousVersionTest : public TempDirTest {
 protected:
  // The functions under test take the store as a directory descriptor, storeDir_, rather than as a
  // path. Store() reaches the same folder by path, so tests can plant and inspect its files.
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(mkdir(Path("store").c_str(), 0700), 0);
    storeDir_ = open(Path("store").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(storeDir_, 0);
  }
  // The descriptor is closed only when it was opened; a failed ASSERT in SetUp leaves it at -1.
  void TearDown() override {
    if (storeDir_ >= 0) close(storeDir_);
    TempDirTest::TearDown();
  }
  std::string Store(const std::string &name) const { return Path("store/" + name); }

  int storeDir_ = -1;
};

// A store built entry by entry is written in the layout, byte for byte;
// read back, it is the same store, and written again the same bytes.
TEST_F(PreviousVersionTest, EveryKindOfEntryIsWrittenInTheLayoutAndReadBack) {
  // Serializing also fills built.indexDigest, which must equal the BLAKE2b of the fields without
  // the end field. Parsing and writing again must reproduce the very same bytes.
  PreviousVersion built;
  EveryKindStore(&built);
  const std::string expected = Sealed(EveryKind(), kEveryKindCount);
  const std::string bytes = Serialized(&built);
  EXPECT_EQ(bytes, expected);
  const std::string body = Body(EveryKind());
  EXPECT_EQ(std::string((const char *)built.indexDigest, kPreviousDigestSize), Blake2b(body));

  PreviousVersion read;
  ASSERT_TRUE(ParsePreviousVersion(bytes.data(), bytes.size(), &read));
  ExpectSameStore(built, read);
  EXPECT_EQ(memcmp(read.indexDigest, built.indexDigest, kPreviousDigestSize), 0);
  EXPECT_EQ(Serialized(&read), expected);
}

// Each field broken in turn, and indexes that are whole but forged: every
// one is refused, and the store is left empty even when the fault comes
// after entries were taken.
TEST_F(PreviousVersionTest, DamagedOrForgedIndexIsRefused) {
  // The unbroken index parses. That proves each case below fails because of the one change it
  // makes.
  const std::string good = Sealed(EveryKind(), kEveryKindCount);
  {
    PreviousVersion store;
    ASSERT_TRUE(ParsePreviousVersion(good.data(), good.size(), &store));
  }
  // These are the tails of the two file fields after the mode, so a case can vary only the number
  // or the mode.
  const std::string file1 = " 0 " + kEmptyHex + " lib/with space/x.so";
  const std::string hello = " 5 " + kHelloHex + " bin/app";
  std::string changed = good;
  // The first "bin/app" is the first file's path, and offset 6 is its final 'p'. Changing it to
  // 'q' keeps the field well formed but breaks the digest.
  changed[good.find("bin/app") + 6] = 'q';
  std::string endChanged = good;
  // The byte at size-2 is the end digest's last hex digit, just before the final NUL. It is
  // flipped between '0' and '1' (any other digit becomes '0'), so it stays a lowercase hex digit
  // and only the match fails.
  endChanged[good.size() - 2] = endChanged[good.size() - 2] == '0' ? '1' : '0';
  const std::string n = kEveryKindCount;
  // Several cases carry worked numbers. 18446744073709551616 is 2^64, which would wrap to 0.
  // 4294967302 is 2^32+6, which would wrap to the true count 6. Octal 40000100644 is 2^32 +
  // 0100644, which would wrap to the real mode. The 1024-byte and 1012-byte cases sit one byte
  // past what IndexAtTheLimitsIsTaken accepts.
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"another layout's magic", Sealed(With(0, "previous version 2"), n)},
      {"magic with a blank", Sealed(With(0, "previous version 1 "), n)},
      {"magic in capitals", Sealed(With(0, "Previous version 1"), n)},
      {"relative apply-to dir", Sealed(With(1, "opt/app"), n)},
      {"empty apply-to dir", Sealed(With(1, ""), n)},
      {"apply-to dir of 1024 bytes", Sealed(With(1, "/" + std::string(1023, 'a')), n)},
      {"archive size with a leading zero", Sealed(With(2, "0" + kArchiveField), n)},
      {"archive size with a sign", Sealed(With(2, "+" + kArchiveField), n)},
      {"archive size after a blank", Sealed(With(2, " " + kArchiveField), n)},
      {"archive size beyond 64 bits", Sealed(With(2, "18446744073709551616 " + kArchiveHex), n)},
      {"archive digest after two blanks", Sealed(With(2, "123456  " + kArchiveHex), n)},
      {"archive digest in capitals", Sealed(With(2, "123456 " + Upper(kArchiveHex)), n)},
      {"archive digest short", Sealed(With(2, "123456 " + kArchiveHex.substr(1)), n)},
      {"archive digest long", Sealed(With(2, kArchiveField + "0"), n)},
      {"archive size alone", Sealed(With(2, "123456"), n)},
      {"unknown kind", Sealed(With(6, "Xbin/new tool"), n)},
      {"kind in lower case", Sealed(With(6, "nbin/new tool"), n)},
      {"path that climbs", Sealed(With(6, "Nbin/../../etc/passwd"), n)},
      {"path that is ..", Sealed(With(7, "C.."), n)},
      {"link path that climbs", Sealed(With(4, "L../outside"), n)},
      {"absolute path", Sealed(With(6, "N/etc/passwd"), n)},
      {"path with a trailing /", Sealed(With(7, "Cplugins/"), n)},
      {"empty path", Sealed(With(6, "N"), n)},
      {"empty file path", Sealed(With(3, "F0 100644 5 " + kHelloHex + " "), n)},
      {"empty link path", Sealed(With(4, "L"), n)},
      {"path of 1024 bytes", Sealed(With(7, "C" + std::string(1024, 'c')), n)},
      {"added file without room for its backup name",
       Sealed(With(6, "N" + std::string(1012, 'n')), n)},
      {"file without room for its backup name",
       Sealed(With(3, "F0 100644 5 " + kHelloHex + " " + std::string(1012, 'f')), n)},
      {"first file numbered 1", Sealed(With(3, "F1 100644" + hello), n)},
      {"second file numbered 0 again", Sealed(With(8, "F0 104755" + file1), n)},
      {"second file numbered 2", Sealed(With(8, "F2 104755" + file1), n)},
      {"file number with a leading zero", Sealed(With(8, "F01 104755" + file1), n)},
      {"file number with a sign", Sealed(With(3, "F+0 100644" + hello), n)},
      {"file of a folder's mode", Sealed(With(3, "F0 40644" + hello), n)},
      {"file mode without its type", Sealed(With(3, "F0 644" + hello), n)},
      {"file mode with a leading zero", Sealed(With(3, "F0 0100644" + hello), n)},
      {"file mode beyond the mode word", Sealed(With(3, "F0 1100644" + hello), n)},
      {"file mode beyond 32 bits", Sealed(With(3, "F0 40000100644" + hello), n)},
      {"file mode not octal", Sealed(With(3, "F0 100648" + hello), n)},
      {"file mode missing", Sealed(With(3, "F0" + hello), n)},
      {"folder of a file's mode", Sealed(With(9, "D100700 old dir/inner"), n)},
      {"folder mode with a leading zero", Sealed(With(9, "D040700 old dir/inner"), n)},
      {"folder mode without a blank", Sealed(With(9, "D40700old dir/inner"), n)},
      {"size with a leading zero", Sealed(With(3, "F0 100644 05 " + kHelloHex + " bin/app"), n)},
      {"size with a sign", Sealed(With(3, "F0 100644 +5 " + kHelloHex + " bin/app"), n)},
      {"size beyond 64 bits",
       Sealed(With(3, "F0 100644 18446744073709551616 " + kHelloHex + " bin/app"), n)},
      {"size after two blanks", Sealed(With(3, "F0 100644  5 " + kHelloHex + " bin/app"), n)},
      {"file digest in capitals",
       Sealed(With(3, "F0 100644 5 " + Upper(kHelloHex) + " bin/app"), n)},
      {"file digest short", Sealed(With(3, "F0 100644 5 " + kHelloHex.substr(2) + " bin/app"), n)},
      {"file digest long", Sealed(With(3, "F0 100644 5 " + kHelloHex + "0 bin/app"), n)},
      {"empty link target", Sealed(With(5, ""), n)},
      {"link target of 1024 bytes", Sealed(With(5, std::string(1024, 't')), n)},
      {"link without a target", Sealed({kMagic, "/opt/app", kArchiveField, "Lshare/link"}, "1")},
      {"one entry fewer than counted", Sealed(EveryKind(), "7")},
      {"one entry more than counted", Sealed(EveryKind(), "5")},
      {"count with a leading zero", Sealed(EveryKind(), "06")},
      {"count with a sign", Sealed(EveryKind(), "+6")},
      {"count after two blanks", Sealed(EveryKind(), " 6")},
      {"count beyond 32 bits", Sealed(EveryKind(), "4294967302")},
      {"end digest in capitals",
       Body(EveryKind()) + "end 6 " + Upper(Hex(Blake2b(Body(EveryKind())))) + '\0'},
      {"end field with a trailing blank", good.substr(0, good.size() - 1) + " " + '\0'},
      {"no end field", Body(EveryKind())},
      {"a byte changed after the digest was taken", changed},
      {"the end digest changed", endChanged},
      {"a byte after the end field", good + "x"},
      {"a field after the end field", good + "Nmore" + '\0'},
      {"the index twice", good + good},
  };
  // Each case gets a fresh store, so what ExpectEmpty sees comes from that parse alone.
  for (const Case &c : cases) {
    PreviousVersion store;
    EXPECT_FALSE(ParsePreviousVersion(c.bytes.data(), c.bytes.size(), &store)) << c.what;
    ExpectEmpty(store, c.what);
  }
}

// Every prefix is tried, from zero bytes up to the index lacking only its final NUL. This includes
// cuts that end exactly after a field, or after the body before the end field.
TEST_F(PreviousVersionTest, IndexCutAtAnyLengthIsRefused) {
  const std::string good = Sealed(EveryKind(), kEveryKindCount);
  for (size_t length = 0; length < good.size(); ++length) {
    PreviousVersion store;
    EXPECT_FALSE(ParsePreviousVersion(good.data(), length, &store)) << length;
    ExpectEmpty(store, std::to_string(length));
  }
}

// The edges of what an index may hold are taken, and written back the
// same: the longest paths, targets and sizes, every permission bit, no
// entry at all.
TEST_F(PreviousVersionTest, IndexAtTheLimitsIsTaken) {
  // These are the accepted edges. The dir path is 1023 bytes, while an added path stops at 1011 to
  // leave room for its backup name. The link target is 1023 bytes and may be absolute, though
  // paths may not. The apply-to dir is 1023 bytes in all. Sizes reach 2^64-1. Modes 107777 and
  // 47777 set every permission bit with setuid, setgid and sticky. One case has no entries and
  // archive size 0.
  const std::string cases[] = {
      Sealed(With(7, "C" + std::string(1023, 'c')), kEveryKindCount),
      Sealed(With(6, "N" + std::string(1011, 'n')), kEveryKindCount),
      Sealed(With(5, std::string(1023, 't')), kEveryKindCount),
      Sealed(With(5, "/absolute target"), kEveryKindCount),
      Sealed(With(1, "/" + std::string(1022, 'a')), kEveryKindCount),
      Sealed(With(2, "18446744073709551615 " + kArchiveHex), kEveryKindCount),
      Sealed(With(3, "F0 107777 18446744073709551615 " + kHelloHex + " bin/app"), kEveryKindCount),
      Sealed(With(9, "D47777 old dir/inner"), kEveryKindCount),
      Sealed({kMagic, "/opt/app", "0 " + kArchiveHex}, "0"),
  };
  // Writing each one back and getting equal bytes shows the accepted form is the only form.
  for (const std::string &bytes : cases) {
    PreviousVersion store;
    EXPECT_TRUE(ParsePreviousVersion(bytes.data(), bytes.size(), &store)) << bytes;
    EXPECT_EQ(Serialized(&store), bytes);
  }
}

// The index reaches the disk under its name, with nothing left at the
// working name, and is read back as the same store. A link left at the
// working name is replaced, never written through.
TEST_F(PreviousVersionTest, IndexWrittenIntoAFolderIsReadBack) {
  // A link at the working name points outside the store. The write must replace the link, so
  // "outside" keeps its text and index.new is gone afterwards. The index must be a regular file of
  // mode 0600, and nothing is logged.
  WriteFile(Path("outside"), "outside");
  ASSERT_EQ(symlink(Path("outside").c_str(), Store("index.new").c_str()), 0);
  PreviousVersion written;
  EveryKindStore(&written);
  ASSERT_EQ(WritePreviousIndex(storeDir_, &written), RESULT_OK);
  EXPECT_EQ(ReadFile(Store("index")), Sealed(EveryKind(), kEveryKindCount));
  EXPECT_EQ(ModeOf(Store("index")), (mode_t)0100600);
  EXPECT_FALSE(Exists(Store("index.new")));
  EXPECT_EQ(ReadFile(Path("outside")), "outside");

  PreviousVersion read;
  ASSERT_EQ(ReadPreviousIndex(storeDir_, &read), RESULT_OK);
  ExpectSameStore(written, read);
  EXPECT_EQ(memcmp(read.indexDigest, written.indexDigest, kPreviousDigestSize), 0);
  EXPECT_EQ(LogText(), "");
}

// A write that fails says which call failed, and leaves the index that
// was there.
TEST_F(PreviousVersionTest, FailedWriteIsLoggedAndKeepsTheIndex) {
  // A non-empty folder at the working name cannot be replaced, so creating it fails with EEXIST.
  // The log names the file by a fixed relative name, not by the test's temporary path.
  WriteFile(Store("index"), "the old index");
  ASSERT_EQ(mkdir(Store("index.new").c_str(), 0700), 0);
  WriteFile(Store("index.new/file"), "keeps the folder from going");
  PreviousVersion store;
  EveryKindStore(&store);
  EXPECT_EQ(WritePreviousIndex(storeDir_, &store), RESULT_WRITE_FAILED);
  EXPECT_EQ(LogText(),
            "WritePreviousIndex: failed to create the store's index: "
            "updating/previous.new/index.new, err: " +
                std::to_string(EEXIST) + "\n");
  EXPECT_EQ(ReadFile(Store("index")), "the old index");
}

// An index that cannot be read, and anything at its name that is not a
// whole index, is refused with its reason; none blocks the reader.
TEST_F(PreviousVersionTest, IndexThatCannotBeTrustedIsRefused) {
  // A missing index fails the read with ENOENT. Everything else at the name, including a link to a
  // good index, is refused as not whole. So the index is only taken from a regular file reached
  // without a link.
  const std::string good = Sealed(EveryKind(), kEveryKindCount);
  WriteFile(Path("good index"), good);
  const std::string notWhole =
      "ReadPreviousIndex: the store's index is not whole: updating/previous/index\n";
  struct Case {
    const char *what;
    // The makers are captureless lambdas, so they convert to plain function pointers. An ASSERT
    // inside one returns only from the lambda.
    void (*make)(const std::string &index, const std::string &goodIndex);
    int result;
    std::string log;
  } cases[] = {
      {"missing", [](const std::string &, const std::string &) {}, RESULT_READ_FAILED,
       "ReadPreviousIndex: failed to read the store's index: updating/previous/index, err: " +
           std::to_string(ENOENT) + "\n"},
      {"a link to a whole index",
       [](const std::string &index, const std::string &goodIndex) {
         ASSERT_EQ(symlink(goodIndex.c_str(), index.c_str()), 0);
       },
       RESULT_BAD_PREVIOUS_VERSION, notWhole},
      {"a FIFO",
       [](const std::string &index, const std::string &) {
         ASSERT_EQ(mkfifo(index.c_str(), 0600), 0);
       },
       RESULT_BAD_PREVIOUS_VERSION, notWhole},
      {"a folder",
       [](const std::string &index, const std::string &) {
         ASSERT_EQ(mkdir(index.c_str(), 0700), 0);
       },
       RESULT_BAD_PREVIOUS_VERSION, notWhole},
      {"an index without its last byte",
       [](const std::string &index, const std::string &goodIndex) {
         const std::string bytes = ReadFile(goodIndex);
         WriteFile(index, bytes.substr(0, bytes.size() - 1));
       },
       RESULT_BAD_PREVIOUS_VERSION, notWhole},
  };
  // If the reader blocked on the FIFO, SIGALRM's default action would end the test run instead of
  // leaving it hanging. alarm(0) below cancels it.
  alarm(10);  // a FIFO opened for reading would wait for a writer
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The first case, "missing", needs nothing at the name. After each case both unlink and rmdir
    // run with their results ignored, since only one of them fits what the case made.
    c.make(Store("index"), Path("good index"));
    PreviousVersion store;
    EXPECT_EQ(ReadPreviousIndex(storeDir_, &store), c.result);
    EXPECT_EQ(LogText(), c.log);
    ExpectEmpty(store, c.what);
    (void)unlink(Store("index").c_str());
    (void)rmdir(Store("index").c_str());
  }
  alarm(0);
}

// The stored file is taken only when it is the file kept: a regular file
// reached without a link, of the entry's mode word, size and digest.
TEST_F(PreviousVersionTest, StoredFileIsTakenOnlyWhenItIsTheOneKept) {
  // Mode 0100640 and "hello" match the copy written at "store/3", so the first check passes and
  // logs nothing.
  const PreviousEntry entry = FileEntry(3, 0100640, "hello", "bin/app");
  WriteFile(Store("3"), "hello", 0640);
  EXPECT_EQ(CheckPreviousFile(storeDir_, entry), RESULT_OK);
  EXPECT_EQ(LogText(), "");

  const std::string notKept =
      "CheckPreviousFile: the stored file is not the one kept: bin/app, file: previous/3\n";
  struct Case {
    const char *what;
    void (*make)(const std::string &file, const std::string &kept);
    std::string log;
  } cases[] = {
      {"a link to the file kept",
       [](const std::string &file, const std::string &kept) {
         ASSERT_EQ(symlink(kept.c_str(), file.c_str()), 0);
       },
       "CheckPreviousFile: failed to open the stored file: bin/app, file: previous/3, err: " +
           std::to_string(ELOOP) + "\n"},
      {"a byte changed",
       [](const std::string &file, const std::string &) { WriteFile(file, "hellp", 0640); },
       notKept},
      {"another mode",
       [](const std::string &file, const std::string &) { WriteFile(file, "hello", 0644); },
       notKept},
      {"a byte more",
       [](const std::string &file, const std::string &) { WriteFile(file, "hello!", 0640); },
       notKept},
      {"missing", [](const std::string &, const std::string &) {},
       "CheckPreviousFile: failed to open the stored file: bin/app, file: previous/3, err: " +
           std::to_string(ENOENT) + "\n"},
      {"a FIFO",
       [](const std::string &file, const std::string &) {
         ASSERT_EQ(mkfifo(file.c_str(), 0640), 0);
       },
       notKept},
      {"a folder",
       [](const std::string &file, const std::string &) {
         ASSERT_EQ(mkdir(file.c_str(), 0750), 0);
       },
       notKept},
  };
  // "kept" lies outside the store with the entry's content and mode, so in the link case only the
  // link itself can cause the refusal. ELOOP is what open reports when it is told not to follow a
  // final link.
  WriteFile(Path("kept"), "hello", 0640);
  alarm(10);  // a FIFO opened for reading would wait for a writer
  // The previous case's file or folder is removed first. The FIFO and folder cases expect notKept
  // rather than an open failure: they are refused on what they are, not for failing to open.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    (void)unlink(Store("3").c_str());
    (void)rmdir(Store("3").c_str());
    c.make(Store("3"), Path("kept"));
    EXPECT_EQ(CheckPreviousFile(storeDir_, entry), RESULT_BAD_PREVIOUS_VERSION);
    EXPECT_EQ(LogText(), c.log);
  }
  alarm(0);
}

// The digest covers the file from its start whatever the descriptor's
// offset, which it leaves alone, across many reads.
TEST_F(PreviousVersionTest, DigestCoversTheWholeFileFromItsStart) {
  // The 200000-byte content is large enough to need many reads.
  const std::string content = PseudoRandomBytes(200000, 5);
  WriteFile(Path("big"), content);
  int fd = open(Path("big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The offset is moved to 5000 first. A digest taken from the current position would miss 5000
  // bytes, and the check after it shows the offset is left where it was.
  ASSERT_EQ(lseek(fd, 5000, SEEK_SET), 5000);
  uint64_t size = 0;
  unsigned char digest[kPreviousDigestSize];
  ASSERT_TRUE(DigestPreviousFile(fd, &size, digest));
  EXPECT_EQ(size, content.size());
  EXPECT_EQ(std::string((const char *)digest, sizeof(digest)), Blake2b(content));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5000);
  close(fd);
}

}  // namespace
