#pragma once
// When the watchdog last ran each of its jobs, and its current health-check
// period. Shared between the watchdog task and the background-task countdowns
// the page reads; every field has its own lock, held only for one read or
// write.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace quorvane::watchdog {

// The health period when the preference is absent or not a number.
inline constexpr std::uint64_t kDefaultHealthIntervalSecs = 300;

class WatchdogTimers {
 public:
  using Clock = std::chrono::steady_clock;

  // Every instant is the creation time; the health period is the default.
  WatchdogTimers();
  WatchdogTimers(const WatchdogTimers&) = delete;
  WatchdogTimers& operator=(const WatchdogTimers&) = delete;

  [[nodiscard]] Clock::time_point last_health_check() const;
  [[nodiscard]] Clock::time_point last_memory_check() const;
  [[nodiscard]] Clock::time_point last_log_maintenance() const;
  [[nodiscard]] std::uint64_t health_interval_secs() const;

  void set_last_health_check(Clock::time_point at);
  void set_last_memory_check(Clock::time_point at);
  void set_last_log_maintenance(Clock::time_point at);
  void set_health_interval_secs(std::uint64_t secs);

 private:
  mutable std::mutex health_mutex_;
  Clock::time_point last_health_check_;
  mutable std::mutex memory_mutex_;
  Clock::time_point last_memory_check_;
  mutable std::mutex log_mutex_;
  Clock::time_point last_log_maintenance_;
  mutable std::mutex interval_mutex_;
  std::uint64_t health_interval_secs_ = kDefaultHealthIntervalSecs;
};

}  // namespace quorvane::watchdog
