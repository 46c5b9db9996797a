/*
 * Looks up folders and items through rclone and reports each lookup to telemetry. Both coroutines
 * follow one path: record the start, run a blocking job, then record the error or success and
 * return the job's result. Inside the job check_configured comes before the lookup, so a refused
 * target never reaches list_dir or stat.
 */
#include "commands/sync_remote_browse.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/runtime.h"
#include "sidecar/rc_client.h"
#include "telemetry/telemetry.h"

namespace quorvane::commands::sync {
namespace {

using Json = nlohmann::ordered_json;

Json target_context(const std::string& remote, const std::string& path) {
  return Json{{"remote", remote}, {"path", path}};
}

std::string refused_remote(const std::string& remote) {
  return fmt::format(
      "Invalid remote '{}': expected the name of a configured remote followed by ':'", remote);
}

// Compares whole components between slashes: "a/../b" is refused, while "a/..b" and an empty path
// pass.
bool has_dot_dot(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// The shape check, then the name against rclone's own list of remotes.
Status check_configured(const sidecar::RcClient& rc, const std::string& remote,
                        const std::string& path) {
  if (auto shaped = check_browse_target(remote, path); !shaped) return shaped;
  auto names = rc.list_remotes();
  if (!names) return err(names.error().to_string());
  // The shape check has ensured at least two characters ending in ":", so this drops exactly the
  // colon: "work:" is looked up as "work". The match is exact, case included.
  const std::string_view name = std::string_view(remote).substr(0, remote.size() - 1);
  if (std::find(names->begin(), names->end(), name) == names->end()) {
    return err(refused_remote(remote));
  }
  return ok();
}

}  // namespace

// The first special character must be the closing colon. In "work:" it is found at 4, which equals
// the size 5 minus 1; "work,key=value:" stops at the comma, also at 4, but its size of 15 would
// require 14.
Status check_browse_target(const std::string& remote, const std::string& path) {
  // rclone reads "name:" as a configured remote only when the name holds
  // none of these; anything else would be a path, a backend or parameters.
  const bool shaped = remote.size() >= 2 && remote.back() == ':' &&
                      remote.find_first_of(":/\\,'\"") == remote.size() - 1 &&
                      remote.front() != ' ' && remote.front() != '-';
  if (!shaped) return err(refused_remote(remote));
  if (has_dot_dot(path)) return err(fmt::format("Invalid path '{}': '..' is not allowed", path));
  return ok();
}

runtime::Task<Result<std::vector<sidecar::ListItem>>> sync_folder_tree(
    std::shared_ptr<sidecar::RcClient> rc, std::string remote, std::string path) {
  constexpr std::string_view kAction = "sync_folder_tree";
  telemetry::action_start(kAction, target_context(remote, path));
  // The job captures by reference. That works because rc, remote and path are by-value parameters
  // held in the coroutine frame, and the coroutine waits for the job to end.
  auto listed = co_await runtime::run_blocking([&]() -> Result<std::vector<sidecar::ListItem>> {
    if (auto allowed = check_configured(*rc, remote, path); !allowed) {
      return err(std::move(allowed).error());
    }
    auto items = rc->list_dir(remote, path, std::nullopt);
    if (!items) return err(items.error().to_string());
    return std::move(items).value();
  });
  if (!listed) {
    telemetry::action_error(kAction, listed.error(), target_context(remote, path));
    co_return listed;
  }
  Json done = target_context(remote, path);
  done["count"] = listed->size();
  telemetry::action_success(kAction, done);
  co_return listed;
}

runtime::Task<Result<std::optional<RemoteItemId>>> sync_resolve_remote_item_id(
    std::shared_ptr<sidecar::RcClient> rc, std::string remote, std::string path) {
  constexpr std::string_view kAction = "sync_resolve_remote_item_id";
  telemetry::action_start(kAction, target_context(remote, path));
  auto resolved = co_await runtime::run_blocking([&]() -> Result<std::optional<RemoteItemId>> {
    if (auto allowed = check_configured(*rc, remote, path); !allowed) {
      return err(std::move(allowed).error());
    }
    auto item = rc->stat(remote, path, std::nullopt);
    if (!item) return err(item.error().to_string());
    // No item and an item without an id both count as success with an empty result, recorded as
    // found = false; only a failed call is an error. has_value() must be tested first, since the
    // id is read through the item.
    if (!item->has_value() || !(*item)->id) return std::optional<RemoteItemId>();
    return std::optional<RemoteItemId>(RemoteItemId{*(*item)->id, (*item)->is_dir});
  });
  if (!resolved) {
    telemetry::action_error(kAction, resolved.error(), target_context(remote, path));
    co_return resolved;
  }
  Json done = target_context(remote, path);
  done["found"] = resolved->has_value();
  telemetry::action_success(kAction, done);
  co_return resolved;
}

}  // namespace quorvane::commands::sync
