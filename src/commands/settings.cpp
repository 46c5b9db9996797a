/*
 * Reads, stores and resets preferences, and carries a stored change into the running program. A
 * caller gathers the reachable services with effects_from_state and hands them to settings_update,
 * which writes the row, applies the key's side effect and then emits the change event. The four
 * store commands log a start and then either an error or a success. A service that is absent is
 * skipped or logged, and does not fail the command.
 */
#include "commands/settings.h"

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/autostart.h"
#include "app/tray.h"
#include "commands/preferences.h"
#include "db/db_pool.h"
#include "sidecar/rc_client.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "quorvane_lib::commands::settings";

Json key_context(const std::string& key) { return Json{{"key", key}}; }

bool is_limit_key(std::string_view key) {
  return key == preferences::kUploadLimitKBps.key || key == preferences::kDownloadLimitKBps.key;
}

// Neither a missing service nor a failed registration stops this function or reaches the caller;
// both end as warnings, and the tray text is still updated.
void apply_launch_at_login(const PreferenceEffects& effects, bool on) {
  if (effects.launch_at_login) {
    const Status registered =
        on ? effects.launch_at_login->enable() : effects.launch_at_login->disable();
    if (!registered) {
      QV_WARN(kTarget, "Failed to update autostart registration: {}", registered.error());
    }
  } else {
    QV_WARN(kTarget, "Failed to update autostart registration: {}", "no launch-at-login service");
  }
  // The item follows the request even when the registration failed; the
  // entry itself stays the authority that autostart_get_enabled reports.
  if (effects.tray_item) {
    if (auto st =
            effects.tray_item->set_text(std::string(on ? kAutostartOnText : kAutostartOffText));
        !st) {
      QV_WARN(kTarget, "Failed to update autostart tray menu item: {}", st.error());
    }
  }
}

// The one side effect of a stored key, chosen by exact comparison.
void apply_side_effect(const PreferenceEffects& effects, const std::string& key,
                       const std::string& value) {
  // Both limit keys lead to the same request, which carries no value. The new limit is therefore
  // not passed on from here.
  if (is_limit_key(key)) {
    if (effects.bandwidth) {
      effects.bandwidth->request();
    } else {
      QV_DEBUG(kTarget, "No rclone client yet; the limit applies at the next worker start");
    }
  } else if (key == preferences::kDebugLogEnabled.key) {
    // Uses the flag's own match rule, so the live switch agrees with what a later read of the row
    // gives: "TRUE" turns it on, while "1" or " true " turns it off.
    const bool on = preferences::flag_text_is_on(preferences::kDebugLogEnabled.match, value);
    if (effects.set_debug_log) effects.set_debug_log(on);
  } else if (key == preferences::kLogLevel.key) {
    if (effects.set_log_level) effects.set_log_level(value);
  } else if (key == preferences::kLaunchAtStartup.key) {
    apply_launch_at_login(effects,
                          preferences::flag_text_is_on(preferences::kLaunchAtStartup.match, value));
  }
}

}  // namespace

// Collects whatever the application manages at this moment; members stay null for services not
// registered yet. The bandwidth applier is the exception: it is created here on first need, but
// only once both the database and the worker client exist. Calling this again later can therefore
// find more than before.
PreferenceEffects effects_from_state(app::AppHandle& app) {
  PreferenceEffects effects;
  effects.bandwidth = app.try_state<BandwidthLimitApplier>();
  if (!effects.bandwidth) {
    auto db = app.try_state<db::DbPool>();
    auto rc = app.try_state<sidecar::RcClient>();
    if (db && rc) {
      // A racing caller may register first; its applier is then the one kept.
      app.manage(BandwidthLimitApplier::for_worker(std::move(db), std::move(rc)));
      // Looked up again instead of keeping the one just built, so that callers share the
      // registered applier.
      effects.bandwidth = app.try_state<BandwidthLimitApplier>();
    }
  }
  effects.launch_at_login = app.try_state<app::Autostart>();
  effects.tray_item = app.try_state<app::AutostartMenuItem>();
  // These two functions capture nothing, so they do not depend on the lifetime of app.
  effects.set_debug_log = [](bool on) { telemetry::set_debug_log_enabled(on); };
  effects.set_log_level = [](std::string_view level) { telemetry::set_log_level(level); };
  return effects;
}

// A key without a row is a success with an empty optional, not an error; preference defaults are
// not filled in here.
Result<std::optional<std::string>, std::string> settings_get(const db::DbPool& db,
                                                             const std::string& key) {
  constexpr std::string_view kAction = "settings_get";
  telemetry::action_start(kAction, key_context(key));
  auto value = db.get_setting(key);
  if (!value) {
    const std::string text = value.error().to_string();
    telemetry::action_error(kAction, text, key_context(key));
    return err(text);
  }
  // Logs only whether a value exists, not its text. It must run before the value is moved out
  // below.
  telemetry::action_success(kAction, Json{{"hasValue", value->has_value()}});
  return std::move(value).value();
}

Result<std::unordered_map<std::string, std::string>, std::string> settings_get_all(
    const db::DbPool& db) {
  constexpr std::string_view kAction = "settings_get_all";
  telemetry::action_start(kAction, Json::object());
  auto all = db.get_all_settings();
  if (!all) {
    const std::string text = all.error().to_string();
    telemetry::action_error(kAction, text, Json::object());
    return err(text);
  }
  telemetry::action_success(kAction, Json{{"count", all->size()}});
  return std::move(all).value();
}

// The order matters: storing comes first, and a failed write returns before any side effect or
// event, so the running program does not take on a value that was not saved. After the write the
// result is ok even if a side effect fails. Neither key nor value is checked here, and a key
// without a side effect is simply stored and announced.
Status settings_update(app::AppHandle& app, const db::DbPool& db, const PreferenceEffects& effects,
                       const std::string& key, const std::string& value) {
  constexpr std::string_view kAction = "settings_update";
  telemetry::action_start(kAction, key_context(key));
  if (auto stored = db.set_setting(key, value); !stored) {
    const std::string text = stored.error().to_string();
    telemetry::action_error(kAction, text, key_context(key));
    return err(text);
  }
  apply_side_effect(effects, key, value);
  // Listeners re-read what they need; a failed emission changes nothing stored.
  (void)app.emit(kSettingsChangedEvent, nlohmann::json{{"key", key}, {"value", value}});
  telemetry::action_success(kAction, key_context(key));
  return ok();
}

// Emits the same event as a single update but with an empty object, so listeners cannot count on
// "key" and "value" being present.
Status settings_reset_all(app::AppHandle& app, const db::DbPool& db) {
  constexpr std::string_view kAction = "settings_reset_all";
  telemetry::action_start(kAction, Json::object());
  if (auto reset = db.reset_settings(); !reset) {
    const std::string text = reset.error().to_string();
    telemetry::action_error(kAction, text, Json::object());
    return err(text);
  }
  (void)app.emit(kSettingsChangedEvent, nlohmann::json::object());
  telemetry::action_success(kAction, Json::object());
  return ok();
}

// Asks the launch-at-login service rather than the stored preference. No service or a failed query
// both read as not enabled.
bool autostart_get_enabled(const app::Autostart* launch_at_login) {
  if (launch_at_login == nullptr) return false;
  return launch_at_login->is_enabled().value_or(false);
}

// The ordered object keeps insertion order, which here is the unordered map's iteration order, so
// callers must not rely on the order of keys.
Json to_json(const std::unordered_map<std::string, std::string>& settings) {
  Json out = Json::object();
  for (const auto& [key, value] : settings) out[key] = value;
  return out;
}

}  // namespace quorvane::commands
