/*
 * Turns stored preferences, a pair's own overrides and the power state into one set of transfer
 * limits. resolve_transfer_tuning tries the choices in a fixed order and returns at the first that
 * applies: power saving on battery, a profile named by the pair, the global profile if the pair
 * defers to it, then custom values. Built-in profiles are returned as they are, while custom
 * values pass through clamp_tuning first.
 */
#include "sync_engine/tuning.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "db/db_pool.h"
#include "platform/power.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";

// One argument fills both config_transfers and transfers, which keeps them equal in the built-in
// profiles, as these do not go through clamp_tuning.
TransferTuning make(std::int64_t transfers, std::int64_t checkers, std::int64_t tps,
                    std::string_view buffer, std::int64_t poll_ms) {
  TransferTuning t;
  t.config_transfers = transfers;
  t.config_checkers = checkers;
  t.config_tps_limit = tps;
  t.config_buffer_size = std::string(buffer);
  t.transfers = transfers;
  t.job_poll_interval_ms = poll_ms;
  return t;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The size test comes first because std::equal reads as many characters of b as a holds.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> read_text(const db::DbPool& db, std::string_view key) {
  auto r = db.get_setting(key);
  if (!r) return std::nullopt;
  return *r;
}

std::int64_t read_number(const db::DbPool& db, std::string_view key, std::int64_t fallback) {
  auto r = db.get_setting_i64(key);
  if (!r || !r->has_value()) return fallback;
  return **r;
}

bool is_multiplier(char c) {
  return std::string_view("kKmMgGtTpP").find(c) != std::string_view::npos;
}

}  // namespace

nlohmann::json TransferTuning::config() const {
  nlohmann::json j = nlohmann::json::object();
  j["Transfers"] = config_transfers;
  j["Checkers"] = config_checkers;
  j["TPSLimit"] = config_tps_limit;
  j["BufferSize"] = config_buffer_size;
  return j;
}

TransferTuning power_saving_tuning() { return make(1, 2, 2, "8M", 15000); }
TransferTuning balance_tuning() { return make(2, 4, 10, "16M", 8000); }
TransferTuning aggressive_tuning() { return make(4, 8, 20, "64M", 3000); }

std::optional<TransferTuning> named_profile(std::string_view name) {
  if (name == kProfilePowerSaving) return power_saving_tuning();
  if (name == kProfileBalance) return balance_tuning();
  if (name == kProfileAggressive) return aggressive_tuning();
  return std::nullopt;
}

bool is_rclone_size(std::string_view text) {
  std::string_view number = text;
  // The longest suffix is tried first: 64MiB loses three characters and leaves 64, whereas
  // dropping just the B would leave 64Mi, which the digit loop rejects.
  if (number.size() >= 3 && (number.back() == 'B' || number.back() == 'b') &&
      number[number.size() - 2] == 'i' && is_multiplier(number[number.size() - 3])) {
    number.remove_suffix(3);  // "64MiB"
  } else if (number.size() >= 2 && number.back() == 'i' &&
             is_multiplier(number[number.size() - 2])) {
    number.remove_suffix(2);  // "64Mi"
  } else if (!number.empty() &&
             (is_multiplier(number.back()) || number.back() == 'b' || number.back() == 'B')) {
    number.remove_suffix(1);
  }
  if (number.empty()) return false;
  bool digit_seen = false, dot_seen = false;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else if (c == '.' && !dot_seen) {
      dot_seen = true;
    } else {
      return false;
    }
  }
  // A lone dot passes the loop without a digit and is refused here.
  return digit_seen;
}

TransferTuning clamp_tuning(TransferTuning t, std::string_view default_buffer_size) {
  t.config_transfers = std::max<std::int64_t>(t.config_transfers, 1);
  t.config_checkers = std::max<std::int64_t>(t.config_checkers, 1);
  // Zero stays valid, since rclone reads a TPS limit of 0 as unlimited.
  t.config_tps_limit = std::max<std::int64_t>(t.config_tps_limit, 0);
  if (!is_rclone_size(t.config_buffer_size))
    t.config_buffer_size = std::string(default_buffer_size);
  // Copied after the floor is applied: a stored 0 has become 1 by now, so the batch gets at least
  // one copy slot.
  t.transfers = t.config_transfers;
  t.job_poll_interval_ms =
      std::clamp(t.job_poll_interval_ms, kMinJobPollIntervalMs, kMaxJobPollIntervalMs);
  return t;
}

namespace orchestrator {

TransferTuning resolve_transfer_tuning(const db::DbPool& db, const db::SyncPair& pair,
                                       const BatteryProbe& on_battery) {
  const auto saver = read_text(db, kBatterySaverKey);
  // Battery saving is on by default: a failed read counts as true, while stored text other than
  // true, such as 1, turns it off.
  const bool saver_on = !saver || equals_ignore_ascii_case(trim(*saver), "true");
  // The probe runs only with the saver on, and an empty std::function is tested for first because
  // calling it would throw.
  if (saver_on && (on_battery ? on_battery() : platform::power::is_on_battery())) {
    QV_INFO(kTarget, "On battery / low-power mode — using Power Saving sync profile");
    return power_saving_tuning();
  }

  TransferTuning custom;
  custom.config_transfers = read_number(db, kCustomTransfersKey, kDefaultCustomTransfers);
  custom.config_checkers = read_number(db, kCustomCheckersKey, kDefaultCustomCheckers);
  custom.config_tps_limit = read_number(db, kCustomTpsLimitKey, kDefaultCustomTpsLimit);
  custom.config_buffer_size =
      read_text(db, kCustomBufferSizeKey).value_or(std::string(kDefaultCustomBufferSize));
  custom.job_poll_interval_ms = read_number(db, kJobPollIntervalKey, kDefaultJobPollIntervalMs);
  const std::string global_profile =
      read_text(db, kPerformanceProfileKey).value_or(std::string(kProfileBalance));

  const std::string override_profile =
      pair.performance_profile.value_or(std::string(kProfileGlobal));
  // A profile named by the pair ends the search; the global profile and the custom values no
  // longer matter.
  if (auto named = named_profile(override_profile)) return *named;
  if (override_profile == kProfileGlobal) {
    if (auto named = named_profile(global_profile)) return *named;
    // The global name fits no built-in profile, so the global custom values apply, without the
    // pair's own custom fields.
    return clamp_tuning(custom, kDefaultCustomBufferSize);
  }
  // Other override text selects the pair's own values, laid field by field over the global ones:
  // if the pair sets 6 transfers but no checkers, a global 8 for checkers stays.
  if (pair.custom_transfers) custom.config_transfers = *pair.custom_transfers;
  if (pair.custom_checkers) custom.config_checkers = *pair.custom_checkers;
  if (pair.custom_tps_limit) custom.config_tps_limit = *pair.custom_tps_limit;
  if (pair.custom_buffer_size) custom.config_buffer_size = *pair.custom_buffer_size;
  return clamp_tuning(custom, kDefaultCustomBufferSize);
}

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
