/*
 * Implements the read-write lock on top of WaitCore: a reader count and a writer flag say who
 * holds it, the inherited queue says who waits. A caller either passes try_take() or parks;
 * releases and cancelled waits run grant_waiters(), which records the new holders before they are
 * woken. Guards share ownership of the state, so they may outlive the lock object.
 */
#include "runtime/rw_lock.h"

#include <vector>

namespace quorvane::runtime {
namespace {
constexpr std::uintptr_t kReader = 0;
constexpr std::uintptr_t kWriter = 1;
}  // namespace

struct AsyncRwLock::State final : detail::WaitCore {
  // Under mutex_. A new arrival may take the lock only when nobody is queued:
  // that keeps the order strict and lets a waiting writer hold back new readers.
  bool try_take(std::uintptr_t kind) {
    if (!waiters_.empty() || writer) return false;
    if (kind == kWriter) {
      if (readers > 0) return false;
      writer = true;
    } else {
      ++readers;
    }
    return true;
  }

  // Under mutex_: serves the head of the queue: one writer, or the run of
  // readers up to the next writer.
  void grant_waiters(std::vector<detail::Resumer>& granted) {
    // With R R W R queued on a free lock, two readers are granted, then W stops the loop because
    // readers is 2; the last R stays behind it.
    while (!waiters_.empty() && !writer) {
      if (waiters_.front().tag == kWriter) {
        if (readers > 0) return;
        writer = true;
        granted.push_back(grant(waiters_.begin()));
        return;
      }
      ++readers;
      granted.push_back(grant(waiters_.begin()));
    }
  }

  // A cancelled writer at the head may have been all that held back the readers behind it.
  void after_cancel(std::vector<detail::Resumer>& granted) override { grant_waiters(granted); }

  void release(bool was_writer) {
    std::vector<detail::Resumer> granted;
    {
      std::lock_guard lock(mutex_);
      if (was_writer) {
        writer = false;
      } else {
        --readers;
      }
      grant_waiters(granted);
    }
    // The granted waiters already count as holders, so no newcomer can slip in between the unlock
    // and the wake-up.
    detail::resume_all(granted);
  }

  Task<void> take(std::uintptr_t kind) {
    // park() calls this under mutex_, possibly twice, and stops at the first true, so the lock is
    // taken once at most.
    co_await park(kind, [this, kind] { return try_take(kind); });
  }

  std::size_t readers = 0;
  bool writer = false;
  using WaitCore::mutex_;
  using WaitCore::waiters_;
};

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  // Moving state_ out empties the guard first, so a second unlock() or the destructor releases
  // nothing.
  if (auto s = std::move(state_)) s->release(false);
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (auto s = std::move(state_)) s->release(true);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}
AsyncRwLock::~AsyncRwLock() = default;

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  // The coroutine keeps its own reference, since the lock object may be destroyed during the wait.
  auto state = state_;
  co_await state->take(kReader);
  co_return ReadGuard(std::move(state));
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto state = state_;
  co_await state->take(kWriter);
  co_return WriteGuard(std::move(state));
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex_);
  if (!state_->try_take(kReader)) return std::nullopt;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex_);
  if (!state_->try_take(kWriter)) return std::nullopt;
  return WriteGuard(state_);
}

AsyncRwLock::Stats AsyncRwLock::stats() const {
  std::lock_guard lock(state_->mutex_);
  return Stats{state_->readers, state_->writer, state_->waiters_.size()};
}

}  // namespace quorvane::runtime
