#pragma once
// The watchdog task: started once at the end of start-up and never stopped.
// After a first delay it runs the health check on its (preference-driven)
// period, the memory check and the log upkeep on fixed periods, and re-reads
// the health period whenever the preferences change.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "runtime/task.h"
#include "watchdog/monitor_config.h"
#include "watchdog/timers.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::watchdog {

inline constexpr std::chrono::seconds kFirstJobDelay{15};
inline constexpr std::chrono::seconds kMemoryCheckPeriod{300};
inline constexpr std::chrono::seconds kLogMaintenancePeriod{600};
// How soon a memory restart that had to wait for a running batch is tried again.
inline constexpr std::chrono::seconds kDeferredRestartRetry{30};
// The health period is kept within these bounds: 0 would spin, and a huge or
// negative value would switch the check off for good.
inline constexpr std::uint64_t kMinHealthIntervalSecs = 10;
inline constexpr std::uint64_t kMaxHealthIntervalSecs = 24 * 60 * 60;

inline constexpr std::string_view kHealthIntervalKey = "watchdogHealthIntervalSecs";
inline constexpr std::string_view kDebugLogEnabledKey = "debugLogEnabled";
inline constexpr std::string_view kSettingsChangedEvent = "settings:changed";

struct WatchdogOptions {
  std::chrono::milliseconds first_delay = kFirstJobDelay;
  std::chrono::milliseconds memory_period = kMemoryCheckPeriod;
  std::chrono::milliseconds log_period = kLogMaintenancePeriod;
  std::chrono::milliseconds deferred_restart_retry = kDeferredRestartRetry;
  std::uint64_t min_health_interval_secs = kMinHealthIntervalSecs;
  std::uint64_t max_health_interval_secs = kMaxHealthIntervalSecs;
};

// Registers `notify` for every "settings:changed" event and gives back the
// function that unregisters it. Notify may be called on any thread.
using SettingsSubscribe = std::function<std::function<void()>(std::function<void()> notify)>;

// The health period in seconds: the preference as a whole number, 300 when it
// is absent, unreadable or not a number, kept within the options' bounds.
[[nodiscard]] std::uint64_t read_health_interval(const db::DbPool& db,
                                                 const WatchdogOptions& options = {});

// Runs for ever (a cancelled wait ends it, which only tests do).
runtime::Task<void> run_loop(MonitorConfig config, std::shared_ptr<WatchdogTimers> timers,
                             SettingsSubscribe subscribe, WatchdogOptions options = {});

}  // namespace quorvane::watchdog
