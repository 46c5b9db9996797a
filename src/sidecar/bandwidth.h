#pragma once
// The user's transfer rate limits, read from the preferences and handed to
// the worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::db {
class DbPool;
}

namespace quorvane::sidecar {

class RcClient;

// Reads an integer preference; nothing when it is absent or unreadable.
using SettingsReader = std::function<std::optional<std::int64_t>(std::string_view key)>;

// The store's settings table as a SettingsReader.
[[nodiscard]] SettingsReader settings_from_store(std::shared_ptr<const db::DbPool> db);

namespace manager {

inline constexpr std::string_view kUploadLimitKey = "uploadLimitKBps";
inline constexpr std::string_view kDownloadLimitKey = "downloadLimitKBps";

// "off", "500Ki:off", "off:2048Ki", "100Ki:200Ki": limits in KB/s, below 1 = none.
[[nodiscard]] std::string bwlimit_rate(std::int64_t up, std::int64_t down);

// Reads both limits (absent or unreadable = 0) and sends the rate to the
// worker. Best effort: a failure is logged, never returned.
void apply_bandwidth_limit(const SettingsReader& settings, const RcClient& client);

}  // namespace manager
}  // namespace quorvane::sidecar
