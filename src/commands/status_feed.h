#pragma once
// The facts of the program's status that the store and the reports of the
// runs hold, kept current for the tray, which must be right while the window
// is closed or was never opened: the conflicts waiting for a decision, the
// accounts in error or needing sign-in, the pairs whose last run failed (the
// same "sync:error" and "sync:complete" reports the page follows) and
// whether anything has synced. The running syncs and the pause reach the
// tray from the orchestrator itself.
//
// The store is read again in the background whenever an event says it may
// have changed, and the facts are handed to the sink.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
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

// Whether a "sync:error" text is a run refused before it began (the pair
// syncing already, or syncing paused): that says nothing about the pair.
[[nodiscard]] bool is_run_refusal(std::string_view error);

// Blocking. The facts the store holds, given the pairs whose last run failed
// and whether a run completed since the start. A failed pair counts once,
// with or without its account in error; a pair no longer stored not at all.
[[nodiscard]] Result<app::StatusFacts> read_status_facts(const db::DbPool& db,
                                                         const std::set<std::string>& failed_pairs,
                                                         bool completed_once);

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
  bool completed_once_ = false;
  std::atomic<bool> read_pending_{false};
  // One read at a time, so an older read never hands on its facts last.
  std::mutex read_mutex_;
};

}  // namespace quorvane::commands::sync
