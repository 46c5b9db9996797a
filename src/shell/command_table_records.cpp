/*
 * Turns the command bodies' results into the JSON replies of the bridge. Records whose form
 * belongs to the bridge are written key by key, while previews, list items and sync pairs go
 * through their own modules' writers. ordered_json keeps insertion order, so the order of the
 * assignments is the order of the keys in the reply.
 */
#include "shell/command_table_records.h"

#include <nlohmann/json.hpp>

namespace quorvane::shell {
namespace {

using Json = nlohmann::ordered_json;

// Keeps the key present with a null value when the optional is empty, so a stored size of 0 stays
// distinct from an unknown one.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json scan_result_json(const sync_engine::SyncPreview& preview) {
  return sync_engine::to_json_value(preview);
}

// Keys and their order match the ScanCounts entry in build_records; change both together.
Json scan_counts_json(const sync_engine::SyncPreview& p) {
  Json j = Json::object();
  j["batchId"] = p.batch_id;
  j["syncPairId"] = p.sync_pair_id;
  j["totalCreates"] = p.total_creates;
  j["totalUpdates"] = p.total_updates;
  j["totalDeletes"] = p.total_deletes;
  j["totalSizeBytes"] = p.total_size_bytes;
  j["deletionGuardTriggered"] = p.deletion_guard_triggered;
  j["ignoredFiles"] = p.ignored_files;
  j["ignoredFolders"] = p.ignored_folders;
  return j;
}

Json conflict_view_json(const db::Conflict& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["syncPairId"] = c.sync_pair_id;
  j["relativePath"] = c.relative_path;
  j["localSize"] = or_null(c.local_size);
  j["localModTime"] = or_null(c.local_mod_time);
  j["localHash"] = or_null(c.local_hash);
  j["remoteSize"] = or_null(c.remote_size);
  j["remoteModTime"] = or_null(c.remote_mod_time);
  j["remoteHash"] = or_null(c.remote_hash);
  j["detectedAt"] = c.detected_at;
  return j;
}

Json conflict_views_json(const std::vector<db::Conflict>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& c : list) out.push_back(conflict_view_json(c));
  return out;
}

Json remote_item_id_json(const std::optional<RemoteItemId>& item) {
  if (!item) return nullptr;
  Json j = Json::object();
  j["id"] = item->id;
  j["isDir"] = item->is_dir;
  return j;
}

Json list_items_json(const std::vector<sidecar::ListItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    Json j;
    sidecar::to_json(j, item);
    out.push_back(std::move(j));
  }
  return out;
}

Json sync_pairs_json(const std::vector<db::SyncPair>& pairs) {
  Json out = Json::array();
  for (const auto& pair : pairs) out.push_back(pair.to_json_value());
  return out;
}

}  // namespace quorvane::shell
