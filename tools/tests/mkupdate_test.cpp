// mkupdate run as a program on generated trees, its archives applied by
// the real updater program, and its refusals.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A tree: path -> content and mode; a path ending in "/" is a folder.
struct Node {
  // Make writes this only for files; a folder's entry leaves it empty.
  std::string content;
  // Make applies it with chmod after creating the entry, so the umask cannot reduce it.
  mode_t mode;
};
using TreeLayout = std::map<std::string, Node>;

// Counts slashes: "d/e/" has depth 2 and a top-level file has depth 0.
size_t Depth(const std::string &p) { return std::count(p.begin(), p.end(), '/'); }

// The removal list the builder is expected to generate for a tree.
std::string ExpectedPrecomplete(const TreeLayout &layout) {
  // "precomplete" is listed with the files, so the list removes itself as well.
  std::vector<std::string> files = {"precomplete"}, dirs;
  for (const auto &[path, node] : layout) {
    if (path.back() == '/')
      dirs.push_back(path);
    else
      files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  // Folders go deepest first and then by name, so "d/e/" is removed before "d/"; each folder is
  // already empty when its rmdir comes. Folder paths keep their trailing slash in the text.
  std::sort(dirs.begin(), dirs.end(), [](const std::string &a, const std::string &b) {
    return Depth(a) != Depth(b) ? Depth(a) > Depth(b) : a < b;
  });
  std::string text;
  // Every remove line comes before every rmdir line.
  for (const auto &f : files) text += "remove \"" + f + "\"\n";
  for (const auto &d : dirs) text += "rmdir \"" + d + "\"\n";
  return text;
}

// SetUp fixes the umask at 022 for the test process and the programs it starts, so modes do not
// depend on the mask the tests were started with.
class MkupdateTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    umask(022);
  }

  // Writes the tree under root, with its precomplete when asked.
  void Make(const std::string &root, const TreeLayout &layout, bool withPrecomplete) {
    // root must not exist yet. The map walk can create entries in order because a folder's path is
    // a prefix of every path inside it and so sorts before them.
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (const auto &[path, node] : layout) {
      std::string full = root + "/" + path;
      if (path.back() == '/') {
        ASSERT_EQ(mkdir(full.c_str(), 0755), 0) << full;
        // The folder's mode is set after mkdir, so a mode other than 0755 takes effect.
        chmod(full.c_str(), node.mode);
      } else {
        WriteFile(full, node.content, node.mode);
        // chmod after WriteFile gives exactly node.mode, such as 0750 for "data/mode", whatever
        // WriteFile and the umask did.
        ASSERT_EQ(chmod(full.c_str(), node.mode), 0);
      }
    }
    // The precomplete has the exact text the builder is expected to generate, so a tree made here
    // looks like an installation made by an update.
    if (withPrecomplete) WriteFile(root + "/precomplete", ExpectedPrecomplete(layout), 0644);
  }

  // Returns the program's exit status; its standard error goes to mk.err, which the assertions
  // print on failure.
  int Mkupdate(const std::vector<std::string> &args) {
    return RunProgram(MKUPDATE_PROGRAM, args, {}, Path("mk.err"));
  }
  // The updater takes the folder holding update.qar and the installation; the tests read
  // update.status and update.log from that update folder afterwards.
  int Updater(const std::string &update, const std::string &app) {
    return RunProgram(UPDATER_PROGRAM, {update, app}, {}, Path("up.err"));
  }
};

struct PairCase {
  const char *name;
  TreeLayout oldTree;
  TreeLayout newTree;
  // An empty list means the word "PATCH" must not appear anywhere in the log.
  std::vector<std::string> patched;    // expected "PREPARE PATCH" paths
  // Each entry is searched after both "ADD " and "PATCH ", so it is written in the form the log
  // shows, quoted or not.
  std::vector<std::string> untouched;  // paths no action may name
};

// kBigChanged inserts the 14 bytes of "a small change" at offset 20000, giving 40014 bytes that
// match the old file almost everywhere; the mixed case expects bin/app to be patched.
const std::string kBig = PseudoRandomBytes(40000, 7);
const std::string kBigChanged = kBig.substr(0, 20000) + "a small change" + kBig.substr(20000);

// The mixed case covers additions, removals, an emptied file, a mode-only change, new nested
// folders and a removed nested folder. The other two cases add or remove only nested folders and
// files, and expect no patch at all.
std::vector<PairCase> PairCases() {
  return {
      {"mixed",
       {{"bin/", {"", 0755}},
        {"bin/app", {kBig, 0755}},
        {"bin/same", {"unchanged", 0755}},
        {"data/", {"", 0755}},
        {"data/empty", {"", 0644}},
        {"data/emptied", {"had content", 0644}},
        {"data/mode", {"mode changes", 0644}},
        {"data/gone.txt", {"removed", 0644}},
        {"old/", {"", 0755}},
        {"old/deeper/", {"", 0755}},
        {"old/deeper/x", {"x", 0600}},
        {"old/y", {"y", 0644}},
        {"top.txt", {"version 1", 0644}}},
       {// A name the builder once gave its raw patches, beside a patched file.
        {".raw-patch", {"an item of its own", 0644}},
        {"bin/", {"", 0755}},
        {"bin/app", {kBigChanged, 0755}},
        {"bin/same", {"unchanged", 0755}},
        {"data/", {"", 0755}},
        {"data/empty", {"", 0644}},
        {"data/emptied", {"", 0644}},
        {"data/mode", {"mode changes", 0750}},
        {"data/new/", {"", 0755}},
        {"data/new/nested/", {"", 0755}},
        {"data/new/nested/file", {"new", 0640}},
        {"top.txt", {"version 2, longer", 0644}}},
       {"bin/app"},
       {"bin/same", "data/empty"}},
      {"from nearly nothing",
       {{"a", {"a", 0644}}},
       {{"a", {"a", 0644}}, {"d/", {"", 0755}}, {"d/e/", {"", 0755}}, {"d/e/f", {"", 0600}}},
       {},
       {"\"a\""}},
      {"to nearly nothing",
       {{"keep", {"k", 0644}},
        {"d/", {"", 0755}},
        {"d/e/", {"", 0755}},
        {"d/e/f", {kBig, 0644}},
        {"d/g", {"", 0644}}},
       {{"keep", {"k", 0644}}},
       {},
       {"\"keep\""}},
  };
}

// Each case gets its own folder holding old, new and app, where app is a copy of old; all three
// have a precomplete. The partial update is built from old to new, applied to app, and app must
// then equal new.
TEST_F(MkupdateTest, PartialUpdateTurnsTheOldTreeIntoTheNewOne) {
  int n = 0;
  for (const PairCase &c : PairCases()) {
    SCOPED_TRACE(c.name);
    std::string base = Path("case" + std::to_string(n++));
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    Make(base + "/old", c.oldTree, true);
    Make(base + "/new", c.newTree, true);
    Make(base + "/app", c.oldTree, true);
    ASSERT_EQ(mkdir((base + "/update").c_str(), 0755), 0);
    ASSERT_EQ(Mkupdate({"-p", base + "/old", base + "/new", "-o", base + "/update/update.qar", "-I",
                        "app", "-V", "2"}),
              0)
        << ReadFile(Path("mk.err"));
    ASSERT_EQ(Updater(base + "/update", base + "/app"), 0) << ReadFile(Path("up.err"));
    EXPECT_EQ(ReadFile(base + "/update/update.status"), "succeeded\n");
    // new holds the precomplete the builder is expected to generate, so this also checks the
    // precomplete the update leaves in app.
    EXPECT_EQ(TreeSnapshot(base + "/app"), TreeSnapshot(base + "/new"));
    std::string log = ReadFile(base + "/update/update.log");
    for (const std::string &p : c.patched)
      EXPECT_NE(log.find("PREPARE PATCH " + p), std::string::npos) << p << "\n" << log;
    if (c.patched.empty()) {
      EXPECT_EQ(log.find("PATCH"), std::string::npos) << log;
    }
    for (const std::string &p : c.untouched) {
      EXPECT_EQ(log.find("ADD " + p), std::string::npos) << p;
      EXPECT_EQ(log.find("PATCH " + p), std::string::npos) << p;
    }
  }
}

// The first complete update installs the old tree into an empty app. old has no precomplete of its
// own, so the one checked here comes from the builder. After the second complete update, app must
// equal new, so files only in old, such as data/gone.txt and the old/ folder, must be gone.
TEST_F(MkupdateTest, CompleteUpdateClearsTheOlderInstallation) {
  const PairCase c = PairCases()[0];
  Make(Path("old"), c.oldTree, false);
  Make(Path("new"), c.newTree, true);
  ASSERT_EQ(mkdir(Path("app").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("u1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("u2").c_str(), 0755), 0);
  // The first complete update installs the old tree with its precomplete.
  ASSERT_EQ(Mkupdate({"-c", Path("old"), "-o", Path("u1/update.qar"), "-I", "app", "-V", "1"}), 0)
      << ReadFile(Path("mk.err"));
  ASSERT_EQ(Updater(Path("u1"), Path("app")), 0) << ReadFile(Path("up.err"));
  EXPECT_EQ(ReadFile(Path("app/precomplete")), ExpectedPrecomplete(c.oldTree));
  ASSERT_EQ(Mkupdate({"-c", Path("new"), "-o", Path("u2/update.qar"), "-I", "app", "-V", "2"}), 0)
      << ReadFile(Path("mk.err"));
  ASSERT_EQ(Updater(Path("u2"), Path("app")), 0) << ReadFile(Path("up.err"));
  EXPECT_EQ(ReadFile(Path("u2/update.status")), "succeeded\n");
  EXPECT_EQ(TreeSnapshot(Path("app")), TreeSnapshot(Path("new")));
}

// Both modes are built twice from the same trees into a.qar and b.qar, and the two archives must
// be byte for byte equal.
TEST_F(MkupdateTest, SameInputsGiveTheSameArchive) {
  const PairCase c = PairCases()[0];
  Make(Path("old"), c.oldTree, true);
  Make(Path("new"), c.newTree, false);
  const std::vector<std::vector<std::string>> modes = {{"-c", Path("new")},
                                                       {"-p", Path("old"), Path("new")}};
  for (const auto &mode : modes) {
    std::vector<std::string> first = mode, second = mode;
    first.insert(first.end(), {"-o", Path("a.qar"), "-I", "app", "-V", "2"});
    second.insert(second.end(), {"-o", Path("b.qar"), "-I", "app", "-V", "2"});
    ASSERT_EQ(Mkupdate(first), 0) << ReadFile(Path("mk.err"));
    // The two runs fall in different seconds, so any value taken from the clock that reaches the
    // archive makes them differ.
    sleep(1);
    ASSERT_EQ(Mkupdate(second), 0) << ReadFile(Path("mk.err"));
    std::string a = ReadFile(Path("a.qar"));
    // This keeps two empty or near-empty outputs from passing as equal.
    EXPECT_GT(a.size(), 200u);
    EXPECT_EQ(a, ReadFile(Path("b.qar"))) << mode[0];
  }
}

// These are the two shapes a reserved-name case takes: a plain file, or a folder that is not
// empty, since an empty folder is refused for a reason of its own.
void MakeFile(const std::string &full) { WriteFile(full, "q"); }
void MakeFolderWithFile(const std::string &full) {
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  WriteFile(full + "/f", "q");
}

// Each case builds a fresh tree t<n> holding d/ok and one offending entry. The tree is built with
// -c, and with -p from clean to it; with inOldTreeToo it is also used as the old tree of -p. Every
// run must exit 1, name the path as shown, write a single line and leave no out.qar.
TEST_F(MkupdateTest, RefusesWhatAnUpdateCannotCarry) {
  struct Refusal {
    const char *name;
    std::string path;  // relative to the new tree
    void (*make)(const std::string &full);
    bool inOldTreeToo = false;     // refused in the old tree of -p as well
    // When set, the whole of standard error must be exactly "mkupdate: ", the shown path, ": " and
    // this text.
    const char *reason = nullptr;  // what the message says after the path
    // The path as the message shows it, control bytes and backslashes
    // escaped; the path itself when empty.
    std::string shown = "";
  };
  const char *const kUpdaters = "the name is taken by the updater in an installation";
  const char *const kBackups =
      "names ending in \".koru-backup\" are taken by the updater's backups";
  // The backslash case has a real backslash followed by "n" in its name. It is shown with the
  // backslash doubled, so it cannot be taken for the escaped line feed of the line feed case.
  const std::vector<Refusal> cases = {
      {"symbolic link", "d/link",
       [](const std::string &f) { ASSERT_EQ(symlink("x", f.c_str()), 0); }},
      {"fifo", "d/pipe", [](const std::string &f) { ASSERT_EQ(mkfifo(f.c_str(), 0644), 0); }},
      {"quote", "d/a\"b", [](const std::string &f) { WriteFile(f, "q"); }},
      {"line feed", "d/a\nb", [](const std::string &f) { WriteFile(f, "q"); }, false, nullptr,
       "d/a\\nb"},
      {"carriage return", "d/a\rb", [](const std::string &f) { WriteFile(f, "q"); }, false, nullptr,
       "d/a\\rb"},
      // A name that would act on the terminal (clear the screen, ring the
      // bell) is shown with its control bytes escaped.
      {"escape sequence in a link's name", "d/\033[2J\007x",
       [](const std::string &f) { ASSERT_EQ(symlink("x", f.c_str()), 0); }, false,
       "symbolic links cannot be carried by an update", "d/\\033[2J\\007x"},
      {"tab in a fifo's name", "d/a\tb",
       [](const std::string &f) { ASSERT_EQ(mkfifo(f.c_str(), 0644), 0); }, false,
       "special files cannot be carried by an update", "d/a\\tb"},
      {"backslash in a link's name", "d/a\\nb",
       [](const std::string &f) { ASSERT_EQ(symlink("x", f.c_str()), 0); }, false,
       "symbolic links cannot be carried by an update", "d/a\\\\nb"},
      {"dots", "d/x..y", [](const std::string &f) { WriteFile(f, "q"); }},
      {"manifest name", "updatev2.manifest", [](const std::string &f) { WriteFile(f, "q"); }},
      {"4 GiB", "d/huge",
       [](const std::string &f) {
         WriteFile(f, "");
         // Extends the empty file to exactly 0x100000000 bytes, 4 GiB, without writing data; its
         // size alone must get it refused.
         ASSERT_EQ(truncate(f.c_str(), 0x100000000LL), 0);
       }},
      {"empty folder", "d/empty",
       [](const std::string &f) { ASSERT_EQ(mkdir(f.c_str(), 0755), 0); }},
      {"working folder", "updating", MakeFolderWithFile, true, kUpdaters},
      {"file for the working folder", "updating", MakeFile, true, kUpdaters},
      {"staged copy", "updated", MakeFolderWithFile, true, kUpdaters},
      {"staged copy in capitals", "Updated", MakeFolderWithFile, true, kUpdaters},
      {"pending update", "updates",
       [](const std::string &f) {
         ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
         // The pending update folder holds a folder "0" that has a file in it, so it is not empty.
         MakeFolderWithFile(f + "/0");
       },
       true, kUpdaters},
      {"file for the updates folder", "uPdAtEs", MakeFile, true, kUpdaters},
      {"precomplete folder", "precomplete", MakeFolderWithFile, true,
       "the name is taken by the generated precomplete file"},
      {"backup beside a file", "d/ok.koru-backup", MakeFile, true, kBackups},
      {"backup of a folder", "d/sub.koru-backup", MakeFolderWithFile, true, kBackups},
      {"backup at the top", "top.koru-backup", MakeFile, true, kBackups},
  };
  // clean is the other side of the -p runs. It has the same d/ok as every test tree, so the
  // offending entry is the only difference.
  Make(Path("clean"), {{"d/", {"", 0755}}, {"d/ok", {"ok", 0644}}}, false);
  int n = 0;
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = Path("t" + std::to_string(n++));
    Make(root, {{"d/", {"", 0755}}, {"d/ok", {"ok", 0644}}}, false);
    c.make(root + "/" + c.path);
    std::vector<std::vector<std::string>> runs = {{"-c", root}, {"-p", Path("clean"), root}};
    // The reserved names must be refused in the old tree as well; the other cases are checked only
    // as new content.
    if (c.inOldTreeToo) runs.push_back({"-p", root, Path("clean")});
    // args is a copy, so appending the output options leaves runs unchanged.
    for (std::vector<std::string> args : runs) {
      SCOPED_TRACE(args[1]);
      args.insert(args.end(), {"-o", Path("out.qar"), "-I", "a", "-V", "1"});
      EXPECT_EQ(Mkupdate(args), 1);
      std::string err = ReadFile(Path("mk.err"));
      // The message names the path under the tree's root, with the escaped form when the case
      // gives one.
      const std::string shown = root + "/" + (c.shown.empty() ? c.path : c.shown);
      EXPECT_NE(err.find(shown), std::string::npos) << err;
      if (c.reason) {
        EXPECT_EQ(err, "mkupdate: " + shown + ": " + c.reason + "\n");
      }
      // One line, with no control byte but its end.
      ASSERT_FALSE(err.empty());
      // err.end() - 1 leaves out the final line feed. Any other byte below 0x20, or 0x7f, means an
      // unescaped name or a second line.
      EXPECT_EQ(std::count_if(err.begin(), err.end() - 1,
                              [](char b) { return (unsigned char)b < 0x20 || b == 0x7f; }),
                0)
          << err;
      // A refused build leaves no archive behind.
      EXPECT_NE(access(Path("out.qar").c_str(), F_OK), 0);
    }
    // The sparse file of 4 GiB must not be read by the snapshot below.
    unlink((root + "/" + c.path).c_str());
  }
  // Nothing but the trees is left beside the archive: no staging folder.
  for (const auto &[path, what] : TreeSnapshot(dir_))
    EXPECT_TRUE(path.rfind("t", 0) == 0 || path.rfind("clean", 0) == 0 ||
                path.rfind("mk.err", 0) == 0 || path == "test.log")
        << path;
}

// Names that only resemble those the updater keeps for itself are
// carried: its folders below the top, the ".bak" name of the parked
// installation (which lies beside the installation, not in it), and
// backup names with more after the suffix.
TEST_F(MkupdateTest, CarriesNamesThatOnlyResembleTheUpdatersOwn) {
  // Each name is close to one the refusal test rejects: the same name one folder down, with more
  // characters after it, or without the leading dot.
  const TreeLayout layout = {
      {"app.bak/", {"", 0755}},
      {"app.bak/f", {"parked?", 0644}},
      {"d/", {"", 0755}},
      {"d/precomplete", {"not the generated one", 0644}},
      {"d/updated/", {"", 0755}},
      {"d/updated/f", {"deeper", 0644}},
      {"d/updates/", {"", 0755}},
      {"d/updates/0/", {"", 0755}},
      {"d/updates/0/f", {"deeper", 0644}},
      {"d/updating", {"a file", 0644}},
      {"koru-backup", {"no dot", 0644}},
      {"notes.koru-backup.txt", {"more after it", 0644}},
      {"updating2", {"longer", 0644}},
  };
  // The tree's top-level precomplete is still generated; only that name at the top is reserved, so
  // d/precomplete is ordinary content.
  Make(Path("new"), layout, true);
  ASSERT_EQ(mkdir(Path("app").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("u").c_str(), 0755), 0);
  ASSERT_EQ(Mkupdate({"-c", Path("new"), "-o", Path("u/update.qar"), "-I", "app", "-V", "1"}), 0)
      << ReadFile(Path("mk.err"));
  // The complete update is applied to an empty app folder.
  ASSERT_EQ(Updater(Path("u"), Path("app")), 0) << ReadFile(Path("up.err"));
  EXPECT_EQ(ReadFile(Path("u/update.status")), "succeeded\n");
  EXPECT_EQ(TreeSnapshot(Path("app")), TreeSnapshot(Path("new")));
}

TEST_F(MkupdateTest, HelpAndUsageErrors) {
  EXPECT_EQ(Mkupdate({"-h"}), 0);
  Make(Path("new"), {{"f", {"f", 0644}}}, false);
  // The rejected forms are: no arguments, a missing -o or -I, both -c and -p, an unknown option,
  // and -p with one tree.
  std::vector<std::vector<std::string>> bad = {
      {},
      {"-c", Path("new")},
      {"-c", Path("new"), "-o", Path("o.qar")},
      {"-c", Path("new"), "-p", Path("new"), Path("new"), "-o", Path("o.qar"), "-I", "a", "-V",
       "1"},
      {"-x"},
      {"-p", Path("new")},
  };
  const std::vector<std::string> complete = {"-c", Path("new"), "-o", Path("o.qar"),
                                             "-I", "a",         "-V", "1"};
  // The counts 0, -1, "abc", "2x", an empty string, and no count at all (nullptr) are each
  // appended after -j to an otherwise complete command.
  for (const char *count : std::vector<const char *>{"0", "-1", "abc", "2x", "", nullptr}) {
    bad.push_back(complete);
    bad.back().push_back("-j");
    if (count) bad.back().push_back(count);
  }
  for (const auto &args : bad) {
    // Every rejected form must exit 2 and print the usage text. The trace shows the first and last
    // arguments.
    EXPECT_EQ(Mkupdate(args), 2) << (args.empty() ? "" : args[0] + " " + args.back());
    EXPECT_NE(ReadFile(Path("mk.err")).find("Usage: mkupdate"), std::string::npos);
  }
  // None of the rejected runs may leave an archive, including the ones that name o.qar.
  EXPECT_NE(access(Path("o.qar").c_str(), F_OK), 0);
}

// Many small files and a few large ones, so that workers take files of
// very different costs and finish them out of order.
void MakeWorkerTrees(TreeLayout *oldTree, TreeLayout *newTree) {
  // Each of the 8 folders has 25 files, and f % 5 picks what becomes of each: 0 stays, 1 gets new
  // content, 2 becomes 0755, 3 is removed, 4 is joined by an added "-new" file of 1000 + f random
  // bytes. For example, f = 7 gives a mode change. The new tree then holds 160 files in d0 to d7
  // and 3 in big/.
  const std::string big = PseudoRandomBytes(300000, 11);
  std::string text;
  // Appends numbered lines until the text is at least 200000 bytes.
  for (int line = 0; text.size() < 200000; ++line) text += "line " + std::to_string(line) + "\n";
  for (int d = 0; d < 8; ++d) {
    std::string dir = "d" + std::to_string(d) + "/";
    (*oldTree)[dir] = (*newTree)[dir] = {"", 0755};
    for (int f = 0; f < 25; ++f) {
      std::string path = dir + "f" + std::to_string(f), content = path + " version 1";
      (*oldTree)[path] = {content, 0644};
      switch (f % 5) {
        case 0:
          (*newTree)[path] = {content, 0644};
          break;
        case 1:
          (*newTree)[path] = {path + " version 2", 0644};
          break;
        case 2:
          (*newTree)[path] = {content, 0755};
          break;
        case 3:
          break;  // removed
        case 4:
          (*newTree)[path + "-new"] = {PseudoRandomBytes(1000 + f, f), 0644};
          break;
      }
    }
  }
  (*oldTree)["big/"] = (*newTree)["big/"] = {"", 0755};
  (*oldTree)["big/patched"] = {big, 0755};
  (*newTree)["big/patched"] = {EditedBytes(big), 0755};
  (*oldTree)["big/text"] = {text, 0644};
  (*newTree)["big/text"] = {text + "more", 0644};
  (*newTree)["big/added"] = {PseudoRandomBytes(250000, 12), 0644};
}

// For each mode, the archive is built with 1, 2 and 5 workers into a fresh u folder, and all three
// must be byte for byte equal.
TEST_F(MkupdateTest, TheArchiveIsTheSameWhateverTheNumberOfWorkers) {
  TreeLayout oldTree, newTree;
  MakeWorkerTrees(&oldTree, &newTree);
  Make(Path("old"), oldTree, true);
  Make(Path("new"), newTree, true);
  const std::vector<std::vector<std::string>> modes = {{"-c", Path("new")},
                                                       {"-p", Path("old"), Path("new")}};
  for (const auto &mode : modes) {
    SCOPED_TRACE(mode[0]);
    std::string first;
    for (const char *workers : {"1", "2", "5"}) {
      std::vector<std::string> args = mode;
      args.insert(args.end(), {"-o", Path("u/update.qar"), "-I", "app", "-V", "2", "-j", workers});
      // mkdir must succeed, so the previous round's u folder has to be gone; the rm -rf at the end
      // of the loop removes it.
      ASSERT_EQ(mkdir(Path("u").c_str(), 0755), 0);
      ASSERT_EQ(Mkupdate(args), 0) << ReadFile(Path("mk.err"));
      std::string archive = ReadFile(Path("u/update.qar"));
      if (first.empty()) {
        // The first archive must be over 100000 bytes, so a near-empty archive cannot set the
        // standard the others are compared with.
        ASSERT_GT(archive.size(), 100000u);
        first = archive;
      }
      // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print the whole archives.
      EXPECT_TRUE(archive == first) << workers << " workers give another archive";
      // The archive of the most workers is applied, to see that it does
      // what the others do too.
      if (std::string(workers) == "5") {
        // A complete update goes into an empty app without a precomplete. A partial one goes into
        // a copy of the old tree with its precomplete.
        Make(Path("app"), mode[0] == "-c" ? TreeLayout{} : oldTree, mode[0] == "-p");
        ASSERT_EQ(Updater(Path("u"), Path("app")), 0) << ReadFile(Path("up.err"));
        EXPECT_TRUE(TreeSnapshot(Path("app")) == TreeSnapshot(Path("new")));
        if (mode[0] == "-p") {
          std::string log = ReadFile(Path("u/update.log"));
          EXPECT_NE(log.find("PREPARE PATCH big/patched"), std::string::npos) << log;
          EXPECT_NE(log.find("PREPARE PATCH big/text"), std::string::npos) << log;
        }
        ASSERT_EQ(system(("rm -rf '" + Path("app") + "'").c_str()), 0);
      }
      ASSERT_EQ(system(("rm -rf '" + Path("u") + "'").c_str()), 0);
    }
  }
}

// Runs mkupdate with its standard error on a terminal; what it wrote there
// goes to output.
int MkupdateOnTerminal(const std::vector<std::string> &args, std::string *output) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. -1 when it
  // cannot be set up.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  // The slave stays open here until the child has it, so that reading the
  // master ends only when the child and its children are gone.
  int slave = open(ptsname(master), O_WRONLY | O_NOCTTY);
  if (slave < 0) return -1;
  std::vector<char *> argv = {const_cast<char *>(MKUPDATE_PROGRAM)};
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard error goes to the terminal. Exit status 126 means dup2 failed and 127 means
    // execv failed.
    if (dup2(slave, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent's copy is closed right after fork, so reads on the master end once the child and
  // anything it started have closed theirs.
  close(slave);
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof(buffer))) > 0) output->append(buffer, (size_t)n);
  close(master);
  int status = 0;
  // -1 when fork or waitpid failed or the child did not exit normally, such as when it was killed
  // by a signal; otherwise its exit status.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(MkupdateTest, CountsTheFilesDoneOnATerminal) {
  TreeLayout oldTree, newTree;
  MakeWorkerTrees(&oldTree, &newTree);
  Make(Path("old"), oldTree, false);
  Make(Path("new"), newTree, false);
  size_t files = 0;
  // Folders are not counted: with the worker trees this gives 163 files.
  for (const auto &[path, node] : newTree) files += path.back() == '/' ? 0 : 1;
  std::string output;
  ASSERT_EQ(MkupdateOnTerminal({"-p", Path("old"), Path("new"), "-o", Path("o.qar"), "-I", "a",
                                "-V", "1", "-j", "3"},
                               &output),
            0)
      << output;
  // Each count is one more file done than the one before it, up to all of
  // them, and the line ends when they are.
  const std::string total = "/" + std::to_string(files) + " ";
  size_t last = 0, at = 0;
  // Each count follows "\rmkupdate: ". The number before the slash must rise from one count to the
  // next. The text from the slash on must be "/", the total and a space, such as "/163 ".
  while ((at = output.find("\rmkupdate: ", at)) != std::string::npos) {
    at += strlen("\rmkupdate: ");
    size_t done = strtoul(output.c_str() + at, nullptr, 10);
    EXPECT_GT(done, last) << output;
    EXPECT_EQ(output.compare(output.find('/', at), total.size(), total), 0) << output;
    last = done;
  }
  EXPECT_EQ(last, files) << output;
  // The output must end in the two bytes "\r\n", so the line is ended after the last count.
  EXPECT_EQ(output.substr(output.size() - 2), "\r\n");
}

// A name of the tree that the update carries, with bytes that would act
// on the terminal (a window title sequence, the bell), is shown escaped in
// the count: the only escape sequence left is the count's own line clear.
TEST_F(MkupdateTest, NamesInTheCountHaveTheirControlBytesEscaped) {
  // The file name holds escape and bell bytes. The count must show them as backslash escapes,
  // "\033" and "\007".
  Make(Path("new"), {{"bin/", {"", 0755}}, {"bin/a\033]2;x\007b", {"the program", 0755}}}, false);
  std::string output;
  ASSERT_EQ(
      MkupdateOnTerminal({"-c", Path("new"), "-o", Path("o.qar"), "-I", "a", "-V", "1"}, &output),
      0)
      << output;
  EXPECT_NE(output.find("bin/a\\033]2;x\\007b"), std::string::npos) << output;
  std::string rest = output;
  // Removes every copy of the count's own three-byte line clear; after that, no escape or bell
  // byte may be left.
  for (size_t at; (at = rest.find("\033[K")) != std::string::npos;) rest.erase(at, 3);
  EXPECT_EQ(rest.find_first_of("\033\007"), std::string::npos) << output;
}

// A file the builder cannot read, as a user without the rights to it:
// the workers stop, and neither an archive nor a staging folder is left.
class MkupdateAsNobody : public MkupdateTest {};

TEST_F(MkupdateAsNobody, AFileThatCannotBeReadFailsTheBuild) {
  // Each case runs only as root, and only when the unprivileged user can reach the test folder.
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_NOBODY_REACHES(dir_);
  TreeLayout oldTree, newTree;
  MakeWorkerTrees(&oldTree, &newTree);
  Make(Path("old"), oldTree, false);
  Make(Path("new"), newTree, false);
  ASSERT_EQ(mkdir(Path("out").c_str(), 0777), 0);
  // chmod after mkdir, because the umask of 022 would drop write access for others; the
  // unprivileged run must be able to write into out.
  ASSERT_EQ(chmod(Path("out").c_str(), 0777), 0);
  struct Case {
    const char *name;
    std::string locked;  // made unreadable for the run
    std::vector<std::string> mode;
    const char *message;  // what standard error holds
  };
  const std::vector<Case> cases = {
      {"added", Path("new/d3/f4-new"), {"-c", Path("new")}, "d3/f4-new: Permission denied\n"},
      {"changed",
       Path("new/d2/f1"),
       {"-p", Path("old"), Path("new")},
       "d2/f1: Permission denied\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Mode 0 makes the file unreadable to the unprivileged run.
    ASSERT_EQ(chmod(c.locked.c_str(), 0), 0);
    Launch launch;
    launch.asNobody = true;
    launch.stderrPath = Path("mk.err");
    std::vector<std::string> args = c.mode;
    args.insert(args.end(), {"-o", Path("out/update.qar"), "-I", "a", "-V", "1", "-j", "3"});
    EXPECT_EQ(RunProgram(MKUPDATE_PROGRAM, args, launch).status, 1);
    std::string err = ReadFile(Path("mk.err"));
    // The message must end with the path relative to the tree, followed by the system's error
    // text.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // An empty out means neither an archive nor a staging folder was left.
    EXPECT_TRUE(TreeSnapshot(Path("out")).empty());
    // Restoring the mode lets the next case and the later snapshots read the file.
    ASSERT_EQ(chmod(c.locked.c_str(), 0644), 0);
  }
}

}  // namespace
