/*
 * Runs the journal of sync operations against a fresh store for each test. Rows go in through
 * insert_operations(), change through the status, trash path and completion calls, and are read
 * back by batch. The tests pin three rules: a multi-row write applies completely or not at all,
 * rows come back by creation time and then insertion order, and an unknown id is an error instead
 * of a silent no-op.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "db_test_util.h"
#include "support/journal_rows.h"

namespace quorvane::db {
namespace {

using testing::query_i64;

// Uses pair "p1", which the fixture's SetUp() inserts, so the foreign key holds unless a test
// changes sync_pair_id. Rows built with the defaults share one timestamp.
SyncOperation op(std::string id, std::string batch, std::string status = "planned",
                 std::string created_at = "2026-01-01T00:00:00+00:00") {
  return quorvane::test::upload_row(std::move(id), std::move(batch), "p1", std::move(status),
                                    std::move(created_at));
}

// Keeps the order of the rows, so comparing the result checks order as well as content.
std::vector<std::string> ids(const std::vector<SyncOperation>& ops) {
  std::vector<std::string> out;
  for (const auto& o : ops) out.push_back(o.id);
  return out;
}

// Adds nothing to StoreTest; it gives these tests their own suite name on a store that already
// holds account "a1" and pair "p1".
class JournalTest : public testing::StoreTest {};

TEST_F(JournalTest, InsertIsAllOrNothing) {
  // An empty plan is a success, not an error.
  EXPECT_TRUE(db_->insert_operations({}));
  // The first two rows are valid and only the third repeats an id, so an empty batch afterwards
  // proves that the earlier inserts were undone.
  auto r = db_->insert_operations({op("o1", "b1"), op("o2", "b1"), op("o1", "b1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "SQLite error: UNIQUE constraint failed: sync_operations.id");
  EXPECT_TRUE(db_->get_batch_operations("b1")->empty());

  auto stray = op("o9", "b9");
  // No such pair exists. The valid row "o8" goes first, so it must be rolled back along with this
  // one.
  stray.sync_pair_id = "ghost";
  r = db_->insert_operations({op("o8", "b9"), stray});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "SQLite error: FOREIGN KEY constraint failed");
  EXPECT_TRUE(db_->get_batch_operations("b9")->empty());
}

TEST_F(JournalTest, RowsReadBackInPlanOrderEvenWithOneTimestamp) {
  // Ids that sort against the plan order, all stamped with the same time.
  std::vector<SyncOperation> plan;
  // Ids run down from z100 to z041, so sorting by id would give the reverse of the plan.
  for (int i = 0; i < 60; ++i) plan.push_back(op(fmt::format("z{:03}", 100 - i), "b1"));
  // Inserted last but stamped one second earlier, so it must be read first: creation time outranks
  // insertion order.
  plan.push_back(op("early", "b1", "planned", "2025-12-31T23:59:59+00:00"));
  ASSERT_TRUE(db_->insert_operations(plan));
  // Other rows in between, to mix rowids of other batches.
  ASSERT_TRUE(db_->insert_operations({op("other", "b2")}));

  auto got = db_->get_batch_operations("b1");
  ASSERT_TRUE(got);
  std::vector<std::string> expected = {"early"};
  for (int i = 0; i < 60; ++i) expected.push_back(fmt::format("z{:03}", 100 - i));
  EXPECT_EQ(ids(*got), expected);
  // Index 0 is "early", so the plan's first row is at index 1. The whole row is compared here, not
  // just its id.
  EXPECT_EQ((*got)[1], plan[0]);
  EXPECT_TRUE(db_->get_batch_operations("unknown")->empty());
}

// A running batch reads only the ids it may still run and, once done, the
// paths it failed: the pair's own rows of that status, in plan order.
TEST_F(JournalTest, PlannedIdsAndPathsByStatusComeInPlanOrder) {
  ASSERT_TRUE(db_->insert_sync_pair(testing::make_pair("p2", "a1", "/other")));
  auto foreign = op("foreign", "b1");
  foreign.sync_pair_id = "p2";
  auto failed = op("f1", "b1", "failed");
  failed.target_path = "held.txt";
  // Each row that must be left out differs in one respect: "done" and "f1" by status, "foreign" by
  // pair, "b2-row" by batch. Of the two that remain, "a1" is inserted later but has the earlier
  // time, so it precedes "z2".
  ASSERT_TRUE(db_->insert_operations({op("z2", "b1"), op("done", "b1", "completed"), failed,
                                      op("a1", "b1", "planned", "2025-12-31T23:59:59+00:00"),
                                      foreign, op("b2-row", "b2")}));
  EXPECT_EQ(*db_->get_planned_operation_ids("b1", "p1"), (std::vector<std::string>{"a1", "z2"}));
  EXPECT_EQ(*db_->get_planned_operation_ids("b1", "p2"), (std::vector<std::string>{"foreign"}));
  EXPECT_EQ(*db_->get_batch_target_paths("b1", "failed"), (std::vector<std::string>{"held.txt"}));
  EXPECT_TRUE(db_->get_planned_operation_ids("unknown", "p1")->empty());
}

TEST_F(JournalTest, StatusUpdatesRewriteMessageAndTime) {
  ASSERT_TRUE(db_->insert_operations({op("o1", "b1")}));
  ASSERT_TRUE(db_->update_operation_status("o1", "failed", std::string("disk full")));
  auto o = (*db_->get_batch_operations("b1"))[0];
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.error_message, "disk full");
  ASSERT_TRUE(o.executed_at);
  // Copied now because o is overwritten by the later read.
  const std::string first_time = *o.executed_at;

  // Passing no message must clear the earlier "disk full", not keep it.
  ASSERT_TRUE(db_->update_operation_status("o1", "in_progress", std::nullopt));
  ASSERT_TRUE(db_->update_operation_status("o1", "completed", std::nullopt));
  o = (*db_->get_batch_operations("b1"))[0];
  EXPECT_EQ(o.status, "completed");
  EXPECT_EQ(o.error_message, std::nullopt);
  ASSERT_TRUE(o.executed_at);
  // Not strictly greater, since both updates may get the same timestamp. The comparison is on
  // text, which follows time for stamps of one fixed format.
  EXPECT_GE(*o.executed_at, first_time);

  ASSERT_TRUE(db_->set_operation_trash_path("o1", "/trash/2026-01-01/a.txt"));
  EXPECT_EQ((*db_->get_batch_operations("b1"))[0].trash_path, "/trash/2026-01-01/a.txt");
}

TEST_F(JournalTest, ManyRowsAreMarkedCompletedAllOrNothing) {
  ASSERT_TRUE(db_->insert_operations({op("o1", "b1"), op("o2", "b1"), op("o3", "b1")}));
  // Gives "o1" an old error message, so the loop below also proves that completion clears it.
  ASSERT_TRUE(db_->update_operation_status("o1", "failed", std::string("timed out")));
  ASSERT_TRUE(db_->mark_operations_completed({"o1", "o2"}));
  auto rows = *db_->get_batch_operations("b1");
  // Indexes 0 and 1 are "o1" and "o2", because rows with one timestamp keep their insertion order.
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(rows[i].status, "completed") << rows[i].id;
    EXPECT_EQ(rows[i].error_message, std::nullopt) << rows[i].id;
    EXPECT_TRUE(rows[i].executed_at) << rows[i].id;
  }
  // An unknown id undoes the rows marked before it.
  auto r = db_->mark_operations_completed({"o3", "ghost"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Not found: SyncOperation ghost");
  // Index 2 is "o3", which came before the unknown id in the call and must be back at its old
  // status.
  EXPECT_EQ((*db_->get_batch_operations("b1"))[2].status, "planned");
}

TEST_F(JournalTest, UnknownIdsAreNotFound) {
  auto a = db_->update_operation_status("ghost", "completed", std::nullopt);
  auto b = db_->set_operation_trash_path("ghost", "/t");
  // The loop goes over pointers, so both results are checked in place without being copied.
  for (const auto* r : {&a, &b}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), "Not found: SyncOperation ghost");
  }
}

TEST_F(JournalTest, IncompleteBatchesAreThoseWithAnUnfinishedRow) {
  ASSERT_TRUE(db_->insert_operations({
      op("a1", "half-done", "completed", "2026-01-03T00:00:00+00:00"),
      op("a2", "half-done", "planned", "2026-01-03T00:00:00+00:00"),
      op("b1", "running", "in_progress", "2026-01-02T00:00:00+00:00"),
      op("b2", "running", "planned", "2026-01-02T00:00:00+00:00"),
      op("b3", "running", "planned", "2026-01-02T00:00:00+00:00"),
      op("c1", "done", "completed", "2026-01-01T00:00:00+00:00"),
      op("c2", "done", "failed", "2026-01-01T00:00:00+00:00"),
      op("c3", "done", "rolled_back", "2026-01-01T00:00:00+00:00"),
      op("d1", "odd-word", "paused", "2026-01-04T00:00:00+00:00"),
  }));
  auto got = db_->get_incomplete_batch_ids();
  ASSERT_TRUE(got);
  // Oldest batch first: 2, 3, then 4 January. "running" has three unfinished rows but is listed
  // once. "done" is left out although it mixes completed, failed and rolled_back, while the
  // unfamiliar status "paused" counts as unfinished.
  EXPECT_EQ(*got, (std::vector<std::string>{"running", "half-done", "odd-word"}));
}

}  // namespace
}  // namespace quorvane::db
