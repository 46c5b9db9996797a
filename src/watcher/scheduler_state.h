#pragma once
// SyncSchedulerState: the periodic scheduler's shared record, registered as
// managed state (key "scheduler"). It holds when each pair last finished a
// periodic run, each pair's effective interval as of the scheduler's latest
// cycle, and how many pieces of work are using the rclone worker right now.
//
// The count holds off the scheduler's idle stop of the worker. Automatic runs
// count themselves, and so must every other user of the worker in this
// process (a scan, a batch started from the page): take a WorkerUse before
// making sure the worker runs, and keep it until the work is done.
//
//   auto use = scheduler_state->use_worker();
//   ... is_running / start, preview, execute ...
//   // the count drops when `use` goes away

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quorvane::watcher {

using SchedulerClock = std::chrono::steady_clock;
using SchedulerTime = SchedulerClock::time_point;

// One piece of work using the rclone worker; the idle stop waits while any
// exists. Move-only; the count drops when it is destroyed or released.
class WorkerUse {
 public:
  WorkerUse() = default;
  explicit WorkerUse(std::shared_ptr<std::atomic<std::uint32_t>> counter);
  WorkerUse(WorkerUse&& other) noexcept;
  WorkerUse& operator=(WorkerUse&& other) noexcept;
  WorkerUse(const WorkerUse&) = delete;
  WorkerUse& operator=(const WorkerUse&) = delete;
  ~WorkerUse() { release(); }

  [[nodiscard]] bool held() const { return counter_ != nullptr; }
  void release() noexcept;

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> counter_;
};

class SyncSchedulerState {
 public:
  // Pair id -> instant of its last finished periodic run.
  using LastRuns = std::unordered_map<std::string, SchedulerTime>;
  // Pair id -> effective interval in whole seconds.
  using Intervals = std::unordered_map<std::string, std::uint64_t>;

  SyncSchedulerState();
  SyncSchedulerState(const SyncSchedulerState&) = delete;
  SyncSchedulerState& operator=(const SyncSchedulerState&) = delete;

  // ---- last_run ----
  // The pair rests for its interval from `at`.
  void record_run(std::string_view pair_id, SchedulerTime at = SchedulerClock::now());
  void forget_run(std::string_view pair_id);
  [[nodiscard]] std::optional<SchedulerTime> last_run(std::string_view pair_id) const;
  [[nodiscard]] LastRuns last_runs() const;
  // Calls `read` while holding the table's lock.
  void with_last_runs(const std::function<void(const LastRuns&)>& read) const;

  // ---- intervals ----
  void set_interval(std::string_view pair_id, std::uint64_t secs);
  [[nodiscard]] Intervals intervals() const;

  // Drops every record of the pairs not in `keep` (both maps).
  void retain_pairs(const std::unordered_set<std::string>& keep);

  // ---- work using the worker ----
  [[nodiscard]] WorkerUse use_worker();
  [[nodiscard]] std::uint32_t in_flight() const;

 private:
  mutable std::mutex last_run_mutex_;
  LastRuns last_run_;
  mutable std::mutex intervals_mutex_;
  Intervals intervals_;
  std::shared_ptr<std::atomic<std::uint32_t>> in_flight_;
};

}  // namespace quorvane::watcher
