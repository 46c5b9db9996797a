#pragma once
// The parking machinery under the runtime's synchronisation objects (locks,
// semaphores, channels). Asio offers none of these, so each object keeps a FIFO
// of parked coroutines behind a std::mutex that is held only for bookkeeping,
// never across a suspension. Included by those objects' headers; other code has
// no reason to use it directly.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/job.h"
#include "runtime/task.h"

namespace quorvane::runtime::detail {

// A parked coroutine. Resuming posts its continuation to the coroutine's own
// executor, so a resumer may be fired from any thread (a guard released on a
// pool thread, say) and the woken coroutine never runs inside the caller.
class Resumer {
 public:
  struct Impl {
    virtual ~Impl() = default;
    virtual void complete(bool aborted) = 0;
  };

  Resumer() = default;
  explicit Resumer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Resumer(Resumer&&) noexcept = default;
  Resumer& operator=(Resumer&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  // The coroutine goes on normally.
  void resume();
  // The coroutine goes on by throwing asio's operation_aborted error.
  void abort();

 private:
  std::unique_ptr<Impl> impl_;
};

// Fires every resumer in order. Call it after the owner's mutex is released.
void resume_all(std::vector<Resumer>& resumers);

// Base of a synchronisation object's shared state. Objects hold their state in
// a shared_ptr so that guards and cancellation callbacks stay valid whatever
// the order of destruction.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;
  virtual ~WaitCore() = default;

 protected:
  // Per-wait bookkeeping shared with the cancellation callback. Read and
  // written under mutex_ only.
  struct Ticket {
    bool queued = false;     // in waiters_
    bool granted = false;    // left waiters_ by being granted
    bool cancelled = false;  // a cancellation arrived before it was queued
  };

  struct Waiter {
    std::shared_ptr<Ticket> ticket;
    std::uintptr_t tag = 0;  // the owner's meaning: reader/writer, permit count, ...
    Resumer resumer;
  };

  // Parks the calling coroutine at the back of waiters_ unless `ready()`,
  // evaluated under mutex_ at the moment of parking, returns true; `ready`
  // takes what the caller waits for when it returns true. A parked waiter goes
  // on once the owner grants it (grant()). Cancellation of the awaiting
  // coroutine (a with_timeout deadline, say) removes it from the queue and
  // makes this throw operation_aborted; a waiter already granted is not
  // cancelled any more and goes on normally.
  Task<void> park(std::uintptr_t tag, FunctionRef<bool()> ready);

  // Under mutex_: takes the waiter at `it` out of the queue as granted and
  // returns its resumer, to be fired once mutex_ is released.
  Resumer grant(std::deque<Waiter>::iterator it);

  // Under mutex_, after a cancelled waiter left the queue: the owner grants
  // whoever can go now (the cancelled waiter may have blocked the head).
  virtual void after_cancel(std::vector<Resumer>& granted) { (void)granted; }

  mutable std::mutex mutex_;
  std::deque<Waiter> waiters_;

 private:
  void cancel(const std::shared_ptr<Ticket>& ticket);
};

}  // namespace quorvane::runtime::detail
