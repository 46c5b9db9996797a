#pragma once
// Helpers of the sync-pair, conflict and remote-browsing command tests: a
// store with one account, pairs with UUID ids over folders of a temporary
// tree, a folder watcher whose automatic run only counts its calls, and the
// activity entries and events of a pair.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "base/uuid.h"
#include "commands/prefs_test_support.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "watcher/file_watcher.h"

namespace quorvane::commands::pairs_test {

namespace fs = std::filesystem;
using commands::testing::Emission;
using commands::testing::eventually;

// A headless application that records every emission, of either form.
class RecordingApp : public app::AppCore {
 public:
  RecordingApp() : app::AppCore(app::default_package_info()) {}

  Status emit(std::string_view event, const nlohmann::json& payload) override {
    record(event, payload);
    return app::AppCore::emit(event, payload);
  }
  Status emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
    record(event, nlohmann::json::parse(payload.dump()));
    return app::AppCore::emit_ordered(event, payload);
  }
  [[nodiscard]] std::vector<Emission> emissions() const {
    std::lock_guard lock(mutex_);
    return emissions_;
  }

 private:
  void record(std::string_view event, nlohmann::json payload) {
    std::lock_guard lock(mutex_);
    emissions_.push_back({std::string(event), std::move(payload)});
  }

  mutable std::mutex mutex_;
  std::vector<Emission> emissions_;
};

inline constexpr const char* kAccountId = "acc-1";

// Counts the automatic runs the watcher starts, per pair.
class RunCounter {
 public:
  watcher::RunPairFn hook() {
    return [this](std::string pair_id, std::optional<std::string>) -> runtime::Task<void> {
      {
        std::lock_guard lock(mutex_);
        runs_.push_back(std::move(pair_id));
      }
      co_return;
    };
  }
  [[nodiscard]] std::size_t count_for(const std::string& pair_id) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& id : runs_) n += id == pair_id ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> runs_;
};

class PairStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = commands::testing::open_store(dir_.path() / "data");
    ASSERT_TRUE(db_);
    db::Account account{kAccountId,         "Work", "drive", "work", "idle", std::nullopt,
                        rfc3339::now_text()};
    ASSERT_TRUE(db_->insert_account(account));
    app_ = std::make_shared<RecordingApp>();
  }
  void TearDown() override {
    watcher_.reset();
    db_.reset();
  }

  // A watcher that never merges file-system events by itself within a test:
  // changes are fed through handle_events.
  watcher::FileWatcher& make_watcher() {
    watcher::FileWatcherOptions options;
    options.debouncer.quiet_timeout = std::chrono::hours(1);
    options.debouncer.tick = std::chrono::hours(1);
    options.run_pair = runs_.hook();
    options.notify = [](std::string_view, std::string_view, std::string, std::string) {};
    auto made = watcher::FileWatcher::create(db_, app_, std::move(options));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    watcher_ = made ? *made : nullptr;
    return *watcher_;
  }

  db::SyncPair make_pair(const fs::path& local, std::string remote_path = "work:Docs",
                         bool active = true) {
    db::SyncPair p;
    p.id = uuid::new_v4();
    p.account_id = kAccountId;
    p.local_path = local.string();
    p.remote_path = std::move(remote_path);
    p.sync_mode = "bidirectional";
    p.deletion_policy = "trash";
    p.change_detection = "hash";
    p.is_active = active;
    p.created_at = rfc3339::now_text();
    p.updated_at = p.created_at;
    return p;
  }

  fs::path folder(const std::string& name) { return dir_.mkdir("tree/" + name); }

  // The pair's entries of category "sync", oldest first.
  std::vector<db::ActivityEvent> sync_entries(const std::string& pair_id) {
    db::ActivityEventFilter filter;
    filter.category = "sync";
    filter.sync_pair_id = pair_id;
    filter.limit = 1000;
    auto rows = db_->query_activity_events(filter);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (!rows) return {};
    return {rows->rbegin(), rows->rend()};
  }

  // The "source" of every "activity:changed" emitted so far.
  std::vector<std::string> activity_sources() const {
    std::vector<std::string> out;
    for (const auto& e : app_->emissions()) {
      if (e.event == "activity:changed") out.push_back(e.payload.at("source"));
    }
    return out;
  }

  test::TempDir dir_{"qv-pair-cmds"};
  std::shared_ptr<db::DbPool> db_;
  std::shared_ptr<RecordingApp> app_;
  std::shared_ptr<watcher::FileWatcher> watcher_;
  RunCounter runs_;
};

}  // namespace quorvane::commands::pairs_test
