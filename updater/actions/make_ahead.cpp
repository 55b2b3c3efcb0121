#include "actions/make_ahead.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "actions/action.h"
#include "actions/path_set.h"
#include "actions/run_context.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "base/worker_pool.h"
#include "fileops/working_dir.h"

void AheadFileName(int32_t number, char (&name)[32]) {
  snprintf(name, sizeof(name), "%d.new", (int)number);
}

void AheadFilePath(int32_t number, char (&path)[32]) {
  snprintf(path, sizeof(path), "updating/%d.new", (int)number);
}

// Forgets every plan: the actions make their files in place.
static void ForgetPlans(ActionList *list) {
  for (Action *action = list->first; action; action = action->next) action->ahead.number = -1;
}

void PlanFilesAhead(ActionList *list) {
  PathSet targets;
  int32_t number = 0;
  for (Action *action = list->first; action; action = action->next) {
    const char *target = action->AheadTarget();
    if (target && NotePath(&targets, target) == 0 && !targets.incomplete)
      action->ahead.number = number++;
  }
  // Without memory to tell the paths apart, every file is made in place.
  if (targets.incomplete) ForgetPlans(list);
}

// The state that the workers of one making share.
struct AheadRun {
  RunContext *context;
  ExtractionBuffers buffers[kMaxWorkers];
  // Set once a making has failed: the later ones are not run, since the
  // run stops at that action or earlier.
  std::atomic<bool> failed{false};
  // The weight of all planned files, and of what is made so far.
  int64_t totalWeight = 0;
  std::atomic<int64_t> doneWeight{0};
  // The part of the progress bar the making moves through.
  float bandStart = 0.0f;
  float bandWidth = 0.0f;
};

struct AheadJob {
  WorkerJob job;  // first: the pool hands this back
  AheadRun *run = nullptr;
  Action *action = nullptr;
  int64_t counted = 0;  // of the action's weight, what progress has seen so far
  // A large item, decoded on the run's own thread with its blocks on this
  // pool; null for the others, which are jobs of the workers.
  WorkerPool *blockPool = nullptr;
};

// Raises the progress to the share of the weight made so far; never
// lowers it, whichever worker comes first.
static void AddProgress(AheadRun *run, int64_t weight) {
  int64_t done = run->doneWeight.fetch_add(weight) + weight;
  if (run->totalWeight <= 0) return;
  float percent =
      (float)((double)done / (double)run->totalWeight) * run->bandWidth + run->bandStart;
  std::atomic<float> &shown = run->context->progress.percent;
  float now = shown.load(std::memory_order_relaxed);
  while (percent > now && !shown.compare_exchange_weak(now, percent, std::memory_order_relaxed)) {
  }
}

static void NoteConsumed(void *context, int32_t count) {
  AheadJob *job = static_cast<AheadJob *>(context);
  int64_t left = job->action->ahead.weight - job->counted;
  int64_t step = count < left ? count : left;
  if (step <= 0) return;
  job->counted += step;
  AddProgress(job->run, step);
}

static void RunAheadJob(WorkerJob *workerJob, int worker) {
  AheadJob *job = reinterpret_cast<AheadJob *>(workerJob);
  AheadRun *run = job->run;
  Action *action = job->action;
  if (!run->failed.load()) {
    AheadWork work;
    work.workingDir = run->context->aheadDir;
    AheadFileName(action->ahead.number, work.name);
    snprintf(work.logName, sizeof(work.logName), "%s (made ahead as updating/%s)",
             action->AheadTarget(), work.name);
    ExtractionBuffers buffers = run->buffers[worker];
    buffers.blockPool = job->blockPool;
    // The files are synced together once all are made.
    buffers.startWriteback = true;
    buffers.consumed = NoteConsumed;
    buffers.consumedContext = job;
    work.buffers = &buffers;
    // The making's lines belong where the action executes.
    RunLog::CaptureThisThread(&action->ahead.log);
    action->ahead.result = action->MakeAhead(&work);
    RunLog::CaptureThisThread(nullptr);
    action->ahead.made = true;
    if (action->ahead.result != RESULT_OK) run->failed.store(true);
  }
  NoteConsumed(job, INT32_MAX);
}

// The weight of an action's making in the progress bar: the stored bytes
// it reads from the archive, at least 1.
static int64_t AheadWeight(RunContext *context, Action *action) {
  int32_t stored = context->archive.StoredLength(action->AheadTarget());
  return stored > 0 ? stored : 1;
}

// The buffers of each worker: the first takes the reader's own, which
// nothing else uses while the files are made; the others get smaller ones
// of their own, so that an extra worker costs little more than its
// decompressor's state.
constexpr int kWorkerBufferSize = 65536;

static bool AllocateBuffers(AheadRun *run, int count) {
  run->buffers[0] = run->context->archive.OwnBuffers();
  for (int i = 1; i < count; ++i) {
    ExtractionBuffers &buffers = run->buffers[i];
    buffers.input = (char *)malloc(kWorkerBufferSize);
    buffers.output = (char *)malloc(kWorkerBufferSize);
    buffers.inputSize = buffers.outputSize = kWorkerBufferSize;
    if (!buffers.input || !buffers.output) return false;
  }
  return true;
}

static void FreeBuffers(AheadRun *run) {
  for (int i = 1; i < kMaxWorkers; ++i) {
    free(run->buffers[i].input);
    free(run->buffers[i].output);
    run->buffers[i].input = run->buffers[i].output = nullptr;
  }
}

// Whether the planned action's item is decoded on a block pool, on the
// run's own thread, rather than as a job of one worker.
static bool IsBlockJob(const Action *action, int workers) {
  return workers > 0 && action->ahead.weight >= kBlockParallelItemSize;
}

// Fills the job slot for the action.
static void SetUpJob(AheadJob *job, AheadRun *run, Action *action) {
  *job = AheadJob();
  job->job.run = RunAheadJob;
  job->run = run;
  job->action = action;
}

// The most jobs handed to the workers at once: those queued and those
// running. Each has a slot of its own, used again once its job is done.
constexpr int kJobSlotsPerWorker = 3;

int MakeFilesAhead(ActionList *list, RunContext *context) {
  int32_t planned = 0, totalCost = 0, plannedCost = 0;
  for (Action *action = list->first; action; action = action->next) {
    totalCost += action->progressCost;
    if (action->ahead.number < 0) continue;
    ++planned;
    plannedCost += action->progressCost;
  }
  if (planned == 0) return RESULT_OK;

  int rv;
  AheadRun *run = new (std::nothrow) AheadRun;
  if (!run) {
    ForgetPlans(list);
    return RESULT_OK;
  }
  run->context = context;
  context->aheadDir = open_working_dir(context->applyToDir, RESULT_WRITE_FAILED, &rv);
  if (context->aheadDir < 0) {
    delete run;
    return rv;
  }
  // One worker runs on the run's own thread, in list order.
  int workers = context->workerCount > 1 ? context->workerCount : 0;
  const int slotCount = workers > 0 ? kJobSlotsPerWorker * workers : 1;
  AheadJob *slots = new (std::nothrow) AheadJob[slotCount];
  if (!slots || !AllocateBuffers(run, workers > 0 ? workers : 1)) {
    // Without memory for the making, the files are made in place.
    delete[] slots;
    FreeBuffers(run);
    EndFilesAhead(context);
    delete run;
    ForgetPlans(list);
    return RESULT_OK;
  }
  run->bandStart = 20.0f;
  run->bandWidth = totalCost > 0 ? (float)plannedCost / (float)totalCost * 75.0f : 0.0f;
  int32_t others = 0;
  for (Action *action = list->first; action; action = action->next) {
    if (action->ahead.number < 0) continue;
    action->ahead.weight = AheadWeight(context, action);
    run->totalWeight += action->ahead.weight;
    others += !IsBlockJob(action, workers);
  }

  // First the large items, one after the other, each decoded block by
  // block on every worker; then the others, each on a worker of its own.
  // One pool at a time: memory stays at one decoder state per worker.
  if (workers > 0) {
    WorkerPool blockPool;
    StartWorkerPool(&blockPool, workers, 2 * workers);
    for (Action *action = list->first; action; action = action->next) {
      if (action->ahead.number < 0 || !IsBlockJob(action, workers)) continue;
      AheadJob job;
      SetUpJob(&job, run, action);
      job.blockPool = &blockPool;
      RunAheadJob(&job.job, 0);
    }
    StopWorkerPool(&blockPool);
  }
  WorkerPool pool;
  StartWorkerPool(&pool, workers < others ? workers : others, 2 * workers);
  int32_t handed = 0;
  for (Action *action = list->first; action; action = action->next) {
    if (action->ahead.number < 0 || IsBlockJob(action, workers)) continue;
    AheadJob *slot = &slots[handed % slotCount];
    if (handed >= slotCount) WaitForWorkerJob(&pool, &slot->job);
    SetUpJob(slot, run, action);
    SubmitWorkerJob(&pool, &slot->job);
    ++handed;
  }
  for (int32_t i = handed > slotCount ? handed - slotCount : 0; i < handed; ++i)
    WaitForWorkerJob(&pool, &slots[i % slotCount].job);
  StopWorkerPool(&pool);

  // Every made file reaches the disk before one of them is moved into
  // the installation.
  rv = RESULT_OK;
  if (syncfs(context->aheadDir) != 0) {
    RunLog::Instance().Write(
        "MakeFilesAhead: failed to sync the files made ahead: %s/updating, "
        "err: %d",
        context->applyToDir, errno);
    rv = RESULT_WRITE_FAILED;
  }
  delete[] slots;
  FreeBuffers(run);
  delete run;
  return rv;
}

void EndFilesAhead(RunContext *context) {
  if (context->aheadDir >= 0) close(context->aheadDir);
  context->aheadDir = -1;
}

int MoveAheadFileIntoPlace(const Action *action, const char *path) {
  char name[32];
  AheadFileName(action->ahead.number, name);
  int workingDir = action->context->aheadDir;
  int moved = renameat2(workingDir, name, AT_FDCWD, path, RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS))
    moved = renameat(workingDir, name, AT_FDCWD, path);
  if (moved == 0) return RESULT_OK;
  RunLog::Instance().Write("ExtractItem: failed to create the file: %s, err: %d", path, errno);
  return RESULT_WRITE_FAILED;
}

void DiscardAheadFile(Action *action) {
  if (action->ahead.number < 0) return;
  char name[32];
  AheadFileName(action->ahead.number, name);
  if (action->context->aheadDir >= 0) (void)unlinkat(action->context->aheadDir, name, 0);
  action->ahead.number = -1;
  action->ahead.made = false;
}
