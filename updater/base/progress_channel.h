// The two values through which the worker tells the progress window how
// far the run is and when to go away. Each has one writer (the worker) and
// is read and written whole without a lock, so the window can poll them
// from its timer while the worker runs.
#pragma once

#include <atomic>
#include <cstdint>

struct ProgressChannel {
  // Percent done, 0 to 100.
  std::atomic<float> percent{0.0f};
  // 1 once the run has ended.
  std::atomic<int32_t> quitRequested{0};
};

static_assert(sizeof(float) == 4, "the progress percent is one 32-bit word");
static_assert(std::atomic<float>::is_always_lock_free, "the progress percent must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "the quit request must be lock-free");

inline void SetProgressPercent(ProgressChannel *channel, float percent) {
  channel->percent.store(percent, std::memory_order_relaxed);
}

inline float ReadProgressPercent(const ProgressChannel *channel) {
  return channel->percent.load(std::memory_order_relaxed);
}

// Asks the window to go away; called once, when the run has ended.
inline void QuitProgressUI(ProgressChannel *channel) {
  channel->quitRequested.store(1, std::memory_order_relaxed);
}

inline bool QuitRequested(const ProgressChannel *channel) {
  return channel->quitRequested.load(std::memory_order_relaxed) != 0;
}
