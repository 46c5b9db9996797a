/*
 * Keeps the last-run times and intervals in two maps, each behind its own mutex, and counts worker
 * use in a shared atomic. No method holds both mutexes at once, so the maps cannot deadlock
 * against each other, but a reader may see one updated before the other. A WorkerUse co-owns the
 * counter, so it can still subtract its claim after the state object is gone.
 */
#include "watcher/scheduler_state.h"

#include <utility>

namespace quorvane::watcher {

WorkerUse::WorkerUse(std::shared_ptr<std::atomic<std::uint32_t>> counter)
    : counter_(std::move(counter)) {
  if (counter_) counter_->fetch_add(1);
}

// Moving empties the source, so its destructor subtracts nothing and the claim is still counted
// once.
WorkerUse::WorkerUse(WorkerUse&& other) noexcept : counter_(std::move(other.counter_)) {}

WorkerUse& WorkerUse::operator=(WorkerUse&& other) noexcept {
  if (this != &other) {
    // Gives up the claim already held; overwriting counter_ without this would leave the count too
    // high for good.
    release();
    counter_ = std::move(other.counter_);
  }
  return *this;
}

void WorkerUse::release() noexcept {
  if (counter_) {
    counter_->fetch_sub(1);
    // An empty counter_ makes a second release, or the destructor after it, a no-op.
    counter_.reset();
  }
}

SyncSchedulerState::SyncSchedulerState()
    : in_flight_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

void SyncSchedulerState::record_run(std::string_view pair_id, SchedulerTime at) {
  std::lock_guard lock(last_run_mutex_);
  last_run_.insert_or_assign(std::string(pair_id), at);
}

void SyncSchedulerState::forget_run(std::string_view pair_id) {
  std::lock_guard lock(last_run_mutex_);
  last_run_.erase(std::string(pair_id));
}

std::optional<SchedulerTime> SyncSchedulerState::last_run(std::string_view pair_id) const {
  std::lock_guard lock(last_run_mutex_);
  auto it = last_run_.find(std::string(pair_id));
  if (it == last_run_.end()) return std::nullopt;
  return it->second;
}

SyncSchedulerState::LastRuns SyncSchedulerState::last_runs() const {
  std::lock_guard lock(last_run_mutex_);
  return last_run_;
}

// Spares the copy that last_runs makes. `read` must not call another method that takes
// last_run_mutex_, since std::mutex is not recursive, and must not keep the reference after
// returning.
void SyncSchedulerState::with_last_runs(const std::function<void(const LastRuns&)>& read) const {
  std::lock_guard lock(last_run_mutex_);
  read(last_run_);
}

void SyncSchedulerState::set_interval(std::string_view pair_id, std::uint64_t secs) {
  std::lock_guard lock(intervals_mutex_);
  intervals_.insert_or_assign(std::string(pair_id), secs);
}

SyncSchedulerState::Intervals SyncSchedulerState::intervals() const {
  std::lock_guard lock(intervals_mutex_);
  return intervals_;
}

void SyncSchedulerState::retain_pairs(const std::unordered_set<std::string>& keep) {
  {
    std::lock_guard lock(last_run_mutex_);
    std::erase_if(last_run_, [&](const auto& entry) { return !keep.contains(entry.first); });
  }
  std::lock_guard lock(intervals_mutex_);
  std::erase_if(intervals_, [&](const auto& entry) { return !keep.contains(entry.first); });
}

WorkerUse SyncSchedulerState::use_worker() { return WorkerUse(in_flight_); }

std::uint32_t SyncSchedulerState::in_flight() const { return in_flight_->load(); }

}  // namespace quorvane::watcher
