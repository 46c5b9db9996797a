/*
 * Tests the stored baseline of file metadata, in which a row is identified by its pair and
 * relative path. Lists are written, read and deleted in bulk: long path lists are split into
 * several statements, yet a failing write or deletion must leave the table as it was. The tests
 * seed p1 with generated paths, call the store, then check the rows left, and for the splitting
 * also the recorded statements and their parameter counts.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <set>

#include "db_test_util.h"

namespace quorvane::db {
namespace {

using testing::query_i64;

// Leaves sizes, hashes and times unset, which are stored as NULL. Tests that need another pair
// overwrite sync_pair_id afterwards.
FileMetadata row(std::string id, std::string path) {
  FileMetadata m;
  m.id = std::move(id);
  m.sync_pair_id = "p1";
  m.relative_path = std::move(path);
  return m;
}

// Numbers are padded to five digits, so byte order equals numeric order: f00000, f00001 and so on.
std::vector<std::string> paths(std::size_t n, std::string_view prefix = "f") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("{}{:05}", prefix, i));
  return out;
}

class BaselineTest : public testing::StoreTest {
 protected:
  // Each id is "id-" plus the path, which lets a test tell from a returned row whether id and path
  // belong together.
  void seed(const std::vector<std::string>& ps) {
    std::vector<FileMetadata> rows;
    for (const auto& p : ps) rows.push_back(row("id-" + p, p));
    ASSERT_TRUE(db_->upsert_file_metadata(rows));
  }
  std::int64_t count() {
    auto conn = raw();
    return query_i64(conn, "SELECT COUNT(*) FROM file_metadata");
  }
};

TEST_F(BaselineTest, UpsertKeepsTheStoredIdAndReplacesTheValues) {
  auto first = row("m1", "docs/a.txt");
  first.local_hash = "h1";
  first.remote_hash = "r1";
  first.local_size = 10;
  first.synced_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(db_->upsert_file_metadata({first}));

  // Same pair and path under a new id: the stored row is updated and keeps m1, and the ids m2 and
  // m3 are dropped.
  auto again = row("m2", "docs/a.txt");
  again.local_size = 20;
  auto twice = again;
  twice.id = "m3";
  twice.local_size = 30;  // the later record of one list wins
  ASSERT_TRUE(db_->upsert_file_metadata({again, twice}));

  auto rows = db_->get_file_metadata("p1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const FileMetadata& m = (*rows)[0];
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.local_size, 30);
  EXPECT_EQ(m.local_hash, std::nullopt);  // absent in the record: NULL now
  EXPECT_EQ(m.synced_at, std::nullopt);
}

TEST_F(BaselineTest, FailedUpsertLeavesNothingOfItsList) {
  seed({"keep"});
  struct Case {
    const char* name;
    FileMetadata bad;
    const char* text;
  };
  auto foreign = row("x1", "b");
  foreign.sync_pair_id = "ghost";
  // In the second case the path is new but the id belongs to the row of "keep". A clash on the id
  // is an error, unlike a clash on pair and path, which is an update.
  const Case cases[] = {
      {"unknown pair", foreign, "SQLite error: FOREIGN KEY constraint failed"},
      {"id of another row", row("id-keep", "other"),
       "SQLite error: UNIQUE constraint failed: file_metadata.id"},
  };
  for (const auto& c : cases) {
    // The bad record stands between two good ones, so a count of 1 shows that new1, written before
    // it, was undone as well.
    auto r = db_->upsert_file_metadata({row("new1", "n1"), c.bad, row("new2", "n2")});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    EXPECT_EQ(count(), 1) << c.name;
  }
}

TEST_F(BaselineTest, ListIsInByteOrderOfThePath) {
  seed({"a/b", "A/b", "B", "_x"});
  auto rows = db_->get_file_metadata("p1");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.relative_path);
  // Capitals come first, then the underscore, then small letters. An order that ignored case would
  // put a/b next to A/b.
  EXPECT_EQ(got, (std::vector<std::string>{"A/b", "B", "_x", "a/b"}));
  EXPECT_TRUE(db_->get_file_metadata("ghost")->empty());
}

// The rows a batch writes over are read by path, in chunks like the
// deletion's, never another pair's row of the same path.
TEST_F(BaselineTest, RowsAtPathsAreThisPairsExactPathsAcrossChunks) {
  ASSERT_TRUE(db_->insert_sync_pair(testing::make_pair("p2", "a1", "/other")));
  const auto ps = paths(1500);
  seed(ps);
  auto other = row("o1", "g00001");
  other.sync_pair_id = "p2";
  ASSERT_TRUE(db_->upsert_file_metadata({other}));
  // Of these four only f00000 may be found: "missing" does not exist, F00001 differs in case and
  // g00001 belongs to p2.
  std::vector<std::string> wanted{"missing", "f00000", "F00001", "g00001"};
  for (std::size_t i = 997; i < 1500; i += 100) wanted.push_back(ps[i]);
  auto rows = db_->get_file_metadata_at("p1", wanted);
  ASSERT_TRUE(rows);
  std::set<std::string> got;
  for (const auto& r : *rows) {
    EXPECT_EQ(r.id, "id-" + r.relative_path);
    got.insert(r.relative_path);
  }
  EXPECT_EQ(got, (std::set<std::string>{"f00000", "f00997", "f01097", "f01197", "f01297", "f01397",
                                        "f01497"}));
  statements_.clear();
  ASSERT_TRUE(db_->get_file_metadata_at("p1", ps));
  // 1500 paths split into 998 and 502, hence two reads.
  EXPECT_EQ(statements_.starting_with("SELECT").size(), 2u);
  EXPECT_TRUE(db_->get_file_metadata_at("p1", {})->empty());
}

TEST_F(BaselineTest, DeletionSplitsIntoChunksOf998Paths) {
  struct Case {
    std::size_t paths;
    std::vector<int> parameters_per_statement;
  };
  // The pair id takes one parameter in each statement, so 998 paths make 999. For 2000 paths the
  // chunks are 998, 998 and 4, which bind 999, 999 and 5 values.
  const Case cases[] = {
      {1, {2}},
      {998, {999}},
      {999, {999, 2}},
      {2000, {999, 999, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths);
    const auto ps = paths(c.paths);
    seed(ps);
    seed({"untouched"});
    statements_.clear();
    ASSERT_TRUE(db_->delete_file_metadata_by_paths("p1", ps));
    std::vector<int> got;
    for (const auto& e : statements_.starting_with("DELETE FROM file_metadata")) {
      got.push_back(e.parameters);
    }
    EXPECT_EQ(got, c.parameters_per_statement);
    EXPECT_EQ(count(), 1);
    // Empties the table for the next case. In the last case it is also the single-path statement
    // counted below the loop.
    ASSERT_TRUE(db_->delete_file_metadata_by_paths("p1", {"untouched"}));
  }
  // The recorder was cleared at the start of the last case, so this sees just that case. The
  // chunks of 2000 paths have longer IN lists and do not match the closing bracket after ?2.
  EXPECT_EQ(statements_
                .starting_with("DELETE FROM file_metadata WHERE sync_pair_id = ?1 AND "
                               "relative_path IN (?2)")
                .size(),
            1u);
}

TEST_F(BaselineTest, FailureInALaterChunkUndoesTheEarlierChunks) {
  const auto ps = paths(1200);
  seed(ps);
  {
    // f01100 falls into the second chunk, which starts at f00998, so the first chunk has already
    // been deleted when the trigger fires. RAISE(ABORT) undoes just its own statement; getting the
    // first 998 rows back takes a rollback of the surrounding transaction. The block closes this
    // connection before the deletion starts.
    auto conn = raw();
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TRIGGER pinned BEFORE DELETE ON file_metadata WHEN OLD.relative_path = "
        "'f01100' BEGIN SELECT RAISE(ABORT, 'pinned row'); END;"));
  }
  auto r = db_->delete_file_metadata_by_paths("p1", ps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "SQLite error: pinned row");
  EXPECT_EQ(count(), 1200);
}

TEST_F(BaselineTest, EmptyListsNeedNoConnection) {
  // Both connections have to stay checked out until the end, since the calls below must succeed
  // without asking the pool for one.
  auto a = db_->checkout_sync_state();
  auto b = db_->checkout_sync_state();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(db_->upsert_file_metadata({}));
  EXPECT_TRUE(db_->delete_file_metadata_by_paths("p1", {}));
  EXPECT_TRUE(db_->delete_conflicts_by_paths("p1", {}));
}

TEST_F(BaselineTest, DeletionMatchesExactPathsOfThatPairOnly) {
  ASSERT_TRUE(db_->insert_sync_pair(testing::make_pair("p2", "a1", "/other")));
  auto other = row("o1", "Doc.txt");
  other.sync_pair_id = "p2";
  seed({"Doc.txt", "doc.txt", "Doc.txt "});
  ASSERT_TRUE(db_->upsert_file_metadata({other}));
  // A path listed twice or not stored does no harm. Case and the trailing blank both count, so two
  // of the three rows stay.
  ASSERT_TRUE(db_->delete_file_metadata_by_paths("p1", {"Doc.txt", "Doc.txt", "missing"}));
  std::vector<std::string> left;
  const auto rows = db_->get_file_metadata("p1");
  ASSERT_TRUE(rows);
  for (const auto& m : *rows) left.push_back(m.relative_path);
  EXPECT_EQ(left, (std::vector<std::string>{"Doc.txt ", "doc.txt"}));
  EXPECT_EQ(db_->get_file_metadata("p2")->size(), 1u);
}

}  // namespace
}  // namespace quorvane::db
