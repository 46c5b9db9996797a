/*
 * Asks the remote for the entry at a target path, compares it with what the plan recorded, and can
 * store the clash as a conflict row. changed_remote_target does the lookup and leaves the verdict
 * to target_differs; an item it returns can go to hold_remote_conflict as the remote side. Lookup
 * and comparison both take their hash type from planned_hash_type, so the hash asked for is the
 * one compared.
 */
#include "sync_engine/remote_target_check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/rfc3339.h"
#include "base/uuid.h"
#include "db/db_pool.h"
#include "sidecar/rc_client.h"
#include "sync_engine/hasher.h"
#include "sync_engine/local_scan.h"
#include "sync_engine/remote_jobs.h"
#include "sync_engine/remote_listing.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";

// The hash type of a stored "{type}:{value}".
std::optional<std::string> hash_type_of(const std::optional<std::string>& hash) {
  if (!hash) return std::nullopt;
  const auto colon = hash->find(':');
  // "md5:ab12" gives "md5"; a text without a colon, or with nothing before it, gives no type, and
  // no hash is then asked for or compared.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return hash->substr(0, colon);
}

}  // namespace

Result<std::optional<sidecar::ListItem>, SyncError> changed_remote_target(
    const BaselineContext& context, std::string_view target_path,
    const db::PlannedRemoteTarget& planned) {
  const std::string remote = join_remote_path(context.remote_folder, target_path);
  // Hashes cost the worker a read of the file on some remotes: asked for
  // only when the plan has one to compare.
  const std::optional<std::string> hash_type = planned_hash_type(planned);
  auto item =
      hash_type ? context.rc->stat_with_hashes(context.remote_fs, remote, context.config, hash_type)
                : context.rc->stat(context.remote_fs, remote, context.config);
  // A failed lookup has to stay an error: an empty result tells the caller that the target may be
  // replaced.
  if (!item) {
    return err(SyncError::rclone(fmt::format("Could not check {} before replacing it: {}", remote,
                                             item.error().to_string())));
  }
  if (!item->has_value() || !target_differs(**item, planned)) {
    return std::optional<sidecar::ListItem>();
  }
  return std::optional<sidecar::ListItem>(std::move(**item));
}

bool target_differs(const sidecar::ListItem& found, const db::PlannedRemoteTarget& planned) {
  if (found.is_dir) return false;
  // A rewrite of equal size within the time tolerance passes here and is left to the hash below.
  bool changed = !planned.exists || found.size != planned.size ||
                 (planned.mod_time && !differ::mod_times_equal(found.mod_time, *planned.mod_time));
  const std::optional<std::string> hash_type = planned_hash_type(planned);
  if (!changed && hash_type) {
    if (const auto value = differ::find_hash(found.hashes, *hash_type)) {
      // The hash can only add a change, not undo one. The plan's text is compared as stored, so it
      // must already be in normalised form.
      changed = differ::normalize_hash(*hash_type, *value) != *planned.hash;
    }
  }
  return changed;
}

std::optional<std::string> planned_hash_type(const db::PlannedRemoteTarget& planned) {
  return hash_type_of(planned.hash);
}

bool hold_remote_conflict(const BaselineContext& context, const db::DbPool& db,
                          std::string_view target_path, const sidecar::ListItem& remote) {
  db::Conflict c;
  c.id = uuid::new_v4();
  c.sync_pair_id = context.pair_id;
  c.relative_path = std::string(target_path);
  const fs::path local = fs::path(context.local_folder) / target_path;
  struct stat st {};
  // lstat does not follow links: a symlink, a folder or a missing file leaves the local fields
  // unfilled, and the conflict is still stored with its remote side.
  if (::lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    c.local_size = static_cast<std::int64_t>(st.st_size);
    c.local_mod_time = differ::format_mod_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (auto digest = hasher::hash_file(local)) c.local_hash = std::move(*digest);
  }
  c.remote_size = remote.size;
  c.remote_mod_time = remote.mod_time;
  if (!remote.hashes.empty()) {
    // The map is ordered by name, so of several hashes the first name is kept: "md5" before
    // "sha1".
    const auto& [name, value] = *remote.hashes.begin();
    c.remote_hash = differ::normalize_hash(name, value);
  }
  c.detected_at = rfc3339::now_text();
  if (auto r = db.hold_conflict(c); !r) {
    QV_WARN(kTarget, "Failed to hold {} as a conflict: {}", target_path, r.error().to_string());
    return false;
  }
  return true;
}

std::string held_conflict_text(std::string_view target_path) {
  return fmt::format(
      "Changed in the cloud after the preview; the cloud file was kept and the path is held as a "
      "conflict: {}",
      target_path);
}

std::string held_conflicts_line(const std::vector<std::string>& paths) {
  return fmt::format("Held as conflicts (changed in the cloud after the preview): {}",
                     fmt::join(paths, ", "));
}

}  // namespace quorvane::sync_engine::orchestrator
