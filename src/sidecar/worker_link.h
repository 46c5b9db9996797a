#pragma once
// What a remote-control client needs to follow the one rclone worker across
// restarts: the loopback port it listens on (which can move when another
// program took the old one) and the generation of the running process
// (which changes at every start, so job ids of a dead worker can be told
// apart from those of its successor).

#include <atomic>
#include <cstdint>

namespace quorvane::sidecar {

class WorkerLink {
 public:
  explicit WorkerLink(std::uint16_t port) : port_(port) {}

  [[nodiscard]] std::uint16_t port() const { return port_.load(std::memory_order_acquire); }
  void set_port(std::uint16_t port) { port_.store(port, std::memory_order_release); }

  // 0 before the first start; every start takes the next number.
  [[nodiscard]] std::uint64_t generation() const {
    return generation_.load(std::memory_order_acquire);
  }
  std::uint64_t advance_generation() {
    return generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }

 private:
  std::atomic<std::uint16_t> port_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace quorvane::sidecar
