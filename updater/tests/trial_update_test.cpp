// Updates on trial: an in-place update run with UPDATER_KEEP_PREVIOUS=1
// keeps the previous version until a revert request puts it back or a
// confirm request drops it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "actions/previous_version.h"
#include "archive_builder.h"
#include "base/read_whole_file.h"
#include "reference_update.h"
#include "test_support.h"
#include "update_trees.h"

namespace {

const char kKeep[] = "UPDATER_KEEP_PREVIOUS=1";

class TrialUpdateTest : public ReferenceUpdateTest {
 public:
  struct Run {
    int exitStatus;
    std::string status, log;
  };

  // Runs the updater on the world of the kind, with more arguments after
  // the update and installation directories.
  Run Updater(ReferenceKind kind, const std::vector<std::string> &more,
              const std::vector<std::string> &environment = {}) {
    const ReferenceRun run = ReferenceRunIn(Path("run"), kind);
    std::vector<std::string> args = {run.updateDir, run.app};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<std::string> env = environment;
    env.push_back("DISPLAY");
    int exitStatus = RunProgram(UPDATER_PROGRAM, args, env, Path("stderr.txt"));
    return {exitStatus, ReadFile(run.statusFile), ReadFile(run.logFile)};
  }

  std::string App(const std::string &name = "") const {
    return Path("run/app") + (name.empty() ? "" : "/" + name);
  }
  std::string Store(const std::string &name = "") const {
    return App("updating/previous") + (name.empty() ? "" : "/" + name);
  }
  Tree Installed() const { return TreeWithout(TreeSnapshot(App()), {"updating"}); }
  std::string At(const std::string &name) const { return Path(name); }
};

// After each reference update kept on trial, a revert gives the old tree
// back byte for byte with its modes and leaves no store; the same update
// applied again and confirmed leaves the new tree and no store.
TEST_F(TrialUpdateTest, RevertGivesTheOldTreeBackAndConfirmKeepsTheNew) {
  for (ReferenceKind kind : {ReferenceKind::kPartial, ReferenceKind::kComplete}) {
    SCOPED_TRACE(kind == ReferenceKind::kPartial ? "partial" : "complete");
    ASSERT_TRUE(MakeReferenceWorld(reference_, kind, Path("run")));

    Run trial = Updater(kind, {}, {kKeep});
    ASSERT_EQ(trial.exitStatus, 0) << trial.log;
    EXPECT_EQ(trial.status, "succeeded\n");
    EXPECT_NE(trial.log.find("Updating on trial: the previous version is kept\n"),
              std::string::npos)
        << trial.log;
    EXPECT_NE(trial.log.find("Keeping the previous version in updating/previous"),
              std::string::npos)
        << trial.log;
    EXPECT_EQ(Difference(Installed(), newTree_), "");
    EXPECT_FALSE(HasLeftovers(Installed(), false));
    ASSERT_TRUE(Exists(Store("index")));

    Run revert = Updater(kind, {"0/revert"});
    ASSERT_EQ(revert.exitStatus, 0) << revert.log;
    EXPECT_EQ(revert.status, "reverted\n");
    EXPECT_EQ(Difference(TreeSnapshot(App()), oldTree_), "") << revert.log;

    Run again = Updater(kind, {}, {kKeep});
    ASSERT_EQ(again.exitStatus, 0) << again.log;
    Run confirm = Updater(kind, {"0/confirm"});
    ASSERT_EQ(confirm.exitStatus, 0) << confirm.log;
    EXPECT_EQ(confirm.status, "confirmed\n");
    EXPECT_EQ(Difference(TreeSnapshot(App()), newTree_), "") << confirm.log;
  }
}

// Without the variable nothing is kept; an update that changes the
// installation without keeping drops a store an earlier one kept, since
// it would no longer lead back; a revert or confirm then finds none.
TEST_F(TrialUpdateTest, WithoutAStoreRevertAndConfirmFailAndChangeNothing) {
  ASSERT_TRUE(MakeReferenceWorld(reference_, ReferenceKind::kPartial, Path("run")));
  ASSERT_EQ(Updater(ReferenceKind::kPartial, {}, {kKeep}).exitStatus, 0);
  ASSERT_TRUE(Exists(Store("index")));
  // The complete update applies to any tree: it replaces the whole of it.
  const ReferenceRun complete = ReferenceRunIn(Path("run"), ReferenceKind::kComplete);
  ASSERT_TRUE(WriteBytes(complete.updateDir + "/update.qar",
                         ReadFile(reference_.completeUpdateDir + "/update.qar")));
  Run plain = Updater(ReferenceKind::kComplete, {});
  ASSERT_EQ(plain.exitStatus, 0) << plain.log;
  EXPECT_NE(plain.log.find("Dropping the previous version kept in updating/previous: the "
                           "update changed the installation\n"),
            std::string::npos)
      << plain.log;
  EXPECT_FALSE(Exists(App("updating")));

  const Tree before = TreeSnapshot(App());
  for (const char *request : {"0/revert", "0/confirm"}) {
    SCOPED_TRACE(request);
    Run run = Updater(ReferenceKind::kComplete, {request});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.status, "failed: 55\n");
    std::string word = std::string(request) == "0/revert" ? "REVERT" : "CONFIRM";
    EXPECT_NE(run.log.find(word + ": no previous version is kept: " + App("updating/previous")),
              std::string::npos)
        << run.log;
    EXPECT_EQ(TreeSnapshot(App()), before);
  }
}

// A trial update whose previous version cannot be kept (a folder that an
// add replaces is no file the store can hold) still stands, says so, and
// drops the older store it would have replaced: that one no longer leads
// back from what is installed.
TEST_F(TrialUpdateTest, AnUpdateWhoseStoreCannotBeMadeStandsAndDropsTheOlderOne) {
  const std::string app = App(), update = At("run/update");
  RemoveTree(At("run"));
  ASSERT_EQ(mkdir(At("run").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(update.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(App("dir").c_str(), 0755), 0);
  ASSERT_TRUE(WriteBytes(App("dir/inside"), "inside"));
  ASSERT_TRUE(WriteBytes(App("file"), "old"));
  auto apply = [&](const std::string &manifest, const StoredItem &item) {
    EXPECT_TRUE(WriteBytes(update + "/update.qar",
                           BuildArchive({Item("updatev2.manifest", manifest), item})));
    return Updater(ReferenceKind::kPartial, {}, {kKeep});
  };
  Run first = apply("add \"file\"\n", Item("file", "new"));
  ASSERT_EQ(first.exitStatus, 0) << first.log;
  ASSERT_TRUE(Exists(Store("index")));

  Run second = apply("add \"dir\"\n", Item("dir", "a file now"));
  EXPECT_EQ(second.exitStatus, 0) << second.log;
  EXPECT_EQ(second.status, "succeeded\n");
  EXPECT_NE(second.log.find("KeepPreviousVersion: only files and links can be kept: dir\nThe "
                            "previous version cannot be kept\nDropping the previous version "
                            "kept in updating/previous: the update changed the installation\n"),
            std::string::npos)
      << second.log;
  EXPECT_EQ(ReadFile(App("dir")), "a file now");
  EXPECT_FALSE(Exists(App("updating")));
  EXPECT_EQ(Updater(ReferenceKind::kPartial, {"0/revert"}).status, "failed: 55\n");
}

// Rewrites the store's index with one entry changed, as whole as the
// updater writes it: the digest does not stand in for the checks.
void ForgeIndex(const std::string &index, void (*change)(PreviousVersion *)) {
  std::string bytes = ReadFile(index);
  PreviousVersion store;
  ASSERT_TRUE(ParsePreviousVersion(bytes.data(), bytes.size(), &store));
  change(&store);
  size_t length = 0;
  char *forged = SerializePreviousVersion(&store, &length);
  ASSERT_NE(forged, nullptr);
  ASSERT_TRUE(WriteBytes(index, std::string(forged, length)));
  free(forged);
}

// A store changed after it was made, or planted, is refused whole: the
// installation and whatever lies outside it stay as they are.
TEST_F(TrialUpdateTest, AChangedOrPlantedStoreIsRefusedAndNothingChanges) {
  struct Case {
    const char *what;
    void (*plant)(TrialUpdateTest *test);
  } cases[] = {{"a stored file changed",
                [](TrialUpdateTest *t) {
                  std::string file = t->Store("0");
                  std::string bytes = ReadFile(file);
                  bytes[0] ^= 1;
                  ASSERT_TRUE(WriteBytes(file, bytes));
                }},
               {"a stored file missing",
                [](TrialUpdateTest *t) { ASSERT_EQ(unlink(t->Store("0").c_str()), 0); }},
               {"a stored file a link",
                [](TrialUpdateTest *t) {
                  std::string copy = t->At("copy");
                  ASSERT_TRUE(WriteBytes(copy, ReadFile(t->Store("0"))));
                  ASSERT_EQ(unlink(t->Store("0").c_str()), 0);
                  ASSERT_EQ(symlink(copy.c_str(), t->Store("0").c_str()), 0);
                }},
               {"a path climbing out",
                [](TrialUpdateTest *t) {
                  ForgeIndex(t->Store("index"), [](PreviousVersion *store) {
                    for (int32_t i = 0; i < store->count; ++i) {
                      if (store->entries[i].kind != kPreviousAdded) continue;
                      free(store->entries[i].path);
                      store->entries[i].path = strdup("../outside/victim");
                      break;
                    }
                  });
                }},
               {"another installation's store",
                [](TrialUpdateTest *t) {
                  ForgeIndex(t->Store("index"), [](PreviousVersion *store) {
                    snprintf(store->applyToDir, sizeof(store->applyToDir), "/elsewhere/app");
                  });
                }},
               {"the store a link", [](TrialUpdateTest *t) {
                  ASSERT_EQ(rename(t->Store().c_str(), t->At("moved").c_str()), 0);
                  ASSERT_EQ(symlink(t->At("moved").c_str(), t->Store().c_str()), 0);
                }}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(MakeReferenceWorld(reference_, ReferenceKind::kPartial, Path("run")));
    RemoveTree(Path("outside"));
    RemoveTree(Path("moved"));
    ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
    ASSERT_TRUE(WriteBytes(Path("outside/victim"), "the victim's own"));
    ASSERT_EQ(Updater(ReferenceKind::kPartial, {}, {kKeep}).exitStatus, 0);
    ASSERT_NO_FATAL_FAILURE(c.plant(this));
    const Tree installed = Installed();

    Run revert = Updater(ReferenceKind::kPartial, {"0/revert"});
    EXPECT_EQ(revert.exitStatus, 1) << revert.log;
    EXPECT_EQ(revert.status, "failed: 56\n") << revert.log;
    EXPECT_EQ(Installed(), installed) << revert.log;
    EXPECT_EQ(ReadFile(Path("outside/victim")), "the victim's own");
  }
}

}  // namespace
