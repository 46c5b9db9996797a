/*
 * Copies rows into record structs by column position, and writes accounts, sync pairs and activity
 * events as JSON text. A reader expects a row the caller has already stepped to; it returns either
 * a whole record or the error of the first column that failed, so a half-filled struct does not
 * get out. In the other direction, to_json_value builds a JSON tree and to_json adds its text to
 * the end of the caller's string. The two halves share no state.
 */
#include "db/records.h"

#include <nlohmann/json.hpp>

namespace quorvane::db {
namespace {

using ojson = nlohmann::ordered_json;

// Reads column `index` into `field`; on failure returns from the reader.
#define QV_READ(field, reader, index)               \
  do {                                              \
    auto qv_r = row.reader(index);                  \
    if (!qv_r) return err(std::move(qv_r).error()); \
    field = std::move(*qv_r);                       \
  } while (0)

// An absent value becomes JSON null, so its key stays in the object. A present empty string or 0
// is kept as such and is not turned into null.
ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(const std::optional<std::int64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }

void append(const ojson& j, std::string& out) {
  // Texts that are not UTF-8 (possible only in records built in memory) are
  // written with replacement characters rather than failing.
  out += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

template <class T>
void append_list(const std::vector<T>& list, std::string& out) {
  // Starting from an explicit array makes an empty list come out as "[]"; a default-constructed
  // value would be written as "null".
  ojson arr = ojson::array();
  for (const auto& item : list) arr.push_back(item.to_json_value());
  append(arr, out);
}

}  // namespace

// The indexes follow kAccountColumns, so a column moved there must move here too. Only
// last_sync_at is read as optional.
SqlResult<Account> read_account(const Statement& row) {
  Account a;
  QV_READ(a.id, read_text, 0);
  QV_READ(a.name, read_text, 1);
  QV_READ(a.provider, read_text, 2);
  QV_READ(a.rclone_remote_name, read_text, 3);
  QV_READ(a.status, read_text, 4);
  QV_READ(a.last_sync_at, read_opt_text, 5);
  QV_READ(a.created_at, read_text, 6);
  return a;
}

// Expects the 21 columns of kSyncPairColumns at indexes 0 to 20. That is not the table's own
// order: later schema steps added columns after updated_at, so with SELECT * index 9 would be
// created_at instead of conflict_resolution.
SqlResult<SyncPair> read_sync_pair(const Statement& row) {
  SyncPair p;
  QV_READ(p.id, read_text, 0);
  QV_READ(p.account_id, read_text, 1);
  QV_READ(p.local_path, read_text, 2);
  QV_READ(p.remote_path, read_text, 3);
  QV_READ(p.sync_mode, read_text, 4);
  QV_READ(p.deletion_policy, read_text, 5);
  QV_READ(p.change_detection, read_text, 6);
  QV_READ(p.is_active, read_bool, 7);
  QV_READ(p.max_deletion_guard, read_i64, 8);
  QV_READ(p.conflict_resolution, read_text, 9);
  QV_READ(p.sync_interval_seconds, read_i64, 10);
  QV_READ(p.performance_profile, read_opt_text, 11);
  QV_READ(p.custom_transfers, read_opt_i64, 12);
  QV_READ(p.custom_checkers, read_opt_i64, 13);
  QV_READ(p.custom_tps_limit, read_opt_i64, 14);
  QV_READ(p.custom_bw_limit, read_opt_text, 15);
  QV_READ(p.custom_buffer_size, read_opt_text, 16);
  // The two versioning columns came last and a damaged value there should not
  // hide the whole pair: fall back to the defaults.
  p.versioning_enabled = row.read_bool(17).value_or(false);
  // The fallback 5 is the same number as the column default in the schema and the default in
  // SyncPair; keep the three equal.
  p.versioning_max_versions = row.read_i64(18).value_or(5);
  QV_READ(p.created_at, read_text, 19);
  QV_READ(p.updated_at, read_text, 20);
  return p;
}

// Both sizes are NOT NULL with default 0 in the table, so they are read as plain integers, and a
// size that was not given looks the same as an empty file.
SqlResult<FileMetadata> read_file_metadata(const Statement& row) {
  FileMetadata m;
  QV_READ(m.id, read_text, 0);
  QV_READ(m.sync_pair_id, read_text, 1);
  QV_READ(m.relative_path, read_text, 2);
  QV_READ(m.local_hash, read_opt_text, 3);
  QV_READ(m.remote_hash, read_opt_text, 4);
  QV_READ(m.local_size, read_i64, 5);
  QV_READ(m.remote_size, read_i64, 6);
  QV_READ(m.local_mod_time, read_opt_text, 7);
  QV_READ(m.remote_mod_time, read_opt_text, 8);
  QV_READ(m.synced_at, read_opt_text, 9);
  QV_READ(m.status, read_text, 10);
  return m;
}

// Texts such as operation_type, direction and status are taken as stored, with no check against
// the values the header lists, so callers must expect other strings.
SqlResult<SyncOperation> read_sync_operation(const Statement& row) {
  SyncOperation o;
  QV_READ(o.id, read_text, 0);
  QV_READ(o.batch_id, read_text, 1);
  QV_READ(o.sync_pair_id, read_text, 2);
  QV_READ(o.operation_type, read_text, 3);
  QV_READ(o.direction, read_text, 4);
  QV_READ(o.source_path, read_text, 5);
  QV_READ(o.target_path, read_text, 6);
  QV_READ(o.file_size, read_i64, 7);
  QV_READ(o.file_hash, read_opt_text, 8);
  QV_READ(o.status, read_text, 9);
  QV_READ(o.error_message, read_opt_text, 10);
  QV_READ(o.trash_path, read_opt_text, 11);
  QV_READ(o.created_at, read_text, 12);
  QV_READ(o.executed_at, read_opt_text, 13);
  return o;
}

// Sizes are optional here, unlike in read_file_metadata, so a side without a size stays distinct
// from a file of 0 bytes.
SqlResult<Conflict> read_conflict(const Statement& row) {
  Conflict c;
  QV_READ(c.id, read_text, 0);
  QV_READ(c.sync_pair_id, read_text, 1);
  QV_READ(c.relative_path, read_text, 2);
  QV_READ(c.local_size, read_opt_i64, 3);
  QV_READ(c.local_mod_time, read_opt_text, 4);
  QV_READ(c.local_hash, read_opt_text, 5);
  QV_READ(c.remote_size, read_opt_i64, 6);
  QV_READ(c.remote_mod_time, read_opt_text, 7);
  QV_READ(c.remote_hash, read_opt_text, 8);
  QV_READ(c.resolution, read_opt_text, 9);
  QV_READ(c.detected_at, read_text, 10);
  QV_READ(c.resolved_at, read_opt_text, 11);
  return c;
}

// The account and pair ids are optional and have no foreign key in the log's table, so an id read
// here may name a record that has since been deleted.
SqlResult<ActivityEvent> read_activity_event(const Statement& row) {
  ActivityEvent e;
  QV_READ(e.id, read_text, 0);
  QV_READ(e.timestamp, read_text, 1);
  QV_READ(e.level, read_text, 2);
  QV_READ(e.category, read_text, 3);
  QV_READ(e.account_id, read_opt_text, 4);
  QV_READ(e.sync_pair_id, read_opt_text, 5);
  QV_READ(e.title, read_text, 6);
  QV_READ(e.detail, read_opt_text, 7);
  QV_READ(e.related_batch_id, read_opt_text, 8);
  return e;
}

#undef QV_READ

// ordered_json writes keys in the order they are assigned, where plain nlohmann::json would sort
// them. Moving a line here therefore changes the output.
ojson Account::to_json_value() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["name"] = name;
  j["provider"] = provider;
  j["rcloneRemoteName"] = rclone_remote_name;
  j["status"] = status;
  j["lastSyncAt"] = opt(last_sync_at);
  j["createdAt"] = created_at;
  return j;
}

void Account::to_json(std::string& out) const { append(to_json_value(), out); }

// Unset performance settings go out as null, which a reader can tell from a chosen value such as
// 0. If read_sync_pair had to fall back on a versioning column, the default appears here with no
// sign of it.
ojson SyncPair::to_json_value() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["accountId"] = account_id;
  j["localPath"] = local_path;
  j["remotePath"] = remote_path;
  j["syncMode"] = sync_mode;
  j["deletionPolicy"] = deletion_policy;
  j["changeDetection"] = change_detection;
  j["isActive"] = is_active;
  j["maxDeletionGuard"] = max_deletion_guard;
  j["conflictResolution"] = conflict_resolution;
  j["syncIntervalSeconds"] = sync_interval_seconds;
  j["performanceProfile"] = opt(performance_profile);
  j["customTransfers"] = opt(custom_transfers);
  j["customCheckers"] = opt(custom_checkers);
  j["customTpsLimit"] = opt(custom_tps_limit);
  j["customBwLimit"] = opt(custom_bw_limit);
  j["customBufferSize"] = opt(custom_buffer_size);
  j["versioningEnabled"] = versioning_enabled;
  j["versioningMaxVersions"] = versioning_max_versions;
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  return j;
}

void SyncPair::to_json(std::string& out) const { append(to_json_value(), out); }

// The detail text is written as a JSON string with its quotes escaped, even if it happens to hold
// JSON itself.
ojson ActivityEvent::to_json_value() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["timestamp"] = timestamp;
  j["level"] = level;
  j["category"] = category;
  j["accountId"] = opt(account_id);
  j["syncPairId"] = opt(sync_pair_id);
  j["title"] = title;
  j["detail"] = opt(detail);
  j["relatedBatchId"] = opt(related_batch_id);
  return j;
}

void ActivityEvent::to_json(std::string& out) const { append(to_json_value(), out); }

// append_list is local to this file, so these overloads are how other files reach it. A further
// record type needs a to_json_value method and its own overload here.
void to_json(const std::vector<Account>& list, std::string& out) { append_list(list, out); }
void to_json(const std::vector<SyncPair>& list, std::string& out) { append_list(list, out); }
void to_json(const std::vector<ActivityEvent>& list, std::string& out) { append_list(list, out); }

}  // namespace quorvane::db
