// A pair pointed at new folders through sync_pair_update, previewed against
// a real rclone worker: the old baseline is gone, so the files missing on
// the new side are fetched from the other side instead of being deleted
// there, and the batch planned before the move can no longer run. A move
// is refused while the pair syncs, and a batch that outlives one anyway
// leaves no baseline behind for the new folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/blake3_hash.h"
#include "commands/sync_batch_run.h"
#include "commands/sync_pairs.h"
#include "commands/sync_pairs_reset.h"
#include "platform/pair_lock.h"
#include "sidecar/rc_client.h"
#include "support/rclone_fixture.h"
#include "sync_engine/local_scan.h"
#include "sync_engine/orchestrator.h"
#include "sync_engine/pause_commands.h"
#include "sync_pairs_test_support.h"

namespace quorvane::commands::pairs_test {
namespace {

// A fixed past time, far from "now".
constexpr std::int64_t kT0 = 1'700'000'000;

void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  timespec times[2] = {{kT0, 0}, {kT0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::string mtime_text(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return sync_engine::differ::format_mod_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

class PairMovePreview : public PairStoreFixture {
 protected:
  void SetUp() override {
    PairStoreFixture::SetUp();
    remote_root_ = rclone_.remote("a");
    auto started = rclone_.start();
    ASSERT_TRUE(started) << started.error();
    db::Account account{"acc-a", "Local", "alias", "a", "idle", std::nullopt, rfc3339::now_text()};
    ASSERT_TRUE(db_->insert_account(account));
    rc_ = std::make_shared<sidecar::RcClient>(rclone_.port(), rclone_.user(), rclone_.pass());
    sync_engine::OrchestratorOptions options;
    options.on_battery = [] { return false; };
    orchestrator_ = std::make_unique<sync_engine::Orchestrator>(
        db_, rc_, sync_engine::TrashRoot(dir_.path() / "trash"), nullptr, options);
  }
  void TearDown() override {
    orchestrator_.reset();
    rc_.reset();
    PairStoreFixture::TearDown();
  }

  // A paused pair over tree/<name> and a:<name>, both holding `files`, with
  // the baseline a completed sync would have left.
  db::SyncPair synced_pair(const std::string& name, const std::vector<std::string>& files) {
    const fs::path local = folder(name);
    fs::create_directories(remote_root_ / name);
    db::SyncPair pair = make_pair(local, "a:" + name, /*active=*/false);
    pair.account_id = "acc-a";
    pair.deletion_policy = "mirror";
    pair.change_detection = "fast";
    EXPECT_TRUE(db_->insert_sync_pair(pair));
    std::vector<db::FileMetadata> rows;
    for (const auto& f : files) {
      const std::string content = "content of " + f;
      write_file(local / f, content);
      write_file(remote_root_ / name / f, content);
      db::FileMetadata row;
      row.id = uuid::new_v4();
      row.sync_pair_id = pair.id;
      row.relative_path = f;
      row.local_hash = hashing::blake3_hex(content);
      row.local_size = row.remote_size = static_cast<std::int64_t>(content.size());
      row.local_mod_time = mtime_text(local / f);
      row.remote_mod_time = mtime_text(remote_root_ / name / f);
      row.synced_at = rfc3339::now_text();
      auto item = rc_->stat_with_hashes("a:", name + "/" + f, std::nullopt, "quickxor");
      EXPECT_TRUE(item && item->has_value());
      if (item && item->has_value()) row.remote_hash = "quickxor:" + (*item)->hashes.at("quickxor");
      rows.push_back(row);
    }
    EXPECT_TRUE(db_->upsert_file_metadata(rows));
    return pair;
  }

  Result<sync_engine::SyncPreview, sync_engine::SyncError> preview(
      const std::string& pair_id, bool confirm_empty_root = false) {
    return runtime::block_on(
        orchestrator_->preview_sync(pair_id, std::nullopt, confirm_empty_root));
  }

  static std::vector<std::string> changes(const std::vector<sync_engine::FileChange>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.relative_path + "/" + c.direction);
    std::sort(out.begin(), out.end());
    return out;
  }

  test::RcloneFixture rclone_;
  fs::path remote_root_;
  std::shared_ptr<sidecar::RcClient> rc_;
  std::unique_ptr<sync_engine::Orchestrator> orchestrator_;
};

TEST_F(PairMovePreview, APathChangeFollowedByAPreviewPlansNoDeletes) {
  struct Case {
    const char* name;
    // Points the update at an empty folder on one side.
    std::function<void(db::SyncPairUpdate&, const std::string& tag)> move;
    std::vector<std::string> creates;
  };
  const std::vector<Case> cases = {
      {"local",
       [&](db::SyncPairUpdate& u, const std::string& tag) {
         u.local_path = folder("empty-local-" + tag).string();
       },
       {"a.txt/to_local", "b.txt/to_local"}},
      {"remote",
       [&](db::SyncPairUpdate& u, const std::string& tag) {
         fs::create_directories(remote_root_ / ("empty-remote-" + tag));
         u.remote_path = "a:empty-remote-" + tag;
       },
       {"a.txt/to_remote", "b.txt/to_remote"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault this guards against: the same move written to the store
    // alone keeps the old baseline, and the preview deletes on the side
    // that still has the files.
    const db::SyncPair kept = synced_pair(std::string("kept-") + c.name, {"a.txt", "b.txt"});
    auto settled = preview(kept.id);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(settled->total_creates + settled->total_updates + settled->total_deletes, 0u)
        << "the baseline matches both sides";
    db::SyncPairUpdate stale;
    c.move(stale, "kept");
    ASSERT_TRUE(db_->update_sync_pair(kept.id, stale));
    // The empty folder alone is refused; confirmed, the stale baseline
    // still plans the deletes.
    auto deleting = preview(kept.id, /*confirm_empty_root=*/true);
    ASSERT_TRUE(deleting) << deleting.error();
    EXPECT_EQ(deleting->total_deletes, 2u);

    // Through the command the pair starts afresh.
    const db::SyncPair pair = synced_pair(std::string("moved-") + c.name, {"a.txt", "b.txt"});
    db::SyncPairUpdate move;
    c.move(move, "moved");
    ASSERT_TRUE(sync::sync_pair_update(*app_, *db_, nullptr, pair.id, move));
    auto moved = preview(pair.id);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->total_deletes, 0u);
    EXPECT_TRUE(moved->deletes.empty());
    EXPECT_EQ(changes(moved->creates), c.creates);
    EXPECT_FALSE(moved->deletion_guard_triggered);
  }
}

TEST_F(PairMovePreview, AMoveIsRefusedWhileThePairSyncsHereOrInAnotherProcess) {
  const fs::path lock_dir = dir_.mkdir("app-data");
  app_->manage(std::make_shared<sync::BatchLockDir>(sync::BatchLockDir{lock_dir}));
  auto shared = std::make_shared<sync_engine::SharedOrchestrator>(
      db_, rc_, sync_engine::TrashRoot(dir_.path() / "trash"));
  app_->manage(shared);

  struct Case {
    const char* name;
    // Holds the pair the way a running batch does, until the result goes.
    std::function<std::shared_ptr<void>(const std::string& pair_id)> hold;
  };
  const std::vector<Case> cases = {
      {"claimed by this window",
       [&](const std::string& pair_id) -> std::shared_ptr<void> {
         auto orch = shared->try_read();
         EXPECT_TRUE(orch);
         if (!orch) return nullptr;
         auto guard = (*orch)->try_begin_sync(pair_id);
         EXPECT_TRUE(guard);
         if (!guard) return nullptr;
         return std::make_shared<sync_engine::ActiveSyncGuard>(std::move(*guard));
       }},
      {"locked by another process",
       [&](const std::string& pair_id) -> std::shared_ptr<void> {
         auto lock = platform::pair_lock::PairLock::try_acquire(lock_dir, pair_id);
         EXPECT_TRUE(lock && lock->has_value()) << (lock ? "held elsewhere" : lock.error());
         if (!lock || !lock->has_value()) return nullptr;
         return std::make_shared<platform::pair_lock::PairLock>(std::move(**lock));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const db::SyncPair pair = synced_pair(std::string("busy-") + c.name, {"a.txt"});
    auto held = c.hold(pair.id);
    ASSERT_TRUE(held);

    db::SyncPairUpdate move;
    move.local_path = folder(std::string("elsewhere-") + c.name).string();
    auto refused = sync::sync_pair_update(*app_, *db_, nullptr, pair.id, move);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(sync::kPairSyncingText));
    auto stored = db_->get_sync_pair(pair.id);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->local_path, pair.local_path);
    auto rows = db_->get_file_metadata(pair.id);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u) << "the baseline of a refused move stays";

    // Options that leave the folders alone can change meanwhile.
    db::SyncPairUpdate options;
    options.max_deletion_guard = 7;
    EXPECT_TRUE(sync::sync_pair_update(*app_, *db_, nullptr, pair.id, options));

    held.reset();
    EXPECT_TRUE(sync::sync_pair_update(*app_, *db_, nullptr, pair.id, move));
  }
}

TEST_F(PairMovePreview, ABatchStillRunningWhenThePairMovesLeavesNoBaselineForTheNewFolders) {
  ASSERT_TRUE(db_->set_setting("performanceProfile", "Custom"));
  ASSERT_TRUE(db_->set_setting("jobPollIntervalMs", "100"));
  // The first upload waits until the test lets it go.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool started = false;
  bool released = false;
  sync_engine::OrchestratorOptions options;
  options.on_battery = [] { return false; };
  options.execution.first_poll_delay = std::chrono::milliseconds(5);
  options.execution.on_operation_started = [&](const db::SyncOperation&) {
    std::unique_lock lock(mutex);
    started = true;
    released_cv.wait(lock, [&] { return released; });
  };
  orchestrator_ = std::make_unique<sync_engine::Orchestrator>(
      db_, rc_, sync_engine::TrashRoot(dir_.path() / "trash"), nullptr, options);

  // Files only on the local side: the batch uploads them.
  const db::SyncPair pair = synced_pair("race", {});
  for (const char* f : {"a.txt", "b.txt"}) write_file(folder("race") / f, f);
  auto planned = preview(pair.id);
  ASSERT_TRUE(planned) << planned.error();
  ASSERT_EQ(changes(planned->creates),
            (std::vector<std::string>{"a.txt/to_remote", "b.txt/to_remote"}));
  auto rows = db_->get_batch_operations(planned->batch_id);
  ASSERT_TRUE(rows);

  std::optional<Result<void, sync_engine::SyncError>> executed;
  std::thread batch([&] {
    executed = runtime::block_on(
        orchestrator_->execute_batch(std::nullopt, planned->batch_id, *rows, pair.id, nullptr));
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return started;
  }));
  // The pair is claimed by no one here: this is the move that got past the
  // check just before the batch claimed the pair.
  db::SyncPairUpdate move;
  move.local_path = folder("race-moved").string();
  const auto moved_result = sync::sync_pair_update(*app_, *db_, nullptr, pair.id, move);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  batch.join();
  ASSERT_TRUE(moved_result) << moved_result.error();
  ASSERT_TRUE(executed);
  EXPECT_TRUE(*executed) << executed->error();
  EXPECT_TRUE(fs::exists(remote_root_ / "race" / "a.txt"));

  auto baseline = db_->get_file_metadata(pair.id);
  ASSERT_TRUE(baseline);
  EXPECT_TRUE(baseline->empty()) << "rows of the old folder: " << baseline->size();
  auto next = preview(pair.id);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->total_deletes, 0u);
  EXPECT_EQ(changes(next->creates), (std::vector<std::string>{"a.txt/to_local", "b.txt/to_local"}));
}

}  // namespace
}  // namespace quorvane::commands::pairs_test
