/*
 * Reduces the counts and flags of StatusInputs to one status by testing them in a fixed order,
 * where the first return ends the search. The result carries the kind, a count and finished text,
 * so a caller need not repeat the ranking. A separate switch turns a kind into a lowercase word.
 */
#include "app/overall_status.h"

#include <fmt/format.h>

namespace quorvane::app {
namespace {

std::string plural(int n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

OverallStatus derive_status(const StatusInputs& input) {
  const StatusFacts& f = input.facts;
  if (input.syncing > 0 && !input.paused) return {StatusKind::Syncing, input.syncing, "Syncing"};
  if (f.conflicts > 0) {
    return {StatusKind::Conflicts, f.conflicts,
            plural(f.conflicts, "conflict", "conflicts") + " to review"};
  }
  if (f.errors > 0) return {StatusKind::Errors, f.errors, plural(f.errors, "error", "errors")};
  // Ranks below conflicts and errors: paused with 2 syncing, 1 error and 4 pending gives "1
  // error"; without the error it gives "Paused".
  if (input.paused) return {StatusKind::Paused, 0, "Paused"};
  if (f.pending > 0) return {StatusKind::Pending, f.pending, "Changes waiting to sync"};
  if (!f.ever_synced) return {StatusKind::Unsynced, 0, "Not synced yet"};
  return {StatusKind::Synced, 0, "All synced"};
}

std::string_view status_kind_name(StatusKind kind) {
  switch (kind) {
    case StatusKind::Syncing:
      return "syncing";
    case StatusKind::Conflicts:
      return "conflicts";
    case StatusKind::Errors:
      return "errors";
    case StatusKind::Paused:
      return "paused";
    case StatusKind::Pending:
      return "pending";
    case StatusKind::Synced:
      return "synced";
    case StatusKind::Unsynced:
      return "unsynced";
  }
  return "unsynced";
}

}  // namespace quorvane::app
