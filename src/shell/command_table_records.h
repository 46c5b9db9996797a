#pragma once
// The reply records the command table defines, written with their keys in
// the table's order. Records of other modules keep their own writers; these
// are the ones whose form belongs to the command bridge.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "db/records.h"
#include "sidecar/rc_records.h"
#include "sync_engine/preview.h"

namespace quorvane::shell {

// The remote item id a path resolves to.
struct RemoteItemId {
  std::string id;
  bool is_dir = false;
};

// sync_start: the preview as the engine writes it.
[[nodiscard]] nlohmann::ordered_json scan_result_json(const sync_engine::SyncPreview& preview);
// sync_start_counts: the same values without the lists and paths.
[[nodiscard]] nlohmann::ordered_json scan_counts_json(const sync_engine::SyncPreview& preview);
// One unresolved conflict; absent sizes, times and hashes are null.
[[nodiscard]] nlohmann::ordered_json conflict_view_json(const db::Conflict& conflict);
[[nodiscard]] nlohmann::ordered_json conflict_views_json(const std::vector<db::Conflict>& list);
// {"id", "isDir"}, or null when rclone knows no item there.
[[nodiscard]] nlohmann::ordered_json remote_item_id_json(const std::optional<RemoteItemId>& item);
// rclone's own key names.
[[nodiscard]] nlohmann::ordered_json list_items_json(const std::vector<sidecar::ListItem>& items);
[[nodiscard]] nlohmann::ordered_json sync_pairs_json(const std::vector<db::SyncPair>& pairs);

}  // namespace quorvane::shell
