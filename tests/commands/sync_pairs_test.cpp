// The sync-pair commands on a real store and a real folder watcher: the
// change lines of an update, the activity entries and events, the watch
// state following the pair, the armed debounce of a paused or deleted pair,
// ids of the wrong shape, and the history a move of the pair leaves behind.

#include "commands/sync_pairs.h"

#include <gtest/gtest.h>

#include <functional>

#include "commands/sync_pairs_changes.h"
#include "commands/sync_pairs_reset.h"
#include "sync_pairs_test_support.h"
#include "watcher/change_event.h"

namespace quorvane::commands::pairs_test {
namespace {

using sync::pair_change_lines;
using sync::remote_path_part;

// Starting pair for the change-line tests. Fields left unset here matter too: the custom limits
// other than the bandwidth read as Global, and the conflict resolution keeps the struct's default,
// which the table below expects to print as newest.
db::SyncPair old_pair() {
  db::SyncPair p;
  p.id = "00000000-0000-4000-8000-000000000001";
  p.local_path = "/home/u/Docs";
  p.remote_path = "work:Docs";
  p.sync_mode = "bidirectional";
  p.deletion_policy = "trash";
  p.change_detection = "hash";
  p.is_active = true;
  p.max_deletion_guard = 50;
  // The one custom limit with a value, so that clearing it gives a visible change (10M to Global),
  // while clearing the unset transfers gives none.
  p.custom_bw_limit = "10M";
  return p;
}

// Each case applies its setter to an empty update and compares the whole vector, so a surplus line
// or a wrong order fails just as a missing line does.
TEST(SyncPairChangeLines, OneLinePerShownChangeInTableOrder) {
  struct Case {
    const char* name;
    // A setter rather than a ready update, so that a case names just the fields it touches; a
    // field left unset in the update means "leave as it is".
    std::function<void(db::SyncPairUpdate&)> set;
    std::vector<std::string> lines;
  };
  // The custom limits are optional twice over: an unset outer value leaves the setting alone,
  // while an outer value holding an empty inner one clears it back to Global. That is why the
  // clearing cases assign an empty std::optional instead of std::nullopt, which would mean no
  // change.
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, {}},
      {"same local path", [](auto& u) { u.local_path = "/home/u/Docs"; }, {}},
      {"new local path",
       [](auto& u) { u.local_path = "/home/u/Other"; },
       {"Local path: /home/u/Docs \u2192 /home/u/Other"}},
      {"remote name only", [](auto& u) { u.remote_path = "home:Docs"; }, {}},
      {"remote path part",
       [](auto& u) { u.remote_path = "work:Photos"; },
       {"Cloud path: Docs \u2192 Photos"}},
      {"pause", [](auto& u) { u.is_active = false; }, {"Status: Enabled \u2192 Paused"}},
      {"same guard", [](auto& u) { u.max_deletion_guard = 50; }, {}},
      {"guard", [](auto& u) { u.max_deletion_guard = 10; }, {"Deletion guard: 50 \u2192 10"}},
      {"interval",
       [](auto& u) { u.sync_interval_seconds = 600; },
       {"Path sync period: Global \u2192 600s"}},
      {"interval zero", [](auto& u) { u.sync_interval_seconds = 0; }, {}},
      {"transfers cleared while unset",
       [](auto& u) { u.custom_transfers = std::optional<std::int64_t>(); },
       {}},
      {"transfers set",
       [](auto& u) { u.custom_transfers = std::optional<std::int64_t>(4); },
       {"Transfers: Global \u2192 4"}},
      {"bandwidth cleared",
       [](auto& u) { u.custom_bw_limit = std::optional<std::string>(); },
       {"Bandwidth Limit: 10M \u2192 Global"}},
      {"profile set",
       [](auto& u) { u.performance_profile = std::optional<std::string>("Turbo"); },
       {"Performance Profile: Global \u2192 Turbo"}},
      {"versioning only",
       [](auto& u) {
         // Versioning fields are accepted in an update but yield no line, so a change to them
         // alone counts as nothing shown.
         u.versioning_enabled = true;
         u.versioning_max_versions = 9;
       },
       {}},
      {"several, in table order",
       [](auto& u) {
         // Assigned in a different order from the expected lines: the buffer size comes first here
         // and last there, the mode second here and first there.
         u.custom_buffer_size = std::optional<std::string>("32M");
         u.sync_mode = "upload";
         u.conflict_resolution = "manual";
         u.custom_tps_limit = std::optional<std::int64_t>(3);
         u.custom_checkers = std::optional<std::int64_t>(16);
         u.change_detection = "fast";
         u.deletion_policy = "mirror";
       },
       {"Mode: bidirectional \u2192 upload", "Deletion policy: trash \u2192 mirror",
        "Change detection: hash \u2192 fast", "Conflict resolution: newest \u2192 manual",
        "Checkers: Global \u2192 16", "TPS Limit: Global \u2192 3",
        "Buffer Size: Global \u2192 32M"}},
  };
  for (const auto& c : cases) {
    db::SyncPairUpdate update;
    c.set(update);
    EXPECT_EQ(pair_change_lines(old_pair(), update), c.lines) << c.name;
  }
  // The arrow is U+2192 in UTF-8, one blank on each side.
  db::SyncPairUpdate pause;
  pause.is_active = false;
  EXPECT_EQ(pair_change_lines(old_pair(), pause).at(0), "Status: Enabled \xE2\x86\x92 Paused");
}

TEST(SyncPairChangeLines, RemotePathPartAndDetail) {
  // The cut is at the first colon: "work:a:b" keeps its second colon and gives "a:b", a bare
  // "work:" gives an empty path, and a text without a colon comes back whole.
  EXPECT_EQ(remote_path_part("work:"), "");
  EXPECT_EQ(remote_path_part("work:a:b"), "a:b");
  EXPECT_EQ(remote_path_part("plain/path"), "plain/path");
  // The count and the lines come from the list passed in, not from a comparison with the pair: two
  // invented lines give "Changed 2 option(s)".
  EXPECT_EQ(sync::pair_update_detail(old_pair(), {"Mode: a \u2192 b", "Status: x \u2192 y"}),
            "Path: Docs\nChanged 2 option(s)\nMode: a \u2192 b\nStatus: x \u2192 y");
}

// Runs the commands against the fixture's app, store and watcher. The wrappers pass watcher_.get()
// at the time of the call, so a test that expects watching must call make_watcher() first.
class SyncPairCommands : public PairStoreFixture {
 protected:
  // Takes the pair by value and moves it on, which leaves the caller's own copy intact for
  // comparing with the stored result.
  Result<db::SyncPair> create(db::SyncPair pair) {
    return sync::sync_pair_create(*app_, *db_, watcher_.get(), std::move(pair));
  }
  Status update(const std::string& id, const db::SyncPairUpdate& u) {
    return sync::sync_pair_update(*app_, *db_, watcher_.get(), id, u);
  }
  Status remove(const std::string& id) {
    return sync::sync_pair_delete(*app_, *db_, watcher_.get(), id);
  }
  // The watcher's map goes from folder path to a single pair id, so a folder followed for another
  // pair does not count. The path is passed separately because a test's copy of the pair still
  // holds the old folder after a move.
  bool watched(const db::SyncPair& pair, const std::string& path) {
    const auto map = watcher_->watched_pairs();
    const auto it = map.find(path);
    return it != map.end() && it->second == pair.id;
  }
  std::vector<std::string> titles(const std::string& pair_id) {
    std::vector<std::string> out;
    for (const auto& e : sync_entries(pair_id)) out.push_back(e.title);
    return out;
  }
  // Feeds a made-up file creation straight into the watcher, so nothing depends on when the system
  // reports a real one and a.txt need not exist. The folder should already be watched for an
  // active pair, since callers rely on the event being matched to that pair.
  void arm_debounce(const fs::path& dir) {
    watcher_->handle_events(watcher::Delivery{{watcher::ChangeEvent{watcher::EventKind::kCreate,
                                                                    watcher::EventDetail::kFile,
                                                                    {(dir / "a.txt").string()},
                                                                    watcher::SteadyClock::now(),
                                                                    watcher::SteadyClock::now()}},
                                              {}});
  }
};

TEST_F(SyncPairCommands, CreateStoresWatchesActivePairsAndRecordsTheMapping) {
  make_watcher();
  const db::SyncPair active = make_pair(folder("active"), "work:Team/Docs");
  auto created = create(active);
  ASSERT_TRUE(created) << created.error();
  // The command hands back the pair as it was given, with no field rewritten on the way through
  // the store.
  EXPECT_EQ(*created, active);
  EXPECT_TRUE(watched(active, active.local_path));
  const auto entries = sync_entries(active.id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "Sync mapping added");
  // The remote name is dropped from the cloud path: "work:Team/Docs" is shown as "Team/Docs".
  EXPECT_EQ(entries[0].detail, "Cloud path: Team/Docs\nLocal path: " + active.local_path);
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].account_id, kAccountId);
  EXPECT_EQ(entries[0].related_batch_id, std::nullopt);

  const db::SyncPair paused = make_pair(folder("paused"), "work:P", /*active=*/false);
  ASSERT_TRUE(create(paused));
  // Pausing affects the watch alone: the mapping is still stored and still gets its activity
  // entry.
  EXPECT_FALSE(watched(paused, paused.local_path));
  EXPECT_EQ(titles(paused.id), std::vector<std::string>{"Sync mapping added"});

  // A folder that cannot be watched does not fail the command.
  const db::SyncPair unwatchable = make_pair("/nonexistent-qv/a/b");
  ASSERT_TRUE(create(unwatchable));
  EXPECT_FALSE(watched(unwatchable, unwatchable.local_path));

  // One event per stored pair, including the paused one and the one whose folder could not be
  // watched; the failed watch adds no event of its own.
  EXPECT_EQ(activity_sources(),
            (std::vector<std::string>{"sync_pair_create", "sync_pair_create", "sync_pair_create"}));
  // No account filter lists the pairs of all accounts, here in the order they were created; an
  // account without pairs gives an empty list, not an error.
  auto listed = sync::sync_pair_list(*db_, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<db::SyncPair>{active, paused, unwatchable}));
  auto other_account = sync::sync_pair_list(*db_, std::string("acc-2"));
  ASSERT_TRUE(other_account);
  EXPECT_TRUE(other_account->empty());
}

TEST_F(SyncPairCommands, CreateRefusesIdsThatAreNotUuidsAndDuplicates) {
  make_watcher();
  // The last id has the right length and hyphens and fails only on its final g, which is not a hex
  // digit, so a check of the shape alone would let it through.
  for (const std::string id : {"p1", "", "../../etc", "00000000-0000-4000-8000-00000000000g"}) {
    db::SyncPair pair = make_pair(folder("f"));
    pair.id = id;
    auto created = create(pair);
    ASSERT_FALSE(created) << id;
    // The message quotes the id as given, so the empty id shows up as a pair of quotes with
    // nothing between them.
    EXPECT_EQ(created.error(), "Invalid sync pair id '" + id + "': expected a UUID");
  }
  const db::SyncPair pair = make_pair(folder("g"));
  ASSERT_TRUE(create(pair));
  // A repeated id passes the UUID check and is refused by the store. Just the prefix is compared,
  // because the rest is SQLite's own wording.
  auto again = create(pair);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("SQLite error: ")) << again.error();

  auto listed = sync::sync_pair_list(*db_, std::nullopt);
  ASSERT_TRUE(listed);
  // Of six attempts, the four malformed ids and the duplicate leave neither a row nor an event
  // behind.
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(activity_sources(), std::vector<std::string>{"sync_pair_create"});
}

TEST_F(SyncPairCommands, UpdateFollowsThePairWithTheWatcherAndListsItsChanges) {
  make_watcher();
  const fs::path docs = folder("docs");
  const db::SyncPair pair = make_pair(docs);
  ASSERT_TRUE(create(pair));
  // Taken after the create, so the later differences count the events of updates alone.
  const auto events_before = activity_sources().size();

  db::SyncPairUpdate pause;
  pause.is_active = false;
  ASSERT_TRUE(update(pair.id, pause));
  EXPECT_FALSE(watched(pair, pair.local_path));
  EXPECT_EQ(sync_entries(pair.id).back().title, "Sync options updated");
  EXPECT_EQ(sync_entries(pair.id).back().detail,
            "Path: Docs\nChanged 1 option(s)\nStatus: Enabled \u2192 Paused");

  db::SyncPairUpdate resume;
  resume.is_active = true;
  ASSERT_TRUE(update(pair.id, resume));
  EXPECT_TRUE(watched(pair, pair.local_path));
  EXPECT_EQ(sync_entries(pair.id).back().detail,
            "Path: Docs\nChanged 1 option(s)\nStatus: Paused \u2192 Enabled");

  // Nothing shown changed: no entry, no event, the watch stays.
  db::SyncPairUpdate quiet;
  // The path is set but equal to the stored one, which must not be taken for a move: no line
  // results and the folder stays watched.
  quiet.local_path = pair.local_path;
  quiet.versioning_enabled = true;
  ASSERT_TRUE(update(pair.id, quiet));
  ASSERT_TRUE(update(pair.id, db::SyncPairUpdate{}));
  EXPECT_TRUE(watched(pair, pair.local_path));
  // Still three entries: the mapping added, the pause and the resume.
  EXPECT_EQ(sync_entries(pair.id).size(), 3u);

  // A new folder: the old one is let go, the new one watched.
  const fs::path moved = folder("moved");
  db::SyncPairUpdate move;
  move.local_path = moved.string();
  // A second, unrelated change in the same update shows that a move and an option share one entry
  // with a count of 2.
  move.custom_transfers = std::optional<std::int64_t>(4);
  ASSERT_TRUE(update(pair.id, move));
  EXPECT_FALSE(watched(pair, pair.local_path));
  EXPECT_TRUE(watched(pair, moved.string()));
  EXPECT_EQ(sync_entries(pair.id).back().detail,
            "Path: Docs\nChanged 2 option(s)\nLocal path: " + pair.local_path + " \u2192 " +
                moved.string() + "\nTransfers: Global \u2192 4");
  auto stored = db_->get_sync_pair(pair.id);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->local_path, moved.string());
  EXPECT_EQ((*stored)->custom_transfers, 4);
  // Set by the quiet update above, so a change that is not listed is stored all the same, and the
  // move, which left the field unset, did not reset it.
  EXPECT_TRUE((*stored)->versioning_enabled);

  // Moving a paused pair does not watch it.
  ASSERT_TRUE(update(pair.id, pause));
  db::SyncPairUpdate back;
  back.local_path = docs.string();
  ASSERT_TRUE(update(pair.id, back));
  // Neither the folder left behind nor the new one may be watched, since the pair was paused
  // before it moved.
  EXPECT_TRUE(watcher_->watched_pairs().empty());

  // Five updates had something to show: pause, resume, move, pause again and the move back. The
  // two quiet ones sent no event.
  EXPECT_EQ(activity_sources().size() - events_before, 5u);

  // This id is not a UUID either, yet the answer is "Not found": unlike a create, an update looks
  // the pair up without first complaining about the shape of its id.
  auto missing = update("no-such-pair", pause);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Not found: SyncPair no-such-pair");
  EXPECT_EQ(activity_sources().size() - events_before, 5u);
}

TEST_F(SyncPairCommands, DeleteLetsGoOfTheFolderAndRecordsTheRemoval) {
  make_watcher();
  const db::SyncPair pair = make_pair(folder("docs"), "work:Docs/Sub");
  ASSERT_TRUE(create(pair));
  // Another pair mapped to the same folder, which the watcher now follows
  // for it, keeps the folder watched.
  const db::SyncPair twin = make_pair(pair.local_path);
  ASSERT_TRUE(create(twin));

  ASSERT_TRUE(remove(pair.id));
  // The map entry for the shared folder carries the twin's id by now, so the delete has to leave
  // it alone; dropping the watch by path alone would cut off the twin.
  EXPECT_FALSE(watched(pair, pair.local_path));
  EXPECT_TRUE(watched(twin, twin.local_path));
  const auto entries = sync_entries(pair.id);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].title, "Sync mapping removed");
  EXPECT_EQ(entries[1].detail, "Cloud path: Docs/Sub\nLocal path: " + pair.local_path);
  auto gone = db_->get_sync_pair(pair.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());

  // Deleting again is a quiet success.
  ASSERT_TRUE(remove(pair.id));
  // The second delete found no row, so it wrote no entry; the event list below, with one delete
  // per pair, shows that it sent no event either.
  EXPECT_EQ(sync_entries(pair.id).size(), 2u);
  ASSERT_TRUE(remove(twin.id));
  EXPECT_TRUE(watcher_->watched_pairs().empty());
  EXPECT_EQ(activity_sources(), (std::vector<std::string>{"sync_pair_create", "sync_pair_create",
                                                          "sync_pair_delete", "sync_pair_delete"}));
}

// A debounce already running when its pair is paused or deleted must expire without a sync. Since
// that is an absence, the test first proves the timer was armed and then waits for a control
// pair's run before it counts.
TEST_F(SyncPairCommands, APausedOrDeletedPairsArmedDebounceEndsWithoutARun) {
  // One second keeps the waits short, yet leaves time to stop each pair before its deadline. It is
  // stored before the watcher is made, so that it applies from the start.
  ASSERT_TRUE(db_->set_setting("watcherDebounceSecs", "1"));
  make_watcher();
  db::SyncPairUpdate pause;
  pause.is_active = false;
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros need a void function. A failed ASSERT inside leaves
    // the lambda alone, not the test around it.
    std::function<void(const db::SyncPair&)> stop;
  };
  const std::vector<Case> cases = {
      {"paused", [&](const db::SyncPair& p) { ASSERT_TRUE(update(p.id, pause)); }},
      {"deleted", [&](const db::SyncPair& p) { ASSERT_TRUE(remove(p.id)); }},
  };
  std::vector<db::SyncPair> stopped;
  for (const auto& c : cases) {
    const db::SyncPair pair = make_pair(folder(c.name));
    ASSERT_TRUE(create(pair));
    arm_debounce(pair.local_path);
    // Without this check the test would pass for the wrong reason if the event had never armed a
    // timer.
    ASSERT_EQ(watcher_->debounce_deadlines().count(pair.id), 1u) << c.name;
    c.stop(pair);
    stopped.push_back(pair);
  }
  ASSERT_TRUE(eventually([&] { return watcher_->debounce_deadlines().empty(); }));
  // A pair armed after them, left alone, gets its run: the stopped ones had
  // their chance.
  const db::SyncPair control = make_pair(folder("control"));
  ASSERT_TRUE(create(control));
  arm_debounce(control.local_path);
  // Exactly one run for the control pair shows that runs are recorded at all, so the zeros below
  // mean something.
  ASSERT_TRUE(eventually([&] { return runs_.count_for(control.id) == 1; }));
  for (const auto& pair : stopped) EXPECT_EQ(runs_.count_for(pair.id), 0u) << pair.local_path;
}

// Uses the routines beneath the commands, which take no app and accept a null watcher: the store
// and the activity log are still written, in the same order and with the same titles.
TEST_F(SyncPairCommands, WithoutAWatcherTheRoutinesStillStoreAndRecord) {
  const db::SyncPair pair = make_pair(folder("docs"));
  auto created = sync::record_pair_created(*db_, nullptr, pair);
  ASSERT_TRUE(created) << created.error();
  db::SyncPairUpdate pause;
  pause.is_active = false;
  auto updated = sync::record_pair_updated(*db_, nullptr, pair.id, pause);
  ASSERT_TRUE(updated);
  EXPECT_TRUE(*updated);
  auto removed = sync::record_pair_deleted(*db_, nullptr, pair.id);
  ASSERT_TRUE(removed);
  ASSERT_TRUE(removed->has_value());
  // The delete hands back the pair it removed, so a caller can still use its details once the row
  // is gone.
  EXPECT_EQ((*removed)->id, pair.id);
  EXPECT_EQ(titles(pair.id), (std::vector<std::string>{"Sync mapping added", "Sync options updated",
                                                       "Sync mapping removed"}));
  // The app is never handed to these routines, so events remain the business of the commands.
  EXPECT_TRUE(app_->emissions().empty());
}

// What a pair remembers of its folders, per kind.
struct History {
  std::size_t baseline = 0;
  // Open and resolved conflicts are counted together.
  std::size_t conflicts = 0;
  std::size_t planned = 0;
  std::size_t cancelled = 0;  // failed with the location-change text
  std::size_t completed = 0;
  // Lets a test compare all the counts at once, so a move that clears one kind of row but forgets
  // another fails.
  bool operator==(const History&) const = default;
};

class PairHistory : public SyncPairCommands {
 protected:
  // A pair with two baseline rows, an open and a resolved conflict, a
  // planned batch of two rows and a completed row of an older batch.
  db::SyncPair pair_with_history() {
    // A random folder name gives each pair its own folder, so cases run in one test do not share a
    // path.
    const db::SyncPair pair = make_pair(folder(uuid::new_v4()));
    // Written straight to the store, so the pair starts without a watch, an activity entry or an
    // event.
    EXPECT_TRUE(db_->insert_sync_pair(pair));
    std::vector<db::FileMetadata> rows;
    for (const char* path : {"a.txt", "b.txt"}) {
      db::FileMetadata row;
      // Just the id, the pair and the path are filled in, because the rows are counted and never
      // compared with files.
      row.id = uuid::new_v4();
      row.sync_pair_id = pair.id;
      row.relative_path = path;
      rows.push_back(row);
    }
    EXPECT_TRUE(db_->upsert_file_metadata(rows));
    std::vector<db::Conflict> conflicts;
    for (const char* path : {"c.txt", "d.txt"}) {
      db::Conflict c;
      c.id = uuid::new_v4();
      c.sync_pair_id = pair.id;
      c.relative_path = path;
      c.detected_at = rfc3339::now_text();
      conflicts.push_back(c);
    }
    EXPECT_TRUE(db_->reconcile_conflicts(pair.id, std::nullopt, conflicts));
    EXPECT_TRUE(db_->resolve_conflict(conflicts[1].id, "keep_remote"));
    std::vector<db::SyncOperation> ops;
    for (const auto& [batch, path, status] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"old", "x.txt", "completed"},
             {"new", "a.txt", "planned"},
             {"new", "b.txt", "planned"}}) {
      db::SyncOperation op;
      op.id = uuid::new_v4();
      // The pair id is appended so that the "old" and "new" batches of different cases stay apart
      // in the shared store.
      op.batch_id = batch + pair.id;
      op.sync_pair_id = pair.id;
      op.operation_type = "delete";
      op.direction = "to_remote";
      op.source_path = path;
      op.target_path = path;
      op.status = status;
      op.created_at = rfc3339::now_text();
      ops.push_back(op);
    }
    EXPECT_TRUE(db_->insert_operations(ops));
    return pair;
  }

  // Reads the store directly, since the counts must cover rows by status and error text. A failing
  // read throws from value() and fails the test instead of passing as zero.
  History history(const db::SyncPair& pair) {
    History h;
    h.baseline = db_->get_file_metadata(pair.id).value().size();
    auto conn = db_->checkout_sync_state();
    EXPECT_TRUE(conn);
    auto count = [&](std::string_view sql, std::vector<db::BindValue> values) -> std::size_t {
      auto stmt = (*conn)->prepare(sql);
      EXPECT_TRUE(stmt);
      EXPECT_TRUE(stmt->bind_all(values));
      // A count(*) query yields one row even when nothing matches, so step() must report a row and
      // column 0 can be read.
      EXPECT_TRUE(stmt->step().value());
      return static_cast<std::size_t>(stmt->read_i64(0).value());
    };
    const auto in_status = [&](std::string_view status) {
      return count("SELECT count(*) FROM sync_operations WHERE sync_pair_id = ?1 AND status = ?2",
                   {pair.id, std::string(status)});
    };
    h.conflicts = count("SELECT count(*) FROM conflicts WHERE sync_pair_id = ?1", {pair.id});
    h.planned = in_status("planned");
    h.completed = in_status("completed");
    // A row counts as cancelled only when it has failed, carries exactly the location-change text
    // and has an execution time. A planned row that ended any other way would be missing from both
    // counts and break the comparison.
    h.cancelled = count(
        "SELECT count(*) FROM sync_operations WHERE sync_pair_id = ?1 AND status = 'failed' "
        "AND error_message = ?2 AND executed_at IS NOT NULL",
        {pair.id, std::string(sync::kLocationChangedText)});
    return h;
  }
};

TEST_F(PairHistory, ANewLocalPathOrRemoteLocationForgetsTheOldFoldersHistory) {
  make_watcher();
  // The order is baseline, conflicts, planned, cancelled, completed.
  const History untouched{2, 2, 2, 0, 1};
  // The two planned rows are not deleted but turn into the two cancelled ones, and the completed
  // row stays as a record. The baseline and both conflicts, even the resolved one, go.
  const History forgotten{0, 0, 0, 2, 1};
  struct Case {
    const char* name;
    // The setter also receives the pair, because its folder is random and the "same paths" case
    // has to repeat it.
    std::function<void(db::SyncPairUpdate&, const db::SyncPair&)> set;
    History expected;
  };
  // The last case changes the remote's name, which the change lines do not report, and still
  // expects the history to go. The decision to forget must therefore rest on the full remote path,
  // not on whether a change line came out.
  const std::vector<Case> cases = {
      {"options only",
       [](auto& u, const auto&) {
         // Even a new sync mode or a pause keeps the history, as the folders are still the same.
         u.sync_mode = "upload";
         u.is_active = false;
         u.custom_transfers = std::optional<std::int64_t>(2);
       },
       untouched},
      {"same paths",
       [](auto& u, const auto& p) {
         // Paths that are present in the update but unchanged must not count as a move; the values
         // are compared, not just their presence.
         u.local_path = p.local_path;
         u.remote_path = p.remote_path;
       },
       untouched},
      {"local path", [&](auto& u, const auto&) { u.local_path = folder("elsewhere").string(); },
       forgotten},
      {"remote path", [](auto& u, const auto&) { u.remote_path = "work:Elsewhere"; }, forgotten},
      {"remote name", [](auto& u, const auto&) { u.remote_path = "home:Docs"; }, forgotten},
  };
  for (const auto& c : cases) {
    const db::SyncPair pair = pair_with_history();
    // Each case gets a fresh pair, and this confirms that the full history was there beforehand;
    // otherwise the zeros of a forgotten history would prove nothing.
    ASSERT_EQ(history(pair), untouched) << c.name;
    db::SyncPairUpdate u;
    c.set(u, pair);
    ASSERT_TRUE(update(pair.id, u)) << c.name;
    EXPECT_EQ(history(pair), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::commands::pairs_test
