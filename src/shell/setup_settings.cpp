/*
 * Turns stored preference text into the values the start-up needs, with a fallback for each way a
 * read can go wrong. The numeric readers share parse_unsigned_setting, so a text is either taken
 * whole or rejected whole. The fallbacks differ by what is at stake: the memory limits get their
 * defaults and debug logging stays off, but an unreadable pause keeps syncing stopped.
 */
#include "shell/setup_settings.h"

#include <charconv>

#include "db/db_pool.h"
#include "telemetry/log.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view kTarget = "quorvane_lib";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::uint64_t> parse_unsigned_setting(std::string_view text) {
  if (text.empty()) return err("cannot parse integer from empty string");
  std::string_view digits = text;
  // from_chars takes no leading plus, so one is removed here: "+512" gives 512, while "++512" and
  // "-1" fail in the digit loop.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return err("invalid digit found in string");
  // Looking at each character first means that a very long text with a stray letter is reported as
  // a bad digit and not as a number that is too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return err("invalid digit found in string");
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return err("number too large to fit in target type");
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return err("invalid digit found in string");
  }
  return value;
}

std::uint64_t read_numeric_setting(const db::DbPool& db, std::string_view key,
                                   std::uint64_t fallback) {
  auto stored = db.get_setting(key);
  if (!stored) {
    QV_WARN(kTarget, "Failed to read numeric setting '{}' ({}); using default {}", key,
            stored.error().to_string(), fallback);
    return fallback;
  }
  // The read succeeded but the key is absent: the result holds an empty optional, which is why the
  // text below needs two dereferences.
  if (!stored->has_value()) return fallback;
  auto parsed = parse_unsigned_setting(**stored);
  if (!parsed) {
    QV_WARN(kTarget, "Invalid numeric setting '{}'='{}' ({}); using default {}", key, **stored,
            parsed.error(), fallback);
    return fallback;
  }
  return *parsed;
}

std::uint64_t read_rss_limit(const db::DbPool& db) {
  auto stored = db.get_setting(kRssLimitKey);
  if (stored && stored->has_value()) {
    // A failure under this first key leaves no trace: "abc" here and "256" under the legacy key
    // give 256. A stored 0 is a valid number and is returned as it is.
    if (auto parsed = parse_unsigned_setting(**stored)) return *parsed;
  }
  return read_numeric_setting(db, kRssLimitLegacyKey, kDefaultRssLimitMb);
}

MemoryLimitSettings read_memory_limits(const db::DbPool& db) {
  MemoryLimitSettings limits;
  limits.rss_limit_mb = read_rss_limit(db);
  limits.vmsize_limit_mb = read_numeric_setting(db, kVmSizeLimitKey, kDefaultVmSizeLimitMb);
  limits.vmdata_limit_mb = read_numeric_setting(db, kVmDataLimitKey, kDefaultVmDataLimitMb);
  return limits;
}

bool read_debug_log_flag(const db::DbPool& db) {
  auto stored = db.get_setting(kDebugLogEnabledKey);
  if (!stored) {
    QV_WARN(kTarget, "Failed to read debugLogEnabled setting, defaulting to false: {}",
            stored.error().to_string());
    return false;
  }
  return stored->has_value() && equals_ignoring_ascii_case(**stored, "true");
}

bool read_persisted_pause(const db::DbPool& db) {
  auto stored = db.get_setting(kSyncGlobalPausedKey);
  if (!stored) {
    // Not knowing whether the user paused must not start syncing: the pause
    // holds until the user resumes.
    QV_ERROR(kTarget, "Failed to read syncGlobalPaused setting, keeping sync paused: {}",
             stored.error().to_string());
    return true;
  }
  return stored->has_value() && **stored == "true";
}

}  // namespace quorvane::shell
