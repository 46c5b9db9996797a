#include "sync_engine/file_operations.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/process.h"
#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "platform/beneath.h"
#include "runtime/runtime.h"
#include "safety/versions.h"
#include "sidecar/rc_client.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/ignore.h"
#include "sync_engine/remote_target_check.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";
constexpr std::string_view kNotifyOnSyncErrorKey = "notifyOnSyncError";
constexpr std::string_view kNotifyDefaultChannel = "both";

using OpResult = Result<void, SyncError>;

SyncError os_error(int errnum) { return SyncError::config(process::os_error_text(errnum)); }

// Runs a blocking step; a failure of the pool itself is a config error.
template <class F>
runtime::Task<OpResult> blocking_step(F fn) {
  try {
    co_return co_await runtime::run_blocking(std::move(fn));
  } catch (const std::exception&) {
    co_return err(SyncError::config("background task failed"));
  }
}

bool exists_following_links(const platform::EntryAt& e) {
  struct stat st {};
  return ::fstatat(e.dir.get(), e.name.c_str(), &st, 0) == 0;
}

// The folder of a local file of the pair, reached without leaving the pair
// folder or following a link: a linked sub-folder would carry the write to
// wherever it points.
Result<platform::EntryAt, SyncError> open_local(const BaselineContext& b, const std::string& rel,
                                                platform::MissingFolders missing) {
  auto entry = platform::open_parent_beneath(b.local_folder, rel, missing);
  if (!entry) return err(SyncError::config(platform::beneath_error_text(entry.error(), rel)));
  return std::move(*entry);
}

void remove_quietly(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    QV_WARN(kTarget, "Failed to remove download temp file {}: {}", name,
            process::os_error_text(errno));
  }
}

}  // namespace

// A new download goes where the preview saw nothing. A file that appeared
// there since is the user's newer work: it is never replaced, and the next
// sync sees it on both sides. An empty folder in the way (a remote folder
// that became a file) goes; a folder with content stays.
OpResult place_new_download(int from_dir, const std::string& temp, const platform::EntryAt& target,
                            std::string_view target_path) {
  const int dir = target.dir.get();
  const char* name = target.name.c_str();
  const auto taken = [&] {
    return err(SyncError::config(
        fmt::format("Target appeared after the preview; not replaced: {}", target_path)));
  };
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return taken();
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) return taken();
      return err(os_error(errno));
    }
  }
  if (::renameat2(from_dir, temp.c_str(), dir, name, RENAME_NOREPLACE) == 0) {
    return ok();
  }
  const int e = errno;
  if (e == EEXIST) return taken();
  if (e != EINVAL && e != ENOSYS) return err(os_error(e));
  // A file system without no-replace renames: the check above has to do.
  if (::renameat(from_dir, temp.c_str(), dir, name) != 0) return err(os_error(errno));
  return ok();
}

// An update replaces the local file the preview saw. A file changed after
// the batch was planned (its inode change time is later than the plan) holds
// work the plan never saw: it is not replaced, the operation fails and the
// next sync sees the change. The change time is used because no tool can set
// it back.
bool changed_after_plan(const platform::EntryAt& target, std::string_view planned_at) {
  const auto planned = rfc3339::parse(planned_at);
  if (!planned) return false;
  struct stat st {};
  if (::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const auto changed = rfc3339::SysTime(std::chrono::seconds(st.st_ctim.tv_sec) +
                                        std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  // The kernel stamps change times from its coarse clock, up to a tick
  // behind the clock the plan time came from: a change within that tick of
  // the plan can pass as before it.
  return changed > *planned;
}

// Keeps a copy of a local file that is about to be replaced, when the pair
// keeps versions or the file holds an edit that lost a conflict. Blocking.
OpResult version_local_file(const FileOperationContext& ctx, const db::SyncOperation& op,
                            const platform::EntryAt& file) {
  struct stat st {};
  if (::fstatat(file.dir.get(), file.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) {
    return ok();
  }
  // The loser check reads the file through its open folder, never by a path
  // a link could redirect.
  const bool loser = op.operation_type == kOpUpdate && ctx.losers &&
                     ctx.losers->local_file_loses(
                         op.target_path, platform::open_folder_path(file.dir.get()) / file.name);
  if (!ctx.versioning && !loser) return ok();
  const ExecutionOptions& options = *ctx.runner.options;
  auto saved = safety::save_version(ctx.trash_root, file, ctx.baseline.pair_id, op.target_path,
                                    ctx.versions_to_keep, options.trash_env);
  if (saved) {
    if (auto r = ctx.db->set_operation_trash_path(op.id, saved->string()); !r) {
      QV_WARN(kTarget, "Failed to set trash path for {}: {}", op.id, r.error().to_string());
    }
    if (loser) ctx.losers->note(KeptLoser{op.target_path, true, saved->string()});
    return ok();
  }
  if (saved.error().kind() == safety::TrashErrorKind::InsufficientSpace) {
    if (options.notify) {
      options.notify(kNotifyOnSyncErrorKey, kNotifyDefaultChannel, "Quorvane: Insufficient Storage",
                     fmt::format("Could not version '{}' because there is not enough free space "
                                 "on the drive.",
                                 op.target_path));
    }
    return err(SyncError::config("Versioning failed: insufficient storage"));
  }
  return err(SyncError::config(fmt::format("Versioning failed: {}", saved.error().to_string())));
}

namespace {

// A new upload goes where the preview saw no remote file. A remote folder
// still standing there (emptied by this batch's deletes when a local folder
// became a file) makes the copy fail; it is removed and the copy tried once
// more. rclone's rmdir refuses a folder with content, so nothing but an
// empty folder ever goes. True when a folder was removed. Blocking.
bool removed_empty_remote_folder(const BaselineContext& b, const db::SyncOperation& op) {
  if (b.rc == nullptr) return false;
  const std::string target = join_remote_path(b.remote_folder, op.target_path);
  auto item = b.rc->stat(b.remote_fs, target, b.config);
  if (!item || !item->has_value() || !(*item)->is_dir) return false;
  nlohmann::json params{{"fs", b.remote_fs}, {"remote", target}};
  if (b.config) params["_config"] = *b.config;
  if (auto removed = b.rc->call("operations/rmdir", params); !removed) {
    QV_WARN(kTarget, "A remote folder is in the way of {}: {}", op.target_path,
            removed.error().to_string());
    return false;
  }
  QV_INFO(kTarget, "Removed the empty remote folder {} to upload a file there", op.target_path);
  return true;
}

// The temp copy of a failed upload holds nothing the user needs. When the
// worker is gone it cannot be removed now; the pair's next batch does it.
runtime::Task<void> remove_remote_temp(const BaselineContext& b, const std::string& temp) {
  if (b.rc == nullptr) co_return;
  try {
    co_await runtime::run_blocking([&] {
      nlohmann::json params{{"fs", b.remote_fs}, {"remote", temp}};
      if (b.config) params["_config"] = *b.config;
      auto removed = b.rc->call("operations/deletefile", params);
      if (!removed && !is_not_found_error(removed.error().to_string())) {
        QV_WARN(kTarget, "Failed to remove the upload temp file {}: {}", temp,
                removed.error().to_string());
      }
    });
  } catch (const std::exception&) {
  }
}

// Right before a move onto the target: a cloud file there that the preview
// did not see is kept and its path held as a conflict (`held` set, with the
// error); a target that cannot be looked at fails the operation. A create
// planned without a look expects nothing there; an update without one is not
// checked.
runtime::Task<OpResult> check_remote_target(const FileOperationContext& ctx,
                                            const db::SyncOperation& op,
                                            const std::optional<db::PlannedRemoteTarget>& planned,
                                            bool& held) {
  std::optional<db::PlannedRemoteTarget> expected = planned;
  if (!expected && op.operation_type == kOpCreate) expected.emplace();
  if (!expected) co_return ok();
  const BaselineContext& b = ctx.baseline;
  co_return co_await blocking_step([&]() -> OpResult {
    auto changed = changed_remote_target(b, op.target_path, *expected);
    if (!changed) return err(std::move(changed).error());
    if (!changed->has_value()) return ok();
    QV_WARN(kTarget, "Remote file {} changed after the preview; not replacing it", op.target_path);
    if (!hold_remote_conflict(b, *ctx.db, op.target_path, **changed)) {
      return err(SyncError::config(
          fmt::format("Target changed after the preview; not replaced: {}", op.target_path)));
    }
    held = true;
    return err(SyncError::config(held_conflict_text(op.target_path)));
  });
}

// An upload goes to a temporary name beside its target and is then moved
// into place on the remote. rclone writes some remotes (local folders, SFTP)
// in place, so a worker that dies mid-copy would otherwise leave a cut-short
// file under the real name, which the next sync would take for a remote edit.
// The temporary name carries the prefix the listing never syncs. The target
// is checked after the copy, which may take long, so that the check and the
// move are as close together as two calls can be.
runtime::Task<OpResult> upload(const FileOperationContext& ctx, const db::SyncOperation& op,
                               const ProgressContext& progress,
                               const std::optional<db::PlannedRemoteTarget>& planned_target,
                               bool& held) {
  const BaselineContext& b = ctx.baseline;
  const std::string target = join_remote_path(b.remote_folder, op.target_path);
  const fs::path target_rel(op.target_path);
  const std::string temp_name = std::string(kDownloadTempPrefix) + op.id;
  const std::string temp = join_remote_path(
      b.remote_folder,
      target_rel.has_parent_path() ? (target_rel.parent_path() / temp_name).string() : temp_name);
  auto copied = co_await copy_file_with_retry(ctx.runner, b.local_folder, op.source_path,
                                              b.remote_fs, temp, op.source_path, &progress);
  if (!copied) {
    co_await remove_remote_temp(b, temp);
    co_return copied;
  }
  if (auto checked = co_await check_remote_target(ctx, op, planned_target, held); !checked) {
    co_await remove_remote_temp(b, temp);
    co_return checked;
  }
  // The target was just checked: what is there goes, whatever its size and time.
  auto moved =
      co_await move_file_with_retry(ctx.runner, b.remote_fs, temp, target, AtTarget::Replace);
  if (!moved && op.operation_type == kOpCreate) {
    bool removed = false;
    try {
      removed = co_await runtime::run_blocking([&] { return removed_empty_remote_folder(b, op); });
    } catch (const std::exception&) {
    }
    if (removed) {
      moved =
          co_await move_file_with_retry(ctx.runner, b.remote_fs, temp, target, AtTarget::Replace);
    }
  }
  if (!moved) co_await remove_remote_temp(b, temp);
  co_return moved;
}

runtime::Task<OpResult> download(const FileOperationContext& ctx, const db::SyncOperation& op,
                                 const ProgressContext& progress) {
  const BaselineContext& b = ctx.baseline;
  std::optional<platform::EntryAt> target;
  if (auto opened = co_await blocking_step([&]() -> OpResult {
        auto e = open_local(b, op.target_path, platform::MissingFolders::Create);
        if (!e) return err(std::move(e).error());
        target = std::move(*e);
        return ok();
      });
      !opened) {
    co_return opened;
  }
  const std::string temp = download_temp_path(target->name, op.id).filename().string();
  // rclone writes the temp file by name, following links: the name has to
  // lead to the folder just opened. rclone is given that folder by its /proc
  // name, which a folder swapped for a link meanwhile cannot redirect; where
  // /proc cannot name it, the temp file is still looked for, and renamed,
  // only inside the opened folder.
  const fs::path parent = fs::path(op.target_path).parent_path();
  std::string dst_fs = b.local_folder;
  std::string dst_remote = parent.empty() ? temp : (parent / temp).string();
  if (auto same = co_await blocking_step([&]() -> OpResult {
        struct stat by_name {};
        struct stat opened {};
        const fs::path folder = fs::path(b.local_folder) / parent;
        if (::stat(folder.c_str(), &by_name) != 0 || ::fstat(target->dir.get(), &opened) != 0 ||
            by_name.st_dev != opened.st_dev || by_name.st_ino != opened.st_ino) {
          return err(SyncError::config(platform::beneath_error_text(ELOOP, op.target_path)));
        }
        if (const fs::path by_fd = platform::open_folder_path(target->dir.get()); !by_fd.empty()) {
          dst_fs = by_fd.string();
          dst_remote = temp;
        }
        return ok();
      });
      !same) {
    co_return same;
  }
  auto copied = co_await copy_file_with_retry(ctx.runner, b.remote_fs,
                                              join_remote_path(b.remote_folder, op.source_path),
                                              dst_fs, dst_remote, op.source_path, &progress);
  co_return co_await blocking_step([&]() -> OpResult {
    const int dir = target->dir.get();
    if (!copied) {
      remove_quietly(dir, temp);
      return copied;
    }
    struct stat st {};
    if (::fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::int64_t>(st.st_size) != op.file_size) {
      const std::int64_t got = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
      remove_quietly(dir, temp);
      return err(SyncError::rclone(fmt::format("Downloaded {} has {} bytes, expected {}",
                                               op.target_path, got, op.file_size)));
    }
    if (op.operation_type == kOpCreate) {
      auto placed = place_new_download(dir, temp, *target, op.target_path);
      if (!placed) remove_quietly(dir, temp);
      return placed;
    }
    if (changed_after_plan(*target, op.created_at)) {
      remove_quietly(dir, temp);
      return err(SyncError::config(
          fmt::format("Target changed after the preview; not replaced: {}", op.target_path)));
    }
    if (auto v = version_local_file(ctx, op, *target); !v) {
      remove_quietly(dir, temp);
      return v;
    }
    if (::renameat(dir, temp.c_str(), dir, target->name.c_str()) != 0) {
      const int e = errno;
      remove_quietly(dir, temp);
      return err(os_error(e));
    }
    return ok();
  });
}

runtime::Task<OpResult> local_rename(const FileOperationContext& ctx, const db::SyncOperation& op) {
  const BaselineContext& b = ctx.baseline;
  co_return co_await blocking_step([&]() -> OpResult {
    using platform::MissingFolders;
    // A folder missing on the way means a missing file; a link or a path
    // leading out of the pair folder is refused.
    const auto open_existing =
        [&](const std::string& rel) -> Result<std::optional<platform::EntryAt>, SyncError> {
      auto e = platform::open_parent_beneath(b.local_folder, rel, MissingFolders::Fail);
      if (e) return std::optional<platform::EntryAt>(std::move(*e));
      if (e.error() == ENOENT) return std::optional<platform::EntryAt>();
      return err(SyncError::config(platform::beneath_error_text(e.error(), rel)));
    };
    auto from = open_existing(op.source_path);
    if (!from) return err(std::move(from).error());
    const bool old_exists = *from && exists_following_links(**from);
    if (!old_exists) {
      auto to = open_existing(op.target_path);
      if (!to) return err(std::move(to).error());
      if (*to && exists_following_links(**to)) return ok();
      return err(SyncError::config(fmt::format(
          "Rename source not found: {}", (fs::path(b.local_folder) / op.source_path).string())));
    }
    auto to = open_local(b, op.target_path, MissingFolders::Create);
    if (!to) return err(std::move(to).error());
    if (changed_after_plan(*to, op.created_at)) {
      return err(SyncError::config(
          fmt::format("Target changed after the preview; not replaced: {}", op.target_path)));
    }
    if (auto v = version_local_file(ctx, op, *to); !v) return v;
    const platform::EntryAt& source = **from;
    if (::renameat(source.dir.get(), source.name.c_str(), to->dir.get(), to->name.c_str()) != 0) {
      return err(os_error(errno));
    }
    return ok();
  });
}

}  // namespace

fs::path download_temp_path(const fs::path& target, std::string_view operation_id) {
  return target.parent_path() / fmt::format("{}{}", kDownloadTempPrefix, operation_id);
}

runtime::Task<FileOperationOutcome> run_file_operation(
    const FileOperationContext& context, const db::SyncOperation& operation,
    std::optional<std::string> planned_mod_time,
    std::optional<db::PlannedRemoteTarget> planned_target) {
  FileOperationOutcome out;
  out.operation_id = operation.id;
  out.source_path = operation.source_path;
  const ProgressContext progress{operation.source_path, operation.direction, context.progress,
                                 context.total_bytes};
  OpResult result = ok();
  if (operation.operation_type == kOpRename) {
    if (operation.direction == kToRemote) {
      const BaselineContext& b = context.baseline;
      result =
          co_await check_remote_target(context, operation, planned_target, out.held_as_conflict);
      if (result) {
        result = co_await move_file_with_retry(
            context.runner, b.remote_fs, join_remote_path(b.remote_folder, operation.source_path),
            join_remote_path(b.remote_folder, operation.target_path));
      }
    } else if (operation.direction == kToLocal) {
      result = co_await local_rename(context, operation);
    } else {
      result =
          err(SyncError::config(fmt::format("Unknown rename direction: {}", operation.direction)));
    }
  } else if (operation.direction == kToRemote) {
    const RemoteLoserContext losers{&context.runner, &context.baseline, context.trash_root,
                                    context.versions_to_keep, context.losers.get()};
    result = co_await keep_remote_loser(losers, operation);
    if (result)
      result = co_await upload(context, operation, progress, planned_target, out.held_as_conflict);
  } else if (operation.direction == kToLocal) {
    result = co_await download(context, operation, progress);
  } else {
    result = err(SyncError::config(fmt::format("Unknown copy direction: {}", operation.direction)));
  }
  if (!result) {
    out.error = std::move(result).error();
    co_return out;
  }
  if (const ExecutionOptions* options = context.runner.options;
      options != nullptr && options->on_operation_placed) {
    options->on_operation_placed(operation);
  }
  try {
    out.baseline = co_await runtime::run_blocking(
        [&] { return read_file_baseline(context.baseline, operation, planned_mod_time); });
  } catch (const std::exception& e) {
    QV_ERROR(kTarget, "update_file_metadata fs pass failed: {}", e.what());
  }
  co_return out;
}

}  // namespace quorvane::sync_engine::orchestrator
