/*
 * Takes a snapshot of how many seconds remain until each background job and turns it into JSON.
 * Watchdog checks and pair runs are measured by seconds_left against one shared `now`, while the
 * watcher delivers its debounces already counted down. The scheduler's lock is held while the
 * pairs are read, and the watcher is asked inside it, which fixes the order of the two locks.
 */
#include "commands/countdowns.h"

#include <nlohmann/json.hpp>

#include "commands/preferences.h"
#include "db/db_pool.h"

namespace quorvane::commands {
namespace {

using Json = nlohmann::ordered_json;

Json to_object(const std::map<std::string, std::uint64_t>& counts) {
  // Starting from an explicit object makes an empty map come out as {} rather than null.
  Json j = Json::object();
  for (const auto& [id, secs] : counts) j[id] = secs;
  return j;
}

}  // namespace

Json to_json(const PerformanceCountdowns& c) {
  Json j = Json::object();
  j["watchdogHealthNextSec"] = c.watchdog_health_next_sec;
  j["watchdogMemoryNextSec"] = c.watchdog_memory_next_sec;
  j["watchdogLogNextSec"] = c.watchdog_log_next_sec;
  j["activeSyncsNextSec"] = to_object(c.active_syncs_next_sec);
  j["watcherDebouncesNextSec"] = to_object(c.watcher_debounces_next_sec);
  return j;
}

std::uint64_t seconds_left(std::int64_t period_secs, SteadyTime last, SteadyTime now) {
  // The cast drops fractions of a second, so the time left is rounded up: with a period of 300 and
  // 12.9 seconds gone, elapsed is 12 and the result 288.
  const std::int64_t elapsed =
      now > last ? std::chrono::duration_cast<std::chrono::seconds>(now - last).count() : 0;
  // A period read from the preferences may be negative; it simply counts as due.
  if (period_secs <= elapsed) return 0;
  // The difference is at least 1 here, so the conversion to unsigned cannot wrap.
  return static_cast<std::uint64_t>(period_secs - elapsed);
}

PerformanceCountdowns performance_get_countdowns(const WatchdogTimesSource& watchdog,
                                                 const SchedulerRunsSource& scheduler,
                                                 const DebounceSource& watcher,
                                                 const db::DbPool& db, SteadyTime now,
                                                 const CountdownPeriods& periods) {
  namespace prefs = preferences;
  PerformanceCountdowns out;

  const std::int64_t health_interval = prefs::read(db, prefs::kWatchdogHealthIntervalSecs);
  out.watchdog_health_next_sec = seconds_left(health_interval, watchdog.last_health_check(), now);
  out.watchdog_memory_next_sec =
      seconds_left(periods.memory_check.count(), watchdog.last_memory_check(), now);
  // The log maintenance does its work only while the debug log is on.
  out.watchdog_log_next_sec =
      prefs::read(db, prefs::kDebugLogEnabled)
          ? static_cast<std::int64_t>(
                seconds_left(periods.log_maintenance.count(), watchdog.last_log_maintenance(), now))
          : -1;

  // Read before the scheduler's lock is taken, and once for all the pairs that use it.
  const std::int64_t global_interval = prefs::read_scheduler_interval_secs(db);
  scheduler.with_last_runs([&](const LastRunTable& last_runs) {
    if (auto pairs = db.list_sync_pairs()) {
      for (const auto& pair : *pairs) {
        if (!pair.is_active) continue;
        // An interval of zero or less means the pair follows the global one. With 0 on the pair,
        // 900 globally and 100 seconds since its last run, the pair shows 800.
        const std::int64_t interval =
            pair.sync_interval_seconds > 0 ? pair.sync_interval_seconds : global_interval;
        const auto last = last_runs.find(pair.id);
        // A pair that never ran periodically is due at once.
        out.active_syncs_next_sec[pair.id] =
            last == last_runs.end() ? 0 : seconds_left(interval, last->second, now);
      }
    }
    // This stands outside the check on the pair list, so the debounces are filled in even when the
    // pairs cannot be read.
    out.watcher_debounces_next_sec = watcher.debounce_countdowns();
  });
  return out;
}

}  // namespace quorvane::commands
