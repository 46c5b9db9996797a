#pragma once
// The preference keys of the settings table, each with the native default and
// the rule by which native code reads its stored text. Native readers take
// key, fallback and rule from here, so that a key read in two places cannot
// drift apart.
//
// Header-only and light on purpose: modules below the commands (engine,
// watcher, scheduler, watchdog) include it without linking anything. The
// readers are templates over the store so this header needs no store header;
// a store is anything with
//   get_setting(key)     -> Result<std::optional<std::string>, E>
//   get_setting_i64(key) -> Result<std::optional<std::int64_t>, E>
// A failed read counts as a missing row, which gives the key's default.
//
//   bool on = preferences::read(db, preferences::kSafetyTrashEnabled);
//   auto secs = preferences::read_scheduler_interval_secs(db);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::commands::preferences {

// ---- reading rules --------------------------------------------------------

enum class FlagMatch {
  IgnoreCase,         // on when the text equals "true", ASCII case ignored
  TrimmedIgnoreCase,  // the same after trimming white space at both ends
  Exact,              // on only for exactly "true"
};

// A boolean preference. Written as "true" or "false".
struct Flag {
  std::string_view key;
  bool fallback;
  FlagMatch match;
};

// A signed 64-bit decimal ("+5", "-12"); any other text counts as missing.
struct WholeNumber {
  std::string_view key;
  std::int64_t fallback;
};

// An unsigned 64-bit decimal; any other text counts as missing.
struct UnsignedNumber {
  std::string_view key;
  std::uint64_t fallback;
};

// Used as stored.
struct Text {
  std::string_view key;
  std::string_view fallback;
};

// ---- keys read natively ----------------------------------------------------

// Off: the active pairs wait for their interval after start-up instead of
// syncing in the scheduler's first cycle.
inline constexpr Flag kAutoSyncOnStartup{"autoSyncOnStartup", true, FlagMatch::TrimmedIgnoreCase};
inline constexpr Flag kMinimizeToTray{"minimizeToTray", true, FlagMatch::IgnoreCase};
inline constexpr Flag kDebugLogEnabled{"debugLogEnabled", false, FlagMatch::IgnoreCase};
// "error", "warn", "info" or "debug": the level of stderr and debug.log.
inline constexpr Text kLogLevel{"logLevel", "info"};
// No native reader: each write registers or removes the launch-at-login entry.
inline constexpr Flag kLaunchAtStartup{"launchAtStartup", true, FlagMatch::IgnoreCase};
// KB/s; below 1 means no limit.
inline constexpr WholeNumber kUploadLimitKBps{"uploadLimitKBps", 0};
inline constexpr WholeNumber kDownloadLimitKBps{"downloadLimitKBps", 0};
// Read at start-up as an unsigned number; the memory check re-reads it as a
// whole number. Takes precedence over kRcloneMemoryLimitMb.
inline constexpr UnsignedNumber kRcloneMemoryLimitMB{"rcloneMemoryLimitMB", 512};
inline constexpr WholeNumber kWatchdogHealthIntervalSecs{"watchdogHealthIntervalSecs", 300};
inline constexpr WholeNumber kGlobalMaxDeletionGuard{"globalMaxDeletionGuard", 50};
inline constexpr Flag kSafetyTrashEnabled{"safetyTrashEnabled", true, FlagMatch::IgnoreCase};
inline constexpr Text kPerformanceProfile{"performanceProfile", "Balance"};
inline constexpr Flag kBatterySaverEnabled{"batterySaverEnabled", true,
                                           FlagMatch::TrimmedIgnoreCase};
inline constexpr WholeNumber kCustomTransfers{"customTransfers", 4};
inline constexpr WholeNumber kCustomCheckers{"customCheckers", 8};
inline constexpr WholeNumber kCustomTpsLimit{"customTpsLimit", 10};
inline constexpr Text kCustomBufferSize{"customBufferSize", "16M"};
inline constexpr WholeNumber kJobPollIntervalMs{"jobPollIntervalMs", 8000};
// Milliseconds; gives the scheduler's interval only from 1000 up (see
// scheduler_interval_secs), so its fallback is never used on its own.
inline constexpr WholeNumber kRemoteCheckIntervalMs{"remoteCheckIntervalMs", 0};
// The watcher's value when it is created; later a missing or unreadable
// value leaves the watcher's current debounce as it is.
inline constexpr WholeNumber kWatcherDebounceSecs{"watcherDebounceSecs", 40};
inline constexpr Flag kPauseOnMeteredConnection{"pauseOnMeteredConnection", false,
                                                FlagMatch::TrimmedIgnoreCase};
inline constexpr Flag kSyncIgnoreEnabled{"syncIgnoreEnabled", true, FlagMatch::TrimmedIgnoreCase};
// Lines of glob patterns; a blank text means the built-in list.
inline constexpr Text kSyncIgnorePatterns{"syncIgnorePatterns", ""};

// Notification channels: "off", "inapp", "system" or "both".
inline constexpr Text kNotifyOnSyncComplete{"notifyOnSyncComplete", "inapp"};
inline constexpr Text kNotifyOnSyncError{"notifyOnSyncError", "both"};
inline constexpr Text kNotifyOnConflict{"notifyOnConflict", "both"};

// ---- keys only native code writes or reads ----------------------------------

inline constexpr Flag kSyncGlobalPaused{"syncGlobalPaused", false, FlagMatch::Exact};
// Seconds; used when above 0 and remoteCheckIntervalMs gives no interval.
inline constexpr WholeNumber kSyncIntervalSeconds{"syncIntervalSeconds", 0};
inline constexpr UnsignedNumber kRcloneMemoryLimitMb{"rcloneMemoryLimitMb", 512};
inline constexpr UnsignedNumber kRcloneVmSizeLimitMb{"rcloneVmSizeLimitMb", 16384};
inline constexpr UnsignedNumber kRcloneVmDataLimitMb{"rcloneVmDataLimitMb", 12288};

// The scheduler's interval when neither interval key gives one.
inline constexpr std::int64_t kDefaultSchedulerIntervalSecs = 300;

// ---- pure rules ---------------------------------------------------------------

namespace detail {

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace detail

// "true" in the flag's sense. Anything else ("1", "yes", "on") is off.
constexpr bool flag_text_is_on(FlagMatch match, std::string_view text) {
  switch (match) {
    case FlagMatch::IgnoreCase:
      return detail::equals_ignore_case(text, "true");
    case FlagMatch::TrimmedIgnoreCase:
      return detail::equals_ignore_case(detail::trim(text), "true");
    case FlagMatch::Exact:
      return text == "true";
  }
  return false;
}

// The flag's value for a stored text; no row gives the fallback.
constexpr bool interpret(const Flag& flag, const std::optional<std::string>& stored) {
  return stored ? flag_text_is_on(flag.match, *stored) : flag.fallback;
}

// An optional "+", then decimal digits only, within range.
constexpr std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The scheduler's global interval in whole seconds: remoteCheckIntervalMs /
// 1000 when it is at least 1000, else syncIntervalSeconds when above 0, else
// 300.
constexpr std::int64_t scheduler_interval_secs(std::optional<std::int64_t> remote_check_ms,
                                               std::optional<std::int64_t> sync_interval_secs) {
  if (remote_check_ms && *remote_check_ms >= 1000) return *remote_check_ms / 1000;
  if (sync_interval_secs && *sync_interval_secs > 0) return *sync_interval_secs;
  return kDefaultSchedulerIntervalSecs;
}

// ---- readers over a store ---------------------------------------------------------

// The stored text, nothing for no row or a failed read.
template <class Store>
std::optional<std::string> read_stored(const Store& db, std::string_view key) {
  auto value = db.get_setting(key);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// The stored whole number, nothing for no row, other text or a failed read.
template <class Store>
std::optional<std::int64_t> read_whole_number(const Store& db, std::string_view key) {
  auto value = db.get_setting_i64(key);
  if (!value) return std::nullopt;
  return value.value();
}

template <class Store>
bool read(const Store& db, const Flag& flag) {
  return interpret(flag, read_stored(db, flag.key));
}

template <class Store>
std::int64_t read(const Store& db, const WholeNumber& number) {
  return read_whole_number(db, number.key).value_or(number.fallback);
}

template <class Store>
std::uint64_t read(const Store& db, const UnsignedNumber& number) {
  const auto stored = read_stored(db, number.key);
  if (!stored) return number.fallback;
  return parse_unsigned(*stored).value_or(number.fallback);
}

template <class Store>
std::string read(const Store& db, const Text& text) {
  auto stored = read_stored(db, text.key);
  return stored ? std::move(*stored) : std::string(text.fallback);
}

template <class Store>
std::int64_t read_scheduler_interval_secs(const Store& db) {
  return scheduler_interval_secs(read_whole_number(db, kRemoteCheckIntervalMs.key),
                                 read_whole_number(db, kSyncIntervalSeconds.key));
}

}  // namespace quorvane::commands::preferences
