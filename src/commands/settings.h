#pragma once
// The preference commands: read one or all preferences, write one with its
// side effect on the running process, delete them all, and tell whether the
// launch-at-login entry exists. Every write and the reset announce
// "settings:changed". Preference values never reach a log record: records
// carry keys and counts only.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "commands/settings_bandwidth.h"

namespace quorvane::app {
class AppHandle;
class Autostart;
class AutostartMenuItem;
}  // namespace quorvane::app
namespace quorvane::db {
class DbPool;
}

namespace quorvane::commands {

inline constexpr std::string_view kSettingsChangedEvent = "settings:changed";
// Texts of the tray's launch-at-login item.
inline constexpr std::string_view kAutostartOnText = "Run at Startup: On";
inline constexpr std::string_view kAutostartOffText = "Run at Startup: Off";

// What a preference write changes in the running process. A null member
// means the process has no such thing (no worker client yet, no tray, no
// launch-at-login service), and that side effect is skipped.
struct PreferenceEffects {
  std::shared_ptr<BandwidthLimitApplier> bandwidth;
  std::shared_ptr<const app::Autostart> launch_at_login;
  std::shared_ptr<app::AutostartMenuItem> tray_item;
  // The process-wide debug-log flag (telemetry::set_debug_log_enabled).
  std::function<void(bool enabled)> set_debug_log;
  // The process-wide log level (telemetry::set_log_level).
  std::function<void(std::string_view level)> set_log_level;
};

// The effects from the application's managed state. The bandwidth applier is
// shared state of its own, made on first use from the store and the
// remote-control client, so that writes from every caller fold together.
[[nodiscard]] PreferenceEffects effects_from_state(app::AppHandle& app);

// The stored text, or nothing when the key has no row.
[[nodiscard]] Result<std::optional<std::string>, std::string> settings_get(const db::DbPool& db,
                                                                           const std::string& key);
// Every stored row, key -> value.
[[nodiscard]] Result<std::unordered_map<std::string, std::string>, std::string> settings_get_all(
    const db::DbPool& db);
// Stores the row, then runs the key's side effect, then emits
// "settings:changed" {key, value}. A failed store ends it before any effect.
Status settings_update(app::AppHandle& app, const db::DbPool& db, const PreferenceEffects& effects,
                       const std::string& key, const std::string& value);
// Deletes every row and emits "settings:changed" {}. Applies no side effect:
// the worker's limit, the debug-log flag and the launch-at-login entry stay.
Status settings_reset_all(app::AppHandle& app, const db::DbPool& db);
// Whether the launch-at-login entry is registered; false on any failure.
[[nodiscard]] bool autostart_get_enabled(const app::Autostart* launch_at_login);

// The reply of settings_get_all: one text member per row.
[[nodiscard]] nlohmann::ordered_json to_json(
    const std::unordered_map<std::string, std::string>& settings);

}  // namespace quorvane::commands
