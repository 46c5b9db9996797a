#pragma once
// How hard one preview or batch may drive rclone: the per-call `_config`
// options, the copy pass's concurrency and the job poll interval. Chosen from
// the pair's or the global performance profile, the custom values and the
// power state; every value is clamped to what rclone accepts before use.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::db {
class DbPool;
struct SyncPair;
}  // namespace quorvane::db

namespace quorvane::sync_engine {

struct TransferTuning {
  // The four `_config` values.
  std::int64_t config_transfers = 2;
  std::int64_t config_checkers = 4;
  std::int64_t config_tps_limit = 10;
  std::string config_buffer_size = "16M";
  // Copy operations the batch runs at once; equals config_transfers.
  std::int64_t transfers = 2;
  std::int64_t job_poll_interval_ms = 8000;

  // {"Transfers", "Checkers", "TPSLimit", "BufferSize"}.
  [[nodiscard]] nlohmann::json config() const;
  bool operator==(const TransferTuning&) const = default;
};

// Preference keys.
inline constexpr std::string_view kBatterySaverKey = "batterySaverEnabled";
inline constexpr std::string_view kPerformanceProfileKey = "performanceProfile";
inline constexpr std::string_view kCustomTransfersKey = "customTransfers";
inline constexpr std::string_view kCustomCheckersKey = "customCheckers";
inline constexpr std::string_view kCustomTpsLimitKey = "customTpsLimit";
inline constexpr std::string_view kCustomBufferSizeKey = "customBufferSize";
inline constexpr std::string_view kJobPollIntervalKey = "jobPollIntervalMs";

// Profile names, compared byte for byte.
inline constexpr std::string_view kProfilePowerSaving = "Power Saving";
inline constexpr std::string_view kProfileBalance = "Balance";
inline constexpr std::string_view kProfileAggressive = "Aggressive";
inline constexpr std::string_view kProfileGlobal = "global";

// Defaults of the custom values.
inline constexpr std::int64_t kDefaultCustomTransfers = 4;
inline constexpr std::int64_t kDefaultCustomCheckers = 8;
inline constexpr std::int64_t kDefaultCustomTpsLimit = 10;
inline constexpr std::string_view kDefaultCustomBufferSize = "16M";
inline constexpr std::int64_t kDefaultJobPollIntervalMs = 8000;
// A poll interval below this would spin on the worker's job status.
inline constexpr std::int64_t kMinJobPollIntervalMs = 100;
// Power Saving's interval is the longest any profile uses. A running job is
// still asked at least every kJobPollCeiling (execution_options.h).
inline constexpr std::int64_t kMaxJobPollIntervalMs = 15000;

[[nodiscard]] TransferTuning power_saving_tuning();
[[nodiscard]] TransferTuning balance_tuning();
[[nodiscard]] TransferTuning aggressive_tuning();
// The named profile's values, nothing for any other text.
[[nodiscard]] std::optional<TransferTuning> named_profile(std::string_view name);

// Whether a text reads as an rclone size ("16M", "512k", "1.5G", "64MiB",
// "4096"): a non-negative decimal with an optional b/k/M/G/T/P suffix.
[[nodiscard]] bool is_rclone_size(std::string_view text);

// Transfers and Checkers at least 1, TPSLimit at least 0, a BufferSize that
// is no size replaced by `default_buffer_size`, the poll interval between
// kMinJobPollIntervalMs and kMaxJobPollIntervalMs; `transfers` follows
// Transfers.
[[nodiscard]] TransferTuning clamp_tuning(TransferTuning tuning,
                                          std::string_view default_buffer_size);

using BatteryProbe = std::function<bool()>;

namespace orchestrator {

// Never fails: every unreadable input falls back to its default. Blocking
// (store reads; the battery probe may read /sys). An empty probe means the
// process-wide power probe.
[[nodiscard]] TransferTuning resolve_transfer_tuning(const db::DbPool& db, const db::SyncPair& pair,
                                                     const BatteryProbe& on_battery = {});

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
