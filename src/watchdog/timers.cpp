/*
 * Holds the watchdog's last-run instants and health period, handing out copies under a separate
 * mutex for each value. Two getters called in a row are therefore not one consistent snapshot: an
 * update may fall between them.
 */
#include "watchdog/timers.h"

namespace quorvane::watchdog {

// run_loop adds the health period to last_health_check_, so starting from the creation time puts
// the first health check one full period later.
WatchdogTimers::WatchdogTimers() {
  const auto now = Clock::now();
  last_health_check_ = now;
  last_memory_check_ = now;
  last_log_maintenance_ = now;
}

WatchdogTimers::Clock::time_point WatchdogTimers::last_health_check() const {
  std::lock_guard lock(health_mutex_);
  return last_health_check_;
}

WatchdogTimers::Clock::time_point WatchdogTimers::last_memory_check() const {
  std::lock_guard lock(memory_mutex_);
  return last_memory_check_;
}

WatchdogTimers::Clock::time_point WatchdogTimers::last_log_maintenance() const {
  std::lock_guard lock(log_mutex_);
  return last_log_maintenance_;
}

std::uint64_t WatchdogTimers::health_interval_secs() const {
  std::lock_guard lock(interval_mutex_);
  return health_interval_secs_;
}

void WatchdogTimers::set_last_health_check(Clock::time_point at) {
  std::lock_guard lock(health_mutex_);
  last_health_check_ = at;
}

void WatchdogTimers::set_last_memory_check(Clock::time_point at) {
  std::lock_guard lock(memory_mutex_);
  last_memory_check_ = at;
}

void WatchdogTimers::set_last_log_maintenance(Clock::time_point at) {
  std::lock_guard lock(log_mutex_);
  last_log_maintenance_ = at;
}

// Stores the value unchecked; run_loop passes one that read_health_interval has already brought
// into range.
void WatchdogTimers::set_health_interval_secs(std::uint64_t secs) {
  std::lock_guard lock(interval_mutex_);
  health_interval_secs_ = secs;
}

}  // namespace quorvane::watchdog
