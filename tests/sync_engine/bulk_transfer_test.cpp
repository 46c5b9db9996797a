// Batches of many new files against a real rclone worker: they travel in a
// few bulk jobs through a staging folder, and land with the same trees,
// baseline rows, failures, held conflicts and summary as file by file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>
#include <thread>

#include "base/rfc3339.h"
#include "base/uuid.h"
#include "engine_test_util.h"
#include "sidecar/log_capture.h"
#include "support/file_text.h"
#include "sync_engine/baseline.h"
#include "sync_engine/bulk_staging.h"

namespace quorvane::sync_engine::testing {
namespace {

using test::read_text;

constexpr std::string_view kHashedListing = "operations/list, hashed";

// Calls per endpoint in the client's debug lines ("POST #12 job/status
// params: ..."); listings that ask for hashes, on local and alias remotes a
// read of every file listed, are also counted as kHashedListing.
std::map<std::string, int> calls_by_endpoint(const std::string& log) {
  std::map<std::string, int> out;
  static const std::regex line(R"(POST #\d+ ([a-z]+/[a-z]+) ([^\n]*))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    const std::string endpoint = (*it)[1].str();
    ++out[endpoint];
    const std::string params = (*it)[2].str();
    if (endpoint != "operations/list" || params.find(R"("showHash":true)") == std::string::npos) {
      continue;
    }
    ++out[std::string(kHashedListing)];
  }
  return out;
}

int count_of(const std::map<std::string, int>& calls, const std::string& endpoint) {
  const auto it = calls.find(endpoint);
  return it == calls.end() ? 0 : it->second;
}

// Calls other than the polls of running jobs, whose number follows the
// time a job takes rather than the files it carries, and the one rename
// per upload into its place.
int calls_besides_polls_and_renames(const std::map<std::string, int>& calls) {
  int n = 0;
  for (const auto& [endpoint, count] : calls) {
    if (endpoint != "job/status" && endpoint != "core/stats" && endpoint != "operations/movefile")
      n += count;
  }
  return n;
}

std::string rel_of(int i) { return fmt::format("d{}/f{:03}.txt", i % 3, i); }
std::string content_of(int i) { return fmt::format("content of file {}", i); }

void wait_for_coarse_clock_past(const std::string& planned_at) {
  const auto planned = rfc3339::parse(planned_at);
  ASSERT_TRUE(planned) << planned_at;
  for (;;) {
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    const rfc3339::SysTime coarse(std::chrono::seconds(now.tv_sec) +
                                  std::chrono::nanoseconds(now.tv_nsec));
    if (coarse > *planned) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class BulkTransfer : public ExecutingEngineTest {
 protected:
  static constexpr std::size_t kMinFiles = 8;

  void SetUp() override {
    ExecutingEngineTest::SetUp();
    if (HasFatalFailure()) return;
    rebuild(nullptr);
  }

  void rebuild(std::function<void(const db::SyncOperation&)> on_started,
               std::function<void(std::string_view)> on_bulk_copied = nullptr,
               std::function<void(const db::SyncOperation&)> on_placed = nullptr) {
    OrchestratorOptions o = quick_execution_options();
    o.execution.bulk_min_files = kMinFiles;
    o.execution.file_list_folder = lists_.path();
    o.execution.on_operation_started = std::move(on_started);
    o.execution.on_bulk_copied = std::move(on_bulk_copied);
    o.execution.on_operation_placed = std::move(on_placed);
    orchestrator_ = std::make_unique<Orchestrator>(db_, rc_, TrashRoot(store_dir_.path() / "trash"),
                                                   nullptr, o);
  }

  fs::path local_dir(const std::string& pair) { return local_.path() / pair; }
  fs::path remote_dir(const std::string& pair) { return remote_root_ / pair; }

  // Pair `id`, with `files` new files on the side that `direction` sends.
  void pair_with_new_files(const std::string& id, std::string_view direction, int files,
                           bool versioning = false) {
    db::SyncPair pair = make_pair(id, local_dir(id), "a:" + id);
    pair.versioning_enabled = versioning;
    add_pair(pair);
    fs::create_directories(local_dir(id));
    fs::create_directories(remote_dir(id));
    const fs::path from = direction == kToRemote ? local_dir(id) : remote_dir(id);
    for (int i = 0; i < files; ++i) write_file(from / rel_of(i), content_of(i), kT0 + i);
  }

  // Every file below `dir` with its content, without the folders nothing
  // syncs.
  static std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_text(e.path());
    }
    return out;
  }

  // The cloud file's hash as the worker reads it, as a baseline row holds it.
  std::optional<std::string> worker_hash(const std::string& fs, const std::string& rel) {
    auto item = rc_->stat_with_hashes(fs, rel, std::nullopt, std::string("quickxor"));
    EXPECT_TRUE(item && *item) << rel;
    if (!item || !*item) return std::nullopt;
    return orchestrator::remote_hash_value(**item, "quickxor");
  }

  std::map<std::string, db::FileMetadata> baseline(const std::string& pair) {
    std::map<std::string, db::FileMetadata> out;
    auto rows = db_->get_file_metadata(pair);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows) {
      for (auto& r : *rows) out[r.relative_path] = std::move(r);
    }
    return out;
  }

  std::optional<db::ActivityEvent> activity_titled(const std::string& pair,
                                                   std::string_view prefix) {
    for (auto& e : activity()) {
      if (e.sync_pair_id == pair && e.title.starts_with(prefix)) return e;
    }
    return std::nullopt;
  }

  // Runs the batch with the worker's calls counted.
  std::map<std::string, int> execute_counted(const SyncPreview& p, bool expect_ok = true) {
    sidecar::testing::LogCapture log("rclone_rc=debug,warn");
    auto done = execute(p);
    EXPECT_EQ(static_cast<bool>(done), expect_ok) << (done ? std::string() : done.error().text());
    return calls_by_endpoint(log.text());
  }

  // Pair `id` with `files` files synced on both sides, then `edited` of them
  // saved again on the side that `direction` sends; their new contents by path.
  std::map<std::string, std::string> synced_then_edited(const std::string& id,
                                                        std::string_view direction, int files,
                                                        int edited) {
    pair_with_new_files(id, direction, files, true);
    EXPECT_TRUE(execute(planned(id)));
    const fs::path from = direction == kToRemote ? local_dir(id) : remote_dir(id);
    std::map<std::string, std::string> out;
    for (int i = 0; i < edited; ++i) {
      const std::string content = fmt::format("{} saved again", content_of(i));
      write_file(from / rel_of(i), content, kT0 + 1000 + i);
      out[rel_of(i)] = content;
    }
    return out;
  }

  test::TempDir lists_{"qv-bulk-lists"};
};

// Many new files in each direction land whole, each with its baseline row
// (size, times and both hashes as a file-by-file sync records them), under
// one summary; the next sync has nothing to do. Besides one rename per
// upload, the worker sees the same few calls for 60 files as for 20: no
// copy job, move job or stat per file.
TEST_F(BulkTransfer, ManyNewFilesLandWithTheirBaselineInAFewJobs) {
  for (const std::string_view direction : {kToRemote, kToLocal}) {
    std::map<int, int> calls_for;
    for (const int files : {20, 60}) {
      const std::string id = fmt::format("{}-{}", direction, files);
      SCOPED_TRACE(id);
      pair_with_new_files(id, direction, files);
      const SyncPreview p = planned(id);
      ASSERT_EQ(p.creates.size(), static_cast<std::size_t>(files));

      const auto calls = execute_counted(p);
      EXPECT_EQ(count_of(calls, "sync/copy"), 1);
      EXPECT_EQ(count_of(calls, "operations/copyfile"), 0);
      EXPECT_EQ(count_of(calls, "operations/stat"), 0);
      // Uploads go into place in one move job per top-level folder.
      EXPECT_EQ(count_of(calls, "sync/move"), direction == kToRemote ? 3 : 0);
      EXPECT_EQ(count_of(calls, "operations/movefile"), 0);
      // The worker reads no file to hash it: the sources were not touched
      // since the copy, and the program hashes them for the cloud hash too.
      if (direction == kToRemote) EXPECT_EQ(count_of(calls, std::string(kHashedListing)), 0);
      calls_for[files] = calls_besides_polls_and_renames(calls);

      EXPECT_EQ(tree(local_dir(id)), tree(remote_dir(id)));
      EXPECT_EQ(tree(local_dir(id)).size(), static_cast<std::size_t>(files));
      const auto rows = baseline(id);
      ASSERT_EQ(rows.size(), static_cast<std::size_t>(files));
      for (int i = 0; i < files; ++i) {
        const auto it = rows.find(rel_of(i));
        ASSERT_NE(it, rows.end()) << rel_of(i);
        const db::FileMetadata& row = it->second;
        const fs::path local = local_dir(id) / rel_of(i);
        EXPECT_EQ(row.local_size, static_cast<std::int64_t>(content_of(i).size()));
        EXPECT_EQ(row.remote_size, row.local_size);
        EXPECT_EQ(row.local_mod_time, mtime_text(local));
        EXPECT_EQ(row.local_hash, blake3_of_file(local));
        EXPECT_EQ(row.remote_hash, worker_hash("a:" + id, rel_of(i))) << rel_of(i);
      }
      const auto applied = activity_titled(id, fmt::format("Sync Applied: {} change(s)", files));
      EXPECT_TRUE(applied.has_value());
      EXPECT_EQ(only_change(planned(id)), "-");
      // The lists of paths the jobs read are gone with the batch.
      EXPECT_TRUE(fs::is_empty(lists_.path()));
    }
    EXPECT_EQ(calls_for[60], calls_for[20]) << direction;
  }
}

// New files at the top of the pair folder and deep below it go up together:
// the nested ones by one move job per top-level folder, the top ones by a
// call each, as rclone will not move a folder's content out of a folder
// inside it.
TEST_F(BulkTransfer, UploadsAtTheTopAndDeepBelowLandInPlace) {
  const std::string id = "top-and-deep";
  add_pair(make_pair(id, local_dir(id), "a:" + id));
  fs::create_directories(remote_dir(id));
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(fmt::format("top{}.txt", i));
  for (int i = 0; i < 6; ++i) paths.push_back(fmt::format("a/b/c/deep{}.txt", i));
  for (int i = 0; i < 3; ++i) paths.push_back(fmt::format("x/{}.txt", i));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    write_file(local_dir(id) / paths[i], "body of " + paths[i], kT0 + static_cast<int>(i));
  }
  const auto calls = execute_counted(planned(id));
  EXPECT_EQ(count_of(calls, "sync/move"), 2);
  EXPECT_EQ(count_of(calls, "operations/movefile"), 4);
  EXPECT_EQ(tree(remote_dir(id)), tree(local_dir(id)));
  EXPECT_EQ(tree(remote_dir(id)).size(), paths.size());
  const auto rows = baseline(id);
  for (const std::string& path : paths) EXPECT_EQ(rows.count(path), 1u) << path;
  EXPECT_EQ(only_change(planned(id)), "-");
}

// An upload replaces its target also when the cloud file has the same size
// and time: rclone takes such files for equal, and a move into place would
// drop the uploaded copy and leave the cloud's bytes, which the next sync
// would then bring down over the local edit. Alone and in bulk; at the top,
// and in folders of one file each.
TEST_F(BulkTransfer, AnUploadReplacesACloudFileOfTheSameSizeAndTime) {
  for (const std::size_t files : {std::size_t{1}, kMinFiles}) {
    SCOPED_TRACE(files);
    // The cloud versions the uploads replace are kept per pair id, a UUID.
    const std::string id = uuid::new_v4();
    db::SyncPair pair = make_pair(id, local_dir(id), "a:" + id, "bidirectional", "safe");
    pair.conflict_resolution = "local";
    add_pair(pair);
    fs::create_directories(local_dir(id));
    fs::create_directories(remote_dir(id));
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < files; ++i) {
      paths.push_back(i % 2 == 0 ? fmt::format("top{}.txt", i) : fmt::format("f{}/one.txt", i));
    }
    for (const auto& path : paths) write_file(local_dir(id) / path, "first " + path, kT0);
    ASSERT_TRUE(execute(planned(id)));
    // Both sides saved again at the same time with as many bytes.
    for (const auto& path : paths) {
      write_file(local_dir(id) / path, "LOCAL " + path, kT0 + 500);
      write_file(remote_dir(id) / path, "CLOUD " + path, kT0 + 500);
    }
    const SyncPreview p = planned(id);
    ASSERT_EQ(p.updates.size(), paths.size());
    const auto calls = execute_counted(p);
    if (files == kMinFiles) {
      EXPECT_EQ(count_of(calls, "sync/move"), 0);
      EXPECT_EQ(count_of(calls, "operations/movefile"), static_cast<int>(files));
    }
    EXPECT_EQ(tree(remote_dir(id)), tree(local_dir(id)));
    EXPECT_EQ(only_change(planned(id)), "-");
  }
}

// Uploads into a folder the cloud does not have go into place as the staged
// folder itself, one rename for all of its files; a folder that appeared in
// the cloud meanwhile keeps what it holds and takes the uploads file by file.
TEST_F(BulkTransfer, NewFoldersGoIntoPlaceWholeAndAFolderThatAppearedKeepsItsFiles) {
  const std::string id = "whole-folders";
  constexpr int kFiles = 12;
  pair_with_new_files(id, kToRemote, kFiles);
  const SyncPreview p = planned(id);
  ASSERT_EQ(p.creates.size(), static_cast<std::size_t>(kFiles));
  const fs::path staging = remote_dir(id) / orchestrator::staging_folder_name(p.batch_id);
  std::map<std::string, ino_t> staged;
  rebuild(nullptr, [&](std::string_view) {
    for (const std::string folder : {"d0", "d1", "d2"}) {
      struct stat st {};
      ASSERT_EQ(::stat((staging / folder).c_str(), &st), 0) << folder;
      staged[folder] = st.st_ino;
    }
    write_file(remote_dir(id) / "d1" / "other.txt", "written in the cloud");
  });

  const auto calls = execute_counted(p);
  EXPECT_EQ(count_of(calls, "sync/move"), 3);
  ASSERT_EQ(staged.size(), 3u);
  for (const std::string folder : {"d0", "d1", "d2"}) {
    struct stat st {};
    ASSERT_EQ(::stat((remote_dir(id) / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_ino == staged[folder], folder != "d1") << folder;
  }
  EXPECT_EQ(read_text(remote_dir(id) / "d1" / "other.txt"), "written in the cloud");
  auto cloud = tree(remote_dir(id));
  cloud.erase("d1/other.txt");
  EXPECT_EQ(cloud, tree(local_dir(id)));
  EXPECT_EQ(baseline(id).size(), static_cast<std::size_t>(kFiles));
  EXPECT_FALSE(fs::exists(staging));
}

// A file that fails (its source is gone when the batch runs) is reported
// on its own, as the file-by-file path reports it; the others land.
TEST_F(BulkTransfer, AFileThatFailsIsReportedAloneWhileTheOthersLand) {
  for (const std::string_view direction : {kToRemote, kToLocal}) {
    const std::string id(direction);
    SCOPED_TRACE(id);
    constexpr int kFiles = 12;
    pair_with_new_files(id, direction, kFiles);
    const SyncPreview p = planned(id);
    ASSERT_EQ(p.creates.size(), static_cast<std::size_t>(kFiles));
    const fs::path from = direction == kToRemote ? local_dir(id) : remote_dir(id);
    const fs::path to = direction == kToRemote ? remote_dir(id) : local_dir(id);
    fs::remove(from / rel_of(5));

    execute_counted(p, false);
    for (int i = 0; i < kFiles; ++i) {
      if (i == 5) continue;
      EXPECT_EQ(read_text(to / rel_of(i)), content_of(i)) << rel_of(i);
    }
    EXPECT_FALSE(fs::exists(to / rel_of(5)));
    const auto rows = baseline(id);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kFiles - 1));
    EXPECT_EQ(rows.count(rel_of(5)), 0u);
    const auto failed = activity_titled(id, "Sync Failed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(
        failed->detail.value_or("").starts_with("1 operation(s) failed: " + rel_of(5) + ": "))
        << failed->detail.value_or("");
    for (const auto& row : batch_rows(p.batch_id)) {
      EXPECT_EQ(row.status, row.source_path == rel_of(5) ? "failed" : "completed")
          << row.source_path;
    }
  }
}

// A cloud file written at a target after the preview is kept and the path
// held as a conflict, while the other uploads of the job land.
TEST_F(BulkTransfer, ACloudFileWrittenAfterThePreviewIsKeptAndHeld) {
  const std::string id = "held";
  constexpr int kFiles = 12;
  pair_with_new_files(id, kToRemote, kFiles);
  const SyncPreview p = planned(id);
  ASSERT_EQ(p.creates.size(), static_cast<std::size_t>(kFiles));
  rebuild([&](const db::SyncOperation& op) {
    if (op.target_path == rel_of(7)) write_file(remote_dir(id) / rel_of(7), "written in the cloud");
  });

  execute_counted(p);
  EXPECT_EQ(read_text(remote_dir(id) / rel_of(7)), "written in the cloud");
  EXPECT_EQ(read_text(local_dir(id) / rel_of(7)), content_of(7));
  for (int i = 0; i < kFiles; ++i) {
    if (i != 7) {
      EXPECT_EQ(read_text(remote_dir(id) / rel_of(i)), content_of(i)) << rel_of(i);
    }
  }
  auto conflicts = db_->list_unresolved_conflicts();
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->size(), 1u);
  EXPECT_EQ(conflicts->front().relative_path, rel_of(7));
  EXPECT_EQ(baseline(id).count(rel_of(7)), 0u);
  const auto applied = activity_titled(id, fmt::format("Sync Applied: {} change(s)", kFiles - 1));
  ASSERT_TRUE(applied.has_value());
  EXPECT_NE(applied->detail.value_or("").find(
                "Held as conflicts (changed in the cloud after the preview): " + rel_of(7)),
            std::string::npos)
      << applied->detail.value_or("");
}

// A source edited after the bulk copy and before its file is placed: the
// copy in staging is stale and is never placed. The file goes the per-file
// way with the edit, and the next sync leaves both sides holding it with
// nothing more to do. An edit of the same size is told by its new time, or,
// when it kept the old time, by the content hash.
TEST_F(BulkTransfer, ASourceEditedAfterTheBulkCopyIsNeverPlacedStale) {
  struct Case {
    std::string_view direction;
    bool keeps_time;
  };
  for (const Case c : {Case{kToRemote, false}, Case{kToRemote, true}, Case{kToLocal, false},
                       Case{kToLocal, true}}) {
    const std::string id =
        fmt::format("{}-{}", c.direction, c.keeps_time ? "same-time" : "new-time");
    SCOPED_TRACE(id);
    constexpr int kFiles = 12;
    constexpr int kEdited = 7;
    pair_with_new_files(id, c.direction, kFiles);
    const SyncPreview p = planned(id);
    ASSERT_EQ(p.creates.size(), static_cast<std::size_t>(kFiles));
    const fs::path from = c.direction == kToRemote ? local_dir(id) : remote_dir(id);
    const fs::path to = c.direction == kToRemote ? remote_dir(id) : local_dir(id);
    std::string edit = content_of(kEdited);
    std::transform(edit.begin(), edit.end(), edit.begin(), ::toupper);
    const std::int64_t edit_time = c.keeps_time ? kT0 + kEdited : kT0 + 5000;
    int bulk_copies = 0;
    rebuild(nullptr, [&](std::string_view) {
      ++bulk_copies;
      write_file(from / rel_of(kEdited), edit, edit_time);
    });

    const auto calls = execute_counted(p);
    EXPECT_EQ(bulk_copies, 1);
    EXPECT_EQ(count_of(calls, "sync/copy"), 1);
    EXPECT_EQ(read_text(to / rel_of(kEdited)), edit);
    for (int i = 0; i < kFiles; ++i) {
      if (i != kEdited) EXPECT_EQ(read_text(to / rel_of(i)), content_of(i)) << rel_of(i);
    }

    rebuild(nullptr);
    if (const SyncPreview next = planned(id); only_change(next) != "-") {
      const auto done = execute(next);
      EXPECT_TRUE(done) << (done ? std::string() : done.error().text());
    }
    EXPECT_EQ(only_change(planned(id)), "-");
    EXPECT_EQ(read_text(from / rel_of(kEdited)), edit);
    EXPECT_EQ(read_text(to / rel_of(kEdited)), edit);
    EXPECT_EQ(tree(local_dir(id)), tree(remote_dir(id)));
    const auto rows = baseline(id);
    ASSERT_EQ(rows.count(rel_of(kEdited)), 1u);
    EXPECT_EQ(rows.at(rel_of(kEdited)).local_hash, blake3_of_file(local_dir(id) / rel_of(kEdited)));
  }
}

// A source saved again between the move of its staged copy and the reading
// of its baseline: the program cannot take the cloud hash from it, so the
// worker is asked, and the row holds what the cloud holds. The row records
// the version that was sent, so the next sync sends the new one.
TEST_F(BulkTransfer, ASourceSavedAfterItLandedTakesItsCloudHashFromTheWorker) {
  constexpr int kFiles = 12;
  constexpr int kSaved = 5;
  const std::string id = "saved-after-landing";
  pair_with_new_files(id, kToRemote, kFiles);
  const SyncPreview p = planned(id);
  ASSERT_EQ(p.creates.size(), static_cast<std::size_t>(kFiles));
  const std::string edit = "saved again after it landed";
  rebuild(nullptr, nullptr, [&](const db::SyncOperation& op) {
    if (op.target_path == rel_of(kSaved))
      write_file(local_dir(id) / rel_of(kSaved), edit, kT0 + 7000);
  });

  execute_counted(p);
  const auto rows = baseline(id);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(rows.at(rel_of(i)).remote_hash, worker_hash("a:" + id, rel_of(i))) << rel_of(i);
  }
  EXPECT_EQ(read_text(remote_dir(id) / rel_of(kSaved)), content_of(kSaved));
  EXPECT_EQ(rows.at(rel_of(kSaved)).local_size,
            static_cast<std::int64_t>(content_of(kSaved).size()));

  rebuild(nullptr);
  const SyncPreview next = planned(id);
  EXPECT_EQ(only_change(next), "updates/to_remote");
  ASSERT_TRUE(execute(next));
  EXPECT_EQ(read_text(remote_dir(id) / rel_of(kSaved)), edit);
  EXPECT_EQ(tree(local_dir(id)), tree(remote_dir(id)));
  EXPECT_EQ(only_change(planned(id)), "-");
}

// Many files saved again on one side travel in one bulk job like new files:
// each lands with its baseline row, a local file replaced by a download
// first goes to the version history, and the next sync has nothing to do.
TEST_F(BulkTransfer, ManyUpdatesTravelInOneJobAndKeepTheVersionsTheyReplace) {
  for (const std::string_view direction : {kToRemote, kToLocal}) {
    SCOPED_TRACE(direction);
    constexpr int kFiles = 14;
    constexpr int kEdited = 10;
    const std::string id = uuid::new_v4();
    const auto edits = synced_then_edited(id, direction, kFiles, kEdited);
    const SyncPreview p = planned(id);
    ASSERT_EQ(p.updates.size(), static_cast<std::size_t>(kEdited));

    const auto calls = execute_counted(p);
    EXPECT_EQ(count_of(calls, "sync/copy"), 1);
    EXPECT_EQ(count_of(calls, "operations/copyfile"), 0);
    EXPECT_EQ(tree(local_dir(id)), tree(remote_dir(id)));
    const auto rows = baseline(id);
    for (const auto& [rel, content] : edits) {
      EXPECT_EQ(read_text(local_dir(id) / rel), content) << rel;
      ASSERT_EQ(rows.count(rel), 1u) << rel;
      EXPECT_EQ(rows.at(rel).local_hash, blake3_of_file(local_dir(id) / rel)) << rel;
      EXPECT_EQ(rows.at(rel).remote_size, static_cast<std::int64_t>(content.size())) << rel;
    }
    for (const auto& row : batch_rows(p.batch_id)) {
      EXPECT_EQ(row.status, "completed") << row.target_path;
      if (direction == kToRemote) continue;
      // The local file each download replaced, as it was.
      ASSERT_TRUE(row.trash_path.has_value()) << row.target_path;
      const int i = std::stoi(row.target_path.substr(row.target_path.find('f') + 1));
      EXPECT_EQ(read_text(*row.trash_path), content_of(i)) << row.target_path;
    }
    EXPECT_EQ(only_change(planned(id)), "-");
  }
}

// A cloud file that lost a conflict to a local save is kept in the version
// history before the bulk update replaces it, and the summary says where.
TEST_F(BulkTransfer, ACloudFileThatLostAConflictIsKeptBeforeABulkUpdateReplacesIt) {
  const std::string id = uuid::new_v4();
  const auto edits = synced_then_edited(id, kToRemote, 12, 10);
  const std::string lost = "an older cloud save";
  write_file(remote_dir(id) / rel_of(2), lost, kT0 + 900);
  const SyncPreview p = planned(id);
  ASSERT_EQ(p.updates.size(), 10u);

  const auto calls = execute_counted(p);
  EXPECT_EQ(count_of(calls, "sync/copy"), 1);
  EXPECT_EQ(read_text(remote_dir(id) / rel_of(2)), edits.at(rel_of(2)));
  const auto applied = activity_titled(id, "Sync Applied: 10 change(s)");
  ASSERT_TRUE(applied.has_value());
  const std::string detail = applied->detail.value_or("");
  const std::string marker = rel_of(2) + " (the cloud version went to the version history: ";
  const auto at = detail.find(marker);
  ASSERT_NE(at, std::string::npos) << detail;
  const auto from = at + marker.size();
  EXPECT_EQ(read_text(detail.substr(from, detail.find(')', from) - from)), lost);
  EXPECT_EQ(only_change(planned(id)), "-");
}

// A target written after the preview is never replaced by a bulk update:
// a cloud file is kept and its path held as a conflict, a local file is
// kept and its download fails; the other updates land.
TEST_F(BulkTransfer, AnUpdateTargetWrittenAfterThePreviewIsKept) {
  for (const std::string_view direction : {kToRemote, kToLocal}) {
    SCOPED_TRACE(direction);
    rebuild(nullptr);
    const std::string id = uuid::new_v4();
    const auto edits = synced_then_edited(id, direction, 12, 10);
    const SyncPreview p = planned(id);
    ASSERT_EQ(p.updates.size(), 10u);
    const fs::path to = direction == kToRemote ? remote_dir(id) : local_dir(id);
    const std::string written = "written after the preview";
    rebuild([&](const db::SyncOperation& op) {
      if (op.target_path != rel_of(3)) return;
      // The kernel stamps a local change from its coarse clock, which can
      // trail the plan's time by a tick: only a write stamped after the plan
      // is one the check can tell from the file the plan saw.
      if (direction == kToLocal) wait_for_coarse_clock_past(op.created_at);
      write_file(to / rel_of(3), written, kT0 + 9000);
    });

    const auto calls = execute_counted(p, direction == kToRemote);
    EXPECT_EQ(count_of(calls, "sync/copy"), 1);
    EXPECT_EQ(read_text(to / rel_of(3)), written);
    for (const auto& [rel, content] : edits) {
      if (rel != rel_of(3)) EXPECT_EQ(read_text(to / rel), content) << rel;
    }
    const auto conflicts = db_->list_unresolved_conflicts();
    ASSERT_TRUE(conflicts);
    for (const auto& row : batch_rows(p.batch_id)) {
      if (row.target_path != rel_of(3)) {
        EXPECT_EQ(row.status, "completed") << row.target_path;
      } else {
        EXPECT_EQ(row.status, "failed");
        EXPECT_NE(row.error_message.value_or("").find("after the preview"), std::string::npos)
            << row.error_message.value_or("");
      }
    }
    if (direction == kToRemote) {
      ASSERT_EQ(conflicts->size(), 1u);
      EXPECT_EQ(conflicts->front().relative_path, rel_of(3));
      ASSERT_TRUE(db_->resolve_conflict(conflicts->front().id, "keep_remote"));
    } else {
      EXPECT_TRUE(conflicts->empty());
    }
  }
}

// A batch killed mid-copy leaves its staging folder with cut-short files on
// either side: the pair's next batch removes both, and nothing else.
TEST_F(BulkTransfer, AStagingFolderLeftByAKilledBatchIsSwept) {
  const std::string id = "swept";
  pair_with_new_files(id, kToRemote, 1);
  // A batch of the pair that was killed while its files sat in staging.
  const SyncPreview killed = planned(id);
  const std::string leftover = ".quorvane-part-" + killed.batch_id;
  const std::string not_staging = ".quorvane-part-notes";
  // The journal knows no batch of this id: someone else's folder.
  const std::string unknown = ".quorvane-part-" + uuid::new_v4();
  for (const fs::path& side : {local_dir(id), remote_dir(id)}) {
    write_file(side / leftover / "d0/f000.txt", "cut sh");
    write_file(side / not_staging / "keep.txt", "kept");
    write_file(side / unknown / "keep.txt", "kept");
  }
  const SyncPreview p = planned(id);
  ASSERT_EQ(only_change(p), "creates/to_remote");

  execute_counted(p);
  for (const fs::path& side : {local_dir(id), remote_dir(id)}) {
    EXPECT_FALSE(fs::exists(side / leftover)) << side;
    EXPECT_EQ(read_text(side / not_staging / "keep.txt"), "kept") << side;
    EXPECT_EQ(read_text(side / unknown / "keep.txt"), "kept") << side;
    EXPECT_EQ(read_text(side / rel_of(0)), content_of(0)) << side;
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
