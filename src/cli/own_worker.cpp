/*
 * Starts an rclone worker on a free loopback port and pairs it with a client built from its link.
 * The manager's deleter stops the worker before freeing it, and also runs when start() fails and
 * the function returns early.
 */
#include "cli/own_worker.h"

#include "db/db_pool.h"
#include "sidecar/bandwidth.h"
#include "sidecar/manager.h"
#include "sidecar/rc_client.h"

namespace quorvane::cli {

Result<OwnWorker, std::string> start_own_worker(const std::shared_ptr<db::DbPool>& db) {
  const auto port = sidecar::manager::pick_loopback_port();
  if (!port) return err(std::string("no free loopback port for rclone"));
  // No link hook: the connection file stays the application's.
  std::shared_ptr<sidecar::SidecarManager> manager(
      new sidecar::SidecarManager(*port, sidecar::settings_from_store(db)),
      [](sidecar::SidecarManager* m) {
        (void)m->stop();
        delete m;
      });
  if (auto started = manager->start(); !started) return err(started.error().to_string());
  // Built only after start() has succeeded.
  auto rc = std::make_shared<sidecar::RcClient>(manager->link());
  return OwnWorker{std::move(manager), std::move(rc)};
}

}  // namespace quorvane::cli
