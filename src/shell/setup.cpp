#include "shell/setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/main_thread.h"
#include "app/tray_state.h"
#include "base/paths.h"
#include "base/private_files.h"
#include "base/process.h"
#include "base/uuid.h"
#include "commands/notifications.h"
#include "commands/notifications_send.h"
#include "commands/preferences.h"
#include "commands/status_feed.h"
#include "commands/sync_batch_run.h"
#include "db/damaged_file.h"
#include "platform/pair_lock.h"
#include "runtime/runtime.h"
#include "safety/archive_prune.h"
#include "safety/trash_root.h"
#include "shell/ipc_info.h"
#include "shell/open_roots_setup.h"
#include "shell/rclone_config_problem.h"
#include "shell/setup_settings.h"
#include "shell/shell_state.h"
#include "shell/startup_failure.h"
#include "sidecar/bandwidth.h"
#include "sidecar/config_security.h"
#include "sidecar/rc_client.h"
#include "sidecar/rclone_binary.h"
#include "sync_engine/orchestrator.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"
#include "watchdog/recovery.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_lib";

// Binds 127.0.0.1:0 so the system picks a free port, reads it and closes the
// socket at once; rclone binds the port when it starts.
std::uint16_t pick_rc_port_or_stop() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    stop_process("Failed to find an available port for rclone RC", process::os_error_text(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    stop_process("Failed to find an available port for rclone RC", process::os_error_text(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    stop_process("TcpListener has no local address", process::os_error_text(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

void write_connection_details(const fs::path& dir, const IpcInfo& info) {
  if (auto written = write_ipc_info(dir, info); !written) {
    QV_WARN(kTarget, "Failed to write IPC info file (CLI may not work): {}", written.error());
  }
}

// Stops the worker at exit, waiting for it; the exit handler logs the outcome.
RcloneStopOutcome stop_worker(const std::shared_ptr<SharedSidecar>& sidecar) {
  auto stopped = runtime::block_on(
      [](std::shared_ptr<SharedSidecar> s) -> runtime::Task<Result<void, sidecar::SidecarError>> {
        auto manager = co_await s->write();
        co_return co_await manager->stop_async();
      }(sidecar));
  if (stopped) return {RcloneStop::Stopped, {}};
  if (stopped.error().kind() == sidecar::SidecarError::Kind::NotRunning) {
    return {RcloneStop::NotRunning, {}};
  }
  return {RcloneStop::Failed, stopped.error().to_string()};
}

std::shared_ptr<app::TrayState> iconless_tray_state() {
  return app::TrayState::create([](app::MainJob job) { job(); },
                                [](const app::OverallStatus&) -> Result<bool> { return false; });
}

class UndoClaim final : public safety::PairClaim {
 public:
  UndoClaim(sync_engine::ActiveSyncGuard guard, std::optional<platform::pair_lock::PairLock> lock)
      : guard_(std::move(guard)), lock_(std::move(lock)) {}

 private:
  sync_engine::ActiveSyncGuard guard_;
  std::optional<platform::pair_lock::PairLock> lock_;
};

}  // namespace

void stop_process(std::string_view message, const std::optional<std::string>& error) {
  if (error) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(message.size()), message.data(),
                 error->c_str());
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
  std::fflush(stderr);
  std::abort();
}

SetupSeams SetupSeams::defaults() {
  SetupSeams s;
  s.app_data_dir = [] { return paths::app_data_dir(); };
  s.home_dir = [] { return paths::home_dir(); };
  s.init_logging = [](const fs::path& dir) { telemetry::init(dir); };
  s.secure_rclone_config = [](const fs::path& dir) {
    return sidecar::config_security::initialize(dir);
  };
  s.resource_dir = []() -> Result<fs::path> {
    auto dir = commands::notifications::NotifySendOptions::defaults().resource_dir;
    if (!dir) return err("no resource folder beside the executable");
    return *dir;
  };
  s.resolve_rclone = [](const std::optional<fs::path>& resources) {
    return sidecar::rclone_binary::resolve_rclone_binary(resources);
  };
  return s;
}

runtime::Task<void> restore_paused_state(std::shared_ptr<SharedOrchestrator> orchestrator) {
  auto orch = co_await orchestrator->read();
  co_await orch->pause();
}

runtime::Task<void> watch_active_pairs(std::shared_ptr<db::DbPool> db,
                                       std::shared_ptr<FileWatcher> watcher) {
  auto pairs = db->list_sync_pairs();
  if (!pairs) co_return;
  for (const auto& pair : *pairs) {
    if (!pair.is_active) continue;
    if (auto watched = watcher->watch(pair.id, pair.local_path); !watched) {
      QV_ERROR(kTarget, "Failed to watch pair {}: {}", pair.id, watched.error());
    }
  }
}

watchdog::SyncActivityProbe sync_activity_probe(std::shared_ptr<SharedOrchestrator> orchestrator,
                                                fs::path data_dir) {
  return [orchestrator, data_dir]() -> runtime::Task<bool> {
    // Never wait for the orchestrator here: the caller holds the sidecar
    // manager's write lock, and a queued writer of the orchestrator would
    // make the wait a lock-order hazard. Not knowing counts as busy.
    auto orch = orchestrator->try_read();
    if (!orch) co_return true;
    if (!(*orch)->active_pairs().empty()) co_return true;
    auto held = platform::pair_lock::any_held(data_dir);
    co_return !held || *held;
  };
}

safety::ClaimPair pair_claimer(std::shared_ptr<SharedOrchestrator> orchestrator,
                               fs::path data_dir) {
  return
      [orchestrator, data_dir](const std::string& pair_id) -> std::unique_ptr<safety::PairClaim> {
        auto orch = orchestrator->try_read();
        if (!orch) return nullptr;
        auto guard = (*orch)->try_begin_sync(pair_id);
        if (!guard) return nullptr;
        auto lock = platform::pair_lock::PairLock::try_acquire(data_dir, pair_id);
        if (lock && !*lock) return nullptr;  // another process is syncing the pair
        if (!lock) {
          QV_WARN(kTarget, "Undo of pair {} goes on without its lock: {}", pair_id, lock.error());
          return std::make_unique<UndoClaim>(std::move(*guard), std::nullopt);
        }
        return std::make_unique<UndoClaim>(std::move(*guard), std::move(**lock));
      };
}

StartupServices run_startup_steps(const std::shared_ptr<app::AppHandle>& app,
                                  const SetupSeams& seams, CommandHooks& hooks) {
  StartupServices s;

  // 1. The data folder. Only computed; the store creates it.
  auto data_dir = seams.app_data_dir ? seams.app_data_dir() : std::nullopt;
  if (!data_dir) stop_process("Failed to get app data directory");
  s.data_dir = *data_dir;

  // 2. The main window (desktop only).
  if (seams.place_main_window) seams.place_main_window();

  // 3. Logging. The folder is made first so debug.log can be opened on the
  // very first start; a failure here surfaces when the store opens it. The
  // folder and what an earlier version left readable to others are narrowed
  // to the owner first.
  for (const auto& dir :
       {s.data_dir, sidecar::config_security::config_file_in(s.data_dir).parent_path()}) {
    if (auto narrowed = private_files::restrict_folder_files(dir); !narrowed) {
      QV_WARN(kTarget, "Could not make the data folder private: {}", narrowed.error());
    }
  }
  if (seams.init_logging) seams.init_logging(s.data_dir);

  // 4. rclone's configuration protection.
  if (seams.secure_rclone_config) {
    if (auto secured = seams.secure_rclone_config(s.data_dir); !secured) {
      QV_ERROR(kTarget, "Failed to initialize rclone credential security (continuing anyway): {}",
               secured.error());
      // Kept for the page, which loads long after this line was written.
      app->manage(std::make_shared<RcloneConfigProblem>(
          rclone_config_problem(s.data_dir, secured.error())));
    } else {
      QV_INFO(kTarget, "Rclone credential security initialized successfully");
    }
  }

  // 5. The resource folder.
  std::optional<fs::path> resources;
  if (seams.resource_dir) {
    if (auto dir = seams.resource_dir()) {
      resources = *dir;
    } else {
      QV_WARN(kTarget, "Could not resolve app resource directory for rclone: {}", dir.error());
    }
  }

  // 6. The rclone program.
  if (seams.resolve_rclone) {
    if (auto program = seams.resolve_rclone(resources)) {
      QV_INFO(kTarget, "Using preferred rclone binary at {}", program->string());
    } else {
      QV_INFO(kTarget, "No bundled rclone binary found, using system PATH");
    }
  }

  // 7. The store.
  auto db = db::DbPool::create(s.data_dir, seams.db_options);
  if (!db && db::is_damaged_database(db.error())) {
    // The user's decision (a backup, a fresh start): the file stays as it is.
    end_startup(seams.show_startup_failure,
                fmt::format("Quorvane cannot read its sync state {}: {}\nThe file was left as it "
                            "is. Restore it from a backup, or move it away to start again "
                            "without your pairs and accounts.",
                            (s.data_dir / db::kSyncStateFileName).string(), db.error().to_string()),
                kStoreUnreadableExitCode);
  }
  if (!db) stop_process("Failed to initialize database", db.error().debug_string());
  s.db = std::move(*db);

  // 8. The debug-log flag and the log level.
  telemetry::set_debug_log_enabled(read_debug_log_flag(*s.db));
  telemetry::set_log_level(commands::preferences::read(*s.db, commands::preferences::kLogLevel));

  // 9. The worker's memory limits.
  const MemoryLimitSettings limits = read_memory_limits(*s.db);

  // 10, 11. Port and credentials of the remote control, new at every start.
  s.rc_port = pick_rc_port_or_stop();
  s.rc_user = uuid::new_v4();
  s.rc_pass = uuid::new_v4();

  // 12. The connection details for the terminal client, before any rclone runs.
  write_connection_details(s.data_dir, {s.rc_port, s.rc_user, s.rc_pass});

  // 13. The sidecar manager, stopped. Every worker start makes new
  // credentials (and may move the port); the connection details follow.
  s.sidecar = std::make_shared<SharedSidecar>(s.rc_port, sidecar::settings_from_store(s.db),
                                              seams.sidecar_options);
  s.sidecar->try_write().value()->set_link_changed_hook(
      [dir = s.data_dir](std::uint16_t port, const sidecar::RcCredentials& credentials) {
        write_connection_details(dir, {port, credentials.user, credentials.pass});
      });
  // A worker that died on its own is told to the page as it happens.
  s.sidecar->try_write().value()->set_worker_exited_hook(
      [weak = std::weak_ptr<app::AppHandle>(app)](const process::ExitStatus& status,
                                                  bool restarting) {
        if (auto handle = weak.lock()) {
          (void)handle->emit("sidecar:exited", nlohmann::json{{"status", status.to_string()},
                                                              {"restarting", restarting}});
        }
      });

  // 14. The remote-control client, following the manager's port and
  // credentials; it sends nothing while no worker runs.
  s.rc = std::make_shared<sidecar::RcClient>(s.sidecar->try_read().value()->link());

  // 15. The archive root.
  auto home = seams.home_dir ? seams.home_dir() : std::nullopt;
  s.trash = std::make_shared<safety::TrashRoot>(
      safety::TrashRoot::locate(home, s.data_dir)
          .value_or(safety::TrashRoot(s.data_dir / safety::kTrashFolderName)));

  // 16. The tray's state, with the facts of the store from the start: the
  // tray is often all the user sees of the program.
  s.tray = seams.make_tray_state ? seams.make_tray_state() : iconless_tray_state();
  s.status_feed = commands::sync::StatusFeed::start(
      app, s.db, [tray = s.tray](const app::StatusFacts& facts) { tray->set_facts(facts); });

  // 17. The orchestrator, turning the tray icon while pairs sync and showing
  // its pause there. Its insufficient-space warnings go through the user's
  // notification choice.
  sync_engine::OrchestratorOptions orchestrator_options;
  orchestrator_options.execution.notify = commands::notifications::bind_notifier(app, s.db);
  orchestrator_options.on_pause_set = [tray = s.tray](bool paused) { tray->set_paused(paused); };
  s.orchestrator = std::make_shared<SharedOrchestrator>(
      s.db, s.rc, sync_engine::TrashRoot(s.trash->path()),
      sync_engine::make_tray_handle([tray = s.tray](bool syncing) { tray->set_syncing(syncing); }),
      std::move(orchestrator_options));

  // 18, 19. The folder watcher, registered at once, and the watching of
  // every active pair in the background. Its automatic run is plugged in
  // with the scheduler's (step 20); changes before that are logged and
  // debounced only.
  auto watcher = FileWatcher::create(s.db, app);
  if (!watcher) stop_process("Failed to create file watcher", watcher.error());
  s.watcher = std::move(*watcher);
  s.watcher->set_notifier(commands::notifications::bind_notifier(app, s.db));
  app->manage(s.watcher);
  runtime::spawn(watch_active_pairs(s.db, s.watcher), "watch_active_pairs");

  // 20. The scheduler, then the automatic run of both triggers.
  s.scheduler = start_automatic_syncs(app, s.db, s.orchestrator, s.sidecar, s.rc, s.watcher,
                                      s.data_dir, seams.scheduler_timing);

  // 21. The watchdog's timers, registered at once.
  s.watchdog_timers = std::make_shared<watchdog::WatchdogTimers>();
  app->manage(s.watchdog_timers);

  // 22. Batches an earlier run left unfinished.
  s.monitor.sidecar = s.sidecar;
  s.monitor.rc = s.rc;
  s.monitor.db = s.db;
  s.monitor.rss_limit_mb = limits.rss_limit_mb;
  s.monitor.vmsize_limit_mb = limits.vmsize_limit_mb;
  s.monitor.vmdata_limit_mb = limits.vmdata_limit_mb;
  s.monitor.sync_activity = sync_activity_probe(s.orchestrator, s.data_dir);
  s.monitor.data_dir = s.data_dir;
  (void)watchdog::monitor::recover_incomplete_batches(s.monitor);

  // 23. The persisted global pause.
  if (read_persisted_pause(*s.db)) {
    runtime::block_on(restore_paused_state(s.orchestrator));
    QV_INFO(kTarget, "Restored persisted paused state: sync is paused");
  }

  // 24. The watchdog task. It never starts rclone.
  std::weak_ptr<app::AppHandle> weak_app = app;
  watchdog::SettingsSubscribe subscribe =
      [weak_app](std::function<void()> notify) -> std::function<void()> {
    auto strong = weak_app.lock();
    if (!strong) return {};
    const auto id = strong->listen(std::string(watchdog::kSettingsChangedEvent),
                                   [notify](const nlohmann::json&) { notify(); });
    return [weak_app, id] {
      if (auto a = weak_app.lock()) a->unlisten(id);
    };
  };
  runtime::spawn(watchdog::run_loop(s.monitor, s.watchdog_timers, std::move(subscribe),
                                    seams.watchdog_options),
                 "watchdog");
  // Archive retention starts after the recovery above, which may still need
  // archived files, and then runs once a day.
  runtime::spawn(safety::prune_archive_loop(s.db, s.trash->path()), "archive_prune");

  // 25. The remaining shared services, for the commands and handlers.
  app->manage(s.db);
  app->manage(s.rc);
  app->manage(s.trash);
  install_open_roots(s.db, s.trash);
  app->manage(s.orchestrator);
  app->manage(
      std::make_shared<commands::sync::BatchLockDir>(commands::sync::BatchLockDir{s.data_dir}));
  app->manage(s.sidecar);
  app->manage(s.tray);
  app->manage(s.status_feed);
  s.quit = std::make_shared<QuitFlag>();
  app->manage(s.quit);
  auto services = std::make_shared<ShellServices>();
  services->read_setting = [db = s.db](std::string_view key) -> Result<std::optional<std::string>> {
    auto value = db->get_setting(key);
    if (!value) return err(value.error().to_string());
    return *value;
  };
  services->write_setting = [db = s.db](std::string_view key, std::string_view value) -> Status {
    if (auto written = db->set_setting(key, value); !written) {
      return err(written.error().to_string());
    }
    return ok();
  };
  services->stop_rclone = [sidecar = s.sidecar] { return stop_worker(sidecar); };
  app->manage(services);
  auto notify_options = commands::notifications::NotifySendOptions::defaults();
  notify_options.resource_dir = resources;
  app->manage(std::make_shared<commands::notifications::NotifySendOptions>(notify_options));
  hooks.set_claim_pair(pair_claimer(s.orchestrator, s.data_dir));
  return s;
}

}  // namespace quorvane::shell
