#pragma once
// AsyncRwLock: a read-write lock for coroutines. Any number of readers or one
// writer. Waiters are served strictly in arrival order: a reader that arrives
// while a writer waits queues behind that writer, so a stream of readers can
// never starve writers; a released writer wakes every reader queued up to the
// next writer at once. Guards may be released from any thread.
//
// AsyncRwLocked<T> pairs the lock with the value it protects.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/task.h"
#include "runtime/wait_core.h"

namespace quorvane::runtime {

class AsyncRwLock {
  struct State;

 public:
  // Shared access; released on destruction or unlock().
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }
    [[nodiscard]] bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // Exclusive access; released on destruction or unlock().
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }
    [[nodiscard]] bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  // Both waits are cancellable: a cancelled wait throws operation_aborted,
  // leaves the queue and takes nothing.
  Task<ReadGuard> read();
  Task<WriteGuard> write();

  // Succeed only when the lock could be taken at once without overtaking a
  // queued waiter.
  [[nodiscard]] std::optional<ReadGuard> try_read();
  [[nodiscard]] std::optional<WriteGuard> try_write();

  // Snapshot for diagnostics and tests.
  struct Stats {
    std::size_t readers = 0;  // readers holding the lock
    bool writer = false;      // a writer holds the lock
    std::size_t waiting = 0;  // parked readers and writers
  };
  [[nodiscard]] Stats stats() const;

 private:
  std::shared_ptr<State> state_;
};

// A value behind an AsyncRwLock. The references keep the lock held while they
// live; the wrapper must outlive them. Share the wrapper itself by shared_ptr.
template <class T>
class AsyncRwLocked {
 public:
  class ReadRef {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    const T& get() const { return *value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class AsyncRwLocked;
    ReadRef(AsyncRwLock::ReadGuard g, const T* v) : guard_(std::move(g)), value_(v) {}
    AsyncRwLock::ReadGuard guard_;
    const T* value_;
  };

  class WriteRef {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    T& get() const { return *value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class AsyncRwLocked;
    WriteRef(AsyncRwLock::WriteGuard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncRwLock::WriteGuard guard_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncRwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncRwLocked(const AsyncRwLocked&) = delete;
  AsyncRwLocked& operator=(const AsyncRwLocked&) = delete;

  Task<ReadRef> read() { co_return ReadRef(co_await lock_.read(), &value_); }
  Task<WriteRef> write() { co_return WriteRef(co_await lock_.write(), &value_); }

  std::optional<ReadRef> try_read() {
    auto g = lock_.try_read();
    if (!g) return std::nullopt;
    return ReadRef(std::move(*g), &value_);
  }
  std::optional<WriteRef> try_write() {
    auto g = lock_.try_write();
    if (!g) return std::nullopt;
    return WriteRef(std::move(*g), &value_);
  }

  AsyncRwLock& lock() { return lock_; }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace quorvane::runtime
