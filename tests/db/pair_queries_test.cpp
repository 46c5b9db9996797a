/*
 * Exercises storing, listing, updating and deleting sync pairs, mostly through a store on a live
 * database and, for the UPDATE text, through the statement builder alone. The store tests start
 * from rows the fixture has already put in: account a1 and pair p1, whose folders are /home/u/p1
 * and remote:/home/u/p1. A test that adds a pair therefore has to avoid that id and that folder
 * combination unless it wants a refusal. Calls return a result that can hold an error, and a
 * look-up by id adds an optional inside it for a row that is not there.
 */
#include <gtest/gtest.h>

#include "db/sql_builders.h"
#include "db_test_util.h"

namespace quorvane::db {
namespace {

using testing::make_account;
using testing::make_pair;
using testing::query_i64;

class PairTest : public testing::StoreTest {};

TEST_F(PairTest, InsertedPairReadsBackUnchanged) {
  auto p = make_pair("p2", "a1", "/home/u/p2", "2026-03-01T00:00:00.000Z");
  p.is_active = false;
  p.performance_profile = "eco";
  p.custom_tps_limit = 3;
  p.versioning_enabled = true;
  p.sync_mode = "one_way";
  ASSERT_TRUE(db_->insert_sync_pair(p));
  auto got = db_->get_sync_pair("p2");
  // Two layers are checked here: the query succeeded, and it found a row.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, p);
  // An unknown id is a successful look-up with no value, not an error.
  EXPECT_EQ(*db_->get_sync_pair("ghost"), std::nullopt);
}

TEST_F(PairTest, ListsAllOrOneAccountsPairsOldestFirst) {
  ASSERT_TRUE(db_->insert_account(make_account("a2", "remote2")));
  ASSERT_TRUE(db_->insert_sync_pair(make_pair("p0", "a2", "/0", "2025-01-01T00:00:00.000Z")));
  auto inactive = make_pair("p9", "a1", "/9", "2027-01-01T00:00:00.000Z");
  inactive.is_active = false;
  ASSERT_TRUE(db_->insert_sync_pair(inactive));

  auto ids = [](const std::vector<SyncPair>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.id);
    return out;
  };
  // p0 goes in after p1 but is dated 2025, so it is the creation time and not the insertion order
  // that puts it first. The inactive p9 is listed as well.
  EXPECT_EQ(ids(*db_->list_sync_pairs()), (std::vector<std::string>{"p0", "p1", "p9"}));
  EXPECT_EQ(ids(*db_->list_sync_pairs(std::string_view("a1"))),
            (std::vector<std::string>{"p1", "p9"}));
  EXPECT_TRUE(db_->list_sync_pairs(std::string_view("ghost"))->empty());
}

TEST_F(PairTest, InsertRefusals) {
  struct Case {
    const char* name;
    SyncPair pair;
    const char* text;
  };
  // Each row breaks one constraint and is otherwise valid. The first has a new id but p1's
  // folders, since make_pair derives the remote path from the local one; the last reuses the id p1
  // with the unused folder /y, so only the id can collide.
  const Case cases[] = {
      {"same folders, other account", make_pair("p2", "a1", "/home/u/p1"),
       "SQLite error: UNIQUE constraint failed: sync_pairs.local_path, sync_pairs.remote_path"},
      {"unknown account", make_pair("p3", "ghost", "/x"),
       "SQLite error: FOREIGN KEY constraint failed"},
      {"same id", make_pair("p1", "a1", "/y"),
       "SQLite error: UNIQUE constraint failed: sync_pairs.id"},
  };
  ASSERT_TRUE(db_->insert_account(make_account("a2", "remote2")));
  for (const auto& c : cases) {
    auto r = db_->insert_sync_pair(c.pair);
    ASSERT_FALSE(r) << c.name;
    // The full text is compared, so the constraint and columns SQLite names must reach the caller
    // unchanged.
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
}

TEST(SyncPairUpdateSql, AssignmentsFollowThePresentFields) {
  SyncPairUpdate only_active;
  only_active.is_active = true;
  // updated_at is assigned even when one field is present, so the SET list is never empty. The
  // values follow the order of the question marks: the time, the assigned fields, then the id for
  // the WHERE clause. A bool is bound as the integer 1 or 0.
  auto q = build_sync_pair_update("p1", only_active, "NOW");
  EXPECT_EQ(q.sql, "UPDATE sync_pairs SET updated_at = ?, is_active = ? WHERE id = ?");
  EXPECT_EQ(q.values,
            (std::vector<BindValue>{std::string("NOW"), std::int64_t{1}, std::string("p1")}));

  SyncPairUpdate clear;
  // The field holds an optional inside an optional. Assigning an empty inner one makes the field
  // present with no value, which means "set to NULL"; leaving the field alone would keep the
  // column out of the statement.
  clear.custom_transfers = std::optional<std::int64_t>();
  q = build_sync_pair_update("p1", clear, "NOW");
  EXPECT_EQ(q.sql, "UPDATE sync_pairs SET updated_at = ?, custom_transfers = ? WHERE id = ?");
  // Index 0 is the time, so index 1 is the cleared column.
  EXPECT_EQ(q.values[1], BindValue(nullptr));

  SyncPairUpdate all;
  all.local_path = "l";
  all.remote_path = "r";
  all.sync_mode = "m";
  all.deletion_policy = "d";
  all.change_detection = "c";
  all.is_active = false;
  all.max_deletion_guard = 1;
  all.conflict_resolution = "cr";
  all.sync_interval_seconds = 2;
  all.performance_profile = std::optional<std::string>("pp");
  all.custom_transfers = std::optional<std::int64_t>(3);
  all.custom_checkers = std::optional<std::int64_t>(4);
  all.custom_tps_limit = std::optional<std::int64_t>(5);
  all.custom_bw_limit = std::optional<std::string>("bw");
  all.custom_buffer_size = std::optional<std::string>("bs");
  all.versioning_enabled = true;
  all.versioning_max_versions = 6;
  // With all the fields present, the assignments follow the builder's own fixed order, and the
  // values have to be bound in that same order.
  q = build_sync_pair_update("p1", all, "NOW");
  EXPECT_EQ(q.sql,
            "UPDATE sync_pairs SET updated_at = ?, local_path = ?, remote_path = ?, "
            "sync_mode = ?, deletion_policy = ?, change_detection = ?, is_active = ?, "
            "max_deletion_guard = ?, conflict_resolution = ?, sync_interval_seconds = ?, "
            "performance_profile = ?, custom_transfers = ?, custom_checkers = ?, "
            "custom_tps_limit = ?, custom_bw_limit = ?, custom_buffer_size = ?, "
            "versioning_enabled = ?, versioning_max_versions = ? WHERE id = ?");
  // One time, 17 fields and the id make 19 values.
  EXPECT_EQ(q.values.size(), 19u);
  EXPECT_EQ(q.values.back(), BindValue(std::string("p1")));
}

TEST_F(PairTest, UpdateClearsSetsAndKeepsColumns) {
  SyncPairUpdate set;
  set.custom_transfers = std::optional<std::int64_t>(8);
  set.performance_profile = std::optional<std::string>("fast");
  ASSERT_TRUE(db_->update_sync_pair("p1", set));
  // The outer star unwraps the result and the inner one the optional row; p1 is known to exist, so
  // neither is tested first.
  auto p = **db_->get_sync_pair("p1");
  EXPECT_EQ(p.custom_transfers, 8);
  EXPECT_EQ(p.performance_profile, "fast");
  // The update stamps its own time, and the last six characters show that it is written with a
  // numeric UTC offset.
  EXPECT_NE(p.updated_at, p.created_at);
  EXPECT_EQ(p.updated_at.substr(p.updated_at.size() - 6), "+00:00");

  // The front end's "back to the global profile": only performanceProfile, null.
  SyncPairUpdate clear;
  clear.performance_profile = std::optional<std::string>();
  ASSERT_TRUE(db_->update_sync_pair("p1", clear));
  p = **db_->get_sync_pair("p1");
  EXPECT_EQ(p.performance_profile, std::nullopt);
  EXPECT_EQ(p.custom_transfers, 8);  // absent: unchanged

  // With no field present the statement still matches the row and succeeds, unlike the same empty
  // update on an unknown id.
  ASSERT_TRUE(db_->update_sync_pair("p1", SyncPairUpdate{}));  // only updated_at
}

TEST_F(PairTest, UpdateRefusals) {
  auto missing = db_->update_sync_pair("ghost", SyncPairUpdate{});
  ASSERT_FALSE(missing);
  // An UPDATE that matches no row is not an error to SQLite, so the store has to report the
  // missing pair itself.
  EXPECT_EQ(missing.error().to_string(), "Not found: SyncPair ghost");

  ASSERT_TRUE(db_->insert_sync_pair(make_pair("p2", "a1", "/other")));
  SyncPairUpdate clash;
  // Both paths are needed for the clash, because the unique constraint covers the two columns
  // together.
  clash.local_path = "/home/u/p1";
  clash.remote_path = "remote:/home/u/p1";
  auto r = db_->update_sync_pair("p2", clash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbErrorKind::Sqlite);
  // The refused statement changed nothing: p2 keeps its own folder.
  EXPECT_EQ((**db_->get_sync_pair("p2")).local_path, "/other");
}

TEST_F(PairTest, DeleteRemovesEveryDependentRowInOneTransaction) {
  // One row goes into each of the three dependent tables, so with p1 itself each count below
  // starts at 1.
  SyncOperation op{"op1", "b1", "p1", "create", "to_remote", "a", "a"};
  op.created_at = "t";
  ASSERT_TRUE(db_->insert_operations({op}));
  Conflict c{"c1", "p1", "a"};
  c.detected_at = "t";
  ASSERT_TRUE(db_->reconcile_conflicts("p1", std::nullopt, {c}));
  ASSERT_TRUE(db_->upsert_file_metadata({FileMetadata{"m1", "p1", "a"}}));

  // A trigger makes the last DELETE fail: the earlier ones must come back.
  auto conn = raw();
  ASSERT_TRUE(
      conn.execute_batch("CREATE TRIGGER keep_pair BEFORE DELETE ON sync_pairs "
                         "BEGIN SELECT RAISE(ABORT, 'pair is pinned'); END;"));
  // The trigger is stored in the database file, so it also fires for the store's own connections
  // although another connection created it.
  auto failed = db_->delete_sync_pair("p1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "SQLite error: pair is pinned");
  // The counts are taken over the raw connection, which sees only what was committed. A 0 here
  // would mean a dependent row was deleted for good while its pair stayed.
  for (const char* table : {"sync_pairs", "file_metadata", "sync_operations", "conflicts"}) {
    EXPECT_EQ(query_i64(conn, std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }

  // With the trigger gone the same call must succeed, so the failed attempt left no open
  // transaction in its way.
  ASSERT_TRUE(conn.execute_batch("DROP TRIGGER keep_pair"));
  ASSERT_TRUE(db_->delete_sync_pair("p1"));
  for (const char* table : {"sync_pairs", "file_metadata", "sync_operations", "conflicts"}) {
    EXPECT_EQ(query_i64(conn, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_TRUE(db_->delete_sync_pair("p1"));  // already gone: still a success
}

}  // namespace
}  // namespace quorvane::db
