#pragma once
// Looking into a cloud account through the running rclone worker: the
// direct children of one remote folder, and the provider's own id of one
// item. Neither starts the worker.
//
// `remote` must be the name of a remote configured in rclone followed by
// ":" ("work:"); a local path, an on-the-fly backend (":local:") or a remote
// with parameters ("work,key=value:") is refused, and so is a `path` with a
// ".." component: the page browses accounts, not the machine.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/task.h"
#include "sidecar/rc_records.h"

namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::commands::sync {

struct RemoteItemId {
  std::string id;
  bool is_dir = false;

  bool operator==(const RemoteItemId&) const = default;
};

// The shape check alone: "{name}:" with a non-empty name and nothing behind
// the one ":", and a path without "..". Error texts are the commands' own.
[[nodiscard]] Status check_browse_target(const std::string& remote, const std::string& path);

// The direct children of the folder, in rclone's order; "" is the root.
[[nodiscard]] runtime::Task<Result<std::vector<sidecar::ListItem>>> sync_folder_tree(
    std::shared_ptr<sidecar::RcClient> rc, std::string remote, std::string path);

// The item's id, or nothing when rclone knows no item there or gives it no id.
[[nodiscard]] runtime::Task<Result<std::optional<RemoteItemId>>> sync_resolve_remote_item_id(
    std::shared_ptr<sidecar::RcClient> rc, std::string remote, std::string path);

}  // namespace quorvane::commands::sync
