// The second debounce stage: one armed debounce per pair, re-armed by every
// accepted change, whose task starts the automatic run once the pair has
// been quiet for the debounce seconds.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"
#include "watcher/watcher_state.h"

namespace quorvane::watcher::detail {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::watcher";

// Identifies each arming across the whole process.
std::atomic<std::uint64_t> g_generation{0};

// Takes the pair's entry when it is still this arming's. False when a newer
// arming owns the pair.
bool claim(PendingTable& pending, const std::string& pair_id, std::uint64_t generation) {
  std::lock_guard lock(pending.mutex);
  auto it = pending.entries.find(pair_id);
  if (it == pending.entries.end()) return true;
  if (it->second.generation != generation) return false;
  pending.entries.erase(it);
  return true;
}

// A pair that was unwatched, deactivated or deleted while its debounce ran
// must not be synced by it.
runtime::Task<bool> still_followed(std::shared_ptr<WatcherState> state, std::string pair_id) {
  bool watched = false;
  for (const auto& [path, id] : state->watched_snapshot()) watched = watched || id == pair_id;
  if (!watched) {
    QV_INFO(kTarget, "Watcher debounce for pair {} ended without sync: the pair is not watched",
            pair_id);
    co_return false;
  }
  auto pair = co_await runtime::run_blocking([&] { return state->db->get_sync_pair(pair_id); });
  if (!pair) {
    // The run reads the pair again and reports its own failure.
    co_return true;
  }
  if (!pair->has_value()) {
    QV_INFO(kTarget, "Watcher debounce for pair {} ended without sync: the pair was deleted",
            pair_id);
    co_return false;
  }
  if (!(*pair)->is_active) {
    QV_INFO(kTarget, "Watcher debounce for pair {} ended without sync: the pair is paused",
            pair_id);
    co_return false;
  }
  co_return true;
}

runtime::Task<void> debounce_task(std::shared_ptr<WatcherState> state, std::string pair_id,
                                  std::optional<std::string> changed_path,
                                  std::chrono::seconds delay, runtime::Receiver<bool> cancel,
                                  std::uint64_t generation) {
  // A newer arming sends true; anything else (the time is up, the sender is
  // gone) ends the wait.
  const auto signal = co_await runtime::with_timeout(cancel.recv(), delay);
  if (signal && *signal && **signal) co_return;
  if (state->closed.load()) co_return;
  if (!claim(state->pending, pair_id, generation)) co_return;
  if (!co_await still_followed(state, pair_id)) co_return;
  RunPairFn run = state->run_pair_hook();
  if (!run) {
    QV_WARN(kTarget, "No automatic run is set up; the changes of pair {} wait for the scheduler",
            pair_id);
    co_return;
  }
  co_await run(std::move(pair_id), std::move(changed_path));
}

void perf_mark(std::string_view label, std::string_view detail) {
  if (telemetry::is_debug_log_enabled()) QV_INFO("perf", "{}: {}", label, detail);
}

}  // namespace

std::int64_t clamp_debounce_secs(std::int64_t secs) {
  return std::clamp<std::int64_t>(secs, 0, kMaxDebounceSecs);
}

void schedule_debounce(const std::shared_ptr<WatcherState>& state, const std::string& pair_id,
                       std::optional<std::string> changed_path) {
  auto [sender, receiver] = runtime::make_channel<bool>(1);
  std::optional<std::string> merged;
  std::int64_t delay = 0;
  std::uint64_t generation = 0;
  runtime::Sender<bool> superseded;
  {
    std::lock_guard lock(state->pending.mutex);
    auto it = state->pending.entries.find(pair_id);
    if (it != state->pending.entries.end()) {
      it->second.cancel.try_send(true);
      if (it->second.changed_path && changed_path && *it->second.changed_path == *changed_path) {
        merged = it->second.changed_path;
      }
      // Dropped only after the lock is released.
      superseded = std::move(it->second.cancel);
    } else {
      merged = std::move(changed_path);
    }
    delay = state->debounce_secs.load();
    const SteadyTime deadline = SteadyClock::now() + std::chrono::seconds(delay);
    generation = g_generation.fetch_add(1);
    perf_mark("watcher.schedule_debounce", fmt::format("pair_id={}, delay_sec={}", pair_id, delay));
    state->pending.entries.insert_or_assign(
        pair_id, PendingDebounce{merged, deadline, generation, std::move(sender)});
  }
  runtime::spawn(debounce_task(state, pair_id, std::move(merged), std::chrono::seconds(delay),
                               std::move(receiver), generation),
                 "watcher-debounce");
}

}  // namespace quorvane::watcher::detail
