// The sync and sync-pair commands.

#include "app/app_handle.h"
#include "commands/status_feed.h"
#include "commands/sync_remote_browse.h"
#include "commands/sync_sidecar.h"
#include "shell/command_table_pending.h"
#include "shell/command_table_records.h"
#include "shell/command_table_registrar.h"
#include "sync_engine/pause_commands.h"

namespace quorvane::shell::table {
namespace {

using Json = nlohmann::ordered_json;
using pending::App;
using pending::Db;
using pending::OptText;
using pending::Orchestrator;
using pending::Rc;
using pending::Sidecar;
using pending::Watcher;

// A scan or an execution started from the page uses the rclone worker: it
// counts itself so that the scheduler's idle stop leaves the worker alone
// meanwhile. (A batch's execution also holds its pair lock, which the idle
// stop respects too.)
watcher::WorkerUse use_worker(app::AppHandle& app) {
  // Without a managed scheduler state there is no count to raise; the empty WorkerUse lets the
  // command go on all the same.
  auto state = app.try_state<SyncSchedulerState>();
  return state ? state->use_worker() : watcher::WorkerUse{};
}

// Browsing a remote asks the rclone worker, which runs only on demand: right
// after start-up (or after the idle stop) there is none until something
// starts it. A target the browse refuses anyway starts nothing.
runtime::Task<Status> worker_running(Sidecar sidecar, const std::string& remote,
                                     const std::string& path) {
  // A null sidecar or a refused target counts as ok here, not as an error, so that the browse that
  // follows runs and gives its own answer. The coroutine holds remote and path by reference, so
  // the strings must outlive it: both callers await it in place and move their strings only
  // afterwards.
  if (!sidecar || !commands::sync::check_browse_target(remote, path)) co_return ok();
  auto running = co_await commands::sync::ensure_sidecar_running(*sidecar);
  // The sidecar's error is a structured one; the reply needs its text.
  if (!running) co_return err(running.error().to_string());
  co_return ok();
}

// sync_start and sync_start_counts share the body and differ in the reply.
template <Json (*Write)(const sync_engine::SyncPreview&)>
runtime::Task<Result<Json>> start_and_write(App app, Db db, Orchestrator orchestrator,
                                            Sidecar sidecar, std::string pair_id, OptText path,
                                            OptText trigger_source,
                                            std::optional<bool> confirm_empty_root,
                                            std::optional<std::int64_t> confirm_deletions) {
  // Taken before the call below, which moves app away and leaves it empty. As a local of the
  // coroutine, `use` survives every suspension and is released only when the body ends, so the
  // worker stays counted for the whole scan, on the failure path too.
  const auto use = use_worker(*app);
  auto preview = co_await pending::sync_start(
      std::move(app), std::move(db), std::move(orchestrator), std::move(sidecar),
      std::move(pair_id), std::move(path), std::move(trigger_source), confirm_empty_root,
      confirm_deletions);
  if (!preview) co_return err(std::move(preview).error());
  // Write is fixed at compile time by the registration: scan_result_json for sync_start,
  // scan_counts_json for sync_start_counts. The scan itself does not know which reply is wanted.
  co_return Write(*preview);
}

// Adds nothing to pending::sync_execute but the worker count around it; result and errors pass
// through unchanged.
runtime::Task<Status> execute(App app, Orchestrator orchestrator, Watcher watcher, Db db,
                              Sidecar sidecar, std::string batch_id,
                              std::optional<std::int64_t> confirm_deletions) {
  const auto use = use_worker(*app);
  // Awaiting here, instead of handing the inner task back to the caller, keeps `use` alive until
  // the execution has finished. Returned unawaited, the task would outlive the count and the idle
  // stop could take the worker away in the middle of a batch.
  co_return co_await pending::sync_execute(std::move(app), std::move(orchestrator),
                                           std::move(watcher), std::move(db), std::move(sidecar),
                                           std::move(batch_id), confirm_deletions);
}

}  // namespace

void register_sync_commands(Registrar& r) {
  using app::app_handle;
  using app::opt_bool;
  using app::opt_int;
  using app::opt_text;
  using app::text;

  // This extractor list and the one of sync_start_counts both feed start_and_write, so a parameter
  // added there needs its extractor in both, at the same position.
  r.add("sync_start", &start_and_write<&scan_result_json>, app_handle(), service<db::DbPool>(),
        service<SharedOrchestrator>(), service<SharedSidecar>(), text("pairId"), opt_text("path"),
        opt_text("triggerSource"), opt_bool("confirmEmptyRoot"), opt_int("confirmDeletions"));
  r.add("sync_start_counts", &start_and_write<&scan_counts_json>, app_handle(),
        service<db::DbPool>(), service<SharedOrchestrator>(), service<SharedSidecar>(),
        text("pairId"), opt_text("path"), opt_text("triggerSource"), opt_bool("confirmEmptyRoot"),
        opt_int("confirmDeletions"));
  // The order follows execute, not sync_start: orchestrator and watcher come before the database.
  r.add("sync_execute", &execute, app_handle(), service<SharedOrchestrator>(),
        service<FileWatcher>(), service<db::DbPool>(), service<SharedSidecar>(), text("batchId"),
        opt_int("confirmDeletions"));
  r.add("sync_pause_all", &sync_engine::commands::sync_pause_all, service<db::DbPool>(),
        service<SharedOrchestrator>());
  r.add("sync_resume_all", &sync_engine::commands::sync_resume_all, service<db::DbPool>(),
        service<SharedOrchestrator>());
  r.add("sync_get_active_pairs", &sync_engine::commands::sync_get_active_pairs,
        service<SharedOrchestrator>());
  // The limit on the number of pairs is given to the extractor, which works on the arguments
  // before the command body is entered.
  r.add("sync_set_pending_pairs", &commands::sync::sync_set_pending_pairs, app_handle(),
        app::text_list("pairIds", commands::sync::kMaxPendingPairs));
  r.add(
      "sync_list_conflicts",
      [](Db db) -> runtime::Task<Result<Json>> {
        auto conflicts = co_await pending::sync_list_conflicts(std::move(db));
        if (!conflicts) co_return err(std::move(conflicts).error());
        co_return conflict_views_json(*conflicts);
      },
      service<db::DbPool>());
  r.add("sync_resolve_conflict", &pending::sync_resolve_conflict, app_handle(),
        service<db::DbPool>(), text("conflictId"), text("resolution"));
  // These coroutine lambdas capture nothing. Parameters are copied or moved into the coroutine
  // frame and survive a suspension, but captures would stay in the closure object and could be
  // gone when the body resumes.
  r.add(
      "sync_resolve_remote_item_id",
      [](Rc rc, Sidecar sidecar, std::string remote,
         std::string path) -> runtime::Task<Result<Json>> {
        // The worker has to be running before the remote is asked, and a failed start ends the
        // command with its error. Only sidecar is moved here, because remote and path are still
        // needed by the call below.
        if (auto running = co_await worker_running(std::move(sidecar), remote, path); !running)
          co_return err(std::move(running).error());
        auto item = co_await pending::sync_resolve_remote_item_id(std::move(rc), std::move(remote),
                                                                  std::move(path));
        if (!item) co_return err(std::move(item).error());
        co_return remote_item_id_json(*item);
      },
      service<sidecar::RcClient>(), service<SharedSidecar>(), text("remote"), text("path"));
  // Its body takes rc, remote and path itself; the extraction below has the
  // same keys and failures.
  r.add(
      "sync_folder_tree",
      [](Rc rc, Sidecar sidecar, std::string remote,
         std::string path) -> runtime::Task<Result<Json>> {
        // Same order as in sync_resolve_remote_item_id: start the worker on demand, then browse.
        // The error is moved out of `running`, whose scope is the if statement.
        if (auto running = co_await worker_running(std::move(sidecar), remote, path); !running)
          co_return err(std::move(running).error());
        auto items =
            co_await pending::sync_folder_tree(std::move(rc), std::move(remote), std::move(path));
        if (!items) co_return err(std::move(items).error());
        co_return list_items_json(*items);
      },
      service<sidecar::RcClient>(), service<SharedSidecar>(), text("remote"), text("path"));
  // An ordinary function and not a coroutine: the pairs are read and written to JSON before the
  // handler returns.
  r.add(
      "sync_pair_list",
      [](Db db, OptText account_id) -> Result<Json> {
        auto pairs = pending::sync_pair_list(std::move(db), std::move(account_id));
        if (!pairs) return err(std::move(pairs).error());
        return sync_pairs_json(*pairs);
      },
      service<db::DbPool>(), opt_text("accountId"));
  r.add(
      "sync_pair_create",
      [](App app, Db db, Watcher watcher, db::SyncPair pair) -> Result<Json> {
        auto created = pending::sync_pair_create(std::move(app), std::move(db), std::move(watcher),
                                                 std::move(pair));
        if (!created) return err(std::move(created).error());
        // The reply is the pair that sync_pair_create returned, not the one the page sent, so the
        // page should go on with the values it gets back.
        return created->to_json_value();
      },
      app_handle(), service<db::DbPool>(), service<FileWatcher>(),
      app::record<db::SyncPair>("pair", &db::SyncPair::from_json));
  // A creation parses a whole SyncPair from "pair"; an update parses the separate SyncPairUpdate
  // type from "updates" and names its target by "id". Each record extractor is given the from_json
  // function of its own type.
  r.add("sync_pair_update", &pending::sync_pair_update, app_handle(), service<db::DbPool>(),
        service<FileWatcher>(), text("id"),
        app::record<db::SyncPairUpdate>("updates", &db::SyncPairUpdate::from_json));
  r.add("sync_pair_delete", &pending::sync_pair_delete, app_handle(), service<db::DbPool>(),
        service<FileWatcher>(), text("id"));
}

}  // namespace quorvane::shell::table
