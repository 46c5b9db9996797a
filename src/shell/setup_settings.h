#pragma once
// The preferences the start-up reads before anything runs: the debug-log
// flag, the worker's three memory limits and the persisted global pause.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::shell {

inline constexpr std::string_view kDebugLogEnabledKey = "debugLogEnabled";
inline constexpr std::string_view kSyncGlobalPausedKey = "syncGlobalPaused";
inline constexpr std::string_view kRssLimitKey = "rcloneMemoryLimitMB";
inline constexpr std::string_view kRssLimitLegacyKey = "rcloneMemoryLimitMb";
inline constexpr std::string_view kVmSizeLimitKey = "rcloneVmSizeLimitMb";
inline constexpr std::string_view kVmDataLimitKey = "rcloneVmDataLimitMb";
inline constexpr std::uint64_t kDefaultRssLimitMb = 512;
inline constexpr std::uint64_t kDefaultVmSizeLimitMb = 16384;
inline constexpr std::uint64_t kDefaultVmDataLimitMb = 12288;

// The whole text as an unsigned 64-bit decimal: one optional leading "+",
// then only the digits 0-9. The error is the reason: "cannot parse integer
// from empty string", "invalid digit found in string" or "number too large
// to fit in target type".
[[nodiscard]] Result<std::uint64_t> parse_unsigned_setting(std::string_view text);

// The stored number, or `fallback`: silently when the key is missing, with a
// warning when it cannot be read or is not such a number.
[[nodiscard]] std::uint64_t read_numeric_setting(const db::DbPool& db, std::string_view key,
                                                 std::uint64_t fallback);

// rcloneMemoryLimitMB when it holds such a number; otherwise, without a
// record, read_numeric_setting of rcloneMemoryLimitMb with 512.
[[nodiscard]] std::uint64_t read_rss_limit(const db::DbPool& db);

struct MemoryLimitSettings {
  std::uint64_t rss_limit_mb = kDefaultRssLimitMb;
  std::uint64_t vmsize_limit_mb = kDefaultVmSizeLimitMb;
  std::uint64_t vmdata_limit_mb = kDefaultVmDataLimitMb;
};
[[nodiscard]] MemoryLimitSettings read_memory_limits(const db::DbPool& db);

// "true" in any ASCII letter case; anything else, a missing key and a read
// error (with a warning) are off.
[[nodiscard]] bool read_debug_log_flag(const db::DbPool& db);

// Exactly "true" is paused; anything else and a missing key are not. A read
// error keeps sync paused, with an error record.
[[nodiscard]] bool read_persisted_pause(const db::DbPool& db);

}  // namespace quorvane::shell
