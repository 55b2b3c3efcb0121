// The layout of the area before the first item's data, the product
// information block, and the archive reader's product checks.
#include "archive/product_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/archive_maintenance.h"
#include "archive/archive_reader.h"
#include "archive_builder.h"
#include "base/result_codes.h"
#include "test_support.h"

namespace {

// An archive with one item ("item", content "data") whose data follows
// the given bytes at offset 8: none for the older layout, else the size
// field, signatures and blocks of the newer one.
std::string ArchiveAfter(const std::string &middle) {
  // The bytes are "QAR1", then the big-endian offset where the index's length field starts, then
  // middle, data, index length and index. With an empty middle, the data sits at 8 and the index
  // length at 12.
  uint32_t dataOffset = 8 + (uint32_t)middle.size();
  std::string data = "data";
  std::string index = IndexEntry(dataOffset, (uint32_t)data.size(), 0644, "item");
  return "QAR1" + BigEndian32(dataOffset + (uint32_t)data.size()) + middle + data +
         BigEndian32((uint32_t)index.size()) + index;
}

// The newer layout's middle: archive size (left 0), the signatures (each
// with algorithm id 1), and when withBlocks the block count and blocks.
std::string NewerMiddle(const std::vector<std::string> &signatures,
                        const std::vector<std::string> &blocks, bool withBlocks = true) {
  // With withBlocks false, nothing follows the signatures, so they end where the data begins.
  std::string middle = std::string(8, '\0') + BigEndian32((uint32_t)signatures.size());
  for (const std::string &signature : signatures)
    middle += BigEndian32(1) + BigEndian32((uint32_t)signature.size()) + signature;
  if (withBlocks) {
    middle += BigEndian32((uint32_t)blocks.size());
    for (const std::string &block : blocks) middle += block;
  }
  return middle;
}

// The size counts the 8-byte head of size and id, so Block(1, "y") is 9 bytes and its size field
// says 9.
std::string Block(uint32_t id, const std::string &content) {
  return BigEndian32((uint32_t)content.size() + 8) + BigEndian32(id) + content;
}

// Identifier and version with their NULs, padded with zeros to the length.
std::string ProductContent(const std::string &identifier, const std::string &version,
                           size_t length = 96) {
  // The default 96 is a 104-byte block less its 8-byte head, the content size
  // WriteProductInfoBlock emits. Content longer than the length is left as it is, not cut.
  std::string content = identifier + '\0' + version + '\0';
  if (content.size() < length) content.append(length - content.size(), '\0');
  return content;
}

class ProductInfoTest : public TempDirTest {
 protected:
  // Writes the bytes to a file in the temporary directory; its path.
  std::string Archive(const std::string &name, const std::string &bytes) {
    std::string path = Path(name);
    EXPECT_TRUE(WriteBytes(path, bytes));
    return path;
  }
};

// additionalBlocksOffset is where the first block would start, just past the block count. When
// there is no block count, it is where the data begins: 8 in the older layout, 42 for "signatures
// only".
struct LayoutCase {
  const char *name;
  std::string middle;
  bool hasSignatureArea;
  uint32_t signatureCount;
  bool hasAdditionalBlocks;
  uint32_t additionalBlockCount;
  int64_t additionalBlocksOffset;
};

TEST_F(ProductInfoTest, ReportsTheLayoutBeforeTheItemData) {
  const LayoutCase cases[] = {
      // In the older layout the value at offset 16 is index bytes; unused.
      {"older", "", false, 0, false, 0, 8},
      // 8 + size 8 + count 4 + signature 4 + 4 + 9, then the block count.
      {"signature and block", NewerMiddle({"SIGNATURE"}, {Block(1, ProductContent("a", "1"))}),
       true, 1, true, 1, 41},
      {"two blocks", NewerMiddle({}, {Block(2, "x"), Block(1, "y")}), true, 0, true, 2, 24},
      // Signatures that end where the data begins leave no room for blocks.
      {"signatures only", NewerMiddle({"abc", "def"}, {}, false), true, 2, false, 0, 42},
  };
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Archive("layout.qar", ArchiveAfter(c.middle));
    // Outputs are seeded with wrong values (the opposite flag, 99, -1), so any output left
    // unwritten shows up as a failure.
    bool hasSignatureArea = !c.hasSignatureArea, hasAdditionalBlocks = !c.hasAdditionalBlocks;
    uint32_t signatureCount = 99, blockCount = 99;
    int64_t blocksOffset = -1;
    ASSERT_EQ(ReadArchiveInfoFromPath(path.c_str(), &hasSignatureArea, &signatureCount,
                                      &hasAdditionalBlocks, &blockCount, &blocksOffset),
              0);
    EXPECT_EQ(hasSignatureArea, c.hasSignatureArea);
    if (c.hasSignatureArea) {
      EXPECT_EQ(signatureCount, c.signatureCount);
    }
    EXPECT_EQ(hasAdditionalBlocks, c.hasAdditionalBlocks);
    EXPECT_EQ(blockCount, c.additionalBlockCount);
    EXPECT_EQ(blocksOffset, c.additionalBlocksOffset);

    // Without the count, the offset is the same, from the position alone.
    blocksOffset = -1;
    ASSERT_EQ(ReadArchiveInfoFromPath(path.c_str(), nullptr, nullptr, &hasAdditionalBlocks, nullptr,
                                      &blocksOffset),
              0);
    EXPECT_EQ(hasAdditionalBlocks, c.hasAdditionalBlocks);
    EXPECT_EQ(blocksOffset, c.additionalBlocksOffset);
  }
}

// nine.qar has nine one-byte signatures and one product block.
TEST_F(ProductInfoTest, LayoutQuestionsThatCannotBeAnswered) {
  std::string nine =
      Archive("nine.qar", ArchiveAfter(NewerMiddle({"1", "2", "3", "4", "5", "6", "7", "8", "9"},
                                                   {Block(1, ProductContent("a", "1"))})));
  // hasAdditionalBlocks and blockCount stay uninitialised, because only the return value is
  // checked where they are passed.
  bool hasSignatureArea = false, hasAdditionalBlocks;
  uint32_t blockCount;
  // Nine signatures are too many once the blocks behind them are asked for.
  EXPECT_EQ(ReadArchiveInfoFromPath(nine.c_str(), nullptr, nullptr, &hasAdditionalBlocks,
                                    &blockCount, nullptr),
            -1);
  EXPECT_EQ(
      ReadArchiveInfoFromPath(nine.c_str(), &hasSignatureArea, nullptr, nullptr, nullptr, nullptr),
      0);
  EXPECT_TRUE(hasSignatureArea);
  // Neither the signature area nor the blocks asked for.
  uint32_t signatureCount;
  EXPECT_EQ(
      ReadArchiveInfoFromPath(nine.c_str(), nullptr, &signatureCount, nullptr, nullptr, nullptr),
      -1);
  // A file too short to hold an index.
  std::string tiny = Archive("tiny.qar", "QAR1");
  EXPECT_EQ(
      ReadArchiveInfoFromPath(tiny.c_str(), &hasSignatureArea, nullptr, nullptr, nullptr, nullptr),
      -1);
  EXPECT_EQ(ReadArchiveInfoFromPath(Path("missing.qar").c_str(), &hasSignatureArea, nullptr,
                                    nullptr, nullptr, nullptr),
            -1);
}

struct ProductCase {
  const char *name;
  std::string middle;
  const char *identifier;  // null when the read fails
  const char *version;
};

// Each archive is read twice, once through the open archive and once by path, and both must agree.
// An identifier of 63 bytes plus a version of 31 bytes, with two NULs, fills the 96 bytes exactly.
// One byte more in either field, or 97 bytes of content, is refused. So is a block whose size is
// below its 8-byte head, even when a good block follows it.
TEST_F(ProductInfoTest, ReadsTheProductInformationBlock) {
  const std::string id63(63, 'i'), version31(31, 'v');
  const ProductCase cases[] = {
      {"after a block of another id",
       NewerMiddle({}, {Block(7, "other"), Block(1, ProductContent("app", "1.0"))}), "app", "1.0"},
      {"the first of two",
       NewerMiddle({}, {Block(1, ProductContent("a", "1")), Block(1, ProductContent("b", "2"))}),
       "a", "1"},
      {"signed", NewerMiddle({"SIG"}, {Block(1, ProductContent("app", "2"))}), "app", "2"},
      {"short block",
       NewerMiddle({}, {Block(1, std::string("app\0"
                                             "3.1\0",
                                             8))}),
       "app", "3.1"},
      {"texts filling the block", NewerMiddle({}, {Block(1, ProductContent(id63, version31))}),
       id63.c_str(), version31.c_str()},
      {"content without NULs", NewerMiddle({}, {Block(1, "app")}), "app", ""},
      {"older layout", "", nullptr, nullptr},
      {"no product block", NewerMiddle({}, {Block(2, ProductContent("app", "1"))}), nullptr,
       nullptr},
      {"content of 97 bytes", NewerMiddle({}, {Block(1, ProductContent("app", "1", 97))}), nullptr,
       nullptr},
      {"empty block", NewerMiddle({}, {Block(1, "")}), nullptr, nullptr},
      {"identifier of 64 bytes", NewerMiddle({}, {Block(1, ProductContent(id63 + "i", "1"))}),
       nullptr, nullptr},
      {"version of 32 bytes", NewerMiddle({}, {Block(1, ProductContent("a", version31 + "v"))}),
       nullptr, nullptr},
      {"identifier filling the content", NewerMiddle({}, {Block(1, std::string(96, 'i'))}), nullptr,
       nullptr},
      {"block size below its head",
       NewerMiddle({}, {BigEndian32(0) + BigEndian32(2), Block(1, ProductContent("a", "1"))}),
       nullptr, nullptr},
      {"nine signatures",
       NewerMiddle({"1", "2", "3", "4", "5", "6", "7", "8", "9"}, {Block(1, "a")}), nullptr,
       nullptr},
  };
  for (const ProductCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Archive("product.qar", ArchiveAfter(c.middle));
    ArchiveFile *archive = OpenArchive(path.c_str());
    ASSERT_NE(archive, nullptr);

    // Both outputs start null, so a failed read can be seen to leave identifier null. Releasing
    // them is then done in every case, failed ones included.
    ProductInfo fromArchive = {nullptr, nullptr}, fromPath = {nullptr, nullptr};
    int rvArchive = ReadProductInfo(archive, &fromArchive);
    int rvPath = ReadProductInfoFromPath(path.c_str(), &fromPath);
    if (c.identifier) {
      EXPECT_EQ(rvArchive, 0);
      EXPECT_EQ(rvPath, 0);
      for (const ProductInfo *info : {&fromArchive, &fromPath}) {
        EXPECT_STREQ(info->identifier, c.identifier);
        EXPECT_STREQ(info->version, c.version);
      }
      // The archive's items are still read as before.
      ArchiveItem *item = FindItem(archive, "item");
      // Eight bytes are asked for and the item's four are returned, so reading past the product
      // block still finds the item data.
      char bytes[8];
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(ReadItemBytes(archive, item, 0, bytes, sizeof(bytes)), 4);
      EXPECT_EQ(std::string(bytes, 4), "data");
    } else {
      EXPECT_EQ(rvArchive, -1);
      EXPECT_EQ(rvPath, -1);
      EXPECT_EQ(fromArchive.identifier, nullptr);
      EXPECT_EQ(fromPath.identifier, nullptr);
    }
    ReleaseProductInfo(&fromArchive);
    ReleaseProductInfo(&fromPath);
    CloseArchive(archive);
  }
  // A path that does not exist fails the same way.
  ProductInfo info = {nullptr, nullptr};
  EXPECT_EQ(ReadProductInfoFromPath(Path("missing.qar").c_str(), &info), -1);
}

struct WriteCase {
  std::string identifier;
  std::string version;
  bool written;
};

// A written block is 104 bytes: size 104, id 1, then 96 bytes of content. The builder's dataOffset
// moves from 24 to 128. A refused block writes nothing and leaves the offset at 24.
TEST_F(ProductInfoTest, WritesBlocksOf104Bytes) {
  const WriteCase cases[] = {
      {"app", "1.0", true},
      {"", "", true},
      // 63 + 31 bytes and two NULs fill the block exactly: accepted.
      {std::string(63, 'i'), std::string(31, 'v'), true},
      {std::string(64, 'i'), "1.0", false},
      {"app", std::string(32, 'v'), false},
  };
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.identifier + " " + c.version);
    std::string path = Path("block");
    FILE *stream = fopen(path.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    std::string identifier = c.identifier, version = c.version;
    ProductInfo info = {identifier.data(), version.data()};
    IndexBuilder builder = {24, nullptr, 0, 0};
    int rv = WriteProductInfoBlock(stream, &builder, &info);
    ASSERT_EQ(fclose(stream), 0);
    if (c.written) {
      EXPECT_EQ(rv, 0);
      EXPECT_EQ(builder.dataOffset, 128);
      EXPECT_EQ(ReadFile(path),
                BigEndian32(104) + BigEndian32(1) + ProductContent(c.identifier, c.version, 96));
    } else {
      EXPECT_EQ(rv, -1);
      EXPECT_EQ(builder.dataOffset, 24);
      EXPECT_EQ(ReadFile(path), "");
    }
  }

  // A null version, null info or null stream are each refused. Nothing reaches the file, even
  // though the same stream is used for the first two.
  FILE *stream = fopen(Path("block").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  char app[] = "app";
  ProductInfo noVersion = {app, nullptr};
  EXPECT_EQ(WriteProductInfoBlock(stream, nullptr, &noVersion), -1);
  EXPECT_EQ(WriteProductInfoBlock(stream, nullptr, nullptr), -1);
  ProductInfo complete = {app, app};
  EXPECT_EQ(WriteProductInfoBlock(nullptr, nullptr, &complete), -1);
  ASSERT_EQ(fclose(stream), 0);
  EXPECT_EQ(ReadFile(Path("block")), "");
}

struct VerifyCase {
  const char *archiveIdentifier;
  const char *accepted;  // null for none
  const char *version;
  int expected;
};

TEST_F(ProductInfoTest, VerifiesIdentifierAndVersionOfTheOpenArchive) {
  ArchiveReader archiveReader;
  const std::string longList = std::string(506, 'x') + ",beta";  // "beta" ends at byte 511
  const std::string tooLongList = std::string(507, 'x') + ",beta";
  const VerifyCase cases[] = {
      {"alpha", "alpha, beta", "1.9", RESULT_OK},
      {"beta", "alpha, beta", "1.9", RESULT_OK},
      {"beta", "alpha, beta", "1.8", RESULT_OK},
      {"beta", "alpha, beta", "2.0", RESULT_ARCHIVE_OLDER},
      {"gamma", "alpha, beta", "1.0", RESULT_IDENTIFIER_REFUSED},
      {"beta", "alpha\tbeta", "1.9", RESULT_OK},
      {"beta", "betamax,alpha", "1.0", RESULT_IDENTIFIER_REFUSED},
      {"beta", " ,\t", "1.0", RESULT_IDENTIFIER_REFUSED},
      // A refused identifier is reported before an older version.
      {"gamma", "alpha", "9", RESULT_IDENTIFIER_REFUSED},
      {"beta", nullptr, "1.9", RESULT_OK},
      {"beta", "", "2", RESULT_ARCHIVE_OLDER},
      {"beta", longList.c_str(), "1", RESULT_OK},
      {"beta", tooLongList.c_str(), "1", RESULT_IDENTIFIER_REFUSED},
  };
  std::string item = Path("item");
  // The item is given already bzip2-compressed, and extraction must give back "content".
  WriteFile(item, Bzip2("content"));
  for (const VerifyCase &c : cases) {
    SCOPED_TRACE(std::string(c.archiveIdentifier) + " in [" + (c.accepted ? c.accepted : "none") +
                 "] from " + c.version);
    std::string identifier = c.archiveIdentifier, version = "1.9";
    ProductInfo info = {identifier.data(), version.data()};
    const char *files[] = {item.c_str()};
    ASSERT_EQ(CreateArchive(Path("verify.qar").c_str(), 1, files, &info), 0);
    ASSERT_EQ(archiveReader.Open(Path("verify.qar").c_str()), RESULT_OK);
    EXPECT_EQ(archiveReader.CheckOpen(), RESULT_OK);
    EXPECT_EQ(archiveReader.VerifyProductInfo(c.accepted, c.version), c.expected);
    // The reader still extracts after the check.
    EXPECT_EQ(archiveReader.ExtractFile(item.c_str(), Path("out").c_str()), RESULT_OK);
    EXPECT_EQ(ReadFile(Path("out")), "content");
    archiveReader.Close();
  }

  // Older layout: no product information.
  ASSERT_TRUE(WriteBytes(Path("older.qar"), BuildArchive({Item("a", "b")})));
  ASSERT_EQ(archiveReader.Open(Path("older.qar").c_str()), RESULT_OK);
  EXPECT_EQ(archiveReader.VerifyProductInfo(nullptr, "1"), RESULT_NO_PRODUCT_INFO);
  archiveReader.Close();

  // After Close, and after an Open that fails, the reader reports not open. Close is also called
  // again on a reader that is not open.
  EXPECT_EQ(archiveReader.CheckOpen(), RESULT_ARCHIVE_NOT_OPEN);
  EXPECT_EQ(archiveReader.VerifyProductInfo("alpha", "1"), RESULT_ARCHIVE_NOT_OPEN);
  EXPECT_EQ(archiveReader.Open(Path("missing.qar").c_str()), RESULT_READ_FAILED);
  EXPECT_EQ(archiveReader.CheckOpen(), RESULT_ARCHIVE_NOT_OPEN);
  archiveReader.Close();
}

}  // namespace
