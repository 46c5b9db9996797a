#pragma once
// How long until each background activity runs next, in whole seconds: the
// watchdog's three checks, the scheduler's next run of each active pair and
// each pair's pending folder-watcher debounce. Read-only: the watchdog, the
// scheduler and the watcher own the instants; they expose them through the
// small read interfaces below, which their own state types implement.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

namespace quorvane::db {
class DbPool;
}

namespace quorvane::commands {

using SteadyTime = std::chrono::steady_clock::time_point;

// The watchdog's periods besides the health check, whose period is the
// watchdogHealthIntervalSecs preference.
inline constexpr std::chrono::seconds kWatchdogMemoryCheckPeriod{300};
inline constexpr std::chrono::seconds kWatchdogLogMaintenancePeriod{600};

// What the countdowns read of the watchdog's timers. Each instant is read
// under its own lock, one at a time; all start at the timers' creation.
class WatchdogTimesSource {
 public:
  virtual ~WatchdogTimesSource() = default;
  [[nodiscard]] virtual SteadyTime last_health_check() const = 0;
  [[nodiscard]] virtual SteadyTime last_memory_check() const = 0;
  [[nodiscard]] virtual SteadyTime last_log_maintenance() const = 0;
};

// Pair id -> instant of the pair's last successful periodic run.
using LastRunTable = std::unordered_map<std::string, SteadyTime>;

// What the countdowns read of the scheduler's state.
class SchedulerRunsSource {
 public:
  virtual ~SchedulerRunsSource() = default;
  // Calls `read` while holding the scheduler's lock on the table. The
  // countdowns take the watcher's lock inside it, never the other way round.
  virtual void with_last_runs(const std::function<void(const LastRunTable&)>& read) const = 0;
};

// What the countdowns read of the folder watcher.
class DebounceSource {
 public:
  virtual ~DebounceSource() = default;
  // Pair id -> whole seconds left, for each pending debounce still ahead.
  [[nodiscard]] virtual std::map<std::string, std::uint64_t> debounce_countdowns() const = 0;
};

struct PerformanceCountdowns {
  std::uint64_t watchdog_health_next_sec = 0;
  std::uint64_t watchdog_memory_next_sec = 0;
  // -1 while the debug log is off.
  std::int64_t watchdog_log_next_sec = -1;
  std::map<std::string, std::uint64_t> active_syncs_next_sec;
  std::map<std::string, std::uint64_t> watcher_debounces_next_sec;

  bool operator==(const PerformanceCountdowns&) const = default;
};

// {"watchdogHealthNextSec", "watchdogMemoryNextSec", "watchdogLogNextSec",
//  "activeSyncsNextSec", "watcherDebouncesNextSec"}
[[nodiscard]] nlohmann::ordered_json to_json(const PerformanceCountdowns& countdowns);

struct CountdownPeriods {
  std::chrono::seconds memory_check = kWatchdogMemoryCheckPeriod;
  std::chrono::seconds log_maintenance = kWatchdogLogMaintenancePeriod;
};

// period - whole seconds elapsed since `last`, never below 0; an instant
// after `now` counts as nothing elapsed.
[[nodiscard]] std::uint64_t seconds_left(std::int64_t period_secs, SteadyTime last, SteadyTime now);

// Never fails: each preference that cannot be read takes its default and a
// pair list that cannot be read leaves the per-pair table empty.
[[nodiscard]] PerformanceCountdowns performance_get_countdowns(
    const WatchdogTimesSource& watchdog, const SchedulerRunsSource& scheduler,
    const DebounceSource& watcher, const db::DbPool& db,
    SteadyTime now = std::chrono::steady_clock::now(), const CountdownPeriods& periods = {});

}  // namespace quorvane::commands
