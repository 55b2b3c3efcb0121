// Making archives from files, refreshing their product information in
// place, and extracting every item as stored.
#include "archive/archive_maintenance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/product_info.h"
#include "archive_builder.h"
#include "test_support.h"

namespace {

// Runs the body with standard error going to the file; the body's result.
int CaptureStderr(const std::string &file, const std::function<int()> &body) {
  // Flushed first so output buffered before the redirect is not written into the file; the second
  // flush after the body, before fd 2 is restored, puts everything the body printed there.
  fflush(stderr);
  int saved = dup(2);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // -100 cannot be confused with the -1 and 0 that the bodies return.
  if (saved < 0 || fd < 0) return -100;
  dup2(fd, 2);
  close(fd);
  int rv = body();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return rv;
}

// Bytes with every value, NULs included, in a pattern longer than a piece.
std::string BinaryContent(size_t size) {
  std::string bytes(size, '\0');
  // i*7 alone repeats every 256 bytes; adding i/256 shifts each 256-byte run, so a misplaced piece
  // does not match by chance. Each value wraps to a char.
  for (size_t i = 0; i < size; ++i) bytes[i] = (char)(i * 7 + i / 256);
  return bytes;
}

std::string BigEndian64(uint64_t value) {
  return BigEndian32((uint32_t)(value >> 32)) + BigEndian32((uint32_t)value);
}

std::string Block(uint32_t id, const std::string &content) {
  // The size field counts its own 8 bytes of size and id: "other block" (11 bytes) makes a block
  // of 19.
  return BigEndian32((uint32_t)content.size() + 8) + BigEndian32(id) + content;
}

// Identifier and version with their NULs, padded with zeros to the length.
std::string Padded(const std::string &identifier, const std::string &version, size_t length) {
  // Padded("a", "1", 88) gives a, NUL, 1, NUL and 84 zeros.
  std::string content = identifier + '\0' + version + '\0';
  content.append(length - content.size(), '\0');
  return content;
}

// A product information block of 104 bytes, as the writer makes them.
std::string ProductBlock(const std::string &identifier, const std::string &version) {
  // 96 bytes of content plus the 8-byte head.
  return Block(1, Padded(identifier, version, 96));
}

// A newer-layout archive with the signatures and additional blocks given
// and one item "item" holding "data".
std::string NewerArchive(const std::vector<std::string> &signatures,
                         const std::vector<std::string> &blocks) {
  // The 8-byte size field is left zero here, unlike in the archives the builder and the writer
  // make.
  std::string middle = std::string(8, '\0') + BigEndian32((uint32_t)signatures.size());
  for (const std::string &signature : signatures)
    middle += BigEndian32(1) + BigEndian32((uint32_t)signature.size()) + signature;
  middle += BigEndian32((uint32_t)blocks.size());
  for (const std::string &block : blocks) middle += block;
  // Item data follows the middle: with no signatures and one product block the middle is 8+4+4+104
  // = 120 bytes, so "data" sits at 128 and the index offset is 132.
  uint32_t dataOffset = 8 + (uint32_t)middle.size();
  std::string index = IndexEntry(dataOffset, 4, 0644, "item");
  return "QAR1" + BigEndian32(dataOffset + 4) + middle + "data" +
         BigEndian32((uint32_t)index.size()) + index;
}

class ArchiveMaintenanceTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A fixed umask makes the modes of files and folders created by the code under test
    // predictable, such as 0755 folders.
    oldUmask_ = umask(022);
    // Saved because tests change the working directory; TearDown returns to it.
    ASSERT_NE(getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
    ASSERT_EQ(mkdir(Path("src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("dst").c_str(), 0755), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(oldCwd_), 0);
    umask(oldUmask_);
    TempDirTest::TearDown();
  }

  // Makes the directory inside the temporary one the working directory.
  void Enter(const std::string &name) { ASSERT_EQ(chdir(Path(name).c_str()), 0); }

  // A product information with texts that live as long as the test.
  ProductInfo Info(const char *identifier, const char *version) {
    // The ProductInfo points into these members, so it stays valid only until the next Info call
    // reassigns them.
    identifier_ = identifier;
    version_ = version;
    return ProductInfo{identifier_.data(), version_.data()};
  }

  std::string identifier_, version_;
  mode_t oldUmask_ = 022;
  char oldCwd_[PATH_MAX];
};

struct SourceFile {
  const char *name;
  std::string content;
  mode_t mode;
};

TEST_F(ArchiveMaintenanceTest, CreatedArchiveOpensListsAndExtractsByteForByte) {
  const std::vector<SourceFile> files = {
      {"bin/tool", BinaryContent(10000), 0755},
      {"data/empty", "", 0600},
      {"readme", "read me\n", 0644},
  };
  Enter("src");
  ASSERT_EQ(mkdir("bin", 0755), 0);
  ASSERT_EQ(mkdir("data", 0755), 0);
  std::vector<const char *> names;
  for (const SourceFile &file : files) {
    WriteFile(file.name, file.content, file.mode);
    names.push_back(file.name);
  }
  std::string archivePath = Path("out.qar");
  ProductInfo info = Info("product", "1.2.3");
  ASSERT_EQ(CreateArchive(archivePath.c_str(), (int)names.size(), names.data(), &info), 0);

  // Header, product information block, the contents in the order given,
  // then the index in the same order.
  std::string expectedIndex, expectedData;
  // Data start: magic 4, index offset 4, archive size 8, signature count 4, block count 4 and the
  // 104-byte product block, 128 in all.
  uint32_t offset = 128;
  for (const SourceFile &file : files) {
    // Contents are stored as they are, without compression, and each entry carries the mode the
    // file was given.
    expectedIndex += IndexEntry(offset + (uint32_t)expectedData.size(),
                                (uint32_t)file.content.size(), file.mode, file.name);
    expectedData += file.content;
  }
  uint32_t indexOffset = 128 + (uint32_t)expectedData.size();
  // The index offset points at the 4-byte index size, which the index follows.
  uint64_t archiveSize = indexOffset + 4 + expectedIndex.size();
  EXPECT_EQ(ReadFile(archivePath), "QAR1" + BigEndian32(indexOffset) + BigEndian64(archiveSize) +
                                       BigEndian32(0) + BigEndian32(1) +
                                       ProductBlock("product", "1.2.3") + expectedData +
                                       BigEndian32((uint32_t)expectedIndex.size()) + expectedIndex);

  bool hasSignatureArea = false, hasAdditionalBlocks = false;
  // Sentinels that the reader must overwrite.
  uint32_t signatureCount = 99, blockCount = 99;
  int64_t blocksOffset = -1;
  ASSERT_EQ(ReadArchiveInfoFromPath(archivePath.c_str(), &hasSignatureArea, &signatureCount,
                                    &hasAdditionalBlocks, &blockCount, &blocksOffset),
            0);
  EXPECT_TRUE(hasSignatureArea);
  EXPECT_EQ(signatureCount, 0u);
  EXPECT_TRUE(hasAdditionalBlocks);
  EXPECT_EQ(blockCount, 1u);
  // The first additional block starts right after the block count: 4+4+8+4+4 = 24.
  EXPECT_EQ(blocksOffset, 24);

  ArchiveFile *archive = OpenArchive(archivePath.c_str());
  ASSERT_NE(archive, nullptr);
  std::map<std::string, int> seen;
  ForEachItem(
      archive,
      [](ArchiveFile *, ArchiveItem *item, void *userData) {
        // Counts visits per name, so each item must be reported exactly once.
        ++(*(std::map<std::string, int> *)userData)[item->name];
        return 0;
      },
      &seen);
  EXPECT_EQ(seen, (std::map<std::string, int>{{"bin/tool", 1}, {"data/empty", 1}, {"readme", 1}}));
  ProductInfo read = {nullptr, nullptr};
  ASSERT_EQ(ReadProductInfo(archive, &read), 0);
  EXPECT_STREQ(read.identifier, "product");
  EXPECT_STREQ(read.version, "1.2.3");
  ReleaseProductInfo(&read);
  CloseArchive(archive);

  Enter("dst");
  // Extracts into the working directory dst; the snapshots compare names, kinds, modes and
  // contents.
  ASSERT_EQ(ExtractAllItems(archivePath.c_str()), 0);
  EXPECT_EQ(TreeSnapshot(Path("dst")), TreeSnapshot(Path("src")));
}

struct CreateFailure {
  const char *name;
  std::vector<std::string> files;
  const char *identifier;
  const char *target;  // inside the temporary directory
  std::string message;
};

TEST_F(ArchiveMaintenanceTest, FailedCreationsLeaveNoArchive) {
  Enter("src");
  WriteFile("readme", "read me");
  ASSERT_EQ(mkdir("folder", 0755), 0);
  const std::string missingDirTarget = Path("no/such/dir.qar");
  // Only the missing file and the target that cannot be made print a message; every case must
  // return -1 and leave no target behind.
  const CreateFailure cases[] = {
      {"missing file", {"readme", "missing"}, "app", "out.qar", "ERROR: file not found: missing\n"},
      {"no files", {}, "app", "out.qar", ""},
      {"a folder", {"readme", "folder"}, "app", "out.qar", ""},
      {"identifier too long",
       {"readme"},
       "0123456789012345678901234567890123456789012345678901234567890123",
       "out.qar",
       ""},
      {"target cannot be made",
       {"readme"},
       "app",
       "no/such/dir.qar",
       "ERROR: could not create target file: " + missingDirTarget + "\n"},
  };
  for (const CreateFailure &c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = Path(c.target);
    std::vector<const char *> names;
    // Pointers into c.files, which outlives the call.
    for (const std::string &file : c.files) names.push_back(file.c_str());
    ProductInfo info = Info(c.identifier, "1.0");
    int rv = CaptureStderr(Path("stderr.txt"), [&] {
      return CreateArchive(target.c_str(), (int)names.size(), names.data(), &info);
    });
    EXPECT_EQ(rv, -1);
    EXPECT_EQ(ReadFile(Path("stderr.txt")), c.message);
    EXPECT_FALSE(Exists(target));
  }
}

// The index gives each item the size that stat reported; a file whose
// content differs from that size would misplace every later item.
TEST_F(ArchiveMaintenanceTest, AFileWhoseSizeDiffersFromItsContentMakesNoArchive) {
  struct stat st;
  // /proc/version reports size 0 through stat but yields text when read, giving a file whose
  // content is longer than its stat size.
  if (stat("/proc/version", &st) != 0 || st.st_size != 0 || ReadFile("/proc/version").empty())
    GTEST_SKIP() << "needs /proc/version: a file of size 0 that reads as text";
  const char *files[] = {"/proc/version"};
  ProductInfo info = Info("app", "1");
  EXPECT_EQ(CreateArchive(Path("out.qar").c_str(), 1, files, &info), -1);
  EXPECT_FALSE(Exists(Path("out.qar")));
}

TEST_F(ArchiveMaintenanceTest, CopiesWholeFilesIntoAStream) {
  // Three 4096-byte blocks and 5 bytes more, so the content runs past three whole blocks.
  WriteFile(Path("src/big"), BinaryContent(3 * 4096 + 5));
  struct Case {
    std::string path;
    int expected;
  };
  const Case cases[] = {
      {Path("src/big"), 0},
      {Path("src/missing"), -1},
      {Path("src"), -1},  // a folder opens, but cannot be read
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    FILE *stream = fopen(Path("copy").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    // The file must be copied after bytes already in the stream, not over them.
    ASSERT_GE(fputs("head", stream), 0);
    EXPECT_EQ(CopyFileInto(stream, c.path.c_str()), c.expected);
    ASSERT_EQ(fclose(stream), 0);
    // A failed copy's partial output is not checked.
    if (c.expected == 0) {
      EXPECT_EQ(ReadFile(Path("copy")), "head" + BinaryContent(3 * 4096 + 5));
    }
  }
}

TEST_F(ArchiveMaintenanceTest, RefreshChangesOnlyTheProductBlock) {
  WriteFile(Path("src/file"), "content");
  Enter("src");
  const char *files[] = {"file"};
  ProductInfo info = Info("old-product", "1.0");
  ASSERT_EQ(CreateArchive(Path("created.qar").c_str(), 1, files, &info), 0);
  // A block of another id before the product block is stepped over.
  ASSERT_TRUE(WriteBytes(Path("blocks.qar"),
                         NewerArchive({}, {Block(7, "other block"), ProductBlock("old", "1")})));

  struct Case {
    const char *archive;
    size_t blockStart;
  };
  // Product block offset: 24 in a created archive; in blocks.qar the 19-byte block of id 7 comes
  // first, so 43.
  for (const Case &c : {Case{"created.qar", 24}, Case{"blocks.qar", 24 + 19}}) {
    SCOPED_TRACE(c.archive);
    std::string path = Path(c.archive);
    std::string before = ReadFile(path);
    ProductInfo fresh = Info("new-product", "2.0.1");
    ASSERT_EQ(RefreshProductInfo(path.c_str(), &fresh), 0);
    std::string after = ReadFile(path);
    // Refresh rewrites in place: the same size, and every byte outside the 104-byte block
    // unchanged.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, c.blockStart), before.substr(0, c.blockStart));
    EXPECT_EQ(after.substr(c.blockStart, 104), ProductBlock("new-product", "2.0.1"));
    EXPECT_EQ(after.substr(c.blockStart + 104), before.substr(c.blockStart + 104));

    ProductInfo read = {nullptr, nullptr};
    ASSERT_EQ(ReadProductInfoFromPath(path.c_str(), &read), 0);
    EXPECT_STREQ(read.identifier, "new-product");
    EXPECT_STREQ(read.version, "2.0.1");
    ReleaseProductInfo(&read);
  }
}

struct RefreshFailure {
  const char *name;
  std::string bytes;  // the archive; none when empty
  const char *identifier;
  const char *message;
};

TEST_F(ArchiveMaintenanceTest, RefusedRefreshesLeaveTheArchiveAsItWas) {
  // Block sizes count the 8-byte head: Padded to 88 makes a block of 96 and to 104 one of 112, and
  // only 104 is refreshed; a size field of 0 is smaller than the head and cannot be stepped over.
  const RefreshFailure cases[] = {
      {"missing archive", "", "app", "ERROR: Could not obtain QAR information.\n"},
      {"older layout", BuildArchive({Item("a", "b")}), "app",
       "ERROR: Could not refresh because block does not exist\n"},
      {"signed", NewerArchive({"SIG"}, {ProductBlock("a", "1")}), "app",
       "ERROR: Cannot refresh a signed QAR\n"},
      {"nine signatures",
       NewerArchive({"1", "2", "3", "4", "5", "6", "7", "8", "9"}, {ProductBlock("a", "1")}), "app",
       "ERROR: Could not obtain QAR information.\n"},
      {"no product block", NewerArchive({}, {Block(2, "other")}), "app",
       "ERROR: Could not refresh because block does not exist\n"},
      // A product block of another size is not overwritten by one of 104.
      {"block of 96 bytes", NewerArchive({}, {Block(1, Padded("a", "1", 88))}), "app",
       "ERROR: Cannot refresh a Product Information Block of 96 bytes\n"},
      {"block of 112 bytes", NewerArchive({}, {Block(1, Padded("a", "1", 104))}), "app",
       "ERROR: Cannot refresh a Product Information Block of 112 bytes\n"},
      {"block size below its head",
       NewerArchive({}, {BigEndian32(0) + BigEndian32(2), ProductBlock("a", "1")}), "app",
       "ERROR: Could not seek past current block.\n"},
      {"identifier too long", NewerArchive({}, {ProductBlock("a", "1")}),
       "0123456789012345678901234567890123456789012345678901234567890123",
       "Could not concat Product Information Block\n"},
  };
  for (const RefreshFailure &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("refresh.qar");
    // Removes the previous case's file, so the missing-archive case finds none.
    unlink(path.c_str());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(WriteBytes(path, c.bytes));
    }
    ProductInfo info = Info(c.identifier, "2.0");
    int rv =
        CaptureStderr(Path("stderr.txt"), [&] { return RefreshProductInfo(path.c_str(), &info); });
    EXPECT_EQ(rv, -1);
    EXPECT_EQ(ReadFile(Path("stderr.txt")), c.message);
    // Every refused refresh must leave the bytes exactly as written.
    if (!c.bytes.empty()) {
      EXPECT_EQ(ReadFile(path), c.bytes);
    }
  }
}

TEST_F(ArchiveMaintenanceTest, RefreshOfAReadOnlyArchiveAsNobody) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_NOBODY_REACHES(dir_);
  std::string path = Path("read-only.qar");
  std::string bytes = NewerArchive({}, {ProductBlock("a", "1")});
  ASSERT_TRUE(WriteBytes(path, bytes));
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ProductInfo info = Info("app", "2.0");
  // Root passes permission checks, so the refusal of a 0444 file is only seen from a child run as
  // nobody; the child maps the expected -1 to status 0.
  int status = RunInChild(
      [&] {
        return CaptureStderr(Path("stderr.txt"),
                             [&] { return RefreshProductInfo(path.c_str(), &info); }) == -1
                   ? 0
                   : 1;
      },
      true);
  EXPECT_EQ(status, 0);
  // Opening the file for writing fails, so nothing is changed.
  EXPECT_EQ(ReadFile(Path("stderr.txt")), "ERROR: could not open target file: " + path + "\n");
  EXPECT_EQ(ReadFile(path), bytes);
}

// Writes that the file system refuses (here: beyond the file size limit)
// must end as failures, also when they only show when a stream is closed.
TEST_F(ArchiveMaintenanceTest, RefusedWritesAreFailures) {
  WriteFile(Path("src/big"), BinaryContent(20000));
  ASSERT_TRUE(WriteBytes(Path("item.qar"), BuildArchive({RawItem("item", BinaryContent(6000))})));
  ASSERT_TRUE(WriteBytes(Path("refresh.qar"), NewerArchive({}, {ProductBlock("a", "1")})));

  struct Case {
    const char *name;
    rlim_t limit;
    std::function<int()> operation;
  };
  const Case cases[] = {
      {"create", 8192,
       [&] {
         const char *files[] = {"big"};
         ProductInfo info = Info("app", "1");
         return CreateArchive(Path("out.qar").c_str(), 1, files, &info);
       }},
      {"extract", 4096, [&] { return ExtractAllItems(Path("item.qar").c_str()); }},
      {"refresh", 64,
       [&] {
         ProductInfo info = Info("app", "2");
         return CaptureStderr(Path("stderr.txt"), [&] {
           return RefreshProductInfo(Path("refresh.qar").c_str(), &info);
         });
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Extraction writes into dst; creation reads "big" from src.
    ASSERT_EQ(chdir(Path(std::string(c.name) == "extract" ? "dst" : "src").c_str()), 0);
    int status = RunInChild(
        [&] {
          // Without this, passing RLIMIT_FSIZE raises SIGXFSZ and kills the child; with it
          // ignored, the write fails with EFBIG and the code must report that.
          signal(SIGXFSZ, SIG_IGN);
          // Set in a child, so the limit does not reach the test process. Each limit is below what
          // the case writes: 8192 against a 20000-byte file, 4096 against a 6000-byte item, 64
          // against a product block ending at 128.
          struct rlimit limit = {c.limit, c.limit};
          // Statuses 2 and 1 tell a failed setup apart from an operation that did not fail.
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
          return c.operation() == -1 ? 0 : 1;
        },
        false);
    EXPECT_EQ(status, 0);
  }
  EXPECT_FALSE(Exists(Path("out.qar")));
  // Only the refresh case captured stderr; the child's file stays behind for the parent to read.
  EXPECT_EQ(ReadFile(Path("stderr.txt")), "Could not concat Product Information Block\n");
}

TEST_F(ArchiveMaintenanceTest, ExtractionRefusesNamesThatLeaveTheFolder) {
  ASSERT_EQ(mkdir(Path("dst/inner").c_str(), 0755), 0);
  Enter("dst/inner");
  const std::string absolute = Path("absolute-target");
  // An absolute name, a bare "..", and names with ".." as a whole component at the start, middle
  // or end.
  const std::string refused[] = {absolute, "..", "../up", "a/../b", "a/..", "../dst/inner/x"};
  for (const std::string &name : refused) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WriteBytes(Path("names.qar"), BuildArchive({RawItem(name, "escaped")})));
    EXPECT_EQ(ExtractAllItems(Path("names.qar").c_str()), -1);
    EXPECT_TRUE(TreeSnapshot(Path("dst/inner")).empty());
    EXPECT_FALSE(Exists(absolute));
    EXPECT_FALSE(Exists(Path("dst/up")));
  }
  // Names that only look like them stay inside.
  const std::string accepted[] = {"..a", "a..", "b/..c/d", "./e", "f//g"};
  for (const std::string &name : accepted) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WriteBytes(Path("names.qar"), BuildArchive({RawItem(name, "inside")})));
    EXPECT_EQ(ExtractAllItems(Path("names.qar").c_str()), 0);
    // Each lands under inner at the name as written, with its folders made as needed.
    EXPECT_EQ(ReadFile(Path("dst/inner/" + name)), "inside");
  }
}

TEST_F(ArchiveMaintenanceTest, ExtractionNeverFollowsLinksOutOfTheFolder) {
  ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
  WriteFile(Path("outside/victim"), "untouched");
  // dirlink points at the folder outside dst and filelink at the file in it; each item name below
  // goes through one of them.
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("dst/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside/victim").c_str(), Path("dst/filelink").c_str()), 0);
  Enter("dst");
  for (const char *name : {"dirlink/new", "dirlink/sub/new", "filelink", "dirlink/victim"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WriteBytes(Path("links.qar"), BuildArchive({RawItem(name, "written")})));
    EXPECT_EQ(ExtractAllItems(Path("links.qar").c_str()), -1);
    // The outside folder must keep exactly the victim file, with its mode and content, after every
    // refused name.
    EXPECT_EQ(TreeSnapshot(Path("outside")),
              (std::map<std::string, std::string>{{"victim", "file 0100644 untouched"}}));
  }
}

TEST_F(ArchiveMaintenanceTest, ExtractedFilesGetOnlyThePermissionBits) {
  // Stored mode to resulting stat mode under umask 022: 01777 loses the sticky bit and the umask
  // removes group and other write, giving 0755; 04755 and 02711 lose their set-id bits; the type
  // bits of 0100640 are not taken as permissions.
  const std::pair<uint32_t, mode_t> modes[] = {
      {0755, 0100755},  {0600, 0100600},  {04755, 0100755},
      {02711, 0100711}, {01777, 0100755}, {0100640, 0100640},
  };
  Enter("dst");
  for (const auto &[stored, expected] : modes) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(WriteBytes(Path("modes.qar"), BuildArchive({RawItem("file", "x", stored)})));
    // Removes the previous case's file so each case creates it anew.
    unlink("file");
    EXPECT_EQ(ExtractAllItems(Path("modes.qar").c_str()), 0);
    EXPECT_EQ(ModeOf(Path("dst/file")), expected);
  }
}

TEST_F(ArchiveMaintenanceTest, AnItemThatRunsPastTheArchiveEndFails) {
  // "whole" lies in the data; "cut" starts 5 bytes before the end of the
  // file and claims 100 bytes.
  std::string data = "whole";
  std::string index = IndexEntry(8, 5, 0644, "whole");
  // 8 bytes of header, 5 of data, 4 of index size, 18 for the "whole" entry (12 + 5 + NUL) and 16
  // for "cut" (12 + 3 + NUL): 51 bytes, so "cut" starts at 46.
  uint32_t fileSize = 8 + (uint32_t)data.size() + 4 + (uint32_t)index.size() + 13 + 3;
  index += IndexEntry(fileSize - 5, 100, 0644, "cut");
  ASSERT_TRUE(WriteBytes(Path("cut.qar"), ArchiveWithIndex(data, index)));
  ASSERT_EQ(ReadFile(Path("cut.qar")).size(), fileSize);
  Enter("dst");
  EXPECT_EQ(ExtractAllItems(Path("cut.qar").c_str()), -1);
  // The 5 bytes that exist are written out before the read past the end fails.
  EXPECT_EQ(ReadFile(Path("dst/cut")).size(), 5u);
}

TEST_F(ArchiveMaintenanceTest, MakesTheDirectoriesAboveAPath) {
  Enter("dst");
  // Only folders before the last slash are made: the trailing slash makes "other" itself a folder,
  // "plain" needs none, and no files are created.
  MakeParentDirs("a/b/c/file");
  MakeParentDirs("a/b/other/");
  MakeParentDirs("plain");
  EXPECT_EQ(TreeSnapshot(Path("dst")), (std::map<std::string, std::string>{
                                           {"a", "dir 0040755"},
                                           {"a/b", "dir 0040755"},
                                           {"a/b/c", "dir 0040755"},
                                           {"a/b/other", "dir 0040755"},
                                       }));
}

}  // namespace
