#pragma once
// Shared set-up of the engine tests: a real `rclone rcd` with an alias remote
// "a" over a temp folder, a state store in real SQLite files with account
// "acc1" on that remote, a remote-control client and an orchestrator.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/blake3_hash.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "sidecar/rc_client.h"
#include "support/rclone_fixture.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "sync_engine/local_scan.h"
#include "sync_engine/orchestrator.h"

namespace quorvane::sync_engine::testing {

namespace fs = std::filesystem;

// A fixed past time, whole seconds, far from "now".
inline constexpr std::int64_t kT0 = 1'700'000'000;

inline void set_mtime(const fs::path& p, std::int64_t seconds, long nanos = 0) {
  timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

inline void write_file(const fs::path& p, std::string_view content,
                       std::optional<std::int64_t> mtime = kT0) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  if (mtime) set_mtime(p, *mtime);
}

inline std::string mtime_text(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return differ::format_mod_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

inline std::int64_t size_of(const fs::path& p) {
  return static_cast<std::int64_t>(fs::file_size(p));
}

inline std::string blake3_of_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return hashing::blake3_hex(content);
}

inline db::SyncPair make_pair(std::string id, const fs::path& local, std::string remote_path,
                              std::string mode = "bidirectional", std::string detection = "fast") {
  db::SyncPair p;
  p.id = std::move(id);
  p.account_id = "acc1";
  p.local_path = local.string();
  p.remote_path = std::move(remote_path);
  p.sync_mode = std::move(mode);
  p.deletion_policy = "mirror";
  p.change_detection = std::move(detection);
  p.conflict_resolution = "newest";
  p.created_at = "2026-01-01T00:00:00+00:00";
  p.updated_at = p.created_at;
  return p;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_root_ = rclone_.remote("a");
    configure_remotes();
    auto started = rclone_.start();
    ASSERT_TRUE(started) << started.error();

    auto db = test::store_with_account(store_dir_.path() / "data", std::chrono::milliseconds(2000),
                                       "Test", "alias");
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);

    sidecar::RcClientOptions rc_options;
    rc_options.on_request = [this](std::string_view endpoint, const nlohmann::json& params) {
      const std::lock_guard lock(rc_watch_mutex_);
      if (rc_watch_) rc_watch_(endpoint, params);
    };
    rc_ = std::make_shared<sidecar::RcClient>(rclone_.port(), rclone_.user(), rclone_.pass(),
                                              rc_options);
    OrchestratorOptions options;
    options.on_battery = [] { return false; };
    orchestrator_ = std::make_unique<Orchestrator>(db_, rc_, TrashRoot(store_dir_.path() / "trash"),
                                                   nullptr, options);
  }

  // Quick job polls, waits and retries for the tests that execute batches:
  // a custom profile in the store and the orchestrator options to go with it.
  void use_quick_profile() {
    ASSERT_TRUE(db_->set_setting("performanceProfile", "Custom"));
    ASSERT_TRUE(db_->set_setting("jobPollIntervalMs", "100"));
  }
  static OrchestratorOptions quick_execution_options() {
    OrchestratorOptions o;
    o.on_battery = [] { return false; };
    o.execution.first_poll_delay = std::chrono::milliseconds(5);
    o.execution.retry_base_wait = std::chrono::milliseconds(10);
    o.execution.store_retry_wait = std::chrono::milliseconds(1);
    return o;
  }

  void TearDown() override {
    orchestrator_.reset();
    rc_.reset();
    db_.reset();
  }

  // Further remotes, before the daemon starts.
  virtual void configure_remotes() {}

  db::SyncPair add_pair(db::SyncPair pair) {
    auto r = db_->insert_sync_pair(pair);
    EXPECT_TRUE(r) << r.error().to_string();
    return pair;
  }

  // The baseline a completed sync of `rel` would leave, read from both
  // sides as they are now (the remote side through the alias folder and
  // rclone's quickxor of it).
  db::FileMetadata synced_row(const db::SyncPair& pair, const fs::path& local_file,
                              const fs::path& remote_file, const std::string& rel,
                              bool with_remote_hash = true) {
    db::FileMetadata row;
    row.id = "m-" + pair.id + "-" + rel;
    row.sync_pair_id = pair.id;
    row.relative_path = rel;
    row.local_hash = blake3_of_file(local_file);
    row.local_size = size_of(local_file);
    row.local_mod_time = mtime_text(local_file);
    row.remote_size = size_of(remote_file);
    row.remote_mod_time = mtime_text(remote_file);
    row.synced_at = "2026-01-02T00:00:00+00:00";
    row.status = "synced";
    if (with_remote_hash) {
      auto item = rc_->stat_with_hashes("a:", fs::relative(remote_file, remote_root_).string(),
                                        std::nullopt, "quickxor");
      EXPECT_TRUE(item && item->has_value());
      if (item && item->has_value()) row.remote_hash = "quickxor:" + (*item)->hashes.at("quickxor");
    }
    return row;
  }

  void store_baseline(const std::vector<db::FileMetadata>& rows) {
    auto r = db_->upsert_file_metadata(rows);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // `confirm_empty_root`: the user confirmed a folder the test empties on purpose.
  Result<SyncPreview, SyncError> preview(const std::string& pair_id,
                                         std::optional<std::string> path = std::nullopt,
                                         bool confirm_empty_root = false) {
    return runtime::block_on(
        orchestrator_->preview_sync(pair_id, std::move(path), confirm_empty_root));
  }

  std::vector<db::SyncOperation> batch_rows(const std::string& batch_id) {
    auto rows = db_->get_batch_operations(batch_id);
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? *rows : std::vector<db::SyncOperation>{};
  }

  std::vector<db::ActivityEvent> activity() { return test::all_activity(*db_); }

  // Told of every request the engine's client sends from now on.
  void watch_rc(std::function<void(std::string_view, const nlohmann::json&)> watch) {
    const std::lock_guard lock(rc_watch_mutex_);
    rc_watch_ = std::move(watch);
  }

  test::RcloneFixture rclone_;
  fs::path remote_root_;
  test::TempDir local_{"qv-engine-local"};
  test::TempDir store_dir_{"qv-engine-store"};
  std::shared_ptr<db::DbPool> db_;
  // Outlive the client that calls them.
  std::mutex rc_watch_mutex_;
  std::function<void(std::string_view, const nlohmann::json&)> rc_watch_;
  std::shared_ptr<sidecar::RcClient> rc_;
  std::unique_ptr<Orchestrator> orchestrator_;
};

// An engine test that executes batches: the quick profile and an orchestrator
// with the quick execution options.
class ExecutingEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(use_quick_profile());
    orchestrator_ = std::make_unique<Orchestrator>(db_, rc_, TrashRoot(store_dir_.path() / "trash"),
                                                   nullptr, quick_execution_options());
  }

  // A preview the test expects to succeed.
  SyncPreview planned(const std::string& pair_id, bool confirm_empty_root = false) {
    auto p = preview(pair_id, std::nullopt, confirm_empty_root);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : SyncPreview{};
  }

  Result<void, SyncError> execute(const SyncPreview& p) {
    return runtime::block_on(orchestrator_->execute_batch(
        std::nullopt, p.batch_id, batch_rows(p.batch_id), p.sync_pair_id, nullptr));
  }
};

// "creates/to_local", "deletes/to_remote", "conflicts/conflict", "-" for none:
// the one change of a preview that should hold at most one.
inline std::string only_change(const SyncPreview& p) {
  std::vector<std::string> found;
  for (const auto& c : p.creates) found.push_back("creates/" + c.direction);
  for (const auto& c : p.updates)
    found.push_back((c.source_path ? "renames/" : "updates/") + c.direction);
  for (const auto& c : p.deletes) found.push_back("deletes/" + c.direction);
  for (const auto& c : p.conflicts) found.push_back("conflicts/" + c.direction);
  if (found.empty()) return "-";
  std::string out;
  for (const auto& f : found) out += (out.empty() ? "" : " + ") + f;
  return out;
}

}  // namespace quorvane::sync_engine::testing
