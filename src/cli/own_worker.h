#pragma once
// A worker of the terminal client's own, for when no application's worker
// answers: the application starts its worker only when it first needs it,
// and may not run at all. It runs like the application's (the same private
// rclone configuration and keyring secret, remote-control credentials in
// its environment only) but on a port and with credentials of its own, so
// the application's worker and connection file are left alone.

#include <memory>
#include <string>

#include "base/result.h"

namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class RcClient;
class SidecarManager;
}  // namespace quorvane::sidecar

namespace quorvane::cli {

struct OwnWorker {
  // Stops the worker when the last holder lets go.
  std::shared_ptr<sidecar::SidecarManager> manager;
  std::shared_ptr<sidecar::RcClient> rc;
};

// Starts the worker and waits until it answers. The data folder's rclone
// configuration must have been secured first (config_security::initialize),
// as the application's start-up does; the bandwidth limits are the store's.
[[nodiscard]] Result<OwnWorker, std::string> start_own_worker(
    const std::shared_ptr<db::DbPool>& db);

}  // namespace quorvane::cli
