/*
 * Carries out one delete, locally or on the remote, after comparing the target again with what the
 * plan recorded. run_delete picks the side from the operation's direction and runs the local work
 * as one blocking call, while the remote side awaits a stat and then the delete. Locally the
 * parent folder is opened once, and the check and the unlink both go through that handle, so the
 * order of open, stat, compare and remove must stay. Failures come back as a DeleteOutcome whose
 * text is built by failed().
 */
#include "sync_engine/delete_pass.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "db/db_pool.h"
#include "platform/beneath.h"
#include "runtime/runtime.h"
#include "safety/trash.h"
#include "sidecar/rc_client.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/hasher.h"
#include "sync_engine/local_scan.h"
#include "sync_engine/remote_listing.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";
constexpr std::string_view kNotifyOnSyncErrorKey = "notifyOnSyncError";
constexpr std::string_view kNotifyDefaultChannel = "both";

DeleteOutcome completed() { return DeleteOutcome{true, {}, {}}; }

DeleteOutcome failed(const db::SyncOperation& op, std::string_view side, std::string text) {
  DeleteOutcome out;
  // The entry is formatted before text is moved into error_text below; the other way round it
  // would come out without its reason. An empty side drops the "(delete ...)" part.
  out.failure_entry = side.empty() ? fmt::format("{}: {}", op.target_path, text)
                                   : fmt::format("{} (delete {}): {}", op.target_path, side, text);
  out.error_text = std::move(text);
  return out;
}

// Whether the local file is still the one the preview planned to delete.
bool local_target_unchanged(const fs::path& file, const struct stat& st,
                            const db::SyncOperation& op,
                            const std::optional<std::string>& planned_mod_time) {
  // The cheap checks come first, so a file of another size is never hashed. The caller's stat does
  // not follow links, so a symlink is not a regular file here and is refused.
  if (!S_ISREG(st.st_mode) || static_cast<std::int64_t>(st.st_size) != op.file_size) return false;
  // A recorded hash settles it alone: a new time with the same content still matches, and a file
  // that cannot be hashed counts as changed.
  if (op.file_hash) {
    auto digest = hasher::hash_file(file);
    return digest && *digest == *op.file_hash;
  }
  if (planned_mod_time) {
    // Compared as exact text, unlike the remote side, which uses mod_times_equal.
    return differ::format_mod_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == *planned_mod_time;
  }
  // With neither a hash nor a time recorded, the matching size is enough.
  return true;
}

DeleteOutcome delete_local(const DeleteContext& ctx, const db::SyncOperation& op,
                           const std::optional<std::string>& planned_mod_time) {
  // The file is reached from the pair folder without following a link: a
  // sub-folder swapped for one would otherwise aim the delete elsewhere.
  auto entry = platform::open_parent_beneath(ctx.local_folder, op.target_path,
                                             platform::MissingFolders::Fail);
  if (!entry) {
    // When a parent folder is missing the file cannot exist either, so the delete is already done.
    if (entry.error() == ENOENT) return completed();
    return failed(op, kToLocal, platform::beneath_error_text(entry.error(), op.target_path));
  }
  // Both values borrow from entry, which has to stay alive until the file is removed.
  const int dir = entry->dir.get();
  const char* name = entry->name.c_str();
  // Read through the open folder too, so what is checked is what goes.
  fs::path file = platform::open_folder_path(dir);
  // An empty folder path falls back to the plain path under the pair folder. Only the hash is read
  // through this path; the stat and the unlink use dir and name.
  file = file.empty() ? fs::path(ctx.local_folder) / op.target_path : file / entry->name;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing file is gone; EACCES, ENOTDIR or ELOOP say nothing
    // about the file and fail the delete.
    if (errno == ENOENT) return completed();
    return failed(op, kToLocal, process::os_error_text(errno));
  }
  if (!local_target_unchanged(file, st, op, planned_mod_time)) {
    QV_WARN(kTarget, "Local file {} changed after the preview; not deleting it", op.target_path);
    return failed(op, kToLocal, changed_target_text(op.target_path));
  }
  if (ctx.archive) {
    auto moved = safety::move_to_trash(ctx.trash_root, *entry, ctx.runner.options->trash_env);
    if (moved) {
      // The file has already moved at this point, so a failure to store its trash path is logged
      // and the delete still counts as completed.
      if (auto r = ctx.db->set_operation_trash_path(op.id, moved->string()); !r) {
        QV_WARN(kTarget, "Failed to set trash path for {}: {}", op.id, r.error().to_string());
      }
      return completed();
    }
    // A failed move returns from this block and never reaches the unlink below, so with archive on
    // a file that could not be kept stays where it is.
    const safety::TrashError& e = moved.error();
    if (e.kind() == safety::TrashErrorKind::InsufficientSpace) {
      if (ctx.runner.options->notify) {
        ctx.runner.options->notify(
            kNotifyOnSyncErrorKey, kNotifyDefaultChannel, "Quorvane: Insufficient Storage",
            fmt::format("Could not delete '{}' because there is not enough free space on the "
                        "drive for the safety trash backup.",
                        op.target_path));
      }
      return failed(op, kToLocal,
                    fmt::format("Insufficient storage space for trash backup (needed: {}, "
                                "available: {})",
                                e.needed(), e.available()));
    }
    return failed(op, kToLocal, e.to_string());
  }
  // unlink never removes a folder, let alone a tree.
  if (::unlinkat(dir, name, 0) != 0) {
    // The file vanished between the check and the unlink, which leaves the result the delete
    // wanted.
    if (errno == ENOENT) return completed();
    return failed(op, kToLocal, process::os_error_text(errno));
  }
  return completed();
}

runtime::Task<DeleteOutcome> delete_remote(const DeleteContext& ctx, const db::SyncOperation& op,
                                           std::optional<std::string> planned_mod_time) {
  const std::string remote = join_remote_path(ctx.remote_folder, op.target_path);
  auto item = co_await runtime::run_blocking(
      [&] { return ctx.runner.rc->stat(ctx.remote_fs, remote, ctx.runner.config); });
  // A stat that failed is not the same as a missing object: the first fails the delete, the
  // second, below, completes it.
  if (!item) {
    co_return failed(op, kToRemote,
                     SyncError::rclone(fmt::format("Could not check {} before deleting it: {}",
                                                   remote, item.error().to_string()))
                         .to_string());
  }
  if (!item->has_value()) co_return completed();
  // A planned size of 100 against a listed 120 is refused, while a planned size of 0 skips the
  // size check and leaves the time to decide. Without a planned time that check is skipped too.
  const sidecar::ListItem& listed = **item;
  // A planned remote delete carries the listed time; its size only when
  // the plan recorded one.
  if (listed.is_dir || (op.file_size != 0 && listed.size != op.file_size) ||
      (planned_mod_time && !differ::mod_times_equal(listed.mod_time, *planned_mod_time))) {
    QV_WARN(kTarget, "Remote file {} changed after the preview; not deleting it", remote);
    co_return failed(op, kToRemote, changed_target_text(op.target_path));
  }
  auto deleted = co_await delete_file_with_retry(ctx.runner, ctx.remote_fs, remote);
  if (!deleted) co_return failed(op, kToRemote, deleted.error().to_string());
  co_return completed();
}

}  // namespace

std::string changed_target_text(std::string_view target_path) {
  return fmt::format("Target changed after the preview; not deleted: {}", target_path);
}

// The context and the operation are held by reference across suspensions, so the caller keeps both
// alive until the task ends.
runtime::Task<DeleteOutcome> run_delete(const DeleteContext& context,
                                        const db::SyncOperation& operation,
                                        std::optional<std::string> planned_mod_time) {
  if (operation.direction == kToLocal) {
    // An exception from the blocking work becomes a failed delete of this one target.
    try {
      co_return co_await runtime::run_blocking(
          [&] { return delete_local(context, operation, planned_mod_time); });
    } catch (const std::exception& e) {
      co_return failed(operation, kToLocal, e.what());
    }
  }
  if (operation.direction == kToRemote) {
    co_return co_await delete_remote(context, operation, std::move(planned_mod_time));
  }
  // A direction that is neither of the two deletes nothing and is reported without a side.
  co_return failed(operation, "", fmt::format("Unknown delete direction: {}", operation.direction));
}

}  // namespace quorvane::sync_engine::orchestrator
