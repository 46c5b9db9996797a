#pragma once
// The set of pairs whose batch is running now, and the scoped claim that
// keeps one pair from syncing twice at once and drives the tray icon.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvane::sync_engine {

// Shows the syncing (true) or idle (false) tray icon. Null in the terminal
// client, which has no tray. Failures are the callee's to log.
using TrayHandle = std::shared_ptr<const std::function<void(bool syncing)>>;

[[nodiscard]] TrayHandle make_tray_handle(std::function<void(bool syncing)> set_syncing);

// Pair ids behind a short synchronous lock: held for one insert, one removal
// or one copy, never across a wait.
class ActiveSet {
 public:
  // False when the id was already present.
  bool insert(std::string pair_id);
  void erase(std::string_view pair_id);
  [[nodiscard]] bool contains(std::string_view pair_id) const;
  // A copy of the ids, in no particular order.
  [[nodiscard]] std::vector<std::string> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_set<std::string> ids_;
};

// The claim on one pair while it syncs. The pair id stays in the set for as
// long as the guard lives; every way out of a sync (errors included) ends the
// guard and releases the pair. Move-only.
class ActiveSyncGuard {
 public:
  ActiveSyncGuard(std::string pair_id, std::shared_ptr<ActiveSet> active, TrayHandle tray);
  ActiveSyncGuard(ActiveSyncGuard&& other) noexcept;
  ActiveSyncGuard& operator=(ActiveSyncGuard&& other) noexcept;
  ActiveSyncGuard(const ActiveSyncGuard&) = delete;
  ActiveSyncGuard& operator=(const ActiveSyncGuard&) = delete;
  ~ActiveSyncGuard() { release(); }

  [[nodiscard]] const std::string& pair_id() const { return pair_id_; }
  [[nodiscard]] bool held() const { return active_ != nullptr; }

  // Removes the pair from the set, then shows the idle tray icon. Runs once;
  // later calls (and the destructor after it) do nothing.
  void release() noexcept;

 private:
  std::string pair_id_;
  std::shared_ptr<ActiveSet> active_;
  TrayHandle tray_;
};

}  // namespace quorvane::sync_engine
