#include "db/db_pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "db_test_util.h"

namespace quorvane::db {
namespace {

using testing::fast_options;
using testing::open_store;
using testing::TempDir;

TEST(DbPoolCreate, CreatesTheDataDirectoryWithItsParents) {
  TempDir dir;
  const auto data = dir / "a/b/com.quorvane.client";
  auto db = open_store(data);
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_TRUE(std::filesystem::exists(data / "sync-state.db"));
  EXPECT_TRUE(std::filesystem::exists(data / "logs.db"));
  EXPECT_EQ(db->logs_db_path(), data / "logs.db");
}

TEST(DbPoolCreate, UncreatableDirectoryIsAMigrationErrorAndOpensNothing) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  struct Case {
    std::filesystem::path data;
    const char* text;
  };
  const Case cases[] = {
      {dir / "file", "Migration error: File exists (os error 17)"},
      {dir / "file/sub", "Migration error: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto db = DbPool::create(c.data, fast_options());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), DbErrorKind::Migration);
    EXPECT_EQ(db.error().to_string(), c.text);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "sync-state.db"));
}

TEST(DbPoolCreate, UnopenableFileIsAPoolErrorWithTheLastFailure) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sync-state.db");  // a folder in the way
  auto db = DbPool::create(dir.path(), fast_options());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DbErrorKind::Pool);
  EXPECT_EQ(db.error().to_string().rfind("Pool error: timed out waiting for connection: ", 0), 0u)
      << db.error().to_string();
  EXPECT_EQ(db.error().debug_string().rfind("Pool(\"timed out waiting for connection: ", 0), 0u);
}

TEST(DbPoolCheckout, ThirdCallerTimesOutWithThePoolError) {
  TempDir dir;
  auto db = open_store(dir.path(), fast_options());
  ASSERT_TRUE(db);
  auto a = db->checkout_sync_state();
  auto b = db->checkout_sync_state();
  ASSERT_TRUE(a && b);
  auto r = db->get_setting("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Pool error: timed out waiting for connection");
  // The logs pool is separate and its one connection is free.
  EXPECT_TRUE(db->clear_activity_events());
  auto held_log = db->checkout_logs();
  ASSERT_TRUE(held_log);
  auto q = db->query_activity_events({});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().to_string(), "Pool error: timed out waiting for connection");
}

TEST(DbPoolCheckout, AgedConnectionIsReplacedWithForeignKeysOnAgain) {
  TempDir dir;
  testing::FakeClock clock;
  auto options = fast_options();
  options.clock = clock.fn();
  auto db = open_store(dir.path(), options);
  ASSERT_TRUE(db);
  const auto opened = db->sync_state_pool().stats().opened_total;
  clock.advance(std::chrono::minutes(30));
  db->sync_state_pool().sweep_now();
  auto a = db->checkout_sync_state();
  auto b = db->checkout_sync_state();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(db->sync_state_pool().stats().opened_total, opened + 2);
  EXPECT_EQ(testing::query_i64(a->get(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(testing::query_i64(b->get(), "PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace quorvane::db
