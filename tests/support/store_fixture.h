#pragma once
// A state store in real SQLite files holding the one account the sync tests
// run against: "acc1", idle, on rclone remote "a".

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/db_pool.h"

namespace quorvane::test {

inline Result<std::shared_ptr<db::DbPool>> store_with_account(
    const std::filesystem::path& data_dir, std::chrono::milliseconds connection_wait,
    std::string_view account_name, std::string_view provider) {
  db::DbPoolOptions store_options;
  store_options.connection_wait = connection_wait;
  auto db = db::DbPool::create(data_dir, store_options);
  if (!db) return err(db.error().to_string());
  db::Account account;
  account.id = "acc1";
  account.name = std::string(account_name);
  account.provider = std::string(provider);
  account.rclone_remote_name = "a";
  account.status = "idle";
  account.created_at = "2026-01-01T00:00:00+00:00";
  if (auto inserted = (*db)->insert_account(account); !inserted) {
    return err(inserted.error().to_string());
  }
  return std::move(*db);
}

// Every activity entry the store holds (up to a thousand), newest first.
inline std::vector<db::ActivityEvent> all_activity(const db::DbPool& db) {
  db::ActivityEventFilter filter;
  filter.limit = 1000;
  auto rows = db.query_activity_events(filter);
  EXPECT_TRUE(rows) << rows.error().to_string();
  return rows ? *rows : std::vector<db::ActivityEvent>{};
}

}  // namespace quorvane::test
