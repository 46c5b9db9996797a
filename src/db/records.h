#pragma once
// The stored records: one struct per table, fields in column order. Row
// readers take a row whose columns are the record's columns in that order and
// read them by position with the strict readers of db/sqlite.h.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvane::db {

// A connected cloud account (table accounts).
struct Account {
  std::string id;
  std::string name;
  std::string provider;            // rclone backend type: "drive", "onedrive", "s3", ...
  std::string rclone_remote_name;  // unique among accounts
  std::string status;              // "idle" or "paused"
  std::optional<std::string> last_sync_at;
  std::string created_at;

  // Appends the compact JSON object (camelCase keys, nulls written out).
  void to_json(std::string& out) const;
  [[nodiscard]] nlohmann::ordered_json to_json_value() const;
  bool operator==(const Account&) const = default;
};

// A local folder mapped to a remote folder of an account (table sync_pairs).
struct SyncPair {
  std::string id;
  std::string account_id;
  std::string local_path;
  std::string remote_path;  // "<remote name>:<path in the remote>"
  std::string sync_mode;
  std::string deletion_policy;
  std::string change_detection;
  bool is_active = true;
  std::int64_t max_deletion_guard = 50;
  std::string conflict_resolution = std::string(default_conflict_resolution());
  std::int64_t sync_interval_seconds = 0;
  std::optional<std::string> performance_profile;
  std::optional<std::int64_t> custom_transfers;
  std::optional<std::int64_t> custom_checkers;
  std::optional<std::int64_t> custom_tps_limit;
  std::optional<std::string> custom_bw_limit;
  std::optional<std::string> custom_buffer_size;
  bool versioning_enabled = false;
  std::int64_t versioning_max_versions = 5;
  std::string created_at;
  std::string updated_at;

  [[nodiscard]] static constexpr std::string_view default_conflict_resolution() { return "newest"; }
  // Decodes the front end's JSON form; the error is the decoder's reason text.
  [[nodiscard]] static Result<SyncPair, std::string> from_json(const nlohmann::json& value);
  void to_json(std::string& out) const;
  [[nodiscard]] nlohmann::ordered_json to_json_value() const;
  bool operator==(const SyncPair&) const = default;
};

// A field that an update can leave unchanged (nullopt), clear (an empty inner
// optional, stored as NULL) or set.
template <class T>
using Clearable = std::optional<std::optional<T>>;

// The changed fields of one sync-pair update; absent fields stay as they are.
struct SyncPairUpdate {
  std::optional<std::string> local_path;
  std::optional<std::string> remote_path;
  std::optional<std::string> sync_mode;
  std::optional<std::string> deletion_policy;
  std::optional<std::string> change_detection;
  std::optional<bool> is_active;
  std::optional<std::int64_t> max_deletion_guard;
  std::optional<std::string> conflict_resolution;
  std::optional<std::int64_t> sync_interval_seconds;
  Clearable<std::string> performance_profile;
  Clearable<std::int64_t> custom_transfers;
  Clearable<std::int64_t> custom_checkers;
  Clearable<std::int64_t> custom_tps_limit;
  Clearable<std::string> custom_bw_limit;
  Clearable<std::string> custom_buffer_size;
  std::optional<bool> versioning_enabled;
  std::optional<std::int64_t> versioning_max_versions;

  [[nodiscard]] static Result<SyncPairUpdate, std::string> from_json(const nlohmann::json& value);
  bool operator==(const SyncPairUpdate&) const = default;
};

// The baseline of one path of a pair after its last sync (table file_metadata).
struct FileMetadata {
  std::string id;
  std::string sync_pair_id;
  std::string relative_path;
  std::optional<std::string> local_hash;
  std::optional<std::string> remote_hash;
  std::int64_t local_size = 0;
  std::int64_t remote_size = 0;
  std::optional<std::string> local_mod_time;
  std::optional<std::string> remote_mod_time;
  std::optional<std::string> synced_at;
  std::string status = "synced";

  bool operator==(const FileMetadata&) const = default;
};

// One planned or executed operation of a batch (table sync_operations).
struct SyncOperation {
  std::string id;
  std::string batch_id;
  std::string sync_pair_id;
  std::string operation_type;  // "create", "update", "rename", "delete"
  std::string direction;       // "to_local", "to_remote"
  std::string source_path;
  std::string target_path;
  std::int64_t file_size = 0;
  std::optional<std::string> file_hash;
  std::string status = "planned";  // "planned", "in_progress", "completed", "failed", "rolled_back"
  std::optional<std::string> error_message;
  std::optional<std::string> trash_path;
  std::string created_at;
  std::optional<std::string> executed_at;

  bool operator==(const SyncOperation&) const = default;
};

// A path changed on both sides (table conflicts); unresolved while resolution is absent.
struct Conflict {
  std::string id;
  std::string sync_pair_id;
  std::string relative_path;
  std::optional<std::int64_t> local_size;
  std::optional<std::string> local_mod_time;
  std::optional<std::string> local_hash;
  std::optional<std::int64_t> remote_size;
  std::optional<std::string> remote_mod_time;
  std::optional<std::string> remote_hash;
  std::optional<std::string> resolution;  // "keep_local", "keep_remote"
  std::string detected_at;
  std::optional<std::string> resolved_at;

  bool operator==(const Conflict&) const = default;
};

// One entry of the activity log (table activity_events of logs.db).
struct ActivityEvent {
  std::string id;
  std::string timestamp;
  std::string level;     // "info", "warning", "error"
  std::string category;  // "sync", "account", "file_change"
  std::optional<std::string> account_id;
  std::optional<std::string> sync_pair_id;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> related_batch_id;

  void to_json(std::string& out) const;
  [[nodiscard]] nlohmann::ordered_json to_json_value() const;
  bool operator==(const ActivityEvent&) const = default;
};

inline constexpr std::int64_t kDefaultActivityLimit = 100;

// Which page of the activity log to read; absent fields do not filter.
struct ActivityEventFilter {
  std::optional<std::string> level;
  std::optional<std::string> account_id;
  std::optional<std::string> sync_pair_id;
  std::optional<std::string> category;
  std::optional<std::int64_t> limit;   // default kDefaultActivityLimit
  std::optional<std::int64_t> offset;  // default 0
};

// The column lists the row readers expect, in order, joined by ", ".
inline constexpr std::string_view kAccountColumns =
    "id, name, provider, rclone_remote_name, status, last_sync_at, created_at";
inline constexpr std::string_view kSyncPairColumns =
    "id, account_id, local_path, remote_path, sync_mode, deletion_policy, change_detection, "
    "is_active, max_deletion_guard, conflict_resolution, sync_interval_seconds, "
    "performance_profile, custom_transfers, custom_checkers, custom_tps_limit, custom_bw_limit, "
    "custom_buffer_size, versioning_enabled, versioning_max_versions, created_at, updated_at";
inline constexpr std::string_view kFileMetadataColumns =
    "id, sync_pair_id, relative_path, local_hash, remote_hash, local_size, remote_size, "
    "local_mod_time, remote_mod_time, synced_at, status";
inline constexpr std::string_view kSyncOperationColumns =
    "id, batch_id, sync_pair_id, operation_type, direction, source_path, target_path, "
    "file_size, file_hash, status, error_message, trash_path, created_at, executed_at";
// What the plan saw at the target of an upload or a remote move.
struct PlannedRemoteTarget {
  bool exists = false;  // a file; a folder or nothing counts as absent
  std::int64_t size = 0;
  std::optional<std::string> mod_time;
  std::optional<std::string> hash;  // "{type}:{value}" of the negotiated type

  bool operator==(const PlannedRemoteTarget&) const = default;
};

// The device a pair's local folder was on at its last successful sync
// (table root_devices).
struct RootDevice {
  std::string local_path;
  std::uint64_t device = 0;

  bool operator==(const RootDevice&) const = default;
};

// A temp file of the program the plan's listing or scan came upon (table
// plan_temp_files): the batch removes it unless it belongs to a running batch.
struct PlannedTemp {
  std::string side;                     // "local" or "remote"
  std::string relative_path;            // relative to the plan's folder on that side
  std::optional<std::string> mod_time;  // as listed (remote side only)

  bool operator==(const PlannedTemp&) const = default;
};

// What one batch was planned against (tables batch_plans, operation_plans
// and plan_temp_files).
struct BatchPlan {
  std::string batch_id;
  std::string sync_pair_id;
  std::string remote_fs;    // "name:"
  std::string remote_path;  // the resolved remote folder
  std::string local_path;   // the resolved local folder
  std::string created_at;
  // Operation id -> the modification time the plan saw (scan or listing).
  std::vector<std::pair<std::string, std::optional<std::string>>> mod_times;
  // Operation id -> the remote target the plan saw, for the operations that
  // write one (every id here also has an entry in mod_times).
  std::vector<std::pair<std::string, PlannedRemoteTarget>> remote_targets;
  std::vector<PlannedTemp> temps;

  bool operator==(const BatchPlan&) const = default;
};

inline constexpr std::string_view kConflictColumns =
    "id, sync_pair_id, relative_path, local_size, local_mod_time, local_hash, remote_size, "
    "remote_mod_time, remote_hash, resolution, detected_at, resolved_at";
inline constexpr std::string_view kActivityEventColumns =
    "id, timestamp, level, category, account_id, sync_pair_id, title, detail, related_batch_id";

// Row readers: the first column that cannot be read fails the row.
[[nodiscard]] SqlResult<Account> read_account(const Statement& row);
// Except here: an unreadable versioning_enabled reads as false and an
// unreadable versioning_max_versions as 5.
[[nodiscard]] SqlResult<SyncPair> read_sync_pair(const Statement& row);
[[nodiscard]] SqlResult<FileMetadata> read_file_metadata(const Statement& row);
[[nodiscard]] SqlResult<SyncOperation> read_sync_operation(const Statement& row);
[[nodiscard]] SqlResult<Conflict> read_conflict(const Statement& row);
[[nodiscard]] SqlResult<ActivityEvent> read_activity_event(const Statement& row);

// Appends a JSON array of the records' objects, in list order.
void to_json(const std::vector<Account>& list, std::string& out);
void to_json(const std::vector<SyncPair>& list, std::string& out);
void to_json(const std::vector<ActivityEvent>& list, std::string& out);

}  // namespace quorvane::db
