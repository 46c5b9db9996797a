/*
 * Drives the worker's bulk jobs and lookups for a batch of files. A job or listing of named files
 * first writes their paths to a private file list, which lives until the worker has answered. Jobs
 * report nothing back: a failed start or a bad end is only logged, so a caller learns what landed
 * by listing the names afterwards. Files found in place are then settled here with their
 * baselines. Files are known throughout by their index into the batch, and the path and chunk
 * helpers keep the order of the indices they are given.
 */
#include "sync_engine/bulk_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>

#include "sidecar/rc_client.h"
#include "sync_engine/baseline.h"
#include "sync_engine/bulk_staging.h"
#include "sync_engine/execution_options.h"
#include "sync_engine/remote_jobs.h"

namespace quorvane::sync_engine::orchestrator::bulk {
namespace {

namespace fs = std::filesystem;

// The per-file path retries whatever a bulk job left out: the job itself
// goes over the files once.
std::optional<nlohmann::json> bulk_config(const FileOperationContext& ctx) {
  // A config that is absent or not a JSON object becomes an empty object, so the key below can be
  // set; otherwise the caller's settings are kept in this copy.
  nlohmann::json c = ctx.runner.config && ctx.runner.config->is_object() ? *ctx.runner.config
                                                                         : nlohmann::json::object();
  c["Retries"] = 1;
  return c;
}

std::optional<fs::path> list_folder(const FileOperationContext& ctx) {
  if (ctx.runner.options == nullptr || ctx.runner.options->file_list_folder.empty()) {
    // Without a folder of its own, FileList::write picks the runtime or temporary folder.
    return std::nullopt;
  }
  return ctx.runner.options->file_list_folder;
}

// Files spread thinner than this many per folder are looked up one by one:
// listing their folders would list mostly other files (a mixed change of 500
// files across 450 folders of 100 listed 45,000 entries to find them).
constexpr std::size_t kFilesPerFolderToList = 2;

// Counts distinct parent folders and compares: 500 files in 450 folders give 500 < 900, so each is
// looked up alone; 900 files in the same folders would not be. An empty list is not thin (0 < 0).
bool spread_thin(const std::vector<std::string>& paths) {
  std::unordered_set<std::string_view> folders;
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    // A path without a slash yields an empty view, so all files at the top count as one folder.
    // The views point into `paths`, which outlives the set.
    folders.insert(std::string_view(path).substr(0, slash == std::string::npos ? 0 : slash));
  }
  return paths.size() < kFilesPerFolderToList * folders.size();
}

}  // namespace

std::optional<Items> list_named(const FileOperationContext& ctx, const std::string& fs,
                                const std::vector<std::string>& paths,
                                const std::optional<std::string>& hash_type) {
  auto list = FileList::write(paths, list_folder(ctx));
  if (!list) {
    QV_WARN(kTarget, "{}", list.error().to_string());
    return std::nullopt;
  }
  using Lookup = sidecar::RcClient::NamedLookup;
  const Lookup lookup = spread_thin(paths) ? Lookup::EachFile : Lookup::ListFolders;
  auto listed =
      ctx.baseline.rc->list_files_from(fs, list->path(), hash_type, ctx.baseline.config, lookup);
  // A file looked up on its own that is now a folder fails the whole
  // request; the folders' listing passes over it.
  if (!listed && lookup == Lookup::EachFile && !is_not_found_error(listed.error().to_string())) {
    // The same list file is read again, as `list` still holds it.
    listed = ctx.baseline.rc->list_files_from(fs, list->path(), hash_type, ctx.baseline.config,
                                              Lookup::ListFolders);
  }
  if (!listed) {
    const std::string text = listed.error().to_string();
    // Callers tell the two results apart: an empty map means no file is at those names, so an
    // upload's target counts as free, while nothing means unknown, and the upload chunk is left
    // for the per-file path.
    if (is_not_found_error(text)) return Items{};
    QV_WARN(kTarget, "Could not list {}: {}", fs, text);
    return std::nullopt;
  }
  Items out;
  for (auto& item : *listed) {
    std::string path = item.path;
    // The key is a copy taken before the move, so the stored item keeps its own path too.
    out.emplace(std::move(path), std::move(item));
  }
  return out;
}

namespace {

// Starts a job with `start` and waits for it; `what` names it in the log.
template <class Start>
runtime::Task<void> run_job(const FileOperationContext& ctx, const std::string& what,
                            const ProgressContext* progress, Start start) {
  auto job = co_await blocking(std::move(start));
  // Two layers can fail: the outer optional is empty when the blocking step threw, the inner
  // result holds an error when the worker refused the job.
  if (!job || !*job) {
    QV_WARN(kTarget, "Could not start {}: {}", what,
            job ? (*job).error().to_string() : std::string("background task failed"));
    co_return;
  }
  auto waited = co_await wait_for_job(ctx.runner, **job, ctx.runner.options->transfer_job_deadline,
                                      progress, JobPace::Bulk);
  if (!waited) QV_INFO(kTarget, "The job for {} ended with: {}", what, waited.error().to_string());
}

}  // namespace

runtime::Task<void> bulk_job(const FileOperationContext& ctx, std::string_view endpoint,
                             const std::string& src_fs, const std::string& dst_fs,
                             const std::vector<std::string>& paths, const ProgressContext* progress,
                             AtTarget at_target) {
  // Must stay in this coroutine's frame until the job has been waited for: the file is removed
  // with the object, and the worker reads it by path.
  auto list = FileList::write(paths, list_folder(ctx));
  if (!list) {
    QV_WARN(kTarget, "{}", list.error().to_string());
    co_return;
  }
  auto config = bulk_config(ctx);
  if (at_target == AtTarget::Replace) config = replacing_targets(config);
  co_await run_job(ctx, fmt::format("the bulk {} of {} files", endpoint, paths.size()), progress,
                   [&] {
                     return ctx.runner.rc->sync_files_async(endpoint, src_fs, dst_fs, list->path(),
                                                            ctx.runner.group, config);
                   });
}

runtime::Task<void> folder_move_job(const FileOperationContext& ctx, const std::string& src_fs,
                                    const std::string& dst_fs) {
  // Should the folder have appeared at its target, its files are moved one
  // by one, replacing as the move of named files does.
  const auto config = replacing_targets(bulk_config(ctx));
  // No file list is passed, so everything below `src_fs` moves. The lambda's references stay valid
  // because this coroutine is suspended, not finished, while the job runs.
  co_await run_job(ctx, fmt::format("the move of the folder {}", src_fs), nullptr, [&] {
    return ctx.runner.rc->move_folder_async(src_fs, dst_fs, ctx.runner.group, config);
  });
}

void copied(const FileOperationContext& ctx, std::string_view direction) {
  const ExecutionOptions* options = ctx.runner.options;
  if (options != nullptr && options->on_bulk_copied) options->on_bulk_copied(direction);
}

void placed(const FileOperationContext& ctx, const db::SyncOperation& op) {
  const ExecutionOptions* options = ctx.runner.options;
  if (options != nullptr && options->on_operation_placed) options->on_operation_placed(op);
}

// Carries no error and no baseline yet; the caller adds whichever applies.
FileOperationOutcome outcome_of(const db::SyncOperation& op) {
  FileOperationOutcome out;
  out.operation_id = op.id;
  out.source_path = op.source_path;
  return out;
}

runtime::Task<void> settle_with_baselines(
    const FileOperationContext& ctx, const BulkBatch& batch, const std::vector<PlacedFile>& placed,
    BulkResult& result, const std::vector<std::optional<std::string>>* local_hashes) {
  // Builds one row per placed file in the order of `placed`, which the loop after it relies on to
  // pair them up.
  auto rows = co_await blocking([&] {
    std::vector<std::optional<db::FileMetadata>> out;
    out.reserve(placed.size());
    for (std::size_t j = 0; j < placed.size(); ++j) {
      const auto& [i, now] = placed[j];
      // `local_hashes` goes by position in `placed`, the operations and times by batch index: if
      // placed[0] holds index 7, the hash is entry 0, but the operation and time are entry 7.
      if (local_hashes != nullptr && (*local_hashes)[j]) {
        // The batch is const, so the known hash goes into a copy of the operation.
        db::SyncOperation op = batch.operations[i];
        op.file_hash = (*local_hashes)[j];
        out.push_back(read_file_baseline(ctx.baseline, op, batch.mod_times[i], now));
      } else {
        out.push_back(
            read_file_baseline(ctx.baseline, batch.operations[i], batch.mod_times[i], now));
      }
    }
    return out;
  });
  for (std::size_t j = 0; j < placed.size(); ++j) {
    FileOperationOutcome out = outcome_of(batch.operations[placed[j].first]);
    // When the blocking step failed there are no rows; the files are in place all the same, so
    // they still settle as completed, just without a baseline.
    if (rows) out.baseline = std::move((*rows)[j]);
    result.settled.push_back(BulkOutcome{placed[j].first, std::move(out)});
  }
}

// Entry k belongs to indices[k]; callers match results back to the batch by that position.
std::vector<std::string> target_paths(const std::vector<db::SyncOperation>& ops,
                                      const std::vector<std::size_t>& indices) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (const std::size_t i : indices) out.push_back(ops[i].target_path);
  return out;
}

std::vector<std::string> source_paths(const std::vector<db::SyncOperation>& ops,
                                      const std::vector<std::size_t>& indices) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (const std::size_t i : indices) out.push_back(ops[i].source_path);
  return out;
}

std::vector<std::vector<std::size_t>> place_chunks(const std::vector<std::size_t>& indices) {
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t from = 0; from < indices.size(); from += kPlaceChunk) {
    // The last run may be short: 2500 indices give runs of 1024, 1024 and 452. No indices give no
    // runs.
    const std::size_t to = std::min(indices.size(), from + kPlaceChunk);
    out.emplace_back(indices.begin() + static_cast<std::ptrdiff_t>(from),
                     indices.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return out;
}

}  // namespace quorvane::sync_engine::orchestrator::bulk
