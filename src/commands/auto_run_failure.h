#pragma once
// How an automatic run that failed reaches the user. Nobody watches these
// runs, and a failing pair is retried every interval: the failure is
// reported once, when the pair starts failing (an activity entry, the
// notification the user's settings ask for, the pair's account in error and
// "sync:error" with the pair's id), and the next run that succeeds clears
// it again.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}

namespace quorvane::commands::sync {

inline constexpr std::string_view kAutoRecoveredTitle = "Auto-sync recovered";
inline constexpr std::string_view kAccountStatusError = "error";
inline constexpr std::string_view kAccountStatusIdle = "idle";

// The pairs whose last automatic run failed. Thread-safe.
class FailingPairs {
 public:
  // true when the pair was not failing before.
  bool enter(const std::string& pair_id);
  // true when the pair was failing.
  bool leave(const std::string& pair_id);
  [[nodiscard]] bool contains(const std::string& pair_id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> pairs_;
};

struct AutoFailure {
  std::string pair_id;
  // "periodic" or "file-change".
  std::string_view trigger;
  // The engine's text, kept whole in the activity entry.
  std::string error;
  // The pair's name in the notice; pair_label() when absent.
  std::optional<std::string> label;
  // False when the caller has written its own entry already.
  bool write_entry = true;
  // False when the batch run has sent its own notice and event already.
  bool announce = true;
};

// Blocking. Does nothing when the pair is failing already.
void report_auto_failure(app::AppHandle& app, const std::shared_ptr<app::AppHandle>& owner,
                         const db::DbPool& db, FailingPairs& failing, const AutoFailure& failure);

// Blocking. The active pairs of the accounts an earlier start left in error
// count as failing from the start, so that the next run of each that
// succeeds clears the account again; a run that fails is then no news.
void resume_failing_pairs(const db::DbPool& db, FailingPairs& failing);

// Blocking. Does nothing unless the pair was failing.
void report_auto_recovery(app::AppHandle& app, const db::DbPool& db, FailingPairs& failing,
                          const std::string& pair_id);

}  // namespace quorvane::commands::sync
