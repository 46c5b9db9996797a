// The preference and status commands.

#include "app/app_handle.h"
#include "app/autostart.h"
#include "commands/countdowns.h"
#include "commands/settings.h"
#include "commands/system_info.h"
#include "db/db_pool.h"
#include "shell/command_table_registrar.h"

namespace quorvane::shell::table {
namespace {

using Json = nlohmann::ordered_json;
using App = std::shared_ptr<app::AppHandle>;
using Db = std::shared_ptr<db::DbPool>;

// The countdowns read the watchdog's instants through this view.
class WatchdogTimesView final : public commands::WatchdogTimesSource {
 public:
  explicit WatchdogTimesView(const watchdog::WatchdogTimers& timers) : timers_(timers) {}
  [[nodiscard]] commands::SteadyTime last_health_check() const override {
    return timers_.last_health_check();
  }
  [[nodiscard]] commands::SteadyTime last_memory_check() const override {
    return timers_.last_memory_check();
  }
  [[nodiscard]] commands::SteadyTime last_log_maintenance() const override {
    return timers_.last_log_maintenance();
  }

 private:
  // Not owned. The view is built for one performance_get_countdowns call, and the handler's
  // shared_ptr parameter keeps the timers alive that long; a view stored for longer would need an
  // owner of its own.
  const watchdog::WatchdogTimers& timers_;
};

// ... and the folder watcher's debounces through this one.
class DebounceView final : public commands::DebounceSource {
 public:
  explicit DebounceView(const FileWatcher& watcher) : watcher_(watcher) {}
  [[nodiscard]] std::map<std::string, std::uint64_t> debounce_countdowns() const override {
    return watcher_.debounce_countdowns();
  }

 private:
  const FileWatcher& watcher_;
};

// ... and the scheduler's run records through this one.
class SchedulerRunsView final : public commands::SchedulerRunsSource {
 public:
  explicit SchedulerRunsView(const SyncSchedulerState& state) : state_(state) {}
  // The run records are not returned: the state calls `read` with a reference to its table. The
  // reader should copy what it needs and not keep the reference after it returns.
  void with_last_runs(
      const std::function<void(const commands::LastRunTable&)>& read) const override {
    state_.with_last_runs(read);
  }

 private:
  const SyncSchedulerState& state_;
};

}  // namespace

void register_settings_commands(Registrar& r) {
  using app::app_handle;
  using app::text;

  r.add(
      "settings_get",
      [](Db db, std::string key) -> Result<Json> {
        // Two layers come back: the Result tells whether the lookup worked, the optional inside it
        // whether the key has a value. A failed lookup replies with the error, a key without a
        // value with null, and a stored value with that value, so the page can tell an unset key
        // from a failure.
        auto value = commands::settings_get(*db, key);
        if (!value) return err(std::move(value).error());
        return value->has_value() ? Json(**value) : Json(nullptr);
      },
      service<db::DbPool>(), text("key"));
  r.add(
      "settings_get_all",
      [](Db db) -> Result<Json> {
        auto all = commands::settings_get_all(*db);
        if (!all) return err(std::move(all).error());
        return commands::to_json(*all);
      },
      service<db::DbPool>());
  r.add(
      "settings_update",
      [](App app, Db db, std::string key, std::string value) -> Status {
        // The effects are derived from the application's state at each call, so they reflect what
        // is managed when the setting changes and not what was there at registration.
        return commands::settings_update(*app, *db, commands::effects_from_state(*app), key, value);
      },
      app_handle(), service<db::DbPool>(), text("key"), text("value"));
  r.add(
      "settings_reset_all",
      [](App app, Db db) -> Status { return commands::settings_reset_all(*app, *db); },
      app_handle(), service<db::DbPool>());
  // The body takes db before app, and the extractors below follow that order, the reverse of
  // settings_update.
  r.add(
      "settings_system_info",
      [](Db db, App app) -> Result<Json> {
        auto info = commands::settings_system_info(*db, app->package_info());
        if (!info) return err(std::move(info).error());
        return commands::to_json(*info);
      },
      service<db::DbPool>(), app_handle());
  r.add(
      "performance_get_countdowns",
      [](std::shared_ptr<watchdog::WatchdogTimers> timers,
         std::shared_ptr<SyncSchedulerState> scheduler, std::shared_ptr<FileWatcher> watcher,
         Db db) -> Json {
        // The three views are temporaries that live until the end of this full expression, which
        // includes the conversion to JSON. The countdown code may read through them during the
        // call but must not store them.
        return commands::to_json(commands::performance_get_countdowns(
            WatchdogTimesView(*timers), SchedulerRunsView(*scheduler), DebounceView(*watcher),
            *db));
      },
      service<watchdog::WatchdogTimers>(), service<SyncSchedulerState>(), service<FileWatcher>(),
      service<db::DbPool>());
  r.add(
      "autostart_get_enabled",
      [](App app) -> bool {
        // try_state gives null when no Autostart was managed, which happens when build_desktop_app
        // could not create one for the current user. The null pointer is passed on, so
        // autostart_get_enabled has to accept it. The temporary shared_ptr keeps the service alive
        // until the call returns.
        return commands::autostart_get_enabled(app->try_state<app::Autostart>().get());
      },
      app_handle());
}

}  // namespace quorvane::shell::table
