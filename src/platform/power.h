#pragma once
// Whether the machine runs on battery, read from the kernel's power-supply
// class and cached for half a minute (the transfer tuning asks on every
// preview and batch).
//
// On battery means: at least one mains supply exists and none of them is
// online. A machine with no mains supply at all (only batteries, USB
// supplies or nothing) and any failure to read count as not on battery.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvane::platform::power {

inline constexpr std::string_view kPowerSupplyRoot = "/sys/class/power_supply";
// How long one reading is reused.
inline constexpr std::chrono::seconds kPowerCacheTtl{30};

// One uncached reading of a power-supply folder: each entry's "type" and, for
// "Mains" entries, "online" (both trimmed; an unreadable file reads as empty).
[[nodiscard]] bool read_on_battery(const std::filesystem::path& root);

using SteadyClock = std::chrono::steady_clock;
using ClockFn = std::function<SteadyClock::time_point()>;

struct PowerProbeOptions {
  std::filesystem::path root{kPowerSupplyRoot};
  std::chrono::seconds cache_ttl = kPowerCacheTtl;
  ClockFn clock;  // steady_clock::now when empty
};

// The cached reading; concurrent callers wait for one reading.
class PowerProbe {
 public:
  explicit PowerProbe(PowerProbeOptions options = {});

  // A reading younger than the cache time (in whole seconds) is reused.
  [[nodiscard]] bool is_on_battery();

 private:
  PowerProbeOptions options_;
  std::mutex mutex_;
  std::optional<SteadyClock::time_point> last_check_;
  bool last_answer_ = false;
};

// The process-wide probe over /sys/class/power_supply.
[[nodiscard]] bool is_on_battery();

}  // namespace quorvane::platform::power
