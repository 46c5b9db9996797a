/*
 * Reads the two transfer limits, joins them into one rate text and sends it to the worker. A limit
 * that cannot be read counts as 0, which means no limit, so a failed read lifts the limit and does
 * not block transfers.
 */
#include "sidecar/bandwidth.h"

#include <fmt/format.h>

#include "db/db_pool.h"
#include "sidecar/rc_client.h"
#include "telemetry/log.h"

namespace quorvane::sidecar {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::sidecar::manager";

std::string side(std::int64_t kbps) { return kbps < 1 ? "off" : fmt::format("{}Ki", kbps); }

}  // namespace

SettingsReader settings_from_store(std::shared_ptr<const db::DbPool> db) {
  return [db = std::move(db)](std::string_view key) -> std::optional<std::int64_t> {
    auto value = db->get_setting_i64(key);
    if (!value) return std::nullopt;
    return *value;
  };
}

namespace manager {

std::string bwlimit_rate(std::int64_t up, std::int64_t down) {
  // When neither direction is limited, the single word stands for both. Otherwise each side is
  // written on its own: -5 and 2048 give "off:2048Ki".
  if (up < 1 && down < 1) return "off";
  return fmt::format("{}:{}", side(up), side(down));
}

void apply_bandwidth_limit(const SettingsReader& settings, const RcClient& client) {
  const std::int64_t up = settings ? settings(kUploadLimitKey).value_or(0) : 0;
  const std::int64_t down = settings ? settings(kDownloadLimitKey).value_or(0) : 0;
  const std::string rate = bwlimit_rate(up, down);
  if (auto applied = client.set_bwlimit(rate); applied) {
    QV_INFO(kTarget, "Applied rclone bandwidth limit: {}", rate);
  } else {
    QV_WARN(kTarget, "Failed to apply rclone bandwidth limit ({}): {}", rate, applied.error());
  }
}

}  // namespace manager
}  // namespace quorvane::sidecar
