/*
 * Lists, creates, updates and deletes sync pairs, keeping the store, the folder watcher and the
 * activity log in step. The record_* functions do the work and need no application handle; the
 * sync_pair_* commands wrap them with telemetry and the "activity changed" event. A watch that
 * cannot be started is logged and does not undo the stored change. Moving a pair's folders is
 * refused while the pair is syncing, which the update command finds out through pair_is_syncing.
 */
#include "commands/sync_pairs.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "base/uuid.h"
#include "commands/pair_local_folder.h"
#include "commands/sync_activity.h"
#include "commands/sync_batch_run.h"
#include "commands/sync_pairs_changes.h"
#include "commands/sync_pairs_reset.h"
#include "db/db_pool.h"
#include "platform/pair_lock.h"
#include "sync_engine/pause_commands.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"
#include "watcher/file_watcher.h"

namespace quorvane::commands::sync {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::commands::sync";

using Json = nlohmann::ordered_json;

// The pair commands' activity entries: level "info", category "sync".
void write_pair_activity(const db::DbPool& db, const db::SyncPair& pair, std::string_view title,
                         const std::string& detail) {
  insert_activity(db, "info", "sync", pair.account_id, pair.id, title, detail);
}

// Lets go of a folder only when this pair is the one watching it: another
// pair mapped to the same folder keeps its watch.
void unwatch_pair_folder(watcher::FileWatcher& watcher, const std::string& pair_id,
                         const std::string& local_path) {
  // The map goes from folder to pair id, so a folder has one watching pair at a time.
  const auto watched = watcher.watched_pairs();
  const auto it = watched.find(local_path);
  if (it == watched.end() || it->second != pair_id) return;
  (void)watcher.unwatch(local_path);
}

// Brings the watcher in line with an update that is already stored. A changed folder drops the old
// watch and, if the pair ends up active, watches the new one; otherwise a flipped active flag
// starts or stops the watch on the old folder. An inactive pair given both a new folder and
// is_active = true ends up watched at the new folder.
void follow_update(watcher::FileWatcher& watcher, const db::SyncPair& old,
                   const db::SyncPairUpdate& update) {
  // A path sent again unchanged is not a change, so the running watch is left alone.
  const bool path_changed = update.local_path && *update.local_path != old.local_path;
  if (path_changed) {
    unwatch_pair_folder(watcher, old.id, old.local_path);
    // An update that leaves the flag out keeps the pair's old state.
    if (update.is_active.value_or(old.is_active)) {
      if (auto watched = watcher.watch(old.id, *update.local_path); !watched) {
        QV_WARN(kTarget, "Failed to re-watch '{}' after path change: {}", *update.local_path,
                watched.error());
      }
    }
    // The branch above has already taken the active flag into account; going on would act on the
    // old folder.
    return;
  }
  if (!update.is_active || *update.is_active == old.is_active) return;
  if (!*update.is_active) {
    unwatch_pair_folder(watcher, old.id, old.local_path);
  } else if (auto watched = watcher.watch(old.id, old.local_path); !watched) {
    QV_WARN(kTarget, "Failed to start watching '{}' after activation: {}", old.local_path,
            watched.error());
  }
}

Json pair_context(const std::string& id) { return Json{{"pair", id}}; }

// Compares values, not mere presence: an update that repeats the current paths does not move the
// pair and is allowed during a sync.
bool moves(const db::SyncPair& old, const db::SyncPairUpdate& update) {
  return (update.local_path && *update.local_path != old.local_path) ||
         (update.remote_path && *update.remote_path != old.remote_path);
}

// A batch holds the orchestrator's claim on its pair here, and the pair's
// lock in whichever process runs it. Not knowing counts as syncing.
bool pair_is_syncing(app::AppHandle& app, const std::string& id) {
  if (auto shared = app.try_state<sync_engine::SharedOrchestrator>()) {
    // Does not wait: when the read lock cannot be had at once, the answer is "syncing" and the
    // move is refused rather than delayed.
    auto orchestrator = shared->try_read();
    if (!orchestrator) return true;
    const auto active = (*orchestrator)->active_pairs();
    if (std::find(active.begin(), active.end(), id) != active.end()) return true;
  }
  const std::filesystem::path lock_dir = lock_dir_from_state(app);
  if (lock_dir.empty()) return false;
  // Covers runs in other processes, which the claims checked above cannot show.
  auto held = platform::pair_lock::is_held(lock_dir, id);
  if (!held) {
    QV_WARN(kTarget, "Cannot tell whether sync pair {} is syncing: {}", id, held.error());
    return true;
  }
  return *held;
}

}  // namespace

Result<db::SyncPair> record_pair_created(const db::DbPool& db, watcher::FileWatcher* watcher,
                                         db::SyncPair pair) {
  // The id and the folder are checked before the insert, so a refused pair leaves no row, watch or
  // activity entry behind.
  if (!uuid::has_uuid_shape(pair.id)) {
    return err(fmt::format("Invalid sync pair id '{}': expected a UUID", pair.id));
  }
  if (auto checked = check_pair_local_folder(pair.local_path, folders_closed_to_pairs());
      !checked) {
    return err(checked.error());
  }
  if (auto inserted = db.insert_sync_pair(pair); !inserted) {
    return err(inserted.error().to_string());
  }
  // The row is already stored here, so a failed watch is logged and the pair is still returned as
  // created.
  if (watcher != nullptr && pair.is_active) {
    if (auto watched = watcher->watch(pair.id, pair.local_path); !watched) {
      QV_ERROR(kTarget, "Failed to start watching {}: {}", pair.local_path, watched.error());
    }
  }
  write_pair_activity(db, pair, "Sync mapping added", pair_mapping_detail(pair));
  return pair;
}

// The returned flag says whether an activity entry was written, not whether the update was stored.
// It is false for an unknown pair and for an update that yields no change lines.
Result<bool> record_pair_updated(const db::DbPool& db, watcher::FileWatcher* watcher,
                                 const std::string& id, const db::SyncPairUpdate& update,
                                 const PairSyncingProbe& syncing) {
  // Loaded before the update is applied, because the move check, the watcher and the change lines
  // all need the old values.
  auto loaded = db.get_sync_pair(id);
  if (!loaded) return err(loaded.error().to_string());
  // The probe is asked last, and just for a known pair whose folders move; other options can
  // change during a sync. An empty probe skips the check.
  if (syncing && loaded->has_value() && moves(**loaded, update) && syncing(id)) {
    return err(std::string(kPairSyncingText));
  }
  if (auto applied = apply_pair_update(db, id, update); !applied) {
    return err(applied.error().to_string());
  } else if (applied->location_changed) {
    QV_INFO(kTarget,
            "Sync pair {} points at new folders: its baseline, conflicts and planned batches "
            "were cleared",
            id);
  }
  if (!loaded->has_value()) return false;
  const db::SyncPair& old = **loaded;
  // Follows the store, so an update that failed to apply leaves the watcher as it was.
  if (watcher != nullptr) follow_update(*watcher, old, update);

  const std::vector<std::string> lines = pair_change_lines(old, update);
  if (lines.empty()) return false;
  write_pair_activity(db, old, "Sync options updated", pair_update_detail(old, lines));
  return true;
}

// Returns the pair as it was before the delete, or nothing when it could not be loaded.
Result<std::optional<db::SyncPair>> record_pair_deleted(const db::DbPool& db,
                                                        watcher::FileWatcher* watcher,
                                                        const std::string& id) {
  std::optional<db::SyncPair> pair;
  // A failed load does not stop the delete; it goes ahead without the unwatching and the activity
  // entry.
  if (auto loaded = db.get_sync_pair(id); loaded) pair = std::move(*loaded);
  // Before the delete, so that an armed debounce finds the pair unwatched.
  if (pair && watcher != nullptr) unwatch_pair_folder(*watcher, pair->id, pair->local_path);
  if (auto deleted = db.delete_sync_pair(id); !deleted) return err(deleted.error().to_string());
  // The detail comes from the copy loaded above, as the row is gone by now.
  if (pair) write_pair_activity(db, *pair, "Sync mapping removed", pair_mapping_detail(*pair));
  return pair;
}

Result<std::vector<db::SyncPair>> sync_pair_list(const db::DbPool& db,
                                                 const std::optional<std::string>& account_id) {
  constexpr std::string_view kAction = "sync_pair_list";
  telemetry::action_start(kAction,
                          Json{{"accountId", account_id ? Json(*account_id) : Json(nullptr)}});
  // Without an account id the pairs of all accounts are listed.
  auto listed =
      account_id ? db.list_sync_pairs(std::string_view(*account_id)) : db.list_sync_pairs();
  if (!listed) {
    std::string text = listed.error().to_string();
    telemetry::action_error(kAction, text, Json::object());
    return err(std::move(text));
  }
  telemetry::action_success(kAction, Json{{"count", listed->size()}});
  return std::move(listed).value();
}

Result<db::SyncPair> sync_pair_create(app::AppHandle& app, const db::DbPool& db,
                                      watcher::FileWatcher* watcher, db::SyncPair pair) {
  constexpr std::string_view kAction = "sync_pair_create";
  telemetry::action_start(
      kAction, Json{{"pair", pair.id}, {"localPath", pair.local_path}, {"active", pair.is_active}});
  // The pair is moved from here, so the code below takes the id from the result.
  auto created = record_pair_created(db, watcher, std::move(pair));
  if (!created) {
    telemetry::action_error(kAction, created.error(), Json::object());
    return created;
  }
  emit_activity_changed(app, kAction);
  telemetry::action_success(kAction, pair_context(created->id));
  return created;
}

Status sync_pair_update(app::AppHandle& app, const db::DbPool& db, watcher::FileWatcher* watcher,
                        const std::string& id, const db::SyncPairUpdate& updates) {
  constexpr std::string_view kAction = "sync_pair_update";
  telemetry::action_start(kAction, pair_context(id));
  // Capturing the handle by reference is fine because record_pair_updated calls the probe before
  // it returns and does not keep it.
  auto recorded = record_pair_updated(db, watcher, id, updates, [&app](const std::string& pair_id) {
    return pair_is_syncing(app, pair_id);
  });
  if (!recorded) {
    telemetry::action_error(kAction, recorded.error(), pair_context(id));
    return err(std::move(recorded).error());
  }
  // Listeners are told just when there is a new entry to show; an update that changed nothing
  // still succeeds quietly.
  if (*recorded) emit_activity_changed(app, kAction);
  telemetry::action_success(kAction, pair_context(id));
  return ok();
}

Status sync_pair_delete(app::AppHandle& app, const db::DbPool& db, watcher::FileWatcher* watcher,
                        const std::string& id) {
  constexpr std::string_view kAction = "sync_pair_delete";
  telemetry::action_start(kAction, pair_context(id));
  auto removed = record_pair_deleted(db, watcher, id);
  if (!removed) {
    telemetry::action_error(kAction, removed.error(), pair_context(id));
    return err(std::move(removed).error());
  }
  // An empty result means no entry was written, so there is nothing to announce.
  if (removed->has_value()) emit_activity_changed(app, kAction);
  telemetry::action_success(kAction, pair_context(id));
  return ok();
}

}  // namespace quorvane::commands::sync
