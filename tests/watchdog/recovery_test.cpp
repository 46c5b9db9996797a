// Start-up recovery over a real store: every row pattern and preview age,
// the exact messages and records, and batches another process still owns.

#include "watchdog/recovery.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/rfc3339.h"
#include "sidecar/log_capture.h"
#include "support/journal_rows.h"
#include "watchdog_test_support.h"

namespace quorvane::watchdog::monitor {
namespace {

using namespace std::chrono_literals;
using quorvane::test::upload_row;
using sidecar::testing::LogCapture;

// The message shows how a batch was classed. A batch with only planned rows is a preview; one with
// any row in progress was hit by a crash; otherwise its leftover planned rows are orphans.
constexpr const char* kPreview = "Preview not executed \u2014 cancelled on startup";
constexpr const char* kCrash = "Interrupted by crash";
constexpr const char* kOrphan = "Orphaned on startup";

// One journal row before and after recovery. A message of nullopt means recovery must leave the
// row as it was, without an error or an execution time.
struct Row {
  std::string status;
  std::optional<std::string> message;  // expected afterwards
  std::string status_after;
};

// Recovery gets only a store and a data folder here. No sidecar is set in the config, so these
// tests run without an rclone process.
class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_store(dir_.path());
    ASSERT_TRUE(db_);
    testing::add_pairs(*db_, {"p1", "p2"});
    config_.db = db_;
    config_.data_dir = dir_.path();
  }

  test::TempDir dir_{"qv-recovery"};
  std::shared_ptr<db::DbPool> db_;
  MonitorConfig config_;
  // Read once per test and used both to date the rows and as recovery's current time. That makes
  // ages exact: a row dated one hour back is reported as 3600s however long the inserts take.
  const rfc3339::SysTime now_ = rfc3339::now();
};

// All batches go into the store together and one recovery pass handles them, so the table also
// shows that each batch is classed by its own rows. Age changes only the record written for a
// preview, never the outcome of its rows.
TEST_F(Recovery, RowPatternsAndAgesTable) {
  const auto ago = [&](std::chrono::seconds d) { return rfc3339::format(now_ - d); };
  struct Case {
    std::string name;
    std::string created_at;  // of every row of the batch
    std::vector<Row> rows;
    std::string record;  // one record the batch writes
  };
  // The two-hour mark still counts as recent: 7200 s gives the "recent unexecuted" record, 10800 s
  // the "orphaned" one. A time that cannot be parsed gets the largest signed 64-bit age and so
  // lands on the old side.
  const std::vector<Case> cases = {
      {"preview 1 h old",
       ago(1h),
       {{"planned", kPreview, "failed"}, {"planned", kPreview, "failed"}},
       "WARN  quorvane_lib::watchdog::monitor] Discarding recent unexecuted preview batch "
       "b-preview-1h (age 3600s)"},
      {"preview 3 h old",
       ago(3h),
       {{"planned", kPreview, "failed"}},
       "INFO  quorvane_lib::watchdog::monitor] Discarding orphaned preview batch b-preview-3h "
       "(age 10800s \u2014 never executed)"},
      {"preview exactly 2 h old",
       ago(7200s),
       {{"planned", kPreview, "failed"}},
       "Discarding recent unexecuted preview batch b-preview-2h (age 7200s)"},
      {"preview with an unparsable time",
       "yesterday",
       {{"planned", kPreview, "failed"}},
       "Discarding orphaned preview batch b-preview-bad (age 9223372036854775807s \u2014 never "
       "executed)"},
      {"completed, completed, planned",
       ago(1h),
       {{"completed", std::nullopt, "completed"},
        {"completed", std::nullopt, "completed"},
        {"planned", kOrphan, "failed"}},
       "WARN  quorvane_lib::watchdog::monitor] Found partially-complete batch: b-partial"},
      {"completed, in_progress, planned",
       ago(1h),
       {{"completed", std::nullopt, "completed"},
        {"in_progress", kCrash, "failed"},
        {"planned", kCrash, "failed"}},
       "WARN  quorvane_lib::watchdog::monitor] Found in-progress batch from crash: b-crash"},
      {"failed and planned, nothing in progress",
       ago(3h),
       {{"failed", std::nullopt, "failed"}, {"planned", kOrphan, "failed"}},
       "Found partially-complete batch: b-failed-planned"},
      {"rolled back and in progress",
       ago(3h),
       {{"rolled_back", std::nullopt, "rolled_back"}, {"in_progress", kCrash, "failed"}},
       "Found in-progress batch from crash: b-rolled"},
  };
  // Matched to the cases by index and repeated inside their expected records, so a new case needs
  // an id at the same position here.
  const std::vector<std::string> batch_ids = {"b-preview-1h",     "b-preview-3h", "b-preview-2h",
                                              "b-preview-bad",    "b-partial",    "b-crash",
                                              "b-failed-planned", "b-rolled"};
  // Guards the indexing below, which would otherwise read past the end of the shorter list.
  ASSERT_EQ(cases.size(), batch_ids.size());

  std::vector<db::SyncOperation> all;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::size_t r = 0; r < cases[i].rows.size(); ++r) {
      // Row ids are the batch id plus the row number, for example "b-crash-1". The checks further
      // down compare by position, so they expect the rows back in this order.
      all.push_back(upload_row(batch_ids[i] + "-" + std::to_string(r), batch_ids[i], "p1",
                               cases[i].rows[r].status, cases[i].created_at));
    }
  }
  // A finished batch is not touched and not counted.
  all.push_back(upload_row("done-0", "b-done", "p1", "completed", ago(1h)));
  ASSERT_TRUE(db_->insert_operations(all));

  LogCapture log("info");
  const auto summary = recover_incomplete_batches(config_, now_);
  // Eight table batches are counted; the completed b-done batch, inserted beside them, must not
  // make it nine.
  EXPECT_EQ(summary.batches_found, cases.size());
  EXPECT_EQ(summary.skipped_locked, 0u);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto rows = db_->get_batch_operations(batch_ids[i]);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), cases[i].rows.size());
    // A crash closes the planned rows along with the one in progress, so in b-crash rows 1 and 2
    // both fail with the crash message while row 0 stays completed.
    for (std::size_t r = 0; r < rows->size(); ++r) {
      EXPECT_EQ((*rows)[r].status, cases[i].rows[r].status_after) << "row " << r;
      EXPECT_EQ((*rows)[r].error_message, cases[i].rows[r].message) << "row " << r;
      // Closed rows are stamped; untouched ones keep no execution time.
      EXPECT_EQ((*rows)[r].executed_at.has_value(), cases[i].rows[r].message.has_value());
    }
    EXPECT_TRUE(log.contains(cases[i].record)) << log.text();
  }
  auto done = db_->get_batch_operations("b-done");
  EXPECT_EQ(done->front().status, "completed");
  EXPECT_TRUE(
      log.contains("INFO  quorvane_lib::watchdog::monitor] Recovered 8 incomplete "
                   "batch(es) on startup"));
  // With no row left planned or in progress, another start would find nothing to recover.
  EXPECT_TRUE(db_->get_incomplete_batch_ids()->empty());
}

TEST_F(Recovery, NothingToRecoverWritesNoRecord) {
  ASSERT_TRUE(db_->insert_operations({upload_row("o", "b", "p1", "completed", "2026-01-01")}));
  // Captures from the lowest level up, so even a trace record from the watchdog would fail the
  // test.
  LogCapture log("trace");
  EXPECT_EQ(recover_incomplete_batches(config_, now_).batches_found, 0u);
  EXPECT_EQ(log.text().find("watchdog"), std::string::npos) << log.text();
}

// The batch of p1 looks just like a crashed one, with completed, in_progress and planned rows.
// Only the lock held by the other process shows that it may still be running, so its rows must not
// be closed.
TEST_F(Recovery, ABatchWhosePairAnotherProcessHoldsIsLeftAlone) {
  const std::string when = rfc3339::format(now_ - 3h);
  ASSERT_TRUE(db_->insert_operations({
      upload_row("a0", "b-foreign", "p1", "completed", when),
      upload_row("a1", "b-foreign", "p1", "in_progress", when),
      upload_row("a2", "b-foreign", "p1", "planned", when),
      upload_row("c0", "b-mine", "p2", "in_progress", when),
  }));
  // The holder must have the lock before recovery starts and keep it until the checks are done, so
  // it lives to the end of the test.
  testing::ForeignLockHolder holder(dir_.path(), "p1");
  ASSERT_TRUE(holder.locked());

  LogCapture log("info");
  const auto summary = recover_incomplete_batches(config_, now_);
  // The skipped batch is still counted as found: two found, one of them skipped. The closing log
  // record uses the same total, so it says 2 although only b-mine was changed.
  EXPECT_EQ(summary.batches_found, 2u);
  EXPECT_EQ(summary.skipped_locked, 1u);

  auto foreign = db_->get_batch_operations("b-foreign");
  ASSERT_TRUE(foreign);
  EXPECT_EQ((*foreign)[1].status, "in_progress");
  EXPECT_EQ((*foreign)[2].status, "planned");
  EXPECT_FALSE((*foreign)[1].error_message.has_value());
  auto mine = db_->get_batch_operations("b-mine");
  EXPECT_EQ((*mine)[0].status, "failed");
  EXPECT_EQ((*mine)[0].error_message, kCrash);
  EXPECT_TRUE(log.contains("Leaving batch b-foreign alone: another process is running pair p1"));
  EXPECT_TRUE(log.contains("Recovered 2 incomplete batch(es) on startup"));
  // Recovery gave its own locks back.
  EXPECT_FALSE(*platform::pair_lock::is_held(dir_.path(), "p2"));
}

TEST_F(Recovery, AListingFailureIsLoggedAndEndsRecovery) {
  // Dropping the journal table makes the listing fail the way a damaged
  // store would.
  {
    // The inner block ends the use of this connection before recovery runs its own query.
    auto conn = db_->checkout_sync_state();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch("DROP TABLE sync_operations"));
  }
  LogCapture log("info");
  // The failure does not come back to the caller as an error. The count of 0 is the same as for a
  // store with nothing to do, so only the log record below tells the two apart.
  EXPECT_EQ(recover_incomplete_batches(config_, now_).batches_found, 0u);
  EXPECT_TRUE(
      log.contains("ERROR quorvane_lib::watchdog::monitor] Failed to check for incomplete "
                   "batches: SQLite error: no such table: sync_operations"))
      << log.text();
}

}  // namespace
}  // namespace quorvane::watchdog::monitor
