// Temp files and rclone jobs a killed sync leaves behind, cleared by the
// pair's next batch against a real worker: leftovers on both sides anywhere
// in the pair go, while the batch's own temp names, files that only look
// alike, links, the archive and the folders of nested pairs stay; jobs an
// earlier batch of the pair left running are stopped before their files go.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/uuid.h"
#include "engine_test_util.h"
#include "support/file_text.h"
#include "sync_engine/ignore.h"
#include "sync_engine/leftover_temps.h"

namespace quorvane::sync_engine::testing {
namespace {

using namespace std::chrono_literals;
using test::read_text;

std::string temp_name(const std::string& id) { return std::string(kDownloadTempPrefix) + id; }

class LeftoverTemps : public ExecutingEngineTest {
 protected:
  fs::path local_dir(const std::string& rel) { return local_.path() / rel; }
  fs::path remote_dir(const std::string& rel) { return remote_root_ / rel; }

  db::SyncPair folder_pair(const std::string& id, const std::string& rel) {
    fs::create_directories(local_dir(rel));
    fs::create_directories(remote_dir(rel));
    return add_pair(make_pair(id, local_dir(rel), "a:" + rel));
  }

  // The rows a batch of `pair_id` killed mid-way leaves in the journal.
  void store_killed_batch(const std::string& batch_id, const std::string& pair_id,
                          const std::string& op_id) {
    db::SyncOperation op;
    op.id = op_id;
    op.batch_id = batch_id;
    op.sync_pair_id = pair_id;
    op.operation_type = "create";
    op.direction = "to_local";
    op.source_path = op.target_path = "big.bin";
    op.status = "in_progress";
    op.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(db_->insert_operations({op}));
  }

  // A download of `remote_rel` into `local_folder` under a temp name, left
  // running in the worker in the stats group of `batch_id`.
  std::uint64_t start_orphan_download(const std::string& remote_rel, const fs::path& local_folder,
                                      const std::string& temp, const std::string& batch_id) {
    auto job = rclone_.call_json("operations/copyfile", {{"srcFs", "a:"},
                                                         {"srcRemote", remote_rel},
                                                         {"dstFs", local_folder.string()},
                                                         {"dstRemote", temp},
                                                         {"_async", true},
                                                         {"_group", batch_id}});
    EXPECT_TRUE(job) << job.error();
    return job ? (*job)["jobid"].get<std::uint64_t>() : 0;
  }

  bool job_finished(std::uint64_t id) {
    auto status = rclone_.call_json("job/status", {{"jobid", id}});
    return !status || (*status)["finished"].get<bool>();
  }

  // Waits until the worker has started writing `file`.
  static bool appears(const fs::path& file) {
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::file_size(file, ec) > 0 && !ec) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(LeftoverTemps, NextBatchClearsLeftoversOnBothSidesAndTouchesNothingElse) {
  folder_pair("p", "p");
  folder_pair("inner", "p/nested");
  write_file(local_dir("p") / "up.txt", "to upload");
  write_file(remote_dir("p") / "docs/down.txt", "to download");

  // Leftovers of killed batches: in a folder this batch downloads into, in
  // folders it never writes, deep below, and on the remote.
  const std::vector<fs::path> leftovers = {
      local_dir("p") / "docs" / temp_name(uuid::new_v4()),
      local_dir("p") / "other" / temp_name(uuid::new_v4()),
      local_dir("p") / "a/b/c" / temp_name(uuid::new_v4()),
      local_dir("p") / temp_name(uuid::new_v4()),
      remote_dir("p") / temp_name(uuid::new_v4()),
      remote_dir("p") / "deep/er" / temp_name(uuid::new_v4()),
  };
  for (const auto& f : leftovers) write_file(f, "partial", std::nullopt);
  const SyncPreview p = planned("p");
  ASSERT_EQ(batch_rows(p.batch_id).size(), 2u);
  const std::string own_id = batch_rows(p.batch_id).front().id;
  // What must stay: the batch's own temp name, names that only look alike,
  // the nested pair's folder on both sides, the archive, and a link named
  // like a temp file (its target too).
  const fs::path outside = local_.path() / "outside.txt";
  write_file(outside, "the user's file outside the pair");
  const std::vector<fs::path> kept = {
      local_dir("p") / "other" / temp_name(own_id),
      local_dir("p") / "docs" / temp_name("notes"),
      local_dir("p") / "docs" / ("quorvane-part-" + uuid::new_v4()),
      local_dir("p") / "docs" / (temp_name(uuid::new_v4()) + "x"),
      local_dir("p/nested") / temp_name(uuid::new_v4()),
      remote_dir("p/nested") / temp_name(uuid::new_v4()),
      remote_dir("p") / temp_name("draft"),
      local_dir("p") / std::string(kTrashFolderName) / temp_name(uuid::new_v4()),
  };
  for (const auto& f : kept) write_file(f, "keep me", std::nullopt);
  const fs::path link = local_dir("p") / "docs" / temp_name(uuid::new_v4());
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  const fs::path dir_link = local_dir("p") / "linked";
  fs::create_directories(local_.path() / "elsewhere");
  const fs::path behind_link = local_.path() / "elsewhere" / temp_name(uuid::new_v4());
  write_file(behind_link, "behind a link to a folder", std::nullopt);
  ASSERT_EQ(::symlink((local_.path() / "elsewhere").c_str(), dir_link.c_str()), 0);

  auto done = execute(p);
  ASSERT_TRUE(done) << done.error();

  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_EQ(read_text(f), "keep me") << f;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(read_text(outside), "the user's file outside the pair");
  EXPECT_TRUE(fs::exists(behind_link));
  EXPECT_EQ(read_text(local_dir("p") / "docs/down.txt"), "to download");
  EXPECT_EQ(read_text(remote_dir("p") / "up.txt"), "to upload");
}

// The preview has just listed both trees: the batch clears what it came upon
// and lists neither tree again.
TEST_F(LeftoverTemps, BatchSweepsWhatItsPreviewListedWithoutListingAgain) {
  folder_pair("p", "p");
  write_file(local_dir("p") / "up.txt", "to upload");
  const std::vector<fs::path> leftovers = {
      local_dir("p") / "a/b" / temp_name(uuid::new_v4()),
      remote_dir("p") / "deep/er" / temp_name(uuid::new_v4()),
      remote_dir("p") / temp_name(uuid::new_v4()),
  };
  for (const auto& f : leftovers) write_file(f, "partial", std::nullopt);
  const SyncPreview p = planned("p");

  std::atomic<int> tree_listings{0};
  watch_rc([&](std::string_view endpoint, const nlohmann::json& params) {
    const auto opt = params.find("opt");
    if (endpoint == "operations/list" && opt != params.end() && opt->value("recurse", false)) {
      ++tree_listings;
    }
  });
  auto done = execute(p);
  watch_rc(nullptr);
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(tree_listings.load(), 0);
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(read_text(remote_dir("p") / "up.txt"), "to upload");
}

// What the preview saw is looked at again as it goes: a folder swapped for a
// link since leads nowhere, and a temp name that is now a folder or a link
// stays.
TEST_F(LeftoverTemps, WhatThePreviewSawIsCheckedAgainBeforeItGoes) {
  folder_pair("p", "p");
  write_file(local_dir("p") / "up.txt", "to upload");
  const std::string swapped_name = temp_name(uuid::new_v4());
  const std::string now_folder = temp_name(uuid::new_v4());
  const std::string now_link = temp_name(uuid::new_v4());
  write_file(local_dir("p") / "sub" / swapped_name, "partial", std::nullopt);
  write_file(local_dir("p") / now_folder, "partial", std::nullopt);
  write_file(local_dir("p") / now_link, "partial", std::nullopt);
  const SyncPreview p = planned("p");

  const fs::path elsewhere = local_.path() / "elsewhere";
  write_file(elsewhere / swapped_name, "the user's file behind the link", std::nullopt);
  fs::remove_all(local_dir("p") / "sub");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (local_dir("p") / "sub").c_str()), 0);
  fs::remove(local_dir("p") / now_folder);
  write_file(local_dir("p") / now_folder / "inside.txt", "keep me", std::nullopt);
  const fs::path outside = local_.path() / "outside.txt";
  write_file(outside, "keep me", std::nullopt);
  fs::remove(local_dir("p") / now_link);
  ASSERT_EQ(::symlink(outside.c_str(), (local_dir("p") / now_link).c_str()), 0);

  auto done = execute(p);
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(read_text(elsewhere / swapped_name), "the user's file behind the link");
  EXPECT_EQ(read_text(local_dir("p") / now_folder / "inside.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(local_dir("p") / now_link)));
  EXPECT_EQ(read_text(outside), "keep me");
}

TEST_F(LeftoverTemps, JobsOfAKilledBatchOfThePairAreStoppedBeforeTheirFilesGo) {
  folder_pair("p", "p");
  folder_pair("q", "q");
  // Large and slow enough to be still written when the next batch starts.
  ASSERT_TRUE(rclone_.call_json("core/bwlimit", {{"rate", "512K"}}));
  write_file(remote_root_ / "source/big.bin", std::string(8 << 20, 'b'));

  const std::string killed_op = uuid::new_v4();
  ASSERT_NO_FATAL_FAILURE(store_killed_batch("killed-batch", "p", killed_op));
  const std::string other_op = uuid::new_v4();
  ASSERT_NO_FATAL_FAILURE(store_killed_batch("running-batch-of-q", "q", other_op));
  const fs::path orphan_temp = local_dir("p") / temp_name(killed_op);
  const fs::path other_temp = local_dir("q") / temp_name(other_op);
  const auto orphan =
      start_orphan_download("source/big.bin", local_dir("p"), temp_name(killed_op), "killed-batch");
  const auto other = start_orphan_download("source/big.bin", local_dir("q"), temp_name(other_op),
                                           "running-batch-of-q");
  ASSERT_TRUE(appears(orphan_temp));
  ASSERT_TRUE(appears(other_temp));

  write_file(local_dir("p") / "new.txt", "a change");
  const SyncPreview p = planned("p");
  auto done = execute(p);
  ASSERT_TRUE(done) << done.error();

  EXPECT_TRUE(job_finished(orphan));
  EXPECT_FALSE(fs::exists(orphan_temp));
  // Another pair's job and file are its own business.
  EXPECT_FALSE(job_finished(other));
  EXPECT_TRUE(fs::exists(other_temp));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(orphan_temp)) << "the stopped job wrote on";
  (void)rclone_.call_json("job/stop", {{"jobid", other}});
}

TEST_F(LeftoverTemps, AFolderTwoPairsShareKeepsTempsWrittenLately) {
  folder_pair("p", "p");
  // A second pair on the same local folder, to another remote folder: its
  // batches are not held off by this pair's lock.
  fs::create_directories(remote_dir("elsewhere"));
  add_pair(make_pair("twin", local_dir("p"), "a:elsewhere"));
  const fs::path old_temp = local_dir("p") / temp_name(uuid::new_v4());
  const fs::path fresh_temp = local_dir("p") / "docs" / temp_name(uuid::new_v4());
  write_file(old_temp, "a long dead download");
  write_file(fresh_temp, "the twin's download, being written", std::nullopt);
  write_file(local_dir("p") / "new.txt", "a change");

  auto done = execute(planned("p"));
  ASSERT_TRUE(done) << done.error();

  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(fresh_temp));
}

// A pair of one file owns no folder: only the folder holding the file is
// looked at, never what lies below it.
TEST(LeftoverTempSweep, PairOfOneFileLooksOnlyBesideItsFile) {
  test::TempDir dir{"qv-leftover-one-file"};
  const fs::path beside = dir.path() / temp_name(uuid::new_v4());
  const fs::path below = dir.path() / "sub" / temp_name(uuid::new_v4());
  write_file(beside, "partial", std::nullopt);
  write_file(below, "partial", std::nullopt);

  orchestrator::LeftoverSweep sweep;
  sweep.local_folder = dir.path();
  sweep.recursive = false;
  const auto removed = orchestrator::remove_leftover_temps(sweep);

  EXPECT_EQ(removed.local_removed, std::vector<std::string>{beside.filename().string()});
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_TRUE(fs::exists(below));
}

TEST(LeftoverTempSweep, OnlyThePrefixFollowedByAnOperationIdIsATempName) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_TRUE(orchestrator::is_temp_file_name(temp_name(id)));
  for (const std::string name : {temp_name(""), temp_name("notes.txt"), temp_name(id + ".txt"),
                                 "x" + temp_name(id), ".quorvane-part" + id, id}) {
    EXPECT_FALSE(orchestrator::is_temp_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
