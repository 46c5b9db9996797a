// A pair whose root looks unmounted or emptied after it synced files: the
// preview refuses to plan (an unmounted disk's mount point must not read as
// "every file was deleted here"), until the user confirms.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "engine_test_util.h"

namespace quorvane::sync_engine::testing {
namespace {

constexpr int kSyncedFiles = 10;

class EmptyRoot : public ExecutingEngineTest {
 protected:
  void SetUp() override {
    ExecutingEngineTest::SetUp();
    if (HasFatalFailure()) return;
    OrchestratorOptions options = quick_execution_options();
    options.root_device = [this](const fs::path&) { return std::optional(device_.load()); };
    orchestrator_ = std::make_unique<Orchestrator>(db_, rc_, TrashRoot(store_dir_.path() / "trash"),
                                                   nullptr, options);
  }

  Result<SyncPreview, SyncError> preview_confirmed(const std::string& pair_id) {
    return runtime::block_on(orchestrator_->preview_sync(pair_id, std::nullopt, true));
  }

  void execute(const SyncPreview& p) {
    auto done = runtime::block_on(orchestrator_->execute_batch(
        std::nullopt, p.batch_id, batch_rows(p.batch_id), p.sync_pair_id, nullptr));
    ASSERT_TRUE(done) << done.error();
  }

  // A pair over local/<name> and a:<name> whose files went up in a real sync,
  // which also recorded the local folder's device.
  void synced_pair(const std::string& name) {
    fs::create_directories(remote_root_ / name);
    for (int i = 0; i < kSyncedFiles; ++i) {
      write_file(local_.path() / name / fmt::format("f{}.txt", i), fmt::format("file {}", i));
    }
    add_pair(make_pair(name, local_.path() / name, "a:" + name));
    auto first = preview(name);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->total_creates, static_cast<std::uint64_t>(kSyncedFiles));
    ASSERT_NO_FATAL_FAILURE(execute(*first));
  }

  static std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

 public:
  std::atomic<std::uint64_t> device_{41};
};

TEST_F(EmptyRoot, RootThatLooksUnmountedIsRefusedUntilConfirmed) {
  struct Case {
    std::string name;
    std::function<void(EmptyRoot&, const fs::path& local, const fs::path& remote)> change;
    std::string refusal;  // after "Diff error: "
    std::string confirmed_plan;
  };
  const auto each_delete = [](std::string_view direction) {
    std::string out;
    for (int i = 0; i < kSyncedFiles; ++i)
      out += (i ? " + deletes/" : "deletes/") + std::string(direction);
    return out;
  };
  const std::vector<Case> cases = {
      {"emptied",
       [](EmptyRoot&, const fs::path& local, const fs::path&) {
         fs::remove_all(local);
         fs::create_directory(local);
         // The program's own folders are no user's files.
         write_file(local / ".quorvane-versions" / "f0.txt", "kept version");
       },
       "IO error: local folder {local} looks unmounted or emptied; nothing was planned",
       each_delete("to_remote")},
      // Same files, another device: the mount point shows a different disk.
      {"other-device", [](EmptyRoot& t, const fs::path&, const fs::path&) { t.device_ = 42; },
       "IO error: local folder {local} looks unmounted or emptied; nothing was planned", "-"},
      {"cloud-emptied",
       [](EmptyRoot&, const fs::path&, const fs::path& remote) {
         for (const auto& e : fs::directory_iterator(remote)) fs::remove_all(e.path());
       },
       "rclone error: remote folder a:cloud-emptied looks unmounted or emptied; nothing was "
       "planned",
       each_delete("to_local")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = 41;
    ASSERT_NO_FATAL_FAILURE(synced_pair(c.name));
    const fs::path local = local_.path() / c.name;
    const fs::path remote = remote_root_ / c.name;
    c.change(*this, local, remote);
    const std::size_t local_files = files_in(local);
    const std::size_t remote_files = files_in(remote);

    const std::size_t batches_before = db_->get_incomplete_batch_ids()->size();
    auto refused = preview(c.name);
    ASSERT_FALSE(refused);
    std::string expected = c.refusal;
    if (auto at = expected.find("{local}"); at != std::string::npos) {
      expected.replace(at, 7, local.string());
    }
    EXPECT_EQ(refused.error().to_string(), "Diff error: " + expected);
    EXPECT_EQ(db_->get_incomplete_batch_ids()->size(), batches_before);
    EXPECT_EQ(files_in(local), local_files);
    EXPECT_EQ(files_in(remote), remote_files);

    auto confirmed = preview_confirmed(c.name);
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_EQ(only_change(*confirmed), c.confirmed_plan);

    // The confirmed folder is the reference from now on.
    if (confirmed->total_deletes == 0) {
      auto again = preview(c.name);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(only_change(*again), "-");
    }
  }
}

TEST_F(EmptyRoot, AnEmptiedReceivingSideOfAOneWayPairIsNotRefused) {
  // Nothing from the emptied side can become a deletion on the other.
  const struct {
    const char* mode;
    bool empty_cloud;
  } cases[] = {{"push", true}, {"pull", false}, {"one_way", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    device_ = 41;
    const std::string name = std::string("oneway-") + c.mode;
    ASSERT_NO_FATAL_FAILURE(synced_pair(name));
    db::SyncPairUpdate update;
    update.sync_mode = c.mode;
    ASSERT_TRUE(db_->update_sync_pair(name, update));
    const fs::path emptied = c.empty_cloud ? remote_root_ / name : local_.path() / name;
    fs::remove_all(emptied);
    fs::create_directory(emptied);
    // A new disk under a receiving folder is no reason to ask either.
    if (!c.empty_cloud) device_ = 42;

    auto p = preview(name);
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->deletes.empty());
  }
}

TEST_F(EmptyRoot, PairsThatHaveNotSyncedOrWereMovedAreNotRefused) {
  // Never synced: an empty folder on both sides is where the first sync starts.
  fs::create_directories(local_.path() / "fresh");
  fs::create_directories(remote_root_ / "fresh");
  add_pair(make_pair("fresh", local_.path() / "fresh", "a:fresh"));
  auto fresh = preview("fresh");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(only_change(*fresh), "-");

  // The device recorded for the pair's former folder says nothing about the
  // folder it syncs now.
  ASSERT_NO_FATAL_FAILURE(synced_pair("moved"));
  const fs::path moved_to = local_.path() / "moved-elsewhere";
  fs::rename(local_.path() / "moved", moved_to);
  db::SyncPairUpdate update;
  update.local_path = moved_to.string();
  ASSERT_TRUE(db_->update_sync_pair("moved", update));
  device_ = 42;
  auto moved = preview("moved");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(only_change(*moved), "-");
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
