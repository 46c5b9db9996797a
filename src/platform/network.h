#pragma once
// The metered-network gate of automatic syncs.
//
// NetworkManager's "Metered" property is read with `busctl` and cached for a
// minute. While the user asked for it (`pauseOnMeteredConnection`) and the
// connection is metered, automatic syncs (watcher and scheduler) wait;
// manual syncs never do. Every failure ends in "undetermined", which the
// gate treats as not metered.
//
// `busctl` runs with a time-out: the cache mutex is held while it runs, so a
// stalled system bus would otherwise block every automatic run for good.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform::network {

enum class MeteredState { Undetermined, Metered, NotMetered };

[[nodiscard]] std::string_view to_string(MeteredState state);

inline constexpr std::string_view kPauseOnMeteredKey = "pauseOnMeteredConnection";
// How long one answer of the network manager is reused.
inline constexpr std::chrono::seconds kMeteredCacheTtl{60};
// How long `busctl` may take before it is killed and the answer is undetermined.
inline constexpr std::chrono::milliseconds kBusctlTimeout{5000};

// The command line of the check; the program is looked up on PATH.
[[nodiscard]] const std::vector<std::string>& busctl_metered_argv();

// NetworkManager's NMMetered values: 1 and 3 (guessed) metered, 2 and 4
// (guessed) not metered, anything else undetermined.
[[nodiscard]] MeteredState metered_from_value(std::uint32_t value);

// Reads `busctl get-property` output: "u " then a decimal unsigned 32-bit
// number (a leading "+" allowed), white space around both trimmed; anything
// else is undetermined.
[[nodiscard]] MeteredState parse_busctl_metered(std::string_view output);

using SteadyClock = std::chrono::steady_clock;
using ClockFn = std::function<SteadyClock::time_point()>;

struct MeteredProbeOptions {
  std::chrono::milliseconds timeout = kBusctlTimeout;
  std::chrono::seconds cache_ttl = kMeteredCacheTtl;
  ClockFn clock;  // steady_clock::now when empty
};

// The cached check. Concurrent callers wait for one check instead of
// starting several.
class MeteredProbe {
 public:
  explicit MeteredProbe(MeteredProbeOptions options = {});

  // An answer younger than the cache time (in whole seconds) is reused,
  // undetermined ones included.
  [[nodiscard]] MeteredState is_metered();

 private:
  MeteredState run_check() const;

  MeteredProbeOptions options_;
  std::mutex mutex_;
  std::optional<SteadyClock::time_point> last_check_;
  MeteredState last_answer_ = MeteredState::Undetermined;
};

// Reads one preference; nothing when the key is missing or cannot be read.
using SettingReader = std::function<std::optional<std::string>(std::string_view key)>;

inline constexpr std::string_view kPausedLog = "Auto-sync paused: metered connection detected";
inline constexpr std::string_view kResumedLog =
    "Auto-sync resumed: connection is no longer metered";
inline constexpr std::string_view kPausedTitle = "Auto-sync paused on metered connection";
inline constexpr std::string_view kPausedDetail =
    "Automatic syncs are paused while this connection is metered. Manual syncs still run.";

// The activity entry written when automatic syncs start to be held back. It
// belongs to no account, pair or batch, and no front-end event follows it.
struct PauseActivity {
  std::string id;         // a new random version-4 UUID
  std::string timestamp;  // now, UTC RFC 3339
  std::string level;      // "info"
  std::string category;   // "sync"
  std::string title;
  std::string detail;
};
// Stores the entry; a failure is the writer's to drop silently.
using ActivityWriter = std::function<void(const PauseActivity&)>;

// The gate and its paused flag, so that the pause and the resume are each
// reported once.
class MeteredGate {
 public:
  explicit MeteredGate(std::function<MeteredState()> probe);

  // True when automatic syncs must wait: the preference is on and the probe
  // answers metered. The network is not asked while the preference is off.
  [[nodiscard]] bool should_pause(const SettingReader& read_setting,
                                  const ActivityWriter& write_activity);
  [[nodiscard]] bool paused() const { return paused_.load(); }

 private:
  std::function<MeteredState()> probe_;
  std::atomic<bool> paused_{false};
};

// The process-wide probe and gate.
[[nodiscard]] MeteredState is_metered();
[[nodiscard]] bool should_pause_auto_sync(const SettingReader& read_setting,
                                          const ActivityWriter& write_activity);

}  // namespace quorvane::platform::network
