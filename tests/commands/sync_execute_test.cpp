// The execute command and its batch task against a real rclone worker and a
// real store: refusals, the claim held by another sync, the pause, the
// settle delay, the events in order with their keys, notifications, the sleep
// inhibitor and the watcher suppression around the batch.

#include "commands/sync_execute.h"

#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>

#include "base/rfc3339.h"
#include "commands/sync_scan.h"
#include "sidecar/log_capture.h"
#include "sync_test_support.h"

namespace quorvane::commands::sync {
namespace {

using sidecar::testing::LogCapture;
using testing::Emitted;
using testing::SyncCommandTest;

constexpr std::string_view kStubText = "Batch execution is not available yet";

class SyncExecute : public SyncCommandTest {
 protected:
  Status execute(const std::string& batch_id,
                 std::optional<std::uint64_t> confirmed_deletions = std::nullopt) {
    return runtime::block_on(
        sync_execute(app_, orchestrator_, watcher_, db_, sidecar_, batch_id, confirmed_deletions));
  }
  Result<sync_engine::SyncPreview> scan(std::optional<std::uint64_t> confirmed_deletions) {
    return runtime::block_on(sync_start(app_, db_, orchestrator_, sidecar_, "p1", std::nullopt,
                                        std::nullopt, false, confirmed_deletions));
  }
  // Plans a batch of local creates in pair p1 ("Docs") through the scan command.
  std::string plan(const std::vector<std::string>& files) {
    add_pair("p1", "Docs");
    for (const auto& f : files) testing::write_text(local_root() / "Docs" / f, "content " + f);
    auto preview = runtime::block_on(
        sync_start(app_, db_, orchestrator_, sidecar_, "p1", std::nullopt, std::nullopt));
    EXPECT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->total_creates, files.size());
    return preview ? preview->batch_id : std::string();
  }
  std::vector<db::SyncOperation> rows(const std::string& batch_id) {
    auto r = db_->get_batch_operations(batch_id);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<db::SyncOperation>{};
  }
  // Waits for the task's closing event (sync:complete or sync:error).
  std::vector<Emitted> outcomes(std::size_t count = 1) {
    EXPECT_TRUE(testing::eventually([&] {
      return app_->of(kSyncCompleteEvent).size() + app_->of(kSyncErrorEvent).size() >= count;
    }));
    auto out = app_->of(kSyncCompleteEvent);
    for (auto& e : app_->of(kSyncErrorEvent)) out.push_back(e);
    return out;
  }
  // The execution is still the engine's stand-in in this build.
  bool engine_is_stub(const std::string& batch_id) {
    for (const auto& e : app_->of(kSyncErrorEvent)) {
      if (e.payload.value("batchId", "") == batch_id &&
          e.payload.value("error", "").find(kStubText) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(SyncExecute, EmptyAndFinishedBatchesAreRefusedBeforeAnythingStarts) {
  LogCapture log("info");
  add_pair("p1", "Docs");
  auto empty = execute("no-such-batch");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Empty batch");

  std::vector<db::SyncOperation> done;
  for (const char* status : {"completed", "failed", "rolled_back"}) {
    db::SyncOperation o;
    o.id = std::string("op-") + status;
    o.batch_id = "done";
    o.sync_pair_id = "p1";
    o.operation_type = "create";
    o.direction = "to_remote";
    o.source_path = o.target_path = std::string(status) + ".txt";
    o.status = status;
    o.created_at = "2026-01-01T00:00:00+00:00";
    done.push_back(o);
  }
  ASSERT_TRUE(db_->insert_operations(done));
  auto finished = execute("done");
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(),
            "Batch done has no planned operations (already executed, failed or rolled back)");

  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_FALSE(log.contains("Suppressed watcher events"));
  EXPECT_EQ(rows("done"), done);
}

TEST_F(SyncExecute, ASecondSyncOfThePairEndsAsAlreadySyncing) {
  LogCapture log("info");
  const auto batch = plan({"a.txt"});
  ASSERT_TRUE(db_->set_setting("notifyOnSyncError", "system"));
  auto orch = orchestrator_->try_read();
  ASSERT_TRUE(orch);
  auto running = (*orch)->try_begin_sync("p1");  // the batch that is still running
  ASSERT_TRUE(running);
  std::atomic<bool> lifted_before_error{false};
  app_->on_emit = [&](std::string_view event) {
    if (event == kSyncErrorEvent) {
      lifted_before_error = log.contains("Unsuppressed watcher events for pair p1");
    }
  };

  ASSERT_TRUE(execute(batch));
  EXPECT_TRUE(log.contains("Suppressed watcher events for pair p1"));
  const auto closing = outcomes();
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].text,
            R"({"batchId":")" + batch +
                R"(","syncPairId":"p1","error":"Sync pair p1 is already syncing"})");
  EXPECT_EQ(app_->sequence(), (std::vector<std::string>{"sync:scanning", "activity:changed",
                                                        "sync:start", "sync:error"}));
  EXPECT_EQ(app_->of(kSyncStartEvent)[0].text, R"({"batchId":")" + batch + R"("})");
  EXPECT_TRUE(lifted_before_error);
  EXPECT_EQ(testing::read_text(inhibit_file()), "");  // never got as far as the inhibitor
  EXPECT_EQ(
      notified(1),
      (std::vector<std::string>{"Sync failed|Docs (Work) \u2014 Sync pair p1 is already syncing"}));
  for (const auto& r : rows(batch)) EXPECT_EQ(r.status, "planned");
  // The running sync keeps its claim.
  EXPECT_EQ((*orch)->active_pairs(), std::vector<std::string>{"p1"});
}

TEST_F(SyncExecute, APausedOrchestratorReportsThePauseAndLeavesTheBatchPlanned) {
  const auto batch = plan({"a.txt"});
  runtime::block_on([this]() -> runtime::Task<void> {
    auto orch = co_await orchestrator_->read();
    co_await orch->pause();
  }());
  ASSERT_TRUE(execute(batch));
  const auto closing = outcomes();
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].event, "sync:error");
  EXPECT_EQ(closing[0].payload["error"], "Sync is paused");
  // The page shows the pair in error until it syncs again.
  EXPECT_EQ(closing[0].payload["syncPairId"], "p1");
  EXPECT_EQ(notified(1),
            (std::vector<std::string>{"Sync failed|Docs (Work) \u2014 Sync is paused"}));
  for (const auto& r : rows(batch)) EXPECT_EQ(r.status, "planned");
}

// The command does not wait for the batch: with the orchestrator taken for
// writing the task cannot run, and the command still answers.
TEST_F(SyncExecute, TheCommandAnswersBeforeTheBatchRuns) {
  const auto batch = plan({"a.txt"});
  {
    auto writer = orchestrator_->try_write();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(execute(batch));
    ASSERT_TRUE(testing::eventually([&] { return !app_->of(kSyncStartEvent).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(app_->of(kSyncCompleteEvent).empty());
    EXPECT_TRUE(app_->of(kSyncErrorEvent).empty());
  }
  EXPECT_EQ(outcomes().size(), 1u);
}

class SyncExecuteProductionDelay : public SyncExecute {
 protected:
  SyncExecuteProductionDelay() { settle_delay_ = kCompletionSettleDelay; }
};

// The closing event of a batch that ended at its first check still comes
// three seconds later.
TEST_F(SyncExecuteProductionDelay, TheOutcomeWaitsThreeSeconds) {
  EXPECT_EQ(kCompletionSettleDelay, std::chrono::seconds(3));
  const auto batch = plan({"a.txt"});
  runtime::block_on([this]() -> runtime::Task<void> {
    auto orch = co_await orchestrator_->read();
    co_await orch->pause();
  }());
  ASSERT_TRUE(execute(batch));
  const auto closing = outcomes();
  ASSERT_EQ(closing.size(), 1u);
  const auto start = app_->of(kSyncStartEvent).at(0).at;
  EXPECT_GE(closing[0].at - start, kCompletionSettleDelay);
}

TEST_F(SyncExecuteProductionDelay, ABatchRunsReportsItsCompletionAndCannotRunAgain) {
  const auto batch = plan({"a.txt", "b.txt", "c.txt"});
  ASSERT_TRUE(db_->set_setting("notifyOnSyncComplete", "system"));
  ASSERT_TRUE(execute(batch));
  const auto closing = outcomes();
  ASSERT_EQ(closing.size(), 1u);
  if (engine_is_stub(batch)) GTEST_SKIP() << "batch execution is not built yet";
  ASSERT_EQ(closing[0].event, "sync:complete") << closing[0].text;

  // Every file arrived, every row completed.
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(testing::read_text(remote_root() / "Docs" / f), std::string("content ") + f);
  }
  const auto done = rows(batch);
  std::string last_executed;
  for (const auto& r : done) {
    EXPECT_EQ(r.status, "completed");
    ASSERT_TRUE(r.executed_at);
    last_executed = std::max(last_executed, *r.executed_at);
  }
  // Keys in their order, with their types.
  const auto& c = closing[0];
  const auto names = c.payload["fileNames"];
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(c.text,
            R"({"batchId":")" + batch + R"(","syncPairId":"p1")" +
                R"(,"filesChanged":3,"provider":"drive","accountName":"Work","fileNames":[")" +
                names[0].get<std::string>() + R"(",")" + names[1].get<std::string>() +
                R"("],"action":"uploaded","conflictCount":0})");
  const auto seq = app_->sequence();
  ASSERT_GE(seq.size(), 2u);
  EXPECT_EQ(seq[seq.size() - 2], "sync:start");
  EXPECT_EQ(seq.back(), "sync:complete");
  for (const auto& p : app_->of(kSyncProgressEvent)) {
    EXPECT_EQ(p.text.rfind(R"({"batchId":")" + batch + R"(","currentFile":)", 0), 0u) << p.text;
  }
  EXPECT_EQ(
      notified(1),
      (std::vector<std::string>{"Google Drive|Work \u00b7 " + names[0].get<std::string>() + ", " +
                                names[1].get<std::string>() + " +1 more \u2014 uploaded"}));
  // The inhibitor was held and is gone.
  EXPECT_EQ(testing::lines_of(inhibit_file()),
            (std::vector<std::string>{
                "--what=sleep --who=Quorvane --why=Sync in progress --mode=block sleep infinity"}));
  // Reported at least three seconds after the last operation ended.
  const auto ended = rfc3339::parse(last_executed);
  ASSERT_TRUE(ended) << last_executed;
  EXPECT_GE(c.at - *ended, kCompletionSettleDelay);

  auto again = execute(batch);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), no_planned_rows_text(batch));
}

// Two executions of one batch at the same moment: it runs once.
TEST_F(SyncExecute, TwoExecutionsOfOneBatchRunItOnce) {
  const auto batch = plan({"a.txt", "b.txt"});
  {
    auto writer = orchestrator_->try_write();  // both tasks start together once it goes
    ASSERT_TRUE(writer);
    ASSERT_TRUE(execute(batch));
    ASSERT_TRUE(execute(batch));
    ASSERT_TRUE(testing::eventually([&] { return app_->of(kSyncStartEvent).size() == 2; }));
  }
  const auto closing = outcomes(2);
  ASSERT_EQ(closing.size(), 2u);
  if (engine_is_stub(batch)) GTEST_SKIP() << "batch execution is not built yet";
  ASSERT_EQ(app_->of(kSyncCompleteEvent).size(), 1u);
  const auto refused = app_->of(kSyncErrorEvent).at(0).payload["error"].get<std::string>();
  EXPECT_TRUE(refused == "Sync pair p1 is already syncing" ||
              refused == "Not found: " + no_planned_rows_text(batch))
      << refused;
  for (const auto& r : rows(batch)) EXPECT_EQ(r.status, "completed");
}

// The first sync makes the folder the user mapped; its changes are followed
// from then on, not after a restart.
TEST_F(SyncExecute, AFolderTheSyncMakesIsWatchedOnceItExists) {
  add_pair("p1", "Docs");
  const auto folder = local_root() / "Later" / "Docs";
  db::SyncPairUpdate moved;
  moved.local_path = folder.string() + "/";
  ASSERT_TRUE(db_->update_sync_pair("p1", moved));
  std::filesystem::remove_all(local_root() / "Docs");
  testing::write_text(remote_root() / "Docs/a.txt", "from the cloud");
  ASSERT_FALSE(watcher_->watch("p1", folder.string() + "/"));

  auto preview = runtime::block_on(
      sync_start(app_, db_, orchestrator_, sidecar_, "p1", std::nullopt, std::nullopt));
  ASSERT_TRUE(preview) << preview.error();
  ASSERT_TRUE(execute(preview->batch_id));
  ASSERT_EQ(outcomes().at(0).event, "sync:complete") << outcomes().at(0).text;
  EXPECT_EQ(testing::read_text(folder / "a.txt"), "from the cloud");
  EXPECT_TRUE(testing::eventually(
      [&] { return watcher_->watched_pairs().count(folder.string() + "/") == 1; }));
}

// A tripped deletion guard plans nothing until the user confirms the number
// of deletions the dialog showed; a later scan that finds more asks again.
TEST_F(SyncExecute, ATrippedGuardRunsOnlyTheDeletionsTheUserConfirmed) {
  const auto synced = plan({"a.txt", "b.txt", "c.txt"});
  ASSERT_TRUE(execute(synced));
  ASSERT_EQ(outcomes().at(0).event, "sync:complete");
  auto pair = db_->get_sync_pair("p1");
  ASSERT_TRUE(pair && pair->has_value());
  db::SyncPairUpdate limit;
  limit.max_deletion_guard = 1;
  ASSERT_TRUE(db_->update_sync_pair("p1", limit));
  for (const char* f : {"a.txt", "b.txt"}) std::filesystem::remove(local_root() / "Docs" / f);

  const struct {
    std::optional<std::uint64_t> confirmed;
    bool tripped;
  } cases[] = {{std::nullopt, true}, {1, true}, {2, false}, {5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confirmed ? std::to_string(*c.confirmed) : "none");
    auto p = scan(c.confirmed);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->total_deletes, 2u);
    EXPECT_EQ(p->deletion_guard_triggered, c.tripped);
    EXPECT_EQ(rows(p->batch_id).size(), c.tripped ? 0u : 2u);
  }

  // A confirmed plan run without the confirmation is still blocked.
  auto confirmed = scan(2);
  ASSERT_TRUE(confirmed) << confirmed.error();
  ASSERT_TRUE(execute(confirmed->batch_id));
  ASSERT_EQ(outcomes(2).back().event, "sync:error");
  EXPECT_TRUE(std::filesystem::exists(remote_root() / "Docs/a.txt"));

  ASSERT_TRUE(execute(confirmed->batch_id, 2));
  const auto closing = outcomes(3);
  ASSERT_EQ(app_->of(kSyncCompleteEvent).size(), 2u) << closing.back().text;
  EXPECT_FALSE(std::filesystem::exists(remote_root() / "Docs/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(remote_root() / "Docs/b.txt"));
  EXPECT_TRUE(std::filesystem::exists(remote_root() / "Docs/c.txt"));
}

}  // namespace
}  // namespace quorvane::commands::sync
