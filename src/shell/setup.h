#pragma once
// The start-up set-up sequence of the desktop application. setup_app runs
// the whole sequence in its fixed order when the event loop is ready; the
// steps that need no display (all but the window and the tray) are in
// run_startup_steps, which tests run on a headless application.
//
// "Stop" below means: the message, and the error where there is one, go to
// standard error and the process aborts. Every other failure is logged and
// the start goes on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/db_pool.h"
#include "runtime/task.h"
#include "shell/setup_scheduler.h"
#include "shell/setup_services.h"
#include "sidecar/manager.h"
#include "watchdog/run_loop.h"
#include "watchdog/timers.h"

namespace quorvane::app {
class AppHandle;
class DesktopApp;
class TrayState;
}  // namespace quorvane::app
namespace quorvane::commands::sync {
class StatusFeed;
}
namespace quorvane::safety {
class TrashRoot;
}
namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::shell {

struct QuitFlag;

// Writes "<message>: <error>" (or the message alone) to standard error and
// aborts.
[[noreturn]] void stop_process(std::string_view message,
                               const std::optional<std::string>& error = std::nullopt);

// What the sequence reaches outside itself; the defaults are the real ones.
struct SetupSeams {
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  std::function<std::optional<std::filesystem::path>()> home_dir;
  std::function<void(const std::filesystem::path& app_data_dir)> init_logging;
  std::function<Status(const std::filesystem::path& app_data_dir)> secure_rclone_config;
  std::function<Result<std::filesystem::path>()> resource_dir;
  std::function<std::optional<std::filesystem::path>(const std::optional<std::filesystem::path>&)>
      resolve_rclone;
  db::DbPoolOptions db_options;
  sidecar::SidecarOptions sidecar_options;
  watchdog::WatchdogOptions watchdog_options;
  watcher::scheduler::SchedulerTiming scheduler_timing;
  // Between resolving the data folder and starting the logger: the main
  // window's start-up visibility.
  std::function<void()> place_main_window;
  // The tray's state with its icon setter; empty: a state without an icon.
  std::function<std::shared_ptr<app::TrayState>()> make_tray_state;
  // Shows why the start cannot go on (a window on the desktop); empty: the
  // reason goes to standard error only.
  std::function<void(std::string_view title, std::string_view text)> show_startup_failure;

  [[nodiscard]] static SetupSeams defaults();
};

// Everything the sequence made, for the GUI steps and for tests.
struct StartupServices {
  std::filesystem::path data_dir;
  std::uint16_t rc_port = 0;
  // What the connection details say until the first worker start; no worker
  // ever listens with them, each start makes its own.
  std::string rc_user;
  std::string rc_pass;
  std::shared_ptr<db::DbPool> db;
  std::shared_ptr<SharedSidecar> sidecar;
  std::shared_ptr<sidecar::RcClient> rc;
  std::shared_ptr<safety::TrashRoot> trash;
  std::shared_ptr<app::TrayState> tray;
  // Keeps the tray's facts from the store and the runs' reports current.
  std::shared_ptr<commands::sync::StatusFeed> status_feed;
  std::shared_ptr<SharedOrchestrator> orchestrator;
  std::shared_ptr<FileWatcher> watcher;
  // Owns the scheduler's loop: it ends when this goes.
  std::shared_ptr<watcher::scheduler::Scheduler> scheduler;
  std::shared_ptr<watchdog::WatchdogTimers> watchdog_timers;
  watchdog::MonitorConfig monitor;
  std::shared_ptr<QuitFlag> quit;
};

// Steps 1 and 3 to 25 of the sequence on `app`, which receives the managed
// services; `hooks` receives what the commands need beyond them.
StartupServices run_startup_steps(const std::shared_ptr<app::AppHandle>& app,
                                  const SetupSeams& seams, CommandHooks& hooks);

// The whole sequence for the desktop application: the window's visibility,
// the steps above, then the tray. The error is the tray's.
Status setup_app(app::DesktopApp& app, bool start_hidden,
                 const std::shared_ptr<CommandHooks>& hooks);

// Pauses the orchestrator under its read lock (the flag has its own lock).
runtime::Task<void> restore_paused_state(std::shared_ptr<SharedOrchestrator> orchestrator);

// Watches the folder of every active pair; a pair that cannot be watched is
// logged and skipped, a listing error ends the task silently.
runtime::Task<void> watch_active_pairs(std::shared_ptr<db::DbPool> db,
                                       std::shared_ptr<FileWatcher> watcher);

// Whether a batch runs now: a pair claimed in this process, or any pair lock
// held (this process or the terminal client). Unsure counts as busy.
[[nodiscard]] watchdog::SyncActivityProbe sync_activity_probe(
    std::shared_ptr<SharedOrchestrator> orchestrator, std::filesystem::path data_dir);

// The claim undo takes on a pair: the pair's active-sync claim in this
// process and its lock against other processes.
[[nodiscard]] safety::ClaimPair pair_claimer(std::shared_ptr<SharedOrchestrator> orchestrator,
                                             std::filesystem::path data_dir);

}  // namespace quorvane::shell
