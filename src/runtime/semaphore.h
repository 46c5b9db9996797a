#pragma once
// AsyncSemaphore: counting semaphore for coroutines. Waiters are served in
// arrival order; a waiter asking for more permits than are free holds back
// those behind it, so a large request is never starved by small ones.

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/task.h"
#include "runtime/wait_core.h"

namespace quorvane::runtime {

class AsyncSemaphore;

// Permits held; given back when the permit is destroyed or released, from any
// thread. Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] bool held() const { return count_ > 0; }
  // Gives the permits back now.
  void release();
  // Keeps the permits out of the semaphore for good (it shrinks by count()).
  void forget();

 private:
  friend class AsyncSemaphore;
  struct State;
  SemaphorePermit(std::shared_ptr<State> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}

  std::shared_ptr<State> state_;
  std::size_t count_ = 0;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore();

  // Waits for `count` permits (at least 1). Cancellable: a cancelled wait
  // throws operation_aborted and takes nothing. Asking for more permits than
  // the semaphore will ever have waits forever.
  Task<SemaphorePermit> acquire(std::size_t count = 1);

  // Takes `count` permits when they are free and nobody is queued before us.
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire(std::size_t count = 1);

  // Adds permits for good (e.g. a raised transfer limit).
  void add_permits(std::size_t count);

  [[nodiscard]] std::size_t available_permits() const;
  // Coroutines parked in acquire(); for diagnostics and tests.
  [[nodiscard]] std::size_t waiting() const;

 private:
  std::shared_ptr<SemaphorePermit::State> state_;
};

}  // namespace quorvane::runtime
