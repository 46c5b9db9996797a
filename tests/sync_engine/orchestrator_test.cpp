// The orchestrator object: active-sync claims and the tray, the pause flag
// with its commands, and the activity writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/uuid.h"
#include "db/db_pool.h"
#include "db/sqlite.h"
#include "runtime/runtime.h"
#include "sidecar/log_capture.h"
#include "sidecar/rc_client.h"
#include "support/temp_dir.h"
#include "sync_engine/activity.h"
#include "sync_engine/orchestrator.h"
#include "sync_engine/pause_commands.h"

namespace quorvane::sync_engine {
namespace {

// A tray that records every icon change.
struct TrayLog {
  std::mutex mutex;
  // Holds true for each claim that starts and false for each one that ends, in order.
  std::vector<bool> calls;
  // The handle keeps a pointer to this object, so a TrayLog must outlive the orchestrator using
  // it. The tests declare it first, which makes it the last of the two to be destroyed.
  TrayHandle handle() {
    return make_tray_handle([this](bool syncing) {
      std::lock_guard lock(mutex);
      calls.push_back(syncing);
    });
  }
};

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::DbPool::create(dir_.path() / "data");
    // A fatal failure in SetUp keeps the test body from running, so no test ever works with a null
    // db_.
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
    // Port 9 on loopback: nothing listens, so remote calls fail fast.
    rc_ = std::make_shared<sidecar::RcClient>(9, "u", "p");
  }

  std::unique_ptr<Orchestrator> make(TrayHandle tray = nullptr) {
    return std::make_unique<Orchestrator>(db_, rc_, TrashRoot(dir_.path() / "trash"), tray);
  }

  // Declared first and so destroyed last: the fixture lets go of its database and client before
  // the folder that holds the files is removed.
  test::TempDir dir_{"qv-orchestrator"};
  std::shared_ptr<db::DbPool> db_;
  std::shared_ptr<sidecar::RcClient> rc_;
};

TEST_F(OrchestratorTest, OneClaimPerPairAndTheTrayFollowsEachClaim) {
  TrayLog tray;
  auto orch = make(tray.handle());
  EXPECT_TRUE(orch->active_pairs().empty());

  auto first = orch->try_begin_sync("p1");
  ASSERT_TRUE(first.has_value());
  // The claim is refused because the first guard still holds p1; a claim does not wait for the
  // pair to become free.
  EXPECT_FALSE(orch->try_begin_sync("p1").has_value());
  EXPECT_EQ(tray.calls, (std::vector<bool>{true}));  // the refused claim left the tray alone

  auto other = orch->try_begin_sync("p2");
  ASSERT_TRUE(other.has_value());
  first.reset();  // p1 ends while p2 still runs
  EXPECT_EQ(orch->active_pairs(), (std::vector<std::string>{"p2"}));
  // The end of p1 sends false although p2 is still running. The tray gets one call per claim start
  // and end, not a summary of whether anything is active.
  EXPECT_EQ(tray.calls, (std::vector<bool>{true, true, false}));

  auto again = orch->try_begin_sync("p1");
  EXPECT_TRUE(again.has_value());
  // The order of active_pairs is not part of what is tested, so the ids are sorted before the
  // comparison.
  auto ids = orch->active_pairs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(OrchestratorTest, GuardReleasesOnceWhateverTheWayOut) {
  TrayLog tray;
  auto orch = make(tray.handle());
  {
    auto guard = orch->try_begin_sync("p1");
    ASSERT_TRUE(guard);
    // Moving hands the claim over without ending it: after the old guard is reset, p1 still counts
    // as active.
    ActiveSyncGuard moved = std::move(*guard);
    guard.reset();  // the moved-from guard holds nothing
    EXPECT_EQ(orch->active_pairs().size(), 1u);
    moved.release();
    EXPECT_TRUE(orch->active_pairs().empty());
  }
  // The block has ended, so the destructor of moved ran after its explicit release. A second
  // release would have added another false here.
  EXPECT_EQ(tray.calls, (std::vector<bool>{true, false}));
}

TEST_F(OrchestratorTest, WithoutATrayClaimsWorkTheSame) {
  auto orch = make();
  auto guard = orch->try_begin_sync("p1");
  ASSERT_TRUE(guard);
  EXPECT_FALSE(orch->try_begin_sync("p1"));
  guard.reset();
  // The ended guard has freed p1. This new claim is a temporary and is given back at the end of
  // the statement.
  EXPECT_TRUE(orch->try_begin_sync("p1"));
}

TEST_F(OrchestratorTest, PausedPreviewIsRefusedAndResumedOneProceeds) {
  auto orch = make();
  EXPECT_FALSE(runtime::block_on(orch->is_paused()));
  runtime::block_on(orch->pause());
  EXPECT_TRUE(runtime::block_on(orch->is_paused()));
  // No pair p1 exists in the store, yet the answer is the pause and not "Not found", so the pause
  // is checked before the pair is looked up.
  auto refused = runtime::block_on(orch->preview_sync("p1", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Sync is paused");

  runtime::block_on(orch->resume());
  auto proceeds = runtime::block_on(orch->preview_sync("p1", std::nullopt));
  ASSERT_FALSE(proceeds);  // no such pair, but no longer refused for the pause
  EXPECT_EQ(proceeds.error().to_string(), "Not found: Sync pair p1");
}

TEST_F(OrchestratorTest, PauseCommandsSetTheFlagThenThePreference) {
  auto shared = std::make_shared<SharedOrchestrator>(db_, rc_, TrashRoot(dir_.path() / "t"));
  const auto stored = [&] { return db_->get_setting(kSyncGlobalPausedKey).value(); };

  runtime::block_on(commands::sync_pause_all(db_, shared));
  // The second call shows that pausing is no toggle: the flag and the stored preference both stay
  // set.
  runtime::block_on(commands::sync_pause_all(db_, shared));
  EXPECT_EQ(stored(), "true");
  EXPECT_TRUE(runtime::block_on(shared->try_read()->get().is_paused()));

  runtime::block_on(commands::sync_resume_all(db_, shared));
  EXPECT_EQ(stored(), "false");
  EXPECT_FALSE(runtime::block_on(shared->try_read()->get().is_paused()));

  // A restart restores exactly "true", nothing else.
  for (const char* value : {"true", "TRUE", "false"}) {
    ASSERT_TRUE(db_->set_setting(kSyncGlobalPausedKey, value));
    // A new object stands for a restart. It starts unpaused, so a pause seen below can come only
    // from the stored preference.
    auto fresh = std::make_shared<SharedOrchestrator>(db_, rc_, TrashRoot(dir_.path() / "t"));
    runtime::block_on(commands::restore_paused_state(db_, fresh));
    EXPECT_EQ(runtime::block_on(fresh->try_read()->get().is_paused()), std::string(value) == "true")
        << value;
  }
  // A stored pause that cannot be read is kept, never taken for "resume".
  {
    // The connection lives in a block of its own, so it is given back before restore_paused_state
    // asks for the setting.
    auto conn = db_->checkout_sync_state();
    ASSERT_TRUE(conn);
    // With the table gone, reading the setting fails with an error, which is a different case from
    // a setting that was never stored.
    ASSERT_TRUE((*conn)->execute("DROP TABLE settings"));
  }
  auto unreadable = std::make_shared<SharedOrchestrator>(db_, rc_, TrashRoot(dir_.path() / "t"));
  runtime::block_on(commands::restore_paused_state(db_, unreadable));
  EXPECT_TRUE(runtime::block_on(unreadable->try_read()->get().is_paused()));

  EXPECT_TRUE(runtime::block_on(commands::sync_get_active_pairs(shared)).empty());
  // The guard has to be kept in a variable: dropped at the end of the statement, it would release
  // p9 before the next line asks for it.
  auto guard = shared->try_read()->get().try_begin_sync("p9");
  EXPECT_EQ(runtime::block_on(commands::sync_get_active_pairs(shared)),
            (std::vector<std::string>{"p9"}));
}

TEST_F(OrchestratorTest, ActivityRowsAndSwallowedFailures) {
  orchestrator::record_activity(*db_, "info", "sync", "acc1", std::string_view("p1"), "Title",
                                std::string("Detail"), std::nullopt);
  auto rows = db_->query_activity_events({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& e = (*rows)[0];
  // The caller passes no id, so record_activity makes one for the row itself.
  EXPECT_TRUE(uuid::has_uuid_shape(e.id));
  EXPECT_EQ(e.level, "info");
  EXPECT_EQ(e.category, "sync");
  EXPECT_EQ(e.account_id, "acc1");
  EXPECT_EQ(e.sync_pair_id, "p1");
  EXPECT_EQ(e.title, "Title");
  EXPECT_EQ(e.detail, "Detail");
  EXPECT_FALSE(e.related_batch_id.has_value());

  // A store that cannot take the row: one error line, and the caller goes on.
  auto raw = db::Connection::open((dir_.path() / "data" / "logs.db").string());
  ASSERT_TRUE(raw);
  // The table is dropped through a second connection to the same file, behind the back of the open
  // pool, so the next insert fails inside SQLite.
  ASSERT_TRUE(raw->execute_batch("DROP TABLE activity_events"));
  // The capture starts after the drop, so the text it holds comes from the failed insert and not
  // from the preparation.
  sidecar::testing::LogCapture log;
  orchestrator::record_activity(*db_, "error", "sync", "acc1", std::nullopt, "Lost", std::nullopt,
                                std::nullopt);
  // record_activity reports nothing to its caller, so the log is the one place where the lost row
  // can be noticed.
  EXPECT_TRUE(log.contains("Failed to insert activity log: SQLite error:")) << log.text();
}

}  // namespace
}  // namespace quorvane::sync_engine
