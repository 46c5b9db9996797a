// Orchestrator::execute_batch: the deletion guard again, the local folder,
// the delete pass one operation at a time, the copy pass on a bounded set of
// workers, then the baseline and the summary.

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/process.h"
#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "sidecar/rc_client.h"
#include "sync_engine/activity.h"
#include "sync_engine/baseline.h"
#include "sync_engine/bulk_staging.h"
#include "sync_engine/bulk_transfer.h"
#include "sync_engine/delete_pass.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/differ.h"
#include "sync_engine/file_operations.h"
#include "sync_engine/leftover_temps.h"
#include "sync_engine/orchestrator.h"
#include "sync_engine/remote_target_check.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::sync_engine {
namespace {

namespace fs = std::filesystem;
using orchestrator::kCategorySync;
using orchestrator::kLevelError;
using orchestrator::kLevelInfo;
using orchestrator::kLevelWarning;

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";
constexpr std::string_view kPerfTarget = "perf";
constexpr std::string_view kTrashEnabledKey = "safetyTrashEnabled";
constexpr std::size_t kFailureReserve = 16;

constexpr std::string_view kPlanned = "planned";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kSafeDetection = "safe";

// One finished copy-pass operation, as a worker hands it back.
struct WorkerResult {
  std::size_t index = 0;
  std::optional<FileOperationOutcome> outcome;
  std::string panic;  // set when the operation threw
};

struct CopyWork {
  FileOperationContext context;
  std::vector<db::SyncOperation> operations;
  std::vector<std::optional<std::string>> mod_times;
  std::vector<std::optional<db::PlannedRemoteTarget>> remote_targets;
  std::function<void(const db::SyncOperation&)> on_started;
  std::atomic<std::size_t> next{0};
};

// Pulls the next operation until none is left: as many of these run as the
// tuning allows transfers, however large the batch.
runtime::Task<void> copy_worker(std::shared_ptr<CopyWork> work,
                                runtime::Sender<WorkerResult> results) {
  for (;;) {
    const std::size_t i = work->next.fetch_add(1);
    if (i >= work->operations.size()) break;
    WorkerResult r;
    r.index = i;
    try {
      if (work->on_started) work->on_started(work->operations[i]);
      r.outcome = co_await orchestrator::run_file_operation(
          work->context, work->operations[i], work->mod_times[i], work->remote_targets[i]);
    } catch (const std::exception& e) {
      r.panic = e.what();
    } catch (...) {
      r.panic = "unknown panic payload";
    }
    if (!co_await results.send(std::move(r))) break;
  }
}

bool archive_enabled(const db::DbPool& db) {
  auto value = db.get_setting(kTrashEnabledKey);
  if (!value || !value->has_value()) return true;
  const std::string& v = **value;
  if (v.size() != 4) return false;
  std::string lower = v;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true";
}

void mark(const db::DbPool& db, const std::string& id, std::string_view status,
          const std::optional<std::string>& error = std::nullopt) {
  if (auto r = db.update_operation_status(id, status, error); !r) {
    QV_WARN(kTarget, "Failed to mark operation {} {}: {}", id,
            status == kCompleted ? "completed" : "failed", r.error().to_string());
  }
}

void mark_completed(const db::DbPool& db, const std::vector<std::string>& ids) {
  if (auto r = db.mark_operations_completed(ids); !r) {
    QV_WARN(kTarget, "Failed to mark {} operations completed at once, marking each: {}", ids.size(),
            r.error().to_string());
    for (const std::string& id : ids) mark(db, id, kCompleted);
  }
}

void perf_mark(std::string_view label, const std::string& detail) {
  if (telemetry::is_debug_log_enabled()) QV_INFO(kPerfTarget, "{}: {}", label, detail);
}

std::string folder_key(std::string_view path) {
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Where the batch looks for temp files its pair's earlier batches left: the
// pair's folders without those of the pairs inside them. A pair of one file
// owns no folder, only its file: just the folder holding it is looked at.
std::optional<orchestrator::LeftoverSweep> leftover_sweep_of(const db::DbPool& db,
                                                             const db::SyncPair& pair,
                                                             const ResolvedLocation& where) {
  orchestrator::LeftoverSweep sweep;
  sweep.local_folder = where.local_path;
  sweep.remote_fs = where.remote_fs;
  sweep.remote_folder = where.remote_path;
  sweep.recursive = folder_key(where.local_path) == folder_key(pair.local_path);
  auto pairs = db.list_sync_pairs();
  if (!pairs) {
    QV_WARN(kTarget, "Could not read the sync pairs; no leftover temp files removed: {}",
            pairs.error().to_string());
    return std::nullopt;
  }
  sweep.excluded = orchestrator::nested_pair_exclusions(pair, where.remote_fs, where.remote_path,
                                                        where.local_path, *pairs);
  // Pairs of other accounts may sit inside this folder as well. A pair on
  // the same folder, or around it without leaving it out, writes here too.
  const std::string outer = folder_key(where.local_path);
  const std::string prefix = outer == "/" ? outer : outer + "/";
  const std::string remote = folder_key("/" + where.remote_path);
  bool shared_local = false;
  bool shared_remote = false;
  for (const auto& other : *pairs) {
    if (other.id == pair.id) continue;
    const std::string inner = folder_key(other.local_path);
    if (inner.size() > prefix.size() && inner.starts_with(prefix)) {
      sweep.excluded.push_back(inner.substr(prefix.size()));
    }
    auto parsed = orchestrator::parse_remote_location(other.remote_path);
    const bool same_fs = parsed && parsed->fs == where.remote_fs;
    const std::string other_remote = same_fs ? folder_key("/" + parsed->path) : std::string();
    const bool leaves_us_out = same_fs && other.account_id == pair.account_id &&
                               remote.starts_with(other_remote == "/" ? "/" : other_remote + "/") &&
                               remote != other_remote;
    const std::string around = inner == "/" ? inner : inner + "/";
    if (inner == outer || (outer.starts_with(around) && !leaves_us_out)) shared_local = true;
    if (same_fs && other_remote == remote) shared_remote = true;
  }
  const auto quiet_since = rfc3339::now() - orchestrator::kSharedFolderQuietPeriod;
  if (shared_local) sweep.local_written_before = quiet_since;
  if (shared_remote) sweep.remote_written_before = quiet_since;
  return sweep;
}

}  // namespace

runtime::Task<Result<void, SyncError>> Orchestrator::execute_batch(
    std::optional<ResolvedLocation> location, std::string batch_id,
    std::vector<db::SyncOperation> operations, std::string pair_id, ProgressCallback progress,
    std::optional<std::uint64_t> confirmed_deletions) const {
  const db::DbPool& db = *db_;
  const ExecutionOptions& options = options_.execution;

  // 1. The pair, the batch as stored now, and what it was planned against.
  struct Loaded {
    db::DbResult<std::optional<db::SyncPair>> pair = std::optional<db::SyncPair>();
    // The ids of the pair's rows of the batch still "planned".
    db::DbResult<std::vector<std::string>> planned = std::vector<std::string>();
    db::DbResult<std::optional<db::BatchPlan>> plan = std::optional<db::BatchPlan>();
  };
  Loaded loaded = co_await runtime::run_blocking([&] {
    Loaded l;
    l.pair = db.get_sync_pair(pair_id);
    if (l.pair && l.pair->has_value()) {
      l.planned = db.get_planned_operation_ids(batch_id, pair_id);
      l.plan = db.get_batch_plan(batch_id);
    }
    return l;
  });
  if (!loaded.pair) co_return err(SyncError::not_found(loaded.pair.error().to_string()));
  if (!loaded.pair->has_value()) {
    co_return err(SyncError::not_found(fmt::format("Sync pair {}", pair_id)));
  }
  const db::SyncPair pair = std::move(**loaded.pair);
  if (!loaded.planned) co_return err(SyncError::journal(loaded.planned.error().to_string()));
  if (!loaded.plan) co_return err(SyncError::journal(loaded.plan.error().to_string()));

  const auto run_started = telemetry::perf_start();
  perf_mark("execute_batch_start", fmt::format("batch_id={}, ops={}", batch_id, operations.size()));

  // Only rows still "planned" run: an executed batch is never replayed.
  std::unordered_set<std::string> planned_ids(loaded.planned->begin(), loaded.planned->end());
  // A batch holds a row per file: the ids are not kept while it runs.
  std::vector<std::string>().swap(*loaded.planned);
  std::vector<db::SyncOperation> ops;
  ops.reserve(operations.size());
  for (auto& op : operations) {
    if (planned_ids.count(op.id) != 0 && op.batch_id == batch_id) ops.push_back(std::move(op));
  }
  const bool had_operations = !operations.empty();
  std::vector<db::SyncOperation>().swap(operations);
  planned_ids = {};
  if (had_operations && ops.empty()) {
    QV_WARN(kTarget, "Batch {} has no planned operations; not executing it", batch_id);
    co_return err(SyncError::config(fmt::format("Batch {} has no planned operations", batch_id)));
  }
  std::unordered_map<std::string, std::optional<std::string>> mod_times;
  if (loaded.plan->has_value()) {
    for (auto& [id, t] : (*loaded.plan)->mod_times) mod_times.emplace(id, std::move(t));
  }
  const auto planned_mod_time = [&](const std::string& id) -> std::optional<std::string> {
    const auto it = mod_times.find(id);
    return it == mod_times.end() ? std::nullopt : it->second;
  };
  std::unordered_map<std::string, db::PlannedRemoteTarget> remote_targets;
  if (loaded.plan->has_value()) {
    for (auto& [id, t] : (*loaded.plan)->remote_targets) remote_targets.emplace(id, std::move(t));
  }
  const auto planned_target = [&](const std::string& id) -> std::optional<db::PlannedRemoteTarget> {
    const auto it = remote_targets.find(id);
    if (it == remote_targets.end()) return std::nullopt;
    return it->second;
  };

  // 3. Deletes and planned bytes.
  std::uint64_t delete_count = 0;
  std::uint64_t total_bytes = 0;
  for (const auto& op : ops) {
    if (op.operation_type == kOpDelete) {
      ++delete_count;
    } else {
      total_bytes += static_cast<std::uint64_t>(op.file_size);  // wraps, as planned bytes do
    }
  }

  const auto activity = [&](std::string_view level, std::string_view title, std::string detail) {
    orchestrator::record_activity(db, level, kCategorySync, pair.account_id, pair.id, title,
                                  std::move(detail), batch_id);
  };

  // 4. The deletion guard.
  if (delete_count >= 1) {
    const std::uint64_t limit = co_await runtime::run_blocking(
        [&] { return orchestrator::deletion_guard_limit(db, pair); });
    if (orchestrator::deletion_guard_trips(delete_count, limit, confirmed_deletions)) {
      std::string message =
          fmt::format("Deletion guard: {} deletions exceeds threshold of {}", delete_count, limit);
      co_await runtime::run_blocking([&] { activity(kLevelError, "Sync Blocked", message); });
      telemetry::perf_event("execute_batch (blocked)", run_started);
      co_return err(SyncError::config(std::move(message)));
    }
  }

  // 5-6. Started; the tuning.
  const TransferTuning tuning = co_await runtime::run_blocking([&] {
    activity(kLevelInfo, "Sync Started", fmt::format("Syncing {} files...", ops.size()));
    return orchestrator::resolve_transfer_tuning(db, pair, options_.on_battery);
  });
  const nlohmann::json config = tuning.config();

  // 7. Where the batch works: as planned, else as the caller says, else
  // resolved now.
  ResolvedLocation where;
  if (loaded.plan->has_value()) {
    const db::BatchPlan& plan = **loaded.plan;
    where = ResolvedLocation{plan.remote_fs, plan.remote_path, plan.local_path};
  } else if (location) {
    where = std::move(*location);
  } else {
    auto parsed = orchestrator::parse_remote_location(pair.remote_path);
    if (!parsed) co_return err(std::move(parsed).error());
    const SingleFileResolution resolved =
        co_await resolve_single_file_pair(*rc_, parsed->fs, parsed->path, pair.local_path, tuning);
    where = ResolvedLocation{parsed->fs, resolved.remote_folder, resolved.local_folder};
  }

  // 8. The local folder. A pair that has synced files never gets an empty
  // folder made for it: a missing folder there is an unmounted disk or a
  // moved folder, not a first sync.
  std::optional<std::string> folder_error =
      co_await runtime::run_blocking([&]() -> std::optional<std::string> {
        struct stat st {};
        if (::stat(where.local_path.c_str(), &st) == 0) return std::nullopt;
        const int lookup_errno = errno;
        auto rows = db.get_file_metadata(pair.id);
        if (!rows || !rows->empty()) {
          return fmt::format("Local folder {} is not available ({}) and the pair has synced files",
                             where.local_path, process::os_error_text(lookup_errno));
        }
        std::error_code ec;
        fs::create_directories(where.local_path, ec);
        if (ec) return fmt::format("Failed to create local dir: {}", ec.message());
        QV_INFO(kTarget, "Created local sync directory: {}", where.local_path);
        return std::nullopt;
      });
  if (folder_error) {
    co_await runtime::run_blocking([&] { activity(kLevelError, "Sync Failed", *folder_error); });
    telemetry::perf_event("execute_batch (failed)", run_started);
    co_return err(SyncError::config(std::move(*folder_error)));
  }

  // A killed run of this pair may have left jobs running in the worker and
  // temp files on both sides. Whoever runs the batch holds the pair's lock,
  // so nothing else of the pair is under way: its jobs are stopped and its
  // temp files removed before this batch writes its own.
  co_await runtime::run_blocking([&] {
    const auto orphans = orchestrator::stop_orphaned_jobs(*rc_, db, pair.id, batch_id);
    auto sweep = leftover_sweep_of(db, pair, where);
    if (!sweep) return;
    for (const auto& op : ops) sweep->own_ids.insert(op.id);
    // A job that would not stop still writes its file; it goes next time.
    for (const auto& running : orphans.still_running_batches) {
      auto rows = db.get_batch_operations(running);
      if (!rows) return;
      for (const auto& row : *rows) sweep->own_ids.insert(row.id);
    }
    sweep->rc = rc_.get();
    sweep->config = &config;
    // The preview listed both trees a moment ago: what it came upon is swept.
    if (loaded.plan->has_value()) sweep->seen = (*loaded.plan)->temps;
    (void)orchestrator::remove_leftover_temps(*sweep);
    orchestrator::StagingSweep staging;
    staging.local_folder = sweep->local_folder;
    staging.rc = rc_.get();
    staging.remote_fs = sweep->remote_fs;
    staging.remote_folder = sweep->remote_folder;
    staging.config = &config;
    staging.own_batches.insert(batch_id);
    staging.own_batches.insert(orphans.still_running_batches.begin(),
                               orphans.still_running_batches.end());
    staging.is_pair_batch = [&db, &pair](std::string_view id) {
      auto rows = db.get_batch_operations(id);
      return rows && !rows->empty() && rows->front().sync_pair_id == pair.id;
    };
    staging.local_written_before = sweep->local_written_before;
    staging.remote_written_before = sweep->remote_written_before;
    (void)orchestrator::remove_leftover_staging(staging);
  });

  // 9-10. Working state.
  bool had_failure = false;
  // Paths whose cloud file changed after the preview: kept, held as
  // conflicts; not a failure of the batch.
  std::unordered_set<std::string> held;
  std::vector<std::string> held_paths;
  std::vector<std::string> failures;
  failures.reserve(kFailureReserve);
  std::unordered_set<std::string> completed;
  completed.reserve(ops.size());
  std::vector<db::FileMetadata> baseline_rows;
  baseline_rows.reserve(ops.size());
  // The pair's own "archive" policy wins over the preference.
  const bool archive = co_await runtime::run_blocking(
      [&] { return always_archive_local_deletions(pair) || archive_enabled(db); });

  orchestrator::JobRunner runner;
  runner.rc = rc_.get();
  runner.group = batch_id;
  runner.config = config;
  runner.poll_interval_ms = tuning.job_poll_interval_ms;
  runner.options = &options;

  // rclone keeps every stats group until told otherwise. A group whose
  // transfer is still running (a job that would not stop by its deadline)
  // stays: a later batch of the pair finds its jobs by it.
  const auto drop_stats_group = [&]() -> runtime::Task<void> {
    co_await runtime::run_blocking([&] {
      auto stats = rc_->core_stats(batch_id);
      if (stats && stats->transferring && !stats->transferring->empty()) return;
      (void)rc_->call("core/stats-delete", nlohmann::json{{"group", batch_id}});
    });
  };

  // 11. The delete pass, one operation at a time.
  const auto delete_started = telemetry::perf_start();
  DeleteContext deletes{runner,           where.remote_fs, where.remote_path,
                        where.local_path, db_.get(),       trash_root_.path(),
                        archive};
  for (const auto& op : ops) {
    if (op.operation_type != kOpDelete) continue;
    if (co_await is_paused()) {
      QV_WARN(kTarget, "Sync paused during delete pass");
      co_await drop_stats_group();
      co_return err(SyncError::paused());
    }
    auto claimed =
        co_await runtime::run_blocking([&] { return db.claim_planned_operations({op.id}); });
    if (!claimed) {
      QV_WARN(kTarget, "Failed to mark operation {} as in_progress: {}", op.id,
              claimed.error().to_string());
      continue;
    }
    if (claimed->empty()) continue;  // no longer planned: someone else ran it
    if (options.on_operation_started) options.on_operation_started(op);
    DeleteOutcome outcome = co_await orchestrator::run_delete(deletes, op, planned_mod_time(op.id));
    if (outcome.completed) {
      completed.insert(op.id);
      co_await runtime::run_blocking([&] { mark(db, op.id, kCompleted); });
    } else {
      had_failure = true;
      failures.push_back(outcome.failure_entry);
      co_await runtime::run_blocking([&] { mark(db, op.id, kFailed, outcome.error_text); });
    }
  }
  telemetry::perf_event("execute_batch.delete_pass", delete_started);

  // 12. The copy pass.
  const auto copy_started = telemetry::perf_start();
  if (co_await is_paused()) {
    QV_WARN(kTarget, "Sync paused during copy pass");
    co_await drop_stats_group();
    co_return err(SyncError::paused());
  }
  auto work = std::make_shared<CopyWork>();
  {
    std::vector<std::string> ids;
    for (const auto& op : ops) {
      if (op.operation_type != kOpDelete) ids.push_back(op.id);
    }
    std::unordered_set<std::string> claimed_ids;
    if (!ids.empty()) {
      auto claimed =
          co_await runtime::run_blocking([&] { return db.claim_planned_operations(ids); });
      if (claimed) {
        claimed_ids.insert(claimed->begin(), claimed->end());
      } else {
        QV_WARN(kTarget, "Failed to mark operation {} as in_progress: {}", ids.front(),
                claimed.error().to_string());
      }
    }
    for (const auto& op : ops) {
      if (claimed_ids.count(op.id) == 0) continue;
      work->operations.push_back(op);
      work->mod_times.push_back(planned_mod_time(op.id));
      work->remote_targets.push_back(planned_target(op.id));
    }
  }
  if (!work->operations.empty()) {
    BaselineContext baseline;
    baseline.rc = rc_.get();
    baseline.pair_id = pair.id;
    baseline.remote_fs = where.remote_fs;
    baseline.remote_folder = where.remote_path;
    baseline.local_folder = where.local_path;
    baseline.synced_at = rfc3339::now_text();
    baseline.config = config;
    auto agreed = co_await runtime::run_blocking([&] {
      return rc_->negotiate_hash_type(where.remote_fs, config, where.local_path, config);
    });
    if (agreed) {
      baseline.hash_type = *agreed;
    } else {
      QV_WARN(kTarget, "Unable to negotiate common content hash type for metadata: {}",
              agreed.error().to_string());
    }
    work->context.runner = runner;
    work->context.baseline = std::move(baseline);
    work->context.db = db_.get();
    work->context.trash_root = trash_root_.path();
    work->context.progress = progress;
    work->context.total_bytes = total_bytes;
    work->context.versioning = pair.versioning_enabled;
    work->context.versions_to_keep = pair.versioning_max_versions < 0
                                         ? 0u
                                         : static_cast<std::uint32_t>(pair.versioning_max_versions);
    work->on_started = options.on_operation_started;
    work->context.losers = co_await runtime::run_blocking([&] {
      // Only a file the batch writes over can lose a conflict: the rows of
      // its targets, not the whole baseline of a large tree.
      // A first sync has none to look for.
      std::vector<std::string> targets;
      if (auto any = db.has_file_metadata(pair.id); !any || *any) {
        targets.reserve(work->operations.size());
        for (const auto& op : work->operations) targets.push_back(op.target_path);
      }
      auto rows = db.get_file_metadata_at(pair.id, targets);
      if (!rows) {
        // Without the last sync's state every replaced file counts as an
        // edit and is kept.
        QV_WARN(kTarget, "Could not read the baseline; keeping every replaced file: {}",
                rows.error().to_string());
      }
      return std::make_shared<ConflictLosers>(
          rows ? std::move(*rows) : std::vector<db::FileMetadata>{},
          pair.change_detection == kSafeDetection);
    });

    // Results in finishing order; this task alone writes their rows.
    const auto record = [&](const db::SyncOperation& op,
                            FileOperationOutcome& outcome) -> runtime::Task<void> {
      if (!outcome.error) {
        completed.insert(op.id);
        if (outcome.baseline) baseline_rows.push_back(std::move(*outcome.baseline));
        co_await runtime::run_blocking([&] { mark(db, op.id, kCompleted); });
        co_return;
      }
      if (outcome.held_as_conflict) {
        held.insert(op.id);
        held_paths.push_back(op.target_path);
        const std::string text = outcome.error->text();
        co_await runtime::run_blocking([&] { mark(db, op.id, kFailed, text); });
        co_return;
      }
      had_failure = true;
      const std::string text = outcome.error->to_string();
      QV_ERROR(kTarget, "File operation failed for {}: {}", outcome.source_path, text);
      failures.push_back(fmt::format("{}: {}", outcome.source_path, text));
      co_await runtime::run_blocking([&] { mark(db, op.id, kFailed, text); });
    };

    // Many new or saved-again files one way go to the worker as one job;
    // what that leaves goes file by file below.
    std::vector<bool> settled(work->operations.size(), false);
    bool any_settled = false;
    for (const std::string_view direction : {kToRemote, kToLocal}) {
      auto indices =
          orchestrator::bulk_candidates(work->operations, work->remote_targets, direction);
      if (indices.empty() || indices.size() < options.bulk_min_files) continue;
      if (options.on_operation_started) {
        for (const std::size_t i : indices) options.on_operation_started(work->operations[i]);
      }
      const orchestrator::BulkBatch batch{work->operations, work->mod_times, work->remote_targets};
      auto bulk = co_await orchestrator::run_bulk_copies(work->context, std::string(direction),
                                                         batch, indices);
      // A bulk run settles thousands of files at once: their rows are marked
      // in one transaction rather than one each.
      std::vector<std::string> completed_ids;
      for (auto& done : bulk.settled) {
        settled[done.index] = true;
        any_settled = true;
        const db::SyncOperation& op = work->operations[done.index];
        if (done.outcome.error) {
          co_await record(op, done.outcome);
          continue;
        }
        completed.insert(op.id);
        if (done.outcome.baseline) baseline_rows.push_back(std::move(*done.outcome.baseline));
        completed_ids.push_back(op.id);
      }
      if (!completed_ids.empty()) {
        co_await runtime::run_blocking([&] { mark_completed(db, completed_ids); });
      }
    }
    if (any_settled) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < settled.size(); ++i) {
        if (settled[i]) continue;
        // A string moved onto itself comes out empty: an operation that
        // stays in place is left alone.
        if (kept != i) {
          work->operations[kept] = std::move(work->operations[i]);
          work->mod_times[kept] = std::move(work->mod_times[i]);
          work->remote_targets[kept] = std::move(work->remote_targets[i]);
        }
        ++kept;
      }
      work->operations.resize(kept);
      work->mod_times.resize(kept);
      work->remote_targets.resize(kept);
    }

    const std::size_t workers = std::min<std::size_t>(
        work->operations.size(),
        static_cast<std::size_t>(std::max<std::int64_t>(1, tuning.transfers)));
    auto [sender, receiver] = runtime::make_channel<WorkerResult>();
    for (std::size_t i = 0; i < workers; ++i) {
      runtime::spawn(copy_worker(work, sender), "copy_worker");
    }
    sender = runtime::Sender<WorkerResult>();  // the workers hold the only senders now

    // 13.
    while (auto r = co_await receiver.recv()) {
      const db::SyncOperation& op = work->operations[r->index];
      if (!r->outcome) {
        had_failure = true;
        QV_ERROR(kTarget, "File operation task panicked: {}", r->panic);
        failures.push_back(fmt::format("(task panic): {}", r->panic));
        continue;
      }
      co_await record(op, *r->outcome);
    }
  }
  telemetry::perf_event("execute_batch.copy_pass", copy_started);
  co_await drop_stats_group();

  // 14. The baseline and the summary.
  const auto with_kept_losers = [&](std::string detail) {
    if (!work->context.losers) return detail;
    const std::string line =
        orchestrator::kept_losers_line(pair.conflict_resolution, work->context.losers->kept());
    return line.empty() ? detail : detail + "\n" + line;
  };
  co_return co_await runtime::run_blocking([&]() -> Result<void, SyncError> {
    const orchestrator::BaselinePaths done = orchestrator::baseline_paths(ops, completed);
    if (!done.stale.empty() || !done.recorded.empty()) {
      const auto saved =
          orchestrator::save_baseline(db, pair.id, where, baseline_rows, done, options);
      if (saved == orchestrator::BaselineSaved::Failed) {
        activity(kLevelWarning, "Sync metadata not saved",
                 "Files were synced, but their metadata baseline could not be saved. The next "
                 "sync may re-check or re-transfer these files.");
      } else if (saved == orchestrator::BaselineSaved::PairMoved) {
        activity(kLevelWarning, "Sync metadata not saved",
                 "The pair's folders changed while this sync ran. Its files were synced in the "
                 "old folders; the next sync compares the new folders afresh.");
      }
    }
    if (!had_failure) {
      (void)db.update_account_last_sync(pair.account_id);
      orchestrator::record_root_device(
          db, pair.id, where.local_path,
          options_.root_device ? options_.root_device : stat_root_device);
      // A held path was not applied: the summary counts what was.
      const std::size_t applied = static_cast<std::size_t>(std::count_if(
          ops.begin(), ops.end(), [&](const auto& op) { return held.count(op.id) == 0; }));
      std::string detail = orchestrator::summary_detail(ops, total_bytes, held);
      if (!held_paths.empty()) detail += "\n" + orchestrator::held_conflicts_line(held_paths);
      activity(held_paths.empty() ? kLevelInfo : kLevelWarning,
               fmt::format("Sync Applied: {} change(s)", applied), with_kept_losers(detail));
      telemetry::perf_event("execute_batch", run_started);
      return ok();
    }
    std::string detail =
        fmt::format("{} operation(s) failed: {}", failures.size(), fmt::join(failures, "; "));
    if (!held_paths.empty()) detail += "\n" + orchestrator::held_conflicts_line(held_paths);
    activity(kLevelError, "Sync Failed", with_kept_losers(detail));
    telemetry::perf_event("execute_batch (failed)", run_started);
    return err(SyncError::rclone(std::move(detail)));
  });
}

}  // namespace quorvane::sync_engine
