// Bulk uploads (bulk_transfer.h): one job copies the batch's local files
// into the cloud's staging folder; the staged copies are then moved into
// place a whole folder or a top-level folder's named files per job, and the
// targets are listed once for the baselines.

#include "sync_engine/bulk_transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "db/db_pool.h"
#include "runtime/channel.h"
#include "runtime/parallel.h"
#include "sidecar/rc_client.h"
#include "sync_engine/baseline.h"
#include "sync_engine/bulk_acceptance.h"
#include "sync_engine/bulk_folders.h"
#include "sync_engine/bulk_settle.h"
#include "sync_engine/bulk_sources.h"
#include "sync_engine/bulk_staging.h"
#include "sync_engine/bulk_steps.h"
#include "sync_engine/conflict_losers.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/remote_jobs.h"
#include "sync_engine/remote_target_check.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

using bulk::blocking;
using bulk::cloud_hash_here;
using bulk::Items;
using bulk::kTarget;
using bulk::Landed;
using bulk::list_named;
using bulk::look_at_sources;
using bulk::outcome_of;
using bulk::SettleBehind;
using bulk::SourcesNow;
using bulk::Stamps;
using bulk::target_paths;

constexpr std::size_t kDefaultParallelMoves = 4;
// A job costs the worker two folders to set up, a file list to read and its
// polls: below a top-level folder with this many staged files or fewer, each
// goes into place with a call of its own instead.
constexpr std::size_t kFewForAJob = 4;

// Moves one staged upload into place with one call (no job to poll).
bool move_into_place(const BaselineContext& b, const std::string& staging,
                     const std::string& path) {
  nlohmann::json params{{"srcFs", b.remote_fs},
                        {"srcRemote", join_remote_path(b.remote_folder, staging + "/" + path)},
                        {"dstFs", b.remote_fs},
                        {"dstRemote", join_remote_path(b.remote_folder, path)}};
  // The target was checked.
  params["_config"] = replacing_targets(b.config);
  auto moved = b.rc->call("operations/movefile", params);
  if (!moved) QV_INFO(kTarget, "{} was not moved into place: {}", path, moved.error().to_string());
  return static_cast<bool>(moved);
}

// How many moves into place run at once: as many as the worker checks files.
std::size_t parallel_moves(const FileOperationContext& ctx) {
  if (ctx.runner.config && ctx.runner.config->is_object()) {
    const auto it = ctx.runner.config->find("Checkers");
    if (it != ctx.runner.config->end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
      return static_cast<std::size_t>(it->get<std::int64_t>());
    }
  }
  return kDefaultParallelMoves;
}

// Moves the staged uploads `paths` into place; returns, position for
// position, whether each may have landed: a listing afterwards says which
// did. A folder that holds only cleared files goes as it is (bulk_folders.h).
// rclone refuses a bulk move out of a folder inside its destination, but
// "<staging>/<top>" and "<top>" do not overlap, so the other files below
// each top-level folder go in one sync/move job; the files at the top, and
// those of a top-level folder with only a few, go one call each.
runtime::Task<std::vector<char>> move_staged(const FileOperationContext& ctx,
                                             const bulk::UploadFolders& batch_folders,
                                             const std::vector<std::string>& paths) {
  const BaselineContext& b = ctx.baseline;
  const std::string staging = staging_folder_name(ctx.runner.group);
  const auto staged_fs = [&](const std::string& folder) {
    return folder_fs(b.remote_fs, join_remote_path(b.remote_folder, staging + "/" + folder));
  };
  const auto target_fs = [&](const std::string& folder) {
    return folder_fs(b.remote_fs, join_remote_path(b.remote_folder, folder));
  };
  std::vector<char> moved(paths.size(), 0);
  const bulk::FolderPlan plan = bulk::whole_folders(batch_folders, paths);
  std::map<std::string, std::vector<std::size_t>> below;  // by top-level folder
  std::vector<std::size_t> at_top;
  for (std::size_t k = 0; k < paths.size(); ++k) {
    if (plan.owner[k] != bulk::FolderPlan::kAlone) {
      moved[k] = 1;
      continue;
    }
    const std::size_t slash = paths[k].find('/');
    if (slash == std::string::npos) {
      at_top.push_back(k);
    } else {
      below[paths[k].substr(0, slash)].push_back(k);
    }
  }
  // Each job or call waits on its own polls and the worker's renames: a few
  // at once keep both busy. Whatever they did is read back from the listing
  // of what landed. The whole folders go first: a job of named files below
  // the same top-level folder then never looks at a folder while it moves.
  const std::size_t workers = parallel_moves(ctx);
  co_await runtime::run_parallel(
      plan.whole.size(), workers, [&](std::size_t i) -> runtime::Task<void> {
        const std::string& folder = plan.whole[i];
        co_await bulk::folder_move_job(ctx, staged_fs(folder), target_fs(folder));
      });
  std::vector<std::pair<std::string, std::vector<std::string>>> folders;  // top, paths below it
  std::vector<std::size_t> one_by_one = std::move(at_top);
  for (const auto& [top, members] : below) {
    if (members.size() <= kFewForAJob) {
      one_by_one.insert(one_by_one.end(), members.begin(), members.end());
      continue;
    }
    std::vector<std::string> inside;
    inside.reserve(members.size());
    for (const std::size_t k : members) {
      inside.push_back(paths[k].substr(top.size() + 1));
      moved[k] = 1;
    }
    folders.emplace_back(top, std::move(inside));
  }
  co_await runtime::run_parallel(
      folders.size(), workers, [&](std::size_t i) -> runtime::Task<void> {
        const auto& [top, inside] = folders[i];
        // A file where the folder should be fails the whole job: rclone will not
        // open a file as a folder, and the per-file path reports it.
        co_await bulk::bulk_job(ctx, "sync/move", staged_fs(top), target_fs(top), inside, nullptr,
                                bulk::AtTarget::Replace);
      });
  co_await runtime::run_parallel(
      one_by_one.size(), workers, [&](std::size_t j) -> runtime::Task<void> {
        const std::size_t k = one_by_one[j];
        auto done = co_await blocking([&] { return move_into_place(b, staging, paths[k]); });
        moved[k] = done && *done ? 1 : 0;
      });
  co_return moved;
}

// What the preview saw at an upload's target; nothing for a new file.
db::PlannedRemoteTarget expected_at(const BulkBatch& batch, std::size_t i) {
  const auto& planned = batch.remote_targets[i];
  return planned ? *planned : db::PlannedRemoteTarget{};
}

// The hash the targets of `indices` are listed with: the type the preview
// recorded for one of them, if any. Some remotes read a whole file to hash
// it, so none is asked for when no plan has one to compare.
std::optional<std::string> target_hash_type(const BulkBatch& batch,
                                            const std::vector<std::size_t>& indices) {
  for (const std::size_t i : indices) {
    if (auto type = planned_hash_type(expected_at(batch, i))) return type;
  }
  return std::nullopt;
}

// One chunk of staged uploads: each source is looked at again, a cloud file
// an update replaces that lost a conflict is kept, then the targets are
// looked at, the files moved into place and what landed listed. Files that
// did not land whole are settled or left in `result`; the ones that did are
// returned.
runtime::Task<std::unique_ptr<Landed>> place_uploads(const FileOperationContext& ctx,
                                                     const BulkBatch& batch,
                                                     const std::vector<std::size_t>& chunk,
                                                     const std::string& staging_fs,
                                                     const bulk::UploadFolders& folders,
                                                     const Stamps& before, BulkResult& result) {
  const BaselineContext& b = ctx.baseline;
  const std::vector<db::SyncOperation>& ops = batch.operations;
  const auto& mod_times = batch.mod_times;
  const SourcesNow sources = co_await look_at_sources(ctx, batch, chunk, before);
  // The staged copy of an untouched source needs no hash when the program
  // hashes the source for it; the others are compared by hash. Listed a
  // chunk at a time: one listing of every staged file would have the worker
  // hold all of it at once.
  const bool hash_here = cloud_hash_here(ctx) != ExtraHash::None;
  std::vector<std::string> plain;
  std::vector<std::string> hashed;
  for (const std::size_t i : chunk) {
    const bool untouched = sources.touched.count(ops[i].source_path) == 0;
    (hash_here && untouched ? plain : hashed).push_back(ops[i].target_path);
  }
  Items staged;
  for (const auto& [paths, hash_type] :
       {std::pair{&plain, std::optional<std::string>()}, std::pair{&hashed, b.hash_type}}) {
    if (paths->empty()) continue;
    auto listed = co_await blocking([&] { return list_named(ctx, staging_fs, *paths, hash_type); });
    if (!listed || !*listed) {
      result.left.insert(result.left.end(), chunk.begin(), chunk.end());
      co_return nullptr;
    }
    staged.merge(**listed);
  }
  std::vector<std::size_t> copied_whole;
  for (const std::size_t i : chunk) {
    const db::SyncOperation& op = ops[i];
    const auto source = sources.items.find(op.source_path);
    const auto copy = staged.find(op.target_path);
    if (source == sources.items.end() || copy == staged.end() ||
        !source_as_planned(op, mod_times[i], source->second) ||
        !same_file(copy->second, source->second, b.hash_type)) {
      if (copy != staged.end()) {
        QV_INFO(kTarget, "{} changed during the bulk copy; it is sent on its own", op.source_path);
      }
      result.left.push_back(i);
      continue;
    }
    copied_whole.push_back(i);
  }

  const std::string target_fs = folder_fs(b.remote_fs, b.remote_folder);
  const RemoteLoserContext losers{&ctx.runner, &ctx.baseline, ctx.trash_root, ctx.versions_to_keep,
                                  ctx.losers.get()};
  // The cloud files the updates replace, looked at in one listing rather
  // than one call each: one that holds an edit since the last sync is kept
  // before it is replaced. Without the listing each is looked at alone.
  std::optional<Items> replaced;
  if (ctx.losers != nullptr) {
    std::vector<std::string> updated;
    for (const std::size_t i : copied_whole) {
      if (ops[i].operation_type == kOpUpdate) updated.push_back(ops[i].target_path);
    }
    if (!updated.empty()) {
      auto listed = co_await blocking(
          [&] { return list_named(ctx, target_fs, updated, loser_hash_type(losers)); });
      if (listed && *listed) replaced = std::move(**listed);
    }
  }
  std::vector<std::size_t> accepted;
  for (const std::size_t i : copied_whole) {
    const db::SyncOperation& op = ops[i];
    if (op.operation_type == kOpUpdate) {
      // Named, not a temporary: GCC 12 mishandles a temporary built in a
      // conditional inside co_await.
      std::optional<sidecar::ListItem> listed;
      Result<void, SyncError> kept = ok();
      if (replaced) {
        if (const auto it = replaced->find(op.target_path); it != replaced->end()) {
          listed = it->second;
        }
        kept = co_await keep_remote_loser(losers, op, listed);
      } else {
        kept = co_await keep_remote_loser(losers, op);
      }
      if (!kept) {
        FileOperationOutcome out = outcome_of(op);
        out.error = std::move(kept).error();
        result.settled.push_back(BulkOutcome{i, std::move(out)});
        continue;
      }
    }
    accepted.push_back(i);
  }
  if (accepted.empty()) co_return nullptr;

  // A cloud file at a target that is not what the preview saw there is
  // someone's newer work.
  auto found = co_await blocking([&] {
    return list_named(ctx, target_fs, target_paths(ops, accepted),
                      target_hash_type(batch, accepted));
  });
  if (!found || !*found) {
    result.left.insert(result.left.end(), accepted.begin(), accepted.end());
    co_return nullptr;
  }

  std::vector<std::size_t> checked;
  for (const std::size_t i : accepted) {
    const db::SyncOperation& op = ops[i];
    const auto it = (**found).find(op.target_path);
    if (it == (**found).end() || !target_differs(it->second, expected_at(batch, i))) {
      checked.push_back(i);
      continue;
    }
    QV_WARN(kTarget, "Remote file {} changed after the preview; not replacing it", op.target_path);
    FileOperationOutcome out = outcome_of(op);
    const auto held = co_await blocking(
        [&] { return hold_remote_conflict(b, *ctx.db, op.target_path, it->second); });
    if (held && *held) {
      out.held_as_conflict = true;
      out.error = SyncError::config(held_conflict_text(op.target_path));
    } else {
      out.error = SyncError::config(
          fmt::format("Target changed after the preview; not replaced: {}", op.target_path));
    }
    result.settled.push_back(BulkOutcome{i, std::move(out)});
  }
  if (checked.empty()) co_return nullptr;

  const std::vector<std::string> paths = target_paths(ops, checked);
  const std::vector<char> moved = co_await move_staged(ctx, folders, paths);
  std::vector<std::string> moved_paths;
  for (std::size_t k = 0; k < checked.size(); ++k) {
    if (moved[k] != 0) moved_paths.push_back(paths[k]);
  }
  // Listed without hashes: the move renames the staged copy in place (a
  // remote that cannot rename copies it with its own hash check), so what
  // landed holds the staged bytes, which are the source's: the worker
  // checked the copy's hash as it wrote it, against a source untouched since
  // (or, for a touched one, the staged hash was listed and compared). On
  // local and SFTP-like remotes a hash costs a read of the whole file.
  auto landed = std::make_unique<Landed>();
  bool listed = false;
  if (!moved_paths.empty()) {
    auto found_now =
        co_await blocking([&] { return list_named(ctx, target_fs, moved_paths, std::nullopt); });
    if (found_now && *found_now) {
      landed->listed = std::move(**found_now);
      listed = true;
    }
  }
  for (std::size_t k = 0; k < checked.size(); ++k) {
    const std::size_t i = checked[k];
    const db::SyncOperation& op = ops[i];
    sidecar::ListItem* now = nullptr;
    if (moved[k] != 0 && listed) {
      const auto it = landed->listed.find(op.target_path);
      if (it != landed->listed.end()) now = &it->second;
    }
    // Whatever is there now must be what was staged; anything else goes
    // the per-file way, which looks at the target again.
    const sidecar::ListItem& copy = staged.at(op.target_path);
    if (now == nullptr || !same_file(*now, copy, std::nullopt)) {
      result.left.push_back(i);
      continue;
    }
    now->hashes = copy.hashes;
    bulk::placed(ctx, op);
    landed->placed.emplace_back(i, now);
  }
  co_return landed;
}

runtime::Task<BulkResult> bulk_uploads(const FileOperationContext& ctx, const BulkBatch& batch,
                                       std::vector<std::size_t> indices) {
  BulkResult result;
  result.settled.reserve(indices.size());
  const BaselineContext& b = ctx.baseline;
  const std::string staging = staging_folder_name(ctx.runner.group);
  const std::string staging_fs = folder_fs(b.remote_fs, join_remote_path(b.remote_folder, staging));

  const ProgressContext progress{std::string(), std::string(kToRemote), ctx.progress,
                                 ctx.total_bytes};
  const auto paths = target_paths(batch.operations, indices);
  Stamps before(batch.operations.size());
  if (auto stamps = co_await blocking([&] {
        return stamp_sources(b.local_folder, bulk::source_paths(batch.operations, indices));
      })) {
    for (std::size_t k = 0; k < indices.size(); ++k) before[indices[k]] = (*stamps)[k];
  }
  co_await bulk::bulk_job(ctx, "sync/copy", b.local_folder, staging_fs, paths, &progress);
  bulk::copied(ctx, kToRemote);
  const bulk::UploadFolders folders(batch.operations, indices);
  SettleBehind behind(ctx, batch, before);
  for (const auto& chunk : bulk::folder_chunks(batch.operations, indices)) {
    auto landed = co_await place_uploads(ctx, batch, chunk, staging_fs, folders, before, result);
    co_await behind.finish(result);
    if (landed && !landed->placed.empty()) behind.start(std::move(landed));
  }
  co_await behind.finish(result);
  co_await blocking([&] {
    remove_remote_staging(*b.rc, b.remote_fs, b.remote_folder, staging,
                          b.config ? &*b.config : nullptr);
    return true;
  });
  co_return result;
}

}  // namespace

std::vector<std::size_t> bulk_candidates(
    const std::vector<db::SyncOperation>& operations,
    const std::vector<std::optional<db::PlannedRemoteTarget>>& remote_targets,
    std::string_view direction) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const db::SyncOperation& op = operations[i];
    if (op.direction != direction || op.source_path != op.target_path) continue;
    const std::optional<db::PlannedRemoteTarget>* planned =
        i < remote_targets.size() ? &remote_targets[i] : nullptr;
    const bool saw_nothing = planned == nullptr || !*planned || !(*planned)->exists;
    // An upload replaces a cloud file only after comparing it with what the
    // preview saw there.
    const bool update = op.operation_type == kOpUpdate &&
                        (direction == kToLocal || (planned != nullptr && planned->has_value()));
    if ((op.operation_type == kOpCreate && saw_nothing) || update) out.push_back(i);
  }
  return out;
}

runtime::Task<BulkResult> run_bulk_copies(const FileOperationContext& context,
                                          std::string direction, const BulkBatch& batch,
                                          std::vector<std::size_t> indices) {
  try {
    if (direction == kToRemote) co_return co_await bulk_uploads(context, batch, indices);
    co_return co_await bulk::bulk_downloads(context, batch, indices);
  } catch (const std::exception& e) {
    QV_ERROR(kTarget, "Bulk transfer failed: {}", e.what());
  }
  // Nothing is known to have landed: every file goes the per-file way.
  BulkResult result;
  result.left = std::move(indices);
  co_return result;
}

}  // namespace quorvane::sync_engine::orchestrator
