/*
 * Starts a batch for the page and returns without waiting for it to finish. sync_execute does the
 * checks that can refuse the call, then suppresses the pair in the watcher and spawns
 * execute_batch_task. The task holds the orchestrator's read guard, fills in a BatchRunRequest and
 * leaves the run, the report and the lifting of the suppression to run_batch.
 */
#include "commands/sync_execute.h"

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "sync_engine/orchestrator.h"
#include "telemetry/telemetry.h"
#include "watcher/file_watcher.h"

namespace quorvane::commands::sync {
namespace {

using Json = nlohmann::ordered_json;

Json batch_context(const std::string& batch_id) {
  Json context = Json::object();
  context["batchId"] = batch_id;
  return context;
}

}  // namespace

// The parameters are taken by value because the task is detached: sync_execute may have returned,
// and its locals be gone, while this still runs.
runtime::Task<void> execute_batch_task(std::shared_ptr<app::AppHandle> app,
                                       std::shared_ptr<SharedOrchestrator> orchestrator,
                                       std::shared_ptr<watcher::FileWatcher> watcher,
                                       std::shared_ptr<db::DbPool> db, std::string batch_id,
                                       std::string pair_id, SyncExecuteOptions options,
                                       std::optional<std::uint64_t> confirmed_deletions) {
  (void)app->emit_ordered(kSyncStartEvent, batch_context(batch_id));
  // The guard is a local, so it is held to the end of the task, settle delay included. The start
  // event goes out first, so waiting for the guard does not hold it back.
  auto orch = co_await orchestrator->read();

  BatchRunRequest request;
  request.app = app;
  request.db = db;
  request.batch_id = batch_id;
  request.pair_id = pair_id;
  request.progress = make_progress_emitter(app, batch_id);
  request.lock_dir = lock_dir_from_state(*app);
  request.watcher = watcher;
  request.suppress_at_start = false;
  // The start event was sent above; leaving this on would send it twice.
  request.emit_start = false;
  request.settle_delay = options.settle_delay;
  request.action_name = std::string(kExecuteAction);
  request.confirmed_deletions = confirmed_deletions;
  (void)co_await run_batch(*orch, std::move(request));
  // The batch may have made the pair's folder.
  if (watcher) co_await runtime::run_blocking([&] { watcher->watch_pending(); });
}

runtime::Task<Status> sync_execute(std::shared_ptr<app::AppHandle> app,
                                   std::shared_ptr<SharedOrchestrator> orchestrator,
                                   std::shared_ptr<watcher::FileWatcher> watcher,
                                   std::shared_ptr<db::DbPool> db,
                                   std::shared_ptr<SharedSidecar> sidecar, std::string batch_id,
                                   std::optional<std::uint64_t> confirmed_deletions) {
  telemetry::action_start(kExecuteAction, batch_context(batch_id));

  // From here to the sidecar check each return happens before the watcher is suppressed, so a
  // refused call has nothing to undo.
  auto rows = co_await runtime::run_blocking(
      [&db, &batch_id] { return db->get_batch_operations(batch_id); });
  if (!rows) co_return err(rows.error().to_string());
  if (rows->empty()) co_return err(std::string(kEmptyBatchText));
  // Running a finished batch again would replay its deletes and copies over
  // whatever changed since.
  bool any_planned = false;
  // An early answer for the page. execute_step reads the rows again and filters them itself, since
  // they may change before the task gets to run.
  for (const auto& row : *rows) any_planned = any_planned || row.status == "planned";
  if (!any_planned) co_return err(no_planned_rows_text(batch_id));
  // front() is valid because an empty batch was refused above.
  const std::string pair_id = rows->front().sync_pair_id;
  // The worker starts only for a batch that can run: a refused call leaves
  // it (and the credentials each start makes) alone.
  if (auto running = co_await ensure_sidecar_running(*sidecar); !running) {
    co_return err(running.error().to_string());
  }

  // Without registered options the delay is kCompletionSettleDelay, 3000 ms.
  SyncExecuteOptions options;
  if (auto configured = app->try_state<SyncExecuteOptions>()) options = *configured;

  // Done before the spawn so that the batch's first local change already finds the pair
  // suppressed.
  if (watcher) watcher->suppress(pair_id);
  runtime::spawn(execute_batch_task(app, std::move(orchestrator), watcher, std::move(db), batch_id,
                                    pair_id, options, confirmed_deletions),
                 "sync_execute");

  Json success = batch_context(batch_id);
  // Tells this record, which means "started", from the one run_batch writes under the same action
  // name when the batch has succeeded.
  success["state"] = "spawned";
  telemetry::action_success(kExecuteAction, success);
  co_return ok();
}

}  // namespace quorvane::commands::sync
