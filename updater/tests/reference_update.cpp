/*
 * Builds on disk one fixed reference update: an old installation tree, the new tree it must
 * become, and a partial and a complete update archive that each turn the first into the second,
 * plus helpers that lay out a fresh run directory for each way the tests run it. Trees are held as
 * TreeEntry lists and written by WriteTree, and each tree carries a "precomplete" file that
 * PrecompleteFor generates from that tree's own entries. WriteUpdateDir packs a manifest and its
 * stored items into "update.qar", with the manifest as the first item. ReferenceRunIn only
 * computes paths and arguments. MakeReferenceWorld uses it to copy the written trees and archives
 * into place, so WriteReferenceUpdate must have run first.
 */
#include "reference_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <vector>

#include "archive_builder.h"
#include "patch_builder.h"
#include "test_support.h"
#include "update_trees.h"

namespace {

// One object of a tree: a regular file with its mode, or a symbolic link.
struct TreeEntry {
  // Relative to the tree's root, with '/' between components; its parent directories are derived
  // from it, never listed separately.
  std::string path;
  std::string content;  // the link target for a link
  mode_t mode;          // 0 for a link
};

// Every directory above the entries' paths, e.g. "a" and "a/b" for "a/b/c".
std::set<std::string> DirectoriesOf(const std::vector<TreeEntry> &entries) {
  // A set keeps each directory once and in lexicographic order, where a parent such as "a" always
  // sorts before its child "a/b", because a prefix compares less; WriteTree relies on that order
  // to create parents first.
  std::set<std::string> dirs;
  for (const TreeEntry &entry : entries) {
    // Each '/' ends one prefix; the last component is never inserted, because no slash follows it,
    // and a path without '/' adds nothing.
    for (size_t slash = entry.path.find('/'); slash != std::string::npos;
         slash = entry.path.find('/', slash + 1))
      dirs.insert(entry.path.substr(0, slash));
  }
  return dirs;
}

bool MakeDir(const std::string &path) {
  // EEXIST is accepted so that a root or parent directory shared with an earlier call passes; the
  // chmod below then still sets its mode.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // Explicitly, whatever the umask.
  return chmod(path.c_str(), 0755) == 0;
}

// Writes the entries below root (created if needed), every directory 0755.
bool WriteTree(const std::string &root, const std::vector<TreeEntry> &entries) {
  if (!MakeDir(root)) return false;
  // Parents come before children in the set's order, so every mkdir finds its parent already made.
  for (const std::string &dir : DirectoriesOf(entries))
    if (!MakeDir(root + "/" + dir)) return false;
  for (const TreeEntry &entry : entries) {
    std::string path = root + "/" + entry.path;
    // Mode 0 marks a link: its content is the target, written verbatim, so "../libcore.so"
    // resolves from the link's own directory. symlink fails when the path is already taken, so the
    // root must not hold the link yet.
    if (entry.mode == 0) {
      if (symlink(entry.content.c_str(), path.c_str()) != 0) return false;
    } else if (!WriteBytes(path, entry.content) || chmod(path.c_str(), entry.mode) != 0) {
      return false;
    }
  }
  return true;
}

// A precomplete file that removes every entry and then every directory,
// the deepest directories first.
std::string PrecompleteFor(const std::vector<TreeEntry> &entries) {
  std::string text;
  // Entries are removed in list order, including the "precomplete" entry itself when the list
  // holds it.
  for (const TreeEntry &entry : entries) text += "remove \"" + entry.path + "\"\n";
  std::set<std::string> dirs = DirectoriesOf(entries);
  std::vector<std::string> ordered(dirs.begin(), dirs.end());
  // The sort is stable, so directories of equal depth keep their lexicographic order. Example: for
  // bin/app and lib/plugins/sub/c.so the order is lib/plugins/sub (two slashes), lib/plugins
  // (one), then bin and lib (none).
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string &a, const std::string &b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  // The trailing "/" is added because directory paths in a manifest must end with one.
  for (const std::string &dir : ordered) text += "rmdir \"" + dir + "/\"\n";
  return text;
}

bool WriteUpdateDir(const std::string &dir, const std::string &manifest,
                    std::vector<StoredItem> items) {
  if (!MakeDir(dir)) return false;
  // The vector arrives by value, so putting the manifest first leaves the caller's list unchanged.
  items.insert(items.begin(), Item("updatev2.manifest", manifest));
  return WriteBytes(dir + "/update.qar", BuildArchive(items));
}

}  // namespace

bool WriteReferenceUpdate(const std::string &dir, ReferenceUpdatePaths *paths,
                          size_t largeFileSize) {
  // The paths are filled in before anything is written, so a caller still has them when a later
  // step returns false.
  paths->oldTree = dir + "/old";
  paths->newTree = dir + "/new";
  paths->partialUpdateDir = dir + "/partial";
  paths->completeUpdateDir = dir + "/complete";

  std::string oldApp;
  for (int i = 0; i < 120; ++i) oldApp += "echo old program line " + std::to_string(i) + "\n";
  const std::string newApp = EditedBytes(oldApp);
  const std::string oldCore = PseudoRandomBytes(20000, 7);
  const std::string newCore = EditedBytes(oldCore);
  const std::string oldConfig = "[settings]\nvalue=1\n";
  const std::string newConfig = "[settings]\nvalue=2\nother=3\n";
  const std::string icon = PseudoRandomBytes(700, 3);

  // Files that both trees share, untouched by the partial update.
  const std::vector<TreeEntry> unchanged = {
      {"data/keep.txt", "kept as it is\n", 0600}, {"data/readonly.txt", "read only\n", 0444},
      {"lib/locale/de/messages.mo", "de", 0644},  {"lib/locale/fr/messages.mo", "fr", 0644},
      {"share/icons/app.png", icon, 0644},
  };

  std::vector<TreeEntry> oldEntries = {
      {"bin/app", oldApp, 0755},
      {"bin/tool", "old tool\n", 0755},
      {"data/config.ini", oldConfig, 0600},
      {"data/old.txt", "old data\n", 0644},
      {"lib/libcore.so", oldCore, 0644},
      {"lib/plugins/a.so", "plugin a", 0644},
      {"lib/plugins/link.so", "../libcore.so", 0},
      {"lib/plugins/sub/c.so", "plugin c", 0444},
      {"share/doc/readme.txt", "read me\n", 0644},
  };
  // The shared files go into both trees, so the partial update must leave them exactly as they
  // are.
  oldEntries.insert(oldEntries.end(), unchanged.begin(), unchanged.end());
  std::vector<TreeEntry> oldWithPrecomplete = oldEntries;
  // The entry is pushed with empty content first, so that PrecompleteFor sees its path and lists a
  // removal of "precomplete" itself; the content is filled in afterwards.
  oldWithPrecomplete.push_back({"precomplete", "", 0644});
  oldWithPrecomplete.back().content = PrecompleteFor(oldWithPrecomplete);

  // What the update brings: every file that is new or changed.
  std::vector<TreeEntry> brought = {
      {"bin/app", newApp, 0755},
      {"bin/helper", "helper program\n", 0755},
      {"bin/tool", "new tool\n", 0755},
      {"data/config.ini", newConfig, 0600},
      {"data/extra.ini", "extra=1\n", 0644},
      {"lib/libcore.so", newCore, 0644},
      {"plugins/net/deep/x.so", "network plugin", 0644},
  };
  // The content repeats the 23 letters from 'a' to 'w', so that i = 23 gives 'a' again.
  if (largeFileSize > 0) {
    std::string large(largeFileSize, '\0');
    for (size_t i = 0; i < largeFileSize; ++i) large[i] = (char)('a' + i % 23);
    // Because it is pushed last, brought.back() below is this file.
    brought.push_back({"data/large.bin", large, 0644});
  }
  std::vector<TreeEntry> newEntries = brought;
  newEntries.insert(newEntries.end(), unchanged.begin(), unchanged.end());
  newEntries.push_back({"precomplete", "", 0644});
  newEntries.back().content = PrecompleteFor(newEntries);
  // The reference stays valid because newEntries is not resized again; through it, the partial
  // update installs the new tree's precomplete file.
  const std::string &newPrecomplete = newEntries.back().content;

  // Both trees are written only after all their contents are computed.
  if (!WriteTree(paths->oldTree, oldWithPrecomplete)) return false;
  if (!WriteTree(paths->newTree, newEntries)) return false;

  // The tree removal comes first, so that when the update fails its link
  // is put back while the file it points to may still be at its backup
  // name.
  std::string partial =
      "type \"partial\"\n"
      "rmrfdir \"lib/plugins/\"\n"
      "add \"bin/helper\"\n"
      "add \"bin/tool\"\n"
      "add \"plugins/net/deep/x.so\"\n"
      "add-if \"data/keep.txt\" \"data/extra.ini\"\n"
      "add-if \"data/absent\" \"data/never.txt\"\n"
      "patch \"app.patch\" \"bin/app\"\n"
      "patch \"libcore.patch\" \"lib/libcore.so\"\n"
      "patch-if \"data/config.ini\" \"config.patch\" \"data/config.ini\"\n"
      "patch-if \"data/absent\" \"never.patch\" \"data/never\"\n"
      "remove \"data/old.txt\"\n"
      "remove \"share/doc/readme.txt\"\n"
      "remove \"not/there\"\n"
      "rmdir \"share/doc/\"\n"
      "add \"precomplete\"\n";
  // Each added file is stored under its manifest path, and each patch under the name the manifest
  // gives it. The add-if and patch-if lines that test "data/absent" have no stored item, since
  // that path is in neither tree.
  std::vector<StoredItem> partialItems = {
      Item("bin/helper", "helper program\n", 0755),
      Item("bin/tool", "new tool\n", 0755),
      Item("plugins/net/deep/x.so", "network plugin", 0644),
      Item("data/extra.ini", "extra=1\n", 0644),
      Item("app.patch", MakePatch(oldApp, newApp, 700)),
      Item("libcore.patch", MakePatch(oldCore, newCore, 1000)),
      Item("config.patch", MakePatch(oldConfig, newConfig)),
      Item("precomplete", newPrecomplete, 0644),
  };
  if (largeFileSize > 0) {
    partial += "add \"data/large.bin\"\n";
    // This is the same content as the new tree's file, so the partial result matches the new tree.
    partialItems.push_back(Item("data/large.bin", brought.back().content, 0644));
  }
  if (!WriteUpdateDir(paths->partialUpdateDir, partial, partialItems)) return false;

  std::string complete = "type \"complete\"\n";
  std::vector<StoredItem> completeItems;
  // The complete manifest adds every entry of the new tree, precomplete included; the removals
  // come from the old tree's precomplete file.
  for (const TreeEntry &entry : newEntries) {
    complete += "add \"" + entry.path + "\"\n";
    completeItems.push_back(Item(entry.path, entry.content, entry.mode));
  }
  return WriteUpdateDir(paths->completeUpdateDir, complete, completeItems);
}

ReferenceRun ReferenceRunIn(const std::string &runDir, ReferenceKind kind) {
  ReferenceRun run;
  run.app = runDir + "/app";
  // Only partial and complete runs work beside the installation; background and replace runs work
  // inside app/updates/0.
  bool normal = kind == ReferenceKind::kPartial || kind == ReferenceKind::kComplete;
  run.updateDir = normal ? runDir + "/update" : run.app + "/updates/0";
  run.statusFile = run.updateDir + "/update.status";
  run.logFile = kind == ReferenceKind::kReplace ? run.app + "/updates/update.log"
                                                : run.updateDir + "/update.log";
  switch (kind) {
    case ReferenceKind::kPartial:
    case ReferenceKind::kComplete:
      run.args = {run.updateDir, run.app};
      break;
    case ReferenceKind::kBackground:
      // Background and replace runs apply to the app/updated copy rather than to app itself.
      run.args = {run.updateDir, run.app + "/updated", "-1"};
      break;
    case ReferenceKind::kReplace:
      run.args = {run.updateDir, run.app + "/updated", "0/replace"};
      break;
  }
  return run;
}

bool MakeReferenceWorld(const ReferenceUpdatePaths &paths, ReferenceKind kind,
                        const std::string &runDir) {
  ReferenceRun run = ReferenceRunIn(runDir, kind);
  // Earlier leftovers are removed first; the mkdir below fails if any survived.
  RemoveTree(runDir);
  if (mkdir(runDir.c_str(), 0755) != 0 || !CopyTree(paths.oldTree, run.app)) return false;
  // The "updates" directory must exist as the parent of updates/0.
  if (kind != ReferenceKind::kPartial && kind != ReferenceKind::kComplete &&
      mkdir((run.app + "/updates").c_str(), 0755) != 0)
    return false;
  if (mkdir(run.updateDir.c_str(), 0755) != 0) return false;
  // Only a complete run takes the complete archive; background and replace runs use the partial
  // one.
  const std::string &from =
      kind == ReferenceKind::kComplete ? paths.completeUpdateDir : paths.partialUpdateDir;
  if (!WriteBytes(run.updateDir + "/update.qar", ReadFile(from + "/update.qar"))) return false;
  // For a replace run, the staged copy is the new tree plus an empty "updates" directory.
  return kind != ReferenceKind::kReplace ||
         (CopyTree(paths.newTree, run.app + "/updated") &&
          mkdir((run.app + "/updated/updates").c_str(), 0755) == 0);
}

void ReferenceUpdateTest::SetUp() {
  TempDirTest::SetUp();
  // The umask is set before the update is written, and it holds for the updater runs that follow
  // in the test.
  umask(022);
  ASSERT_EQ(mkdir(Path("reference").c_str(), 0755), 0);
  ASSERT_TRUE(WriteReferenceUpdate(Path("reference"), &reference_));
  // The snapshots are taken once per test, for later comparison against run results.
  oldTree_ = TreeSnapshot(reference_.oldTree);
  newTree_ = TreeSnapshot(reference_.newTree);
}

std::string PartName(const std::string &name, int parts, int part) {
  // A part count of zero or less also yields the bare name.
  if (parts <= 1) return name;
  return name + "Part" + std::to_string(part + 1) + "Of" + std::to_string(parts);
}
