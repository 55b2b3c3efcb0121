#include "actions/finish_on_workers.h"

#include <new>

#include "actions/action.h"
#include "actions/path_set.h"
#include "actions/run_context.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "base/worker_pool.h"

// The finishes one job makes: a deletion alone is too small a piece of
// work to hand to a thread.
constexpr int kFinishBatch = 64;

// A batch of finishes handed to a worker, its lines kept for the log.
struct FinishJob {
  WorkerJob job;  // first: the pool hands this back
  Action *actions[kFinishBatch];
  int count = 0;
  RunLogCapture log;
};

static void RunFinishJob(WorkerJob *workerJob, int) {
  FinishJob *job = reinterpret_cast<FinishJob *>(workerJob);
  RunLog::CaptureThisThread(&job->log);
  for (int i = 0; i < job->count; ++i) job->actions[i]->FinishAlone();
  RunLog::CaptureThisThread(nullptr);
}

// The most batches handed out at once, per thread.
constexpr int kFinishSlotsPerThread = 4;

// A deletion waits on the device far longer than it keeps a core busy:
// the file system frees the file's blocks, and may discard them, before
// it returns. So the deletions run on several threads per worker, up to a
// fixed number; where deleting keeps the cores busy instead, the extra
// threads only wait their turn.
constexpr int kDeletionThreadsPerWorker = 4;
constexpr int kMostDeletionThreads = 8;

// The finishes handed out and not yet written to the log, oldest first:
// [collected, handed) of the ring of slots.
struct FinishRing {
  WorkerPool pool;
  FinishJob *slots = nullptr;
  int64_t size = 0;
  int64_t handed = 0;
  int64_t collected = 0;
  ActionList *list = nullptr;
  int32_t finished = 0;  // actions finished, for the progress
};

static void NoteFinished(FinishRing *ring, int count) {
  ActionList *list = ring->list;
  ring->finished += count;
  SetProgressPercent(&list->context->progress, BandValue(ring->finished, list->count, 5.0f, 95.0f));
}

// Waits for the oldest finish handed out and writes its lines.
static void CollectOldest(FinishRing *ring) {
  FinishJob *job = &ring->slots[ring->collected % ring->size];
  WaitForWorkerJob(&ring->pool, &job->job);
  RunLog::Instance().WriteCaptured(job->log);
  FreeRunLogCapture(&job->log);
  ++ring->collected;
  NoteFinished(ring, job->count);
}

// The batch being filled, after the batches handed out: a slot of its
// own, handed out once full or when an action must wait for it.
static FinishJob *OpenBatch(FinishRing *ring) {
  if (ring->handed - ring->collected == ring->size) CollectOldest(ring);
  // The slot is free: never used, or its batch written to the log.
  FinishJob *job = &ring->slots[ring->handed % ring->size];
  *job = FinishJob();
  job->job.run = RunFinishJob;
  return job;
}

static void HandOut(FinishRing *ring, FinishJob *job) {
  SubmitWorkerJob(&ring->pool, &job->job);
  ++ring->handed;
}

bool FinishOnWorkers(ActionList *list) {
  // A backup that two actions share is deleted by the last to finish, in
  // order: such actions finish on the run's thread.
  PathSet backups;
  for (Action *action = list->first; action; action = action->next) {
    const char *target = action->BackupTarget();
    if (target) NotePath(&backups, target);
  }
  if (backups.incomplete) return false;

  FinishRing ring;
  ring.list = list;
  int threads = list->context->workerCount * kDeletionThreadsPerWorker;
  if (threads > kMostDeletionThreads) threads = kMostDeletionThreads;
  ring.size = (int64_t)kFinishSlotsPerThread * threads;
  ring.slots = new (std::nothrow) FinishJob[ring.size];
  if (!ring.slots) return false;
  StartWorkerPool(&ring.pool, threads, (int)ring.size);

  FinishJob *batch = nullptr;
  for (Action *action = list->first; action; action = action->next) {
    const char *target = action->BackupTarget();
    if (action->FinishesAlone() && target && PathCount(&backups, target) == 1) {
      if (!batch) batch = OpenBatch(&ring);
      action->WriteFinishLine();
      batch->actions[batch->count++] = action;
      if (batch->count == kFinishBatch) {
        HandOut(&ring, batch);
        batch = nullptr;
      }
      continue;
    }
    // Whatever finishes here may depend on the deletions before it (a
    // folder removed once emptied of its files' backups).
    if (batch) {
      HandOut(&ring, batch);
      batch = nullptr;
    }
    while (ring.collected < ring.handed) CollectOldest(&ring);
    action->Finish(RESULT_OK);
    NoteFinished(&ring, 1);
  }
  if (batch) HandOut(&ring, batch);
  while (ring.collected < ring.handed) CollectOldest(&ring);
  StopWorkerPool(&ring.pool);
  delete[] ring.slots;
  return true;
}
