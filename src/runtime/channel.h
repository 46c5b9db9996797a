#pragma once
// Channels between tasks: any number of senders and receivers, bounded or
// unbounded, FIFO.
//
// Closing: the channel closes when close() is called on either side or when
// the last Sender is destroyed. After that every send fails, and receivers
// still get the items already buffered, then std::nullopt. When the last
// Receiver is destroyed the buffered items are dropped and sends fail.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "runtime/wait_core.h"

namespace quorvane::runtime {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class TrySend { kSent, kFull, kClosed };

namespace detail {

template <class T>
struct ChannelState final : WaitCore {
  static constexpr std::uintptr_t kRecv = 0;
  static constexpr std::uintptr_t kSend = 1;

  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  // Under mutex_: wakes the first parked waiter of this kind.
  void wake_one(std::uintptr_t kind, std::vector<Resumer>& out) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->tag == kind) {
        out.push_back(grant(it));
        return;
      }
    }
  }
  void wake_all(std::vector<Resumer>& out) {
    while (!waiters_.empty()) out.push_back(grant(waiters_.begin()));
  }

  // A woken waiter re-checks the state itself; nothing to hand over here.
  void after_cancel(std::vector<Resumer>&) override {}

  void close() {
    std::vector<Resumer> woken;
    {
      std::lock_guard lock(mutex_);
      closed = true;
      wake_all(woken);
    }
    resume_all(woken);
  }

  void drop_receiver() {
    std::vector<Resumer> woken;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      if (--receivers > 0) return;
      closed = true;
      dropped.swap(items);
      wake_all(woken);
    }
    resume_all(woken);
  }

  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --senders == 0;
    }
    if (last) close();
  }

  // Under mutex_.
  bool accepts() const { return !closed; }

  // Under mutex_: buffers the item and wakes one receiver.
  void push(T&& value, std::vector<Resumer>& woken) {
    items.push_back(std::move(value));
    wake_one(kRecv, woken);
  }

  using WaitCore::mutex_;
  using WaitCore::park;

  std::deque<T> items;
  const std::size_t capacity;
  bool closed = false;
  std::size_t senders = 1;
  std::size_t receivers = 1;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex_);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Waits for room in a bounded channel. False when the channel is closed
  // (the value is then dropped). Cancellable while it waits for room.
  Task<bool> send(T value) {
    auto state = state_;
    if (!state) co_return false;
    for (;;) {
      co_await state->park(State::kSend,
                           [&] { return state->closed || state->items.size() < state->capacity; });
      std::vector<detail::Resumer> woken;
      bool sent = false;
      {
        std::lock_guard lock(state->mutex_);
        if (state->closed) co_return false;
        if (state->items.size() < state->capacity) {
          state->push(std::move(value), woken);
          sent = true;
        }
      }
      detail::resume_all(woken);
      if (sent) co_return true;
    }
  }

  // Sends without waiting. On kFull and kClosed the value is dropped.
  TrySend try_send(T value) {
    if (!state_) return TrySend::kClosed;
    std::vector<detail::Resumer> woken;
    {
      std::lock_guard lock(state_->mutex_);
      if (state_->closed) return TrySend::kClosed;
      if (state_->items.size() >= state_->capacity) return TrySend::kFull;
      state_->push(std::move(value), woken);
    }
    detail::resume_all(woken);
    return TrySend::kSent;
  }

  void close() {
    if (state_) state_->close();
  }
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex_);
    return state_->closed;
  }

 private:
  using State = detail::ChannelState<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex_);
      ++state_->receivers;
    }
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next item; std::nullopt once the channel is closed and drained.
  // Cancellable while it waits; a cancelled receive takes no item.
  Task<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      co_await state->park(State::kRecv, [&] { return state->closed || !state->items.empty(); });
      std::optional<T> item;
      std::vector<detail::Resumer> woken;
      bool closed = false;
      {
        std::lock_guard lock(state->mutex_);
        if (!state->items.empty()) {
          item.emplace(std::move(state->items.front()));
          state->items.pop_front();
          state->wake_one(State::kSend, woken);
        } else {
          closed = state->closed;
        }
      }
      detail::resume_all(woken);
      if (item || closed) co_return item;
      // Another receiver took the item we were woken for: wait again.
    }
  }

  // The next buffered item, without waiting.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::optional<T> item;
    std::vector<detail::Resumer> woken;
    {
      std::lock_guard lock(state_->mutex_);
      if (state_->items.empty()) return std::nullopt;
      item.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      state_->wake_one(State::kSend, woken);
    }
    detail::resume_all(woken);
    return item;
  }

  // Stops the senders; what is buffered can still be received.
  void close() {
    if (state_) state_->close();
  }
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex_);
    return state_->closed;
  }
  [[nodiscard]] std::size_t buffered() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex_);
    return state_->items.size();
  }

 private:
  using State = detail::ChannelState<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A new channel holding at most `capacity` items (kUnbounded: no limit; 0 is
// taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = kUnbounded) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvane::runtime
