// Uploads whose file changes on either side between the preview and the end
// of the batch, against a real rclone worker: a cloud file written after the
// preview is never replaced, and a local edit made right after an upload is
// uploaded by the next sync instead of turning into a conflict.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine_test_util.h"
#include "support/file_text.h"

namespace quorvane::sync_engine::testing {
namespace {

using test::read_text;

class UploadAfterPreview : public ExecutingEngineTest {
 protected:
  void rebuild(std::function<void(const db::SyncOperation&)> on_started,
               std::function<void(const db::SyncOperation&)> on_placed) {
    OrchestratorOptions o = quick_execution_options();
    o.execution.on_operation_started = std::move(on_started);
    o.execution.on_operation_placed = std::move(on_placed);
    orchestrator_ = std::make_unique<Orchestrator>(db_, rc_, TrashRoot(store_dir_.path() / "trash"),
                                                   nullptr, o);
  }

  fs::path local_dir(const std::string& pair) { return local_.path() / pair; }
  fs::path remote_dir(const std::string& pair) { return remote_root_ / pair; }

  // Pair `id` on folders of that name, with `conflict_rule` and z.txt synced
  // on both sides.
  void pair_with_synced_z(const std::string& id, const std::string& conflict_rule) {
    db::SyncPair pair = make_pair(id, local_dir(id), "a:" + id);
    pair.conflict_resolution = conflict_rule;
    add_pair(pair);
    write_file(local_dir(id) / "z.txt", "z as synced");
    write_file(remote_dir(id) / "z.txt", "z as synced");
    store_baseline({synced_row(pair, local_dir(id) / "z.txt", remote_dir(id) / "z.txt", "z.txt")});
  }

  SyncPreview planned(const std::string& pair) {
    auto p = preview(pair);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : SyncPreview{};
  }

  Result<void, SyncError> execute(const SyncPreview& p) {
    return runtime::block_on(orchestrator_->execute_batch(
        std::nullopt, p.batch_id, batch_rows(p.batch_id), p.sync_pair_id, [](const auto&) {}));
  }

  static std::vector<std::string> paths_of(const std::vector<FileChange>& changes,
                                           std::string_view direction) {
    std::vector<std::string> out;
    for (const auto& c : changes) {
      if (c.direction == direction) out.push_back(c.relative_path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The user saves again right after an upload reached the cloud, before the
// batch read the file's baseline. The next sync must upload that save, whatever
// rule the pair has for conflicts: left to the user, the path was a conflict
// the terminal never showed; under "newest", a save with an older time (a file
// copied in with its time kept) lost to the cloud's copy of the first version.
TEST_F(UploadAfterPreview, AnEditRightAfterItsUploadIsUploadedByTheNextSync) {
  struct Case {
    std::string conflict_rule;
    std::int64_t saved_at;
  };
  const Case cases[] = {
      {"newer", kT0 + 600},   // what the terminal client stores: not a rule, so the user decides
      {"newest", kT0 - 600},  // the rule would pick the cloud's older version
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conflict_rule);
    const std::string& id = c.conflict_rule;
    pair_with_synced_z(id, c.conflict_rule);
    write_file(local_dir(id) / "z.txt", "z edited", kT0 + 300);
    write_file(local_dir(id) / "q.txt", "q created", kT0 + 300);
    const SyncPreview first = planned(id);
    ASSERT_EQ(paths_of(first.creates, kToRemote), (std::vector<std::string>{"q.txt"}));
    ASSERT_EQ(paths_of(first.updates, kToRemote), (std::vector<std::string>{"z.txt"}));

    rebuild(nullptr, [&](const db::SyncOperation& op) {
      write_file(local_dir(id) / op.target_path, op.target_path + " saved again", c.saved_at);
    });
    ASSERT_TRUE(execute(first));
    EXPECT_EQ(read_text(remote_dir(id) / "z.txt"), "z edited");
    EXPECT_EQ(read_text(remote_dir(id) / "q.txt"), "q created");

    rebuild(nullptr, nullptr);
    const SyncPreview next = planned(id);
    EXPECT_TRUE(next.conflicts.empty()) << only_change(next);
    EXPECT_EQ(paths_of(next.updates, kToRemote), (std::vector<std::string>{"q.txt", "z.txt"}))
        << only_change(next);
    ASSERT_TRUE(execute(next));
    for (const std::string name : {"q.txt", "z.txt"}) {
      EXPECT_EQ(read_text(local_dir(id) / name), name + " saved again");
      EXPECT_EQ(read_text(remote_dir(id) / name), name + " saved again");
    }
    EXPECT_EQ(only_change(planned(id)), "-");
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
