/*
 * Tests the activity log kept in logs.db: the SQL built from a filter, paging and filtering,
 * deletion, and the trimming that keeps the file small. Events come from a numbered generator, so
 * an expected page or remainder can be worked out from the numbers. Trimming depends on the file
 * size, which the fixture either fakes through a replaceable size function or reads from disk. A
 * statement recorder shows whether a VACUUM ran; it must be cleared before the call under test, or
 * earlier statements count too.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/core.h>

#include "db/sql_builders.h"
#include "db_test_util.h"

namespace quorvane::db {
namespace {

using testing::query_i64;

// Builds an event whose timestamp grows with n, so a higher number is a newer event. The number is
// split into minutes, seconds and a millisecond part that runs from 0 to 59: n = 249 gives
// 00:00:04.009. The order holds below n = 216000, where the minutes wrap around.
ActivityEvent event(int n, std::string level = "info", std::optional<std::string> account = {}) {
  ActivityEvent e;
  e.id = fmt::format("e{:04}", n);
  e.timestamp =
      fmt::format("2026-01-01T00:{:02}:{:02}.{:03}+00:00", n / 3600 % 60, n / 60 % 60, n % 60);
  e.level = std::move(level);
  e.category = "sync";
  e.account_id = std::move(account);
  e.title = fmt::format("Event {}", n);
  return e;
}

std::vector<std::string> ids(const std::vector<ActivityEvent>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

class ActivityTest : public testing::StoreTest {
 protected:
  DbPoolOptions options() override {
    auto o = StoreTest::options();
    // The lambda reads fake_size_ on each call, so a test can change the size while the store is
    // open. A negative value falls through to stat, whose errno becomes the error value.
    o.file_size = [this](const std::filesystem::path& p) -> Result<std::uint64_t, int> {
      if (const auto size = fake_size_.load(); size >= 0) return static_cast<std::uint64_t>(size);
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return err(errno);
      return static_cast<std::uint64_t>(st.st_size);
    };
    return o;
  }
  // Inserts the half-open range from..to-1. It has to return void because ASSERT_TRUE leaves the
  // function it stands in with a bare return.
  void insert(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(db_->insert_activity_event(event(i)));
  }
  std::int64_t count() {
    auto conn = raw_logs();
    return query_i64(conn, "SELECT COUNT(*) FROM activity_events");
  }
  // Counts the VACUUM statements recorded since statements_ was last cleared.
  std::size_t vacuums() { return statements_.starting_with("VACUUM").size(); }

  std::atomic<std::int64_t> fake_size_{-1};  // -1: the real file size
};

TEST(ActivityQuerySql, ConditionsAreNumberedWithoutGaps) {
  struct Case {
    ActivityEventFilter filter;
    const char* where;
    std::vector<BindValue> values;
  };
  ActivityEventFilter level_account;
  level_account.level = "error";
  level_account.account_id = "a1";
  ActivityEventFilter account_category;
  account_category.account_id = "a1";
  account_category.category = "sync";
  account_category.limit = 5;
  account_category.offset = 10;
  // Limit and offset take the numbers after the last condition: with two conditions they are ?3
  // and ?4, with none ?1 and ?2. A filter that sets neither gets limit 100 and offset 0.
  const Case cases[] = {
      {{}, " ORDER BY timestamp DESC LIMIT ?1 OFFSET ?2", {std::int64_t{100}, std::int64_t{0}}},
      {level_account,
       "WHERE level = ?1 AND account_id = ?2 ORDER BY timestamp DESC LIMIT ?3 OFFSET ?4",
       {std::string("error"), std::string("a1"), std::int64_t{100}, std::int64_t{0}}},
      {account_category,
       "WHERE account_id = ?1 AND category = ?2 ORDER BY timestamp DESC LIMIT ?3 OFFSET ?4",
       {std::string("a1"), std::string("sync"), std::int64_t{5}, std::int64_t{10}}},
  };
  // The text is compared exactly. This part ends in a blank and the case without conditions starts
  // with one, so that query has two blanks before ORDER BY.
  const std::string head =
      "SELECT id, timestamp, level, category, account_id, sync_pair_id, title, detail, "
      "related_batch_id FROM activity_events ";
  for (const auto& c : cases) {
    const auto q = build_activity_query(c.filter);
    EXPECT_EQ(q.sql, head + c.where);
    EXPECT_EQ(q.values, c.values);
  }
}

TEST_F(ActivityTest, PagesNewestFirst) {
  insert(0, 250);
  auto first = db_->query_activity_events({});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 100u);
  // With events 0 to 249 the first page of 100 runs from 249 down to 150, and offset 100 continues
  // at 149.
  EXPECT_EQ(first->front().id, "e0249");
  EXPECT_EQ(first->back().id, "e0150");
  ActivityEventFilter next;
  next.offset = 100;
  auto second = db_->query_activity_events(next);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->front().id, "e0149");
  EXPECT_EQ(second->size(), 100u);
  // Compares the whole record, so each field has to survive the round trip.
  EXPECT_EQ(second->front(), event(149));
}

TEST_F(ActivityTest, FiltersMatchExactly) {
  ASSERT_TRUE(db_->insert_activity_event(event(1, "error", "a1")));
  ASSERT_TRUE(db_->insert_activity_event(event(2, "error", "a2")));
  ASSERT_TRUE(db_->insert_activity_event(event(3, "info", "a1")));
  ASSERT_TRUE(db_->insert_activity_event(event(4, "", "a1")));
  ActivityEventFilter f;
  f.level = "error";
  f.account_id = "a1";
  // Conditions are joined with AND: e0002 has the level but another account, e0003 the account but
  // another level.
  EXPECT_EQ(ids(*db_->query_activity_events(f)), std::vector<std::string>{"e0001"});
  ActivityEventFilter empty_level;
  empty_level.level = "";
  EXPECT_EQ(ids(*db_->query_activity_events(empty_level)), std::vector<std::string>{"e0004"});
}

TEST_F(ActivityTest, DeleteAndClearNeverComplain) {
  EXPECT_TRUE(db_->clear_activity_events());
  EXPECT_TRUE(db_->delete_activity_event("ghost"));
  insert(0, 3);
  auto dup = db_->insert_activity_event(event(1));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "SQLite error: UNIQUE constraint failed: activity_events.id");
  ASSERT_TRUE(db_->delete_activity_event("e0001"));
  // Three events, a refused duplicate and one deletion leave two.
  EXPECT_EQ(count(), 2);
  ASSERT_TRUE(db_->clear_activity_events());
  EXPECT_EQ(count(), 0);
}

TEST_F(ActivityTest, TrimDeletesTheOldestQuarterOnlyFromTheLimitOn) {
  constexpr std::int64_t kFiftyMiB = 52'428'800;
  insert(0, 1000);
  struct Case {
    const char* name;
    std::int64_t size;
    std::uint64_t limit;
    std::int64_t remaining;
    std::size_t vacuums;
  };
  // The cases run in order on one store and build on each other. Limits are in MiB, so 50 equals
  // 52,428,800 bytes, and reaching the limit is enough to trim. A trim removes a quarter, rounded
  // down: 250 of 1000 leaves 750, then 187 of 750 leaves 563.
  const Case cases[] = {
      {"one byte under the limit", kFiftyMiB - 1, 50, 1000, 0},
      {"at the limit", kFiftyMiB, 50, 750, 1},
      {"limit zero trims every time", 0, 0, 563, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_size_ = c.size;
    statements_.clear();
    ASSERT_TRUE(db_->trim_logs_db(c.limit));
    EXPECT_EQ(count(), c.remaining);
    EXPECT_EQ(vacuums(), c.vacuums);
  }
  // The oldest went: the newest 563 are left.
  auto oldest_left = db_->query_activity_events([] {
    ActivityEventFilter f;
    // Offset 562 skips to the last of the 563 rows in newest-first order, which is event 1000 -
    // 563 = 437.
    f.offset = 562;
    return f;
  }());
  ASSERT_TRUE(oldest_left);
  EXPECT_EQ(ids(*oldest_left), std::vector<std::string>{"e0437"});
}

TEST_F(ActivityTest, TrimOfATinyOrEmptyLog) {
  // Size 0 against limit 0 still counts as reaching the limit, so both calls below get past the
  // size check.
  fake_size_ = 0;
  statements_.clear();
  ASSERT_TRUE(db_->trim_logs_db(0));  // no entries: no vacuum
  EXPECT_EQ(vacuums(), 0u);
  insert(0, 3);
  ASSERT_TRUE(db_->trim_logs_db(0));  // a quarter of 3 is 0, but the file is compacted
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(vacuums(), 1u);
}

TEST_F(ActivityTest, TrimWithoutTheFileIsAnIoError) {
  // fake_size_ is still -1 here, so the real stat runs on the removed path and its errno 2 ends up
  // in the message.
  std::filesystem::remove(dir_ / "logs.db");
  auto r = db_->trim_logs_db(50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbErrorKind::Io);
  EXPECT_EQ(r.error().to_string(), "IO error: No such file or directory (os error 2)");
}

TEST_F(ActivityTest, TrimHandsTheSpaceBackIncludingTheWriteAheadLog) {
  // About 3 MiB of entries, trimmed against a 1 MiB limit with real sizes.
  const std::string detail(2048, 'x');
  for (int i = 0; i < 1500; ++i) {
    auto e = event(i);
    e.detail = detail;
    ASSERT_TRUE(db_->insert_activity_event(e));
  }
  auto logs_conn = db_->checkout_logs();
  ASSERT_TRUE(logs_conn);
  // In WAL mode fresh rows can still sit in logs.db-wal. Moving them into the main file first
  // makes the size taken below the true starting point.
  ASSERT_TRUE((*logs_conn)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  logs_conn = db_->checkout_sync_state();  // gives the logs connection back
  const auto before = std::filesystem::file_size(dir_ / "logs.db");
  ASSERT_GE(before, 3u * 1024 * 1024);

  ASSERT_TRUE(db_->trim_logs_db(1));
  // A quarter of 1500 is 375, which leaves 1125.
  EXPECT_EQ(count(), 1125);
  // VACUUM in WAL mode writes the rebuilt database to the log first. The main file shrinks, and
  // the log drops to zero bytes, once a truncating checkpoint has followed.
  EXPECT_LT(std::filesystem::file_size(dir_ / "logs.db"), before);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "logs.db-wal"), 0u);
}

}  // namespace
}  // namespace quorvane::db
