/*
 * Tracks which pairs are syncing and ties each claim to the life of a guard. ActiveSet does the
 * locking, and the result of its insert() tells a caller whether the pair was free. The guard does
 * not insert anything itself: it is built for an id already in the set, and its release() takes
 * the id out and then switches the tray to idle.
 */
#include "sync_engine/active_guard.h"

#include <mutex>
#include <utility>

#include "telemetry/log.h"

namespace quorvane::sync_engine {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";
}  // namespace

TrayHandle make_tray_handle(std::function<void(bool syncing)> set_syncing) {
  // An empty function becomes a null handle, so release() skips it instead of calling it.
  if (!set_syncing) return nullptr;
  return std::make_shared<const std::function<void(bool)>>(std::move(set_syncing));
}

bool ActiveSet::insert(std::string pair_id) {
  std::unique_lock lock(mutex_);
  return ids_.insert(std::move(pair_id)).second;
}

void ActiveSet::erase(std::string_view pair_id) {
  std::unique_lock lock(mutex_);
  ids_.erase(std::string(pair_id));
}

bool ActiveSet::contains(std::string_view pair_id) const {
  std::shared_lock lock(mutex_);
  return ids_.count(std::string(pair_id)) != 0;
}

std::vector<std::string> ActiveSet::snapshot() const {
  std::shared_lock lock(mutex_);
  return {ids_.begin(), ids_.end()};
}

ActiveSyncGuard::ActiveSyncGuard(std::string pair_id, std::shared_ptr<ActiveSet> active,
                                 TrayHandle tray)
    : pair_id_(std::move(pair_id)), active_(std::move(active)), tray_(std::move(tray)) {}

// Leaves the source without a set, so its destructor releases nothing and the claim ends once.
ActiveSyncGuard::ActiveSyncGuard(ActiveSyncGuard&& other) noexcept
    : pair_id_(std::move(other.pair_id_)),
      active_(std::exchange(other.active_, nullptr)),
      tray_(std::exchange(other.tray_, nullptr)) {}

ActiveSyncGuard& ActiveSyncGuard::operator=(ActiveSyncGuard&& other) noexcept {
  if (this != &other) {
    // The claim held so far ends before the new one is taken over; otherwise its id would stay in
    // the set for good.
    release();
    pair_id_ = std::move(other.pair_id_);
    active_ = std::exchange(other.active_, nullptr);
    tray_ = std::exchange(other.tray_, nullptr);
  }
  return *this;
}

void ActiveSyncGuard::release() noexcept {
  // Emptying the member first is what makes a second call return at the next line.
  auto active = std::exchange(active_, nullptr);
  if (!active) return;
  active->erase(pair_id_);
  auto tray = std::exchange(tray_, nullptr);
  if (tray && *tray) {
    // The callback runs after erase() has dropped the lock, so it may query the set. Its
    // exceptions must stop here, because one leaving a noexcept function ends the program.
    try {
      (*tray)(false);
    } catch (const std::exception& e) {
      QV_ERROR(kTarget, "Failed to update tray icon: {}", e.what());
    } catch (...) {
      QV_ERROR(kTarget, "Failed to update tray icon: {}", "unknown error");
    }
  }
}

}  // namespace quorvane::sync_engine
