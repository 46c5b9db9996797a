/*
 * Holds the state shared by syncs and hands out the right to start one. The pause flag and the set
 * of active pairs sit behind shared pointers, so const methods can change them and a caller with
 * only shared access can pause or claim a pair. A sync first claims its pair through
 * try_begin_sync; the guard it gets back carries the set and the tray handle with it.
 * resolve_single_file_pair is static and touches none of that state.
 */
#include "sync_engine/orchestrator.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "sidecar/rc_client.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";
}  // namespace

// db is copied into db_ first and then moved into journal_. Members are initialised in the order
// the class declares them, so db_ must stay declared before journal_, or it would receive an
// emptied pointer.
Orchestrator::Orchestrator(std::shared_ptr<db::DbPool> db, std::shared_ptr<sidecar::RcClient> rc,
                           TrashRoot trash_root, TrayHandle tray, OrchestratorOptions options)
    : db_(db),
      rc_(std::move(rc)),
      journal_(std::move(db)),
      trash_root_(std::move(trash_root)),
      paused_(std::make_shared<runtime::AsyncRwLocked<bool>>(false)),
      active_(std::make_shared<ActiveSet>()),
      tray_(std::move(tray)),
      options_(std::move(options)) {}

runtime::Task<bool> Orchestrator::is_paused() const {
  auto flag = co_await paused_->read();
  co_return *flag;
}

runtime::Task<void> Orchestrator::pause() const { co_await set_paused(true); }

runtime::Task<void> Orchestrator::resume() const { co_await set_paused(false); }

runtime::Task<void> Orchestrator::set_paused(bool paused) const {
  {
    // The inner block releases the write lock before the callback runs, so a callback that asks
    // for the pause state does not wait on its own caller.
    auto flag = co_await paused_->write();
    *flag = paused;
  }
  if (options_.on_pause_set) options_.on_pause_set(paused);
}

std::vector<std::string> Orchestrator::active_pairs() const { return active_->snapshot(); }

std::optional<ActiveSyncGuard> Orchestrator::try_begin_sync(std::string pair_id) const {
  // insert both tests and claims, so there is no separate check that another caller could slip
  // past.
  if (!active_->insert(pair_id)) return std::nullopt;
  if (tray_ && *tray_) {
    // The pair is already claimed here, so a tray failure is only logged: leaving early would skip
    // the guard that takes over the claim.
    try {
      (*tray_)(true);
    } catch (const std::exception& e) {
      QV_ERROR(kTarget, "Failed to update tray icon: {}", e.what());
    }
  }
  return ActiveSyncGuard(std::move(pair_id), active_, tray_);
}

runtime::Task<SingleFileResolution> Orchestrator::resolve_single_file_pair(
    const sidecar::RcClient& rc, std::string remote_fs, std::string remote_path,
    std::string local_path, TransferTuning tuning) {
  bool is_file = false;
  try {
    // The lambda borrows the coroutine's own parameters, which live until the awaited call ends.
    // rc is itself a reference, so the caller must keep the client alive until the task finishes.
    is_file = co_await runtime::run_blocking([&] {
      auto item = rc.stat(remote_fs, remote_path, tuning.config());
      return item && item->has_value() && !(*item)->is_dir;
    });
  } catch (const std::exception&) {
    is_file = false;
  }
  SingleFileResolution resolved =
      orchestrator::single_file_resolution(remote_path, local_path, is_file);
  if (resolved.file_name) {
    QV_INFO(kTarget,
            "Single-file sync pair detected: remote_dir='{}', file='{}', local_dir='{}' (original "
            "local='{}')",
            resolved.remote_folder, *resolved.file_name, resolved.local_folder, local_path);
  }
  co_return resolved;
}

}  // namespace quorvane::sync_engine
