// A fixed set of worker threads that run jobs from a bounded queue: the
// thread that hands jobs in waits while the queue is full, so that no
// more work is pending than the queue holds, and it collects each job's
// outcome by waiting for that job, in whatever order it chooses (the run
// takes them in manifest order, so that nothing it reports depends on
// which worker finished first). No thread outlives the pool.
#pragma once

#include <pthread.h>

// The most worker threads a pool runs.
constexpr int kMaxWorkers = 16;

struct WorkerJob {
  // Runs on one of the pool's threads; worker is that thread's number,
  // 0 to the pool's thread count - 1 (0 on the caller's thread when the
  // pool has no threads).
  void (*run)(WorkerJob *job, int worker) = nullptr;
  // Set once run has returned; read through WaitForWorkerJob.
  bool done = false;
  WorkerJob *next = nullptr;
};

struct WorkerPool {
  pthread_t threads[kMaxWorkers];
  int threadCount = 0;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  // Signalled when a job is queued, taken, or done, and when the pool
  // stops.
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  WorkerJob *head = nullptr;
  WorkerJob *tail = nullptr;
  int queued = 0;
  int capacity = 0;
  bool stopping = false;
  // The threads' numbers handed out so far.
  int numbered = 0;
};

// Starts up to threads threads (at most kMaxWorkers) with a queue of the
// capacity (at least 1). A pool of 0 threads, or one whose threads cannot
// be started, runs each job on the caller's thread as it is handed in.
// Returns the number of threads running.
int StartWorkerPool(WorkerPool *pool, int threads, int capacity);
// Queues the job, waiting while the queue is full; on a pool without
// threads, runs it at once.
void SubmitWorkerJob(WorkerPool *pool, WorkerJob *job);
// Waits until the job has run.
void WaitForWorkerJob(WorkerPool *pool, WorkerJob *job);
// Lets the queued jobs run out, then stops and joins every thread.
void StopWorkerPool(WorkerPool *pool);

// The number of workers a run uses: UPDATER_WORKERS when it holds a whole
// number from 1 to kMaxWorkers, else the cores the process may run on,
// at most 4.
int ConfiguredWorkerCount();
