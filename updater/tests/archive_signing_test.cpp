// Signing update archives, checking their signatures against given keys,
// and the key files the keys come from.
#include "archive/archive_signing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/archive_maintenance.h"
#include "archive/archive_reader.h"
#include "archive/product_info.h"
#include "archive/signing_keys.h"
#include "archive_builder.h"
#include "base/result_codes.h"
#include "base/worker_pool.h"
#include "test_support.h"

namespace {

// An algorithm id no version of this library knows.
constexpr uint32_t kUnknownAlgorithm = 0x0BAD1D0C;

// Writes the high 32 bits first, so 0x0000000100000002 becomes the bytes 00 00 00 01 00 00 00 02.
// This is the form of the header's 8-byte archive size at offset 8.
std::string BigEndian64(uint64_t value) {
  return BigEndian32((uint32_t)(value >> 32)) + BigEndian32((uint32_t)value);
}

// Reads four bytes as a big-endian number. The casts to unsigned char keep bytes of 0x80 and above
// from sign-extending, so 00 00 01 04 reads as 260. The string must hold at + 4 bytes.
uint32_t Read32(const std::string &bytes, size_t at) {
  return (uint32_t)(unsigned char)bytes[at] << 24 | (uint32_t)(unsigned char)bytes[at + 1] << 16 |
         (uint32_t)(unsigned char)bytes[at + 2] << 8 | (uint32_t)(unsigned char)bytes[at + 3];
}

// Overwrites exactly four bytes in place, so the string keeps its length and no later offset
// moves.
void Put32(std::string *bytes, size_t at, uint32_t value) {
  bytes->replace(at, 4, BigEndian32(value));
}

// The length field counts the block's own 8-byte header (length and id) as well as the content, so
// Block(7, "other block content") is 8 + 19 = 27 bytes.
std::string Block(uint32_t id, const std::string &content) {
  return BigEndian32((uint32_t)content.size() + 8) + BigEndian32(id) + content;
}

// Holds the identifier and the version, each NUL-terminated, padded with zeros to 96 bytes under
// block id 1, so every product block is 104 bytes. Both texts, with their terminators, must fit in
// 96 bytes.
std::string ProductBlock(const std::string &identifier, const std::string &version) {
  std::string content = identifier + '\0' + version + '\0';
  content.append(96 - content.size(), '\0');
  return Block(1, content);
}

// One signature entry in its file form.
std::string Entry(uint32_t algorithm, const std::string &bytes) {
  // Lays out the algorithm id, then the length of the bytes alone (the 8 header bytes are not
  // counted), then the bytes. An Ed25519ph entry with its 96 bytes is therefore 104 bytes long.
  return BigEndian32(algorithm) + BigEndian32((uint32_t)bytes.size()) + bytes;
}

// An unsigned archive of the newer layout: no signatures, the blocks, the
// items' stored bytes, the index, then the trailing bytes.
std::string UnsignedArchive(const std::vector<std::string> &blocks,
                            const std::vector<StoredItem> &items,
                            const std::string &trailing = "") {
  // The 16-byte header (magic, index offset, archive size) is followed by the signature count, 0
  // here, at offset 16 and the block count at offset 20.
  std::string middle = BigEndian32(0) + BigEndian32((uint32_t)blocks.size());
  for (const std::string &block : blocks) middle += block;
  // The items' data starts right after the blocks. With one product block that is 16 + 8 + 104 =
  // 128.
  uint32_t position = 16 + (uint32_t)middle.size();
  std::string data, index;
  for (const StoredItem &item : items) {
    // Each index entry records where its item's bytes will lie, so offsets grow by the stored
    // sizes in item order.
    index += IndexEntry(position + (uint32_t)data.size(), (uint32_t)item.stored.size(), item.mode,
                        item.name);
    data += item.stored;
  }
  // The index comes after the last item's data. The size field counts the whole file: header,
  // blocks, data, the index's 4-byte length, the index and the trailing bytes.
  uint32_t indexOffset = position + (uint32_t)data.size();
  uint64_t size = indexOffset + 4 + index.size() + trailing.size();
  return "QAR1" + BigEndian32(indexOffset) + BigEndian64(size) + middle + data +
         BigEndian32((uint32_t)index.size()) + index + trailing;
}

// The unsigned archive with the entries put in at offset 20, every
// position in the header and the index moved past them: what signing
// makes, with entries of our choosing.
std::string WithEntries(const std::string &unsignedArchive,
                        const std::vector<std::string> &entries) {
  std::string all;
  for (const std::string &entry : entries) all += entry;
  // Every byte from offset 20 on moves by the entries' total length, for example 104 for one
  // Ed25519ph entry.
  uint32_t shift = (uint32_t)all.size();
  uint32_t indexOffset = Read32(unsignedArchive, 4);
  // Offsets 0 to 19 (the header and the signature count) stay in place, and the entries go between
  // the signature count and the block count.
  std::string out = unsignedArchive.substr(0, 20) + all + unsignedArchive.substr(20);
  Put32(&out, 4, indexOffset + shift);
  // The size field is rebuilt from the final length rather than adjusted, so it matches the file
  // whatever the entries add.
  out.replace(8, 8, BigEndian64(out.size()));
  Put32(&out, 16, (uint32_t)entries.size());
  // The index starts at the moved index offset with its 4-byte length. Each entry holds offset,
  // length and mode, 4 bytes each, then a NUL-terminated name.
  size_t at = indexOffset + shift + 4;
  size_t end = at + Read32(out, indexOffset + shift);
  while (at < end) {
    Put32(&out, at, Read32(out, at) + shift);
    // The search for the name's terminator starts 12 bytes into the entry, so zero bytes inside
    // the offset, length or mode fields are not taken for it. One past that NUL is the next entry.
    at = out.find('\0', at + 12) + 1;
  }
  return out;
}

// The stored bytes of every item as the reader gives them, by name.
std::vector<std::pair<std::string, std::string>> ItemsOf(ArchiveFile *archive) {
  std::vector<std::pair<std::string, std::string>> items;
  ForEachItem(
      archive,
      [](ArchiveFile *file, ArchiveItem *item, void *userData) {
        // Reads the item in 4096-byte pieces, each from the offset reached so far. The loop runs
        // until ReadItemBytes returns 0 at the end or a negative count on failure, and a failure
        // is reported to ForEachItem as -1.
        std::string stored;
        char piece[4096];
        int32_t count;
        while ((count = ReadItemBytes(file, item, (int32_t)stored.size(), piece,
                                      (int32_t)sizeof(piece))) > 0)
          stored.append(piece, (size_t)count);
        // userData is the items vector passed below, so the pairs come out in the order
        // ForEachItem visits the items.
        static_cast<std::vector<std::pair<std::string, std::string>> *>(userData)->push_back(
            {item->name, stored});
        return count < 0 ? -1 : 0;
      },
      &items);
  return items;
}

// Runs the signing library on archive files in the temporary directory. check_ keeps the per-entry
// states of the last Check or OpenChecked, and the tests read them right after each call.
class ArchiveSigningTest : public TempDirTest {
 protected:
  // A new key pair in files named after it, read back as the callers of
  // the library read them.
  void MakeKeys(const std::string &name, SecretKey *secret, PublicKey *key) {
    // why starts empty, so a reason set by a failing call shows in the assertion message.
    const char *why = "";
    std::string secretPath = Path(name + ".secret"), publicPath = Path(name + ".public");
    // Writes the key files, then reads them back with the same calls the library's callers use, so
    // the keys handed out are exactly what the files hold. ReadPublicKeys, given room for one key,
    // must return 1. Because this helper is void, a failed assertion only leaves it; callers that
    // must stop wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(MakeKeyPair(secretPath.c_str(), publicPath.c_str(), &why)) << why;
    ASSERT_TRUE(ReadSecretKey(secretPath.c_str(), secret, &why)) << why;
    ASSERT_EQ(ReadPublicKeys(publicPath.c_str(), key, 1, &why), 1) << why;
  }

  // Signs the archive at path in place with the one key. On failure the library's reason goes into
  // the message.
  void Sign(const std::string &path, const SecretKey &key) {
    const char *why = "";
    ASSERT_TRUE(SignArchive(path.c_str(), &key, 1, &why)) << why;
  }

  // Writes an archive of the items with product information, signed by a
  // new key pair "a", whose public key it gives.
  void WriteSignedArchive(const std::string &path, const std::vector<StoredItem> &items,
                          PublicKey *key) {
    // One product block gives the archive the newer layout that the signer takes.
    ASSERT_TRUE(WriteBytes(path, UnsignedArchive({ProductBlock("product", "1.0")}, items)));
    SecretKey secret;
    ASSERT_NO_FATAL_FAILURE(MakeKeys("a", &secret, key));
    Sign(path, secret);
    // Clears the secret key once signing is done, so only the public key leaves this helper.
    WipeSecretKey(&secret);
  }

  // Opens the archive with the reader, checks its signature by the key
  // and has the reader adopt what the check read.
  void OpenChecked(ArchiveReader *reader, const std::string &path, const PublicKey &key) {
    // The check reads through the reader's own open descriptor, so what it verifies is the same
    // file the reader later extracts from.
    ASSERT_EQ(reader->Open(path.c_str()), RESULT_OK);
    VerifiedIndex verified;
    const char *why = "";
    ASSERT_EQ(CheckArchiveSignatures(reader->Descriptor(), &key, 1, &check_, &why, &verified),
              VERDICT_SIGNED)
        << why;
    // The reader takes over what the check read, and the index object is freed once it has been
    // adopted.
    ASSERT_EQ(reader->AdoptVerifiedIndex(&verified), RESULT_OK);
    FreeVerifiedIndex(&verified);
  }

  SignatureVerdict Check(const std::string &path, const std::vector<PublicKey> &keys,
                         SignatureCheck *check, const char **why) {
    // Opens a fresh descriptor on every call, so each check reads the file as it is now. The
    // descriptor is closed before the verdict is returned.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    SignatureVerdict verdict =
        CheckArchiveSignatures(fd, keys.data(), (int)keys.size(), check, why);
    close(fd);
    return verdict;
  }

  SignatureVerdict Check(const std::string &path, const std::vector<PublicKey> &keys) {
    const char *why = "";
    // Uses the fixture's check_, so the test can read the per-entry states from it after the call.
    return Check(path, keys, &check_, &why);
  }

  SignatureCheck check_;
};

TEST_F(ArchiveSigningTest, MakeKeyPairWritesASecretOnlyItsOwnerReadsAndAMatchingPublicKey) {
  // A loose umask shows the modes are the files' own.
  mode_t oldUmask = umask(0);
  const char *why = "";
  bool made = MakeKeyPair(Path("a.secret").c_str(), Path("a.public").c_str(), &why);
  umask(oldUmask);
  ASSERT_TRUE(made) << why;
  // The secret key file is readable only by its owner (0600) and the public one by everyone
  // (0644).
  EXPECT_EQ(ModeOf(Path("a.secret")), (mode_t)(S_IFREG | 0600));
  EXPECT_EQ(ModeOf(Path("a.public")), (mode_t)(S_IFREG | 0644));

  std::string secretText = ReadFile(Path("a.secret")), publicText = ReadFile(Path("a.public"));
  // The secret file is 82 bytes: the 17-byte prefix "ed25519ph-secret ", 64 hex digits (32 bytes)
  // and a newline.
  ASSERT_EQ(secretText.size(), 17u + 64u + 1u);
  EXPECT_EQ(secretText.substr(0, 17), "ed25519ph-secret ");
  // Only lowercase hex follows the prefix, and the first other byte is the newline at 81.
  EXPECT_EQ(secretText.find_first_not_of("0123456789abcdef", 17), 81u);
  ASSERT_EQ(publicText.size(), 17u + 64u + 1u);
  EXPECT_EQ(publicText.substr(0, 17), "ed25519ph-public ");
  // The public file must not contain the secret digits.
  EXPECT_EQ(publicText.find(secretText.substr(17, 64)), std::string::npos);

  // The public key is the secret key's own, and a second pair is another.
  SecretKey secret;
  PublicKey key;
  ASSERT_TRUE(ReadSecretKey(Path("a.secret").c_str(), &secret, &why)) << why;
  ASSERT_EQ(ReadPublicKeys(Path("a.public").c_str(), &key, 1, &why), 1) << why;
  // Bytes 32 onward of the read secret key equal the public key read from the other file.
  EXPECT_EQ(memcmp(secret.bytes + 32, key.bytes, kPublicKeySize), 0);
  char text[kPublicKeyTextSize];
  FormatPublicKey(&key, text);
  // The public file is exactly the prefix, FormatPublicKey's text and a newline.
  EXPECT_EQ(publicText, "ed25519ph-public " + std::string(text) + "\n");

  // A second pair must differ from the first in both files.
  ASSERT_TRUE(MakeKeyPair(Path("b.secret").c_str(), Path("b.public").c_str(), &why)) << why;
  EXPECT_NE(ReadFile(Path("b.secret")), secretText);
  EXPECT_NE(ReadFile(Path("b.public")), publicText);
}

TEST_F(ArchiveSigningTest, MakeKeyPairNeverReplacesAFileAndLeavesNoneWhenRefusing) {
  struct Case {
    const char *name;
    bool secretExists, publicExists;
    bool publicIsDanglingLink;
  };
  const Case cases[] = {
      {"secret file exists", true, false, false},
      {"public file exists", false, true, false},
      {"both exist", true, true, false},
      {"public name is a link to nothing", false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string secretPath = Path("k.secret"), publicPath = Path("k.public");
    // Clears what the previous case left, so each case starts from only what it creates itself.
    unlink(secretPath.c_str());
    unlink(publicPath.c_str());
    unlink(Path("target").c_str());
    if (c.secretExists) WriteFile(secretPath, "old secret\n", 0600);
    if (c.publicExists) WriteFile(publicPath, "old public\n");
    if (c.publicIsDanglingLink) {
      // The public name points at a file that does not exist, so writing through the link would
      // create "target".
      ASSERT_EQ(symlink(Path("target").c_str(), publicPath.c_str()), 0);
    }
    // Snapshots the whole directory: a refusal must leave it unchanged, with no half-written pair
    // and no file created through the link.
    auto before = TreeSnapshot(dir_);
    const char *why = "";
    EXPECT_FALSE(MakeKeyPair(secretPath.c_str(), publicPath.c_str(), &why));
    EXPECT_STRNE(why, "");
    EXPECT_EQ(TreeSnapshot(dir_), before);
  }
}

TEST_F(ArchiveSigningTest, PublicKeyFilesHoldOnlyPublicKeys) {
  // b mixes upper- and lowercase digits. Its first byte is 0x01 and its last is 0xef, which the
  // two-key case checks.
  const std::string a(64, 'a'),
      b = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    const char *name;
    std::string text;
    int expected;
  };
  const Case cases[] = {
      {"one key", "ed25519ph-public " + a + "\n", 1},
      {"comments, blank lines, CRLF, no last newline",
       "# keys\n\n\r\ned25519ph-public " + a + "\r\n# next\ned25519ph-public " + b, 2},
      {"a secret key file", "ed25519ph-secret " + a + "\n", -1},
      {"a secret key among public ones", "ed25519ph-public " + a + "\ned25519ph-secret " + b + "\n",
       -1},
      {"junk", "hello\n", -1},
      {"63 digits", "ed25519ph-public " + a.substr(1) + "\n", -1},
      {"65 digits", "ed25519ph-public " + a + "a\n", -1},
      {"not hexadecimal", "ed25519ph-public " + a.substr(1) + "g\n", -1},
      {"trailing blank", "ed25519ph-public " + a + " \n", -1},
      {"two blanks", "ed25519ph-public  " + a + "\n", -1},
      {"comments only", "# none\n\n", -1},
      {"empty", "", -1},
      {"more keys than asked for",
       "ed25519ph-public " + a + "\ned25519ph-public " + b + "\ned25519ph-public " + a + "\n", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("keys"), c.text);
    // The array has room for two keys, so a third key makes the whole file refused rather than cut
    // short.
    PublicKey keys[2];
    const char *why = "";
    EXPECT_EQ(ReadPublicKeys(Path("keys").c_str(), keys, 2, &why), c.expected);
    // why stays empty exactly when keys were read, and it is set on every refusal.
    EXPECT_EQ(*why == '\0', c.expected > 0) << why;
    if (c.expected == 2) {
      EXPECT_EQ(keys[0].bytes[0], 0xaa);
      EXPECT_EQ(keys[1].bytes[0], 0x01);
      EXPECT_EQ(keys[1].bytes[31], 0xef);
    }
  }
  const char *why = "";
  PublicKey key;
  // A file that does not exist gives -1 with a reason.
  EXPECT_EQ(ReadPublicKeys(Path("missing").c_str(), &key, 1, &why), -1);
  EXPECT_STRNE(why, "");
}

TEST_F(ArchiveSigningTest, SecretKeyFilesHoldExactlyOneSecretKey) {
  const std::string seed(64, '7');
  struct Case {
    const char *name;
    std::string text;
    bool accepted;
  };
  // Exactly one line of 64 hex digits is accepted. One CR before the newline passes but two do
  // not, and a second line is refused even when it repeats the key.
  const Case cases[] = {
      {"secret key", "ed25519ph-secret " + seed + "\n", true},
      {"without newline", "ed25519ph-secret " + seed, true},
      {"CR LF", "ed25519ph-secret " + seed + "\r\n", true},
      {"two CRs", "ed25519ph-secret " + seed + "\r\r\n", false},
      {"a public key file", "ed25519ph-public " + seed + "\n", false},
      {"junk", "secret\n", false},
      {"short seed", "ed25519ph-secret " + seed.substr(2) + "\n", false},
      {"two lines", "ed25519ph-secret " + seed + "\ned25519ph-secret " + seed + "\n", false},
      {"empty", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Written with mode 0600, as MakeKeyPair writes secret files.
    WriteFile(Path("key"), c.text, 0600);
    SecretKey key;
    const char *why = "";
    EXPECT_EQ(ReadSecretKey(Path("key").c_str(), &key, &why), c.accepted);
    EXPECT_EQ(*why == '\0', c.accepted) << why;
  }
}

TEST_F(ArchiveSigningTest, PublicKeysReadBackFromTheirText) {
  PublicKey key, back;
  // Byte i is (i*37 + 5) mod 256, so 5, 42, 79 and so on. Every byte differs from its neighbours,
  // so a swapped or shifted byte would show.
  for (size_t i = 0; i < kPublicKeySize; ++i) key.bytes[i] = (unsigned char)(i * 37 + 5);
  char text[kPublicKeyTextSize];
  FormatPublicKey(&key, text);
  // 32 bytes give 64 hex characters.
  EXPECT_EQ(strlen(text), 64u);
  ASSERT_TRUE(ParsePublicKey(text, &back));
  EXPECT_EQ(memcmp(key.bytes, back.bytes, kPublicKeySize), 0);
  // 63 characters are too short, and a 64th character that is not hex is refused as well.
  EXPECT_FALSE(ParsePublicKey(std::string(63, 'a').c_str(), &back));
  EXPECT_FALSE(ParsePublicKey((std::string(63, 'a') + "x").c_str(), &back));
}

TEST_F(ArchiveSigningTest, ASignedArchiveVerifiesAndReadsAsBefore) {
  ASSERT_EQ(mkdir(Path("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("src/bin").c_str(), 0755), 0);
  std::string content = PseudoRandomBytes(70000, 3);
  WriteFile(Path("src/bin/tool"), Bzip2(content), 0755);
  WriteFile(Path("src/readme"), "read me\n");
  WriteFile(Path("src/empty"), "");
  char oldCwd[PATH_MAX];
  ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
  // CreateArchive runs from src so it takes the names relative to the current directory and stores
  // "bin/tool", not a full path.
  ASSERT_EQ(chdir(Path("src").c_str()), 0);
  const char *files[] = {"bin/tool", "readme", "empty"};
  char identifier[] = "product", version[] = "1.2";
  ProductInfo info = {identifier, version};
  std::string path = Path("signed.qar");
  int created = CreateArchive(path.c_str(), 3, files, &info);
  // The working directory is restored before the result is checked, so a failed assertion does not
  // leave later tests inside src.
  ASSERT_EQ(chdir(oldCwd), 0);
  ASSERT_EQ(created, 0);
  // A mode other than the default shows whether signing keeps the file's mode.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);

  ArchiveFile *archive = OpenArchive(path.c_str());
  ASSERT_NE(archive, nullptr);
  auto itemsBefore = ItemsOf(archive);
  CloseArchive(archive);
  ASSERT_EQ(itemsBefore.size(), 3u);

  SecretKey secret;
  PublicKey key;
  MakeKeys("a", &secret, &key);
  // An archive with no signature entries is reported as not signed.
  EXPECT_EQ(Check(path, {key}), VERDICT_NOT_SIGNED);
  std::string unsignedBytes = ReadFile(path);
  Sign(path, secret);

  // why starts non-empty to show that a successful check sets it to "".
  const char *why = "x";
  EXPECT_EQ(Check(path, {key}, &check_, &why), VERDICT_SIGNED);
  EXPECT_STREQ(why, "");
  EXPECT_EQ(check_.area.count, 1u);
  EXPECT_EQ(check_.states[0], SIGNATURE_VALID);

  // One entry of 104 bytes went in at offset 20; the header says where
  // the index and the end now are; the mode stayed.
  std::string signedBytes = ReadFile(path);
  // One Ed25519ph entry adds 8 header bytes, a 32-byte key and a 64-byte signature.
  ASSERT_EQ(signedBytes.size(), unsignedBytes.size() + 104);
  EXPECT_EQ(signedBytes.substr(20, 8), BigEndian32(kSignatureAlgorithmEd25519ph) + BigEndian32(96));
  // The signer's public key follows the entry header directly.
  EXPECT_EQ(signedBytes.substr(28, 32), std::string((const char *)key.bytes, kPublicKeySize));
  EXPECT_EQ(Read32(signedBytes, 4), Read32(unsignedBytes, 4) + 104);
  EXPECT_EQ(signedBytes.substr(8, 8), BigEndian64(signedBytes.size()));
  EXPECT_EQ(ModeOf(path), (mode_t)(S_IFREG | 0640));

  archive = OpenArchive(path.c_str());
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(ItemsOf(archive), itemsBefore);
  ProductInfo read = {nullptr, nullptr};
  ASSERT_EQ(ReadProductInfo(archive, &read), 0);
  EXPECT_STREQ(read.identifier, "product");
  EXPECT_STREQ(read.version, "1.2");
  ReleaseProductInfo(&read);
  CloseArchive(archive);

  bool hasArea = false, hasBlocks = false;
  uint32_t count = 0, blockCount = 0;
  int64_t blocksOffset = 0;
  ASSERT_EQ(ReadArchiveInfoFromPath(path.c_str(), &hasArea, &count, &hasBlocks, &blockCount,
                                    &blocksOffset),
            0);
  EXPECT_TRUE(hasArea);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(hasBlocks);
  EXPECT_EQ(blockCount, 1u);
  // The blocks begin at 128: 16 header bytes, a 4-byte signature count, the 104-byte entry and a
  // 4-byte block count.
  EXPECT_EQ(blocksOffset, 128);

  // The update run's reader decompresses an item of the signed archive.
  ArchiveReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), RESULT_OK);
  EXPECT_EQ(reader.ExtractFile("bin/tool", Path("tool").c_str()), RESULT_OK);
  reader.Close();
  EXPECT_EQ(ReadFile(Path("tool")), content);

  // Refreshing the product information would break the signature.
  char newVersion[] = "2.0";
  ProductInfo fresh = {identifier, newVersion};
  // Flushes before swapping descriptor 2, so earlier buffered output reaches the real stderr. The
  // second flush pushes the library's message into the file before descriptor 2 is restored.
  fflush(stderr);
  int savedStderr = dup(2);
  int errors = open(Path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(errors, 0);
  dup2(errors, 2);
  int refreshed = RefreshProductInfo(path.c_str(), &fresh);
  fflush(stderr);
  dup2(savedStderr, 2);
  close(errors);
  close(savedStderr);
  EXPECT_EQ(refreshed, -1);
  EXPECT_EQ(ReadFile(Path("stderr.txt")), "ERROR: Cannot refresh a signed QAR\n");
  // The refused refresh left every byte of the signed archive as it was.
  EXPECT_EQ(ReadFile(path), signedBytes);
}

// Where the first item of TamperArchive lies once it is signed once: each
// signature adds 104 bytes before the items.
constexpr uint32_t kTamperFirstItemSigned = 24 + 104 + 27 + 104;

// An index naming the first item where it lies in the signed archive.
std::string DecoyIndex() {
  // Uses the same form as a real index, a length and then one entry naming 17 bytes at the first
  // item's signed offset. An index offset pointing here therefore gives the reader a well-formed
  // index.
  std::string entry = IndexEntry(kTamperFirstItemSigned, 17, 0644, "decoy-name");
  return BigEndian32((uint32_t)entry.size()) + entry;
}

// An archive whose every region can be changed on its own: a product
// block and a block of another id, three items, one of which holds an
// index of its own, and bytes after the index.
std::string TamperArchive() {
  // Two blocks, three items and trailing bytes give every region a signed byte to change. The
  // blocks put the first item at 24 + 104 + 27, and signing adds 104 more.
  std::vector<std::string> blocks = {ProductBlock("tamper-product", "3.1"),
                                     Block(7, "other block content")};
  std::vector<StoredItem> items = {RawItem("first-item", "first item bytes!"),
                                   RawItem("decoy", DecoyIndex()),
                                   RawItem("bin/last", "last item bytes", 0755)};
  return UnsignedArchive(blocks, items, "trailing bytes");
}

TEST_F(ArchiveSigningTest, ChangingAnyRegionOfASignedArchiveBreaksItsSignature) {
  SecretKey secret;
  PublicKey key;
  MakeKeys("a", &secret, &key);
  std::string path = Path("tamper.qar");
  ASSERT_TRUE(WriteBytes(path, TamperArchive()));
  Sign(path, secret);
  ASSERT_EQ(Check(path, {key}), VERDICT_SIGNED);
  const std::string good = ReadFile(path);
  // Confirms kTamperFirstItemSigned: 24 + 104 + 27 + 104 = 259.
  ASSERT_EQ(good.substr(kTamperFirstItemSigned, 17), "first item bytes!");
  size_t decoyItem = good.find(DecoyIndex());
  ASSERT_NE(decoyItem, std::string::npos);
  // rfind finds the name in the index, which comes after all item data.
  size_t lastName = good.rfind("bin/last");
  size_t productText = good.find("tamper-product");
  size_t otherBlock = good.find("other block content");
  size_t itemByte = good.find("last item bytes");
  // The block count sits after the signature count and one entry: 20 + 104 = 124.
  size_t blockCount = 20 + 104;
  for (size_t at : {lastName, productText, otherBlock, itemByte}) ASSERT_NE(at, std::string::npos);

  struct Case {
    const char *name;
    size_t at;
    std::string bytes;
  };
  const Case cases[] = {
      // The index offset names the decoy's index, which the reader would
      // take as well as the real one.
      {"index offset", 4, BigEndian32((uint32_t)decoyItem)},
      {"archive size", 15, std::string(1, (char)(good[15] ^ 1))},
      {"additional block count", blockCount, BigEndian32(1)},
      {"product information", productText, "T"},
      {"block of another id: its id", otherBlock - 1, "\x08"},
      {"block of another id: its content", otherBlock, "O"},
      {"item byte", itemByte, "L"},
      // One byte earlier: the item still ends before the index.
      {"index entry: offset", lastName - 12, BigEndian32(Read32(good, lastName - 12) - 1)},
      {"index entry: length", lastName - 8, BigEndian32(Read32(good, lastName - 8) - 1)},
      {"index entry: mode", lastName - 4, BigEndian32(0644)},
      {"index entry: name", lastName, "B"},
      {"trailing bytes", good.size() - 1, "S"},
      {"signature", 20 + 8 + 32 + 10, std::string(1, (char)(good[20 + 8 + 32 + 10] ^ 0x40))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    bytes.replace(c.at, c.bytes.size(), c.bytes);
    // Every change must really alter the file. For example, "T" replaces the "t" of
    // "tamper-product".
    ASSERT_NE(bytes, good);
    ASSERT_TRUE(WriteBytes(path, bytes));
    const char *why = "";
    EXPECT_EQ(Check(path, {key}, &check_, &why), VERDICT_BAD_SIGNATURE) << why;
    // The one entry is judged invalid, not merely unknown.
    EXPECT_EQ(check_.states[0], SIGNATURE_INVALID);
  }
  // The decoy index is one the reader accepts.
  std::string bytes = good;
  // Points the index offset at the decoy item's bytes. The reader then opens the archive and finds
  // "decoy-name", so only the signature check stands between the reader and the decoy.
  Put32(&bytes, 4, (uint32_t)decoyItem);
  ASSERT_TRUE(WriteBytes(path, bytes));
  ArchiveFile *archive = OpenArchive(path.c_str());
  ASSERT_NE(archive, nullptr);
  EXPECT_NE(FindItem(archive, "decoy-name"), nullptr);
  CloseArchive(archive);
}

TEST_F(ArchiveSigningTest, SignaturesByOldAndNewKeysEachVerify) {
  SecretKey secretA, secretB, secretC;
  PublicKey a, b, c;
  MakeKeys("a", &secretA, &a);
  MakeKeys("b", &secretB, &b);
  MakeKeys("c", &secretC, &c);
  std::string path = Path("rotated.qar");
  ASSERT_TRUE(WriteBytes(path, TamperArchive()));
  // A signs first and B second. The new entry goes after the existing one, so state 0 is A's and
  // state 1 is B's.
  Sign(path, secretA);
  Sign(path, secretB);

  struct Case {
    const char *name;
    std::vector<PublicKey> keys;
    SignatureVerdict verdict;
    SignatureState first, second;
  };
  // States follow the entries' order in the file, not the order of the key list: "both keys"
  // passes b before a. With no matching key the verdict is NOT_SIGNED, not BAD_SIGNATURE.
  const Case cases[] = {
      {"old key", {a}, VERDICT_SIGNED, SIGNATURE_VALID, SIGNATURE_UNKNOWN_KEY},
      {"new key", {b}, VERDICT_SIGNED, SIGNATURE_UNKNOWN_KEY, SIGNATURE_VALID},
      {"both keys", {b, a}, VERDICT_SIGNED, SIGNATURE_VALID, SIGNATURE_VALID},
      {"another key", {c}, VERDICT_NOT_SIGNED, SIGNATURE_UNKNOWN_KEY, SIGNATURE_UNKNOWN_KEY},
      {"no key", {}, VERDICT_NOT_SIGNED, SIGNATURE_UNKNOWN_KEY, SIGNATURE_UNKNOWN_KEY},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Check(path, k.keys), k.verdict);
    // Both entries are reported whatever keys are given, including none.
    ASSERT_EQ(check_.area.count, 2u);
    EXPECT_EQ(check_.states[0], k.first);
    EXPECT_EQ(check_.states[1], k.second);
  }

  // The items as the reader sees them went through both signings intact.
  ArchiveFile *archive = OpenArchive(path.c_str());
  ASSERT_NE(archive, nullptr);
  ArchiveItem *item = FindItem(archive, "bin/last");
  ASSERT_NE(item, nullptr);
  char bytes[32];
  // 15 bytes is the whole stored length of "last item bytes".
  ASSERT_EQ(ReadItemBytes(archive, item, 0, bytes, sizeof(bytes)), 15);
  EXPECT_EQ(std::string(bytes, 15), "last item bytes");
  CloseArchive(archive);
}

TEST_F(ArchiveSigningTest, SigningIsRefusedWhereItCannotAddAValidSignature) {
  std::vector<SecretKey> secrets(9);
  std::vector<PublicKey> keys(9);
  // Nine distinct pairs, one more than the eight entries an archive may hold.
  for (int i = 0; i < 9; ++i) MakeKeys("k" + std::to_string(i), &secrets[i], &keys[i]);
  std::string path = Path("full.qar");
  ASSERT_TRUE(WriteBytes(path, TamperArchive()));
  ASSERT_TRUE(WriteBytes(Path("older.qar"), BuildArchive({Item("a", "b")})));
  // An item offset just below 4 GiB would wrap past 0 when moved behind a
  // new signature, into the signature area.
  std::string far = UnsignedArchive({}, {RawItem("item", "data"), RawItem("far", "x")});
  // 0xffffffc0 + 104 = 0x100000028, which wraps to 40 in 32 bits. That lies inside the signature
  // area, which begins at 20.
  Put32(&far, far.rfind("far") - 12, 0xffffffc0);
  ASSERT_TRUE(WriteBytes(Path("far.qar"), far));

  struct Case {
    const char *name;
    std::string path;
    std::vector<SecretKey> keys;
  };
  // Each of these must be refused before anything is written.
  const Case beforeSigning[] = {
      {"nine keys at once", path, secrets},
      {"the same key twice", path, {secrets[0], secrets[0]}},
      {"no key", path, {}},
      {"older layout", Path("older.qar"), {secrets[0]}},
      {"an item offset that would wrap", Path("far.qar"), {secrets[0]}},
      {"missing archive", Path("missing.qar"), {secrets[0]}},
  };
  // A refusal must give a reason and leave the directory exactly as it was.
  auto expectRefused = [&](const Case &c) {
    SCOPED_TRACE(c.name);
    auto before = TreeSnapshot(dir_);
    const char *why = "";
    EXPECT_FALSE(SignArchive(c.path.c_str(), c.keys.data(), (int)c.keys.size(), &why));
    EXPECT_STRNE(why, "");
    EXPECT_EQ(TreeSnapshot(dir_), before);
  };
  for (const Case &c : beforeSigning) expectRefused(c);
  // The older-layout archive stays unsigned.
  EXPECT_EQ(Check(Path("older.qar"), {keys[0]}), VERDICT_NOT_SIGNED);

  // Eight signatures in two goes, then the limit and a repeated signer.
  Sign(path, secrets[0]);
  const char *why = "";
  ASSERT_TRUE(SignArchive(path.c_str(), &secrets[1], 7, &why)) << why;
  // Nine keys are given, and the eight entries are each valid by their own signer's key.
  EXPECT_EQ(Check(path, keys), VERDICT_SIGNED);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(check_.states[i], SIGNATURE_VALID) << i;
  expectRefused({"a ninth signature", path, {secrets[8]}});
  // The archive is rewritten unsigned before the repeated-signer cases.
  ASSERT_TRUE(WriteBytes(path, TamperArchive()));
  Sign(path, secrets[0]);
  expectRefused({"a key that signed already", path, {secrets[0]}});
  // A key list containing a key that already signed is refused whole, even when a new key comes
  // first.
  expectRefused({"a new key with one that signed already", path, {secrets[1], secrets[0]}});
}

TEST_F(ArchiveSigningTest, SignaturesOfUnknownAlgorithmsAreCarriedButNeverTrusted) {
  SecretKey secret;
  PublicKey key;
  MakeKeys("a", &secret, &key);
  std::string path = Path("unknown.qar");
  ASSERT_TRUE(WriteBytes(
      path, WithEntries(TamperArchive(), {Entry(kUnknownAlgorithm, std::string(1024, 'u'))})));
  // An archive whose only entry cannot be judged gets UNKNOWN_ALGORITHM, not NOT_SIGNED.
  EXPECT_EQ(Check(path, {key}), VERDICT_UNKNOWN_ALGORITHM);
  EXPECT_EQ(check_.states[0], SIGNATURE_UNKNOWN_ALGORITHM);

  // The new signature goes after the unknown entry, at index 1.
  Sign(path, secret);
  EXPECT_EQ(Check(path, {key}), VERDICT_SIGNED);
  EXPECT_EQ(check_.states[0], SIGNATURE_UNKNOWN_ALGORITHM);
  EXPECT_EQ(check_.states[1], SIGNATURE_VALID);
  // Signing kept the unknown entry as it was.
  EXPECT_EQ(ReadFile(path).substr(20, 8 + 1024), Entry(kUnknownAlgorithm, std::string(1024, 'u')));

  // A bad signature by a given key outweighs one of an unknown algorithm.
  std::string bytes = ReadFile(path);
  // The offset is 20, plus the unknown entry (8 + 1024), plus the new entry's 8-byte header and
  // 32-byte key. That is the first byte of the Ed25519ph signature.
  bytes[20 + 8 + 1024 + 8 + 32] ^= 1;
  ASSERT_TRUE(WriteBytes(path, bytes));
  EXPECT_EQ(Check(path, {key}), VERDICT_BAD_SIGNATURE);
}

TEST_F(ArchiveSigningTest, DamagedSignatureAreasAreRefusedAndNeverSigned) {
  SecretKey secret;
  PublicKey key;
  MakeKeys("a", &secret, &key);
  // A small archive: one product block, two items, nothing after the index.
  const std::string plain = UnsignedArchive({ProductBlock("p", "1")},
                                            {RawItem("item", "data"), RawItem("second", "more")});
  // In plain, the first item starts after 24 header bytes and the 104-byte product block.
  const uint32_t plainFirstItem = 24 + 104;
  const uint32_t plainIndexOffset = Read32(plain, 4);
  ASSERT_TRUE(WriteBytes(Path("signed.qar"), plain));
  Sign(Path("signed.qar"), secret);
  const std::string signedOnce = ReadFile(Path("signed.qar"));
  // Keeps the 104 bytes of a valid entry, reused below to build duplicates and wrong lengths.
  const std::string validEntry = signedOnce.substr(20, 104);
  // Removed so the directory snapshots below see only damaged.qar.
  unlink(Path("signed.qar").c_str());

  // An 11-byte entry: 8 header bytes and "sig". After it the first item starts at 128 + 11 = 139.
  const std::string unknown = Entry(kUnknownAlgorithm, "sig");
  auto withUnknown = [&](uint32_t claimedLength) {
    std::string bytes = WithEntries(plain, {unknown});
    // Replaces the entry's length field at 24, after the algorithm id at 20, and leaves its 3
    // bytes in place.
    Put32(&bytes, 24, claimedLength);
    return bytes;
  };
  // An index inside an entry of an unknown algorithm, naming the item.
  std::string hidden = IndexEntry(plainFirstItem + 8 + 21, 4, 0644, "item");
  std::string hiddenIndex =
      WithEntries(plain, {Entry(kUnknownAlgorithm, BigEndian32(17) + hidden)});
  // 28 is where the entry's bytes start: the hidden index's length 17, then its one entry.
  Put32(&hiddenIndex, 4, 28);
  std::string itemInArea = WithEntries(plain, {unknown});
  size_t secondEntry = itemInArea.rfind("second") - 12;
  // Offset 24 lies inside the entry's own header.
  Put32(&itemInArea, secondEntry, 24);
  // The second item's data running one byte into the index.
  std::string itemIntoIndex = WithEntries(plain, {unknown});
  size_t secondAt = itemIntoIndex.rfind("second") - 12;
  // The length becomes the index offset minus the item offset, plus one, so the item's last byte
  // is the index's first.
  Put32(&itemIntoIndex, secondAt + 4,
        Read32(itemIntoIndex, 4) - Read32(itemIntoIndex, secondAt) + 1);
  std::string firstInHeader = plain;
  // The first index entry's offset field is 4 bytes into the index. Offset 12 lies inside the
  // 16-byte header.
  Put32(&firstInHeader, plainIndexOffset + 4, 12);
  // With no entry in the index, the first item's offset read after it is
  // no offset that signing would move.
  std::string emptyIndex = WithEntries(plain, {unknown});
  Put32(&emptyIndex, Read32(emptyIndex, 4), 0);
  std::string countNine = signedOnce;
  // Sets a count of 9 at offset 16 in an otherwise valid signed archive.
  Put32(&countNine, 16, 9);

  struct Case {
    const char *name;
    std::string bytes;
    const char *why;
  };
  // Each damage is named by its own reason. Cutting the file at 60 ends it inside the one entry
  // (20 to 124), so the header's index offset lies past the end.
  const Case cases[] = {
      {"nine signatures", countNine, "the archive claims more than 8 signatures"},
      // The entry's bytes start at 28, the first item's data at 139.
      {"an entry past the first item's data", withUnknown(139 - 28 + 1),
       "a signature runs past the first item's data"},
      {"an entry past the end of the file", withUnknown(1000),
       "the archive ends inside its signature area"},
      {"an Ed25519ph entry of 95 bytes",
       WithEntries(plain, {Entry(kSignatureAlgorithmEd25519ph, validEntry.substr(8, 95))}),
       "a signature has the wrong length for its algorithm"},
      {"an Ed25519ph entry of 97 bytes",
       WithEntries(plain, {Entry(kSignatureAlgorithmEd25519ph, validEntry.substr(8) + "x")}),
       "a signature has the wrong length for its algorithm"},
      {"cut inside the signature area", signedOnce.substr(0, 60),
       "the archive's index lies beyond its end"},
      {"the same signature twice", WithEntries(plain, {validEntry, validEntry}),
       "the same signature is there twice"},
      {"a signature of 1025 bytes",
       WithEntries(plain, {Entry(kUnknownAlgorithm, std::string(1025, 's'))}),
       "a signature is longer than 1024 bytes"},
      {"the index inside the signature area", hiddenIndex,
       "the archive's index lies inside its signature area"},
      {"an item inside the signature area", itemInArea,
       "an item's data begins inside the signature area"},
      {"an index without entries", emptyIndex, "the archive's index holds no entry"},
      {"an item running into the index", itemIntoIndex,
       "an item's data runs into the archive's index"},
      {"the first item inside the header", firstInHeader,
       "the first item's data begins inside the archive's header"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("damaged.qar");
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    const char *why = "";
    EXPECT_EQ(Check(path, {key}, &check_, &why), VERDICT_DAMAGED);
    EXPECT_STREQ(why, c.why);
    auto before = TreeSnapshot(dir_);
    why = "";
    // Signing each damaged archive is refused with a reason, and the directory stays as it was.
    EXPECT_FALSE(SignArchive(path.c_str(), &secret, 1, &why));
    EXPECT_STRNE(why, "");
    EXPECT_EQ(TreeSnapshot(dir_), before);
  }
}

TEST_F(ArchiveSigningTest, EachVerdictHasItsResultCode) {
  const std::pair<SignatureVerdict, int> cases[] = {
      {VERDICT_SIGNED, RESULT_OK},
      {VERDICT_DAMAGED, RESULT_BAD_SIGNATURE_AREA},
      {VERDICT_READ_FAILED, RESULT_READ_FAILED},
      {VERDICT_BAD_SIGNATURE, RESULT_BAD_SIGNATURE},
      {VERDICT_UNKNOWN_ALGORITHM, RESULT_UNKNOWN_SIGNATURE_ALGORITHM},
      {VERDICT_NOT_SIGNED, RESULT_NOT_SIGNED},
  };
  // Each verdict has its own result code. On failure the verdict's number is printed.
  for (const auto &c : cases) EXPECT_EQ(SignatureVerdictResult(c.first), c.second) << c.first;
}

// What was checked is what is used. A reader that adopted the index and
// item digests of a check is given the archive with one byte changed after
// the check, at positions across the whole file: an item extracts only as
// exactly what was signed, or fails with RESULT_BAD_SIGNATURE; a byte
// outside every item (header, signatures, index) changes nothing that is
// read. The items are larger than a stream buffer, so that most of their
// bytes are read from the file only after the change.
TEST_F(ArchiveSigningTest, AnyByteChangedAfterTheCheckIsNeverUsed) {
  const std::vector<std::string> contents = {PseudoRandomBytes(20000, 11),
                                             PseudoRandomBytes(30000, 12), "small item\n"};
  std::vector<StoredItem> items;
  for (size_t i = 0; i < contents.size(); ++i)
    items.push_back(Item("item" + std::to_string(i), contents[i]));
  const std::string path = Path("signed.qar");
  PublicKey key;
  ASSERT_NO_FATAL_FAILURE(WriteSignedArchive(path, items, &key));
  const std::string archive = ReadFile(path);
  const uint32_t indexOffset = Read32(archive, 4);

  int refused = 0;
  for (size_t position = 0; position < archive.size();
       position += position < 200 || position >= indexOffset ? 1 : 89) {
    SCOPED_TRACE("byte " + std::to_string(position));
    ArchiveReader reader;
    // Runs a fresh check against the unchanged file each round, before the change.
    ASSERT_NO_FATAL_FAILURE(OpenChecked(&reader, path, key));

    std::string changed = archive;
    changed[position] ^= 0x5a;
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // pwrite changes only that byte, in place in the same file, so the reader's open descriptor
    // sees it.
    ASSERT_EQ(pwrite(fd, changed.data() + position, 1, (off_t)position), 1);
    close(fd);

    for (size_t i = 0; i < contents.size(); ++i) {
      FILE *out = tmpfile();
      ASSERT_NE(out, nullptr);
      int rv = reader.ExtractToStream(("item" + std::to_string(i)).c_str(), out, "out");
      // The buffer is one byte longer than the content, so an extraction longer than what was
      // signed shows as a mismatch.
      std::string extracted(contents[i].size() + 1, '\0');
      rewind(out);
      extracted.resize(fread(&extracted[0], 1, extracted.size(), out));
      fclose(out);
      // A refusal may come after part of the item was written, so its output is not compared.
      if (rv == RESULT_BAD_SIGNATURE) {
        ++refused;
        continue;
      }
      EXPECT_EQ(rv, RESULT_OK) << "item" << i;
      EXPECT_TRUE(extracted == contents[i]) << "item" << i << " extracted otherwise than signed";
    }
    // Restores the unchanged archive for the next position.
    ASSERT_TRUE(WriteBytes(path, archive));
  }
  // Most changes inside the items came after their bytes were buffered at
  // most: they were caught.
  EXPECT_GT(refused, 400);
}

// The same for an item large enough to be decoded block by block on a
// pool of workers: every byte of it is read after the change, so any
// change is refused, and the unchanged archive extracts exactly.
TEST_F(ArchiveSigningTest, AnyByteOfALargeItemChangedAfterTheCheckIsRefused) {
  const std::string content = PseudoRandomBytes(1300000, 21);
  const std::string path = Path("signed.qar");
  PublicKey key;
  ASSERT_NO_FATAL_FAILURE(WriteSignedArchive(path, {Item("large", content)}, &key));
  const std::string archive = ReadFile(path);
  // The item is copied before CloseArchive, so its offset and length outlive the open archive.
  ArchiveItem item = {};
  {
    ArchiveFile *file = OpenArchive(path.c_str());
    ASSERT_NE(file, nullptr);
    ArchiveItem *found = FindItem(file, "large");
    ASSERT_NE(found, nullptr);
    item = *found;
    CloseArchive(file);
  }
  // The item must be large enough to be decoded block by block on the pool.
  ASSERT_GE(item.length, kBlockParallelItemSize);

  WorkerPool pool;
  // The pool must report that 2 workers started.
  ASSERT_EQ(StartWorkerPool(&pool, 2, 4), 2);
  std::vector<char> input(kArchiveBufferSize), output(kArchiveBufferSize);
  // -1: no change.
  std::vector<int64_t> positions = {-1, 0, 3, 4, item.length - 1};
  // Adds changes at each tenth of the item. For a length L these are L/10, 2L/10 and so on up to
  // 9L/10, rounded down.
  for (int i = 1; i < 10; ++i) positions.push_back(item.length * i / 10);
  for (int64_t at : positions) {
    SCOPED_TRACE("item byte " + std::to_string(at));
    ArchiveReader reader;
    ASSERT_NO_FATAL_FAILURE(OpenChecked(&reader, path, key));
    if (at >= 0) {
      std::string changed = archive;
      // item.offset + at puts the changed byte inside the item's stored bytes.
      changed[(size_t)(item.offset + at)] ^= 0x5a;
      ASSERT_TRUE(WriteBytes(path, changed));
    }
    ExtractionBuffers buffers;
    buffers.input = input.data();
    buffers.output = output.data();
    buffers.inputSize = buffers.outputSize = kArchiveBufferSize;
    buffers.blockPool = &pool;
    // Removes the previous round's output, so each extraction starts with no file at that name.
    unlink(Path("out").c_str());
    int rv = reader.ExtractNewFileWith("large", AT_FDCWD, Path("out").c_str(), "out", &buffers);
    if (at < 0) {
      EXPECT_EQ(rv, RESULT_OK);
      EXPECT_TRUE(ReadFile(Path("out")) == content) << "extracted otherwise than signed";
    } else {
      EXPECT_EQ(rv, RESULT_BAD_SIGNATURE);
    }
    // Restores the unchanged archive before the next round's check.
    ASSERT_TRUE(WriteBytes(path, archive));
  }
  StopWorkerPool(&pool);
}

}  // namespace
