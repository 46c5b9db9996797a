/*
 * Combines what sync events report with what the store holds into the status facts given to a
 * sink. The event handlers and set_pending_pairs keep the failed and pending sets under mutex_ and
 * ask for a new read through refresh(). That queues read_now() on a background thread, which
 * copies the sets, has read_status_facts match them against the stored pairs and accounts, and
 * calls the sink. Background jobs and listeners hold the feed weakly, so they do nothing once it
 * is gone.
 */
#include "commands/status_feed.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "commands/sync_activity.h"
#include "commands/sync_batch_run.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "telemetry/log.h"

namespace quorvane::commands::sync {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::commands::sync";
constexpr std::string_view kAlreadySyncing = "already syncing";
constexpr std::string_view kSyncIsPaused = "sync is paused";

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which bytes above 127 become where char is
  // signed; hence the unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool account_in_error(std::string_view status) {
  return status == "error" || status == "auth_required";
}

// A payload that is no object, a missing member and a member that is not text all give an empty
// string, so a malformed event cannot throw in a handler.
std::string text_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_run_refusal(std::string_view error) {
  const std::string text = lower(error);
  // The first phrase may stand anywhere in the text, the second must be the whole of it: "Pair is
  // already syncing" and "Sync is paused" are refusals, "sync is paused by the server" is not.
  return text.find(kAlreadySyncing) != std::string::npos || text == kSyncIsPaused;
}

Result<app::StatusFacts> read_status_facts(const db::DbPool& db,
                                           const std::set<std::string>& failed_pairs,
                                           bool completed_once,
                                           const std::set<std::string>& pending_pairs) {
  // The first query to fail ends the read with its error, so partial facts are never returned.
  auto conflicts = db.list_unresolved_conflicts();
  if (!conflicts) return err(conflicts.error().to_string());
  auto pairs = db.list_sync_pairs();
  if (!pairs) return err(pairs.error().to_string());
  auto accounts = db.list_accounts();
  if (!accounts) return err(accounts.error().to_string());

  app::StatusFacts facts;
  facts.conflicts = static_cast<int>(conflicts->size());
  // An account in error because its pair failed is one problem, not two.
  std::set<std::string> accounts_with_failed_pair;
  // Going through the stored pairs rather than the two sets is what leaves out ids that no longer
  // have a row.
  for (const auto& pair : *pairs) {
    // A paused pair syncs nothing until the user resumes it.
    if (pair.is_active && pending_pairs.count(pair.id) > 0) facts.pending += 1;
    // Unlike a pending pair, a failed one counts even when it is not active.
    if (failed_pairs.count(pair.id) == 0) continue;
    facts.errors += 1;
    accounts_with_failed_pair.insert(pair.account_id);
  }
  for (const auto& account : *accounts) {
    // Example: pairs p1 and p2 of account A failed, A is in "error" and B is in "auth_required"
    // with no failed pair. The pairs give 2, A adds nothing and B adds 1, so errors is 3.
    if (account_in_error(account.status) && accounts_with_failed_pair.count(account.id) == 0) {
      facts.errors += 1;
    }
    if (account.last_sync_at && !account.last_sync_at->empty()) facts.ever_synced = true;
  }
  facts.ever_synced = facts.ever_synced || completed_once;
  return facts;
}

std::shared_ptr<StatusFeed> StatusFeed::start(const std::shared_ptr<app::AppHandle>& app,
                                              std::shared_ptr<db::DbPool> db, Sink sink) {
  std::shared_ptr<StatusFeed> feed(new StatusFeed(std::move(db), std::move(sink)));
  feed->app_ = app;
  // The listeners get a weak pointer because a strong one would keep the feed alive, and its
  // destructor, which removes them, would not run.
  std::weak_ptr<StatusFeed> weak = feed;
  feed->listeners_.push_back(app->listen(std::string(kSyncErrorEvent), [weak](const auto& p) {
    if (auto self = weak.lock()) self->on_error(p);
  }));
  feed->listeners_.push_back(app->listen(std::string(kSyncCompleteEvent), [weak](const auto& p) {
    if (auto self = weak.lock()) self->on_complete(p);
  }));
  // Conflicts stored by a scan or resolved, accounts and pairs added or
  // removed, an automatic run failing or recovering: each says so here.
  feed->listeners_.push_back(
      app->listen(std::string(kActivityChangedEvent), [weak](const nlohmann::json& p) {
        if (auto self = weak.lock()) self->on_activity(p);
      }));
  // Comes after the listeners are in place, so that a change during the first read still asks for
  // another. It cannot move into the constructor: weak_from_this() is empty until a shared_ptr
  // owns the feed.
  feed->refresh();
  return feed;
}

StatusFeed::StatusFeed(std::shared_ptr<db::DbPool> db, Sink sink)
    : db_(std::move(db)), sink_(std::move(sink)) {}

StatusFeed::~StatusFeed() {
  if (auto app = app_.lock()) {
    for (auto id : listeners_) app->unlisten(id);
  }
}

void StatusFeed::on_error(const nlohmann::json& payload) {
  const std::string pair_id = text_member(payload, "syncPairId");
  // A refused run leaves the pair's earlier outcome standing, whether failed or not.
  if (pair_id.empty() || is_run_refusal(text_member(payload, "error"))) return;
  {
    const std::lock_guard lock(mutex_);
    failed_.insert(pair_id);
  }
  refresh();
}

void StatusFeed::on_complete(const nlohmann::json& payload) {
  const std::string pair_id = text_member(payload, "syncPairId");
  {
    const std::lock_guard lock(mutex_);
    // Set even when the payload names no pair; the erasures below then find nothing to remove.
    completed_once_ = true;
    failed_.erase(pair_id);
    pending_.erase(pair_id);
  }
  refresh();
}

void StatusFeed::on_activity(const nlohmann::json& payload) {
  if (text_member(payload, "source") == kSourceAutoSyncRecovered) {
    const std::lock_guard lock(mutex_);
    failed_.erase(text_member(payload, "syncPairId"));
  }
  refresh();
}

std::set<std::string> StatusFeed::failed_pairs() const {
  const std::lock_guard lock(mutex_);
  return failed_;
}

void StatusFeed::set_pending_pairs(std::set<std::string> pair_ids) {
  {
    const std::lock_guard lock(mutex_);
    // The same set again costs no store read.
    if (pending_ == pair_ids) return;
    pending_ = std::move(pair_ids);
  }
  refresh();
}

std::set<std::string> StatusFeed::pending_pairs() const {
  const std::lock_guard lock(mutex_);
  return pending_;
}

void StatusFeed::refresh() {
  // exchange() returns the old value: true means a read is queued but has not begun, and it will
  // see this change as well. Ten events in a burst can thus end in a single read.
  if (read_pending_.exchange(true)) return;
  runtime::spawn(
      [](std::weak_ptr<StatusFeed> weak) -> runtime::Task<void> {
        co_await runtime::run_blocking([&] {
          if (auto self = weak.lock()) self->read_now();
        });
      }(weak_from_this()),
      "status_feed");
}

void StatusFeed::read_now() {
  const std::lock_guard reading(read_mutex_);
  // Cleared before the read: a change after this point asks for another.
  read_pending_.store(false);
  std::set<std::string> failed;
  std::set<std::string> pending;
  bool completed_once = false;
  {
    // mutex_ is held only for the copies, so event handlers do not wait for the store queries.
    const std::lock_guard lock(mutex_);
    failed = failed_;
    pending = pending_;
    completed_once = completed_once_;
  }
  auto facts = read_status_facts(*db_, failed, completed_once, pending);
  // On a failed read the sink is not called and keeps the facts it had; the next refresh() tries
  // again.
  if (!facts) {
    QV_WARN(kTarget, "Failed to read the status for the tray: {}", facts.error());
    return;
  }
  // Runs on the background thread with read_mutex_ held but not mutex_, so the sink may call
  // refresh() or the getters. A slow sink delays the next read.
  if (sink_) sink_(*facts);
}

Status sync_set_pending_pairs(const std::shared_ptr<app::AppHandle>& app,
                              const std::vector<std::string>& pair_ids) {
  auto feed = app ? app->try_state<StatusFeed>() : nullptr;
  if (!feed) return err(std::string("The tray's status is not available"));
  // Building a set drops repeated ids.
  feed->set_pending_pairs({pair_ids.begin(), pair_ids.end()});
  return ok();
}

}  // namespace quorvane::commands::sync
