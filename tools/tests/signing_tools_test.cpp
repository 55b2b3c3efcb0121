// Signing with qar and mkupdate run as child processes on real files: key
// pairs, signatures made at creation and added later, verification by
// exit status, and every signature also checked by this test's own
// reading of the archive, so that a fault shared by the signing and the
// checking code of the library cannot hide.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "test_support.h"

namespace {

const uint32_t kEd25519phId = 0x45443235;

uint32_t Get32(const std::string &bytes, size_t at) {
  return (uint32_t)(unsigned char)bytes[at] << 24 | (uint32_t)(unsigned char)bytes[at + 1] << 16 |
         (uint32_t)(unsigned char)bytes[at + 2] << 8 | (uint32_t)(unsigned char)bytes[at + 3];
}

void Put32(std::string *bytes, size_t at, uint32_t value) {
  bytes->replace(at, 4, BigEndian32(value));
}

std::string Hex(const std::string &bytes) {
  std::string text(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(&text[0], text.size(), (const unsigned char *)bytes.data(), bytes.size());
  text.pop_back();
  return text;
}

// Whether any piece of the secret of that many bytes occurs in the text:
// a key shown in part is shown too.
bool HoldsPieceOf(const std::string &text, const std::string &secret, size_t piece) {
  for (size_t at = 0; at + piece <= secret.size(); ++at)
    if (text.find(secret.substr(at, piece)) != std::string::npos) return true;
  return false;
}

struct Signature {
  uint32_t algorithm;
  std::string bytes;
};

// The archive's signature entries, and the archive as it would be without
// them: signature count 0, and the index offset, the 64-bit size and each
// item's offset moved back by the entries' size. False when the layout
// does not hold together.
bool Unsign(const std::string &archive, std::vector<Signature> *signatures,
            std::string *unsignedForm) {
  if (archive.size() < 20) return false;
  uint32_t indexOffset = Get32(archive, 4), count = Get32(archive, 16);
  size_t at = 20;
  for (uint32_t n = 0; n < count; ++n) {
    if (at + 8 > archive.size()) return false;
    uint32_t length = Get32(archive, at + 4);
    if (at + 8 + length > indexOffset) return false;
    signatures->push_back({Get32(archive, at), archive.substr(at + 8, length)});
    at += 8 + length;
  }
  uint32_t shift = (uint32_t)(at - 20);
  if ((uint64_t)indexOffset + 4 > archive.size()) return false;
  uint64_t size = (uint64_t)Get32(archive, 8) << 32 | Get32(archive, 12);
  std::string head = archive.substr(0, 20);
  Put32(&head, 4, indexOffset - shift);
  Put32(&head, 8, (uint32_t)((size - shift) >> 32));
  Put32(&head, 12, (uint32_t)(size - shift));
  Put32(&head, 16, 0);
  std::string index = archive.substr(indexOffset);
  size_t end = 4 + (size_t)Get32(index, 0);
  if (end > index.size()) return false;
  for (size_t entry = 4; entry < end;) {
    size_t nul = index.find('\0', entry + 12);
    if (nul == std::string::npos || nul >= end) return false;
    Put32(&index, entry, Get32(index, entry) - shift);
    entry = nul + 1;
  }
  *unsignedForm = head + archive.substr(at, indexOffset - at) + index;
  return true;
}

// The public keys, in hex, of the Ed25519ph signatures of the archive that
// verify over its unsigned form.
std::vector<std::string> VerifiedSigners(const std::string &path) {
  std::vector<Signature> signatures;
  std::string unsignedForm;
  if (sodium_init() < 0 || !Unsign(ReadFile(path), &signatures, &unsignedForm)) return {"damaged"};
  std::vector<std::string> signers;
  for (const Signature &s : signatures) {
    if (s.algorithm != kEd25519phId || s.bytes.size() != 96) continue;
    const unsigned char *key = (const unsigned char *)s.bytes.data();
    crypto_sign_state state;
    crypto_sign_init(&state);
    crypto_sign_update(&state, (const unsigned char *)unsignedForm.data(), unsignedForm.size());
    if (crypto_sign_final_verify(&state, key + 32, key) == 0)
      signers.push_back(Hex(s.bytes.substr(0, 32)));
  }
  return signers;
}

class SigningToolsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    umask(022);
    WriteFile(Path("file"), "content of the only item\n");
  }

  Outcome Qar(const std::vector<std::string> &args) {
    Outcome run = RunProgram(QAR_PROGRAM, args, In(dir_));
    runs_.push_back(run);
    return run;
  }
  Outcome Mkupdate(const std::vector<std::string> &args) {
    Outcome run = RunProgram(MKUPDATE_PROGRAM, args, In(dir_));
    runs_.push_back(run);
    return run;
  }

  // Makes NAME.sec and NAME.pub.
  void Keys(const std::string &name) {
    Outcome run = Qar({"-g", "-s", name + ".sec", "-P", name + ".pub"});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // The hex digits after the word of the key file's one line.
  std::string KeyHex(const std::string &file) {
    std::string text = ReadFile(Path(file));
    return text.substr(text.find(' ') + 1, 64);
  }

  // Creates ARCHIVE from "file", signed with the keys given.
  void Create(const std::string &archive, const std::vector<std::string> &keys) {
    std::vector<std::string> args = {"-c", "-f", archive, "-I", "app", "-V", "1.0"};
    for (const std::string &key : keys) args.insert(args.end(), {"-s", key + ".sec"});
    args.push_back("file");
    Outcome run = Qar(args);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  Outcome Verify(const std::string &archive, const std::vector<std::string> &publicFiles) {
    std::vector<std::string> args = {"-v", "-f", archive};
    for (const std::string &file : publicFiles) args.insert(args.end(), {"-P", file});
    return Qar(args);
  }

  // Every run of the test, for looking through all that they printed.
  std::vector<Outcome> runs_;
};

TEST_F(SigningToolsTest, MakesKeyPairsAndNeverReplacesAKeyFile) {
  // The secret key stays its owner's whatever the umask.
  umask(0);
  Keys("a");
  Keys("b");
  EXPECT_EQ(ModeOf(Path("a.sec")) & 07777, 0600u);
  EXPECT_EQ(ModeOf(Path("a.pub")) & 07777, 0644u);
  std::string secret = ReadFile(Path("a.sec")), pub = ReadFile(Path("a.pub"));
  ASSERT_EQ(secret.size(), 82u);
  EXPECT_EQ(secret.substr(0, 17), "ed25519ph-secret ");
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef", 17), 81u);
  EXPECT_EQ(pub.substr(0, 17), "ed25519ph-public ");
  EXPECT_EQ(pub.find_first_not_of("0123456789abcdef", 17), 81u);
  EXPECT_EQ(pub.back(), '\n');
  EXPECT_NE(KeyHex("a.sec"), KeyHex("b.sec"));
  EXPECT_NE(KeyHex("a.pub"), KeyHex("b.pub"));

  // An existing file of either name is kept as it is, and the other file
  // is not made.
  const std::pair<std::string, std::string> taken[] = {{"a.sec", "new.pub"}, {"new.sec", "a.pub"}};
  for (const auto &[secretFile, publicFile] : taken) {
    SCOPED_TRACE(secretFile + " " + publicFile);
    Outcome run = Qar({"-g", "-s", secretFile, "-P", publicFile});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(
        run.err.rfind("qar: cannot make the key pair " + secretFile + ", " + publicFile + ": ", 0),
        0u)
        << run.err;
    EXPECT_EQ(ReadFile(Path("a.sec")), secret);
    EXPECT_EQ(ReadFile(Path("a.pub")), pub);
    EXPECT_FALSE(Exists(Path("new.sec")));
    EXPECT_FALSE(Exists(Path("new.pub")));
  }
}

TEST_F(SigningToolsTest, VerifiesOnlyWithTheSignersKey) {
  Keys("a");
  Keys("b");
  WriteFile(Path("ba.pub"), "# both keys\n\n" + ReadFile(Path("b.pub")) + ReadFile(Path("a.pub")));
  Create("signed.qar", {"a"});
  Create("unsigned.qar", {});
  ASSERT_TRUE(WriteBytes(Path("older.qar"), BuildArchive({Item("file", "x")})));
  EXPECT_EQ(VerifiedSigners(Path("signed.qar")), std::vector<std::string>{KeyHex("a.pub")});
  // Still an archive that lists as before.
  EXPECT_EQ(Qar({"-t", "-f", "signed.qar"}).out, Qar({"-t", "-f", "unsigned.qar"}).out);

  struct Case {
    std::string archive;
    std::vector<std::string> keys;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"signed.qar", {"a.pub"}, 0, ""},
      {"signed.qar", {"b.pub", "a.pub"}, 0, ""},
      {"signed.qar", {"ba.pub"}, 0, ""},
      {"signed.qar", {"b.pub"}, 49, "qar: signed.qar: not signed by any given key\n"},
      {"unsigned.qar", {"a.pub"}, 49, "qar: unsigned.qar: not signed by any given key\n"},
      {"older.qar", {"a.pub"}, 49, "qar: older.qar: not signed by any given key\n"},
      {"missing.qar", {"a.pub"}, 1, "qar: missing.qar: No such file or directory\n"},
      {"signed.qar", {"a.sec"}, 1, "qar: a.sec: the file holds a secret key, not a public one\n"},
      {"signed.qar", {"none.pub"}, 1, "qar: none.pub: the public key file cannot be read\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive + " " + c.keys[0]);
    Outcome run = Verify(c.archive, c.keys);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
}

// Every byte a signature covers breaks it when changed; the signature
// entries themselves are not covered, but a changed signature no longer
// verifies either.
TEST_F(SigningToolsTest, AnyChangedByteBreaksTheSignature) {
  Keys("a");
  Create("signed.qar", {"a"});
  const std::string archive = ReadFile(Path("signed.qar"));
  const uint32_t indexOffset = Get32(archive, 4);
  const size_t entriesEnd = 20 + 8 + 96;
  const uint32_t itemOffset = Get32(archive, indexOffset + 4);
  ASSERT_GT(itemOffset, entriesEnd);
  const std::pair<std::string, size_t> changes[] = {
      {"archive size", 15},
      {"signature", 20 + 8 + 32 + 5},
      {"product information", entriesEnd + 20},
      {"item", itemOffset + 3},
      {"index entry's mode", indexOffset + 4 + 11},
      {"index entry's name", indexOffset + 4 + 12},
  };
  for (const auto &[what, at] : changes) {
    SCOPED_TRACE(what);
    std::string changed = archive;
    changed[at] ^= 0x01;
    ASSERT_TRUE(WriteBytes(Path("changed.qar"), changed));
    EXPECT_TRUE(VerifiedSigners(Path("changed.qar")).empty());
    Outcome run = Verify("changed.qar", {"a.pub"});
    EXPECT_EQ(run.status, 50);
    EXPECT_EQ(run.err, "qar: changed.qar: a signature by a given key does not verify\n");
  }
}

TEST_F(SigningToolsTest, ForeignAndDamagedSignatureAreas) {
  Keys("a");
  // One signature of an algorithm qar does not know.
  const std::string foreign = BuildArchive({Item("file", "x")}, true);
  ASSERT_TRUE(WriteBytes(Path("foreign.qar"), foreign));
  std::string nine = foreign;
  Put32(&nine, 16, 9);
  // The first entry's length reaches one byte into the first item.
  const uint32_t firstItem = Get32(foreign, Get32(foreign, 4) + 4);
  std::string pastFirstItem = foreign;
  Put32(&pastFirstItem, 24, firstItem - 28 + 1);
  std::string twice = foreign;
  twice.replace(20, 17, foreign.substr(20, 17) + foreign.substr(20, 17));
  Put32(&twice, 16, 2);
  // The second copy moves everything after it: the index offset, and the
  // item's offset in the index, follow.
  Put32(&twice, 4, Get32(foreign, 4) + 17);
  Put32(&twice, Get32(foreign, 4) + 17 + 4, Get32(foreign, Get32(foreign, 4) + 4) + 17);
  const struct {
    std::string name;
    std::string bytes;
    int status;
    std::string why;
  } cases[] = {
      {"foreign", foreign, 51, "signed only with algorithms qar does not know"},
      {"nine", nine, 52, "the archive claims more than 8 signatures"},
      {"past the first item", pastFirstItem, 52, "a signature runs past the first item's data"},
      {"twice", twice, 52, "the same signature is there twice"},
      {"truncated", foreign.substr(0, 30), 52, "the archive's index lies beyond its end"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteBytes(Path("case.qar"), c.bytes));
    Outcome run = Verify("case.qar", {"a.pub"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "qar: case.qar: " + c.why + "\n");
  }

  // Signed by a known key beside the foreign signature, the archive
  // verifies, and -i shows both.
  Outcome sign = Qar({"-S", "-f", "foreign.qar", "-s", "a.sec"});
  ASSERT_EQ(sign.status, 0) << sign.err;
  EXPECT_EQ(VerifiedSigners(Path("foreign.qar")), std::vector<std::string>{KeyHex("a.pub")});
  EXPECT_EQ(Verify("foreign.qar", {"a.pub"}).status, 0);
  EXPECT_EQ(Qar({"-i", "-f", "foreign.qar", "-P", "a.pub"}).out,
            "layout: newer\nsignatures: 2\nsignature 1: 0x00000001: unknown algorithm\n"
            "signature 2: ed25519ph " +
                KeyHex("a.pub") +
                ": valid\nadditional blocks: 1\nidentifier: product block\nversion: \n");
}

// A second key signs an archive that the first signed already: both
// signatures verify, so devices that trust either key take the archive.
TEST_F(SigningToolsTest, AddedSignaturesKeepTheEarlierOnes) {
  Keys("old");
  Keys("new");
  Create("update.qar", {"old"});
  std::string signedOnce = ReadFile(Path("update.qar"));
  Outcome add = Qar({"-S", "-f", "update.qar", "-s", "new.sec"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.err, "");
  EXPECT_EQ(VerifiedSigners(Path("update.qar")),
            (std::vector<std::string>{KeyHex("old.pub"), KeyHex("new.pub")}));
  EXPECT_EQ(Verify("update.qar", {"old.pub"}).status, 0);
  EXPECT_EQ(Verify("update.qar", {"new.pub"}).status, 0);
  // The items are untouched: the listing is the same.
  ASSERT_TRUE(WriteBytes(Path("once.qar"), signedOnce));
  EXPECT_EQ(Qar({"-t", "-f", "update.qar"}).out, Qar({"-t", "-f", "once.qar"}).out);

  // What -i prints for two signatures, each with what follows its key.
  auto Shown = [&](const std::string &firstKey, const std::string &first,
                   const std::string &secondKey, const std::string &second) {
    return "layout: newer\nsignatures: 2\nsignature 1: ed25519ph " + KeyHex(firstKey) + first +
           "\nsignature 2: ed25519ph " + KeyHex(secondKey) + second +
           "\nadditional blocks: 1\nidentifier: app\nversion: 1.0\n";
  };
  EXPECT_EQ(Qar({"-i", "-f", "update.qar"}).out, Shown("old.pub", "", "new.pub", ""));
  EXPECT_EQ(Qar({"-i", "-f", "update.qar", "-P", "old.pub"}).out,
            Shown("old.pub", ": valid", "new.pub", ": key not given"));
  EXPECT_EQ(Qar({"-i", "-f", "update.qar", "-P", "new.pub", "-P", "old.pub"}).out,
            Shown("old.pub", ": valid", "new.pub", ": valid"));
  // A key given with another's public key: the entry names the signer,
  // so a forged entry that names a given key is checked with that key.
  std::string forged = ReadFile(Path("update.qar"));
  forged.replace(20 + 8 + 96 + 8, 32, forged.substr(20 + 8, 32));
  ASSERT_TRUE(WriteBytes(Path("forged.qar"), forged));
  EXPECT_EQ(Qar({"-i", "-f", "forged.qar", "-P", "old.pub"}).out,
            Shown("old.pub", ": valid", "old.pub", ": does not verify"));

  // A key that signed already, and a ninth signature, are refused, and
  // the archive stays as it was.
  std::string signedTwice = ReadFile(Path("update.qar"));
  std::vector<std::string> toEight = {"-S", "-f", "update.qar"};
  for (int k = 0; k < 7; ++k) {
    Keys("k" + std::to_string(k));
    if (k < 6) toEight.insert(toEight.end(), {"-s", "k" + std::to_string(k) + ".sec"});
  }
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"-S", "-f", "update.qar", "-s", "old.sec"}, "the archive is signed with this key already"},
      {{"-S", "-f", "update.qar", "-s", "k0.sec", "-s", "k0.sec"}, "the same key is given twice"},
  };
  for (const auto &[args, why] : refused) {
    Outcome run = Qar(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "qar: update.qar: " + why + "\n");
    EXPECT_EQ(ReadFile(Path("update.qar")), signedTwice);
  }
  Outcome eight = Qar(toEight);
  ASSERT_EQ(eight.status, 0) << eight.err;
  EXPECT_EQ(VerifiedSigners(Path("update.qar")).size(), 8u);
  std::string full = ReadFile(Path("update.qar"));
  Outcome ninth = Qar({"-S", "-f", "update.qar", "-s", "k6.sec"});
  EXPECT_EQ(ninth.status, 1);
  EXPECT_EQ(ninth.err, "qar: update.qar: an archive holds at most 8 signatures\n");
  EXPECT_EQ(ReadFile(Path("update.qar")), full);
  // Nothing is left beside the archive by the rewrites.
  for (const auto &[name, what] : TreeSnapshot(dir_))
    EXPECT_EQ(name.find("update.qar."), std::string::npos) << name;
}

TEST_F(SigningToolsTest, CreationWithAKeyThatFailsLeavesNoArchive) {
  Keys("a");
  ASSERT_EQ(mkdir(Path("src").c_str(), 0755), 0);
  WriteFile(Path("src/file"), "in src");
  // Key paths are taken from where qar was started, not from -C's folder.
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "with -j" : "as stored");
    std::vector<std::string> args = {"-c", "-f", "out.qar", "-I", "app", "-V", "1", "-C", "src"};
    if (compress) args.push_back("-j");
    const std::pair<std::vector<std::string>, std::string> failures[] = {
        {{"-s", "a.pub"}, "qar: a.pub: the file is not a secret key file\n"},
        {{"-s", "missing.sec"}, "qar: missing.sec: the secret key file cannot be read\n"},
        {{"-s", "a.sec", "-s", "a.sec"},
         "qar: " + Path("out.qar") + ": the same key is given twice\n"},
    };
    for (const auto &[keys, message] : failures) {
      std::vector<std::string> run = args;
      run.insert(run.end(), keys.begin(), keys.end());
      run.push_back("file");
      Outcome failed = Qar(run);
      EXPECT_EQ(failed.status, 1);
      EXPECT_EQ(failed.err, message);
      EXPECT_FALSE(Exists(Path("out.qar")));
      for (const auto &[name, what] : TreeSnapshot(dir_))
        EXPECT_EQ(name.find("out.qar"), std::string::npos) << name;
    }
    args.insert(args.end(), {"-s", "a.sec", "file"});
    Outcome made = Qar(args);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(VerifiedSigners(Path("out.qar")), std::vector<std::string>{KeyHex("a.pub")});
    ASSERT_EQ(unlink(Path("out.qar").c_str()), 0);
  }
}

TEST_F(SigningToolsTest, MkupdateSignsTheArchiveItBuilds) {
  Keys("a");
  Keys("b");
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  WriteFile(Path("tree/app"), "the program");
  ASSERT_EQ(mkdir(Path("u").c_str(), 0755), 0);
  Outcome build = Mkupdate(
      {"-c", "tree", "-o", "u/update.qar", "-I", "app", "-V", "2", "-s", "a.sec", "-s", "b.sec"});
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(VerifiedSigners(Path("u/update.qar")),
            (std::vector<std::string>{KeyHex("a.pub"), KeyHex("b.pub")}));
  EXPECT_EQ(Verify("u/update.qar", {"a.pub"}).status, 0);
  EXPECT_EQ(Verify("u/update.qar", {"b.pub"}).status, 0);

  // A bad key file fails before the trees are read: the message is the
  // key's, not the missing tree's, and no archive is made.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-s", "a.pub"}, "mkupdate: a.pub: the file is not a secret key file\n"},
      {{"-s", "a.sec", "-s", "nothing.sec"},
       "mkupdate: nothing.sec: the secret key file cannot be read\n"},
  };
  for (const auto &[keys, message] : bad) {
    std::vector<std::string> args = {"-c", "missing", "-o", "v.qar", "-I", "app", "-V", "2"};
    args.insert(args.end(), keys.begin(), keys.end());
    Outcome run = Mkupdate(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message);
  }
  // Signing that fails after the build removes the archive it built.
  Outcome twice =
      Mkupdate({"-c", "tree", "-o", "v.qar", "-I", "app", "-V", "2", "-s", "a.sec", "-s", "a.sec"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "mkupdate: v.qar: the same key is given twice\n");
  for (const auto &[name, what] : TreeSnapshot(dir_))
    EXPECT_EQ(name.find("v.qar"), std::string::npos) << name;
  // A ninth key is a usage error.
  std::vector<std::string> nine = {"-c", "tree", "-o", "v.qar", "-I", "app", "-V", "2"};
  for (int k = 0; k < 9; ++k) nine.insert(nine.end(), {"-s", "a.sec"});
  EXPECT_EQ(Mkupdate(nine).status, 2);
}

// A secret key file on which its group or others have any permission is
// refused, naming the file, as its key may have been copied: the mode
// decides, not who runs the tool, so root is refused too. Key files with
// CR LF line ends are read like any others.
TEST_F(SigningToolsTest, SecretKeyFilesOthersMayUseAreRefused) {
  Keys("a");
  Create("unsigned.qar", {});
  const std::string unsignedArchive = ReadFile(Path("unsigned.qar"));
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  WriteFile(Path("tree/app"), "the program");
  const std::string why =
      ": the secret key file is open to others: its group and others must have no permission "
      "on it (chmod 600)\n";
  const struct {
    mode_t mode;
    bool accepted;
  } modes[] = {{0600, true},  {0400, true},  {0640, false}, {0644, false},
               {0604, false}, {0620, false}, {0602, false}};
  for (const auto &c : modes) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(Path("a.sec").c_str(), c.mode), 0);
    ASSERT_TRUE(WriteBytes(Path("s.qar"), unsignedArchive));
    Outcome sign = Qar({"-S", "-f", "s.qar", "-s", "a.sec"});
    Outcome build = Mkupdate({"-c", "tree", "-o", "m.qar", "-I", "app", "-V", "2", "-s", "a.sec"});
    if (c.accepted) {
      EXPECT_EQ(sign.status, 0) << sign.err;
      EXPECT_EQ(build.status, 0) << build.err;
      EXPECT_EQ(VerifiedSigners(Path("s.qar")), std::vector<std::string>{KeyHex("a.pub")});
      EXPECT_EQ(VerifiedSigners(Path("m.qar")), std::vector<std::string>{KeyHex("a.pub")});
    } else {
      EXPECT_EQ(sign.status, 1);
      EXPECT_EQ(sign.err, "qar: a.sec" + why);
      EXPECT_EQ(ReadFile(Path("s.qar")), unsignedArchive);
      EXPECT_EQ(build.status, 1);
      EXPECT_EQ(build.err, "mkupdate: a.sec" + why);
      EXPECT_FALSE(Exists(Path("m.qar")));
    }
    unlink(Path("m.qar").c_str());
  }

  // CR LF line ends, in both kinds of key file.
  auto Crlf = [](std::string text) {
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
      text.insert(at, "\r");
    return text;
  };
  WriteFile(Path("crlf.sec"), Crlf(ReadFile(Path("a.sec"))), 0600);
  WriteFile(Path("crlf.pub"), Crlf("# the key\n" + ReadFile(Path("a.pub"))));
  ASSERT_EQ(ReadFile(Path("crlf.sec")).size(), 83u);
  ASSERT_TRUE(WriteBytes(Path("s.qar"), unsignedArchive));
  Outcome sign = Qar({"-S", "-f", "s.qar", "-s", "crlf.sec"});
  ASSERT_EQ(sign.status, 0) << sign.err;
  EXPECT_EQ(VerifiedSigners(Path("s.qar")), std::vector<std::string>{KeyHex("a.pub")});
  Outcome verify = Verify("s.qar", {"crlf.pub"});
  EXPECT_EQ(verify.status, 0) << verify.err;
}

// Signing replaces the file at the archive's name: a symbolic link there
// is refused with a message and left as it is, and so is the file it
// points to, whether the archive is signed later or as it is made.
TEST_F(SigningToolsTest, ALinkAtTheArchivesNameIsNeverReplaced) {
  Keys("a");
  Create("real.qar", {});
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  WriteFile(Path("tree/app"), "the program");
  ASSERT_EQ(symlink("real.qar", Path("link.qar").c_str()), 0);
  ASSERT_EQ(symlink("missing.qar", Path("dangling.qar").c_str()), 0);
  const auto before = TreeSnapshot(dir_);
  const std::string why = ": the archive's name is a symbolic link, which signing would replace\n";
  // The archive's name, and the arguments that sign what stands there.
  const std::pair<std::string, std::vector<std::string>> qarCases[] = {
      {"link.qar", {"-S", "-f", "link.qar", "-s", "a.sec"}},
      {"link.qar", {"-c", "-f", "link.qar", "-I", "app", "-V", "2", "-s", "a.sec", "file"}},
      {"dangling.qar", {"-c", "-f", "dangling.qar", "-I", "app", "-V", "2", "-s", "a.sec", "file"}},
  };
  for (const auto &[name, args] : qarCases) {
    SCOPED_TRACE(args[0] + " " + name);
    Outcome run = Qar(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "qar: " + name + why);
    EXPECT_EQ(TreeSnapshot(dir_), before);
  }
  for (const std::string name : {"link.qar", "dangling.qar"}) {
    SCOPED_TRACE("mkupdate " + name);
    Outcome run = Mkupdate({"-c", "tree", "-o", name, "-I", "app", "-V", "2", "-s", "a.sec"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "mkupdate: " + name + why);
    EXPECT_EQ(TreeSnapshot(dir_), before);
  }
}

// A signing that fails at any of its calls in the archive's folder, or
// that a hang-up, interrupt or termination signal ends before any of the
// calls there that change the disk, leaves the archive as it was or
// wholly signed, and no temporary file beside it. A signal still ends the
// signer.
TEST_F(SigningToolsTest, AFailedOrInterruptedSigningLeavesNoTemporaryFile) {
  Keys("a");
  ASSERT_EQ(mkdir(Path("w").c_str(), 0755), 0);
  Create("w/u.qar", {});
  const std::string original = ReadFile(Path("w/u.qar"));
  const std::string signer = KeyHex("a.pub");
  const std::vector<std::string> sign = {"-S", "-f", "w/u.qar", "-s", "a.sec"};
  // Each run starts from the archive alone in its folder.
  auto Run = [&](std::vector<std::string> fault) {
    for (const auto &[name, what] : TreeSnapshot(Path("w"))) unlink(Path("w/" + name).c_str());
    EXPECT_TRUE(WriteBytes(Path("w/u.qar"), original));
    Launch launch = In(dir_);
    launch.environment = {"LD_PRELOAD=" FAULT_SHIM, "ASAN_OPTIONS=" + AsanOptionsWithPreload(),
                          "FAULT_DIRS=w=" + Path("w"), "FAULT_COUNT_FILE=" + Path("count")};
    launch.environment.insert(launch.environment.end(), fault.begin(), fault.end());
    return RunProgram(QAR_PROGRAM, sign, launch);
  };
  auto Points = [&](std::vector<std::string> fault) {
    Outcome run = Run(fault);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(VerifiedSigners(Path("w/u.qar")), std::vector<std::string>{signer});
    return atol(ReadFile(Path("count")).c_str());
  };
  auto CheckFolder = [&](const Outcome &run) {
    for (const auto &[name, what] : TreeSnapshot(Path("w"))) EXPECT_EQ(name, "u.qar") << run.err;
    std::string now = ReadFile(Path("w/u.qar"));
    EXPECT_TRUE(now == original ||
                VerifiedSigners(Path("w/u.qar")) == std::vector<std::string>{signer})
        << run.err;
  };

  const long calls = Points({});
  ASSERT_GT(calls, 10);
  for (long n = 1; n <= calls; ++n) {
    SCOPED_TRACE("failed call " + std::to_string(n));
    Outcome run = Run({"FAULT_AT=" + std::to_string(n)});
    CheckFolder(run);
    // Success is a signed archive; a failure says why.
    if (run.status == 0) {
      EXPECT_EQ(VerifiedSigners(Path("w/u.qar")), std::vector<std::string>{signer});
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err, "");
    }
  }

  const long changes = Points({"FAULT_KILL=1"});
  // Made, written, its mode set, synced, renamed: the temporary file
  // exists across several of them.
  ASSERT_GE(changes, 5);
  for (int number : {SIGHUP, SIGINT, SIGTERM}) {
    for (long n = 1; n <= changes; ++n) {
      SCOPED_TRACE("signal " + std::to_string(number) + " before change " + std::to_string(n));
      Outcome run = Run({"FAULT_KILL=1", "FAULT_SIGNAL=" + std::to_string(number),
                         "FAULT_AT=" + std::to_string(n)});
      EXPECT_EQ(run.signal, number) << run.err;
      CheckFolder(run);
    }
  }
}

// The secret keys appear in no output, message or archive of any run,
// refusals included.
TEST_F(SigningToolsTest, SecretKeysAppearNowhere) {
  Keys("a");
  Keys("b");
  Create("a.qar", {"a"});
  Qar({"-c", "-j", "-f", "b.qar", "-I", "app", "-V", "1", "-s", "a.sec", "-s", "b.sec", "file"});
  Qar({"-S", "-f", "a.qar", "-s", "b.sec"});
  Qar({"-S", "-f", "a.qar", "-s", "b.sec"});
  Qar({"-S", "-f", "a.sec", "-s", "b.sec"});
  Qar({"-S", "-f", "a.qar", "-s", "a.pub"});
  Qar({"-v", "-f", "a.qar", "-P", "a.sec"});
  Qar({"-v", "-f", "a.sec", "-P", "a.pub"});
  Qar({"-v", "-f", "b.qar", "-P", "a.pub"});
  Qar({"-i", "-f", "a.qar"});
  Qar({"-i", "-f", "a.qar", "-P", "b.pub"});
  Qar({"-i", "-f", "a.qar", "-P", "b.sec"});
  Qar({"-t", "-f", "a.qar"});
  Qar({"-g", "-s", "a.sec", "-P", "c.pub"});
  Qar({"-c", "-f", "c.qar", "-I", "app", "-V", "1", "-s", "a.sec", "-s", "a.sec", "file"});
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  WriteFile(Path("tree/app"), "the program");
  Mkupdate({"-c", "tree", "-o", "m.qar", "-I", "app", "-V", "2", "-s", "a.sec", "-s", "b.sec"});
  Mkupdate({"-c", "tree", "-o", "n.qar", "-I", "app", "-V", "2", "-s", "a.sec", "-s", "a.sec"});
  ASSERT_GE(runs_.size(), 19u);

  for (const char *file : {"a.sec", "b.sec"}) {
    std::string hex = KeyHex(file);
    std::string upper = hex;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string seed(32, '\0');
    ASSERT_EQ(sodium_hex2bin((unsigned char *)&seed[0], seed.size(), hex.data(), hex.size(),
                             nullptr, nullptr, nullptr),
              0);
    // Pieces of 12 hexadecimal digits or 8 bytes: long enough that chance
    // never matches them.
    for (const Outcome &run : runs_) {
      for (const std::string &text : {run.out, run.err}) {
        EXPECT_FALSE(HoldsPieceOf(text, hex, 12)) << text;
        EXPECT_FALSE(HoldsPieceOf(text, upper, 12)) << text;
        EXPECT_FALSE(HoldsPieceOf(text, seed, 8)) << text;
      }
    }
    for (const char *archive : {"a.qar", "b.qar", "m.qar"}) {
      std::string bytes = ReadFile(Path(archive));
      ASSERT_GT(bytes.size(), 100u) << archive;
      EXPECT_FALSE(HoldsPieceOf(bytes, seed, 8)) << archive;
      EXPECT_FALSE(HoldsPieceOf(bytes, hex, 12)) << archive;
    }
  }
}

}  // namespace
