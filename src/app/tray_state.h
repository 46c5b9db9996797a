#pragma once
// The tray's view of the program: the status derived from the pairs syncing
// now, the global pause and the facts of the store (conflicts, errors,
// whether anything synced), by the page's own rule (app/overall_status.h).
// Each pair's sync claim calls set_syncing(true) once when it begins and
// set_syncing(false) once when it ends; the pause and the facts are set as
// they change. Any of them may be set from any thread; the tray update itself
// runs on the main thread and derives the status from the state as it is
// then, so racing or out-of-order updates always settle on the current state.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/main_thread.h"
#include "app/overall_status.h"
#include "base/result.h"

namespace quorvane::app {

class TrayState : public std::enable_shared_from_this<TrayState> {
 public:
  // Shows the status on the tray icon; main thread only. Answers false when
  // there is no tray icon to change.
  using Presenter = std::function<Result<bool>(const OverallStatus& status)>;

  [[nodiscard]] static std::shared_ptr<TrayState> create(MainPoster post, Presenter present);

  // true: one more pair is syncing; false: one pair finished.
  void set_syncing(bool syncing);
  void set_paused(bool paused);
  void set_facts(const StatusFacts& facts);
  // Shows the status again even when it did not change, e.g. on a tray icon
  // built after the state.
  void republish();

  [[nodiscard]] bool syncing() const { return active_.load() > 0; }
  [[nodiscard]] int active_syncs() const { return active_.load(); }
  [[nodiscard]] bool paused() const { return paused_.load(); }
  [[nodiscard]] StatusFacts facts() const;
  // The status as derived from the state now.
  [[nodiscard]] OverallStatus status() const;

 private:
  TrayState(MainPoster post, Presenter present);
  void schedule();
  void apply();  // main thread

  MainPoster post_;
  Presenter present_;
  std::atomic<int> active_{0};
  std::atomic<bool> paused_{false};
  mutable std::mutex facts_mutex_;
  StatusFacts facts_;
  std::atomic<bool> update_pending_{false};
  std::optional<OverallStatus> shown_;  // main thread only
};

}  // namespace quorvane::app
