#pragma once
// The sync-pair commands of the page (list, create, update, delete) and the
// three routines behind them, which the terminal client calls too (without a
// folder watcher). Each routine does the store work, keeps the folder
// watcher in step with the pair's folder and state, and writes the pair's
// activity entry; the commands add the action records and "activity:changed".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/records.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}
namespace quorvane::watcher {
class FileWatcher;
}

namespace quorvane::commands::sync {

// The refusal of a new local folder or cloud location while the pair syncs.
inline constexpr std::string_view kPairSyncingText =
    "This sync pair is syncing now. Change its folders when the sync has finished.";

// Whether a batch of the pair runs now, in this process or another one.
using PairSyncingProbe = std::function<bool(const std::string& pair_id)>;

// Stores a new pair unchanged. Its id must have the UUID shape (it names the
// pair's folder in the version history): anything else is refused before
// the store is touched. An active pair is watched; a watch failure is only
// logged. Writes "Sync mapping added".
[[nodiscard]] Result<db::SyncPair> record_pair_created(const db::DbPool& db,
                                                       watcher::FileWatcher* watcher,
                                                       db::SyncPair pair);

// Applies the update (see apply_pair_update: a new local path or remote location
// also resets the pair's history), follows a new folder or a change of
// `isActive` with the watcher, and writes "Sync options updated" when a
// shown option changed. True when that entry was written. An id without a
// pair fails with the store's not-found text. A new location while
// `syncing` says the pair syncs is refused with kPairSyncingText, and
// nothing changes: the running batch would record its files as synced in
// the folders the pair no longer has.
[[nodiscard]] Result<bool> record_pair_updated(const db::DbPool& db, watcher::FileWatcher* watcher,
                                               const std::string& id,
                                               const db::SyncPairUpdate& update,
                                               const PairSyncingProbe& syncing = {});

// Stops watching the pair's folder, then deletes the pair with its
// conflicts, operations and baseline, and writes "Sync mapping removed".
// Gives the removed pair; nothing (and no entry) when no pair had the id.
[[nodiscard]] Result<std::optional<db::SyncPair>> record_pair_deleted(const db::DbPool& db,
                                                                      watcher::FileWatcher* watcher,
                                                                      const std::string& id);

// ---- the page's commands ----

// Every pair (or one account's), oldest first.
[[nodiscard]] Result<std::vector<db::SyncPair>> sync_pair_list(
    const db::DbPool& db, const std::optional<std::string>& account_id);
// The stored pair; "activity:changed" {"source": "sync_pair_create"} on success.
[[nodiscard]] Result<db::SyncPair> sync_pair_create(app::AppHandle& app, const db::DbPool& db,
                                                    watcher::FileWatcher* watcher,
                                                    db::SyncPair pair);
// "activity:changed" {"source": "sync_pair_update"} only when an entry was written.
Status sync_pair_update(app::AppHandle& app, const db::DbPool& db, watcher::FileWatcher* watcher,
                        const std::string& id, const db::SyncPairUpdate& updates);
// "activity:changed" {"source": "sync_pair_delete"} only when the pair existed.
Status sync_pair_delete(app::AppHandle& app, const db::DbPool& db, watcher::FileWatcher* watcher,
                        const std::string& id);

}  // namespace quorvane::commands::sync
