// The scan commands against a real rclone worker started by the real sidecar
// manager: the scanning event, activity entries and titles per trigger, the
// conflict notice, failures, and paths that would leave the pair.

#include "commands/sync_scan.h"

#include <gtest/gtest.h>

#include "commands/sync_activity.h"
#include "sidecar/log_capture.h"
#include "sync_engine/orchestrator.h"
#include "sync_test_support.h"

namespace quorvane::commands::sync {
namespace {

namespace fs = std::filesystem;
using testing::SyncCommandTest;
using testing::write_text;
using OptText = std::optional<std::string>;

// These tests run scans through sync_start and compare what each one leaves behind: the returned
// preview or error, the newest activity entry, the emitted events and the notifications. A scan
// only plans, so execute() applies a planned batch where a test needs both sides in step first.
// Two tests without the fixture check the title and path helpers alone.
class SyncScan : public SyncCommandTest {
 protected:
  // No path means the whole pair, and no trigger counts as a manual scan. The confirmation is off
  // by default, so a test has to ask for it.
  Result<sync_engine::SyncPreview> scan(const std::string& pair_id, OptText path = std::nullopt,
                                        OptText trigger = std::nullopt,
                                        bool confirm_empty_root = false) {
    return runtime::block_on(sync_start(app_, db_, orchestrator_, sidecar_, pair_id,
                                        std::move(path), std::move(trigger), confirm_empty_root));
  }
  // Runs the batch of a scan, as the page's sync_execute does.
  void execute(const sync_engine::SyncPreview& p) {
    // The operations come from the store by batch id, not from the preview, so this also relies on
    // the scan having saved them.
    auto rows = db_->get_batch_operations(p.batch_id);
    ASSERT_TRUE(rows);
    // The lambda captures nothing and takes its arguments by value, because parameters are kept in
    // the coroutine frame until it ends.
    auto done =
        runtime::block_on([](std::shared_ptr<SharedOrchestrator> orchestrator,
                             sync_engine::SyncPreview preview, std::vector<db::SyncOperation> ops)
                              -> runtime::Task<Result<void, sync_engine::SyncError>> {
          // The handle stays in the frame while execute_batch is awaited, so it is held until the
          // whole batch is done.
          auto orch = co_await orchestrator->read();
          co_return co_await orch->execute_batch(std::nullopt, preview.batch_id, std::move(ops),
                                                 preview.sync_pair_id, nullptr);
        }(orchestrator_, p, std::move(*rows)));
    ASSERT_TRUE(done) << done.error();
  }
  // activity() lists the newest entry first. An empty list is reported as a failure and gives a
  // default entry, so front() is not called on nothing.
  db::ActivityEvent last_entry() {
    auto entries = activity();
    EXPECT_FALSE(entries.empty());
    return entries.empty() ? db::ActivityEvent{} : entries.front();
  }
};

TEST(ScanTexts, TitlesAndLabels) {
  // A label is chosen by exact, case-sensitive match: "Watcher_auto" and "watcher" both fall back
  // to "Sync scan". Conflicts outrank changes, as the third case shows with both flags set.
  const struct {
    OptText trigger;
    bool conflicts, changes;
    std::string title;
  } cases[] = {
      {std::nullopt, false, false, "Sync scan \u00b7 no changes"},
      {"manual", false, true, "Sync scan \u00b7 changes detected"},
      {"Watcher_auto", true, true, "Sync scan \u00b7 conflict needs resolution"},
      {"watcher", false, false, "Sync scan \u00b7 no changes"},
      {"startup_auto", false, false, "Auto-sync (startup) \u00b7 no changes"},
      {"watcher_auto", false, true, "Auto-sync (file-change) \u00b7 changes detected"},
      {"periodic_auto", true, false, "Auto-sync (periodic) \u00b7 conflict needs resolution"},
  };
  for (const auto& c : cases) {
    const auto label = trigger_label(c.trigger.value_or("manual"));
    EXPECT_EQ(scan_title(label, c.conflicts, c.changes), c.title) << c.trigger.value_or("-");
  }
}

TEST(ScanTexts, PathsThatLeaveThePairAreRefused) {
  // The check looks at the parts of the path, not at where it ends up: "sub/.." leads back to the
  // pair's root and is still refused.
  for (const char* bad : {"..", "../..", "a/../../b", "/etc", "sub/..", "../"}) {
    EXPECT_TRUE(scan_path_error(bad)) << bad;
  }
  // Dots inside a longer name are fine, and so are an empty path and a leading "./".
  for (const char* fine : {"", "sub", "sub/file.txt", "..hidden", "a..b/c", "./sub"}) {
    EXPECT_FALSE(scan_path_error(fine)) << fine;
  }
}

TEST_F(SyncScan, StartsRcloneAnnouncesTheScanAndRecordsItPerTrigger) {
  add_pair("p1", "Docs");
  const struct {
    OptText trigger;
    std::string title;
  } cases[] = {
      {std::nullopt, "Sync scan \u00b7 no changes"},
      {"Periodic_auto", "Sync scan \u00b7 no changes"},
      {"startup_auto", "Auto-sync (startup) \u00b7 no changes"},
      {"watcher_auto", "Auto-sync (file-change) \u00b7 no changes"},
      {"periodic_auto", "Auto-sync (periodic) \u00b7 no changes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger.value_or("<none>"));
    auto preview = scan("p1", std::nullopt, c.trigger);
    ASSERT_TRUE(preview) << preview.error();
    const auto entry = last_entry();
    EXPECT_EQ(entry.title, c.title);
    EXPECT_EQ(entry.level, "info");
    EXPECT_EQ(entry.category, "sync");
    EXPECT_EQ(entry.account_id, "acc1");
    EXPECT_EQ(entry.sync_pair_id, "p1");
    EXPECT_EQ(entry.detail, "Detected changes: +0 ~0 -0\nIgnored during scan: 0 files, 0 folders");
  }
  // Scans that find nothing are recorded too, and repeats are not merged: five scans, five
  // entries.
  EXPECT_EQ(activity().size(), 5u);
  const auto scanning = app_->of(kSyncScanningEvent);
  ASSERT_EQ(scanning.size(), 5u);
  // A missing path is sent as an explicit null, not left out of the payload.
  EXPECT_EQ(scanning[0].text, R"({"syncPairId":"p1","path":null})");
  // Scanning first, then the entry's notice, once per scan.
  const auto seq = app_->sequence();
  ASSERT_EQ(seq.size(), 10u);
  // Events come in pairs, so i / 2 is the index of the scan: i = 4 is the third scan and checks
  // its activity notice at index 2.
  for (std::size_t i = 0; i < seq.size(); i += 2) {
    EXPECT_EQ(seq[i], "sync:scanning");
    EXPECT_EQ(seq[i + 1], "activity:changed");
    EXPECT_EQ(app_->of(kActivityChangedEvent)[i / 2].text, R"({"source":"sync_start"})");
  }
  EXPECT_TRUE(notified().empty());
}

TEST_F(SyncScan, ChangesAndANarrowedPath) {
  add_pair("p1", "Docs");
  write_text(local_root() / "Docs/sub/new.txt", "new");
  write_text(local_root() / "Docs/other.txt", "other");
  auto whole = scan("p1");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->total_creates, 2u);
  EXPECT_EQ(last_entry().title, "Sync scan \u00b7 changes detected");
  EXPECT_EQ(last_entry().detail,
            "Detected changes: +2 ~0 -0\nIgnored during scan: 0 files, 0 folders");

  // The first scan was not executed, so both files still count as new; narrowing to "sub" leaves
  // out other.txt and the total drops from 2 to 1.
  auto narrowed = scan("p1", "sub");
  ASSERT_TRUE(narrowed) << narrowed.error();
  EXPECT_EQ(narrowed->total_creates, 1u);
  EXPECT_EQ(app_->of(kSyncScanningEvent).back().text, R"({"syncPairId":"p1","path":"sub"})");
}

TEST_F(SyncScan, NewConflictsAreNotifiedOnceAndListedEveryTime) {
  add_pair("p1", "Docs");
  // The setting has to be stored before the first scan, since that is the one expected to notify.
  ASSERT_TRUE(db_->set_setting("notifyOnConflict", "system"));
  // Each name gets different text on the two sides, and nothing has been synced before, so neither
  // side can count as the newer version of the other.
  for (const char* name : {"sub/a.txt", "b.txt", "c.txt", "d.txt"}) {
    write_text(local_root() / "Docs" / name, std::string("local ") + name);
    write_text(remote_root() / "Docs" / name, std::string("remote side of ") + name);
  }
  auto first = scan("p1");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->conflicts.size(), 4u) << "both sides created the same paths differently";
  EXPECT_EQ(first->new_conflicts.size(), 4u);
  auto entry = last_entry();
  EXPECT_EQ(entry.title, "Sync scan \u00b7 conflict needs resolution");
  EXPECT_EQ(entry.level, "warning");
  const std::string head =
      "Detected changes: +0 ~0 -0\nIgnored during scan: 0 files, 0 folders\n"
      "Unresolved conflicts: 4\nConflicting files: ";
  ASSERT_EQ(entry.detail->substr(0, head.size()), head);
  // Three names, each a file name alone.
  const auto names = entry.detail->substr(head.size());
  // Two commas mean three names for four conflicts; the full number stands only in the "Unresolved
  // conflicts" line.
  EXPECT_EQ(std::count(names.begin(), names.end(), ','), 2) << names;
  // One of the files lies in "sub", so a relative path in the list would show a slash.
  EXPECT_EQ(names.find('/'), std::string::npos) << names;
  EXPECT_EQ(notified(1), (std::vector<std::string>{
                             "Sync conflict needs resolution|Docs \u2014 4 file(s) changed on "
                             "both sides. Open Activity \u25b8 Conflicts to resolve."}));

  // Seen again: listed, not notified.
  auto second = scan("p1", std::nullopt, "watcher_auto");
  ASSERT_TRUE(second) << second.error();
  // conflicts holds what is open now, new_conflicts only what this scan found first. The
  // notification follows the second list, so its count stays at one.
  EXPECT_TRUE(second->new_conflicts.empty());
  EXPECT_EQ(last_entry().title, "Auto-sync (file-change) \u00b7 conflict needs resolution");
  EXPECT_EQ(notified(1).size(), 1u);
}

TEST_F(SyncScan, FailuresAreFriendlyAndRecordedForEveryScan) {
  // The capture must exist before the scans, because the log records of both are checked at the
  // end.
  sidecar::testing::LogCapture log("debug");
  // No pair is added in this test, so both scans fail on an id the store does not know.
  auto manual = scan("ghost-404");
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(),
            "The remote file or folder could not be found. It may have been moved or deleted.");
  ASSERT_EQ(activity().size(), 1u);
  EXPECT_EQ(activity()[0].title, "Sync scan failed");
  EXPECT_EQ(activity()[0].level, "error");
  EXPECT_EQ(activity()[0].sync_pair_id, "ghost-404");
  EXPECT_EQ(app_->of(kActivityChangedEvent).back().text, R"({"source":"sync_start_error"})");

  auto automatic = scan("ghost", std::nullopt, "periodic_auto");
  ASSERT_FALSE(automatic);
  const auto entries = activity();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title, "Auto-sync (periodic) failed");
  // A failed manual scan is an "error", a failed automatic one a "warning", and the source of the
  // event differs as well.
  EXPECT_EQ(entries[0].level, "warning");
  // The account is known only through the pair, so an unknown pair leaves it empty.
  EXPECT_FALSE(entries[0].account_id);
  // The entry and the error record carry the engine's own text.
  EXPECT_TRUE(log.contains("error action=sync_start error=" + *entries[0].detail));
  EXPECT_EQ(app_->of(kActivityChangedEvent).back().text, R"({"source":"sync_start_auto_error"})");
  EXPECT_TRUE(
      log.contains(R"(context={"pairId":"ghost","path":null,"triggerSource":"periodic_auto"})"));
  EXPECT_TRUE(
      log.contains(R"(context={"pairId":"ghost-404","path":null,"triggerSource":"manual"})"));
}

TEST_F(SyncScan, AnEmptiedFolderIsPlannedOnlyWithThePagesConfirmation) {
  const auto pair = add_pair("p1", "Docs");
  write_text(local_root() / "Docs/a.txt", "alpha");
  auto first = scan("p1");
  ASSERT_TRUE(first) << first.error();
  // This puts a.txt on the remote. Without it both sides would be empty later and there would be
  // nothing to delete. The macro is needed because an ASSERT inside execute() leaves only that
  // helper.
  ASSERT_NO_FATAL_FAILURE(execute(*first));
  ASSERT_TRUE(fs::exists(remote_root() / "Docs/a.txt"));

  // The folder is made again so that the root exists but is empty, which is a different case from
  // a missing root.
  fs::remove_all(local_root() / "Docs");
  fs::create_directory(local_root() / "Docs");
  const std::string refusal = "Diff error: IO error: local folder " + pair.local_path +
                              " looks unmounted or emptied; nothing was planned";
  // The page gets the refusal itself, not a generic cloud message.
  auto refused = scan("p1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refusal);
  // An automatic scan cannot confirm: it is refused and says so in the log.
  auto automatic = scan("p1", std::nullopt, "periodic_auto", true);
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error(), refusal);
  EXPECT_EQ(last_entry().title, "Auto-sync (periodic) failed");
  EXPECT_EQ(last_entry().detail, std::optional<std::string>(refusal));
  EXPECT_TRUE(fs::exists(remote_root() / "Docs/a.txt"));

  // Only a manual scan can use the confirmation; the same flag had no effect with "periodic_auto"
  // above.
  auto confirmed = scan("p1", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(confirmed) << confirmed.error();
  ASSERT_EQ(confirmed->deletes.size(), 1u);
  EXPECT_EQ(confirmed->deletes[0].relative_path, "a.txt");
  // The direction names the side that the deletion will be applied to: the file is gone locally,
  // so the remote copy is to go.
  EXPECT_EQ(confirmed->deletes[0].direction, "to_remote");
}

TEST_F(SyncScan, APathOutsideThePairIsRefusedBeforeAnything) {
  add_pair("p1", "Docs");
  write_text(local_root() / "outside.txt", "not in the pair");
  // "sub/../.." starts inside the pair and then climbs out, so looking at the first part alone
  // would miss it.
  for (const char* path : {"..", "../..", "/tmp", "sub/../.."}) {
    auto refused = scan("p1", path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), std::string("Scan path must stay inside the sync pair: ") + path);
  }
  // Checked once after the loop, this covers all four paths: no scanning event, no entry and no
  // batch left in the store.
  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_TRUE(activity().empty());
  auto ids = db_->get_incomplete_batch_ids();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

TEST_F(SyncScan, RcloneThatCannotStartEndsTheScanWithTheSidecarText) {
  add_pair("p1", "Docs");
  // An rclone that ends at once.
  testing::write_script(home_.file("broken/rclone"), "exit 3\n");
  // The variable must be set before the scan, because the scan itself starts rclone.
  env_.set(sidecar::rclone_binary::kPathVariable, home_.file("broken/rclone").string());
  auto failed = scan("p1");
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix; the rest of the text depends on how the start
  // failed.
  EXPECT_EQ(failed.error().rfind("Failed to start rclone: ", 0), 0u) << failed.error();
  // Rclone is started before the scan is announced, so this failure leaves neither an event nor an
  // entry, unlike a scan of an unknown pair.
  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_TRUE(activity().empty());
}

}  // namespace
}  // namespace quorvane::commands::sync
