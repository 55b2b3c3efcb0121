/*
 * Runs WorkerJob callbacks on pthreads that share one mutex and one condition variable.
 * SubmitWorkerJob appends to a linked queue bounded by capacity, TakeJob pops its head, MarkDone
 * sets done, and WaitForWorkerJob sleeps until done is set. Every change broadcasts the one
 * condition, so submitters, workers and waiters each recheck their own predicate after waking.
 * With no threads started, each job runs inline in SubmitWorkerJob.
 */
#include "base/worker_pool.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

static void *WorkerMain(void *argument);

int StartWorkerPool(WorkerPool *pool, int threads, int capacity) {
  pool->capacity = capacity > 0 ? capacity : 1;
  pool->threadCount = 0;
  pool->stopping = false;
  pool->numbered = 0;
  if (threads > kMaxWorkers) threads = kMaxWorkers;
  for (int i = 0; i < threads; ++i) {
    // A failed create ends the loop, so threadCount counts only started threads and
    // threads[0..threadCount) stays contiguous for StopWorkerPool's joins.
    if (pthread_create(&pool->threads[i], nullptr, WorkerMain, pool) != 0) break;
    ++pool->threadCount;
  }
  return pool->threadCount;
}

// Takes the next queued job, waiting for one; null once the pool stops
// with the queue empty.
static WorkerJob *TakeJob(WorkerPool *pool) {
  pthread_mutex_lock(&pool->lock);
  while (!pool->head && !pool->stopping) pthread_cond_wait(&pool->changed, &pool->lock);
  WorkerJob *job = pool->head;
  if (job) {
    pool->head = job->next;
    if (!pool->head) pool->tail = nullptr;
    --pool->queued;
    // A place in the queue is free.
    pthread_cond_broadcast(&pool->changed);
  }
  pthread_mutex_unlock(&pool->lock);
  return job;
}

static void MarkDone(WorkerPool *pool, WorkerJob *job) {
  pthread_mutex_lock(&pool->lock);
  job->done = true;
  pthread_cond_broadcast(&pool->changed);
  pthread_mutex_unlock(&pool->lock);
}

static void *WorkerMain(void *argument) {
  WorkerPool *pool = static_cast<WorkerPool *>(argument);
  pthread_mutex_lock(&pool->lock);
  // Numbers are handed out under the lock, so each thread gets a distinct value from 0 to
  // threadCount - 1.
  int worker = pool->numbered++;
  pthread_mutex_unlock(&pool->lock);
  while (WorkerJob *job = TakeJob(pool)) {
    job->run(job, worker);
    MarkDone(pool, job);
  }
  return nullptr;
}

void SubmitWorkerJob(WorkerPool *pool, WorkerJob *job) {
  job->done = false;
  job->next = nullptr;
  // Without threads the job runs here with worker 0 and is done before return, which is why
  // WaitForWorkerJob returns at once for such a pool.
  if (pool->threadCount == 0) {
    job->run(job, 0);
    job->done = true;
    return;
  }
  pthread_mutex_lock(&pool->lock);
  while (pool->queued >= pool->capacity) pthread_cond_wait(&pool->changed, &pool->lock);
  if (pool->tail)
    pool->tail->next = job;
  else
    pool->head = job;
  pool->tail = job;
  ++pool->queued;
  pthread_cond_broadcast(&pool->changed);
  pthread_mutex_unlock(&pool->lock);
}

void WaitForWorkerJob(WorkerPool *pool, WorkerJob *job) {
  if (pool->threadCount == 0) return;
  pthread_mutex_lock(&pool->lock);
  while (!job->done) pthread_cond_wait(&pool->changed, &pool->lock);
  pthread_mutex_unlock(&pool->lock);
}

void StopWorkerPool(WorkerPool *pool) {
  if (pool->threadCount == 0) return;
  pthread_mutex_lock(&pool->lock);
  pool->stopping = true;
  pthread_cond_broadcast(&pool->changed);
  pthread_mutex_unlock(&pool->lock);
  for (int i = 0; i < pool->threadCount; ++i) pthread_join(pool->threads[i], nullptr);
  pool->threadCount = 0;
}

int ConfiguredWorkerCount() {
  const char *setting = getenv("UPDATER_WORKERS");
  if (setting && *setting) {
    char *end = nullptr;
    long count = strtol(setting, &end, 10);
    if (*end == '\0' && count >= 1 && count <= kMaxWorkers) return (int)count;
  }
  // The cores this process may run on, which a container or an affinity
  // mask may make fewer than those online.
  cpu_set_t allowed;
  // CPU_COUNT of the affinity mask counts the allowed cores; sysconf is used only when that call
  // fails.
  long cores = sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                   ? CPU_COUNT(&allowed)
                   : sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 1) return 1;
  return cores > 4 ? 4 : (int)cores;
}
