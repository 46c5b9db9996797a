// Bulk downloads (bulk_transfer.h): one job copies the batch's cloud files
// into a local staging folder; each staged copy is then renamed into place
// beside its target, on the same file system, with no rclone call per file.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/process.h"
#include "platform/beneath.h"
#include "sync_engine/baseline.h"
#include "sync_engine/bulk_acceptance.h"
#include "sync_engine/bulk_staging.h"
#include "sync_engine/bulk_steps.h"
#include "sync_engine/diff_records.h"

namespace quorvane::sync_engine::orchestrator::bulk {
namespace {

namespace fs = std::filesystem;

// The local staging folder of a bulk download.
struct LocalStaging {
  process::OwnedFd root;
  process::OwnedFd dir;
  std::string path;  // how rclone reaches it
};

// Moves the staged copy `name` (in the open folder `from_dir`) over the
// local file the plan saw at the target, as the per-file path does: not
// when that file changed after the plan, and only after the version of it
// the pair keeps. Blocking.
Result<void, SyncError> replace_download(const FileOperationContext& ctx,
                                         const db::SyncOperation& op, int from_dir,
                                         const std::string& name, const platform::EntryAt& target) {
  if (changed_after_plan(target, op.created_at)) {
    return err(SyncError::config(
        fmt::format("Target changed after the preview; not replaced: {}", op.target_path)));
  }
  if (auto v = version_local_file(ctx, op, target); !v) return v;
  if (::renameat(from_dir, name.c_str(), target.dir.get(), target.name.c_str()) != 0) {
    return err(SyncError::config(process::os_error_text(errno)));
  }
  return ok();
}

struct Placed {
  bool staged = false;
  std::optional<SyncError> error;
};

// Places the staged copy of one download, `size` bytes as listed. Not
// staged (left to the per-file path) when the copy is not there as a
// regular file of that size or cannot be renamed to its target. Blocking.
Placed place_one(const FileOperationContext& ctx, const db::SyncOperation& op,
                 const LocalStaging& s, std::int64_t size) {
  const fs::path rel(op.source_path);
  auto dir =
      platform::open_dir_beneath(s.dir.get(), rel.parent_path(), platform::MissingFolders::Fail);
  if (!dir) return {};
  const std::string name = rel.filename().string();
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::int64_t>(st.st_size) != size) {
    return {};
  }
  const BaselineContext& b = ctx.baseline;
  auto target = platform::open_parent_beneath(b.local_folder, op.target_path,
                                              platform::MissingFolders::Create);
  if (!target) {
    return {true, SyncError::config(platform::beneath_error_text(target.error(), op.target_path))};
  }
  // A target folder on another file system (a disk mounted inside the pair
  // folder) cannot take a rename from staging, and an update must not find
  // that out after its old file went to the version history: the per-file
  // path downloads beside the target instead.
  struct stat from {};
  struct stat to {};
  if (::fstat(dir->get(), &from) != 0 || ::fstat(target->dir.get(), &to) != 0 ||
      from.st_dev != to.st_dev) {
    return {};
  }
  auto moved = op.operation_type == kOpCreate
                   ? place_new_download(dir->get(), name, *target, op.target_path)
                   : replace_download(ctx, op, dir->get(), name, *target);
  if (!moved) return {true, std::move(moved).error()};
  return {true, std::nullopt};
}

// One chunk of staged downloads: the cloud files are listed again, then each
// staged copy of what the plan saw and the cloud still holds is renamed into
// place.
runtime::Task<void> place_downloads(const FileOperationContext& ctx, const BulkBatch& batch,
                                    const std::vector<std::size_t>& chunk, const LocalStaging& s,
                                    const Items& staged, BulkResult& result) {
  const BaselineContext& b = ctx.baseline;
  const std::vector<db::SyncOperation>& ops = batch.operations;
  const std::string source_fs = folder_fs(b.remote_fs, b.remote_folder);
  // What the cloud holds now, for the check and the baselines, as the
  // per-file path reads it after each download.
  auto remote = co_await blocking(
      [&] { return list_named(ctx, source_fs, source_paths(ops, chunk), b.hash_type); });
  if (!remote || !*remote) {
    result.left.insert(result.left.end(), chunk.begin(), chunk.end());
    co_return;
  }
  struct Accepted {
    std::size_t index;
    const sidecar::ListItem* source;
    std::int64_t size;
  };
  std::vector<Accepted> accepted;
  for (const std::size_t i : chunk) {
    const db::SyncOperation& op = ops[i];
    const auto source = (**remote).find(op.source_path);
    const auto copy = staged.find(op.source_path);
    if (source == (**remote).end() || copy == staged.end() ||
        !source_as_planned(op, batch.mod_times[i], source->second) ||
        !same_file(copy->second, source->second, b.hash_type)) {
      if (copy != staged.end()) {
        QV_INFO(kTarget, "{} changed during the bulk copy; it is fetched on its own",
                op.source_path);
      }
      result.left.push_back(i);
      continue;
    }
    accepted.push_back(Accepted{i, &source->second, copy->second.size});
  }
  // The chunk is placed in one hop to the blocking pool and its baselines
  // read in another, rather than two hops a file.
  auto steps = co_await blocking([&] {
    std::vector<Placed> out;
    out.reserve(accepted.size());
    for (const Accepted& a : accepted) out.push_back(place_one(ctx, ops[a.index], s, a.size));
    return out;
  });
  if (!steps) {
    for (const Accepted& a : accepted) result.left.push_back(a.index);
    co_return;
  }
  std::vector<PlacedFile> in_place;
  for (std::size_t j = 0; j < accepted.size(); ++j) {
    const Accepted& a = accepted[j];
    Placed& step = (*steps)[j];
    if (!step.staged) {
      result.left.push_back(a.index);
      continue;
    }
    if (step.error) {
      FileOperationOutcome out = outcome_of(ops[a.index]);
      out.error = std::move(step.error);
      result.settled.push_back(BulkOutcome{a.index, std::move(out)});
      continue;
    }
    placed(ctx, ops[a.index]);
    in_place.emplace_back(a.index, a.source);
  }
  co_await settle_with_baselines(ctx, batch, in_place, result);
}

}  // namespace

runtime::Task<BulkResult> bulk_downloads(const FileOperationContext& ctx, const BulkBatch& batch,
                                         std::vector<std::size_t> indices) {
  BulkResult result;
  result.settled.reserve(indices.size());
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

  const auto sources = source_paths(batch.operations, indices);
  const ProgressContext progress{std::string(), std::string(kToLocal), ctx.progress,
                                 ctx.total_bytes};
  co_await bulk_job(ctx, "sync/copy", source_fs, s.path, sources, &progress);
  copied(ctx, kToLocal);
  auto staged = co_await blocking([&] { return list_named(ctx, s.path, sources, b.hash_type); });
  if (!staged || !*staged) {
    result.left = std::move(indices);
  } else {
    for (const auto& chunk : place_chunks(indices)) {
      co_await place_downloads(ctx, batch, chunk, s, **staged, result);
    }
  }
  co_await blocking([&] {
    s.dir.reset();
    remove_local_tree(s.root.get(), staging);
    return true;
  });
  co_return result;
}

}  // namespace quorvane::sync_engine::orchestrator::bulk
