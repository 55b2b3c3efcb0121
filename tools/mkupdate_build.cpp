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
#include "mkupdate_manifest.h"
#include "mkupdate_stage.h"
#include "mkupdate_tree.h"

namespace {

// A count of the files done on standard error, when it is a terminal.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), shown_(isatty(2) == 1) {}
  void Step(const std::string &path) {
    ++done_;
    if (shown_) fprintf(stderr, "\rmkupdate: %zu/%zu %.50s\033[K", done_, total_, path.c_str());
  }
  ~Progress() {
    if (shown_ && done_ > 0) fputc('\n', stderr);
  }

 private:
  size_t total_;
  size_t done_ = 0;
  bool shown_;
};

struct Builder {
  std::string stage;
  std::vector<std::string> items;  // in archive order, the manifest first
  std::string manifest;

  bool Add(const std::string &tree, const std::string &path, const Entry &e) {
    off_t size;
    if (!StageItem((tree + "/" + path).c_str(), nullptr, stage + "/" + path, e.mode, &size))
      return false;
    manifest += "add \"" + path + "\"\n";
    items.push_back(path);
    return true;
  }
};

}  // namespace

int Build(const char *oldRoot, const char *newRoot, const char *archive, const ProductInfo *info) {
  Tree oldTree, newTree;
  if (oldRoot && !ReadTree(oldRoot, "", &oldTree)) return kExitFailure;
  if (!ReadTree(newRoot, "", &newTree)) return kExitFailure;

  for (const auto &[path, e] : newTree) {
    auto old = oldTree.find(path);
    if (old != oldTree.end() && old->second.isDir != e.isDir) {
      fprintf(stderr,
              "mkupdate: %s/%s: a path that changes between file and folder cannot be carried by "
              "a partial update\n",
              newRoot, path.c_str());
      return kExitFailure;
    }
    if (e.isDir && !e.hasChildren && old == oldTree.end()) {
      fprintf(stderr, "mkupdate: %s/%s: an empty folder cannot be carried by an update\n", newRoot,
              path.c_str());
      return kExitFailure;
    }
  }

  std::string absArchive = archive;
  if (absArchive[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) {
      fprintf(stderr, "mkupdate: cannot read the current folder: %s\n", strerror(errno));
      return kExitFailure;
    }
    absArchive = std::string(cwd) + "/" + absArchive;
  }
  std::string stageTemplate = absArchive + ".stage-XXXXXX";
  std::vector<char> stageBuf(stageTemplate.begin(), stageTemplate.end());
  stageBuf.push_back('\0');
  if (!mkdtemp(stageBuf.data())) {
    fprintf(stderr, "mkupdate: cannot make a staging folder beside %s: %s\n", archive,
            strerror(errno));
    return kExitFailure;
  }
  Builder b;
  b.stage = stageBuf.data();
  b.manifest = oldRoot ? "type \"partial\"\n" : "type \"complete\"\n";

  bool ok = true;
  if (oldRoot) {
    std::vector<std::string> goneDirs;
    for (const auto &[path, e] : oldTree) {
      if (newTree.count(path)) continue;
      if (e.isDir)
        goneDirs.push_back(path);
      else
        b.manifest += "remove \"" + path + "\"\n";
    }
    for (const std::string &d : DeepestFirst(goneDirs)) b.manifest += "rmdir \"" + d + "/\"\n";
  }

  std::string qbdiff = QbdiffProgram();
  size_t fileCount = 0;
  for (const auto &[path, e] : newTree) fileCount += e.isDir ? 0 : 1;
  {
    Progress progress(fileCount);
    for (const auto &[path, e] : newTree) {
      if (!ok) break;
      if (e.isDir) continue;
      progress.Step(path);
      std::string newPath = std::string(newRoot) + "/" + path;
      auto old = oldRoot ? oldTree.find(path) : oldTree.end();
      if (old == oldTree.end() || old->second.mode != e.mode) {
        ok = b.Add(newRoot, path, e);
        continue;
      }
      std::string oldPath = std::string(oldRoot) + "/" + path;
      if (old->second.size == e.size && SameContent(oldPath, newPath)) continue;
      std::string patchItem = path + ".patch";
      // An old file that a patch cannot reach across is added whole, and
      // so is a file whose patch item would take the name of a file of the
      // new tree.
      if (old->second.size > kMaxPatchSourceLength || newTree.count(patchItem) ||
          patchItem == kPrecompleteName) {
        ok = b.Add(newRoot, path, e);
        continue;
      }
      off_t fileSize, patchSize;
      std::string raw = b.stage + "/.raw-patch";
      if (!StageItem(newPath.c_str(), nullptr, b.stage + "/" + path, e.mode, &fileSize) ||
          !RunQbdiff(qbdiff, oldPath, newPath, raw) ||
          !StageItem(raw.c_str(), nullptr, b.stage + "/" + patchItem, 0644, &patchSize)) {
        fprintf(stderr, "mkupdate: %s: could not make a patch\n", newPath.c_str());
        ok = false;
        break;
      }
      unlink(raw.c_str());
      if (patchSize < fileSize) {
        unlink((b.stage + "/" + path).c_str());
        b.manifest += "patch \"" + patchItem + "\" \"" + path + "\"\n";
        b.items.push_back(patchItem);
      } else {
        unlink((b.stage + "/" + patchItem).c_str());
        b.manifest += "add \"" + path + "\"\n";
        b.items.push_back(path);
      }
    }
  }

  off_t size;
  std::string precomplete = Precomplete(newTree);
  if (ok) {
    ok = StageItem(nullptr, &precomplete, b.stage + "/" + kPrecompleteName, 0644, &size);
    b.manifest += std::string("add \"") + kPrecompleteName + "\"\n";
    b.items.push_back(kPrecompleteName);
  }
  if (ok) ok = StageItem(nullptr, &b.manifest, b.stage + "/" + kManifestName, 0644, &size);
  if (ok) {
    b.items.insert(b.items.begin(), kManifestName);
    std::vector<const char *> names;
    for (const std::string &item : b.items) names.push_back(item.c_str());
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd)) || chdir(b.stage.c_str()) != 0) {
      fprintf(stderr, "mkupdate: cannot enter %s: %s\n", b.stage.c_str(), strerror(errno));
      ok = false;
    } else {
      if (CreateArchive(absArchive.c_str(), (int)names.size(), names.data(), info) != 0) {
        fprintf(stderr, "mkupdate: could not create %s\n", archive);
        ok = false;
      }
      if (chdir(cwd) != 0) ok = false;
    }
  }
  RemoveStage(b.stage.c_str());
  return ok ? kExitOk : kExitFailure;
}
