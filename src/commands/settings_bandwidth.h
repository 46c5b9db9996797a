#pragma once
// Hands the stored transfer limits to the running worker after a limit key
// was written. A slider writes a limit at every step of a drag; each write
// asks for an application, but at most one runs at a time and the requests
// that arrive meanwhile fold into one more run after it. Every run reads
// both stored limits when it starts, so the last run always applies the
// latest stored values.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::commands {

class BandwidthLimitApplier : public std::enable_shared_from_this<BandwidthLimitApplier> {
 public:
  // Reads both stored limits and tells the worker; logs its own outcome and
  // never fails.
  using Apply = std::function<void()>;
  // Runs a job in the background without waiting for it.
  using Spawn = std::function<void(std::function<void()> job)>;

  // Jobs go to the runtime's blocking pool, since the worker call blocks.
  [[nodiscard]] static Spawn blocking_pool_spawn();

  [[nodiscard]] static std::shared_ptr<BandwidthLimitApplier> create(
      Apply apply, Spawn spawn = blocking_pool_spawn());
  // The applier of the running worker: sidecar::manager::apply_bandwidth_limit
  // over the store's settings and the remote-control client.
  [[nodiscard]] static std::shared_ptr<BandwidthLimitApplier> for_worker(
      std::shared_ptr<const db::DbPool> db, std::shared_ptr<const sidecar::RcClient> rc,
      Spawn spawn = blocking_pool_spawn());

  BandwidthLimitApplier(const BandwidthLimitApplier&) = delete;
  BandwidthLimitApplier& operator=(const BandwidthLimitApplier&) = delete;

  // Starts a run in the background, or, while one runs, makes sure one more
  // run follows it. Returns at once.
  void request();

  // Waits until no run is going or queued; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const;
  // How many runs have finished since creation.
  [[nodiscard]] std::uint64_t runs() const;

 private:
  BandwidthLimitApplier(Apply apply, Spawn spawn);
  void drain();

  Apply apply_;
  Spawn spawn_;
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  bool running_ = false;
  bool again_ = false;
  std::uint64_t runs_ = 0;
};

}  // namespace quorvane::commands
