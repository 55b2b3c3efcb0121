// A power cut at any moment of an update: the next run of the same update
// ends in exactly the old tree or exactly the new one.
//
// Each scenario runs the reference update once with the recorder
// preloaded, which writes down every call that changed the disk below the
// run's directory, in order. Replaying that record on a model of the
// disk, the test keeps, after each call, what a power cut there may leave
// behind: what was synced survives (a file's content after its fsync, a
// directory's entries after the directory's fsync, everything after a
// syncfs or sync); of the rest, any prefix of the unsynced changes of
// names, in the order they were made, with the unsynced files holding
// their synced content, their last content, or, one at a time, nothing.
// Each distinct state is laid out at the paths of the recorded run, the
// same update runs once more, and it must end in the old or the new tree.
// A state whose status file already reports success and that holds no
// journal is an update that had finished: the application would not run
// it again, so its tree is checked as it stands (a working folder whose
// removal the cut undid may stay).
//
// Updates on trial are swept the same way: a trial update, and a revert
// and a confirm of the installation that one updated (made once, at the
// path that its journal and store name, where every crash state is laid
// out), each judged as trial_verdicts.h says. A revert puts files back as
// second names of the stored ones: a hard link is a name like any other,
// pending until its directory is synced, of a file whose content and mode
// are the same through every name.
//
// The record of the uninterrupted run is also checked for the order of
// its syncs: nothing renamed into place before its content is synced, no
// commit before everything the run wrote is synced, no success in the
// status file before the commit is durable, nor on trial before the store
// is durably in its name (a trial update) or out of it (a revert, a
// confirm).
#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "fault_sweep.h"
#include "imported_symbols.h"
#include "reference_update.h"
#include "test_support.h"
#include "trial_verdicts.h"
#include "update_trees.h"

namespace {

using Kind = ReferenceKind;

// ---- the program's imports ----

// Calls that change what a disk holds, under every name a C library build
// may give them. Output to streams reaches the disk at their flush, close
// or sync, which are here.
// clang-format off
const char *const kDiskChangingCalls[] = {
    "open", "open64", "openat", "openat64", "creat", "creat64", "fopen", "fopen64", "freopen",
    "freopen64", "mkstemp", "mkstemp64", "mkostemp", "mkostemp64", "syscall", "write", "pwrite",
    "pwrite64", "writev", "pwritev", "pwritev64", "sendfile", "sendfile64", "copy_file_range",
    "fwrite", "fflush", "fclose", "close", "ftruncate", "ftruncate64", "truncate", "truncate64",
    "posix_fallocate", "posix_fallocate64", "fallocate", "fallocate64", "fsync", "fdatasync",
    "syncfs", "sync", "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "remove",
    "mkdir", "mkdirat", "symlink", "symlinkat", "link", "linkat", "chmod", "fchmod", "fchmodat"};
// clang-format on

TEST(PowerCutRecorderTest, InterposesEveryDiskChangingCallTheUpdaterImports) {
  int checked = CheckImportsInterposed(UPDATER_PROGRAM, POWERCUT_RECORDER, "recorder",
                                       kDiskChangingCalls, std::size(kDiskChangingCalls));
  ASSERT_GE(checked, 0);
  std::cout << checked << " disk-changing calls imported and interposed\n";
}

// ---- the record ----

// One recorded call: its name and fields.
struct Op {
  std::string name;
  std::vector<std::string> fields;
};

// Reads the entries "name <length>:<bytes> ...\n" of a record.
bool ParseRecord(const std::string &bytes, std::vector<Op> *ops, std::string *error) {
  size_t at = 0;
  while (at < bytes.size()) {
    Op op;
    size_t end = bytes.find_first_of(" \n", at);
    if (end == std::string::npos) break;
    op.name = bytes.substr(at, end - at);
    at = end;
    while (at < bytes.size() && bytes[at] == ' ') {
      size_t colon = bytes.find(':', at + 1);
      if (colon == std::string::npos) break;
      size_t length = strtoul(bytes.substr(at + 1, colon - at - 1).c_str(), nullptr, 10);
      if (colon + 1 + length > bytes.size()) break;
      op.fields.push_back(bytes.substr(colon + 1, length));
      at = colon + 1 + length;
    }
    if (at >= bytes.size() || bytes[at] != '\n') {
      *error = "the record is cut or garbled after " + std::to_string(ops->size()) + " entries";
      return false;
    }
    ++at;
    ops->push_back(op);
  }
  return true;
}

// One entry of a record, as the recorder writes it.
std::string EncodeOp(const std::string &name, const std::vector<std::string> &fields) {
  std::string entry = name;
  for (const std::string &field : fields) entry += " " + std::to_string(field.size()) + ":" + field;
  return entry + "\n";
}

std::string Describe(const Op &op) {
  std::string text = op.name;
  if (op.name == "data")
    return text + " " + op.fields.at(0) + " (" + std::to_string(op.fields.at(1).size()) + " bytes)";
  for (size_t i = 0; i < op.fields.size(); ++i)
    text += ((op.name == "rename" || op.name == "link") && i == 1 ? " -> " : " ") + op.fields[i];
  return text;
}

class PowerCutRecorderAsRoot : public TempDirTest {};

// Each form of a hard link that link and linkat take is recorded with its
// two names below the root, a followed link by what it points to; a link
// of a file from elsewhere, whose content the record lacks, is not.
TEST_F(PowerCutRecorderAsRoot, RecordsEachFormOfAHardLink) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of a descriptor's file (AT_EMPTY_PATH) needs root";
  std::string root = Path("root");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  WriteFile(root + "/a", "a");
  WriteFile(root + "/sub/x", "x");
  ASSERT_EQ(symlink("a", (root + "/sym").c_str()), 0);
  WriteFile(Path("outside"), "o");
  std::string record = Path("record");
  ASSERT_EQ(RunProgram(HARD_LINK_HELPER, {root, Path("outside")},
                       {"LD_PRELOAD=" POWERCUT_RECORDER, "POWERCUT_ROOT=" + root,
                        "POWERCUT_RECORD=" + record, "ASAN_OPTIONS=" + AsanOptionsWithPreload()},
                       Path("stderr.txt")),
            0)
      << ReadFile(Path("stderr.txt"));
  std::vector<Op> ops;
  std::string error;
  ASSERT_TRUE(ParseRecord(ReadFile(record), &ops, &error)) << error;
  std::vector<std::string> recorded;
  for (const Op &op : ops) recorded.push_back(Describe(op));
  const std::vector<std::string> expected = {"link a -> b",     "link sym -> c",      "link a -> d",
                                             "link sub/x -> e", "link a -> sub/f",    "link a -> g",
                                             "link a -> h",     "unsupported link i", "exit"};
  EXPECT_EQ(recorded, expected);
}

// ---- the model of the disk ----

// One file, directory or link. A file (or link) may have several names,
// which hard links made: its content and mode are the node's, the same
// through every name.
struct Node {
  char kind;  // 'f' file, 'd' directory, 'l' link
  unsigned mode = 0, syncedMode = 0;
  int data = 0, syncedData = 0;  // content ids; a link's target
  bool entriesChanged = false;   // a directory changed since it was last synced
  bool Unsynced() const { return kind == 'f' && (data != syncedData || mode != syncedMode); }
};

// Directory node -> name -> node.
using Names = std::map<int, std::map<std::string, int>>;

// One entry made (node) or taken away (node -1).
struct EntryChange {
  int dir;
  std::string name;
  int node;
};

// A change of names that the disk may not hold yet; it reaches the disk
// whole (a rename never leaves both names or neither).
struct NameChange {
  size_t op;
  std::vector<EntryChange> entries;
  bool Touches(int dir) const {
    for (const EntryChange &entry : entries)
      if (entry.dir == dir) return true;
    return false;
  }
};

struct Model {
  std::vector<Node> nodes;  // node 0 is the root
  Names names;              // as the program sees them
  Names syncedNames;        // what the disk holds for sure
  std::vector<NameChange> pending;
  std::vector<std::string> contents;  // content id -> bytes; 0 is empty
  std::map<std::string, int> contentIds;
};

int ContentId(Model *model, const std::string &bytes) {
  auto it = model->contentIds.find(bytes);
  if (it != model->contentIds.end()) return it->second;
  model->contents.push_back(bytes);
  int id = (int)model->contents.size() - 1;
  model->contentIds[bytes] = id;
  return id;
}

int AddNode(Model *model, char kind, unsigned mode, int data) {
  Node node;
  node.kind = kind;
  node.mode = node.syncedMode = mode;
  node.data = node.syncedData = data;
  model->nodes.push_back(node);
  return (int)model->nodes.size() - 1;
}

// Files with more than one name, by inode, so that each is one node.
using Inodes = std::map<std::pair<dev_t, ino_t>, int>;

void LoadDir(Model *model, const std::string &path, int dir, Inodes *inodes) {
  DIR *stream = opendir(path.c_str());
  if (!stream) return;
  std::vector<std::string> children;
  while (struct dirent *entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") children.push_back(name);
  }
  closedir(stream);
  for (const std::string &name : children) {
    std::string child = path + "/" + name;
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) continue;
    unsigned mode = st.st_mode & 07777;
    int node;
    auto known = inodes->find({st.st_dev, st.st_ino});
    if (known != inodes->end()) {
      node = known->second;
    } else if (S_ISDIR(st.st_mode)) {
      node = AddNode(model, 'd', mode, 0);
      LoadDir(model, child, node, inodes);
    } else if (S_ISLNK(st.st_mode)) {
      char target[1024];
      ssize_t n = readlink(child.c_str(), target, sizeof(target));
      node = AddNode(model, 'l', 0777, ContentId(model, std::string(target, n > 0 ? n : 0)));
    } else {
      node = AddNode(model, 'f', mode, ContentId(model, ReadFile(child)));
    }
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) (*inodes)[{st.st_dev, st.st_ino}] = node;
    model->names[dir][name] = node;
  }
}

// The model of a tree on disk, all of it synced.
Model LoadModel(const std::string &root) {
  Model model;
  ContentId(&model, "");
  struct stat st;
  unsigned mode = lstat(root.c_str(), &st) == 0 ? st.st_mode & 07777 : 0755;
  AddNode(&model, 'd', mode, 0);
  Inodes inodes;
  LoadDir(&model, root, 0, &inodes);
  model.syncedNames = model.names;
  return model;
}

// The node that the names reach at a path relative to the root ("." is
// the root), or -1.
int LookupIn(const Model &model, const Names &names, const std::string &path) {
  int node = 0;
  if (path == ".") return 0;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    auto dir = names.find(node);
    if (model.nodes[node].kind != 'd' || dir == names.end()) return -1;
    auto entry = dir->second.find(part);
    if (entry == dir->second.end()) return -1;
    node = entry->second;
  }
  return node;
}

// The node at the path as the program sees it, or -1.
int Lookup(const Model &model, const std::string &path) {
  return LookupIn(model, model.names, path);
}

// The directory node and name of a path's last component.
bool Split(const Model &model, const std::string &path, int *dir, std::string *name) {
  size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? 0 : Lookup(model, path.substr(0, slash));
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return *dir >= 0 && model.nodes[*dir].kind == 'd' && !name->empty();
}

void ApplyChange(Names *names, const NameChange &change) {
  for (const EntryChange &entry : change.entries) {
    if (entry.node < 0)
      (*names)[entry.dir].erase(entry.name);
    else
      (*names)[entry.dir][entry.name] = entry.node;
  }
}

// Makes the change of names now, and keeps it as not yet on the disk.
void ChangeNames(Model *model, size_t index, std::vector<EntryChange> entries) {
  NameChange change{index, std::move(entries)};
  ApplyChange(&model->names, change);
  for (const EntryChange &entry : change.entries) model->nodes[entry.dir].entriesChanged = true;
  model->pending.push_back(change);
}

// A directory's fsync: the changes that touch it reach the disk.
void SyncDir(Model *model, int dir) {
  std::vector<NameChange> still;
  for (const NameChange &change : model->pending) {
    if (change.Touches(dir))
      ApplyChange(&model->syncedNames, change);
    else
      still.push_back(change);
  }
  model->pending.swap(still);
  model->nodes[dir].entriesChanged = false;
  model->nodes[dir].syncedMode = model->nodes[dir].mode;
}

void SyncAll(Model *model) {
  for (const NameChange &change : model->pending) ApplyChange(&model->syncedNames, change);
  model->pending.clear();
  for (Node &node : model->nodes) {
    node.syncedData = node.data;
    node.syncedMode = node.mode;
    node.entriesChanged = false;
  }
}

unsigned ModeField(const std::string &text) { return (unsigned)strtoul(text.c_str(), nullptr, 8); }

// Replays one recorded call on the model; false with the reason when the
// record does not fit the model.
bool Apply(Model *model, size_t index, const Op &op, std::string *error) {
  const std::vector<std::string> &f = op.fields;
  auto fail = [&](const std::string &why) {
    *error = "entry " + std::to_string(index + 1) + " (" + Describe(op) + "): " + why;
    return false;
  };
  size_t needed = op.name == "rename" ? 3
                  : op.name == "create" || op.name == "mkdir" || op.name == "symlink" ||
                          op.name == "link" || op.name == "chmod" || op.name == "data" ||
                          op.name == "unsupported"
                      ? 2
                  : op.name == "sync" || op.name == "exit" ? 0
                                                           : 1;
  if (f.size() < needed) return fail("too few fields");
  int dir, node;
  std::string name;
  if (op.name == "create" || op.name == "mkdir" || op.name == "symlink") {
    if (!Split(*model, f[0], &dir, &name)) return fail("no such directory");
    if (model->names[dir].count(name)) return fail("the name is taken");
    node = op.name == "symlink"
               ? AddNode(model, 'l', 0777, ContentId(model, f[1]))
               : AddNode(model, op.name == "mkdir" ? 'd' : 'f', ModeField(f[1]), 0);
    ChangeNames(model, index, {{dir, name, node}});
  } else if (op.name == "link") {
    // A new name of the node, pending as a new file's name is; the node
    // keeps its other names.
    node = Lookup(*model, f[0]);
    if (node < 0) return fail("no such entry");
    if (model->nodes[node].kind == 'd') return fail("a directory has one name only");
    if (!Split(*model, f[1], &dir, &name)) return fail("no such directory");
    if (model->names[dir].count(name)) return fail("the name is taken");
    ChangeNames(model, index, {{dir, name, node}});
  } else if (op.name == "unlink" || op.name == "rmdir") {
    if (!Split(*model, f[0], &dir, &name) || !model->names[dir].count(name))
      return fail("no such entry");
    ChangeNames(model, index, {{dir, name, -1}});
  } else if (op.name == "rename") {
    int toDir;
    std::string toName;
    if (!Split(*model, f[0], &dir, &name) || !model->names[dir].count(name))
      return fail("no such entry");
    if (!Split(*model, f[1], &toDir, &toName)) return fail("no such directory");
    int moved = model->names[dir][name];
    unsigned flags = (unsigned)strtoul(f[2].c_str(), nullptr, 10);
    if (flags & 2) {  // an exchange
      if (!model->names[toDir].count(toName)) return fail("nothing to exchange with");
      ChangeNames(model, index, {{dir, name, model->names[toDir][toName]}, {toDir, toName, moved}});
    } else if (!(dir == toDir && name == toName)) {
      ChangeNames(model, index, {{dir, name, -1}, {toDir, toName, moved}});
    }
  } else if (op.name == "chmod" || op.name == "data") {
    node = Lookup(*model, f[0]);
    if (node < 0) return fail("no such entry");
    if (op.name == "chmod")
      model->nodes[node].mode = ModeField(f[1]);
    else
      model->nodes[node].data = ContentId(model, f[1]);
  } else if (op.name == "fsync" || op.name == "fdatasync") {
    node = Lookup(*model, f[0]);
    if (node < 0) return fail("no such entry");
    if (model->nodes[node].kind == 'd') {
      SyncDir(model, node);
    } else {
      model->nodes[node].syncedData = model->nodes[node].data;
      model->nodes[node].syncedMode = model->nodes[node].mode;
    }
  } else if (op.name == "syncfs" || op.name == "sync") {
    SyncAll(model);
  } else if (op.name == "unsupported") {
    return fail("a change the model cannot follow");
  } else if (op.name != "exit") {
    return fail("an unknown entry");
  }
  return true;
}

// ---- crash states ----

struct LaidEntry {
  std::string path;
  char kind;
  unsigned mode;
  int data;
  // A second name of a file: the entry of its first name, which it is
  // laid out as a hard link to; -1 for a first name.
  int sameAs = -1;
};

// What a power cut may leave: the tree below the root.
struct CrashState {
  std::string label;
  unsigned rootMode;
  std::vector<LaidEntry> entries;  // parents before their children
  uint64_t hash;
};

// How the unsynced files show: synced content, last content, or the last
// content but one file (cut) with nothing in it.
struct Contents {
  bool last;
  int cut = -1;
};

// The entries below dir, parents before children; named holds the entry
// of each node's first name.
void Walk(const Model &model, const Names &names, int dir, const std::string &prefix,
          const Contents &contents, std::map<int, int> *named, std::vector<LaidEntry> *out) {
  auto it = names.find(dir);
  if (it == names.end() || !named->emplace(dir, (int)out->size() - 1).second) return;
  for (const auto &[name, node] : it->second) {
    const Node &n = model.nodes[node];
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    bool last = contents.last || n.kind == 'd';
    LaidEntry entry{path, n.kind, last ? n.mode : n.syncedMode, last ? n.data : n.syncedData};
    if (node == contents.cut) entry.data = 0;
    if (n.kind != 'd') {
      auto first = named->emplace(node, (int)out->size());
      if (!first.second) entry.sameAs = first.first->second;
    }
    out->push_back(entry);
    if (n.kind == 'd') Walk(model, names, node, path, contents, named, out);
  }
}

uint64_t HashState(const CrashState &state) {
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&](const std::string &text) {
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0xff) * 1099511628211ull;
  };
  mix(std::to_string(state.rootMode));
  // A second name tells its first: two names of one file are not two
  // files with the same content.
  for (const LaidEntry &entry : state.entries)
    mix(entry.path + " " + entry.kind + std::to_string(entry.mode) + " " +
        std::to_string(entry.data) +
        (entry.sameAs >= 0 ? " = " + state.entries[entry.sameAs].path : std::string()));
  return hash;
}

CrashState MakeState(const Model &model, const Names &names, const Contents &contents,
                     const std::string &label) {
  CrashState state;
  state.label = label;
  state.rootMode = model.nodes[0].mode;
  std::map<int, int> named;
  Walk(model, names, 0, "", contents, &named, &state.entries);
  state.hash = HashState(state);
  return state;
}

// One crash state to build: how many of the pending changes of names
// reached the disk, and how the unsynced files show.
struct Candidate {
  size_t prefix;
  Contents contents;
};

// The unsynced files that a tree of names reaches.
std::vector<int> UnsyncedFiles(const Model &model, const Names &names) {
  std::vector<int> files;
  std::vector<int> dirs = {0};
  std::set<int> seen;
  while (!dirs.empty()) {
    int dir = dirs.back();
    dirs.pop_back();
    auto it = names.find(dir);
    if (it == names.end() || !seen.insert(dir).second) continue;
    for (const auto &entry : it->second) {
      const Node &node = model.nodes[entry.second];
      if (node.kind == 'd') dirs.push_back(entry.second);
      if (node.Unsynced()) files.push_back(entry.second);
    }
  }
  // A file with two names once.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// The path by which the names reach a node.
std::string PathIn(const Model &model, const Names &names, int node) {
  std::vector<std::pair<int, std::string>> dirs = {{0, ""}};
  std::set<int> seen;
  while (!dirs.empty()) {
    auto [dir, prefix] = dirs.back();
    dirs.pop_back();
    auto it = names.find(dir);
    if (it == names.end() || !seen.insert(dir).second) continue;
    for (const auto &[name, child] : it->second) {
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (child == node) return path;
      if (model.nodes[child].kind == 'd') dirs.push_back({child, path});
    }
  }
  return "?";
}

// Every crash state a power cut at this point allows, some of them taken
// more than once; with more than limit, limit of them picked with a seed.
// The labels name the first pending change left out by the recorded call
// that made it, when the calls are given.
std::vector<CrashState> CrashStates(const Model &model, const std::vector<Op> &ops, size_t limit,
                                    unsigned seed, size_t *candidateCount) {
  std::vector<Names> prefixes = {model.syncedNames};
  for (const NameChange &change : model.pending) {
    prefixes.push_back(prefixes.back());
    ApplyChange(&prefixes.back(), change);
  }
  std::vector<Candidate> candidates;
  for (size_t k = 0; k < prefixes.size(); ++k) {
    candidates.push_back({k, {false}});
    candidates.push_back({k, {true}});
    for (int file : UnsyncedFiles(model, prefixes[k])) candidates.push_back({k, {true, file}});
  }
  *candidateCount = candidates.size();
  if (candidates.size() > limit) {
    // The first picks of a shuffle with a fixed seed, in their order.
    std::mt19937 random(seed);
    for (size_t i = 0; i < limit; ++i) {
      size_t j = i + random() % (candidates.size() - i);
      std::swap(candidates[i], candidates[j]);
    }
    candidates.resize(limit);
  }
  std::vector<CrashState> states;
  for (const Candidate &candidate : candidates) {
    std::string label = std::to_string(candidate.prefix) + " of " +
                        std::to_string(model.pending.size()) + " unsynced name changes kept";
    if (candidate.prefix < model.pending.size() && model.pending[candidate.prefix].op < ops.size())
      label += " (the first left out: " + Describe(ops[model.pending[candidate.prefix].op]) + ")";
    label += ", ";
    if (candidate.contents.cut >= 0)
      label += PathIn(model, prefixes[candidate.prefix], candidate.contents.cut) +
               " cut to nothing, the other unsynced files with their last content";
    else
      label += candidate.contents.last ? "unsynced files with their last content"
                                       : "unsynced files with their synced content";
    states.push_back(MakeState(model, prefixes[candidate.prefix], candidate.contents, label));
  }
  return states;
}

// The state as "dir/ file=content link->target" words, for small tests;
// a second name of a file as "name@first", with the path of its first.
std::string Sketch(const Model &model, const CrashState &state) {
  std::string text;
  for (const LaidEntry &entry : state.entries) {
    if (!text.empty()) text += " ";
    text += entry.path;
    if (entry.sameAs >= 0) {
      text += "@" + state.entries[entry.sameAs].path;
      continue;
    }
    if (entry.kind == 'd') text += "/";
    if (entry.kind == 'f') text += "=" + model.contents[entry.data];
    if (entry.kind == 'l') text += "->" + model.contents[entry.data];
  }
  return text;
}

// Lays the state out at root, which is made anew.
bool LayOut(const Model &model, const CrashState &state, const std::string &root) {
  RemoveTree(root);
  if (mkdir(root.c_str(), 0700) != 0) return false;
  for (const LaidEntry &entry : state.entries) {
    std::string path = root + "/" + entry.path;
    bool ok = true;
    if (entry.sameAs >= 0)
      ok = link((root + "/" + state.entries[entry.sameAs].path).c_str(), path.c_str()) == 0;
    else if (entry.kind == 'd')
      ok = mkdir(path.c_str(), 0700) == 0;
    else if (entry.kind == 'l')
      ok = symlink(model.contents[entry.data].c_str(), path.c_str()) == 0;
    else
      ok = WriteBytes(path, model.contents[entry.data]) && chmod(path.c_str(), entry.mode) == 0;
    if (!ok) return false;
  }
  // Directories last and deepest first, so that a closed one is filled
  // before it closes.
  for (auto it = state.entries.rbegin(); it != state.entries.rend(); ++it) {
    if (it->kind == 'd' && chmod((root + "/" + it->path).c_str(), it->mode) != 0) return false;
  }
  return chmod(root.c_str(), state.rootMode) == 0;
}

// ---- the order of syncs ----

// Where the run keeps things, relative to the recorded root, and what its
// success waits for.
struct Roles {
  std::string applyTo;  // the apply-to directory
  std::string status;   // the status file
  bool replace = false;
  // Besides the commit, a trial update's success waits for its store to
  // be durably in its name, a revert's and a confirm's for the store to be
  // durably out of it; a confirm commits nothing.
  bool keepsStore = false, dropsStore = false, commits = true;
  std::string CommitFrom() const { return applyTo + "/updating/journal"; }
  std::string CommitTo() const { return applyTo + "/updating/journal.committed"; }
  std::string Store() const { return applyTo + "/updating/previous"; }
};

// The roles of a run of the reference update of the kind, or of a request
// on trial on it.
Roles RolesOf(Kind kind, std::optional<TrialRequest> request) {
  Roles roles;
  roles.replace = kind == Kind::kReplace;
  roles.applyTo = kind == Kind::kPartial || kind == Kind::kComplete ? "app" : "app/updated";
  roles.status = ReferenceRunIn("", kind).statusFile.substr(1);
  if (request) {
    roles.keepsStore = *request == TrialRequest::kTrialUpdate;
    roles.dropsStore = !roles.keepsStore;
    roles.commits = *request != TrialRequest::kConfirm;
  }
  return roles;
}

// Whether a status reports the success of a run.
bool IsSuccess(const std::string &status) {
  for (const char *success : {"succeeded\n", "applied\n", "reverted\n", "confirmed\n"})
    if (status == success) return true;
  return false;
}

// Node -> path, for every node the names reach.
std::map<int, std::string> PathsOf(const Model &model) {
  std::map<int, std::string> paths = {{0, "."}};
  std::vector<int> dirs = {0};
  while (!dirs.empty()) {
    int dir = dirs.back();
    dirs.pop_back();
    auto it = model.names.find(dir);
    if (it == model.names.end()) continue;
    for (const auto &[name, node] : it->second) {
      if (paths.count(node)) continue;
      paths[node] = dir == 0 ? name : paths[dir] + "/" + name;
      if (model.nodes[node].kind == 'd') dirs.push_back(node);
    }
  }
  return paths;
}

bool AtOrBelow(const std::string &path, const std::string &dir) {
  return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

struct OrderState {
  long commitOp = -1;  // the index of the commit rename, once made
};

// What is out of order when the recorded call at index comes next:
// - a file renamed while its content or mode is not synced;
// - the commit (the journal renamed to its committed name) while a file
//   below the apply-to directory is not synced, or a directory there or
//   above it whose entries changed is not (the update directory, with
//   its log and status, is not part of the update);
// - success in the status file before the commit is durable, or in a
//   replace request before the swap's renames are; on trial, before the
//   store is durably in its name (a trial update) or out of it (a revert,
//   a confirm).
void CheckOrder(const Model &model, size_t index, const Op &op, const Roles &roles,
                OrderState *order, std::vector<std::string> *faults) {
  std::string where = "entry " + std::to_string(index + 1) + " (" + Describe(op) + "): ";
  if (op.name == "rename" && op.fields.size() >= 2) {
    int node = Lookup(model, op.fields[0]);
    if (node >= 0 && model.nodes[node].Unsynced())
      faults->push_back(where + op.fields[0] + " is renamed before its content is synced");
  }
  if (op.name == "rename" && !roles.replace && op.fields.size() >= 2 &&
      op.fields[0] == roles.CommitFrom() && op.fields[1] == roles.CommitTo()) {
    for (const auto &[node, path] : PathsOf(model)) {
      const Node &n = model.nodes[node];
      bool inside = AtOrBelow(path, roles.applyTo);
      if (inside && n.Unsynced())
        faults->push_back(where + "commits before " + path + " is synced");
      if (n.entriesChanged && (inside || AtOrBelow(roles.applyTo, path)) && path != ".")
        faults->push_back(where + "commits before directory " + path + " is synced");
    }
    order->commitOp = (long)index;
  }
  // Success is reported by a write of the status file, or by the rename
  // of a file that holds it to the status file's name.
  bool reports = false;
  if (op.name == "data" && op.fields.size() >= 2 && op.fields[0] == roles.status)
    reports = IsSuccess(op.fields[1]);
  if (op.name == "rename" && op.fields.size() >= 2 && op.fields[1] == roles.status) {
    int node = Lookup(model, op.fields[0]);
    reports = node >= 0 && model.nodes[node].kind == 'f' &&
              IsSuccess(model.contents[model.nodes[node].data]);
  }
  if (reports) {
    if (roles.replace) {
      // The swap's renames, in the installation's parent.
      bool durable = true;
      for (const NameChange &change : model.pending)
        durable = durable && !(change.Touches(0) && change.entries.size() == 2);
      if (!durable) faults->push_back(where + "reports success before the swap is durable");
    } else if (roles.commits && order->commitOp < 0) {
      faults->push_back(where + "reports success without a commit record");
    } else if (roles.commits) {
      for (const NameChange &change : model.pending)
        if ((long)change.op == order->commitOp)
          faults->push_back(where + "reports success before the commit record is durable");
    }
    int stored = LookupIn(model, model.syncedNames, roles.Store());
    if (roles.keepsStore && (stored < 0 || stored != Lookup(model, roles.Store())))
      faults->push_back(where + "reports success before the store is durably in its name");
    if (roles.dropsStore && stored >= 0)
      faults->push_back(where + "reports success before the store is durably out of its name");
  }
}

// ---- the crash-state builder and the order checks on small records ----

class PowerCutModelTest : public TempDirTest {
 protected:
  // The model of a small tree: "dir/" and "file=content" words.
  Model ModelOf(const std::string &sketch) {
    std::string root = Path("root");
    EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
    std::istringstream words(sketch);
    for (std::string word; words >> word;) {
      size_t equals = word.find('=');
      if (word.back() == '/')
        EXPECT_EQ(mkdir((root + "/" + word).c_str(), 0755), 0);
      else
        WriteFile(root + "/" + word.substr(0, equals), word.substr(equals + 1));
    }
    return LoadModel(root);
  }

  // Replays the calls, one a line ("rename a b 0", "data a/x hello").
  static bool Replay(Model *model, const std::string &calls, std::vector<std::string> *faults,
                     const Roles &roles = Roles()) {
    // Through the record's own form and its reader.
    std::string record;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string name;
      std::vector<std::string> fields;
      words >> name;
      for (std::string word; words >> word;) fields.push_back(word);
      if (name == "data" && fields.size() == 1) fields.push_back("");
      // "|" in a content stands for a newline.
      if (name == "data") std::replace(fields[1].begin(), fields[1].end(), '|', '\n');
      record += EncodeOp(name, fields);
    }
    std::vector<Op> ops;
    std::string error;
    if (!ParseRecord(record, &ops, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    OrderState order;
    for (size_t i = 0; i < ops.size(); ++i) {
      CheckOrder(*model, i, ops[i], roles, &order, faults);
      if (!Apply(model, i, ops[i], &error)) {
        ADD_FAILURE() << error;
        return false;
      }
    }
    return true;
  }

  static std::set<std::string> Sketches(const Model &model) {
    size_t candidates = 0;
    std::set<std::string> sketches;
    for (const CrashState &state : CrashStates(model, {}, 1000, 1, &candidates))
      sketches.insert(Sketch(model, state));
    return sketches;
  }
};

struct StateCase {
  const char *name;
  const char *tree;
  const char *calls;
  std::set<std::string> states;
};

TEST_F(PowerCutModelTest, CrashStatesKeepWhatWasSyncedAndPrefixesOfTheRest) {
  const StateCase cases[] = {
      {"a new file renamed into place, nothing synced",
       "a/ a/x=old",
       "create a/x.new 644\ndata a/x.new new\nrename a/x.new a/x 0",
       {"a/ a/x=old", "a/ a/x=old a/x.new=", "a/ a/x=old a/x.new=new", "a/ a/x=", "a/ a/x=new"}},
      {"the same, the file and then its directory synced",
       "a/ a/x=old",
       "create a/x.new 644\ndata a/x.new new\nfsync a/x.new\nrename a/x.new a/x 0\nfsync a",
       {"a/ a/x=new"}},
      {"a synced file whose name is not synced",
       "a/ a/x=old",
       "create a/y 644\ndata a/y d\nfsync a/y",
       {"a/ a/x=old", "a/ a/x=old a/y=d"}},
      {"a file truncated and written again: old, new or nothing",
       "a/ a/x=old",
       "data a/x\ndata a/x newer",
       {"a/ a/x=old", "a/ a/x=newer", "a/ a/x="}},
      {"a syncfs keeps everything before it",
       "a/ a/x=old",
       "create a/y 644\ndata a/y d\nunlink a/x\nsyncfs .",
       {"a/ a/y=d"}},
      {"a directory's fsync keeps its own entries only",
       "a/ a/x=old",
       "mkdir a/d 755\ncreate a/d/f 644\ndata a/d/f z\nfsync a/d/f\nfsync a/d",
       {"a/ a/x=old", "a/ a/d/ a/d/f=z a/x=old"}},
      {"an exchange is whole",
       "a/ a/x=1 b/ b/y=2",
       "rename a b 2",
       {"a/ a/x=1 b/ b/y=2", "a/ a/y=2 b/ b/x=1"}},
      {"names change in the order they were made",
       "a/",
       "mkdir a/d 755\nmkdir a/e 755\nrmdir a/d",
       {"a/", "a/ a/d/", "a/ a/d/ a/e/", "a/ a/e/"}},
      {"a hard link's name is lost until its directory is synced",
       "a/ a/x=old b/",
       "link a/x b/y",
       {"a/ a/x=old b/", "a/ a/x=old b/ b/y@a/x"}},
      {"kept once it is; what is written through it shows at both names",
       "a/ a/x=old b/",
       "link a/x b/y\nfsync b\ndata b/y new",
       {"a/ a/x=old b/ b/y@a/x", "a/ a/x=new b/ b/y@a/x", "a/ a/x= b/ b/y@a/x"}},
      {"a file outlives its first name",
       "a/ a/s=old",
       "link a/s a/x\nunlink a/s",
       {"a/ a/s=old", "a/ a/s=old a/x@a/s", "a/ a/x=old"}},
  };
  for (const StateCase &c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(Path("root"));
    Model model = ModelOf(c.tree);
    std::vector<std::string> faults;
    Replay(&model, c.calls, &faults);
    EXPECT_EQ(Sketches(model), c.states);
  }
}

// A state that holds one file by two names is laid out as one file with
// two names, told apart from two files with the same content, and read
// back as it was.
TEST_F(PowerCutModelTest, TwoNamesOfOneFileAreOneFileOnTheDisk) {
  Model model = ModelOf("a/ a/x=same");
  std::vector<std::string> faults;
  // The second name goes, a file with the same content takes its place.
  ASSERT_TRUE(Replay(&model,
                     "link a/x a/y\nfsync a\nunlink a/y\ncreate a/y 644\ndata a/y same\nfsync a/y",
                     &faults));
  size_t candidates = 0;
  std::map<std::string, CrashState> states;
  for (const CrashState &state : CrashStates(model, {}, 1000, 1, &candidates))
    states.emplace(Sketch(model, state), state);
  ASSERT_EQ(states.count("a/ a/x=same a/y@a/x"), 1u);
  ASSERT_EQ(states.count("a/ a/x=same a/y=same"), 1u);
  const CrashState &linked = states.at("a/ a/x=same a/y@a/x");
  const CrashState &copied = states.at("a/ a/x=same a/y=same");
  EXPECT_NE(linked.hash, copied.hash);

  for (const CrashState *state : {&linked, &copied}) {
    SCOPED_TRACE(Sketch(model, *state));
    std::string laid = Path("laid");
    ASSERT_TRUE(LayOut(model, *state, laid));
    struct stat x, y;
    ASSERT_EQ(lstat((laid + "/a/x").c_str(), &x), 0);
    ASSERT_EQ(lstat((laid + "/a/y").c_str(), &y), 0);
    EXPECT_EQ(x.st_ino == y.st_ino, state == &linked);
    // Otherwise alike.
    EXPECT_EQ(x.st_mode, y.st_mode);
    EXPECT_EQ(ReadFile(laid + "/a/y"), "same");
    Model loaded = LoadModel(laid);
    EXPECT_EQ(Sketch(loaded, MakeState(loaded, loaded.names, {true}, "")), Sketch(model, *state));
  }
}

struct OrderCase {
  const char *name;
  Kind kind;
  std::optional<TrialRequest> request;
  std::string calls;
  std::vector<std::string> faults;  // the start of each fault's text after "): "
};

TEST_F(PowerCutModelTest, OrderChecksFindEachMissingSync) {
  const std::string journal =
      "mkdir app/updating 755\ncreate app/updating/journal.new 644\n"
      "data app/updating/journal.new j\n";
  const std::string activate =
      "fsync app/updating/journal.new\nrename app/updating/journal.new app/updating/journal 0\n"
      "fsync app/updating\nfsync app\n";
  const std::string execute =
      "rename app/x app/x.koru-backup 0\ncreate app/x 644\ndata app/x new\n";
  const std::string commit =
      "syncfs .\nrename app/updating/journal app/updating/journal.committed 0\n";
  const std::string finish = "fsync app/updating\nunlink app/x.koru-backup\nfsync app\n";
  const std::string status = "data update/update.status succeeded|\n";
  // As the program writes it: a new file synced, then renamed into place.
  const std::string renamedStatus =
      "create update/update.status.new 644\ndata update/update.status.new succeeded|\n"
      "fsync update/update.status.new\nrename update/update.status.new update/update.status 0\n";
  const std::string swap = "rename app/updated app.bak 0\nrename app app.bak 2\n";
  const std::string replaced =
      "create app/updates/0/update.status 644\ndata app/updates/0/update.status succeeded|\n";
  // A trial update moves the backup into the store, whose name takes the
  // place of its working name.
  const std::string fill =
      "mkdir app/updating/previous.new 700\n"
      "rename app/x.koru-backup app/updating/previous.new/0 0\nfsync app/updating/previous.new\n"
      "rename app/updating/previous.new app/updating/previous 0\n";
  // A revert puts the stored file back by a second name; the store goes
  // out of its name, then its working name goes.
  const std::string restore =
      "create app/updating/journal.new 644\ndata app/updating/journal.new j\n" + activate +
      "rename app/x app/x.koru-backup 0\nlink app/updating/previous/0 app/x\n";
  const std::string unname = "rename app/updating/previous app/updating/previous.new 0\n";
  const std::string drop =
      "fsync app/updating\nunlink app/updating/previous.new/0\nrmdir app/updating/previous.new\n"
      "fsync app/updating\n";
  const std::string reverted = "data update/update.status reverted|\n";
  const std::string confirmed = "data update/update.status confirmed|\n";
  const auto trial = TrialRequest::kTrialUpdate, revert = TrialRequest::kRevert,
             confirm = TrialRequest::kConfirm;
  const OrderCase cases[] = {
      {"every sync in place",
       Kind::kPartial,
       {},
       journal + activate + execute + commit + finish + status,
       {}},
      {"the journal renamed before its content is synced",
       Kind::kPartial,
       {},
       journal + "rename app/updating/journal.new app/updating/journal 0\nfsync app/updating\n" +
           execute + commit + finish + status,
       {"app/updating/journal.new is renamed before its content is synced"}},
      {"a commit without the syncfs",
       Kind::kPartial,
       {},
       journal + activate + execute +
           "rename app/updating/journal app/updating/journal.committed 0\n" + finish + status,
       {"commits before directory app is synced", "commits before app/x is synced"}},
      {"a commit whose file is synced but not its directory",
       Kind::kPartial,
       {},
       journal + activate + execute +
           "fsync app/x\nrename app/updating/journal app/updating/journal.committed 0\n" + finish +
           status,
       {"commits before directory app is synced"}},
      {"success before the commit record is durable",
       Kind::kPartial,
       {},
       journal + activate + execute + commit + "unlink app/x.koru-backup\nfsync app\n" + status,
       {"reports success before the commit record is durable"}},
      {"success renamed into place before the commit record is durable",
       Kind::kPartial,
       {},
       journal + activate + execute + commit + "unlink app/x.koru-backup\nfsync app\n" +
           renamedStatus,
       {"reports success before the commit record is durable"}},
      {"success without a commit record",
       Kind::kPartial,
       {},
       journal + activate + execute + "syncfs .\n" + status,
       {"reports success without a commit record"}},
      {"a swap synced before its success, the old installation's removal not",
       Kind::kReplace,
       {},
       swap + "fsync .\nrmdir app.bak\n" + replaced,
       {}},
      {"success before the swap is durable",
       Kind::kReplace,
       {},
       swap + replaced,
       {"reports success before the swap is durable"}},
      {"a trial update's success once its store is durably in its name",
       Kind::kPartial,
       trial,
       journal + activate + execute + commit + fill + "fsync app/updating\nfsync app\n" + status,
       {}},
      {"a trial update's success before its store is",
       Kind::kPartial,
       trial,
       journal + activate + execute + commit + "fsync app/updating\n" + fill + "fsync app\n" +
           status,
       {"reports success before the store is durably in its name"}},
      {"a revert's success once its store is durably out of its name",
       Kind::kPartial,
       revert,
       restore + commit + finish + unname + drop + reverted,
       {}},
      {"a revert's success before its store is",
       Kind::kPartial,
       revert,
       restore + commit + finish + unname + reverted,
       {"reports success before the store is durably out of its name"}},
      {"a revert's success without a commit record",
       Kind::kPartial,
       revert,
       restore + "syncfs .\n" + unname + drop + reverted,
       {"reports success without a commit record"}},
      {"a confirm's success, which commits nothing, once its store is durably out of its name",
       Kind::kPartial,
       confirm,
       unname + drop + confirmed,
       {}},
      {"a confirm's success before its store is",
       Kind::kPartial,
       confirm,
       unname + confirmed,
       {"reports success before the store is durably out of its name"}},
  };
  for (const OrderCase &c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(Path("root"));
    Roles roles = RolesOf(c.kind, c.request);
    // The installation updated on trial, with its store, for a revert or
    // a confirm.
    bool onTrial = c.request && *c.request != TrialRequest::kTrialUpdate;
    Model model = ModelOf(roles.replace ? "app/ app/x=old app/updated/ app/updated/x=new "
                                          "app/updated/updates/ app/updated/updates/0/"
                          : onTrial     ? "app/ app/x=new app/updating/ app/updating/previous/ "
                                          "app/updating/previous/0=old update/ "
                                          "update/update.status=succeeded"
                                        : "app/ app/x=old update/ update/update.status=applying");
    std::vector<std::string> faults;
    Replay(&model, c.calls, &faults, roles);
    std::vector<std::string> found;
    for (const std::string &fault : faults) found.push_back(fault.substr(fault.find("): ") + 3));
    EXPECT_EQ(found, c.faults);
  }
}

// ---- the scenarios ----

enum class Disk { kTmpfs, kExt4 };

struct Scenario {
  const char *name;
  Kind kind;
  Disk disk;
  // The points are shared out among this many tests, so that parallel
  // test runs spread a long scenario.
  int parts;
  int part;  // 0 to parts - 1: this test takes every point p with p % parts == part
  // A request on trial: a trial update of the kind, or a revert or a
  // confirm of the installation that it updated; none for an update.
  std::optional<TrialRequest> request = std::nullopt;
};

std::string NameOf(const Scenario &scenario) {
  return PartName(
      std::string(scenario.name) + (scenario.disk == Disk::kTmpfs ? "OnTmpfs" : "OnExt4"),
      scenario.parts, scenario.part);
}

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << NameOf(scenario); }

// The most new crash states run at one point; more are picked with a
// seed. Sanitizer and emulated builds take every POWER_CUT_POINT_STRIDE-th
// point only, and as many fewer states at each.
constexpr size_t kStatesPerPoint = 48 / POWER_CUT_POINT_STRIDE;
// The most crash states built at one point before they are told apart.
constexpr size_t kCandidatesPerPoint = 1500;

class PowerCutFixture : public ReferenceUpdateTest, public testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReferenceUpdateTest::SetUp());
    std::string why = MountDisk();
    if (!why.empty()) GTEST_SKIP() << why;
    run_ = Path("disk") + "/run";
    paths_ = ReferenceRunIn(run_, Param().kind);
    app_ = paths_.app;
    roles_ = RolesOf(Param().kind, Param().request);
    judge_ = {app_, oldTree_, newTree_, [this] { return Run(TrialRequest::kRevert); }};
  }

  void TearDown() override {
    for (const std::string &mount : mounts_) umount2(mount.c_str(), MNT_DETACH);
    ReferenceUpdateTest::TearDown();
  }

  const Scenario &Param() const { return GetParam(); }

  // A file system of the scenario's kind at Path("disk"), in a mount
  // namespace of this process's own; empty, or why it cannot be made.
  std::string MountDisk() {
    if (geteuid() != 0) return "needs root to mount a file system in a namespace of its own";
    if (unshare(CLONE_NEWNS) != 0) return "no private mount namespace here";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "the mounts cannot be made private";
    std::string disk = Path("disk"), backing = Path("backing");
    if (mkdir(disk.c_str(), 0755) != 0 || mkdir(backing.c_str(), 0755) != 0)
      return "no mount points";
    if (Param().disk == Disk::kTmpfs) {
      if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) return "no tmpfs";
      mounts_.push_back(disk);
      return WhyTreeWalkFails(disk);
    }
    // The image lives in memory, so that its syncs cost nothing.
    if (mount("tmpfs", backing.c_str(), "tmpfs", 0, "size=80m,mode=0755") != 0) return "no tmpfs";
    mounts_.push_back(backing);
    std::string image = backing + "/ext4.img";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool sized = fd >= 0 && ftruncate(fd, 64 << 20) == 0;
    if (fd >= 0) close(fd);
    if (!sized) return "no disk image";
    // Without the directory index, whose hashed positions in a directory
    // a 32-bit C library under emulation on a 64-bit kernel cannot hold;
    // what survives a cut does not depend on it.
    if (RunProgram("mkfs.ext4", {"-q", "-F", "-b", "4096", "-O", "^dir_index", image}, {},
                   Path("mkfs.txt")) != 0)
      return "mkfs.ext4 cannot make a file system here: " + ReadFile(Path("mkfs.txt"));
    if (RunProgram("mount", {"-t", "ext4", "-o", "loop", image, disk}, {}, Path("mount.txt")) != 0)
      return "no loop-mounted ext4 here: " + ReadFile(Path("mount.txt"));
    mounts_.insert(mounts_.begin(), disk);
    struct statfs fs;
    if (statfs(disk.c_str(), &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC)
      return "the loop mount is not ext4";
    return WhyTreeWalkFails(disk);
  }

  // Empty when the C library's tree walk, which the updater's removal of
  // a tree uses, sees a directory's entries on the disk; else why not.
  static std::string WhyTreeWalkFails(const std::string &disk) {
    std::string probe = disk + "/probe";
    if (mkdir(probe.c_str(), 0755) != 0 || !WriteBytes(probe + "/entry", "x"))
      return "cannot write to the disk";
    char *roots[] = {&probe[0], nullptr};
    int seen = 0;
    if (FTS *walk = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr)) {
      while (FTSENT *entry = fts_read(walk)) seen += entry->fts_info == FTS_F;
      fts_close(walk);
    }
    RemoveTree(probe);
    return seen == 1 ? "" : "the C library's tree walk does not see the entries on this disk";
  }

  // Runs the update, or the request on trial, on what the disk holds,
  // recording when asked to.
  RequestEnd Run(std::optional<TrialRequest> request, const std::string &record = "") {
    std::vector<std::string> environment = {"DISPLAY", "KORU_NO_REPLACE_FALLBACK",
                                            "UPDATER_KEEP_PREVIOUS",
                                            // Two workers make the new files.
                                            "UPDATER_WORKERS=2"};
    if (request) environment.push_back(TrialEnvironment(*request));
    if (!record.empty()) {
      environment.push_back("LD_PRELOAD=" POWERCUT_RECORDER);
      environment.push_back("POWERCUT_ROOT=" + run_);
      environment.push_back("POWERCUT_RECORD=" + record);
      // The recorder comes before the sanitizer runtime in the search order.
      environment.push_back("ASAN_OPTIONS=" + AsanOptionsWithPreload());
    }
    int exitStatus =
        RunProgram(UPDATER_PROGRAM, request ? TrialArgs(paths_, *request) : paths_.args,
                   environment, Path("stderr.txt"), dir_);
    return {exitStatus, 0, ReadFile(paths_.statusFile), ReadFile(Path("stderr.txt"))};
  }

  // "new" or "old" when the update kept the promise, else what went wrong.
  std::string Verdict(const RequestEnd &outcome) const {
    bool failed = IsFailedStatus(outcome.status);
    Tree tree = TreeSnapshot(app_);
    bool parked = Exists(app_ + ".bak");
    std::string why;
    if (HasLeftovers(tree, true)) why = "  backups or a working folder are left\n";
    switch (Param().kind) {
      case Kind::kPartial:
      case Kind::kComplete:
        if (outcome.exitStatus == 0 && outcome.status == "succeeded\n" && tree == newTree_)
          return "new";
        if (outcome.exitStatus == 1 && failed && tree == oldTree_) return "old";
        why += Difference(tree, outcome.exitStatus == 0 ? newTree_ : oldTree_);
        break;
      case Kind::kBackground: {
        Tree installation = TreeWithout(tree, {"updated", "updates"});
        Tree staged = TreeWithout(TreeSnapshot(app_ + "/updated"), {"updates"});
        if (why.empty() && outcome.exitStatus == 0 && outcome.status == "applied\n" &&
            installation == oldTree_ && staged == newTree_)
          return "new";
        if (why.empty() && outcome.exitStatus == 1 && failed && installation == oldTree_)
          return "old";
        why += installation != oldTree_ ? Difference(installation, oldTree_)
                                        : Difference(staged, newTree_);
        break;
      }
      case Kind::kReplace: {
        Tree installation = TreeWithout(tree, {"updates"});
        if (!parked && outcome.exitStatus == 0 && outcome.status == "succeeded\n" &&
            installation == newTree_)
          return "new";
        Tree staged = TreeWithout(TreeSnapshot(app_ + "/updated"), {"updates"});
        if (!parked && outcome.exitStatus == 1 && failed &&
            TreeWithout(tree, {"updated", "updates"}) == oldTree_ && staged == newTree_)
          return "old";
        // The fallback throws the staged copy away.
        if (!parked && outcome.exitStatus == 1 && outcome.status == "pending" &&
            installation == oldTree_)
          return "old";
        why += Difference(installation, outcome.exitStatus == 0 ? newTree_ : oldTree_);
        if (parked) why += "  the installation is parked at app.bak\n";
        break;
      }
    }
    std::string status;
    for (char c : outcome.status) status += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "exit " + std::to_string(outcome.exitStatus) + ", status \"" + status + "\"\n" + why;
  }

  // The last lines of the update log that the latest run wrote (a replace
  // request writes it into the staged copy, which may have moved), and
  // what it wrote on standard error.
  std::string LogTail(const struct timespec &since) const {
    std::string account;
    std::string err = ReadFile(Path("stderr.txt"));
    if (!err.empty()) account += "  standard error: " + err;
    std::vector<std::string> logs = {paths_.updateDir + "/update.log"};
    if (Param().kind == Kind::kReplace)
      logs = {app_ + "/updates/update.log", app_ + "/updated/updates/update.log"};
    for (const std::string &path : logs) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < since.tv_sec ||
          (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec < since.tv_nsec))
        continue;
      std::string log = ReadFile(path);
      size_t at = log.size();
      for (int lines = 0; lines <= 7 && at != std::string::npos && at > 0; ++lines)
        at = log.rfind('\n', at - 1);
      std::string tail = at == std::string::npos ? log : log.substr(at + 1);
      if (!tail.empty() && tail.back() != '\n') tail += "\n";
      return account + "  the log ends:\n" + tail;
    }
    return account + "  the run wrote no log\n";
  }

  // Whether the state shows that the run had finished: the status reports
  // success and no journal or marker is left, so the application would
  // not start the run again.
  bool Finished(const Model &model, const CrashState &state) const {
    std::string success = Param().request                     ? SuccessOf(*Param().request)
                          : Param().kind == Kind::kBackground ? "applied\n"
                                                              : "succeeded\n";
    bool reported = false;
    for (const LaidEntry &entry : state.entries) {
      std::string name = LastComponent(entry.path);
      if (name == "journal" || name == "journal.new" || name == "journal.committed" ||
          name == "replace.journal")
        return false;
      if (entry.path == roles_.status && entry.kind == 'f')
        reported = model.contents[entry.data] == success;
    }
    return reported;
  }

  // What the cut left of the store and the committed journal.
  TrialCrash CrashOf(const CrashState &state) const {
    TrialCrash crash = {false, false};
    for (const LaidEntry &entry : state.entries) {
      crash.storeLeft = crash.storeLeft || entry.path == roles_.Store();
      crash.committedLeft = crash.committedLeft || entry.path == roles_.CommitTo();
    }
    return crash;
  }

  // The verdict on a run after the cut: for an update "new" or "old", for
  // a request on trial one that IsSettled takes; else what went wrong.
  std::string RunVerdict(const RequestEnd &end, const CrashState &state) const {
    if (!Param().request) return Verdict(end);
    return judge_.Verdict(*Param().request, CrashOf(state), end, false);
  }

  bool Good(const std::string &verdict) const {
    return Param().request ? IsSettled(verdict) : verdict == "new" || verdict == "old";
  }

  // The verdict on a state in which the run had finished, as it stands.
  // An update: "new" when the tree is the new one (a working folder that
  // its last removal left aside), else what differs. A request on trial:
  // as after a run, with an empty working folder allowed.
  std::string FinishedVerdict(const CrashState &state) const {
    if (Param().request)
      return judge_.Verdict(*Param().request, CrashOf(state),
                            {0, 0, SuccessOf(*Param().request), ""}, true);
    Tree tree = TreeSnapshot(app_);
    switch (Param().kind) {
      case Kind::kPartial:
      case Kind::kComplete:
        tree = TreeWithout(tree, {"updating"});
        return tree == newTree_ ? "new" : Difference(tree, newTree_);
      case Kind::kBackground: {
        Tree installation = TreeWithout(tree, {"updated", "updates"});
        Tree staged = TreeWithout(TreeSnapshot(app_ + "/updated"), {"updates", "updating"});
        if (installation != oldTree_) return Difference(installation, oldTree_);
        return staged == newTree_ ? "new" : Difference(staged, newTree_);
      }
      case Kind::kReplace:
        if (Exists(app_ + ".bak")) return "  the old installation is left at app.bak\n";
        tree = TreeWithout(tree, {"updates", "updating"});
        return tree == newTree_ ? "new" : Difference(tree, newTree_);
    }
    return "";
  }

  // Runs the uninterrupted update or request under the recorder and reads
  // its record.
  void Record(Model *initial, std::vector<Op> *ops) {
    // The installation (and staged copy, for a replace request) with the
    // update in place, as the fault injection test makes it.
    ASSERT_TRUE(MakeReferenceWorld(reference_, Param().kind, run_));
    const std::optional<TrialRequest> request = Param().request;
    if (request && *request != TrialRequest::kTrialUpdate) {
      // A revert or a confirm starts from the installation updated on
      // trial, here, at the path that its journal and store name: every
      // crash state is laid out at the same path.
      RequestEnd trial = Run(TrialRequest::kTrialUpdate);
      ASSERT_EQ(judge_.Expect(trial, 0, "succeeded\n", newTree_, false, true), "");
      ASSERT_TRUE(Exists(judge_.Store()));
    }
    *initial = LoadModel(run_);
    std::string record = Path("record");
    unlink(record.c_str());
    RequestEnd end = Run(request, record);
    if (!request) {
      ASSERT_EQ(Verdict(end), "new") << end.err;
    } else {
      const bool reverts = *request == TrialRequest::kRevert;
      const bool keeps = *request == TrialRequest::kTrialUpdate;
      ASSERT_EQ(
          judge_.Expect(end, 0, SuccessOf(*request), reverts ? oldTree_ : newTree_, false, keeps),
          "");
      ASSERT_EQ(Exists(judge_.Store()), keeps);
    }
    std::string error;
    ASSERT_TRUE(ParseRecord(ReadFile(record), ops, &error)) << error;
    ASSERT_FALSE(ops->empty());
    ASSERT_EQ(ops->back().name, "exit") << "the record does not reach the program's end";
  }

  std::string run_, app_;
  ReferenceRun paths_;
  Roles roles_;
  TrialJudge judge_;
  std::vector<std::string> mounts_;
};

class PowerCutOrderAsRoot : public PowerCutFixture {};
class PowerCutAsRoot : public PowerCutFixture {};

// The record of an uninterrupted update replays to the tree it left, and
// its syncs come in the order that makes every cut recoverable.
TEST_P(PowerCutOrderAsRoot, RecordOfTheUpdateSyncsInOrder) {
  Model model;
  std::vector<Op> ops;
  ASSERT_NO_FATAL_FAILURE(Record(&model, &ops));
  OrderState order;
  std::vector<std::string> faults;
  for (size_t i = 0; i < ops.size(); ++i) {
    CheckOrder(model, i, ops[i], roles_, &order, &faults);
    std::string error;
    ASSERT_TRUE(Apply(&model, i, ops[i], &error)) << error;
  }
  // The model followed the run: its names and contents are the tree on disk.
  CrashState last = MakeState(model, model.names, {true}, "the end");
  std::string replayed = Path("replayed");
  ASSERT_TRUE(LayOut(model, last, replayed));
  Tree onDisk = TreeSnapshot(run_), fromRecord = TreeSnapshot(replayed);
  EXPECT_TRUE(onDisk == fromRecord) << Difference(fromRecord, onDisk);
  std::cout << NameOf(Param()) << ": " << ops.size() << " recorded calls, " << faults.size()
            << " out of order\n";
  std::string shown;
  for (size_t i = 0; i < faults.size() && i < 20; ++i) shown += "  " + faults[i] + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " calls out of order:\n" << shown;
}

TEST_P(PowerCutAsRoot, EveryCutEndsInTheOldOrTheNewTree) {
  const Scenario &scenario = Param();
  auto start = std::chrono::steady_clock::now();
  Model model;
  std::vector<Op> ops;
  ASSERT_NO_FATAL_FAILURE(Record(&model, &ops));

  std::set<uint64_t> seen;
  std::map<std::string, long> tally;
  long points = 0, candidates = 0, distinct = 0, sampledPoints = 0, cappedPoints = 0, failures = 0;
  std::string shown;
  long shownPoint = -1, shownPoints = 0;
  std::map<std::string, long> kinds;  // failures by the first line of their account
  // Point p is the moment after the first p recorded calls.
  for (size_t p = 0; p <= ops.size(); ++p) {
    if (p > 0) {
      std::string error;
      ASSERT_TRUE(Apply(&model, p - 1, ops[p - 1], &error)) << error;
    }
    if ((long)p % scenario.parts != scenario.part) continue;
    if ((p / scenario.parts) % POWER_CUT_POINT_STRIDE != 0) continue;
    ++points;
    size_t built = 0;
    std::vector<CrashState> states =
        CrashStates(model, ops, kCandidatesPerPoint, (unsigned)p, &built);
    candidates += (long)built;
    std::vector<CrashState> fresh;
    for (CrashState &state : states)
      if (seen.insert(state.hash).second) fresh.push_back(std::move(state));
    distinct += (long)fresh.size();
    if (built > states.size()) ++cappedPoints;
    if (fresh.size() > kStatesPerPoint) {
      ++sampledPoints;
      std::mt19937 random((unsigned)p);
      for (size_t i = 0; i < kStatesPerPoint; ++i)
        std::swap(fresh[i], fresh[i + random() % (fresh.size() - i)]);
      fresh.resize(kStatesPerPoint);
    }
    std::string after = p == 0 ? "before the first call" : "after " + Describe(ops[p - 1]);
    for (const CrashState &state : fresh) {
      ASSERT_TRUE(LayOut(model, state, run_)) << "point " << p << ": " << state.label;
      const bool finished = Finished(model, state);
      struct timespec started = {};
      clock_gettime(CLOCK_REALTIME, &started);
      std::string verdict;
      if (finished) {
        verdict = FinishedVerdict(state);
      } else {
        RequestEnd end = Run(scenario.request);
        ASSERT_NE(end.exitStatus, -1) << "point " << p << " (" << after << "), " << state.label
                                      << ": the updater did not exit normally\n"
                                      << end.err;
        verdict = RunVerdict(end, state);
      }
      if (Good(verdict)) {
        ++tally[finished ? "finished before the cut" : verdict];
        continue;
      }
      ++failures;
      ++kinds[(finished ? "finished before the cut: " : "") +
              verdict.substr(0, verdict.find('\n'))];
      // The first failure of each of the first few points.
      if (shownPoint != (long)p && ++shownPoints <= 6) {
        shownPoint = (long)p;
        shown += "point " + std::to_string(p) + " of " + std::to_string(ops.size()) + " (" + after +
                 "), " + state.label + (finished ? ", finished before the cut" : "") + ":\n" +
                 verdict + LogTail(started);
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long run = failures;
  std::string outcomes;
  for (const auto &[outcome, count] : tally) {
    run += count;
    // An update ends in the old or the new tree.
    std::string name = outcome == "old" || outcome == "new" ? outcome + " tree" : outcome;
    outcomes += (outcomes.empty() ? "; " : ", ") + name + " " + std::to_string(count);
  }
  std::cout << NameOf(scenario) << ": " << points << " of " << ops.size() + 1 << " points; "
            << candidates << " crash states, " << distinct << " distinct; " << run << " checked"
            << (sampledPoints
                    ? " (picked with a fixed seed at " + std::to_string(sampledPoints) +
                          " points that had more than " + std::to_string(kStatesPerPoint) + ")"
                    : std::string())
            << outcomes;
  if (cappedPoints)
    std::cout << "; " << cappedPoints << " points had more than " << kCandidatesPerPoint
              << " crash states, of which as many were picked with a fixed seed";
  if (failures) std::cout << ", FAILED " << failures;
  std::cout << "; " << (int)seconds << " s\n";
  RecordProperty("points", (int)points);
  RecordProperty("old_tree", (int)tally["old"]);
  RecordProperty("new_tree", (int)tally["new"]);
  std::string byKind;
  for (const auto &[kind, count] : kinds)
    byKind += "  " + std::to_string(count) + " x " + kind + "\n";
  EXPECT_EQ(failures, 0) << failures << " crash states ended otherwise:\n"
                         << byKind << "the first:\n"
                         << shown;
}

std::vector<Scenario> AllScenarios() {
  return SplitIntoParts<Scenario>({
      {"Partial", Kind::kPartial, Disk::kTmpfs, 2, 0},
      {"Partial", Kind::kPartial, Disk::kExt4, 2, 0},
      {"Complete", Kind::kComplete, Disk::kTmpfs, 2, 0},
      {"Complete", Kind::kComplete, Disk::kExt4, 2, 0},
      {"Background", Kind::kBackground, Disk::kTmpfs, 2, 0},
      {"Background", Kind::kBackground, Disk::kExt4, 2, 0},
      {"Replace", Kind::kReplace, Disk::kTmpfs, 1, 0},
      {"Replace", Kind::kReplace, Disk::kExt4, 1, 0},
      {"TrialPartial", Kind::kPartial, Disk::kTmpfs, 3, 0, TrialRequest::kTrialUpdate},
      {"TrialPartial", Kind::kPartial, Disk::kExt4, 3, 0, TrialRequest::kTrialUpdate},
      {"TrialComplete", Kind::kComplete, Disk::kTmpfs, 3, 0, TrialRequest::kTrialUpdate},
      {"TrialComplete", Kind::kComplete, Disk::kExt4, 3, 0, TrialRequest::kTrialUpdate},
      {"RevertPartial", Kind::kPartial, Disk::kTmpfs, 1, 0, TrialRequest::kRevert},
      {"RevertPartial", Kind::kPartial, Disk::kExt4, 1, 0, TrialRequest::kRevert},
      {"RevertComplete", Kind::kComplete, Disk::kTmpfs, 1, 0, TrialRequest::kRevert},
      {"RevertComplete", Kind::kComplete, Disk::kExt4, 1, 0, TrialRequest::kRevert},
      {"ConfirmPartial", Kind::kPartial, Disk::kTmpfs, 1, 0, TrialRequest::kConfirm},
      {"ConfirmPartial", Kind::kPartial, Disk::kExt4, 1, 0, TrialRequest::kConfirm},
      {"ConfirmComplete", Kind::kComplete, Disk::kTmpfs, 1, 0, TrialRequest::kConfirm},
      {"ConfirmComplete", Kind::kComplete, Disk::kExt4, 1, 0, TrialRequest::kConfirm},
  });
}

std::string ParamName(const testing::TestParamInfo<Scenario> &info) { return NameOf(info.param); }

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCutAsRoot, testing::ValuesIn(AllScenarios()), ParamName);

// The order is checked once for each scenario.
std::vector<Scenario> WholeScenarios() {
  std::vector<Scenario> whole;
  for (Scenario scenario : AllScenarios()) {
    if (scenario.part != 0) continue;
    scenario.parts = 1;
    whole.push_back(scenario);
  }
  return whole;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCutOrderAsRoot, testing::ValuesIn(WholeScenarios()),
                         ParamName);

}  // namespace
