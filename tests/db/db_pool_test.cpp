/*
 * Opens real SQLite stores in temporary folders and checks creation, damage handling and
 * connection checkout. The creation tests first put something in the store's way, such as a plain
 * file, a directory or damaged bytes, then check both the returned error and what is left on disk.
 * The checkout tests use up a pool by keeping its handles in local variables, so those handles
 * must stay in scope until the last expectation that relies on them.
 */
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
  // One plain file blocks both cases. Used as the data directory itself it gives errno 17; used as
  // a parent directory it gives errno 20.
  const Case cases[] = {
      {dir / "file", "Migration error: File exists (os error 17)"},
      {dir / "file/sub", "Migration error: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    // Calls create() directly because open_store() would record a test failure for the error that
    // is expected here.
    auto db = DbPool::create(c.data, fast_options());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), DbErrorKind::Migration);
    EXPECT_EQ(db.error().to_string(), c.text);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "sync-state.db"));
}

TEST(DbPoolCreate, UnopenableFileIsAPoolErrorWithTheLastFailure) {
  TempDir dir;
  // SQLite cannot open a directory as a database file, so no connection can be made before the 300
  // ms wait of fast_options() ends.
  std::filesystem::create_directory(dir / "sync-state.db");  // a folder in the way
  auto db = DbPool::create(dir.path(), fast_options());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DbErrorKind::Pool);
  // rfind() with position 0 matches only at the start, so this is a prefix check. The failure text
  // after the colon is left open.
  EXPECT_EQ(db.error().to_string().rfind("Pool error: timed out waiting for connection: ", 0), 0u)
      << db.error().to_string();
  EXPECT_EQ(db.error().debug_string().rfind("Pool(\"timed out waiting for connection: ", 0), 0u);
}

// Bytes that are no SQLite database, and a database whose first page was
// overwritten.
std::vector<std::pair<const char*, std::string>> damaged_contents() {
  // The string constructor drops the literal's terminating NUL, so 15 characters are stored here
  // and the push_back completes SQLite's 16-byte magic. The file then starts like a database, but
  // the header fields after the magic are overwritten.
  std::string overwritten = "SQLite format 3";
  overwritten.push_back('\0');
  overwritten += std::string(4096, '\x5a');
  return {{"not a database", std::string(5000, 'x')}, {"overwritten header", overwritten}};
}

// A file that cannot be opened reads as an empty string, which differs from either damaged
// content, so a vanished file fails the comparison too.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The activity log is only a record: a damaged one is kept aside and a new
// one started, with one entry that says so, and the store opens.
TEST(DbPoolCreate, ADamagedActivityLogIsKeptAsideAndANewOneStarted) {
  for (const auto& [what, bytes] : damaged_contents()) {
    // A new folder for each case keeps the count of kept logs below from including the previous
    // case's copy.
    TempDir dir;
    { std::ofstream(dir / "logs.db", std::ios::binary) << bytes; }
    auto db = DbPool::create(dir.path(), fast_options());
    ASSERT_TRUE(db) << what << ": " << db.error().to_string();

    std::vector<std::filesystem::path> kept;
    // The name after the prefix is not fixed, so the copy is found by scanning the folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("logs.db.damaged-")) {
        kept.push_back(entry.path());
      }
    }
    // Must stop the test on failure, since kept[0] is read next.
    ASSERT_EQ(kept.size(), 1u) << what;
    EXPECT_EQ(slurp(kept[0]), bytes) << what;

    auto events = (*db)->query_activity_events({});
    ASSERT_TRUE(events) << events.error().to_string();
    ASSERT_EQ(events->size(), 1u) << what;
    EXPECT_EQ(events->front().level, "warning");
    EXPECT_EQ(events->front().title, "The activity log could not be read; a new one was started");
    EXPECT_EQ(events->front().detail, "The damaged log was kept as " + kept[0].string() + " (" +
                                          "file is not a database" + ")")
        << events->front().detail.value_or("");
    // The arrow reaches the shared_ptr inside the result, so this drops the test's hold on the
    // store before the same folder is opened again.
    db->reset();

    // The next start finds a sound log and says nothing more.
    auto again = DbPool::create(dir.path(), fast_options());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->query_activity_events({})->size(), 1u);
  }
}

// The sync state is what keeps the user's files safe: a damaged one is never
// moved or replaced, and the error says why at once.
TEST(DbPoolCreate, ADamagedSyncStateIsRefusedAndLeftAsItIs) {
  for (const auto& [what, bytes] : damaged_contents()) {
    TempDir dir;
    { std::ofstream(dir / "sync-state.db", std::ios::binary) << bytes; }
    auto db = DbPool::create(dir.path(), fast_options());
    ASSERT_FALSE(db) << what;
    // Damage surfaces as SQLite's own error, not inside a pool time-out like the unopenable file
    // above.
    EXPECT_EQ(db.error().to_string(), "SQLite error: file is not a database") << what;
    EXPECT_EQ(slurp(dir / "sync-state.db"), bytes) << what;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().find("damaged") != std::string::npos);
    }
  }
}

TEST(DbPoolCheckout, ThirdCallerTimesOutWithThePoolError) {
  TempDir dir;
  auto db = open_store(dir.path(), fast_options());
  ASSERT_TRUE(db);
  // These two handles take up the whole sync-state pool until the test ends, which makes
  // get_setting() below the third caller.
  auto a = db->checkout_sync_state();
  auto b = db->checkout_sync_state();
  ASSERT_TRUE(a && b);
  auto r = db->get_setting("k");
  ASSERT_FALSE(r);
  // No cause follows the text here: connections exist but are all in use, so there is no open
  // failure to append.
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
  // The function refers to the clock object itself, so the clock is declared before the store and
  // outlives it.
  options.clock = clock.fn();
  auto db = open_store(dir.path(), options);
  ASSERT_TRUE(db);
  // Taken as a baseline, so the test does not depend on how many connections opening the store
  // needed.
  const auto opened = db->sync_state_pool().stats().opened_total;
  clock.advance(std::chrono::minutes(30));
  db->sync_state_pool().sweep_now();
  // Both are held at once; returning the first before taking the second could check the same
  // connection twice.
  auto a = db->checkout_sync_state();
  auto b = db->checkout_sync_state();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(db->sync_state_pool().stats().opened_total, opened + 2);
  // SQLite keeps this setting per connection, not in the file, so a replacement connection needs
  // it switched on again.
  EXPECT_EQ(testing::query_i64(a->get(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(testing::query_i64(b->get(), "PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace quorvane::db
