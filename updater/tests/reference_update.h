// One small, fixed update that exercises every manifest keyword, for tests
// that run the real updater many times over (fault injection, memory
// checkers): an installation as it stands, the tree it must become, and
// the update directories that get it there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "test_support.h"
#include "update_trees.h"

struct ReferenceUpdatePaths {
  // The installation before the update (a tree to copy, never to update
  // in place).
  std::string oldTree;
  // What the installation must be after either update succeeded.
  std::string newTree;
  // An update directory holding "update.qar" of the partial update: add,
  // add-if, patch, patch-if, remove, rmdir and rmrfdir.
  std::string partialUpdateDir;
  // An update directory holding "update.qar" of the complete update: the
  // old tree's "precomplete" file removes everything, the manifest adds
  // the whole new tree.
  std::string completeUpdateDir;
};

// Writes "old", "new", "partial" and "complete" into dir (which must
// exist) and returns their paths. largeFileSize, when not 0, adds a new
// file "data/large.bin" of that many bytes to both updates and to the new
// tree (to run a small disk out of space). False when something could not
// be written.
//
// The directories of the new tree have mode 0755: the updater creates
// missing directories with 0755 under its umask, so run it with umask 022.
bool WriteReferenceUpdate(const std::string &dir, ReferenceUpdatePaths *paths,
                          size_t largeFileSize = 0);

// The four ways the tests run the reference update: a partial and a
// complete update of the installation, a background update into its
// "updated" copy, and the replace request that swaps in such a copy.
enum class ReferenceKind { kPartial, kComplete, kBackground, kReplace };

// Where one run of the reference update works, all below a run directory.
struct ReferenceRun {
  std::string app;        // the installation: "app" in the run directory
  std::string updateDir;  // "update" in the run directory, or app/updates/0
  std::string statusFile;
  // Where the update log is after the run (a replace request's follows
  // the staged copy into the installation).
  std::string logFile;
  std::vector<std::string> args;  // the updater's arguments
};

ReferenceRun ReferenceRunIn(const std::string &runDir, ReferenceKind kind);

// Makes the run directory afresh (whatever stood there is removed): a copy
// of the old tree as the installation and the update's archive in the
// update directory; for a replace request also the staged copy that a
// background update leaves, the new tree with the installation's (empty)
// "updates" directory copied along. False when something could not be
// made.
bool MakeReferenceWorld(const ReferenceUpdatePaths &paths, ReferenceKind kind,
                        const std::string &runDir);

// A fixture for the tests that run the reference update many times over:
// umask 022, the update written into "reference" in the test's directory,
// and snapshots of its old and new trees.
class ReferenceUpdateTest : public TempDirTest {
 protected:
  void SetUp() override;

  ReferenceUpdatePaths reference_;
  Tree oldTree_, newTree_;
};

// A long scenario's points are shared out among several tests, its parts,
// so that parallel test runs spread it. The test name of part `part`
// (from 0) of `parts`: "BackgroundPart2Of4", or the name alone when there
// is one part.
std::string PartName(const std::string &name, int parts, int part);

// Each scenario once for each of its parts (it has members parts and
// part), in order.
template <typename Scenario>
std::vector<Scenario> SplitIntoParts(const std::vector<Scenario> &scenarios) {
  std::vector<Scenario> all;
  for (Scenario scenario : scenarios) {
    for (scenario.part = 0; scenario.part < scenario.parts; ++scenario.part)
      all.push_back(scenario);
  }
  return all;
}
