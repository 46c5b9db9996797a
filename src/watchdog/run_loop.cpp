/*
 * A single coroutine runs the watchdog's jobs one at a time, so two of them never overlap. Each
 * pass of the loop takes the earliest of three deadlines and either waits for it or runs the one
 * job it belongs to, then starts over. The health deadline is worked out afresh from the shared
 * timers, while the memory and log deadlines are locals moved on by next_tick. A settings change
 * arrives as a message that cuts the wait short.
 */
#include "watchdog/run_loop.h"

#include <algorithm>
#include <optional>

#include "db/db_pool.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "telemetry/log.h"
#include "watchdog/monitor.h"

namespace quorvane::watchdog {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::watchdog::monitor";

using Clock = WatchdogTimers::Clock;
struct SettingsChanged {};

// Unregisters the settings listener however the task ends.
class Subscription {
 public:
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() {
    // run_loop passes an empty function when it has no subscriber, and calling an empty
    // std::function throws.
    if (cancel_) cancel_();
  }

 private:
  std::function<void()> cancel_;
};

// A failed read and an absent setting both count as off, as does any text other than exactly
// "true".
bool debug_log_maintenance_on(const db::DbPool& db) {
  auto value = db.get_setting(kDebugLogEnabledKey);
  return value && value->has_value() && **value == "true";
}

// The next tick of a periodic job after one ran at `due`: ticks missed while
// the task was busy are skipped rather than run back to back.
Clock::time_point next_tick(Clock::time_point due, Clock::duration period, Clock::time_point now) {
  // With a period of 300 s and a tick due at 0, finishing at 20 gives 300, which keeps the rhythm;
  // finishing at 310 gives 610, since 300 has passed.
  const auto next = due + period;
  return next > now ? next : now + period;
}

}  // namespace

std::uint64_t read_health_interval(const db::DbPool& db, const WatchdogOptions& options) {
  auto value = db.get_setting_i64(kHealthIntervalKey);
  if (!value || !value->has_value()) return kDefaultHealthIntervalSecs;
  const std::int64_t secs = **value;
  const auto lo = static_cast<std::int64_t>(options.min_health_interval_secs);
  const auto hi = static_cast<std::int64_t>(options.max_health_interval_secs);
  // std::clamp needs lo <= hi, so custom options must keep their bounds in order. With the
  // defaults, 0 becomes 10 and 100000 becomes 86400.
  const std::int64_t kept = std::clamp(secs, lo, hi);
  if (kept != secs) {
    QV_WARN(kTarget, "{} = {} is outside {}..{} s; using {} s", kHealthIntervalKey, secs, lo, hi,
            kept);
  }
  return static_cast<std::uint64_t>(kept);
}

// The parameters are taken by value so that they live in the coroutine frame across every
// suspension.
runtime::Task<void> run_loop(MonitorConfig config, std::shared_ptr<WatchdogTimers> timers,
                             SettingsSubscribe subscribe, WatchdogOptions options) {
  co_await runtime::sleep_for(options.first_delay);

  auto [sender, receiver] = runtime::make_channel<SettingsChanged>();
  // Subscribing comes before the first read of the period, so a change made in between still
  // leaves a message to act on.
  Subscription subscription(
      subscribe ? subscribe([sender]() mutable { (void)sender.try_send(SettingsChanged{}); })
                : std::function<void()>{});

  std::uint64_t health_secs = read_health_interval(*config.db, options);
  timers->set_health_interval_secs(health_secs);

  // Both periodic jobs are due at once, then every period.
  Clock::time_point next_memory = Clock::now();
  Clock::time_point next_log = next_memory;

  for (;;) {
    const Clock::time_point now = Clock::now();
    // Computed on every pass, so a shortened period applies at once: going from 300 to 60 s when
    // the last check was 100 s ago makes the check due immediately.
    const Clock::time_point next_health =
        timers->last_health_check() + std::chrono::seconds(health_secs);
    const Clock::time_point due = std::min({next_health, next_memory, next_log});

    if (due > now) {
      auto message = co_await runtime::with_timeout(receiver.recv(), due - now);
      // The outer value is missing when the time is up, the inner one when the channel has closed.
      if (message && *message) {
        health_secs = read_health_interval(*config.db, options);
        timers->set_health_interval_secs(health_secs);
      }
      continue;
    }

    // On a tie memory goes first, then the log, then health; the others are still due on the next
    // pass.
    if (due == next_memory) {
      const auto outcome = co_await monitor::check_memory(config);
      const auto done = Clock::now();
      timers->set_last_memory_check(done);
      next_memory = next_tick(next_memory, options.memory_period, done);
      if (outcome == monitor::MemoryOutcome::Deferred) {
        // A run due at 300 and deferred at 301 comes back at 331 instead of 600.
        next_memory = std::min(next_memory, done + options.deferred_restart_retry);
      }
    } else if (due == next_log) {
      // logs.db is kept bounded whatever the debug-log flag says; only
      // debug.log, which grows only while the flag is on, follows it.
      monitor::rotate_logs(*config.db, debug_log_maintenance_on(*config.db));
      const auto done = Clock::now();
      timers->set_last_log_maintenance(done);
      next_log = next_tick(next_log, options.log_period, done);
    } else {
      (void)co_await monitor::check_health(config);
      timers->set_last_health_check(Clock::now());
    }
  }
}

}  // namespace quorvane::watchdog
