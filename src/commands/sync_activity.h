#pragma once
// What the user sees of sync outcomes: activity entries, the
// "activity:changed" event, the completion notification's verb and body, the
// providers' display names, the conflict notice, and the file names that
// completions and conflict entries show. Shared by the scan and execute
// commands, the pair commands and the automatic runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
struct SyncOperation;
}  // namespace quorvane::db
namespace quorvane::sync_engine {
struct SyncPreview;
}

namespace quorvane::commands::sync {

inline constexpr std::string_view kActivityChangedEvent = "activity:changed";
inline constexpr std::string_view kCategorySync = "sync";
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWarning = "warning";
inline constexpr std::string_view kLevelError = "error";

// `source` values of "activity:changed" sent from the sync paths.
inline constexpr std::string_view kSourceSyncStart = "sync_start";
inline constexpr std::string_view kSourceSyncStartAutoError = "sync_start_auto_error";
inline constexpr std::string_view kSourceSyncStartError = "sync_start_error";
inline constexpr std::string_view kSourceAutoSyncBlocked = "auto_sync_blocked";
inline constexpr std::string_view kSourceAutoSyncConflict = "auto_sync_conflict";
inline constexpr std::string_view kSourceSyncPairCreate = "sync_pair_create";
inline constexpr std::string_view kSourceSyncPairUpdate = "sync_pair_update";
inline constexpr std::string_view kSourceSyncPairDelete = "sync_pair_delete";
inline constexpr std::string_view kSourceConflictResolved = "conflict_resolved";
// With "syncPairId": the pair's automatic run succeeded after failing.
inline constexpr std::string_view kSourceAutoSyncRecovered = "auto_sync_recovered";

// Conflict notice (notifyOnConflict, shown by default on the desktop and the page).
inline constexpr std::string_view kNotifyOnConflictKey = "notifyOnConflict";
inline constexpr std::string_view kNotifyOnConflictDefault = "both";
inline constexpr std::string_view kConflictNotificationTitle = "Sync conflict needs resolution";
// Titles the automatic runs give notify_conflicts.
inline constexpr std::string_view kWatcherConflictTitle =
    "Auto-sync (file-change) \u00b7 conflict needs resolution";
inline constexpr std::string_view kPeriodicConflictTitle =
    "Auto-sync (periodic) \u00b7 conflict needs resolution";
// How many conflicting file names entries and notices list.
inline constexpr std::size_t kConflictNamesShown = 3;

// Stores one activity entry (fresh id, now). A store failure is logged as a
// warning and swallowed. Blocking (one store call).
void insert_activity(const db::DbPool& db, std::string_view level, std::string_view category,
                     const std::optional<std::string>& account_id,
                     const std::optional<std::string>& pair_id, std::string_view title,
                     std::string_view detail);

// {"source": source}; a failed emission is ignored.
void emit_activity_changed(app::AppHandle& app, std::string_view source);

// "uploaded", "downloaded", "renamed", "deleted" when every row is of that
// one kind, else "synced" (also for no rows).
[[nodiscard]] std::string_view batch_action_verb(const std::vector<db::SyncOperation>& rows);

// The completion notice's body: "{A} — already up to date", "{A|L} — {C}
// file(s) {V}" or "{A|L} · a, b +N more — {V}".
[[nodiscard]] std::string completion_body(std::string_view account_name,
                                          std::string_view fallback_name,
                                          const std::vector<std::string>& file_names,
                                          std::uint64_t changed_count, std::string_view verb);

// "Google Drive" for "drive" and so on; "Quorvane" for the empty id; any
// other id unchanged (case matters).
[[nodiscard]] std::string provider_display_name(std::string_view provider_id);

// The last component of a path when it is an ordinary name (trailing "/" and
// "/." ignored), invalid UTF-8 replaced; nothing for "", "/", ".." endings.
[[nodiscard]] std::optional<std::string> last_ordinary_name(std::string_view path);
// last_ordinary_name, else the whole path (invalid UTF-8 replaced).
[[nodiscard]] std::string display_name_of(std::string_view path);

// The names of the first `count` conflicts of the preview, in list order.
[[nodiscard]] std::vector<std::string> first_conflict_names(const sync_engine::SyncPreview& preview,
                                                            std::size_t count);

// The names of the create, update and delete rows in row order (renames and
// other types skipped), at most `limit` of them.
[[nodiscard]] std::vector<std::string> changed_file_names(
    const std::vector<db::SyncOperation>& rows, std::size_t limit);

// "Unresolved conflicts: {K}" and, when there are names, "\nConflicting
// files: a, b, c".
[[nodiscard]] std::string conflict_lines(const sync_engine::SyncPreview& preview);

// "{name} — {K} file(s) changed on both sides. Open Activity ▸ Conflicts to resolve."
[[nodiscard]] std::string conflict_notification_body(std::string_view name,
                                                     std::size_t conflict_count);

// The pair's folder name (its id when the pair cannot be read or the folder
// has no ordinary name) and the account id of the pair.
struct PairNaming {
  std::string folder_name;
  std::optional<std::string> account_id;
};
[[nodiscard]] PairNaming pair_naming(const db::DbPool& db, const std::string& pair_id);

// The pair's name in failure and completion notices: the folder name, with
// " ({account name})" when the pair's account has a name.
[[nodiscard]] std::string pair_label(const db::DbPool& db, const std::string& pair_id);

// The conflict entry (warning, the caller's title), "activity:changed" with
// the caller's source, and the conflict notification. Blocking (store reads
// and one write); the notification is sent in the background.
void notify_conflicts(const std::shared_ptr<app::AppHandle>& app, const db::DbPool& db,
                      const std::string& pair_id, const sync_engine::SyncPreview& preview,
                      std::string_view title, std::string_view source);

}  // namespace quorvane::commands::sync
