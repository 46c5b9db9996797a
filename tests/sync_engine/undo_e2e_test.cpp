// Undo of a batch the engine really executed against a real rclone worker:
// a download, a local delete into the archive, an update with its previous
// version saved and a local rename come back exactly once, and the next
// preview never turns the undone local state into deletes on the remote.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine_test_util.h"
#include "safety/undo.h"
#include "support/file_text.h"

namespace quorvane::sync_engine::testing {
namespace {

using namespace std::chrono_literals;

using test::read_text;

// Holds the pair's guard the way the program's own claim does.
class GuardClaim final : public safety::PairClaim {
 public:
  explicit GuardClaim(ActiveSyncGuard guard) : guard_(std::move(guard)) {}

 private:
  ActiveSyncGuard guard_;
};

class UndoExecuted : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db_->set_setting("performanceProfile", "Custom"));
    ASSERT_TRUE(db_->set_setting("jobPollIntervalMs", "100"));
    OrchestratorOptions o;
    o.on_battery = [] { return false; };
    o.execution.first_poll_delay = 5ms;
    o.execution.retry_base_wait = 10ms;
    o.execution.store_retry_wait = 1ms;
    orchestrator_ = std::make_unique<Orchestrator>(db_, rc_, TrashRoot(trash_dir()), nullptr, o);
  }

  // Versions are kept under the pair's id, which must have the UUID shape.
  static constexpr const char* kPair = "3f0c2b8e-6a71-4d2e-9b1f-5c8d7e6a4b21";

  fs::path trash_dir() { return store_dir_.path() / "trash"; }
  fs::path local_dir() { return local_.path() / "p"; }
  fs::path remote_dir() { return remote_root_ / "p"; }

  db::SyncPair synced_pair(const std::vector<std::string>& files) {
    fs::create_directories(local_dir());
    fs::create_directories(remote_dir());
    auto p = make_pair(kPair, local_dir(), "a:p");
    p.versioning_enabled = true;
    auto pair = add_pair(p);
    std::vector<db::FileMetadata> rows;
    for (const auto& f : files) {
      write_file(local_dir() / f, "content of " + f);
      write_file(remote_dir() / f, "content of " + f);
      rows.push_back(synced_row(pair, local_dir() / f, remote_dir() / f, f));
    }
    store_baseline(rows);
    return pair;
  }

  SyncPreview planned() {
    auto p = preview(kPair);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : SyncPreview{};
  }

  Result<safety::UndoResult, std::string> undo(const std::string& batch_id) {
    safety::ClaimPair claim = [this](const std::string& pair_id) {
      auto guard = orchestrator_->try_begin_sync(pair_id);
      std::unique_ptr<safety::PairClaim> out;
      if (guard) out = std::make_unique<GuardClaim>(std::move(*guard));
      return out;
    };
    return safety::undo_batch(*db_, trash_dir(), claim, batch_id);
  }

  std::vector<std::string> statuses(const std::string& batch_id) {
    std::vector<std::string> out;
    for (const auto& r : batch_rows(batch_id)) {
      out.push_back(r.operation_type + " " + r.target_path + "=" + r.status);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(UndoExecuted, BringsTheFilesBackOnceAndTheNextPreviewDeletesNothingRemote) {
  synced_pair({"gone.txt", "doc.txt", "old/name.txt", "kept.txt"});
  write_file(remote_dir() / "dl/new.txt", "downloaded");
  fs::remove(remote_dir() / "gone.txt");
  write_file(remote_dir() / "doc.txt", "changed remotely", kT0 + 100);
  fs::create_directories(remote_dir() / "new");
  fs::rename(remote_dir() / "old/name.txt", remote_dir() / "new/name.txt");

  const SyncPreview p = planned();
  EXPECT_EQ(only_change(p),
            "creates/to_local + renames/to_local + updates/to_local + deletes/to_local");
  auto done = runtime::block_on(orchestrator_->execute_batch(
      std::nullopt, p.batch_id, batch_rows(p.batch_id), p.sync_pair_id, nullptr));
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(
      statuses(p.batch_id),
      (std::vector<std::string>{"create dl/new.txt=completed", "delete gone.txt=completed",
                                "rename new/name.txt=completed", "update doc.txt=completed"}));
  ASSERT_EQ(read_text(local_dir() / "doc.txt"), "changed remotely");
  ASSERT_FALSE(fs::exists(local_dir() / "gone.txt"));
  ASSERT_TRUE(fs::exists(local_dir() / "new/name.txt"));
  ASSERT_TRUE(safety::can_undo(*db_, trash_dir(), p.batch_id));

  auto first = undo(p.batch_id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->operations_reversed, 4u);
  EXPECT_EQ(first->operations_failed, 0u) << ::testing::PrintToString(first->errors);
  EXPECT_EQ(
      statuses(p.batch_id),
      (std::vector<std::string>{"create dl/new.txt=rolled_back", "delete gone.txt=rolled_back",
                                "rename new/name.txt=rolled_back", "update doc.txt=rolled_back"}));
  // The local tree is as it was before the batch; the remote keeps its changes.
  EXPECT_FALSE(fs::exists(local_dir() / "dl/new.txt"));
  EXPECT_EQ(read_text(local_dir() / "gone.txt"), "content of gone.txt");
  EXPECT_EQ(read_text(local_dir() / "doc.txt"), "content of doc.txt");
  EXPECT_EQ(read_text(local_dir() / "old/name.txt"), "content of old/name.txt");
  EXPECT_FALSE(fs::exists(local_dir() / "new/name.txt"));
  EXPECT_EQ(read_text(local_dir() / "kept.txt"), "content of kept.txt");
  EXPECT_EQ(read_text(remote_dir() / "dl/new.txt"), "downloaded");
  EXPECT_EQ(read_text(remote_dir() / "doc.txt"), "changed remotely");
  EXPECT_EQ(read_text(remote_dir() / "new/name.txt"), "content of old/name.txt");
  // The undone download is archived, not gone.
  EXPECT_TRUE(std::any_of(fs::recursive_directory_iterator(trash_dir()),
                          fs::recursive_directory_iterator(), [](const fs::directory_entry& e) {
                            return e.is_regular_file() && read_text(e.path()) == "downloaded";
                          }));

  auto second = undo(p.batch_id);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->operations_reversed, 0u);
  EXPECT_EQ(statuses(p.batch_id).size(), 4u);
  EXPECT_EQ(read_text(local_dir() / "gone.txt"), "content of gone.txt");
  EXPECT_FALSE(safety::can_undo(*db_, trash_dir(), p.batch_id));

  // The undone paths are new local state now: nothing of them is deleted
  // on the remote, the undone download is offered again.
  const SyncPreview next = planned();
  for (const auto& d : next.deletes) {
    EXPECT_NE(d.direction, "to_remote") << d.relative_path;
  }
  const bool download_offered =
      std::any_of(next.creates.begin(), next.creates.end(), [](const FileChange& c) {
        return c.relative_path == "dl/new.txt" && c.direction == "to_local";
      });
  EXPECT_TRUE(download_offered) << only_change(next);
  for (const auto& row : batch_rows(next.batch_id)) {
    EXPECT_FALSE(row.operation_type == "delete" && row.direction == "to_remote") << row.target_path;
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
