#pragma once
// The periodic scheduler's arithmetic: the global and effective intervals,
// the idle threshold of the worker, and when a pair is due. Pure functions
// over whole "scheduler seconds"; a scheduler second is one real second in
// production and shorter in tests (SchedulerTiming::second), so that the
// loop runs through the same sums at any speed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "watcher/scheduler_state.h"

namespace quorvane::db {
class DbPool;
struct SyncPair;
}  // namespace quorvane::db

namespace quorvane::watcher::scheduler {

// The global interval when no preference gives one.
inline constexpr std::uint64_t kDefaultGlobalIntervalSecs = 300;
// Before the first cycle: start-up settles first. Not cut short by wakes.
inline constexpr std::chrono::milliseconds kStartDelay{10'000};
// After a wake: lets a burst of events arrive before the pairs are re-listed.
inline constexpr std::chrono::milliseconds kWakeSettle{500};
// The longest wait between cycles.
inline constexpr std::uint64_t kMaxCycleWaitSecs = 60;
// The wait while there is no active pair (or the list cannot be read).
inline constexpr std::uint64_t kNoPairsWaitSecs = 300;
// How soon a due pair that is syncing right now is looked at again.
inline constexpr std::uint64_t kBusyPairWaitSecs = 30;
// The worker is stopped after the global interval less this margin without a
// periodic run, held within [kIdleFloorSecs, kIdleCeilingSecs].
inline constexpr std::uint64_t kIdleMarginSecs = 5;
inline constexpr std::uint64_t kIdleFloorSecs = 15;
inline constexpr std::uint64_t kIdleCeilingSecs = 90;
// A pair that has run rests at least this long before its next cycle wait.
inline constexpr std::uint64_t kMinRemainingSecs = 1;

// The loop's timings. The defaults are the production ones.
struct SchedulerTiming {
  // The length of one scheduler second: every interval, wait and elapsed
  // time of the arithmetic below counts in these.
  std::chrono::milliseconds second{1000};
  std::chrono::milliseconds start_delay = kStartDelay;
  std::chrono::milliseconds wake_settle = kWakeSettle;
};

// Whole scheduler seconds in `d`, fractions dropped; 0 for a negative span.
[[nodiscard]] std::uint64_t whole_seconds(SchedulerClock::duration d,
                                          std::chrono::milliseconds second);
// `secs` scheduler seconds as a real duration.
[[nodiscard]] SchedulerClock::duration to_duration(std::uint64_t secs,
                                                   std::chrono::milliseconds second);

// remoteCheckIntervalMs / 1000 when it is at least 1000, else
// syncIntervalSeconds when above 0, else 300.
[[nodiscard]] std::uint64_t global_interval_secs(std::optional<std::int64_t> remote_check_ms,
                                                 std::optional<std::int64_t> sync_interval_secs);
// The same read from the store; an unreadable value counts as missing.
[[nodiscard]] std::uint64_t global_interval_secs(const db::DbPool& db);

// min(max(global - 5, 15), 90), where global - 5 counts as 0 below 5.
[[nodiscard]] std::uint64_t idle_threshold_secs(std::uint64_t global_interval);

// The pair's own interval when at least 1, else the global one.
[[nodiscard]] std::uint64_t effective_interval_secs(std::int64_t pair_interval,
                                                    std::uint64_t global_interval);

struct DueCheck {
  bool due = false;
  // For a pair that is not due: scheduler seconds until it is (at least 1).
  std::uint64_t wait_secs = 0;

  bool operator==(const DueCheck&) const = default;
};

// A pair without a last run is due; otherwise it is due once the whole
// seconds since that run reach its interval.
[[nodiscard]] DueCheck due_check(std::optional<SchedulerTime> last_run, std::uint64_t interval,
                                 SchedulerTime now, std::chrono::milliseconds second);

// The idle stop is considered once a run was started `idle_secs` ago and
// that reaches the threshold, with no work using the worker.
[[nodiscard]] bool idle_stop_due(std::optional<std::uint64_t> idle_secs, std::uint64_t threshold,
                                 std::uint32_t in_flight);

// The name of a pair in notifications: its folder's name (the pair id when
// the path has none), and "{} ({})" with the account's name when the
// account can be read and has one.
[[nodiscard]] std::string pair_label(const db::SyncPair& pair, const db::DbPool& db);
// The same for a pair known only by id; the pair id when it cannot be read.
[[nodiscard]] std::string pair_label(std::string_view pair_id, const db::DbPool& db);

}  // namespace quorvane::watcher::scheduler
