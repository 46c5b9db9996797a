#pragma once
// The steps bulk uploads and bulk downloads share (bulk_transfer.h): the one
// job that copies a batch's files into staging, listings of named files, and
// what each placed file reports.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/records.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "sidecar/rc_records.h"
#include "sync_engine/bulk_transfer.h"
#include "sync_engine/file_operations.h"
#include "sync_engine/remote_jobs.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::orchestrator::bulk {

inline constexpr std::string_view kTarget = "quorvane_lib::sync_engine::bulk_transfer";

// Staged files are looked at and placed this many at a time, so the time
// between the looks and the placing stays short however large the batch.
inline constexpr std::size_t kPlaceChunk = 1024;

using Items = std::unordered_map<std::string, sidecar::ListItem>;

// Runs a blocking step; nothing when the pool itself failed.
template <class F>
auto blocking(F fn) -> runtime::Task<std::optional<std::invoke_result_t<F&>>> {
  try {
    co_return co_await runtime::run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    QV_WARN(kTarget, "A bulk transfer step failed: {}", e.what());
    co_return std::nullopt;
  }
}

// The files below `fs` that `paths` name, by path; an empty map when the
// folder is not there, nothing when it could not be listed. Blocking.
[[nodiscard]] std::optional<Items> list_named(const FileOperationContext& ctx,
                                              const std::string& fs,
                                              const std::vector<std::string>& paths,
                                              const std::optional<std::string>& hash_type);

// How a bulk job treats a file already at its destination, as a single move does.
using orchestrator::AtTarget;

// One sync/copy or sync/move job over `paths`, waited for. Its own outcome
// hardly matters: what landed is listed afterwards.
runtime::Task<void> bulk_job(const FileOperationContext& ctx, std::string_view endpoint,
                             const std::string& src_fs, const std::string& dst_fs,
                             const std::vector<std::string>& paths, const ProgressContext* progress,
                             AtTarget at_target = AtTarget::Compare);

// One sync/move job of everything below `src_fs` into `dst_fs`, waited
// for: a single rename of the folder when nothing is at `dst_fs` and the
// remote can move folders, the files one by one (replacing) otherwise. Only
// for a staged folder that holds nothing but files cleared to go into place.
runtime::Task<void> folder_move_job(const FileOperationContext& ctx, const std::string& src_fs,
                                    const std::string& dst_fs);

// The hooks of the execution options.
void copied(const FileOperationContext& ctx, std::string_view direction);
void placed(const FileOperationContext& ctx, const db::SyncOperation& op);

[[nodiscard]] FileOperationOutcome outcome_of(const db::SyncOperation& op);

// A placed file: its index into the batch and what the listing says is at
// its target (or source) now.
using PlacedFile = std::pair<std::size_t, const sidecar::ListItem*>;
// Settles every one of `placed` as completed, with its baseline; the
// baselines are read in one hop to the blocking pool, not one each. A
// file's BLAKE3 in `local_hashes` (position for position), when there is
// one, is the source's as it was sent, read already.
runtime::Task<void> settle_with_baselines(
    const FileOperationContext& ctx, const BulkBatch& batch, const std::vector<PlacedFile>& placed,
    BulkResult& result, const std::vector<std::optional<std::string>>* local_hashes = nullptr);

[[nodiscard]] std::vector<std::string> target_paths(const std::vector<db::SyncOperation>& ops,
                                                    const std::vector<std::size_t>& indices);
[[nodiscard]] std::vector<std::string> source_paths(const std::vector<db::SyncOperation>& ops,
                                                    const std::vector<std::size_t>& indices);

// `indices` in runs of at most kPlaceChunk.
[[nodiscard]] std::vector<std::vector<std::size_t>> place_chunks(
    const std::vector<std::size_t>& indices);

// Copies the downloads at `indices` into local staging in one job and
// renames each staged copy that may go into place; the rest is left in
// `result.left`.
[[nodiscard]] runtime::Task<BulkResult> bulk_downloads(const FileOperationContext& ctx,
                                                       const BulkBatch& batch,
                                                       std::vector<std::size_t> indices);

}  // namespace quorvane::sync_engine::orchestrator::bulk
