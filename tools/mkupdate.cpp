// mkupdate: builds an update archive from installation trees. A complete
// update adds every file of the new tree; a partial one turns the old tree
// into the new one with adds, binary patches (made by the qbdiff program
// that is installed beside this one) and removals. Every item is a bzip2
// stream; the items are staged in a folder beside the archive and the
// archive is written from there by the archive library.
#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_maintenance.h"
#include "archive/product_info.h"
#include "item_compress.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char *kManifestName = "updatev2.manifest";
constexpr const char *kPrecompleteName = "precomplete";
// Files must stay below 4 GiB: the archive and the patches hold 32-bit
// lengths.
constexpr uint64_t kMaxFileSize = 0xffffffffull;
// The largest old file that qbdiff accepts; larger ones are always added.
constexpr uint64_t kMaxPatchSource = 0x7fffffff;
// Size of the buffers two files are compared through.
constexpr size_t kCompressBufferSize = 65536;

const char kUsage[] =
    "Usage: mkupdate -c NEWTREE -o ARCHIVE -I ID -V VERSION\n"
    "       mkupdate -p OLDTREE NEWTREE -o ARCHIVE -I ID -V VERSION\n"
    "       mkupdate -h\n"
    "\n"
    "  -c NEWTREE          a complete update: adds every file of NEWTREE\n"
    "  -p OLDTREE NEWTREE  a partial update that turns OLDTREE into NEWTREE\n"
    "  -o ARCHIVE          the archive to write (normally update.qar)\n"
    "  -I ID, -V VERSION   the product identifier and version it carries\n"
    "  -h                  this help\n"
    "\n"
    "The archive holds \"updatev2.manifest\" and a generated \"precomplete\"\n"
    "file (a \"precomplete\" in NEWTREE is replaced by it). Symbolic links,\n"
    "special files, empty folders that the old tree lacks, files of 4 GiB\n"
    "or more, names with '\"', CR, LF or \"..\", and paths that change between\n"
    "file and folder are refused. Patches are made by the qbdiff program in\n"
    "the folder of mkupdate.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

struct Entry {
  bool isDir;
  mode_t mode;  // permission bits
  uint64_t size;
  bool hasChildren;
};

using Tree = std::map<std::string, Entry>;

bool Quotable(const std::string &name) {
  return name.find_first_of("\"\r\n") == std::string::npos &&
         name.find("..") == std::string::npos && !name.empty() && name[0] != '/';
}

// Reads the tree below root into tree, with sorted directory entries.
// Refuses what an update cannot carry, naming the path.
bool ReadTree(const std::string &root, const std::string &rel, Tree *tree) {
  std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR *dir = opendir(dirPath.c_str());
  if (!dir) {
    fprintf(stderr, "mkupdate: %s: %s\n", dirPath.c_str(), strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  if (!rel.empty()) (*tree)[rel].hasChildren = !names.empty();
  for (const std::string &name : names) {
    std::string itemRel = rel.empty() ? name : rel + "/" + name;
    std::string path = root + "/" + itemRel;
    // The generated file replaces the tree's own.
    if (rel.empty() && name == kPrecompleteName) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      fprintf(stderr, "mkupdate: %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      fprintf(stderr, "mkupdate: %s: symbolic links cannot be carried by an update\n",
              path.c_str());
      return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      fprintf(stderr, "mkupdate: %s: special files cannot be carried by an update\n", path.c_str());
      return false;
    }
    if (!Quotable(itemRel)) {
      fprintf(stderr,
              "mkupdate: %s: the manifest cannot name this path (it holds '\"', CR, LF or "
              "\"..\")\n",
              path.c_str());
      return false;
    }
    if (rel.empty() && name == kManifestName) {
      fprintf(stderr, "mkupdate: %s: the name is taken by the update's manifest\n", path.c_str());
      return false;
    }
    if (S_ISREG(st.st_mode) && (uint64_t)st.st_size >= kMaxFileSize) {
      fprintf(stderr, "mkupdate: %s: files of 4 GiB or more cannot be carried by an update\n",
              path.c_str());
      return false;
    }
    (*tree)[itemRel] = Entry{S_ISDIR(st.st_mode), st.st_mode & 0777, (uint64_t)st.st_size, false};
    if (S_ISDIR(st.st_mode) && !ReadTree(root, itemRel, tree)) return false;
  }
  return true;
}

size_t Depth(const std::string &path) { return std::count(path.begin(), path.end(), '/'); }

// Directories of the list, deepest first, then by name.
std::vector<std::string> DeepestFirst(std::vector<std::string> dirs) {
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string &a, const std::string &b) {
    return Depth(a) != Depth(b) ? Depth(a) > Depth(b) : a < b;
  });
  return dirs;
}

// A "remove" for every file (itself included) and an "rmdir" for every
// directory of the tree, deepest first.
std::string Precomplete(const Tree &tree) {
  std::vector<std::string> files = {kPrecompleteName}, dirs;
  for (const auto &[path, entry] : tree) (entry.isDir ? dirs : files).push_back(path);
  std::sort(files.begin(), files.end());
  std::string text;
  for (const std::string &f : files) text += "remove \"" + f + "\"\n";
  for (const std::string &d : DeepestFirst(dirs)) text += "rmdir \"" + d + "/\"\n";
  return text;
}

// Writes the bzip2 stream of the source file (or of the text when source
// is null) to dest with the permission bits; the compressed size goes to
// size.
bool StageCompressed(const char *source, const std::string *text, const std::string &dest,
                     mode_t mode, off_t *size) {
  MakeParentDirs(dest.c_str());
  FILE *in = source ? fopen(source, "rb") : tmpfile();
  if (in && !source &&
      (fwrite(text->data(), 1, text->size(), in) != text->size() || fseek(in, 0, SEEK_SET) != 0)) {
    fclose(in);
    in = nullptr;
  }
  if (!in) {
    fprintf(stderr, "mkupdate: %s: %s\n", source ? source : dest.c_str(), strerror(errno));
    return false;
  }
  int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!out) {
    fprintf(stderr, "mkupdate: cannot write %s: %s\n", dest.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    fclose(in);
    return false;
  }
  bool ok = Compress(in, out);
  struct stat st;
  if (fchmod(fileno(out), mode) != 0) ok = false;
  if (fflush(out) != 0 || fstat(fileno(out), &st) != 0) ok = false;
  if (fclose(out) != 0) ok = false;
  fclose(in);
  if (!ok) fprintf(stderr, "mkupdate: %s: could not be compressed\n", dest.c_str());
  *size = ok ? st.st_size : 0;
  return ok;
}

std::string QbdiffProgram() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "qbdiff";
  self[n] = '\0';
  std::string dir(self);
  return dir.substr(0, dir.rfind('/')) + "/qbdiff";
}

// Runs qbdiff; true on exit status 0.
bool RunQbdiff(const std::string &program, const std::string &oldPath, const std::string &newPath,
               const std::string &patchPath) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), oldPath.c_str(), newPath.c_str(), patchPath.c_str(),
          (char *)nullptr);
    fprintf(stderr, "mkupdate: cannot run %s: %s\n", program.c_str(), strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SameContent(const std::string &a, const std::string &b) {
  FILE *fa = fopen(a.c_str(), "rb"), *fb = fopen(b.c_str(), "rb");
  bool same = fa && fb;
  static char ba[kCompressBufferSize], bb[kCompressBufferSize];
  while (same) {
    size_t na = fread(ba, 1, sizeof(ba), fa), nb = fread(bb, 1, sizeof(bb), fb);
    if (na != nb || memcmp(ba, bb, na) != 0 || ferror(fa) || ferror(fb)) same = false;
    if (na == 0) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

int RemoveStageEntry(const char *path, const struct stat *, int, struct FTW *) {
  (void)remove(path);
  return 0;
}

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
    if (!StageCompressed((tree + "/" + path).c_str(), nullptr, stage + "/" + path, e.mode, &size))
      return false;
    manifest += "add \"" + path + "\"\n";
    items.push_back(path);
    return true;
  }
};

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
      // A patch item must not take the name of a file of the new tree.
      if (old->second.size > kMaxPatchSource || newTree.count(patchItem) ||
          patchItem == kPrecompleteName) {
        ok = b.Add(newRoot, path, e);
        continue;
      }
      off_t fileSize, patchSize;
      std::string raw = b.stage + "/.raw-patch";
      if (!StageCompressed(newPath.c_str(), nullptr, b.stage + "/" + path, e.mode, &fileSize) ||
          !RunQbdiff(qbdiff, oldPath, newPath, raw) ||
          !StageCompressed(raw.c_str(), nullptr, b.stage + "/" + patchItem, 0644, &patchSize)) {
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
    ok = StageCompressed(nullptr, &precomplete, b.stage + "/" + kPrecompleteName, 0644, &size);
    b.manifest += std::string("add \"") + kPrecompleteName + "\"\n";
    b.items.push_back(kPrecompleteName);
  }
  if (ok) ok = StageCompressed(nullptr, &b.manifest, b.stage + "/" + kManifestName, 0644, &size);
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
  nftw(b.stage.c_str(), RemoveStageEntry, 16, FTW_DEPTH | FTW_PHYS);
  return ok ? kExitOk : kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
  const char *oldRoot = nullptr, *newRoot = nullptr, *archive = nullptr;
  const char *identifier = nullptr, *version = nullptr;
  bool complete = false, partial = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&](const char *&slot) {
      if (i + 1 >= argc) return false;
      slot = argv[++i];
      return true;
    };
    bool good = true;
    if (arg == "-h") {
      fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "-c") {
      complete = true;
      good = next(newRoot);
    } else if (arg == "-p") {
      partial = true;
      good = next(oldRoot) && next(newRoot);
    } else if (arg == "-o") {
      good = next(archive);
    } else if (arg == "-I") {
      good = next(identifier);
    } else if (arg == "-V") {
      good = next(version);
    } else {
      good = false;
    }
    if (!good) {
      fprintf(stderr, "mkupdate: bad argument: %s\n%s", argv[i], kUsage);
      return kExitUsage;
    }
  }
  if (complete == partial || !archive || !identifier || !version) {
    fprintf(stderr, "mkupdate: give one of -c and -p, and -o, -I and -V\n%s", kUsage);
    return kExitUsage;
  }
  if (strlen(identifier) >= kProductIdentifierLimit || strlen(version) >= kProductVersionLimit) {
    fprintf(stderr, "mkupdate: the identifier or the version is too long\n");
    return kExitUsage;
  }
  ProductInfo info = {const_cast<char *>(identifier), const_cast<char *>(version)};
  return Build(oldRoot, newRoot, archive, &info);
}
