#include "mkupdate_items.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mkupdate_stage.h"
#include "printable_name.h"

namespace {

// A count of the files done on standard error, when it is a terminal.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), shown_(isatty(2) == 1) {}
  void Show(size_t done, const std::string &path) {
    done_ = done;
    if (!shown_) return;
    flockfile(stderr);
    fprintf(stderr, "\rmkupdate: %zu/%zu ", done_, total_);
    PrintName(stderr, path.substr(0, 50).c_str());
    fputs("\033[K", stderr);
    funlockfile(stderr);
  }
  ~Progress() {
    if (shown_ && done_ > 0) fputc('\n', stderr);
  }

 private:
  size_t total_;
  size_t done_ = 0;
  bool shown_;
};

// What the workers share. The lock guards the fields below it; the jobs'
// outcomes belong to the worker that took the job until the workers are
// joined.
struct Pool {
  const char *oldRoot;
  const char *newRoot;
  std::string stage;
  std::string scratch;  // the folder of the raw patches, "" in a complete update
  std::string qbdiff;
  std::vector<ItemJob> *jobs;
  std::vector<size_t> order;  // the jobs' indexes in the order they are handed out

  pthread_mutex_t lock;
  pthread_cond_t changed;  // a job was done or a worker left
  size_t next;             // the next position in order to hand out
  size_t done;             // jobs done, the failed one included
  size_t lastDone;         // the index of the job done last
  bool failed;             // a job failed: no further job is handed out
  int running;             // workers started and not yet left
};

bool Add(const Pool &pool, ItemJob *job) {
  off_t size;
  if (!StageItem((std::string(pool.newRoot) + "/" + job->path).c_str(), nullptr,
                 pool.stage + "/" + job->path, job->mode, &size))
    return false;
  job->outcome = ItemOutcome::kAdded;
  return true;
}

// The patch is kept when its item is smaller than the whole file's.
bool AddOrPatch(const Pool &pool, size_t index, ItemJob *job) {
  std::string newPath = std::string(pool.newRoot) + "/" + job->path;
  std::string oldPath = std::string(pool.oldRoot) + "/" + job->path;
  std::string fileItem = pool.stage + "/" + job->path, patchItem = fileItem + ".patch";
  std::string raw = pool.scratch + "/" + std::to_string(index);
  off_t fileSize, patchSize;
  if (!StageItem(newPath.c_str(), nullptr, fileItem, job->mode, &fileSize) ||
      !RunQbdiff(pool.qbdiff, oldPath, newPath, raw) ||
      !StageItem(raw.c_str(), nullptr, patchItem, 0644, &patchSize)) {
    PrintPathMessage("mkupdate", newPath.c_str(), "could not make a patch");
    return false;
  }
  unlink(raw.c_str());
  if (patchSize < fileSize) {
    unlink(fileItem.c_str());
    job->outcome = ItemOutcome::kPatched;
  } else {
    unlink(patchItem.c_str());
    job->outcome = ItemOutcome::kAdded;
  }
  return true;
}

bool MakeItem(const Pool &pool, size_t index) {
  ItemJob *job = &(*pool.jobs)[index];
  if (!job->hasOld) return Add(pool, job);
  if (job->oldSize == job->size && SameContent(std::string(pool.oldRoot) + "/" + job->path,
                                               std::string(pool.newRoot) + "/" + job->path)) {
    job->outcome = ItemOutcome::kUnchanged;
    return true;
  }
  return job->patchable ? AddOrPatch(pool, index, job) : Add(pool, job);
}

void *Worker(void *arg) {
  Pool *pool = (Pool *)arg;
  pthread_mutex_lock(&pool->lock);
  while (!pool->failed && pool->next < pool->order.size()) {
    size_t index = pool->order[pool->next++];
    pthread_mutex_unlock(&pool->lock);
    bool ok = MakeItem(*pool, index);
    pthread_mutex_lock(&pool->lock);
    ++pool->done;
    pool->lastDone = index;
    if (!ok) pool->failed = true;
    pthread_cond_signal(&pool->changed);
  }
  --pool->running;
  pthread_cond_signal(&pool->changed);
  pthread_mutex_unlock(&pool->lock);
  return nullptr;
}

// What a job costs, roughly: its bytes to compress, and the old file's
// bytes that a patch is made from.
uint64_t Cost(const ItemJob &job) { return job.size + (job.patchable ? job.oldSize : 0); }

}  // namespace

bool MakeItems(const char *oldRoot, const char *newRoot, const std::string &stage, int workers,
               std::vector<ItemJob> *jobs) {
  if (jobs->empty()) return true;
  Pool pool;
  pool.oldRoot = oldRoot;
  pool.newRoot = newRoot;
  pool.stage = stage;
  pool.qbdiff = QbdiffProgram();
  pool.jobs = jobs;
  if (oldRoot) {
    // Neither tree can hold this name at its top, so the raw patches never
    // meet an item.
    pool.scratch = stage + "/updating";
    if (mkdir(pool.scratch.c_str(), 0700) != 0) {
      PrintPathMessage("mkupdate", pool.scratch.c_str(), strerror(errno));
      return false;
    }
  }
  // The costliest first, so that no large file is left to the end while
  // the other workers have nothing to do.
  for (size_t i = 0; i < jobs->size(); ++i) pool.order.push_back(i);
  std::stable_sort(pool.order.begin(), pool.order.end(),
                   [&](size_t a, size_t b) { return Cost((*jobs)[a]) > Cost((*jobs)[b]); });
  pthread_mutex_init(&pool.lock, nullptr);
  pthread_cond_init(&pool.changed, nullptr);
  pool.next = pool.done = pool.lastDone = 0;
  pool.failed = false;
  pool.running = 0;

  size_t count = std::min((size_t)std::max(workers, 1), jobs->size());
  std::vector<pthread_t> threads(count);
  size_t started = 0;
  for (; started < count; ++started) {
    pthread_mutex_lock(&pool.lock);
    ++pool.running;
    pthread_mutex_unlock(&pool.lock);
    int error = pthread_create(&threads[started], nullptr, Worker, &pool);
    if (error != 0) {
      fprintf(stderr, "mkupdate: cannot start a worker thread: %s\n", strerror(error));
      pthread_mutex_lock(&pool.lock);
      --pool.running;
      pool.failed = true;
      pthread_mutex_unlock(&pool.lock);
      break;
    }
  }

  // The count is printed here alone, as the workers report their jobs.
  {
    Progress progress(jobs->size());
    size_t shown = 0;
    pthread_mutex_lock(&pool.lock);
    for (;;) {
      if (pool.done != shown) {
        shown = pool.done;
        size_t index = pool.lastDone;
        pthread_mutex_unlock(&pool.lock);
        progress.Show(shown, (*jobs)[index].path);
        pthread_mutex_lock(&pool.lock);
      } else if (pool.running == 0) {
        break;
      } else {
        pthread_cond_wait(&pool.changed, &pool.lock);
      }
    }
    pthread_mutex_unlock(&pool.lock);
  }
  for (size_t i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
  pthread_cond_destroy(&pool.changed);
  pthread_mutex_destroy(&pool.lock);
  return !pool.failed;
}
