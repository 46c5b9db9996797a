/*
 * Implements a counting semaphore on WaitCore's queue, with each waiter's request size stored as
 * its tag. A request is met at once or parked; returned permits and cancelled waits both run
 * grant_waiters(), which subtracts a request from the free count before its coroutine is woken. A
 * permit object carries its share and gives it back through release().
 */
#include "runtime/semaphore.h"

#include <algorithm>
#include <vector>

namespace quorvane::runtime {

struct SemaphorePermit::State final : detail::WaitCore {
  explicit State(std::size_t permits) : available(permits) {}

  // Under mutex_: a plain take, allowed only when nobody is queued (FIFO).
  bool try_take(std::size_t count) {
    if (!waiters_.empty() || available < count) return false;
    available -= count;
    return true;
  }

  // Under mutex_: hands permits to the queue's head for as long as it fits.
  void grant_waiters(std::vector<detail::Resumer>& granted) {
    // With 3 and 1 queued and 2 permits free, nothing is granted. If 2 more come back, 4 covers
    // both and leaves 0.
    while (!waiters_.empty() && waiters_.front().tag <= available) {
      available -= waiters_.front().tag;
      granted.push_back(grant(waiters_.begin()));
    }
  }

  void give_back(std::size_t count) {
    std::vector<detail::Resumer> granted;
    {
      std::lock_guard lock(mutex_);
      available += count;
      grant_waiters(granted);
    }
    detail::resume_all(granted);
  }

  // When a request for 5 is cancelled, a request for 1 behind it may fit the permits already free.
  void after_cancel(std::vector<detail::Resumer>& granted) override { grant_waiters(granted); }

  Task<void> wait_for(std::size_t count) {
    co_await park(count, [this, count] { return try_take(count); });
  }

  std::size_t available;
  using WaitCore::mutex_;
  using WaitCore::waiters_;
};

// The source's count is zeroed so that its destructor gives nothing back.
SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Permits held so far go back before the new ones are taken over.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

// Clearing both fields makes a repeated call, or the destructor after it, do nothing.
void SemaphorePermit::release() {
  if (state_ && count_ > 0) state_->give_back(count_);
  state_.reset();
  count_ = 0;
}

void SemaphorePermit::forget() {
  state_.reset();
  count_ = 0;
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<SemaphorePermit::State>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() = default;

Task<SemaphorePermit> AsyncSemaphore::acquire(std::size_t count) {
  // A request for zero is treated as one, so a permit obtained here reports held().
  count = std::max<std::size_t>(count, 1);
  // A local reference: the wait must not read members of a semaphore that its
  // owner might destroy meanwhile.
  auto state = state_;
  co_await state->wait_for(count);
  co_return SemaphorePermit(std::move(state), count);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  std::lock_guard lock(state_->mutex_);
  if (!state_->try_take(count)) return std::nullopt;
  return SemaphorePermit(state_, count);
}

// Shares the return path, so added permits can wake queued waiters immediately.
void AsyncSemaphore::add_permits(std::size_t count) { state_->give_back(count); }

// May be above zero while coroutines wait, when the head of the queue asks for more.
std::size_t AsyncSemaphore::available_permits() const {
  std::lock_guard lock(state_->mutex_);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex_);
  return state_->waiters_.size();
}

}  // namespace quorvane::runtime
