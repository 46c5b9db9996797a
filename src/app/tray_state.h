#pragma once
// The tray's view of syncing: the icon shows "syncing" while at least one
// pair syncs. Each pair's sync claim calls set_syncing(true) once when it
// begins and set_syncing(false) once when it ends, from any thread; the icon
// update itself runs on the main thread and reads the count as it is then,
// so racing or out-of-order updates always settle on the current state.

#include <atomic>
#include <functional>
#include <memory>

#include "app/main_thread.h"
#include "base/result.h"

namespace quorvane::app {

class TrayState : public std::enable_shared_from_this<TrayState> {
 public:
  // Shows the idle (false) or syncing (true) icon; main thread only. Answers
  // false when there is no tray icon to change.
  using IconSetter = std::function<Result<bool>(bool syncing)>;

  [[nodiscard]] static std::shared_ptr<TrayState> create(MainPoster post, IconSetter set_icon);

  // true: one more pair is syncing; false: one pair finished.
  void set_syncing(bool syncing);

  [[nodiscard]] bool syncing() const { return active_.load() > 0; }
  [[nodiscard]] int active_syncs() const { return active_.load(); }

 private:
  TrayState(MainPoster post, IconSetter set_icon);
  void schedule();
  void apply();  // main thread

  MainPoster post_;
  IconSetter set_icon_;
  std::atomic<int> active_{0};
  std::atomic<bool> update_pending_{false};
  bool shown_syncing_ = false;  // main thread only
};

}  // namespace quorvane::app
