/*
 * Turns the result of an automatic run into what the user sees: a failure reaches the activity
 * log, the account status, a notification and an event, and a recovery takes the account back to
 * idle. The set in FailingPairs gates both reports, because enter and leave return whether
 * membership changed and only a change is reported. resume_failing_pairs fills that set from the
 * stored account statuses without reporting, so it has to come before the runs whose recovery
 * should clear those accounts.
 */
#include "commands/auto_run_failure.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "commands/notifications.h"
#include "commands/preferences.h"
#include "commands/sync_activity.h"
#include "commands/sync_batch_run.h"
#include "commands/sync_friendly_error.h"
#include "db/db_pool.h"
#include "telemetry/log.h"

namespace quorvane::commands::sync {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::commands::sync";

// A paused account stays paused: the error shows once it is resumed and
// fails again.
void set_account_status(const db::DbPool& db, const std::optional<std::string>& account_id,
                        std::string_view from, std::string_view to) {
  if (!account_id) return;
  auto account = db.get_account(*account_id);
  // Two layers are checked here: the query itself can fail, or it can succeed and find no account.
  // Either way the status stays as it is.
  if (!account || !account->has_value()) return;
  const std::string& now = (*account)->status;
  // Moving to error ignores `from` and accepts idle or "syncing"; the way back needs an exact
  // match. With from "error" and to "idle", an account that has meanwhile taken another status
  // keeps it.
  const bool replace =
      to == kAccountStatusError ? now == kAccountStatusIdle || now == "syncing" : now == from;
  if (!replace) return;
  if (auto stored = db.update_account_status(*account_id, to); !stored) {
    QV_WARN(kTarget, "Failed to set account {} to {}: {}", *account_id, to,
            stored.error().to_string());
  }
}

}  // namespace

bool FailingPairs::enter(const std::string& pair_id) {
  const std::lock_guard lock(mutex_);
  // Test and insert happen under one lock, so when two runs of the same pair fail together exactly
  // one of them gets true and reports.
  return pairs_.insert(pair_id).second;
}

bool FailingPairs::leave(const std::string& pair_id) {
  const std::lock_guard lock(mutex_);
  return pairs_.erase(pair_id) != 0;
}

bool FailingPairs::contains(const std::string& pair_id) const {
  const std::lock_guard lock(mutex_);
  return pairs_.count(pair_id) != 0;
}

void report_auto_failure(app::AppHandle& app, const std::shared_ptr<app::AppHandle>& owner,
                         const db::DbPool& db, FailingPairs& failing, const AutoFailure& failure) {
  // The pair is marked before anything is written, so a step that fails below is not repeated by
  // the next failing run.
  if (!failing.enter(failure.pair_id)) return;
  const PairNaming naming = pair_naming(db, failure.pair_id);
  if (failure.write_entry) {
    insert_activity(db, kLevelError, kCategorySync, naming.account_id, failure.pair_id,
                    fmt::format("Auto-sync ({}) failed", failure.trigger), failure.error);
    emit_activity_changed(app, kSourceSyncStartAutoError);
  }
  // This runs even when announce is false: the flag covers only the notification and the event,
  // not the account status.
  set_account_status(db, naming.account_id, kAccountStatusIdle, kAccountStatusError);
  if (!failure.announce) return;
  // The notification and the event carry this simplified text, while the activity entry above
  // holds the raw error.
  const std::string plain = friendly_cloud_error(failure.error);
  const std::string label = failure.label ? *failure.label : pair_label(db, failure.pair_id);
  notifications::notify_if_enabled(owner, db, preferences::kNotifyOnSyncError.key,
                                   preferences::kNotifyOnSyncError.fallback, "Sync failed",
                                   fmt::format("{} \u2014 {}", label, plain));
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["syncPairId"] = failure.pair_id;
  payload["error"] = plain;
  (void)app.emit_ordered(kSyncErrorEvent, payload);
}

void resume_failing_pairs(const db::DbPool& db, FailingPairs& failing) {
  auto accounts = db.list_accounts();
  auto pairs = db.list_sync_pairs();
  // Both lists are needed to match pairs with accounts, so if either read fails the set is left
  // untouched.
  if (!accounts || !pairs) {
    QV_WARN(kTarget, "Failed to read the accounts left in error: {}",
            (!accounts ? accounts.error() : pairs.error()).to_string());
    return;
  }
  std::set<std::string> in_error;
  for (const auto& account : *accounts) {
    if (account.status == kAccountStatusError) in_error.insert(account.id);
  }
  for (const auto& pair : *pairs) {
    // The result is dropped on purpose: this only marks the pair, so that a later success makes
    // leave return true and report_auto_recovery goes on to reset the account.
    if (pair.is_active && in_error.count(pair.account_id) != 0) (void)failing.enter(pair.id);
  }
}

void report_auto_recovery(app::AppHandle& app, const db::DbPool& db, FailingPairs& failing,
                          const std::string& pair_id) {
  // A success of a pair that was not failing stops here, which lets callers report each success
  // without checking first.
  if (!failing.leave(pair_id)) return;
  const PairNaming naming = pair_naming(db, pair_id);
  set_account_status(db, naming.account_id, kAccountStatusError, kAccountStatusIdle);
  insert_activity(db, kLevelInfo, kCategorySync, naming.account_id, pair_id,
                  std::string(kAutoRecoveredTitle), "The folder syncs again.");
  // A run with nothing to do completes no batch: this is the pair's only
  // word that it no longer fails.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["source"] = kSourceAutoSyncRecovered;
  payload["syncPairId"] = pair_id;
  (void)app.emit_ordered(kActivityChangedEvent, payload);
}

}  // namespace quorvane::commands::sync
