#pragma once
// The facts of the program's status that the store and the reports of the
// runs hold, kept current for the tray, which must be right while the window
// is closed or was never opened: the conflicts waiting for a decision, the
// accounts in error or needing sign-in, the pairs whose last run failed (the
// same "sync:error" and "sync:complete" reports the page follows) and
// whether anything has synced. The running syncs and the pause reach the
// tray from the orchestrator itself. Only the page knows which pairs wait
// for the user (a plan declined, a deletion guard not confirmed, an undo):
// it says so, and a completed run of a pair settles it here as there.
//
// The store is read again in the background whenever an event says it may
// have changed, and the facts are handed to the sink.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_bus.h"
#include "app/overall_status.h"
#include "base/result.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}

namespace quorvane::commands::sync {

// The most pairs the page may name as waiting in one call.
inline constexpr std::size_t kMaxPendingPairs = 1024;

// Whether a "sync:error" text is a run refused before it began (the pair
// syncing already, or syncing paused): that says nothing about the pair.
[[nodiscard]] bool is_run_refusal(std::string_view error);

// Blocking. The facts the store holds, given the pairs whose last run failed
// and whether a run completed since the start. A failed pair counts once,
// with or without its account in error; a pair no longer stored not at all.
// A waiting pair counts only while it is stored and active.
[[nodiscard]] Result<app::StatusFacts> read_status_facts(
    const db::DbPool& db, const std::set<std::string>& failed_pairs, bool completed_once,
    const std::set<std::string>& pending_pairs = {});

class StatusFeed : public std::enable_shared_from_this<StatusFeed> {
 public:
  using Sink = std::function<void(const app::StatusFacts& facts)>;

  // Listens on `app` and reads the store once straight away.
  [[nodiscard]] static std::shared_ptr<StatusFeed> start(const std::shared_ptr<app::AppHandle>& app,
                                                         std::shared_ptr<db::DbPool> db, Sink sink);
  StatusFeed(const StatusFeed&) = delete;
  StatusFeed& operator=(const StatusFeed&) = delete;
  ~StatusFeed();

  // Reads the store again in the background. Asked while a read waits, the
  // waiting read serves both.
  void refresh();

  [[nodiscard]] std::set<std::string> failed_pairs() const;

  // The pairs the page says wait for a sync, in place of those it said before.
  void set_pending_pairs(std::set<std::string> pair_ids);
  [[nodiscard]] std::set<std::string> pending_pairs() const;

 private:
  StatusFeed(std::shared_ptr<db::DbPool> db, Sink sink);
  void on_error(const nlohmann::json& payload);
  void on_complete(const nlohmann::json& payload);
  void on_activity(const nlohmann::json& payload);
  void read_now();  // blocking

  std::shared_ptr<db::DbPool> db_;
  Sink sink_;
  std::weak_ptr<app::AppHandle> app_;
  std::vector<app::ListenerId> listeners_;
  mutable std::mutex mutex_;
  std::set<std::string> failed_;
  std::set<std::string> pending_;
  bool completed_once_ = false;
  std::atomic<bool> read_pending_{false};
  // One read at a time, so an older read never hands on its facts last.
  std::mutex read_mutex_;
};

// The page's command: the pairs it shows as waiting, all of them each time.
[[nodiscard]] Status sync_set_pending_pairs(const std::shared_ptr<app::AppHandle>& app,
                                            const std::vector<std::string>& pair_ids);

}  // namespace quorvane::commands::sync
