#pragma once
// Helpers for tests that drive coroutines on the global runtime. Every wait is
// guarded by a generous deadline so that a lost wake-up fails the test instead
// of hanging it; no test asserts on how long anything takes.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/semaphore.h"

namespace quorvane::runtime::test {

inline constexpr Duration kHangGuard = std::chrono::seconds(60);

// Runs a test body on the runtime from the test's thread; false when it hung.
inline bool run(Task<void> body) { return block_on(with_timeout(std::move(body), kHangGuard)); }

// Yields the worker once: other ready tasks get to run.
inline Task<void> yield() { co_await sleep_for(Duration::zero()); }

// Polls `condition` on the runtime until it holds; false when it never does.
inline bool eventually(std::function<bool()> condition) {
  return run([](std::function<bool()> cond) -> Task<void> {
    while (!cond()) co_await sleep_for(std::chrono::milliseconds(1));
  }(std::move(condition)));
}

// Threads meeting at one point: each waits until `count` have arrived. A
// thread that waits past the hang guard gives up and returns false.
class Rendezvous {
 public:
  explicit Rendezvous(std::size_t count) : count_(count) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ >= count_) cv_.notify_all();
    return cv_.wait_for(lock, kHangGuard, [this] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_;
  std::size_t arrived_ = 0;
};

// What the tasks did, in the order they did it; safe to add to from any
// thread.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  [[nodiscard]] std::vector<std::string> get() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A set of spawned tasks the test waits for.
class TaskSet {
 public:
  void spawn(Task<void> task) {
    ++count_;
    runtime::spawn(wrap(std::move(task), done_));
  }
  // Waits until every task spawned so far has ended; false when one hung.
  // Each ended task leaves one permit behind, so waiting again later simply
  // asks for the larger total.
  bool wait() {
    if (count_ == 0) return true;
    return block_on(with_timeout(done_.acquire(count_), kHangGuard)).has_value();
  }

 private:
  static Task<void> wrap(Task<void> task, AsyncSemaphore& done) {
    try {
      co_await std::move(task);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "task failed: " << e.what();
    }
    done.add_permits(1);
  }

  AsyncSemaphore done_{0};
  std::size_t count_ = 0;
};

}  // namespace quorvane::runtime::test
