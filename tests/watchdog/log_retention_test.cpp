/*
 * Fills a real activity log with 6000 entries of about 1 KiB each and checks for which stored
 * retention values the rotation step trims it. The fixture builds the store in a temporary folder;
 * one test then walks a table of settings over that same store, so rows and the setting carry over
 * from case to case. Trimming shows as a drop in the entry count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/db_pool.h"
#include "support/temp_dir.h"
#include "watchdog/monitor.h"

namespace quorvane::watchdog {
namespace {

// A real logs.db grown past 1 MiB (beyond a write-ahead checkpoint, so the
// file itself holds it), trimmed by the user's log retention.
class LogRetention : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::DbPool::create(dir_.path());
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
    const std::string detail(1024, 'x');
    for (int i = 0; i < 6000; ++i) {
      db::ActivityEvent e;
      e.id = "e" + std::to_string(i);
      e.timestamp = "2026-01-01T00:00:00+00:00";
      e.level = "info";
      e.category = "sync";
      e.title = "entry";
      e.detail = detail;
      ASSERT_TRUE(db_->insert_activity_event(e));
    }
    ASSERT_GT(std::filesystem::file_size(db_->logs_db_path()), 1024U * 1024U);
  }

  std::size_t entries() const {
    db::ActivityEventFilter all;
    all.limit = -1;
    return db_->query_activity_events(all)->size();
  }

  test::TempDir dir_{"qv-log-retention"};
  std::shared_ptr<db::DbPool> db_;
};

TEST_F(LogRetention, TrimsTheActivityLogOnlyPastTheChosenSize) {
  // The order matters. The case without a row comes first because nothing here removes a stored
  // setting, and the trimming case comes last because the others need the log still above 1 MiB.
  struct Case {
    const char* stored;  // nullptr: no row
    bool trimmed;
  } cases[] = {
      {nullptr, false},                // 50 MB by default
      {"100", false},   {"0", false},  // below 1: the default
      {"5000", false},  {"many", false}, {"1", true},
  };
  for (const auto& c : cases) {
    if (c.stored) ASSERT_TRUE(db_->set_setting("logRetentionMB", c.stored));
    const std::size_t before = entries();
    monitor::rotate_logs(*db_, false);
    if (c.trimmed) {
      EXPECT_LT(entries(), before) << c.stored;
    } else {
      EXPECT_EQ(entries(), before) << (c.stored ? c.stored : "no row");
    }
  }
}

}  // namespace
}  // namespace quorvane::watchdog
