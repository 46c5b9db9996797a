#pragma once
// What a remote-control client needs to follow the one rclone worker across
// restarts: the loopback port it listens on (which can move when another
// program took the old one), the generation of the running process (which
// changes at every start, so job ids of a dead worker can be told apart from
// those of its successor) and the credentials of that process.
//
// A worker the manager runs gets new credentials at every start, and while
// it is stopped the link holds none: whatever listens on the port then is
// not our worker, and it must never be sent a password.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::sidecar {

struct RcCredentials {
  std::string user;
  std::string pass;
  bool operator==(const RcCredentials&) const = default;
};

class WorkerLink {
 public:
  // A worker that is not running yet: no request goes out until open().
  explicit WorkerLink(std::uint16_t port) : port_(port) {}
  // A worker run by someone else (the application's, for the terminal
  // client): reachable with these credentials from the start.
  WorkerLink(std::uint16_t port, RcCredentials credentials)
      : port_(port), credentials_(std::move(credentials)) {}

  [[nodiscard]] std::uint16_t port() const { return port_.load(std::memory_order_acquire); }
  void set_port(std::uint16_t port) { port_.store(port, std::memory_order_release); }

  // 0 before the first start; every start takes the next number.
  [[nodiscard]] std::uint64_t generation() const {
    return generation_.load(std::memory_order_acquire);
  }
  std::uint64_t advance_generation() {
    return generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }

  // The credentials of the running worker; nothing while it is stopped.
  [[nodiscard]] std::optional<RcCredentials> credentials() const {
    std::lock_guard lock(mutex_);
    return credentials_;
  }
  void open(RcCredentials credentials) {
    std::lock_guard lock(mutex_);
    credentials_ = std::move(credentials);
    gone_generation_.reset();
  }
  void close() {
    std::lock_guard lock(mutex_);
    credentials_.reset();
  }

  // The worker of `generation` answered a request: from now on a refused
  // connection means it died, not that it is still coming up.
  void mark_answered(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    answered_generation_ = generation;
  }
  // Nothing listened on the port of the worker of `generation` after it had
  // answered: it is dead. Only a new start (open) takes that back, so callers
  // stop at once instead of waiting out their retries against a dead port.
  void mark_gone(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation == generation_.load(std::memory_order_acquire) &&
        answered_generation_ == generation) {
      gone_generation_ = generation;
    }
  }
  // Stopped, or found dead.
  [[nodiscard]] bool gone() const {
    std::lock_guard lock(mutex_);
    return !credentials_ || gone_generation_ == generation_.load(std::memory_order_acquire);
  }
  // Running, answered since its start, and not found dead since: what an
  // operation needs before it is worth trying again.
  [[nodiscard]] bool answering() const {
    std::lock_guard lock(mutex_);
    const std::uint64_t current = generation_.load(std::memory_order_acquire);
    return credentials_ && answered_generation_ == current && gone_generation_ != current;
  }

 private:
  std::atomic<std::uint16_t> port_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mutex_;
  std::optional<RcCredentials> credentials_;
  std::optional<std::uint64_t> answered_generation_;
  std::optional<std::uint64_t> gone_generation_;
};

}  // namespace quorvane::sidecar
