/*
 * Connects the periodic scheduler and the folder watcher to automatic runs built from one set of
 * services. The scheduler has to start first, because its state is among those services; the runs
 * are plugged in afterwards.
 */
#include "shell/setup_scheduler.h"

#include "app/app_handle.h"
#include "commands/auto_run.h"
#include "watcher/file_watcher.h"

namespace quorvane::shell {

std::shared_ptr<watcher::scheduler::Scheduler> start_automatic_syncs(
    const std::shared_ptr<app::AppHandle>& app, std::shared_ptr<db::DbPool> db,
    std::shared_ptr<watcher::scheduler::SharedOrchestrator> orchestrator,
    std::shared_ptr<watcher::scheduler::SharedSidecar> sidecar,
    std::shared_ptr<sidecar::RcClient> rc, const std::shared_ptr<watcher::FileWatcher>& watcher,
    const std::filesystem::path& data_dir, watcher::scheduler::SchedulerTiming timing) {
  watcher::scheduler::SchedulerOptions options;
  options.timing = timing;
  options.worker_busy = watcher::scheduler::worker_busy_probe(std::move(rc), data_dir);
  // Pass db, orchestrator and sidecar without moving them: the services below still need them.
  auto scheduler =
      watcher::scheduler::Scheduler::start(app, db, orchestrator, sidecar, std::move(options));

  commands::sync::AutoRunServices services;
  services.app = app;
  services.db = std::move(db);
  services.orchestrator = std::move(orchestrator);
  services.sidecar = std::move(sidecar);
  services.scheduler = scheduler->state();
  services.watcher = watcher;
  services.lock_dir = data_dir;
  // Done before either trigger is given its run.
  commands::sync::resume_failing_pairs(*services.db, *services.failing);
  // The scheduler's run is built first because the next line moves services away. With a null
  // watcher only the scheduler gets a run.
  scheduler->set_run(commands::sync::make_scheduler_run(services));
  if (watcher) watcher->set_run_pair(commands::sync::make_watcher_run(std::move(services)));
  // The application keeps the loop for its whole life.
  app->manage(scheduler);
  return scheduler;
}

}  // namespace quorvane::shell
