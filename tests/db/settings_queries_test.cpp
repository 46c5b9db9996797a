/*
 * Checks how the store reads and writes its settings table, and what it answers when a value is
 * missing, malformed or locked away. A read has two layers: the outer result fails on an SQLite
 * error, and the inner optional is empty when there is no usable value, so a leading star strips
 * only the outer layer. The first tests share one ready store and reach around it through a raw
 * connection. The locked ones open their own store, write a setting, and only then let a second
 * connection take the lock.
 */
#include <gtest/gtest.h>

#include "db_test_util.h"

namespace quorvane::db {
namespace {

class SettingsTest : public testing::StoreTest {};

TEST_F(SettingsTest, SetReplacesAndKeepsOneRow) {
  EXPECT_EQ(*db_->get_setting("minimizeToTray"), std::nullopt);
  ASSERT_TRUE(db_->set_setting("minimizeToTray", "false"));
  EXPECT_EQ(*db_->get_setting("minimizeToTray"), "false");
  ASSERT_TRUE(db_->set_setting("minimizeToTray", "true"));
  EXPECT_EQ(*db_->get_setting("minimizeToTray"), "true");
  // The empty key and the empty value are ordinary data: the read gives back "" and not nullopt.
  ASSERT_TRUE(db_->set_setting("", ""));
  EXPECT_EQ(*db_->get_setting(""), "");
  auto conn = raw();
  // Three writes leave two rows, because the second write of minimizeToTray replaced the first.
  EXPECT_EQ(testing::query_i64(conn, "SELECT COUNT(*) FROM settings"), 2);
}

// The whole text must be one optional sign followed by digits. The limits are exact:
// 9223372036854775807 parses, while one more is refused instead of wrapping or clamping.
TEST(ParseSettingI64, AcceptsOnlyPlainDecimalsInRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-12", -12},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"true", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_setting_i64(c.text), c.value) << c.text;
}

TEST_F(SettingsTest, IntegerReadOfStoredTexts) {
  ASSERT_TRUE(db_->set_setting("n", "+5"));
  EXPECT_EQ(*db_->get_setting_i64("n"), 5);
  ASSERT_TRUE(db_->set_setting("n", "5.0"));
  // The row exists and the read succeeds, but "5.0" is no integer text, so it looks the same as a
  // key that was never written.
  EXPECT_EQ(*db_->get_setting_i64("n"), std::nullopt);
  EXPECT_EQ(*db_->get_setting_i64("never-written"), std::nullopt);
}

TEST_F(SettingsTest, ValueThatIsNotTextReadsAsUnset) {
  auto conn = raw();
  // Goes through the raw connection to store a BLOB, which column affinity does not turn into
  // text.
  ASSERT_TRUE(conn.execute_batch("INSERT INTO settings VALUES ('num', x'3432'), ('ok', 'yes')"));
  EXPECT_EQ(*db_->get_setting("num"), std::nullopt);
  auto all = db_->get_all_settings();
  ASSERT_TRUE(all);
  // The BLOB row is left out of the map, and it does not make the whole read fail.
  EXPECT_EQ(*all, (std::unordered_map<std::string, std::string>{{"ok", "yes"}}));
}

TEST_F(SettingsTest, ResetRemovesEveryKey) {
  ASSERT_TRUE(db_->reset_settings());  // empty table
  ASSERT_TRUE(db_->set_setting("a", "1"));
  ASSERT_TRUE(db_->set_setting("b", "2"));
  auto all = db_->get_all_settings();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  ASSERT_TRUE(db_->reset_settings());
  EXPECT_TRUE(db_->get_all_settings()->empty());
}

TEST_F(SettingsTest, WriteUnderAnotherWritersLockFailsAsSqlite) {
  // The other process keeps its write transaction past the busy timeout.
  auto other = raw();
  // IMMEDIATE takes the write lock at once, before any write. The second store must therefore open
  // while the lock is held, and only its write fails.
  ASSERT_TRUE(other.execute_batch("BEGIN IMMEDIATE"));
  auto options = testing::robust_options();
  options.busy_timeout = std::chrono::milliseconds(50);
  auto db = testing::open_store(dir_.path(), options);
  ASSERT_TRUE(db);
  auto r = db->set_setting("k", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "SQLite error: database is locked");
  ASSERT_TRUE(other.execute_batch("ROLLBACK"));
}

// Another process holding sync-state.db under an exclusive lock: no reader
// gets in until it lets go. A read in that time must not pass for "unset",
// or a stored pause reads as "not paused" and syncing starts. The store's
// connections keep a rollback journal here (as where the file system offers
// no write-ahead log): there a writer's exclusive lock keeps readers out.
class LockedSettingsTest : public ::testing::Test {
 protected:
  static DbPoolOptions rollback_journal() {
    auto options = testing::robust_options();
    options.busy_timeout = std::chrono::milliseconds(50);
    options.extra_setup = [](Connection& c) {
      return c.execute_batch("PRAGMA journal_mode = DELETE");
    };
    return options;
  }
  void hold_exclusive_lock() {
    holder_.emplace(testing::raw_connection(dir_ / "sync-state.db"));
    // Setting each value to itself makes this a real write without changing data. The table must
    // already exist, so the store has to be opened first.
    ASSERT_TRUE(holder_->execute_batch("BEGIN EXCLUSIVE; UPDATE settings SET value = value"));
  }

  testing::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the connection is closed before the directory
  // object goes. Being optional lets a test release the lock early with reset().
  std::optional<Connection> holder_;
};

TEST_F(LockedSettingsTest, ReadUnderAnExclusiveLockIsAnErrorNotUnset) {
  auto db = testing::open_store(dir_.path(), rollback_journal());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->set_setting("syncGlobalPaused", "true"));
  hold_exclusive_lock();
  auto read = db->get_setting("syncGlobalPaused");
  // The streamed text is evaluated only when the assertion fails, that is when read holds a value,
  // so the dereference is valid there.
  ASSERT_FALSE(read) << "read as " << read->value_or("(unset)");
  EXPECT_EQ(read.error().to_string(), "SQLite error: database is locked");
  EXPECT_FALSE(db->get_setting_i64("syncGlobalPaused"));
  holder_.reset();  // closes and lets go
  EXPECT_EQ(*db->get_setting("syncGlobalPaused"), "true");
}

TEST_F(LockedSettingsTest, ALockReleasedBetweenAttemptsIsWaitedOut) {
  int pauses = 0;
  auto options = rollback_journal();
  // Attempt 1 fails, pause 1; attempt 2 fails, pause 2 drops the lock; attempt 3 reads "true".
  // Each failing attempt first sits out the 50 ms busy timeout.
  options.setting_read_attempts = 3;
  options.setting_retry_pause = [&] {
    if (++pauses == 2) holder_.reset();  // lets go before the third attempt
  };
  auto db = testing::open_store(dir_.path(), options);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->set_setting("syncGlobalPaused", "true"));
  hold_exclusive_lock();

  auto read = db->get_setting("syncGlobalPaused");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, "true");
  // Pauses fall only between attempts, so three attempts make two.
  EXPECT_EQ(pauses, 2);
}

}  // namespace
}  // namespace quorvane::db
