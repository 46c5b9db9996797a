// Uploads whose file changes on either side between the preview and the end
// of the batch, against a real rclone worker: a cloud file written after the
// preview is never replaced, and a local edit made right after an upload is
// uploaded by the next sync instead of turning into a conflict.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engine_test_util.h"
#include "support/file_text.h"

namespace quorvane::sync_engine::testing {
namespace {

// Pair ids have the UUID shape: the version history names its folders by them.
constexpr char kPairId[] = "7d3c1f0e-5b2a-4c8d-9e6f-0a1b2c3d4e5f";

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

  // The pair's unresolved conflicts by path.
  std::map<std::string, db::Conflict> held_conflicts(const std::string& pair) {
    std::map<std::string, db::Conflict> out;
    auto rows = db_->list_unresolved_conflicts();
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (!rows) return out;
    for (auto& c : *rows) {
      if (c.sync_pair_id == pair) out[c.relative_path] = std::move(c);
    }
    return out;
  }

  // Every file under the pair's remote folder, by relative path.
  std::vector<std::string> remote_files(const std::string& pair) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(remote_dir(pair))) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), remote_dir(pair)).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<db::ActivityEvent> activity_titled(std::string_view prefix) {
    for (auto& e : activity()) {
      if (e.title.starts_with(prefix)) return e;
    }
    return std::nullopt;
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
    for (const std::string& name : {std::string("q.txt"), std::string("z.txt")}) {
      EXPECT_EQ(read_text(local_dir(id) / name), name + " saved again");
      EXPECT_EQ(read_text(remote_dir(id) / name), name + " saved again");
    }
    EXPECT_EQ(only_change(planned(id)), "-");
  }
}

// The user edits z.txt and adds q.txt locally and previews; before the batch
// runs, someone edits z.txt and adds q.txt in the cloud. Both cloud writes
// stay, both paths are held as conflicts the user sees (with both sides), the
// summary names them, and the local files are untouched.
TEST_F(UploadAfterPreview, ACloudFileWrittenAfterThePreviewIsKeptAndHeldAsAConflict) {
  pair_with_synced_z(kPairId, "newer");
  write_file(local_dir(kPairId) / "z.txt", "z edited here", kT0 + 300);
  write_file(local_dir(kPairId) / "q.txt", "q made here", kT0 + 300);
  const SyncPreview p = planned(kPairId);
  ASSERT_EQ(paths_of(p.creates, kToRemote), (std::vector<std::string>{"q.txt"}));
  ASSERT_EQ(paths_of(p.updates, kToRemote), (std::vector<std::string>{"z.txt"}));

  write_file(remote_dir(kPairId) / "z.txt", "z edited in the cloud", kT0 + 400);
  write_file(remote_dir(kPairId) / "q.txt", "q made in the cloud", kT0 + 400);
  ASSERT_TRUE(execute(p));

  EXPECT_EQ(read_text(remote_dir(kPairId) / "z.txt"), "z edited in the cloud");
  EXPECT_EQ(read_text(remote_dir(kPairId) / "q.txt"), "q made in the cloud");
  EXPECT_EQ(read_text(local_dir(kPairId) / "z.txt"), "z edited here");
  EXPECT_EQ(read_text(local_dir(kPairId) / "q.txt"), "q made here");
  EXPECT_EQ(remote_files(kPairId), (std::vector<std::string>{"q.txt", "z.txt"}));  // no temp left

  const auto conflicts = held_conflicts(kPairId);
  ASSERT_EQ(conflicts.size(), 2u);
  for (const std::string& name : {std::string("q.txt"), std::string("z.txt")}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(conflicts.count(name), 1u);
    const db::Conflict& c = conflicts.at(name);
    EXPECT_EQ(c.local_size, size_of(local_dir(kPairId) / name));
    EXPECT_EQ(c.local_mod_time, mtime_text(local_dir(kPairId) / name));
    EXPECT_EQ(c.local_hash, blake3_of_file(local_dir(kPairId) / name));
    EXPECT_EQ(c.remote_size, size_of(remote_dir(kPairId) / name));
    EXPECT_TRUE(differ::mod_times_equal(c.remote_mod_time.value_or(""),
                                        mtime_text(remote_dir(kPairId) / name)));
  }
  for (const auto& row : batch_rows(p.batch_id)) {
    EXPECT_EQ(row.status, "failed") << row.target_path;
    EXPECT_NE(row.error_message.value_or("").find("held as a conflict"), std::string::npos);
  }
  const auto summary = activity_titled("Sync Applied");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->title, "Sync Applied: 0 change(s)");
  EXPECT_EQ(summary->level, "warning");
  EXPECT_NE(summary->detail.value_or("").find(
                "Held as conflicts (changed in the cloud after the preview): "),
            std::string::npos);

  // They stay conflicts until the user decides: nothing is planned for them.
  const SyncPreview next = planned(kPairId);
  EXPECT_EQ(only_change(next), "conflicts/conflict + conflicts/conflict");
}

// A local rename becomes a move in the cloud. A file that appeared at the new
// name in the cloud after the preview is not moved over: it stays, the old
// cloud file stays, and the new name is held as a conflict.
TEST_F(UploadAfterPreview, ARemoteMoveDoesNotReplaceAFileThatAppearedAtItsTarget) {
  pair_with_synced_z(kPairId, "newer");
  fs::rename(local_dir(kPairId) / "z.txt", local_dir(kPairId) / "renamed.txt");
  const SyncPreview p = planned(kPairId);
  ASSERT_EQ(only_change(p), "renames/to_remote");

  write_file(remote_dir(kPairId) / "renamed.txt", "made in the cloud meanwhile", kT0 + 400);
  ASSERT_TRUE(execute(p));

  EXPECT_EQ(read_text(remote_dir(kPairId) / "renamed.txt"), "made in the cloud meanwhile");
  EXPECT_EQ(read_text(remote_dir(kPairId) / "z.txt"), "z as synced");
  EXPECT_EQ(read_text(local_dir(kPairId) / "renamed.txt"), "z as synced");
  const auto conflicts = held_conflicts(kPairId);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts.begin()->first, "renamed.txt");
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
