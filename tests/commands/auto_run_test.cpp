// The automatic sync run of both triggers, called directly (no debounce, no
// scheduler loop) against a real sidecar manager and `rclone rcd` with a
// local-folder remote: what it emits, notifies, logs and records, and that
// its count of work on the worker is back to 0 on every way out.

#include "commands/auto_run.h"

#include <gtest/gtest.h>

#include <thread>

#include "sidecar/log_capture.h"
#include "sync_test_support.h"
#include "watcher/metered_gate.h"
#include "watcher/scheduler_state.h"

namespace quorvane::commands::sync::testing {
namespace {

using sidecar::testing::LogCapture;
using watcher::scheduler::ScheduledRun;

// Drives both triggers through one set of services. The periodic and on_change helpers also check
// after each run that the count of work on the worker is back to 0, so tests that use them need
// not repeat it.
class AutoRunTest : public SyncCommandTest {
 protected:
  // Builds a new struct on each call, so a test can replace one member without affecting later
  // runs. The members are shared pointers to the same objects, which is how one run sees what an
  // earlier one recorded.
  AutoRunServices services() {
    AutoRunServices s;
    s.app = app_;
    s.db = db_;
    s.orchestrator = orchestrator_;
    s.sidecar = sidecar_;
    s.scheduler = state_;
    s.watcher = watcher_;
    s.lock_dir = data_dir();
    // A fixed answer keeps the network of the test machine out of the result; tests about metering
    // put in their own.
    s.metered = [](const db::DbPool&) { return false; };
    s.failing = failing_;
    return s;
  }

  AutoRunOutcome periodic(const std::string& pair_id) {
    auto outcome =
        runtime::block_on(sync_pair(services(), ScheduledRun{pair_id, "Docs (Work)", state_}));
    EXPECT_EQ(state_->in_flight(), 0u);
    return outcome;
  }

  // Without a path the whole pair is previewed; with one, just that path. Passing s replaces the
  // default services for this run.
  AutoRunOutcome on_change(const std::string& pair_id,
                           std::optional<std::string> path = std::nullopt,
                           std::optional<AutoRunServices> s = std::nullopt) {
    auto outcome =
        runtime::block_on(auto_sync_trigger(s ? *s : services(), pair_id, std::move(path)));
    EXPECT_EQ(state_->in_flight(), 0u);
    return outcome;
  }

  // An unreadable batch fails the test here and returns an empty list, so the caller's comparison
  // fails as well instead of crashing.
  std::vector<std::string> row_statuses(const std::string& batch_id) {
    std::vector<std::string> out;
    auto rows = db_->get_batch_operations(batch_id);
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.status);
    }
    return out;
  }

  // The write handle is a temporary and is given back at the end of the statement, so the question
  // does not block a later run.
  bool worker_running() { return runtime::block_on(sidecar_->write())->is_running(); }

  std::string account_status() {
    // Two layers: the outer result says whether the query worked, the inner optional whether the
    // account exists. The expectation is not fatal, so the return tests both again before it
    // dereferences.
    auto account = db_->get_account("acc1");
    EXPECT_TRUE(account && account->has_value());
    return account && account->has_value() ? (*account)->status : std::string();
  }

  // Shared by the services and by each ScheduledRun, so rests and the in-flight count land in one
  // place. The framework builds a new fixture for each test, so nothing carries over.
  std::shared_ptr<watcher::SyncSchedulerState> state_ =
      std::make_shared<watcher::SyncSchedulerState>();
  // Remembers across runs which pairs are already failing. Because both triggers get this same
  // object, a failure reported by one is not reported again by the other.
  std::shared_ptr<FailingPairs> failing_ = std::make_shared<FailingPairs>();
};

using Seq = std::vector<std::string>;

TEST_F(AutoRunTest, PeriodicRunUploadsReportsAndRests) {
  LogCapture log("info");
  // Needed for the desktop notice checked below, since the default mode sends none.
  ASSERT_TRUE(db_->set_setting("notifyOnSyncComplete", "both"));
  add_pair("p1", "docs");
  write_text(local_root() / "docs/a.txt", "alpha");
  write_text(local_root() / "docs/sub/b.txt", "beta");

  EXPECT_EQ(periodic("p1"), AutoRunOutcome::Succeeded) << log.text();
  EXPECT_EQ(read_text(remote_root() / "docs/a.txt"), "alpha");
  EXPECT_EQ(read_text(remote_root() / "docs/sub/b.txt"), "beta");
  // Progress events are emitted too, as the check further down shows, but sequence() leaves them
  // out, so the order stays predictable.
  EXPECT_EQ(app_->sequence(), (Seq{"sync:start", "sync:complete"}));
  const auto start = app_->of("sync:start").at(0);
  const std::string batch = start.payload.at("batchId");
  EXPECT_EQ(start.text, nlohmann::json({{"batchId", batch}}).dump());
  // Compared as text, not as parsed JSON, because the order of the keys is part of the check.
  // nlohmann's default object would sort them and put accountName first.
  EXPECT_EQ(app_->of("sync:complete").at(0).text,
            "{\"batchId\":\"" + batch +
                "\",\"syncPairId\":\"p1\",\"filesChanged\":2,\"provider\":\"drive\","
                "\"accountName\":\"Work\","
                "\"fileNames\":[\"a.txt\",\"b.txt\"],\"action\":\"uploaded\",\"conflictCount\":0}");
  const auto progress = app_->of("sync:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload.at("syncPairId"), "p1");
  EXPECT_EQ(progress.back().payload.at("batchId"), batch);
  // The pair rests from the end of the execution.
  EXPECT_TRUE(state_->last_run("p1"));
  // Names are shown without their folders: docs/sub/b.txt appears as b.txt.
  EXPECT_EQ(notified(1), (Seq{"Google Drive|Work \u00b7 a.txt, b.txt \u2014 uploaded"}));
  // The periodic run does not touch the watcher.
  EXPECT_FALSE(log.contains("Suppressed watcher events for pair p1"));

  // Nothing left to do: no event at all, and the pair rests again.
  state_->forget_run("p1");
  const auto before = app_->emitted().size();
  EXPECT_EQ(periodic("p1"), AutoRunOutcome::NoChanges);
  EXPECT_EQ(app_->emitted().size(), before);
  EXPECT_TRUE(log.contains("Periodic auto-sync: no changes detected"));
  // The earlier rest was forgotten before this run, so the one found here comes from the run that
  // had nothing to do.
  EXPECT_TRUE(state_->last_run("p1"));
}

TEST_F(AutoRunTest, WatcherRunSyncsTheChangedPathUnderSuppression) {
  LogCapture log("info");
  add_pair("p1", "docs");
  write_text(local_root() / "docs/a.txt", "alpha");
  // The control file: a preview of the whole pair would download it, one limited to a.txt leaves
  // it alone.
  write_text(remote_root() / "docs/elsewhere.txt", "remote only");

  EXPECT_EQ(on_change("p1", "a.txt"), AutoRunOutcome::Succeeded) << log.text();
  EXPECT_EQ(read_text(remote_root() / "docs/a.txt"), "alpha");
  EXPECT_EQ(app_->sequence(), (Seq{"sync:start", "sync:complete"}));
  EXPECT_EQ(app_->of("sync:complete").at(0).payload.at("filesChanged"), 1);
  EXPECT_TRUE(log.contains("Auto-sync triggered for pair p1"));
  EXPECT_TRUE(log.contains("Suppressed watcher events for pair p1"));
  EXPECT_TRUE(log.contains("Unsuppressed watcher events for pair p1"));
  // Only the watcher's path was previewed, and the watcher's run never
  // records a periodic rest.
  EXPECT_FALSE(std::filesystem::exists(local_root() / "docs/elsewhere.txt"));
  EXPECT_FALSE(state_->last_run("p1"));
  // The default completion mode is the page's own: no desktop notice.
  EXPECT_TRUE(notified().empty());
}

TEST_F(AutoRunTest, ConflictsAreReportedAndTheRestStillRuns) {
  LogCapture log("info");
  add_pair("p1", "docs");
  write_text(local_root() / "docs/both.txt", "local side");
  // Both sides are new and unequal, 10 bytes against 12, and no earlier sync says which one is
  // right, so this is a conflict and not an update.
  write_text(remote_root() / "docs/both.txt", "remote side!");

  // Only a conflict: the notice, then nothing to run.
  EXPECT_EQ(periodic("p1"), AutoRunOutcome::NoChanges) << log.text();
  // No sync:start, since a preview that holds only conflicts leaves no batch to execute.
  EXPECT_EQ(app_->sequence(), (Seq{"activity:changed"}));
  EXPECT_EQ(app_->of("activity:changed").at(0).payload.at("source"), "auto_sync_conflict");
  EXPECT_TRUE(
      log.contains("Periodic auto-sync: 1 conflict(s) still pending resolution for pair p1"));
  bool entry = false;
  for (const auto& e : activity()) {
    entry = entry || (e.title == "Auto-sync (periodic) \u00b7 conflict needs resolution" &&
                      e.level == "warning");
  }
  EXPECT_TRUE(entry);

  // A new file beside the known conflict: executed, no new notice, no
  // completion notice while a conflict is open.
  write_text(local_root() / "docs/new.txt", "new");
  EXPECT_EQ(on_change("p1"), AutoRunOutcome::Succeeded) << log.text();
  // The list spans both runs: the single activity:changed is from the first, and the second adds
  // just its start and completion.
  EXPECT_EQ(app_->sequence(), (Seq{"activity:changed", "sync:start", "sync:complete"}));
  const auto done = app_->of("sync:complete").at(0).payload;
  // new.txt is the one changed file; both.txt is counted apart, as the open conflict.
  EXPECT_EQ(done.at("filesChanged"), 1);
  EXPECT_EQ(done.at("conflictCount"), 1);
  EXPECT_EQ(read_text(remote_root() / "docs/both.txt"), "remote side!");
  const auto sent = notified(1);
  ASSERT_EQ(sent.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text is left open.
  EXPECT_EQ(sent[0].rfind("Sync conflict needs resolution|docs \u2014 1 file(s)", 0), 0u)
      << sent[0];
}

TEST_F(AutoRunTest, DeletionGuardBlocksAndThePairRests) {
  LogCapture log("info");
  add_pair("p1", "docs");
  write_text(local_root() / "docs/a.txt", "alpha");
  // Kept, so that the folder is not empty: an emptied folder is refused before
  // the guard is asked.
  write_text(local_root() / "docs/b.txt", "beta");
  // Both files have to be synced first, so that removing one locally is then seen as a deletion to
  // carry over to the remote.
  ASSERT_EQ(periodic("p1"), AutoRunOutcome::Succeeded) << log.text();
  std::filesystem::remove(local_root() / "docs/a.txt");
  // With the limit at 0, the single planned deletion is enough to block the run.
  ASSERT_TRUE(db_->set_setting("globalMaxDeletionGuard", "0"));
  state_->forget_run("p1");
  const auto before = app_->emitted().size();

  EXPECT_EQ(periodic("p1"), AutoRunOutcome::Blocked);
  const auto after = app_->emitted();
  // One event more and no sync:start: the guard stops the run before a batch is announced.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().event, "activity:changed");
  EXPECT_EQ(after.back().payload.at("source"), "auto_sync_blocked");
  EXPECT_TRUE(log.contains("Periodic auto-sync blocked by deletion guard for pair p1"));
  EXPECT_TRUE(std::filesystem::exists(remote_root() / "docs/a.txt"));
  // Recorded, so the wake of that event does not preview it over and over.
  EXPECT_TRUE(state_->last_run("p1"));

  // The rest recorded above does not hold back the watcher's run; it makes its own preview and
  // meets the guard again.
  EXPECT_EQ(on_change("p1"), AutoRunOutcome::Blocked);
  EXPECT_TRUE(log.contains("Auto-sync blocked by deletion guard for pair p1"));
}

TEST_F(AutoRunTest, AnEmptiedFolderIsRefusedRecordedAndThePairRests) {
  LogCapture log("info");
  add_pair("p1", "docs");
  write_text(local_root() / "docs/a.txt", "alpha");
  ASSERT_EQ(periodic("p1"), AutoRunOutcome::Succeeded) << log.text();
  std::filesystem::remove_all(local_root() / "docs");
  // The folder is created again because an existing but empty folder is the case wanted here, not
  // a missing one.
  std::filesystem::create_directory(local_root() / "docs");

  const struct {
    std::function<AutoRunOutcome()> run;
    std::string title;
  } cases[] = {
      {[&] { return periodic("p1"); }, "Auto-sync (periodic) failed"},
      {[&] { return on_change("p1", "a.txt"); }, "Auto-sync (file-change) failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    state_->forget_run("p1");
    EXPECT_EQ(c.run(), AutoRunOutcome::PreviewFailed);
    const auto entries = activity();
    ASSERT_FALSE(entries.empty());
    // The newest entry comes first. The second case finds its own title here, so the refusal
    // already reported by the periodic run does not silence the watcher's.
    EXPECT_EQ(entries.front().title, c.title);
    // A warning, where an ordinary failed preview is logged as an error.
    EXPECT_EQ(entries.front().level, "warning");
    ASSERT_TRUE(entries.front().detail);
    EXPECT_NE(entries.front().detail->find("looks unmounted or emptied; nothing was planned"),
              std::string::npos);
    EXPECT_EQ(app_->of("activity:changed").back().payload.at("source"), "sync_start_auto_error");
    EXPECT_TRUE(std::filesystem::exists(remote_root() / "docs/a.txt"));
  }
  // The periodic run rests like a blocked one instead of asking every tick.
  state_->forget_run("p1");
  // Run again by itself, because the loop ended with a watcher run, which records no rest.
  EXPECT_EQ(periodic("p1"), AutoRunOutcome::PreviewFailed);
  EXPECT_TRUE(state_->last_run("p1"));
}

// A run that fails says so once: an activity entry, the notification the
// user asked for, the pair's account in error and the failure event; the
// runs that fail after it add nothing, and the next success clears it.
TEST_F(AutoRunTest, AFailingPairIsReportedOnceAndClearedByTheNextSuccess) {
  LogCapture log("info");
  ASSERT_TRUE(db_->set_setting("notifyOnSyncError", "system"));
  add_pair("p1", "docs");
  // The pair's remote folder is gone: every preview fails.
  std::filesystem::remove_all(remote_root() / "docs");
  std::filesystem::remove_all(local_root() / "docs");

  EXPECT_EQ(periodic("p1"), AutoRunOutcome::PreviewFailed) << log.text();
  auto entries = activity();
  // The count matters as much as the content: the later checks compare against this single entry,
  // event and notification.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "Auto-sync (periodic) failed");
  EXPECT_EQ(entries[0].level, "error");
  EXPECT_EQ(entries[0].sync_pair_id, "p1");
  EXPECT_EQ(account_status(), "error");
  const auto failed = app_->of("sync:error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload.at("syncPairId"), "p1");
  const auto sent = notified(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("Sync failed|Docs (Work) \u2014 ", 0), 0u) << sent[0];

  state_->forget_run("p1");
  // Fails through the other trigger, and the three counts stay at 1.
  EXPECT_EQ(on_change("p1"), AutoRunOutcome::PreviewFailed);
  EXPECT_EQ(activity().size(), 1u);
  EXPECT_EQ(app_->of("sync:error").size(), 1u);
  EXPECT_EQ(notified().size(), 1u);

  std::filesystem::create_directories(remote_root() / "docs");
  std::filesystem::create_directories(local_root() / "docs");
  write_text(local_root() / "docs/a.txt", "alpha");
  state_->forget_run("p1");
  EXPECT_EQ(periodic("p1"), AutoRunOutcome::Succeeded) << log.text();
  // The success resets the account as well as the failure mark, and writes one "recovered" entry.
  EXPECT_EQ(account_status(), "idle");
  entries = activity();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().title, "Auto-sync recovered");

  // Failing again is news again.
  std::filesystem::remove_all(remote_root() / "docs");
  state_->forget_run("p1");
  EXPECT_EQ(periodic("p1"), AutoRunOutcome::PreviewFailed);
  // One event for each streak of failures: the first streak had two failed runs and gave one, this
  // new one gives the second.
  EXPECT_EQ(app_->of("sync:error").size(), 2u);
  EXPECT_EQ(account_status(), "error");
}

TEST_F(AutoRunTest, PauseAfterThePreviewFailsTheBatch) {
  LogCapture log("info");
  add_pair("p1", "docs");
  write_text(local_root() / "docs/a.txt", "alpha");
  // The pause lands between the preview and the execution.
  app_->on_emit = [this](std::string_view event) {
    // sync:start is emitted after the preview and before the execution, which makes it the one
    // moment at which a pause hits a batch that is already planned.
    if (event != "sync:start") return;
    // The hook is called from inside a run that block_on is already driving, so the pause gets a
    // thread and a block_on of its own. The join ensures that the pause has taken effect before
    // the run goes on.
    std::thread([this] {
      // The orchestrator is passed as a parameter, not captured: parameters are kept in the
      // coroutine's frame, so the pointer stays valid across the co_await.
      runtime::block_on([](std::shared_ptr<SharedOrchestrator> o) -> runtime::Task<void> {
        auto orchestrator = co_await o->read();
        co_await orchestrator->pause();
      }(orchestrator_));
    }).join();
  };

  EXPECT_EQ(periodic("p1"), AutoRunOutcome::Failed) << log.text();
  // Removed before the next run, so that the hook acts on this one batch only.
  app_->on_emit = nullptr;
  EXPECT_EQ(app_->sequence(), (Seq{"sync:start", "sync:error"}));
  const auto error = app_->of("sync:error").at(0).payload;
  EXPECT_EQ(error.at("error"), "Sync is paused");
  EXPECT_EQ(row_statuses(error.at("batchId")), (Seq{"planned"}));
  EXPECT_EQ(notified(1), (Seq{"Sync failed|Docs (Work) \u2014 Sync is paused"}));
  // An execution that fails records no rest, unlike a blocked run or one without changes.
  EXPECT_FALSE(state_->last_run("p1"));
  EXPECT_FALSE(std::filesystem::exists(remote_root() / "docs/a.txt"));

  // While paused, the preview itself refuses.
  EXPECT_EQ(on_change("p1"), AutoRunOutcome::PreviewFailed);
  EXPECT_TRUE(log.contains("Auto-sync failed for pair p1: Sync is paused"));
}

TEST_F(AutoRunTest, AnotherSyncOfThePairLeavesTheBatchPlanned) {
  LogCapture log("info");
  add_pair("p1", "docs");
  write_text(local_root() / "docs/a.txt", "alpha");
  // Declared outside the block so that the claim outlives the read handle: the handle is given
  // back before the runs start, while the pair stays claimed through both of them.
  std::optional<sync_engine::ActiveSyncGuard> claim;
  {
    auto orchestrator = runtime::block_on(orchestrator_->read());
    claim = orchestrator->try_begin_sync("p1");
  }
  ASSERT_TRUE(claim);

  // The claim does not stop the preview. The batch is planned and announced, and only its
  // execution is turned away, so no completion or error event follows.
  EXPECT_EQ(on_change("p1"), AutoRunOutcome::AlreadySyncing) << log.text();
  EXPECT_EQ(app_->sequence(), (Seq{"sync:start"}));
  EXPECT_EQ(row_statuses(app_->of("sync:start").at(0).payload.at("batchId")), (Seq{"planned"}));
  EXPECT_TRUE(log.contains("Watcher auto-sync skipped for pair p1 \u2014 already syncing"));

  EXPECT_EQ(periodic("p1"), AutoRunOutcome::AlreadySyncing);
  EXPECT_TRUE(log.contains(
      "Periodic auto-sync skipped for pair p1 \u2014 already syncing, will retry next cycle"));
  // Without a rest the pair stays due, which is what lets the periodic run try again in the next
  // cycle.
  EXPECT_FALSE(state_->last_run("p1"));
  EXPECT_TRUE(notified().empty());
  claim.reset();
}

TEST_F(AutoRunTest, MeteredConnectionSkipsTheWatcherRunBeforeTheWorker) {
  LogCapture log("info");
  add_pair("p1", "docs");
  write_text(local_root() / "docs/a.txt", "alpha");
  // busctl answers "metered" (NetworkManager's 1).
  write_script(bin_dir() / "busctl", "echo 'u 1'\n");
  // The preference has to be on as well; a metered connection alone does not pause anything.
  ASSERT_TRUE(db_->set_setting("pauseOnMeteredConnection", "true"));
  // A gate of the test's own, so the answer faked here is not shared with the process-wide one.
  // The lambda owns the probe, so it lives as long as the gate.
  auto gate = std::make_shared<platform::network::MeteredGate>(
      [probe = std::make_shared<platform::network::MeteredProbe>()] {
        return probe->is_metered();
      });
  auto s = services();
  s.metered = [gate](const db::DbPool& db) { return watcher::should_pause_auto_sync(*gate, db); };

  EXPECT_EQ(on_change("p1", std::nullopt, s), AutoRunOutcome::MeteredSkip);
  EXPECT_TRUE(log.contains("Watcher auto-sync for pair p1 skipped: metered connection"));
  // The skip is written to the activity list, as checked below, but emits no event.
  EXPECT_TRUE(app_->emitted().empty());
  // The metered check comes before the worker is started, so a skipped run costs no process.
  EXPECT_FALSE(worker_running());
  bool entry = false;
  for (const auto& e : activity())
    entry = entry || e.title == "Auto-sync paused on metered connection";
  EXPECT_TRUE(entry);
}

TEST_F(AutoRunTest, WorkerThatCannotStartEndsTheRun) {
  LogCapture log("info");
  add_pair("p1", "docs");
  sidecar::SidecarOptions options;
  // Fails in place of launching a program, so the start error is the same on every machine.
  options.spawner = [](const process::Command&) -> Result<sidecar::SpawnedWorker, std::string> {
    return err(std::string("no such program"));
  };
  auto s = services();
  s.sidecar = std::make_shared<SharedSidecar>(1, sidecar::SettingsReader{}, options);

  // Called directly because periodic() always uses the default services; the in-flight check is
  // therefore repeated by hand.
  EXPECT_EQ(runtime::block_on(sync_pair(s, ScheduledRun{"p1", "docs", state_})),
            AutoRunOutcome::RcloneStartFailed);
  EXPECT_EQ(state_->in_flight(), 0u);
  EXPECT_TRUE(log.contains("Failed to start rclone for sync pair p1: Failed to start rclone"));
  EXPECT_EQ(on_change("p1", std::nullopt, s), AutoRunOutcome::RcloneStartFailed);
  EXPECT_TRUE(
      log.contains("Failed to start rclone for watcher-triggered sync p1: Failed to start rclone"));
  // Reported once, at the first run that failed.
  EXPECT_EQ(app_->sequence(), (Seq{"activity:changed", "sync:error"}));
  // A worker that cannot start records no rest either.
  EXPECT_FALSE(state_->last_run("p1"));
}

TEST_F(AutoRunTest, TheWatcherHookSyncsALocalChangeEndToEnd) {
  LogCapture log("info");
  ASSERT_TRUE(db_->set_setting("watcherDebounceSecs", "0"));
  watcher::FileWatcherOptions options;
  // Short times, so that the change passes through the real debouncer without a long wait.
  options.debouncer.quiet_timeout = 100ms;
  options.debouncer.tick = 100ms;
  auto created = watcher::FileWatcher::create(db_, app_, options);
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<watcher::FileWatcher> w = *created;
  auto s = services();
  s.watcher = w;
  s.metered = {};  // the process-wide gate: the preference is off
  // Installed before watching begins, so that the first change already finds a run to call.
  w->set_run_pair(make_watcher_run(s));
  const auto pair = add_pair("p1", "docs");
  ASSERT_TRUE(w->watch("p1", pair.local_path));

  write_text(local_root() / "docs/a.txt", "alpha");
  // The run happens in the background after the file event, so its result has to be polled for.
  ASSERT_TRUE(eventually([&] { return !app_->of("sync:complete").empty(); })) << log.text();
  EXPECT_EQ(read_text(remote_root() / "docs/a.txt"), "alpha");
  EXPECT_EQ(app_->of("sync:complete").at(0).payload.at("fileNames"), nlohmann::json({"a.txt"}));
  // The completion event goes out before the run has returned, so the count may still be above 0
  // for a moment.
  EXPECT_TRUE(eventually([&] { return state_->in_flight() == 0; }));
  w.reset();
}

}  // namespace
}  // namespace quorvane::commands::sync::testing
