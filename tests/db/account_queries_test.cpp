/*
 * Exercises the store's account calls on a fixture that already holds account a1 and its pair p1.
 * Reads, updates and deletes go through db_, while the deletion tests count rows over a separate
 * raw connection. Deletion has a fixed order: foreign keys hold an account in place while its
 * pairs have operations and conflicts, so delete_account_history must run before delete_account.
 */
#include <gtest/gtest.h>

#include <regex>

#include "db_test_util.h"

namespace quorvane::db {
namespace {

using testing::make_account;
using testing::make_pair;
using testing::query_i64;

class AccountTest : public testing::StoreTest {
 protected:
  // Gives pair p1 an operation and a conflict, which block deleting it.
  void add_history() {
    SyncOperation op{"op1", "b1", "p1", "create", "to_remote", "a.txt", "a.txt"};
    op.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(db_->insert_operations({op}));
    Conflict c{"c1", "p1", "a.txt"};
    c.detected_at = "2026-01-01T00:00:00+00:00";
    // Without a folder this call covers the whole pair and would delete unresolved conflicts of p1
    // that are not in its list.
    ASSERT_TRUE(db_->reconcile_conflicts("p1", std::nullopt, {c}));
    // Gives the cascade check a metadata row, so that an empty file_metadata table at the end
    // means something.
    FileMetadata m{"m1", "p1", "a.txt"};
    ASSERT_TRUE(db_->upsert_file_metadata({m}));
  }
};

TEST_F(AccountTest, ReadsAndListsOldestFirst) {
  ASSERT_TRUE(db_->insert_account(make_account("a0", "remote0", "2025-06-01T00:00:00+00:00")));
  ASSERT_TRUE(db_->insert_account(make_account("a9", "remote9", "2027-01-01T00:00:00+00:00")));
  auto list = db_->list_accounts();
  ASSERT_TRUE(list);
  // The fixture's a1 is the third row beside the two inserted here.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "a0");
  EXPECT_EQ((*list)[1].id, "a1");
  EXPECT_EQ((*list)[2].id, "a9");
  auto one = db_->get_account("a1");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, make_account("a1", "remote1"));
  // An unknown id is a successful read with an empty optional, not an error as in the updates
  // below.
  EXPECT_EQ(*db_->get_account("nobody"), std::nullopt);
}

TEST_F(AccountTest, DuplicateRemoteNameFailsAndKeepsTheFirst) {
  auto r = db_->insert_account(make_account("a2", "remote1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "SQLite error: UNIQUE constraint failed: accounts.rclone_remote_name");
  EXPECT_EQ(db_->list_accounts()->size(), 1u);
}

TEST_F(AccountTest, UpdatesOfAnUnknownIdAreNotFound) {
  const std::vector<DbResult<void>> results = {db_->rename_account("ghost", "x"),
                                               db_->update_account_status("ghost", "paused"),
                                               db_->update_account_last_sync("ghost")};
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbErrorKind::NotFound);
    EXPECT_EQ(r.error().to_string(), "Not found: Account ghost");
  }
}

TEST_F(AccountTest, UpdatesChangeTheirColumn) {
  ASSERT_TRUE(db_->rename_account("a1", "Work"));
  ASSERT_TRUE(db_->update_account_status("a1", "paused"));
  ASSERT_TRUE(db_->update_account_last_sync("a1"));
  auto a = **db_->get_account("a1");
  EXPECT_EQ(a.name, "Work");
  EXPECT_EQ(a.status, "paused");
  ASSERT_TRUE(a.last_sync_at);
  // The fraction may be missing or have three, six or nine digits, so "12:30:05.123+00:00" fits
  // and "12:30:05.12+00:00" does not. The offset must be spelled +00:00, a trailing Z fails.
  static const std::regex kStamp(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(*a.last_sync_at, kStamp)) << *a.last_sync_at;
}

TEST_F(AccountTest, DeleteIsBlockedByHistoryAndThenCascades) {
  add_history();
  auto blocked = db_->delete_account("a1");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "SQLite error: FOREIGN KEY constraint failed");
  EXPECT_TRUE(*db_->get_account("a1"));  // nothing was deleted

  ASSERT_TRUE(db_->delete_account_history("a1"));
  ASSERT_TRUE(db_->delete_account("a1"));
  auto conn = raw();
  for (const char* table :
       {"accounts", "sync_pairs", "file_metadata", "sync_operations", "conflicts"}) {
    EXPECT_EQ(query_i64(conn, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Deleting an unknown account succeeds, whereas renaming one gives NotFound.
  EXPECT_TRUE(db_->delete_account("never-existed"));
}

TEST_F(AccountTest, HistoryRemovalTouchesOnlyThatAccount) {
  add_history();
  ASSERT_TRUE(db_->insert_account(make_account("a2", "remote2")));
  ASSERT_TRUE(db_->insert_sync_pair(make_pair("p2", "a2", "/home/u/p2")));
  SyncOperation op{"op2", "b2", "p2", "create", "to_remote", "b.txt", "b.txt"};
  op.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(db_->insert_operations({op}));
  ASSERT_TRUE(db_->delete_account_history("a1"));
  auto conn = raw();
  // What remains is op2 of account a2; the one stored conflict belonged to a1.
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM sync_operations"), 1);
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM conflicts"), 0);
}

}  // namespace
}  // namespace quorvane::db
