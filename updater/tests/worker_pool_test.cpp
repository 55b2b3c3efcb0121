// The worker pool: every job runs once, on as many threads as asked, with
// no more pending than the queue holds; a pool without threads runs each
// job as it is handed in; the worker count comes from UPDATER_WORKERS.
#include "base/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <vector>

namespace {

struct CountingJob : WorkerJob {
  std::atomic<int> *running;
  std::atomic<int> *mostRunning;
  std::atomic<int> *pending;
  int ran = 0;
  int worker = -1;
};

void Sleep(long nanoseconds) {
  struct timespec pause = {0, nanoseconds};
  nanosleep(&pause, nullptr);
}

void RunCounting(WorkerJob *job, int worker) {
  CountingJob *counting = static_cast<CountingJob *>(job);
  int now = ++*counting->running;
  int most = counting->mostRunning->load();
  while (now > most && !counting->mostRunning->compare_exchange_weak(most, now)) {
  }
  --*counting->pending;
  Sleep(200000);
  ++counting->ran;
  counting->worker = worker;
  --*counting->running;
}

TEST(WorkerPoolTest, EveryJobRunsOnceOnTheThreadsAskedForWithTheQueueBounded) {
  for (int threads : {0, 1, 2, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    WorkerPool pool;
    ASSERT_EQ(StartWorkerPool(&pool, threads, 3), threads);
    std::atomic<int> running{0}, mostRunning{0}, pending{0};
    std::vector<CountingJob> jobs(40);
    int mostPending = 0;
    for (CountingJob &job : jobs) {
      job.run = RunCounting;
      job.running = &running;
      job.mostRunning = &mostRunning;
      job.pending = &pending;
      ++pending;
      SubmitWorkerJob(&pool, &job);
      // Queued and not yet started: at most the queue's capacity, and the
      // jobs that threads have just taken may still be counted.
      mostPending = std::max(mostPending, pending.load());
    }
    for (CountingJob &job : jobs) {
      WaitForWorkerJob(&pool, &job);
      EXPECT_TRUE(job.done);
      EXPECT_EQ(job.ran, 1);
      EXPECT_GE(job.worker, 0);
      EXPECT_LT(job.worker, threads > 0 ? threads : 1);
    }
    StopWorkerPool(&pool);
    EXPECT_LE(mostPending, 3 + threads);
    EXPECT_LE(mostRunning.load(), threads > 0 ? threads : 1);
    if (threads == 0) {
      EXPECT_EQ(mostPending, 0) << "a pool without threads runs jobs at once";
    }
  }
}

// Two jobs that each wait for the other to have started finish only when
// two threads run them at once.
struct MeetingJob : WorkerJob {
  std::atomic<int> *arrived;
  bool met = false;
};

void RunMeeting(WorkerJob *job, int) {
  MeetingJob *meeting = static_cast<MeetingJob *>(job);
  ++*meeting->arrived;
  for (int i = 0; i < 60 * 1000 && meeting->arrived->load() < 2; ++i) Sleep(1000000);
  meeting->met = meeting->arrived->load() >= 2;
}

TEST(WorkerPoolTest, TwoThreadsRunTwoJobsAtOnce) {
  WorkerPool pool;
  ASSERT_EQ(StartWorkerPool(&pool, 2, 2), 2);
  std::atomic<int> arrived{0};
  MeetingJob a, b;
  for (MeetingJob *job : {&a, &b}) {
    job->run = RunMeeting;
    job->arrived = &arrived;
    SubmitWorkerJob(&pool, job);
  }
  WaitForWorkerJob(&pool, &b);
  WaitForWorkerJob(&pool, &a);
  StopWorkerPool(&pool);
  EXPECT_TRUE(a.met && b.met);
}

TEST(WorkerPoolTest, TheWorkerCountComesFromTheSettingWithinItsRange) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  long cores = CPU_COUNT(&allowed);
  int fallback = cores < 1 ? 1 : cores > 4 ? 4 : (int)cores;
  struct Case {
    const char *setting;
    int count;
  } cases[] = {{"1", 1},         {"3", 3},         {"16", 16},
               {"0", fallback},  {"17", fallback}, {"-2", fallback},
               {"2x", fallback}, {"", fallback},   {nullptr, fallback}};
  for (const Case &c : cases) {
    if (c.setting)
      setenv("UPDATER_WORKERS", c.setting, 1);
    else
      unsetenv("UPDATER_WORKERS");
    EXPECT_EQ(ConfiguredWorkerCount(), c.count) << (c.setting ? c.setting : "(unset)");
  }
  unsetenv("UPDATER_WORKERS");
}

}  // namespace
