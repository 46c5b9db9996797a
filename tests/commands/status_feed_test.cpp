// The tray's facts from the store and the runs' reports, with the automatic
// runs of a real `rclone rcd` over a local-folder remote: what the tray says
// while a pair fails, after it recovers, and while a conflict waits.

#include "commands/status_feed.h"

#include <gtest/gtest.h>

#include "app/tray_state.h"
#include "commands/auto_run.h"
#include "commands/sync_conflicts.h"
#include "sync_test_support.h"
#include "watcher/scheduler_state.h"

namespace quorvane::commands::sync::testing {
namespace {

using watcher::scheduler::ScheduledRun;

class StatusFeedTest : public SyncCommandTest {
 protected:
  void SetUp() override {
    SyncCommandTest::SetUp();
    // No tray icon: the derived status itself is what is looked at.
    tray_ = app::TrayState::create([](app::MainJob job) { job(); }, nullptr);
    feed_ = StatusFeed::start(app_, db_,
                              [tray = tray_](const app::StatusFacts& f) { tray->set_facts(f); });
  }

  AutoRunOutcome periodic(const std::string& pair_id) {
    AutoRunServices s;
    s.app = app_;
    s.db = db_;
    s.orchestrator = orchestrator_;
    s.sidecar = sidecar_;
    s.scheduler = state_;
    s.watcher = watcher_;
    s.lock_dir = data_dir();
    s.metered = [](const db::DbPool&) { return false; };
    s.failing = failing_;
    state_->forget_run(pair_id);
    return runtime::block_on(sync_pair(s, ScheduledRun{pair_id, "Docs (Work)", state_}));
  }

  // Waits for the tray to say `text`; answers what it says then.
  std::string tray_says(const std::string& text) {
    (void)eventually([&] { return tray_->status().text == text; });
    return tray_->status().text;
  }

  std::shared_ptr<app::TrayState> tray_;
  std::shared_ptr<StatusFeed> feed_;
  std::shared_ptr<watcher::SyncSchedulerState> state_ =
      std::make_shared<watcher::SyncSchedulerState>();
  std::shared_ptr<FailingPairs> failing_ = std::make_shared<FailingPairs>();
};

TEST_F(StatusFeedTest, AFailedAutomaticRunShowsThePairInErrorUntilTheNextSuccess) {
  EXPECT_EQ(tray_says("Not synced yet"), "Not synced yet");
  add_pair("p1", "docs");
  write_text(local_root() / "docs/a.txt", "alpha");
  ASSERT_EQ(periodic("p1"), AutoRunOutcome::Succeeded);
  EXPECT_EQ(tray_says("All synced"), "All synced");

  // The local folder goes missing (an unmounted disk): every run fails. The
  // pair's account in error is the same one problem.
  const auto kept = home_.file("kept");
  std::filesystem::rename(local_root() / "docs", kept);
  ASSERT_EQ(periodic("p1"), AutoRunOutcome::PreviewFailed);
  EXPECT_EQ(tray_says("1 error"), "1 error");
  EXPECT_EQ(feed_->failed_pairs(), std::set<std::string>{"p1"});
  ASSERT_EQ(periodic("p1"), AutoRunOutcome::PreviewFailed);
  EXPECT_EQ(tray_says("1 error"), "1 error");

  // Back, with nothing to do: the run that succeeds clears it.
  std::filesystem::rename(kept, local_root() / "docs");
  ASSERT_EQ(periodic("p1"), AutoRunOutcome::NoChanges);
  EXPECT_EQ(tray_says("All synced"), "All synced");
  EXPECT_TRUE(feed_->failed_pairs().empty());
}

// The program was ended while a pair failed: its account is still in error
// at the next start, and the first run of the pair that succeeds clears it.
TEST_F(StatusFeedTest, AnErrorLeftByTheLastStartIsClearedByTheNextSuccess) {
  add_pair("p1", "docs");
  write_text(local_root() / "docs/a.txt", "alpha");
  ASSERT_TRUE(db_->update_account_status("acc1", "error"));
  resume_failing_pairs(*db_, *failing_);
  feed_->refresh();  // as the start reads the store
  EXPECT_EQ(tray_says("1 error"), "1 error");

  ASSERT_EQ(periodic("p1"), AutoRunOutcome::Succeeded);
  EXPECT_EQ(tray_says("All synced"), "All synced");
  auto account = db_->get_account("acc1");
  ASSERT_TRUE(account && account->has_value());
  EXPECT_EQ((*account)->status, "idle");
}

TEST_F(StatusFeedTest, AConflictShowsUntilItIsResolvedAndApplied) {
  // Keeping one side archives the other under the pair's id, which must
  // then be a real one.
  const std::string pair = "4b1f0a52-8c1e-4c55-9a57-3f1d2e0c7b10";
  add_pair(pair, "docs");
  write_text(local_root() / "docs/both.txt", "local side");
  write_text(remote_root() / "docs/both.txt", "remote side!");
  ASSERT_EQ(periodic(pair), AutoRunOutcome::NoChanges);
  EXPECT_EQ(tray_says("1 conflict to review"), "1 conflict to review");

  auto open = db_->list_unresolved_conflicts();
  ASSERT_TRUE(open && open->size() == 1u);
  ASSERT_TRUE(runtime::block_on(sync_resolve_conflict(app_, db_, open->at(0).id, "keep_local")));
  // Decided, not yet applied: nothing has completed a sync so far.
  EXPECT_EQ(tray_says("Not synced yet"), "Not synced yet");
  ASSERT_EQ(periodic(pair), AutoRunOutcome::Succeeded) << app_->of("sync:error").back().text;
  EXPECT_EQ(tray_says("All synced"), "All synced");
}

// A failed pair counts once with its account in error, a removed pair not at
// all, and an account needing sign-in on its own.
TEST_F(StatusFeedTest, ErrorsCountEachProblemOnce) {
  add_pair("p1", "docs");
  add_pair("p2", "more");
  struct Case {
    const char* name;
    const char* account_status;
    std::set<std::string> failed;
    int errors;
  };
  const Case cases[] = {
      {"nothing failed", "idle", {}, 0},
      {"a pair failed", "idle", {"p1"}, 1},
      {"a pair failed, its account in error", "error", {"p1"}, 1},
      {"two pairs of the account failed", "error", {"p1", "p2"}, 2},
      {"the account alone", "auth_required", {}, 1},
      {"a pair no longer stored", "idle", {"gone"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->update_account_status("acc1", c.account_status));
    auto facts = read_status_facts(*db_, c.failed, false);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->errors, c.errors);
  }
}

TEST(RunRefusal, RefusalsBeforeARunBeganAreNoFailureOfThePair) {
  EXPECT_TRUE(is_run_refusal("Sync is paused"));
  EXPECT_TRUE(is_run_refusal("Sync pair p1 is already syncing"));
  EXPECT_FALSE(is_run_refusal("Local folder missing"));
  EXPECT_FALSE(is_run_refusal("Sync is paused while the folder went missing"));
}

}  // namespace
}  // namespace quorvane::commands::sync::testing
