/*
 * Runs one stored batch from its rows to its final report. run_batch owns the request for the
 * whole run and calls execute_step, which does the guarded part and hands back an optional error
 * instead of reporting anything itself. The two share the summary's pair id: execute_step receives
 * it by reference and replaces it with the pair named in the rows. Whatever comes back, run_batch
 * goes on to reload the rows, lift the watcher suppression and choose between the error and the
 * success report, so cleanup does not depend on the outcome. Store reads go through
 * runtime::run_blocking, which keeps them off the coroutine's own thread.
 */
#include "commands/sync_batch_run.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "base/paths.h"
#include "commands/notifications.h"
#include "commands/preferences.h"
#include "commands/sync_activity.h"
#include "db/db_pool.h"
#include "platform/pair_lock.h"
#include "platform/sleep_guard.h"
#include "runtime/runtime.h"
#include "sync_engine/orchestrator.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"
#include "watcher/file_watcher.h"

namespace quorvane::commands::sync {
namespace {

using Json = nlohmann::ordered_json;
using sync_engine::SyncError;

// The one status execute_step lets through. sync_execute tests for the same text with its own
// literal, so the two must change together.
constexpr std::string_view kPlanned = "planned";

// Judges by the operation type alone. Rows of type create, delete and some third type count as 2.
bool counts_as_changed(const db::SyncOperation& row) {
  return row.operation_type == "create" || row.operation_type == "update" ||
         row.operation_type == "delete";
}

// Serves both as the "sync:start" payload and as the context of the telemetry records, so a field
// added here shows up in both.
Json batch_context(const std::string& batch_id) {
  Json context = Json::object();
  context["batchId"] = batch_id;
  return context;
}

// The execution step: pause, rows, claim, lock, sleep inhibitor, engine.
// `pair_id` becomes the first row's pair once the rows are read.
runtime::Task<std::optional<SyncError>> execute_step(const sync_engine::Orchestrator& orchestrator,
                                                     const BatchRunRequest& request,
                                                     std::string& pair_id) {
  // Asked before anything is read or taken, so a paused run has nothing to give back.
  if (co_await orchestrator.is_paused()) co_return SyncError::paused();

  const auto& db = *request.db;
  // The lambda may capture by reference because this coroutine stays suspended, with its frame
  // alive, until the read is done.
  auto rows = co_await runtime::run_blocking(
      [&db, &request] { return db.get_batch_operations(request.batch_id); });
  if (!rows) co_return SyncError::journal(rows.error().to_string());
  if (rows->empty()) co_return SyncError::not_found(std::string(kEmptyBatchText));
  // Rows already executed, failed or rolled back are never run again.
  std::vector<db::SyncOperation> planned;
  // The row count is an upper bound, so moving rows over does not reallocate.
  planned.reserve(rows->size());
  for (auto& row : *rows) {
    if (row.status == kPlanned) planned.push_back(std::move(row));
  }
  // A batch holds a row per file: the emptied rows are not kept while it runs.
  std::vector<db::SyncOperation>().swap(*rows);
  // Differs from the empty batch above: three rows that have all been executed end here, and the
  // text tells the user why nothing runs.
  if (planned.empty()) co_return SyncError::not_found(no_planned_rows_text(request.batch_id));
  // Writes through to the caller's summary. The returns above leave the request's pair id there;
  // from here on, errors and events name the row's pair.
  pair_id = planned.front().sync_pair_id;

  // Settles rivalry inside this process first; a refused claim ends the run before the lock folder
  // is looked at.
  auto claim = orchestrator.try_begin_sync(pair_id);
  if (!claim) co_return SyncError::already_syncing(pair_id);

  // The terminal client in another process may be running this pair.
  if (request.lock_dir.empty()) {
    co_return SyncError::config(
        fmt::format("Cannot lock sync pair {}: no application data folder", pair_id));
  }
  std::shared_ptr<platform::pair_lock::PairLock> lock = request.held_lock;
  // A lock that was handed over but has since been released counts as no lock, and a new one is
  // taken.
  if (lock == nullptr || !lock->held()) {
    auto taken = platform::pair_lock::PairLock::try_acquire(request.lock_dir, pair_id);
    // The result has two layers. An error means the attempt itself failed and becomes a
    // configuration error; an empty value means another holder has the lock and becomes "already
    // syncing", as a refused claim does.
    if (!taken) {
      co_return SyncError::config(
          fmt::format("Cannot lock sync pair {}: {}", pair_id, taken.error()));
    }
    if (!*taken) co_return SyncError::already_syncing(pair_id);
    lock = std::make_shared<platform::pair_lock::PairLock>(std::move(**taken));
  }

  auto progress =
      request.progress ? request.progress : make_progress_emitter(request.app, request.batch_id);
  std::optional<SyncError> outcome;
  {
    // Taken after every check has passed, so a refused run does not keep the machine awake.
    auto sleep = platform::SleepGuard::acquire();
    auto executed =
        co_await orchestrator.execute_batch(request.location, request.batch_id, std::move(planned),
                                            pair_id, progress, request.confirmed_deletions);
    // Kept in a variable rather than returned at once, so that the releases below also run for a
    // failed batch.
    if (!executed) outcome = std::move(executed).error();
    sleep.release();
  }
  // Given back in the reverse order of taking, and before run_batch waits its settle delay, so the
  // pair is not blocked during that wait. When the caller passed held_lock this is the same
  // object, so the caller's lock is released too.
  lock->release();
  claim->release();
  co_return outcome;
}

struct AccountNames {
  std::string provider;
  std::string name;
};

// Goes from the pair to its account. A failed read or a missing row at either step gives two empty
// texts, and the run still counts as successful.
AccountNames account_names(const db::DbPool& db, const std::string& pair_id) {
  auto pair = db.get_sync_pair(pair_id);
  if (!pair || !pair->has_value()) return {};
  auto account = db.get_account((*pair)->account_id);
  if (!account || !account->has_value()) return {};
  return {(*account)->provider, (*account)->name};
}

// Filters the open conflicts of all pairs down to one pair: five open, two of them for this pair,
// gives 2. A failed read gives 0.
std::uint64_t unresolved_conflicts_of(const db::DbPool& db, const std::string& pair_id) {
  auto conflicts = db.list_unresolved_conflicts();
  if (!conflicts) return 0;
  std::uint64_t n = 0;
  for (const auto& c : *conflicts) {
    if (c.sync_pair_id == pair_id) ++n;
  }
  return n;
}

}  // namespace

std::string no_planned_rows_text(std::string_view batch_id) {
  return fmt::format("Batch {} has no planned operations (already executed, failed or rolled back)",
                     batch_id);
}

// A registered folder wins over the default one. The empty path returned when there is neither
// makes execute_step stop with a configuration error.
std::filesystem::path lock_dir_from_state(app::AppHandle& app) {
  if (auto dir = app.try_state<BatchLockDir>()) return dir->data_dir;
  return paths::app_data_dir().value_or(std::filesystem::path());
}

sync_engine::ProgressCallback make_progress_emitter(std::shared_ptr<app::AppHandle> app,
                                                    std::string batch_id,
                                                    std::optional<std::string> pair_id) {
  // The callback owns its copies of the handle and the ids, so it does not depend on the lifetime
  // of whoever made it.
  return [app = std::move(app), batch_id = std::move(batch_id),
          pair_id = std::move(pair_id)](const sync_engine::ProgressUpdate& u) {
    Json payload = Json::object();
    payload["batchId"] = batch_id;
    if (pair_id) payload["syncPairId"] = *pair_id;
    payload["currentFile"] = u.current_file;
    payload["direction"] = u.direction;
    payload["fileCompleted"] = u.file_completed;
    payload["fileTotal"] = u.file_total;
    payload["completed"] = u.completed;
    payload["total"] = u.total;
    // JSON has no number for infinity or NaN, which a rate can become when no time has passed.
    if (std::isfinite(u.speed)) {
      payload["speed"] = u.speed;
    } else {
      payload["speed"] = nullptr;
    }
    (void)app->emit_ordered(kSyncProgressEvent, payload);
  };
}

runtime::Task<BatchRunResult> run_batch(const sync_engine::Orchestrator& orchestrator,
                                        BatchRunRequest request) {
  // The request was taken by value and lives in the coroutine frame, so these references stay good
  // across each suspension below.
  auto& app = *request.app;
  const auto& db = *request.db;
  if (request.emit_start) (void)app.emit_ordered(kSyncStartEvent, batch_context(request.batch_id));
  if (request.watcher && request.suppress_at_start) request.watcher->suppress(request.pair_id);

  BatchRunResult result;
  auto& summary = result.summary;
  summary.pair_id = request.pair_id;
  // The error is stored, not returned, because the suppression must still be lifted further down.
  result.error = co_await execute_step(orchestrator, request, summary.pair_id);

  // What the completion reports, read after the engine has stored its statuses.
  co_await runtime::run_blocking([&] {
    // A failed reload is treated as no rows: the count is then 0, unless the request brings its
    // own, and there are no file names.
    auto rows = db.get_batch_operations(request.batch_id);
    const auto reloaded = rows ? std::move(*rows) : std::vector<db::SyncOperation>{};
    std::uint64_t changed = 0;
    for (const auto& row : reloaded) changed += counts_as_changed(row) ? 1 : 0;
    summary.files_changed = request.files_changed.value_or(changed);
    summary.file_names = changed_file_names(reloaded, kCompletionFileNames);
    summary.action = std::string(batch_action_verb(reloaded));
    summary.label = request.label ? *request.label : pair_label(db, request.pair_id);
  });

  // Failed runs wait as well, since a batch may have changed local files before it failed.
  if (request.settle_delay.count() > 0) co_await runtime::sleep_for(request.settle_delay);
  // Uses the request's pair id, the one that was suppressed, and not the summary's, which
  // execute_step may have replaced.
  if (request.watcher) request.watcher->unsuppress(request.pair_id);

  const auto context = batch_context(request.batch_id);
  if (result.error) {
    const std::string text = result.error->to_string();
    // Leaves without telemetry, event or notification, but after the suppression has been lifted.
    if (result.already_syncing() && !request.report_already_syncing) co_return result;
    if (request.action_name) telemetry::action_error(*request.action_name, text, context);
    if (request.emit_outcome) {
      Json payload = Json::object();
      payload["batchId"] = request.batch_id;
      payload["syncPairId"] = summary.pair_id;
      payload["error"] = text;
      (void)app.emit_ordered(kSyncErrorEvent, payload);
    }
    if (request.notify) {
      notifications::notify_if_enabled(request.app, db, preferences::kNotifyOnSyncError.key,
                                       preferences::kNotifyOnSyncError.fallback, "Sync failed",
                                       fmt::format("{} \u2014 {}", summary.label, text));
    }
    co_return result;
  }

  if (request.action_name) telemetry::action_success(*request.action_name, context);
  // Read on the success path alone; a failed run returns with provider, account name and conflict
  // count at their defaults.
  co_await runtime::run_blocking([&] {
    const auto names = account_names(db, request.pair_id);
    summary.provider = names.provider;
    summary.account_name = names.name;
    summary.conflict_count =
        request.conflict_count.value_or(unresolved_conflicts_of(db, request.pair_id));
  });
  // Runs whether or not events and notifications are switched on.
  if (request.on_success) request.on_success();
  if (request.emit_outcome) {
    Json payload = Json::object();
    payload["batchId"] = request.batch_id;
    payload["syncPairId"] = summary.pair_id;
    payload["filesChanged"] = summary.files_changed;
    payload["provider"] = summary.provider;
    payload["accountName"] = summary.account_name;
    payload["fileNames"] = summary.file_names;
    payload["action"] = summary.action;
    payload["conflictCount"] = summary.conflict_count;
    (void)app.emit_ordered(kSyncCompleteEvent, payload);
  }
  if (request.notify && summary.conflict_count == 0) {
    notifications::notify_if_enabled(
        request.app, db, preferences::kNotifyOnSyncComplete.key,
        preferences::kNotifyOnSyncComplete.fallback, provider_display_name(summary.provider),
        completion_body(summary.account_name, summary.label, summary.file_names,
                        summary.files_changed, summary.action));
  }
  co_return result;
}

}  // namespace quorvane::commands::sync
