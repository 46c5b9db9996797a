#pragma once
// Helpers of the watcher tests: a real store in a temporary folder, a
// headless application, a recorder for the automatic-run hook and a poll
// that waits for a state with a generous deadline (a hang guard, never a
// timing assertion).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "watcher/file_watcher.h"

namespace quorvane::watcher::test {

inline constexpr std::chrono::seconds kHangGuard = quorvane::test::kEffectDeadline;

// Polls `done` until it holds; false when the hang guard ran out.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kHangGuard) {
  return quorvane::test::eventually(done, limit);
}

inline void write_file(const std::filesystem::path& path, std::string_view content = "x") {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The automatic-run hook of the tests: records each call.
class RunRecorder {
 public:
  struct Call {
    std::string pair_id;
    std::optional<std::string> path;
  };

  RunPairFn hook() {
    return [this](std::string pair_id, std::optional<std::string> path) -> runtime::Task<void> {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{std::move(pair_id), std::move(path)});
      }
      co_return;
    };
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count_for(std::string_view pair_id) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.pair_id == pair_id ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// The notifications the watcher asked for.
class NotifyRecorder {
 public:
  struct Sent {
    std::string key;
    std::string channel;
    std::string title;
    std::string body;
  };
  NotifyFn hook() {
    return [this](std::string_view key, std::string_view channel, std::string title,
                  std::string body) {
      std::lock_guard lock(mutex_);
      sent_.push_back(
          Sent{std::string(key), std::string(channel), std::move(title), std::move(body)});
    };
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// A store, an application and a folder tree for one test.
class WatcherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::DbPool::create(dir_.path() / "data");
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = *db;
    app_ = app::make_headless_app();
    root_ = dir_.path() / "tree";
    std::filesystem::create_directories(root_);
  }

  // A watcher whose inotify layer merges for `quiet` and ticks every `tick`.
  std::shared_ptr<FileWatcher> make_watcher(std::chrono::milliseconds quiet,
                                            std::chrono::milliseconds tick,
                                            FileWatcherOptions options = {}) {
    options.debouncer.quiet_timeout = quiet;
    options.debouncer.tick = tick;
    if (!options.run_pair) options.run_pair = runs_.hook();
    if (!options.notify) options.notify = notes_.hook();
    auto watcher = FileWatcher::create(db_, app_, std::move(options));
    EXPECT_TRUE(watcher) << (watcher ? "" : watcher.error());
    return watcher ? *watcher : nullptr;
  }

  // Never delivers by itself within a test: for deliveries fed by hand.
  std::shared_ptr<FileWatcher> make_quiet_watcher(FileWatcherOptions options = {}) {
    return make_watcher(std::chrono::hours(1), std::chrono::hours(1), std::move(options));
  }

  std::filesystem::path mkdir(const std::string& relative) {
    auto p = root_ / relative;
    std::filesystem::create_directories(p);
    return p;
  }

  std::vector<db::ActivityEvent> activity(std::optional<std::string> pair_id = std::nullopt,
                                          std::string category = "file_change") {
    db::ActivityEventFilter filter;
    filter.category = std::move(category);
    filter.sync_pair_id = std::move(pair_id);
    filter.limit = 10000;
    auto rows = db_->query_activity_events(filter);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (!rows) return {};
    // Oldest first reads more naturally in the tests.
    return {rows->rbegin(), rows->rend()};
  }

  void set_setting(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->set_setting(key, value));
  }

  void insert_pair(const std::string& id, const std::string& local_path) {
    if (!account_added_) {
      db::Account account{
          "acc-1", "Work", "drive", "work", "idle", std::nullopt, rfc3339::now_text()};
      ASSERT_TRUE(db_->insert_account(account));
      account_added_ = true;
    }
    db::SyncPair pair;
    pair.id = id;
    pair.account_id = "acc-1";
    pair.local_path = local_path;
    pair.remote_path = "work:docs";
    pair.sync_mode = "bidirectional";
    pair.deletion_policy = "trash";
    pair.change_detection = "hash";
    pair.created_at = rfc3339::now_text();
    pair.updated_at = pair.created_at;
    ASSERT_TRUE(db_->insert_sync_pair(pair));
  }

  quorvane::test::TempDir dir_{"qv-watcher"};
  std::shared_ptr<db::DbPool> db_;
  std::shared_ptr<app::AppCore> app_;
  std::filesystem::path root_;
  RunRecorder runs_;
  NotifyRecorder notes_;
  bool account_added_ = false;
};

}  // namespace quorvane::watcher::test
