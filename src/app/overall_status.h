#pragma once
// The one status of the whole program that the tray shows, derived by the
// same rule and in the same words as the page's status bar, dashboard and
// account rows, so the tray and the window never disagree about whether
// something still waits for the user.

#include <string>
#include <string_view>

namespace quorvane::app {

enum class StatusKind { Syncing, Conflicts, Errors, Paused, Pending, Synced, Unsynced };

// What the store and the reports of the runs say, beside the running syncs
// and the pause.
struct StatusFacts {
  // Conflicts still waiting for a decision.
  int conflicts = 0;
  // Accounts in error or needing sign-in, and pairs whose last run failed.
  int errors = 0;
  // Pairs whose sides are known to differ.
  int pending = 0;
  // Whether any sync has completed; before that nothing is known to match.
  bool ever_synced = false;

  friend bool operator==(const StatusFacts&, const StatusFacts&) = default;
};

struct StatusInputs {
  // Pairs with a batch running now.
  int syncing = 0;
  bool paused = false;
  StatusFacts facts;
};

struct OverallStatus {
  StatusKind kind = StatusKind::Unsynced;
  // The number the text names (conflicts, errors, pairs); 0 for the others.
  int count = 0;
  std::string text;

  friend bool operator==(const OverallStatus&, const OverallStatus&) = default;
};

// First match wins: what runs now (unless the user paused: what is left of a
// run then ends quietly), then what waits for the user, then what holds
// syncing back. "All synced" only when nothing of that is left and a sync has
// really completed.
[[nodiscard]] OverallStatus derive_status(const StatusInputs& input);

[[nodiscard]] std::string_view status_kind_name(StatusKind kind);

}  // namespace quorvane::app
