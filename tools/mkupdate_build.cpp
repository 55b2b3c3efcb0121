/*
 * Builds one archive. It reads both trees and refuses shapes an update cannot carry, stages every
 * item in a temporary folder beside the archive, has the archive library write the archive from
 * that folder, and then removes the folder. The manifest grows in a fixed order: the type, the
 * removes of old files, the rmdirs of gone folders deepest first, the adds and patches in the new
 * tree's path order, and the precomplete add last. Items are listed in that same order, with the
 * manifest put in front.
 */
#include "mkupdate_build.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_maintenance.h"
#include "archive/patch.h"
#include "item_compress.h"
#include "mkupdate_items.h"
#include "mkupdate_manifest.h"
#include "mkupdate_stage.h"
#include "mkupdate_tree.h"
#include "printable_name.h"

int Build(const char *oldRoot, const char *newRoot, const char *archive, const ProductInfo *info,
          int workers) {
  Tree oldTree, newTree;
  if (oldRoot && !ReadTree(oldRoot, "", &oldTree)) return kExitFailure;
  if (!ReadTree(newRoot, "", &newTree)) return kExitFailure;

  // These checks run before the staging folder exists, so a refusal leaves nothing on disk.
  for (const auto &[path, e] : newTree) {
    auto old = oldTree.find(path);
    if (old != oldTree.end() && old->second.isDir != e.isDir) {
      PrintPathMessage("mkupdate", (std::string(newRoot) + "/" + path).c_str(),
                       "a path that changes between file and folder cannot be carried by a "
                       "partial update");
      return kExitFailure;
    }
    // In a partial update, an empty folder the old tree already has needs no action. In a complete
    // update the old tree is empty, so every empty folder is refused.
    if (e.isDir && !e.hasChildren && old == oldTree.end()) {
      PrintPathMessage("mkupdate", (std::string(newRoot) + "/" + path).c_str(),
                       "an empty folder cannot be carried by an update");
      return kExitFailure;
    }
  }

  std::string absArchive = archive;
  // The path is made absolute because the process later enters the staging folder and hands this
  // path to CreateArchive from there.
  if (absArchive[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) {
      fprintf(stderr, "mkupdate: cannot read the current folder: %s\n", strerror(errno));
      return kExitFailure;
    }
    absArchive = std::string(cwd) + "/" + absArchive;
  }
  // mkdtemp rewrites the six X's in place, so it needs a writable, NUL-terminated copy. For
  // /w/update.qar the folder becomes /w/update.qar.stage- followed by six generated characters.
  std::string stageTemplate = absArchive + ".stage-XXXXXX";
  std::vector<char> stageBuf(stageTemplate.begin(), stageTemplate.end());
  stageBuf.push_back('\0');
  if (!mkdtemp(stageBuf.data())) {
    int error = errno;
    fputs("mkupdate: cannot make a staging folder beside ", stderr);
    PrintName(stderr, archive);
    fprintf(stderr, ": %s\n", strerror(error));
    return kExitFailure;
  }
  std::string stage = stageBuf.data();
  std::string manifest = oldRoot ? "type \"partial\"\n" : "type \"complete\"\n";
  std::vector<std::string> items;  // in archive order, the manifest first

  if (oldRoot) {
    std::vector<std::string> goneDirs;
    // Old files that are missing from the new tree become removes in the old tree's sorted order.
    // Gone folders are collected first, so that their rmdirs come after those removes.
    for (const auto &[path, e] : oldTree) {
      if (newTree.count(path)) continue;
      if (e.isDir)
        goneDirs.push_back(path);
      else
        manifest += "remove \"" + path + "\"\n";
    }
    for (const std::string &d : DeepestFirst(goneDirs)) manifest += "rmdir \"" + d + "/\"\n";
  }

  std::vector<ItemJob> jobs;
  for (const auto &[path, e] : newTree) {
    if (e.isDir) continue;
    auto old = oldRoot ? oldTree.find(path) : oldTree.end();
    ItemJob job = {path, e.mode, e.size, false, 0, false, ItemOutcome::kPending};
    // A mode change leaves hasOld false, so the file is added whole and is never compared or
    // patched.
    if (old != oldTree.end() && old->second.mode == e.mode) {
      job.hasOld = true;
      job.oldSize = old->second.size;
      // An old file that a patch cannot reach across is added whole, and
      // so is a file whose patch item would take the name of a file of the
      // new tree.
      std::string patchItem = path + ".patch";
      job.patchable = old->second.size <= kMaxPatchSourceLength && !newTree.count(patchItem) &&
                      patchItem != kPrecompleteName;
    }
    jobs.push_back(job);
  }
  // Outcomes are read in the jobs' order, not in the order workers finished, so the manifest does
  // not depend on timing. Unchanged and pending jobs add nothing.
  bool ok = MakeItems(oldRoot, newRoot, stage, workers, &jobs);
  if (ok) {
    for (const ItemJob &job : jobs) {
      if (job.outcome == ItemOutcome::kAdded) {
        manifest += "add \"" + job.path + "\"\n";
        items.push_back(job.path);
      } else if (job.outcome == ItemOutcome::kPatched) {
        manifest += "patch \"" + job.path + ".patch\" \"" + job.path + "\"\n";
        items.push_back(job.path + ".patch");
      }
    }
  }

  off_t size;
  std::string precomplete = Precomplete(newTree);
  if (ok) {
    ok = StageItem(nullptr, &precomplete, stage + "/" + kPrecompleteName, 0644, &size);
    manifest += std::string("add \"") + kPrecompleteName + "\"\n";
    items.push_back(kPrecompleteName);
  }
  if (ok) ok = StageItem(nullptr, &manifest, stage + "/" + kManifestName, 0644, &size);
  if (ok) {
    // The manifest is staged last, because only then is its text complete, yet it goes first among
    // the archive's items.
    items.insert(items.begin(), kManifestName);
    std::vector<const char *> names;
    for (const std::string &item : items) names.push_back(item.c_str());
    char cwd[PATH_MAX];
    // The items are named relative to the stage, so the working folder switches into the stage for
    // CreateArchive and back afterwards. A failed return to the original folder also fails the
    // build.
    if (!getcwd(cwd, sizeof(cwd)) || chdir(stage.c_str()) != 0) {
      int error = errno;
      fputs("mkupdate: cannot enter ", stderr);
      PrintName(stderr, stage.c_str());
      fprintf(stderr, ": %s\n", strerror(error));
      ok = false;
    } else {
      if (CreateArchive(absArchive.c_str(), (int)names.size(), names.data(), info) != 0) {
        fputs("mkupdate: could not create ", stderr);
        PrintName(stderr, archive);
        fputc('\n', stderr);
        ok = false;
      }
      if (chdir(cwd) != 0) ok = false;
    }
  }
  // The stage is removed after success and after every failure that happens once the stage exists.
  RemoveStage(stage.c_str());
  return ok ? kExitOk : kExitFailure;
}
