#include "sync_engine/bulk_transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "db/db_pool.h"
#include "platform/beneath.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "sidecar/rc_client.h"
#include "sync_engine/baseline.h"
#include "sync_engine/bulk_acceptance.h"
#include "sync_engine/bulk_staging.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/remote_jobs.h"
#include "sync_engine/remote_listing.h"
#include "sync_engine/remote_target_check.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::bulk_transfer";

using Items = std::unordered_map<std::string, sidecar::ListItem>;

// Staged uploads are looked at and moved into place this many at a time.
constexpr std::size_t kPlaceChunk = 256;
constexpr std::size_t kDefaultParallelMoves = 4;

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

// The per-file path retries whatever a bulk job left out: the job itself
// goes over the files once.
std::optional<nlohmann::json> bulk_config(const FileOperationContext& ctx) {
  nlohmann::json c = ctx.runner.config && ctx.runner.config->is_object() ? *ctx.runner.config
                                                                         : nlohmann::json::object();
  c["Retries"] = 1;
  return c;
}

std::optional<fs::path> list_folder(const FileOperationContext& ctx) {
  if (ctx.runner.options == nullptr || ctx.runner.options->file_list_folder.empty()) {
    return std::nullopt;
  }
  return ctx.runner.options->file_list_folder;
}

// The files below `fs` that `paths` name, by path; an empty map when the
// folder is not there, nothing when it could not be listed.
std::optional<Items> list_named(const FileOperationContext& ctx, const std::string& fs,
                                const std::vector<std::string>& paths,
                                const std::optional<std::string>& hash_type) {
  auto list = FileList::write(paths, list_folder(ctx));
  if (!list) {
    QV_WARN(kTarget, "{}", list.error().to_string());
    return std::nullopt;
  }
  auto listed = ctx.baseline.rc->list_files_from(fs, list->path(), hash_type, ctx.baseline.config);
  if (!listed) {
    const std::string text = listed.error().to_string();
    if (is_not_found_error(text)) return Items{};
    QV_WARN(kTarget, "Could not list {}: {}", fs, text);
    return std::nullopt;
  }
  Items out;
  for (auto& item : *listed) {
    std::string path = item.path;
    out.emplace(std::move(path), std::move(item));
  }
  return out;
}

// One sync/copy or sync/move job over `paths`, waited for. Its own outcome
// hardly matters: what landed is listed afterwards.
runtime::Task<void> bulk_job(const FileOperationContext& ctx, std::string_view endpoint,
                             const std::string& src_fs, const std::string& dst_fs,
                             const std::vector<std::string>& paths,
                             const ProgressContext* progress) {
  auto list = FileList::write(paths, list_folder(ctx));
  if (!list) {
    QV_WARN(kTarget, "{}", list.error().to_string());
    co_return;
  }
  const auto config = bulk_config(ctx);
  auto job = co_await blocking([&] {
    return ctx.runner.rc->sync_files_async(endpoint, src_fs, dst_fs, list->path(), ctx.runner.group,
                                           config);
  });
  if (!job || !*job) {
    QV_WARN(kTarget, "Could not start the bulk {} of {} files: {}", endpoint, paths.size(),
            job ? (*job).error().to_string() : std::string("background task failed"));
    co_return;
  }
  auto waited =
      co_await wait_for_job(ctx.runner, **job, ctx.runner.options->transfer_job_deadline, progress);
  if (!waited) {
    QV_INFO(kTarget, "The bulk {} of {} files ended with: {}", endpoint, paths.size(),
            waited.error().to_string());
  }
}

void copied(const FileOperationContext& ctx, std::string_view direction) {
  const ExecutionOptions* options = ctx.runner.options;
  if (options != nullptr && options->on_bulk_copied) options->on_bulk_copied(direction);
}

void placed(const FileOperationContext& ctx, const db::SyncOperation& op) {
  const ExecutionOptions* options = ctx.runner.options;
  if (options != nullptr && options->on_operation_placed) options->on_operation_placed(op);
}

FileOperationOutcome outcome_of(const db::SyncOperation& op) {
  FileOperationOutcome out;
  out.operation_id = op.id;
  out.source_path = op.source_path;
  return out;
}

std::vector<std::string> target_paths(const std::vector<db::SyncOperation>& ops,
                                      const std::vector<std::size_t>& indices) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (const std::size_t i : indices) out.push_back(ops[i].target_path);
  return out;
}

// Moves one staged upload into place with one call (no job to poll):
// rclone refuses a bulk move out of a folder inside its destination.
bool move_into_place(const BaselineContext& b, const std::string& staging,
                     const std::string& path) {
  nlohmann::json params{{"srcFs", b.remote_fs},
                        {"srcRemote", join_remote_path(b.remote_folder, staging + "/" + path)},
                        {"dstFs", b.remote_fs},
                        {"dstRemote", join_remote_path(b.remote_folder, path)}};
  if (b.config) params["_config"] = *b.config;
  auto moved = b.rc->call("operations/movefile", params);
  if (!moved) QV_INFO(kTarget, "{} was not moved into place: {}", path, moved.error().to_string());
  return static_cast<bool>(moved);
}

struct MoveWork {
  const BaselineContext* baseline = nullptr;
  std::string staging;
  std::vector<std::string> paths;
  std::vector<char> moved;
  std::atomic<std::size_t> next{0};
};

runtime::Task<void> move_worker(std::shared_ptr<MoveWork> work, runtime::Sender<char> done) {
  for (;;) {
    const std::size_t i = work->next.fetch_add(1);
    if (i >= work->paths.size()) break;
    auto moved = co_await blocking(
        [&] { return move_into_place(*work->baseline, work->staging, work->paths[i]); });
    work->moved[i] = moved && *moved ? 1 : 0;
  }
  (void)co_await done.send(1);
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

// One chunk of staged uploads: each source is looked at again, then the
// targets, then the files are moved into place and what landed listed. A
// chunk keeps the time between those looks and the moves short, however
// large the batch.
runtime::Task<void> place_uploads(const FileOperationContext& ctx,
                                  const std::vector<db::SyncOperation>& ops,
                                  const std::vector<std::optional<std::string>>& mod_times,
                                  const std::vector<std::size_t>& chunk, const Items& staged,
                                  BulkResult& result) {
  const BaselineContext& b = ctx.baseline;
  auto sources = co_await blocking(
      [&] { return list_named(ctx, b.local_folder, target_paths(ops, chunk), b.hash_type); });
  if (!sources || !*sources) {
    result.left.insert(result.left.end(), chunk.begin(), chunk.end());
    co_return;
  }
  std::vector<std::size_t> accepted;
  for (const std::size_t i : chunk) {
    const db::SyncOperation& op = ops[i];
    const auto source = (**sources).find(op.source_path);
    const auto copy = staged.find(op.target_path);
    if (source == (**sources).end() || copy == staged.end() ||
        !source_as_planned(op, mod_times[i], source->second) ||
        !same_file(copy->second, source->second, b.hash_type)) {
      if (copy != staged.end()) {
        QV_INFO(kTarget, "{} changed during the bulk copy; it is sent on its own", op.source_path);
      }
      result.left.push_back(i);
      continue;
    }
    accepted.push_back(i);
  }
  if (accepted.empty()) co_return;

  const std::string target_fs = folder_fs(b.remote_fs, b.remote_folder);
  // A cloud file at a target, which the preview did not see, is someone's
  // newer work.
  auto found = co_await blocking(
      [&] { return list_named(ctx, target_fs, target_paths(ops, accepted), {}); });
  if (!found || !*found) {
    result.left.insert(result.left.end(), accepted.begin(), accepted.end());
    co_return;
  }
  std::vector<std::size_t> checked;
  for (const std::size_t i : accepted) {
    const db::SyncOperation& op = ops[i];
    const auto it = (**found).find(op.target_path);
    if (it == (**found).end()) {
      checked.push_back(i);
      continue;
    }
    QV_WARN(kTarget, "Remote file {} appeared after the preview; not replacing it", op.target_path);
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
  if (checked.empty()) co_return;

  auto work = std::make_shared<MoveWork>();
  work->baseline = &b;
  work->staging = staging_folder_name(ctx.runner.group);
  work->paths = target_paths(ops, checked);
  work->moved.assign(checked.size(), 0);
  {
    auto [sender, receiver] = runtime::make_channel<char>();
    const std::size_t workers = std::min(checked.size(), parallel_moves(ctx));
    for (std::size_t w = 0; w < workers; ++w)
      runtime::spawn(move_worker(work, sender), "move_worker");
    sender = runtime::Sender<char>();
    while (co_await receiver.recv()) {
    }
  }
  std::vector<std::string> moved_paths;
  for (std::size_t k = 0; k < checked.size(); ++k) {
    if (work->moved[k] != 0) moved_paths.push_back(work->paths[k]);
  }
  std::optional<std::optional<Items>> landed;
  if (!moved_paths.empty()) {
    landed =
        co_await blocking([&] { return list_named(ctx, target_fs, moved_paths, b.hash_type); });
  }
  for (std::size_t k = 0; k < checked.size(); ++k) {
    const std::size_t i = checked[k];
    const db::SyncOperation& op = ops[i];
    const sidecar::ListItem* now = nullptr;
    if (work->moved[k] != 0 && landed && *landed) {
      const auto it = (**landed).find(op.target_path);
      if (it != (**landed).end()) now = &it->second;
    }
    // Whatever is there now must be what was staged; anything else goes
    // the per-file way, which looks at the target again.
    if (now == nullptr || !same_file(*now, staged.at(op.target_path), b.hash_type)) {
      result.left.push_back(i);
      continue;
    }
    FileOperationOutcome out = outcome_of(op);
    placed(ctx, op);
    auto row = co_await blocking([&] { return read_file_baseline(b, op, mod_times[i], now); });
    if (row) out.baseline = std::move(*row);
    result.settled.push_back(BulkOutcome{i, std::move(out)});
  }
}

runtime::Task<BulkResult> bulk_uploads(const FileOperationContext& ctx,
                                       const std::vector<db::SyncOperation>& ops,
                                       const std::vector<std::optional<std::string>>& mod_times,
                                       std::vector<std::size_t> indices) {
  BulkResult result;
  const BaselineContext& b = ctx.baseline;
  const std::string staging = staging_folder_name(ctx.runner.group);
  const std::string staging_fs = folder_fs(b.remote_fs, join_remote_path(b.remote_folder, staging));

  const ProgressContext progress{std::string(), std::string(kToRemote), ctx.progress,
                                 ctx.total_bytes};
  const auto paths = target_paths(ops, indices);
  co_await bulk_job(ctx, "sync/copy", b.local_folder, staging_fs, paths, &progress);
  copied(ctx, kToRemote);
  auto staged = co_await blocking([&] { return list_named(ctx, staging_fs, paths, b.hash_type); });
  if (!staged || !*staged) {
    result.left = std::move(indices);
  } else {
    for (std::size_t from = 0; from < indices.size(); from += kPlaceChunk) {
      const std::vector<std::size_t> chunk(
          indices.begin() + static_cast<std::ptrdiff_t>(from),
          indices.begin() +
              static_cast<std::ptrdiff_t>(std::min(indices.size(), from + kPlaceChunk)));
      co_await place_uploads(ctx, ops, mod_times, chunk, **staged, result);
    }
  }
  co_await blocking([&] {
    remove_remote_staging(*b.rc, b.remote_fs, b.remote_folder, staging,
                          b.config ? &*b.config : nullptr);
    return true;
  });
  co_return result;
}

// The local staging folder of a bulk download.
struct LocalStaging {
  process::OwnedFd root;
  process::OwnedFd dir;
  std::string path;  // how rclone reaches it
};

// One chunk of staged downloads: the cloud files are listed again, then each
// staged copy of what the plan saw and the cloud still holds is renamed into
// place.
runtime::Task<void> place_downloads(const FileOperationContext& ctx,
                                    const std::vector<db::SyncOperation>& ops,
                                    const std::vector<std::optional<std::string>>& mod_times,
                                    const std::vector<std::size_t>& chunk, const LocalStaging& s,
                                    const Items& staged, BulkResult& result) {
  const BaselineContext& b = ctx.baseline;
  const std::string source_fs = folder_fs(b.remote_fs, b.remote_folder);
  std::vector<std::string> sources;
  sources.reserve(chunk.size());
  for (const std::size_t i : chunk) sources.push_back(ops[i].source_path);
  // What the cloud holds now, for the check and the baselines, as the
  // per-file path reads it after each download.
  auto remote = co_await blocking([&] { return list_named(ctx, source_fs, sources, b.hash_type); });
  if (!remote || !*remote) {
    result.left.insert(result.left.end(), chunk.begin(), chunk.end());
    co_return;
  }
  for (const std::size_t i : chunk) {
    const db::SyncOperation& op = ops[i];
    const auto source = (**remote).find(op.source_path);
    const auto copy = staged.find(op.source_path);
    if (source == (**remote).end() || copy == staged.end() ||
        !source_as_planned(op, mod_times[i], source->second) ||
        !same_file(copy->second, source->second, b.hash_type)) {
      if (copy != staged.end()) {
        QV_INFO(kTarget, "{} changed during the bulk copy; it is fetched on its own",
                op.source_path);
      }
      result.left.push_back(i);
      continue;
    }
    struct Placed {
      bool staged = false;
      std::optional<SyncError> error;
    };
    auto step = co_await blocking([&]() -> Placed {
      const fs::path rel(op.source_path);
      auto dir = platform::open_dir_beneath(s.dir.get(), rel.parent_path(),
                                            platform::MissingFolders::Fail);
      if (!dir) return {};
      const std::string name = rel.filename().string();
      struct stat st {};
      if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || static_cast<std::int64_t>(st.st_size) != copy->second.size) {
        return {};
      }
      auto target = platform::open_parent_beneath(b.local_folder, op.target_path,
                                                  platform::MissingFolders::Create);
      if (!target) {
        return {true,
                SyncError::config(platform::beneath_error_text(target.error(), op.target_path))};
      }
      auto moved = place_new_download(dir->get(), name, *target, op.target_path);
      if (!moved) return {true, std::move(moved).error()};
      return {true, std::nullopt};
    });
    if (!step || !step->staged) {
      result.left.push_back(i);
      continue;
    }
    FileOperationOutcome out = outcome_of(op);
    if (step->error) {
      out.error = std::move(step->error);
      result.settled.push_back(BulkOutcome{i, std::move(out)});
      continue;
    }
    placed(ctx, op);
    auto row =
        co_await blocking([&] { return read_file_baseline(b, op, mod_times[i], &source->second); });
    if (row) out.baseline = std::move(*row);
    result.settled.push_back(BulkOutcome{i, std::move(out)});
  }
}

runtime::Task<BulkResult> bulk_downloads(const FileOperationContext& ctx,
                                         const std::vector<db::SyncOperation>& ops,
                                         const std::vector<std::optional<std::string>>& mod_times,
                                         std::vector<std::size_t> indices) {
  BulkResult result;
  const BaselineContext& b = ctx.baseline;
  const std::string staging = staging_folder_name(ctx.runner.group);
  const std::string source_fs = folder_fs(b.remote_fs, b.remote_folder);

  auto made = co_await blocking([&]() -> Result<LocalStaging, SyncError> {
    auto root = platform::open_root(b.local_folder);
    if (!root) {
      return err(SyncError::config(platform::beneath_error_text(root.error(), b.local_folder)));
    }
    auto dir = make_local_staging(root->get(), staging);
    if (!dir) return err(std::move(dir).error());
    LocalStaging s{std::move(*root), std::move(*dir), {}};
    // rclone writes by name, following links: it is given the folder just
    // made by its /proc name, which nothing can redirect.
    s.path = platform::open_folder_path(s.dir.get()).string();
    if (s.path.empty()) s.path = (fs::path(b.local_folder) / staging).string();
    return s;
  });
  if (!made || !*made) {
    QV_WARN(kTarget, "No bulk download: {}",
            made ? (*made).error().to_string() : std::string("background task failed"));
    result.left = std::move(indices);
    co_return result;
  }
  LocalStaging& s = **made;

  std::vector<std::string> sources;
  sources.reserve(indices.size());
  for (const std::size_t i : indices) sources.push_back(ops[i].source_path);
  const ProgressContext progress{std::string(), std::string(kToLocal), ctx.progress,
                                 ctx.total_bytes};
  co_await bulk_job(ctx, "sync/copy", source_fs, s.path, sources, &progress);
  copied(ctx, kToLocal);
  auto staged = co_await blocking([&] { return list_named(ctx, s.path, sources, b.hash_type); });
  if (!staged || !*staged) {
    result.left = std::move(indices);
  } else {
    for (std::size_t from = 0; from < indices.size(); from += kPlaceChunk) {
      const std::vector<std::size_t> chunk(
          indices.begin() + static_cast<std::ptrdiff_t>(from),
          indices.begin() +
              static_cast<std::ptrdiff_t>(std::min(indices.size(), from + kPlaceChunk)));
      co_await place_downloads(ctx, ops, mod_times, chunk, s, **staged, result);
    }
  }
  co_await blocking([&] {
    s.dir.reset();
    remove_local_tree(s.root.get(), staging);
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
    const bool saw_nothing =
        i >= remote_targets.size() || !remote_targets[i] || !remote_targets[i]->exists;
    if (op.operation_type == kOpCreate && op.direction == direction &&
        op.source_path == op.target_path && saw_nothing) {
      out.push_back(i);
    }
  }
  return out;
}

runtime::Task<BulkResult> run_bulk_new_files(
    const FileOperationContext& context, std::string direction,
    const std::vector<db::SyncOperation>& operations,
    const std::vector<std::optional<std::string>>& mod_times, std::vector<std::size_t> indices) {
  try {
    if (direction == kToRemote) {
      co_return co_await bulk_uploads(context, operations, mod_times, indices);
    }
    co_return co_await bulk_downloads(context, operations, mod_times, indices);
  } catch (const std::exception& e) {
    QV_ERROR(kTarget, "Bulk transfer failed: {}", e.what());
  }
  // Nothing is known to have landed: every file goes the per-file way.
  BulkResult result;
  result.left = std::move(indices);
  co_return result;
}

}  // namespace quorvane::sync_engine::orchestrator
