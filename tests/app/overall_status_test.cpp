// The rule the tray derives its status by. The cases and words are those of
// the page's own table (web/tests/stores/overallStatus.test.ts): both sides
// must say the same in the same situation.

#include "app/overall_status.h"

#include <gtest/gtest.h>

namespace quorvane::app {
namespace {

// The count goes with the kind: syncing pairs, conflicts, errors or waiting changes. It is 0 for
// unsynced, synced and paused, even when a paused row has one change pending.
struct Case {
  const char* name;
  StatusInputs input;
  StatusKind kind;
  const char* text;
  int count;
};

// The baseline that yields "All synced". Default inputs would yield "Not synced yet", so
// ever_synced is set here.
StatusInputs quiet() {
  StatusInputs in;
  in.facts.ever_synced = true;
  return in;
}

// Applies the change to a fresh baseline, so a row states only what differs and rows cannot affect
// each other.
StatusInputs with(auto change) {
  StatusInputs in = quiet();
  change(in);
  return in;
}

// The rows fix the order by setting two facts at once. One conflict with three errors gives "1
// conflict to review", errors win over a pause, and a pause wins over both a running sync and
// pending changes. A sync wins over conflicts only while not paused.
TEST(OverallStatus, FirstMatchingRuleNamesTheStatus) {
  const Case cases[] = {
      {"nothing ran yet", with([](auto& i) { i.facts.ever_synced = false; }), StatusKind::Unsynced,
       "Not synced yet", 0},
      {"all done", quiet(), StatusKind::Synced, "All synced", 0},
      {"a pair syncs while a conflict waits", with([](auto& i) {
         i.syncing = 2;
         i.facts.conflicts = 1;
       }),
       StatusKind::Syncing, "Syncing", 2},
      {"one conflict", with([](auto& i) {
         i.facts.conflicts = 1;
         i.facts.errors = 3;
       }),
       StatusKind::Conflicts, "1 conflict to review", 1},
      {"conflicts before anything completed", with([](auto& i) {
         i.facts.conflicts = 2;
         i.facts.ever_synced = false;
       }),
       StatusKind::Conflicts, "2 conflicts to review", 2},
      {"errors while paused", with([](auto& i) {
         i.facts.errors = 2;
         i.paused = true;
       }),
       StatusKind::Errors, "2 errors", 2},
      {"paused while a run ends", with([](auto& i) {
         i.syncing = 1;
         i.paused = true;
       }),
       StatusKind::Paused, "Paused", 0},
      {"one error", with([](auto& i) { i.facts.errors = 1; }), StatusKind::Errors, "1 error", 1},
      {"paused with changes waiting", with([](auto& i) {
         i.paused = true;
         i.facts.pending = 1;
       }),
       StatusKind::Paused, "Paused", 0},
      {"sides left different", with([](auto& i) { i.facts.pending = 1; }), StatusKind::Pending,
       "Changes waiting to sync", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OverallStatus status = derive_status(c.input);
    // Compares names, not enum values, so a failure prints readable words.
    EXPECT_EQ(status_kind_name(status.kind), status_kind_name(c.kind));
    EXPECT_EQ(status.text, c.text);
    EXPECT_EQ(status.count, c.count);
  }
}

}  // namespace
}  // namespace quorvane::app
