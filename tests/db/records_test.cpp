/*
 * Checks both directions of the record types: writing them as JSON text, and building them from
 * database rows. The JSON tests compare whole strings, so key names, key order, nulls and escaping
 * are all fixed by them. The row tests write odd values through a raw connection, past the store's
 * own insert calls, and then read them back through the store. A value of the wrong storage type
 * either drops its row or, for two versioning columns, falls back to a default.
 */
#include "db/records.h"

#include <gtest/gtest.h>

#include "db_test_util.h"

namespace quorvane::db {
namespace {

using testing::make_account;
using testing::make_pair;

TEST(RecordJson, AccountWritesEveryKeyInOrderWithNulls) {
  auto a = make_account("a1", "gdrive");
  // Text already in the string must survive, because to_json appends and does not clear.
  std::string out = "prefix:";
  a.to_json(out);
  EXPECT_EQ(out,
            "prefix:{\"id\":\"a1\",\"name\":\"Account a1\",\"provider\":\"drive\","
            "\"rcloneRemoteName\":\"gdrive\",\"status\":\"idle\",\"lastSyncAt\":null,"
            "\"createdAt\":\"2026-01-01T00:00:00+00:00\"}");
}

TEST(RecordJson, SyncPairWritesAllTwentyOneKeys) {
  // The quotes have to be escaped in both paths, as make_pair builds the remote path from the
  // local one.
  auto p = make_pair("p1", "a1", "/home/u/Docs \"x\"");
  p.is_active = true;
  p.custom_checkers = 8;
  p.custom_bw_limit = "10M";
  // A negative guard is written as it is, not as null.
  p.max_deletion_guard = -1;
  std::string out;
  p.to_json(out);
  EXPECT_EQ(out,
            "{\"id\":\"p1\",\"accountId\":\"a1\",\"localPath\":\"/home/u/Docs \\\"x\\\"\","
            "\"remotePath\":\"remote:/home/u/Docs \\\"x\\\"\",\"syncMode\":\"bidirectional\","
            "\"deletionPolicy\":\"archive\",\"changeDetection\":\"safe\",\"isActive\":true,"
            "\"maxDeletionGuard\":-1,\"conflictResolution\":\"newest\","
            "\"syncIntervalSeconds\":0,\"performanceProfile\":null,\"customTransfers\":null,"
            "\"customCheckers\":8,\"customTpsLimit\":null,\"customBwLimit\":\"10M\","
            "\"customBufferSize\":null,\"versioningEnabled\":false,"
            "\"versioningMaxVersions\":5,\"createdAt\":\"2026-01-01T00:00:00.000Z\","
            "\"updatedAt\":\"2026-01-01T00:00:00.000Z\"}");
}

TEST(RecordJson, ActivityEventAndLists) {
  ActivityEvent e{"e1",          "2026-01-01T00:00:00+00:00",
                  "info",        "sync",
                  std::nullopt,  std::nullopt,
                  "Line\nbreak", std::nullopt,
                  std::nullopt};
  std::string out;
  // The list form puts a comma between elements and none after the last, and an empty list still
  // gives a pair of brackets.
  to_json(std::vector<ActivityEvent>{e, e}, out);
  const std::string one =
      "{\"id\":\"e1\",\"timestamp\":\"2026-01-01T00:00:00+00:00\",\"level\":\"info\","
      "\"category\":\"sync\",\"accountId\":null,\"syncPairId\":null,\"title\":\"Line\\nbreak\","
      "\"detail\":null,\"relatedBatchId\":null}";
  EXPECT_EQ(out, "[" + one + "," + one + "]");
  std::string empty;
  to_json(std::vector<Account>{}, empty);
  EXPECT_EQ(empty, "[]");
}

// Row reading through the store, on rows written behind its back.
class RowReaderTest : public testing::StoreTest {};

// Four rows, each with its own oddity. An is_active of 2 counts as true. Text in
// versioning_enabled or versioning_max_versions falls back to false and 5. A REAL
// max_deletion_guard or a TEXT is_active makes the whole row unreadable.
TEST_F(RowReaderTest, SyncPairRowsFollowTheStrictRulesWithTwoFallbacks) {
  auto conn = raw();
  // 50.5 has no exact integer form and 'yes' is no number, so the column affinity cannot convert
  // them and SQLite stores them as given.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO accounts (id, name, provider, rclone_remote_name, created_at) VALUES "
      "('a2', 'A2', 's3', 'r2', '2026-01-02');"
      "INSERT INTO sync_pairs (id, account_id, local_path, remote_path, is_active, "
      "versioning_enabled, versioning_max_versions, created_at, updated_at) VALUES "
      "('active2', 'a2', '/a', 'r2:/a', 2, 1, 7, '2026-02-01', '2026-02-01'),"
      "('bad-versions', 'a2', '/b', 'r2:/b', 1, 'yes', 'abc', '2026-02-02', '2026-02-02'),"
      "('real-guard', 'a2', '/c', 'r2:/c', 1, 0, 5, '2026-02-03', '2026-02-03'),"
      "('text-active', 'a2', '/d', 'r2:/d', 'yes', 0, 5, '2026-02-04', '2026-02-04');"
      "UPDATE sync_pairs SET max_deletion_guard = 50.5 WHERE id = 'real-guard';"));
  // INTEGER affinity would have turned 50.0 or '1' into integers; these stay as they are.
  EXPECT_EQ(testing::query_texts(conn,
                                 "SELECT typeof(max_deletion_guard) || typeof(is_active) "
                                 "FROM sync_pairs WHERE id IN ('real-guard', 'text-active') "
                                 "ORDER BY id"),
            (std::vector<std::string>{"realinteger", "integertext"}));

  auto list = db_->list_sync_pairs(std::string_view("a2"));
  ASSERT_TRUE(list);
  // The list call still succeeds: unreadable rows are left out and do not fail the query for the
  // others.
  ASSERT_EQ(list->size(), 2u);  // the REAL guard and the TEXT flag drop their rows
  EXPECT_EQ((*list)[0].id, "active2");
  EXPECT_TRUE((*list)[0].is_active);
  EXPECT_TRUE((*list)[0].versioning_enabled);
  EXPECT_EQ((*list)[0].versioning_max_versions, 7);
  std::string json;
  (*list)[0].to_json(json);
  // The stored 2 has become a plain bool by now, so the JSON says true and not 2.
  EXPECT_NE(json.find("\"isActive\":true"), std::string::npos);
  EXPECT_EQ((*list)[1].id, "bad-versions");
  // 'yes' does not count as true here, since only the storage type is looked at and text gives the
  // fallback.
  EXPECT_FALSE((*list)[1].versioning_enabled);
  // The stored text is 'abc', so this 5 is the fallback. The 7 read from the first row shows that
  // a proper integer is taken from the column.
  EXPECT_EQ((*list)[1].versioning_max_versions, 5);

  // Looking up an unreadable row by id gives the same answer as an id that does not exist: success
  // without a value.
  auto unreadable = db_->get_sync_pair("real-guard");
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(unreadable->has_value());
}

TEST_F(RowReaderTest, UnreadableAccountIsLeftOutOfTheList) {
  auto conn = raw();
  // A name that is not text stands in for a row damaged outside the program.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO accounts (id, name, provider, rclone_remote_name, created_at) VALUES "
      "('blob', x'00', 's3', 'r2', '2026-01-02'),"
      "('z', 'Zed', 's3', 'r3', '2026-01-03');"));
  // The damaged row is dated between a1 and z, so finding z shows that reading goes on after a row
  // is skipped.
  auto list = db_->list_accounts();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "a1");
  EXPECT_EQ((*list)[1].id, "z");
  // The single look-up follows the same rule as the list and reports no error.
  auto blob = db_->get_account("blob");
  ASSERT_TRUE(blob);
  EXPECT_FALSE(blob->has_value());
}

}  // namespace
}  // namespace quorvane::db
