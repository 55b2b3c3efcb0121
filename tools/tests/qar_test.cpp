// The qar program run as a child process on real files: what it writes,
// prints and exits with, and an archive it makes applied by the updater.
#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive_builder.h"
#include "test_support.h"
#include "updater_program_fixture.h"

namespace {

// How a run of qar ended, with what it printed.
using QarRun = Outcome;

// Runs qar with the arguments in the working directory (the test's own
// when empty), collecting what it prints on standard output and standard
// error.
QarRun RunQar(const std::vector<std::string> &args, const std::string &workingDir = "") {
  // Passing the empty default through In means the child runs in the test's own directory; the
  // file-creating tests pass dir_ so that relative archive and source names resolve inside the
  // temporary directory.
  return RunProgram(QAR_PROGRAM, args, In(workingDir));
}

// Inflates a bzip2 buffer, sizing the output one byte above the expected size so that a longer
// result comes back longer and fails the comparison. It returns a marker text on any library
// error, so a stored item that is not a bzip2 stream also fails. The two zero arguments are the
// library's small-memory and verbosity flags.
std::string Bunzip2(const std::string &stored, size_t size) {
  std::string out(size + 1, '\0');
  // The library reads this as the room available and overwrites it with the number of bytes
  // written, which the resize below keeps.
  unsigned int length = (unsigned int)out.size();
  if (BZ2_bzBuffToBuffDecompress(&out[0], &length, const_cast<char *>(stored.data()),
                                 (unsigned int)stored.size(), 0, 0) != BZ_OK)
    return "(not a bzip2 stream)";
  out.resize(length);
  return out;
}

// A tree of files in "src" to make archives from.
class QarTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A known umask keeps mkdir's results the same whatever umask the test runner had. 022 clears
    // only group and other write bits, so 0755 and 0644 come out as asked.
    umask(022);
    ASSERT_EQ(mkdir(Path("src").c_str(), 0755), 0);
  }

  QarRun Qar(const std::vector<std::string> &args, const std::string &workingDir = "") {
    return RunQar(args, workingDir);
  }

  // Writes the file below "src", making the directories above it.
  void Source(const std::string &name, const std::string &content, mode_t mode = 0644) {
    std::string path = Path("src/" + name);
    // The search starts dir_.size() + 5 bytes in, the length of "/src/" after the temporary
    // directory, so only slashes inside name create folders. For "alpha/beta/gamma.dat" it makes
    // src/alpha, then src/alpha/beta. mkdir failures on folders that already exist are ignored.
    for (size_t slash = path.find('/', dir_.size() + 5); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0755);
    WriteFile(path, content, mode);
  }

  // Everything in the temporary directory but the source tree.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    // rfind with position 0 is a prefix test, so every name beginning with "src" is skipped. The
    // snapshot is recursive, so the result also shows stray files nested in other folders.
    for (const auto &[name, description] : TreeSnapshot(dir_))
      if (name != "test.log" && name.rfind("src", 0) != 0) names.push_back(name);
    return names;
  }
};

TEST_F(QarTest, CreatesListsAndExtractsCompressedItems) {
  const std::vector<std::string> names = {"zeta.txt", "bin/run", "alpha/beta/gamma.dat"};
  // The listing must follow the index, not the reader's buckets.
  ASSERT_LT(ArchiveBucketOf("zeta.txt"), ArchiveBucketOf("alpha/beta/gamma.dat"));
  // With both checks holding, the buckets order the names zeta, alpha, bin, while the index keeps
  // the command-line order zeta, bin, alpha. A listing in bucket order would therefore fail.
  ASSERT_LT(ArchiveBucketOf("alpha/beta/gamma.dat"), ArchiveBucketOf("bin/run"));
  std::string large;
  // Roughly 200 kB of repetitive text, large enough that the compressed item differs clearly from
  // the original.
  for (int line = 0; large.size() < 200000; ++line) large += "line " + std::to_string(line) + "\n";
  Source("zeta.txt", "last letter\n");
  Source("bin/run", "#!/bin/sh\nexit 0\n", 0755);
  Source("alpha/beta/gamma.dat", large, 0600);

  // Create (-c) with bzip2 (-j) into out.qar, product identifier app and version 1.0, reading the
  // files from src. The relative paths work because the child runs in dir_.
  std::vector<std::string> args = {"-c",  "-j", "-f",  "out.qar", "-I",
                                   "app", "-V", "1.0", "-C",      "src"};
  args.insert(args.end(), names.begin(), names.end());
  QarRun create = Qar(args, dir_);
  ASSERT_EQ(create.status, 0) << create.err;
  EXPECT_EQ(create.err, "");
  // No staging folder is left beside the archive.
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.qar"});

  // Extracted as stored, each item is the bzip2 stream of its file.
  ASSERT_EQ(mkdir(Path("raw").c_str(), 0755), 0);
  // Without -j, extraction writes each item's stored bytes as they are, which lets the loop below
  // check the compression directly.
  QarRun raw = Qar({"-x", "-f", Path("out.qar"), "-C", Path("raw")});
  ASSERT_EQ(raw.status, 0) << raw.err;
  std::string expectedList;
  for (const std::string &name : names) {
    std::string original = ReadFile(Path("src/" + name));
    std::string stored = ReadFile(Path("raw/" + name));
    EXPECT_EQ(Bunzip2(stored, original.size()), original) << name;
    char line[256];
    // One listing line per item: the permission bits as four octal digits, the stored (compressed)
    // size right-aligned in ten columns, then the name. For example, bin/run gives "0755",
    // padding, its compressed size and "bin/run".
    snprintf(line, sizeof(line), "%04o %10zu %s\n", (unsigned)(ModeOf(Path("src/" + name)) & 0777),
             stored.size(), name.c_str());
    expectedList += line;
  }
  // expectedList was built in the order of names, so this also checks that the listing follows the
  // index and not the buckets.
  QarRun list = Qar({"-t", "-f", Path("out.qar")});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, expectedList);

  // Extracted with decompression, the tree comes back as it was.
  ASSERT_EQ(mkdir(Path("plain").c_str(), 0755), 0);
  // The archive is named relative to the working directory, and without -C items land there.
  QarRun plain = Qar({"-x", "-j", "-f", "../out.qar"}, Path("plain"));
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Snapshot descriptions include file modes, so this also checks that 0755 and 0600 survive the
  // round trip.
  EXPECT_EQ(TreeSnapshot(Path("plain")), TreeSnapshot(Path("src")));
}

// Names and texts from an archive are printed with their control bytes
// escaped, so that none can move the cursor, clear the screen or pass for
// a line of its own; other bytes, UTF-8 included, are printed as they are.
TEST_F(QarTest, EscapesControlBytesOfNamesFromTheArchive) {
  // Each raw name is paired with its expected display. Newline, tab and carriage return use C
  // letter escapes. ESC, BEL, 0x01, 0x1f and DEL become three-digit octal (\033, \007, \001, \037,
  // \177). A backslash is doubled so that escapes stay unambiguous. UTF-8 and a lone 0xff byte
  // pass through unchanged.
  const std::pair<std::string, std::string> names[] = {
      {"two\nlines", "two\\nlines"},
      {"\x1b[2Jclear", "\\033[2Jclear"},
      {"back\\slash", "back\\\\slash"},
      {"tab\tcr\rdel\x7f", "tab\\tcr\\rdel\\177"},
      {"bell\a\x01\x1f", "bell\\007\\001\\037"},
      {"caf\xc3\xa9 \xff~", "caf\xc3\xa9 \xff~"},
  };
  std::vector<StoredItem> items;
  std::string expectedList;
  for (const auto &[name, shown] : names) {
    items.push_back(Item(name, "content"));
    char head[32];
    // The listing shows mode 0644 for items made by Item, and the size is that of the stored form.
    snprintf(head, sizeof(head), "0644 %10zu ", items.back().stored.size());
    expectedList += head + shown + "\n";
  }
  // The archive is built directly and not through qar -c, so it can hold names that qar -c would
  // not be given.
  ASSERT_TRUE(WriteBytes(Path("names.qar"), BuildArchive(items)));
  QarRun list = Qar({"-t", "-f", Path("names.qar")});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, expectedList);
  // The same names extract under their real bytes without a word.
  ASSERT_EQ(mkdir(Path("all").c_str(), 0755), 0);
  QarRun all = Qar({"-x", "-j", "-f", Path("names.qar"), "-C", Path("all")});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  for (const auto &[name, shown] : names) EXPECT_EQ(ReadFile(Path("all/" + name)), "content");

  // The messages of an extraction that fails.
  ASSERT_EQ(mkdir(Path("dst").c_str(), 0755), 0);
  // dst/file is a regular file, so an item under "file/" cannot have its parent folder created,
  // and extraction fails.
  WriteFile(Path("dst/file"), "");
  // The forged name sets a terminal title, ends with a bell, then starts a new line that would
  // read like a genuine qar message if printed raw.
  const std::string forged = "\x1b]0;title\a\nqar: done";
  const std::string forgedShown = "\\033]0;title\\007\\nqar: done";
  struct Case {
    StoredItem item;
    bool decompress;
    std::string message;  // the start of standard error
  };
  // The three cases fail at three different stages. The first is refused for its "..". The second
  // fails while writing, and only its prefix is compared because the system error text follows.
  // The third is stored raw and fails bzip2 decompression under -j.
  const Case cases[] = {
      {Item("../" + forged, "x"), false,
       "qar: refusing to extract ../" + forgedShown + ": the name is absolute or has a \"..\"\n"},
      {Item("file/" + forged, "x"), false, "qar: could not extract file/" + forgedShown + ": "},
      {RawItem(forged, "not a bzip2 stream"), true,
       "qar: could not decompress " + forgedShown + " (result code 39)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(WriteBytes(Path("bad.qar"), BuildArchive({c.item})));
    std::vector<std::string> args = {"-x", "-f", Path("bad.qar"), "-C", Path("dst")};
    if (c.decompress) args.push_back("-j");
    QarRun run = Qar(args);
    EXPECT_EQ(run.status, 1);
    // Only the start is compared because some messages go on with text from the system.
    EXPECT_EQ(run.err.substr(0, c.message.size()), c.message);
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
    // The first newline being the last byte means standard error is exactly one line, so the
    // forged newline must have been escaped.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1);
  }

  // The product information of -i.
  Source("file", "content");
  // The identifier and version carry an escape sequence, a newline and a backslash. The expected
  // -i output shows each escaped the same way as item names.
  QarRun create =
      Qar({"-c", "-f", "info.qar", "-I", "app\x1b[8m", "-V", "1\n2\\", "-C", "src", "file"}, dir_);
  ASSERT_EQ(create.status, 0) << create.err;
  EXPECT_EQ(Qar({"-i", "-f", Path("info.qar")}).out,
            "layout: newer\nsignatures: 0\nadditional blocks: 1\nidentifier: app\\033[8m\n"
            "version: 1\\n2\\\\\n");
}

class QarUpdateTest : public UpdaterProgramTest {};

TEST_F(QarUpdateTest, UpdaterAppliesAnArchiveThatQarMade) {
  std::string src = Path("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/data").c_str(), 0755), 0);
  // A partial update that adds two files and removes one. The expected tree below has no
  // data/old.txt, and it keeps data/keep.txt, which the manifest does not name.
  WriteFile(src + "/updatev2.manifest",
            "type \"partial\"\nadd \"bin/app\"\nadd \"data/new.txt\"\nremove \"data/old.txt\"\n");
  WriteFile(src + "/bin/app", "new program", 0750);
  WriteFile(src + "/data/new.txt", "", 0640);

  // The archive is written straight into the updater's update directory, with item names relative
  // to src, the same as the manifest entries.
  QarRun create = RunQar({"-c", "-j", "-f", updateDir_ + "/update.qar", "-I", "app", "-V", "2.0",
                          "-C", src, "updatev2.manifest", "bin/app", "data/new.txt"});
  ASSERT_EQ(create.status, 0) << create.err;

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  // The updater keeps the 0750 and 0640 modes recorded by qar, and the empty file arrives as an
  // empty file.
  EXPECT_EQ(TreeSnapshot(appDir_), (std::map<std::string, std::string>{
                                       {"bin", "dir 0040755"},
                                       {"bin/app", "file 0100750 new program"},
                                       {"data", "dir 0040755"},
                                       {"data/keep.txt", "file 0100600 kept"},
                                       {"data/new.txt", "file 0100640 "},
                                   }));
}

TEST_F(QarTest, ShowsLayoutAndRefreshesProductInformation) {
  Source("file", "content");
  ASSERT_EQ(
      Qar({"-c", "-f", "out.qar", "-I", "app", "-V", "1.0", "-C", "src", "file"}, dir_).status, 0);
  // Built without product information, so -i reports the older layout, and -r and -k fail on it
  // below.
  ASSERT_TRUE(WriteBytes(Path("older.qar"), BuildArchive({Item("a", "b")})));
  // One signature and a block of id 1 whose content has no NULs.
  ASSERT_TRUE(WriteBytes(Path("signed.qar"), BuildArchive({Item("a", "b")}, true)));

  const std::pair<std::string, std::string> shown[] = {
      {"out.qar",
       "layout: newer\nsignatures: 0\nadditional blocks: 1\nidentifier: app\nversion: 1.0\n"},
      {"older.qar", "layout: older\nproduct information: none\n"},
      {"signed.qar",
       "layout: newer\nsignatures: 1\nsignature 1: 0x00000001\nadditional blocks: 1\n"
       "identifier: product block\nversion: \n"},
  };
  for (const auto &[archive, text] : shown) {
    QarRun info = Qar({"-i", "-f", Path(archive)});
    EXPECT_EQ(info.status, 0) << archive;
    EXPECT_EQ(info.out, text) << archive;
  }

  // A refresh rewrites the archive in place: the size stays the same, and only bytes 24 through
  // 127 may change.
  std::string before = ReadFile(Path("out.qar"));
  QarRun refresh = Qar({"-r", "-f", Path("out.qar"), "-I", "app", "-V", "1.1"});
  EXPECT_EQ(refresh.status, 0) << refresh.err;
  std::string after = ReadFile(Path("out.qar"));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 24), before.substr(0, 24));
  EXPECT_EQ(after.substr(128), before.substr(128));
  EXPECT_EQ(Qar({"-i", "-f", Path("out.qar")}).out,
            "layout: newer\nsignatures: 0\nadditional blocks: 1\nidentifier: app\nversion: 1.1\n");

  // Each refusal must leave the file byte for byte as it was. Only the last message, for a file
  // that is not an archive, carries the "qar:" prefix and path.
  const std::pair<std::string, std::string> refused[] = {
      {"older.qar", "ERROR: Could not refresh because block does not exist\n"},
      {"signed.qar", "ERROR: Cannot refresh a signed QAR\n"},
      {"src/file", "qar: " + Path("src/file") + ": not a readable archive\n"},
  };
  for (const auto &[archive, message] : refused) {
    std::string bytes = ReadFile(Path(archive));
    QarRun run = Qar({"-r", "-f", Path(archive), "-I", "app", "-V", "3"});
    EXPECT_EQ(run.status, 1) << archive;
    EXPECT_EQ(run.err, message);
    EXPECT_EQ(ReadFile(Path(archive)), bytes) << archive;
  }
}

// Check mode (-k) reports through its exit status: 0 accepted, 20 unreadable archive, 21 no
// product information, 22 identifier not accepted, 23 archive version older than the one given.
TEST_F(QarTest, CheckExitsWithTheResultCode) {
  Source("file", "content");
  ASSERT_EQ(
      Qar({"-c", "-f", "app.qar", "-I", "app", "-V", "1.9", "-C", "src", "file"}, dir_).status, 0);
  ASSERT_TRUE(WriteBytes(Path("older.qar"), BuildArchive({Item("a", "b")})));
  struct Case {
    const char *archive;
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  // Identifier lists may be separated by a comma, a space or a tab. "application" does not match
  // "app", so matching is on whole names. Without -I only the version is checked, and version 1.9
  // passes -V 1.8 but fails -V 2.0.
  const Case cases[] = {
      {"app.qar", {"-I", "other, app", "-V", "1.9"}, 0, ""},
      {"app.qar", {"-V", "1.8"}, 0, ""},
      {"app.qar", {"-I", "other\tapp", "-V", "2.0"}, 23, ": the version is older than 2.0\n"},
      {"app.qar",
       {"-I", "other,application", "-V", "1.0"},
       22,
       ": the product identifier is not an accepted one\n"},
      {"older.qar", {"-V", "1"}, 21, ": no readable product information\n"},
      {"missing.qar", {"-V", "1"}, 20, ": not a readable archive\n"},
  };
  for (const Case &c : cases) {
    // Each case has at least two options, so options[1] is always present.
    SCOPED_TRACE(c.archive + std::string(" ") + c.options[1]);
    std::vector<std::string> args = {"-k", "-f", Path(c.archive)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    QarRun run = Qar(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.message.empty() ? "" : "qar: " + Path(c.archive) + c.message);
  }
}

TEST_F(QarTest, HelpAndUsageErrors) {
  QarRun help = Qar({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: qar -c [-j] -f ARCHIVE -I IDENTIFIER -V VERSION", 0), 0u);
  EXPECT_EQ(help.err, "");

  // 64 bytes is rejected, so an identifier holds at most 63 bytes. Likewise the 32-byte version
  // below is rejected, so a version holds at most 31.
  const std::string id64(64, 'i');
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "choose a mode: -c, -t, -x, -i, -r, -k, -g, -S or -v"},
      {{"-c", "-t", "-f", "a.qar"}, "choose one mode: -c, -t, -x, -i, -r, -k, -g, -S or -v"},
      {{"-v", "-S", "-f", "a.qar"}, "choose one mode: -c, -t, -x, -i, -r, -k, -g, -S or -v"},
      {{"-t"}, "name the archive with -f ARCHIVE"},
      {{"-t", "-f"}, "option -f needs an argument"},
      {{"-t", "-q", "-f", "a.qar"}, "unknown option -q"},
      {{"-c", "-f", "a.qar", "-I", "app", "-V", "1"}, "-c needs at least one FILE"},
      {{"-t", "-f", "a.qar", "file"}, "FILE arguments go only with -c"},
      {{"-t", "-j", "-f", "a.qar"}, "-j goes only with -c or -x"},
      {{"-i", "-C", "dir", "-f", "a.qar"}, "-C goes only with -c or -x"},
      {{"-t", "-V", "1", "-f", "a.qar"}, "-I and -V go only with -c, -r or -k"},
      {{"-c", "-f", "a.qar", "-I", "app", "file"}, "-c needs -I IDENTIFIER and -V VERSION"},
      {{"-r", "-f", "a.qar", "-V", "1"}, "-r needs -I IDENTIFIER and -V VERSION"},
      {{"-k", "-f", "a.qar"}, "-k needs -V VERSION"},
      {{"-r", "-f", "a.qar", "-I", id64, "-V", "1"},
       "the identifier must be shorter than 64 bytes"},
      {{"-c", "-f", "a.qar", "-I", "a", "-V", std::string(32, 'v'), "file"},
       "the version must be shorter than 32 bytes"},
      {{"-g", "-s", "k.sec"}, "-g needs one -s SECRETKEY and one -P PUBLICKEY"},
      {{"-g", "-P", "k.pub"}, "-g needs one -s SECRETKEY and one -P PUBLICKEY"},
      {{"-g", "-s", "k.sec", "-s", "l.sec", "-P", "k.pub"},
       "-g needs one -s SECRETKEY and one -P PUBLICKEY"},
      {{"-g", "-s", "k.sec", "-P", "k.pub", "-f", "a.qar"}, "-f does not go with -g"},
      {{"-S", "-f", "a.qar"}, "-S needs -s SECRETKEY"},
      {{"-v", "-f", "a.qar"}, "-v needs -P PUBLICKEYS"},
      {{"-t", "-f", "a.qar", "-s", "k.sec"}, "-s goes only with -c, -S or -g"},
      {{"-k", "-f", "a.qar", "-V", "1", "-P", "k.pub"}, "-P goes only with -v, -i or -g"},
      {{"-c", "-f", "a.qar", "-I", "a",  "-V", "1",  "-s", "1",  "-s", "2",  "-s", "3",
        "-s", "4",  "-s",    "5",  "-s", "6",  "-s", "7",  "-s", "8",  "-s", "9",  "file"},
       "at most 8 -s SECRETKEY"},
  };
  // Every usage error exits with status 2, prints the message plus a hint line on standard error,
  // and prints nothing on standard output.
  for (const auto &[args, message] : cases) {
    QarRun run = Qar(args, dir_);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_EQ(run.err, "qar: " + message + "\nTry 'qar -h' for help.\n");
    EXPECT_EQ(run.out, "");
  }
  // The runs used dir_ as their working directory, so an empty result shows no usage error created
  // a.qar or any other file.
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

TEST_F(QarTest, CreationFailuresLeaveNothingBehind) {
  Source("file", "content");
  ASSERT_EQ(mkdir(Path("src/folder").c_str(), 0755), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"missing", "qar: missing: No such file or directory\n"},
      {"folder", "qar: folder: not a regular file\n"},
      {"../src/file", "qar: ../src/file: item names must be relative and without \"..\"\n"},
      {Path("src/file"),
       "qar: " + Path("src/file") + ": item names must be relative and without \"..\"\n"},
  };
  // The valid "file" comes before the bad name, so a failure after the first item has been read
  // must still leave no archive and no staging folder.
  for (const auto &[name, message] : cases) {
    for (bool compress : {false, true}) {
      SCOPED_TRACE(name + (compress ? " with -j" : ""));
      std::vector<std::string> args = {"-c", "-f", Path("out.qar"), "-I",   "a", "-V",
                                       "1",  "-C", Path("src"),     "file", name};
      // -j goes right after -c, giving the compressed path through staging.
      if (compress) args.insert(args.begin() + 1, "-j");
      QarRun run = Qar(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, message);
      EXPECT_EQ(Entries(), std::vector<std::string>{});
    }
  }
  // Staged and compressed, but the archive itself cannot be made: the
  // staging folder goes all the same.
  ASSERT_EQ(mkdir(Path("adir").c_str(), 0755), 0);
  Source("deep/er/file", "nested");
  QarRun unwritable = Qar({"-c", "-j", "-f", Path("adir"), "-I", "a", "-V", "1", "-C", Path("src"),
                           "file", "deep/er/file"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "ERROR: could not create target file: " + Path("adir") +
                                "\nqar: could not create " + Path("adir") + "\n");
  // The snapshot is recursive, so this also shows adir stayed empty.
  EXPECT_EQ(Entries(), std::vector<std::string>{"adir"});
}

TEST_F(QarTest, ExtractionStaysInsideItsFolder) {
  ASSERT_EQ(mkdir(Path("dst").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
  // dst/link points outside dst, so an item under "link/" would be written into outside if
  // extraction followed the link.
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("dst/link").c_str()), 0);
  ASSERT_TRUE(WriteBytes(Path("escape.qar"), BuildArchive({Item("../escaped", "x")})));
  ASSERT_TRUE(WriteBytes(Path("absolute.qar"), BuildArchive({Item(Path("escaped"), "x")})));
  ASSERT_TRUE(WriteBytes(Path("link.qar"), BuildArchive({Item("link/escaped", "x")})));

  for (bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "with -j" : "as stored");
    const std::pair<std::string, std::string> cases[] = {
        {"escape.qar",
         "qar: refusing to extract ../escaped: the name is absolute or has a \"..\"\n"},
        {"absolute.qar", "qar: refusing to extract " + Path("escaped") +
                             ": the name is absolute or has a \"..\"\n"},
        {"link.qar", "qar: could not extract link/escaped: "},
    };
    for (const auto &[archive, message] : cases) {
      std::vector<std::string> args = {"-x", "-f", Path(archive), "-C", Path("dst")};
      if (decompress) args.push_back("-j");
      QarRun run = Qar(args);
      EXPECT_EQ(run.status, 1) << archive;
      EXPECT_EQ(run.err.substr(0, message.size()), message);
      // Path("escaped") is where "../escaped" resolves from dst, and it is also the absolute
      // item's own name, so one check covers both.
      EXPECT_FALSE(Exists(Path("escaped")));
      EXPECT_TRUE(TreeSnapshot(Path("outside")).empty());
    }
  }
}

}  // namespace
