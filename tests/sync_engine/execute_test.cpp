// Batch execution end to end against a real rclone worker: every way out of
// a run with the rows and archive paths it leaves, downloads that survive a
// dying worker, baselines that do not swallow edits made during a batch,
// and batches that must not run (again).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/uuid.h"
#include "engine_test_util.h"
#include "support/file_text.h"
#include "sync_engine/ignore.h"

namespace quorvane::sync_engine::testing {
namespace {

using namespace std::chrono_literals;

using test::read_text;

// Each test sets up files in a local folder and in the folder behind the remote, plans a batch
// with planned(), often changes a file, a setting or the worker, then runs the batch with
// execute(). It then checks the stored rows, the files on disk and the activity titles against
// each other. Tests steer a run through two fields: trash_env_ is copied when the orchestrator is
// built, so a change to it needs rebuild(), while on_started_ is looked up at each operation and
// can be set at any time between runs.
class Execute : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    // A custom profile: fast polls and the transfer count each test chooses.
    ASSERT_NO_FATAL_FAILURE(use_quick_profile());
    // The base class has already built an orchestrator without the start hook; this one replaces
    // it.
    rebuild();
  }

  // Needed again after a change to trash_env_ or rc_, since the orchestrator holds the copies it
  // was given. The archive folder stays the same, so trash paths recorded earlier remain valid.
  void rebuild() {
    OrchestratorOptions o = quick_execution_options();
    o.execution.trash_env = trash_env_;
    // The lambda reads on_started_ through `this` when an operation starts, so tests can install
    // or clear their hook without a rebuild.
    o.execution.on_operation_started = [this](const db::SyncOperation& op) {
      if (on_started_) on_started_(op);
    };
    orchestrator_ = std::make_unique<Orchestrator>(db_, rc_, TrashRoot(trash_dir()), nullptr, o);
  }

  fs::path trash_dir() { return store_dir_.path() / "trash"; }
  fs::path local_dir(const std::string& name) { return local_.path() / name; }
  fs::path remote_dir(const std::string& name) { return remote_root_ / name; }

  // Pair `name` with `files` synced on both sides.
  db::SyncPair synced_pair(const std::string& name, const std::vector<std::string>& files,
                           std::string id = {}) {
    fs::create_directories(local_dir(name));
    fs::create_directories(remote_dir(name));
    // The id may differ from the folder name, which versioning tests need; the folders and the
    // remote path still come from `name`.
    auto pair = add_pair(make_pair(id.empty() ? name : id, local_dir(name), "a:" + name));
    std::vector<db::FileMetadata> rows;
    for (const auto& f : files) {
      write_file(local_dir(name) / f, "content of " + f);
      write_file(remote_dir(name) / f, "content of " + f);
      // Reads size, time and hashes from both files as they are now, so it must come after both
      // writes. The two copies share content and the default time kT0, so a preview straight after
      // this finds nothing to do.
      rows.push_back(synced_row(pair, local_dir(name) / f, remote_dir(name) / f, f));
    }
    store_baseline(rows);
    return pair;
  }

  // A failed preview is recorded as a test failure and gives back an empty preview, because a
  // fatal assertion cannot be used in a function that returns a value.
  SyncPreview planned(const std::string& pair_id, bool confirm_empty_root = false) {
    auto p = preview(pair_id, std::nullopt, confirm_empty_root);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : SyncPreview{};
  }

  // The rows are read from the store at the time of the call, so running the same preview twice
  // passes the second run the statuses the first one left.
  Result<void, SyncError> execute(const SyncPreview& p) {
    ProgressCallback progress = [this](const ProgressUpdate& u) {
      std::lock_guard lock(progress_mutex_);
      progress_.push_back(u);
    };
    return runtime::block_on(orchestrator_->execute_batch(
        std::nullopt, p.batch_id, batch_rows(p.batch_id), p.sync_pair_id, progress));
  }

  // Keyed by target path: if a batch held two rows for one path, the later one would win.
  std::map<std::string, db::SyncOperation> rows_by_path(const std::string& batch_id) {
    std::map<std::string, db::SyncOperation> out;
    for (auto& r : batch_rows(batch_id)) out[r.target_path] = r;
    return out;
  }

  std::vector<std::string> statuses(const std::string& batch_id) {
    std::vector<std::string> out;
    for (const auto& r : batch_rows(batch_id)) out.push_back(r.target_path + "=" + r.status);
    // Sorted by path so that expectations do not depend on the order in which the store returns
    // rows.
    std::sort(out.begin(), out.end());
    return out;
  }

  bool has_activity(const std::string& title) {
    const auto events = activity();
    return std::any_of(events.begin(), events.end(),
                       [&](const db::ActivityEvent& e) { return e.title == title; });
  }

  // Files under `dir` whose name starts with the download temp prefix.
  static std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    // The folder must exist, or the iterator throws.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(kDownloadTempPrefix)) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  void pause_now() {
    // The hook runs on a runtime worker, where block_on is refused.
    runtime::spawn(orchestrator_->pause());
    // The pause is started but not awaited, so the hook holds its operation back for a while to
    // let the pause register before the operation goes on.
    std::this_thread::sleep_for(200ms);
  }

  safety::TrashEnv trash_env_;
  std::function<void(const db::SyncOperation&)> on_started_;
  std::mutex progress_mutex_;
  std::vector<ProgressUpdate> progress_;
};

// Zero-padded names, so text order equals number order up to 1000 files: numbered(4) gives
// f000.txt to f003.txt.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("f{:03}.txt", i));
  return out;
}

TEST_F(Execute, BothDirectionsCompleteWithBaselineAndSummaryAndNothingLeftToDo) {
  // One file per kind of change: a local and a remote delete here, then an upload, a new download
  // and an updating download, which makes the five rows expected below.
  auto pair = synced_pair("p", {"gone-remote.txt", "gone-local.txt", "kept.txt"});
  write_file(local_dir("p") / "up/new.txt", "uploaded");
  write_file(remote_dir("p") / "down/new.txt", "downloaded file");
  write_file(remote_dir("p") / "kept.txt", "changed remotely", kT0 + 100);
  fs::remove(remote_dir("p") / "gone-remote.txt");
  fs::remove(local_dir("p") / "gone-local.txt");

  const SyncPreview p = planned("p");
  ASSERT_EQ(batch_rows(p.batch_id).size(), 5u);
  // The folders the preview resolved are what the batch will work in.
  auto plan = db_->get_batch_plan(p.batch_id);
  ASSERT_TRUE(plan && plan->has_value());
  EXPECT_EQ((*plan)->remote_fs, p.remote_fs);
  EXPECT_EQ((*plan)->remote_path, p.resolved_remote_path);
  EXPECT_EQ((*plan)->local_path, p.resolved_local_path);
  // One recorded time for each of the five planned rows.
  EXPECT_EQ((*plan)->mod_times.size(), 5u);
  auto done = execute(p);
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(statuses(p.batch_id),
            (std::vector<std::string>{"down/new.txt=completed", "gone-local.txt=completed",
                                      "gone-remote.txt=completed", "kept.txt=completed",
                                      "up/new.txt=completed"}));
  EXPECT_EQ(read_text(remote_dir("p") / "up/new.txt"), "uploaded");
  EXPECT_EQ(read_text(local_dir("p") / "down/new.txt"), "downloaded file");
  EXPECT_EQ(read_text(local_dir("p") / "kept.txt"), "changed remotely");
  EXPECT_FALSE(fs::exists(remote_dir("p") / "gone-local.txt"));
  // The local delete went to the archive, and its row says where.
  const auto rows = rows_by_path(p.batch_id);
  ASSERT_TRUE(rows.at("gone-remote.txt").trash_path);
  EXPECT_TRUE(fs::exists(*rows.at("gone-remote.txt").trash_path));
  EXPECT_FALSE(fs::exists(local_dir("p") / "gone-remote.txt"));
  EXPECT_TRUE(temp_files(local_dir("p")).empty());

  auto baseline = db_->get_file_metadata("p");
  ASSERT_TRUE(baseline);
  std::vector<std::string> paths;
  for (const auto& r : *baseline) paths.push_back(r.relative_path);
  // Both deleted paths have left the baseline and both new files have joined it; a leftover row
  // would make the next preview see a change.
  EXPECT_EQ(paths, (std::vector<std::string>{"down/new.txt", "kept.txt", "up/new.txt"}));
  EXPECT_TRUE(has_activity("Sync Started"));
  EXPECT_TRUE(has_activity("Sync Applied: 5 change(s)"));
  {
    std::lock_guard lock(progress_mutex_);
    EXPECT_FALSE(progress_.empty());
  }
  // A fresh preview compares both sides with the stored baseline, so "-" shows that the batch
  // recorded what it really left behind.
  EXPECT_EQ(only_change(planned("p")), "-");
}

TEST_F(Execute, ExecutedBatchIsRefusedAndRowsStayAsTheyWere) {
  synced_pair("p", {});
  write_file(local_dir("p") / "a.txt", "a");
  const SyncPreview p = planned("p");
  ASSERT_TRUE(execute(p));
  const auto before = batch_rows(p.batch_id);
  // Removing the uploaded copy makes a repeated upload visible: if the second run did any work,
  // the file would be back.
  fs::remove(remote_dir("p") / "a.txt");

  auto again = execute(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            fmt::format("Config error: Batch {} has no planned operations", p.batch_id));
  EXPECT_EQ(batch_rows(p.batch_id), before);
  EXPECT_FALSE(fs::exists(remote_dir("p") / "a.txt"));
}

TEST_F(Execute, DeletionGuardBlocksAtFiftyOneAndPassesAtTheLimit) {
  const auto files = numbered(51);
  synced_pair("p", files);
  db::SyncPairUpdate no_pair_limit;
  // Lifts the pair's own limit far above 51, so that the global setting alone decides.
  no_pair_limit.max_deletion_guard = 1000;
  ASSERT_TRUE(db_->update_sync_pair("p", no_pair_limit));
  for (const auto& f : files) fs::remove(local_dir("p") / f);
  ASSERT_TRUE(db_->set_setting("globalMaxDeletionGuard", "100"));
  // Deleting all 51 local files makes the root look emptied, which a preview refuses unless
  // confirmed.
  const SyncPreview p = planned("p", /*confirm_empty_root=*/true);
  ASSERT_EQ(p.total_deletes, 51u);
  ASSERT_FALSE(p.deletion_guard_triggered);

  // Lowered after planning, so the block can come only from a check made at execution. The limit
  // is inclusive: 51 exceeds 50 and is blocked, while 51 against 51 passes.
  ASSERT_TRUE(db_->set_setting("globalMaxDeletionGuard", "50"));
  auto blocked = execute(p);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(),
            "Config error: Deletion guard: 51 deletions exceeds threshold of 50");
  EXPECT_TRUE(has_activity("Sync Blocked"));
  // A blocked batch keeps its rows planned, which is why the same batch can run once the limit is
  // raised.
  for (const auto& r : batch_rows(p.batch_id)) EXPECT_EQ(r.status, "planned") << r.target_path;

  ASSERT_TRUE(db_->set_setting("globalMaxDeletionGuard", "51"));
  auto passes = execute(p);
  ASSERT_TRUE(passes) << passes.error();
  for (const auto& r : batch_rows(p.batch_id)) EXPECT_EQ(r.status, "completed") << r.target_path;
  EXPECT_TRUE(fs::is_empty(remote_dir("p")));
}

TEST_F(Execute, PauseDuringADeleteFinishesItAndLeavesTheRestPlanned) {
  synced_pair("p", {"a.txt", "b.txt", "c.txt"});
  write_file(local_dir("p") / "new.txt", "new");
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) fs::remove(local_dir("p") / f);
  const SyncPreview p = planned("p");
  int deletes_started = 0;
  on_started_ = [&](const db::SyncOperation& op) {
    // The post-increment makes this fire for the first delete alone, while that delete is still
    // under way.
    if (op.operation_type == "delete" && deletes_started++ == 0) pause_now();
  };

  auto r = execute(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Paused);
  int completed = 0, still_planned = 0;
  for (const auto& row : batch_rows(p.batch_id)) {
    if (row.status == "completed") ++completed;
    if (row.status == "planned") ++still_planned;
  }
  EXPECT_EQ(completed, 1);
  // Four rows were planned: three deletes and one upload. The first delete finishes, leaving two
  // deletes and the upload. This relies on deletes running before copies; otherwise new.txt would
  // already be on the remote.
  EXPECT_EQ(still_planned, 3);
  EXPECT_FALSE(fs::exists(remote_dir("p") / "new.txt"));
  EXPECT_FALSE(has_activity("Sync Applied: 4 change(s)"));
}

TEST_F(Execute, ArchiveWithoutSpaceKeepsTheFileAndFailsTheRow) {
  synced_pair("p", {"a.txt"});
  fs::remove(remote_dir("p") / "a.txt");
  // Reports zero free bytes, so even this 16-byte file does not fit. The archive copy has to
  // succeed before the original may go.
  trash_env_.available_space = [](const fs::path&) { return std::optional<std::uint64_t>(0); };
  rebuild();
  const SyncPreview p = planned("p", /*confirm_empty_root=*/true);

  auto r = execute(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Rclone);
  const auto row = rows_by_path(p.batch_id).at("a.txt");
  EXPECT_EQ(row.status, "failed");
  ASSERT_TRUE(row.error_message);
  EXPECT_TRUE(
      row.error_message->starts_with("Insufficient storage space for trash backup (needed: "))
      << *row.error_message;
  EXPECT_TRUE(row.error_message->ends_with(", available: 0)")) << *row.error_message;
  EXPECT_FALSE(row.trash_path);
  EXPECT_TRUE(fs::exists(local_dir("p") / "a.txt"));
  EXPECT_TRUE(has_activity("Sync Failed"));
}

TEST_F(Execute, DownloadKeepsTheReplacedFileAsAVersionOrFailsWithoutSpace) {
  // The version history is kept per pair id, which must be a UUID.
  const std::string id = uuid::new_v4();
  // From here the pair is addressed by the UUID, while its folders are still named "p".
  synced_pair("p", {"a.txt", "b.txt"}, id);
  db::SyncPairUpdate versioning;
  versioning.versioning_enabled = true;
  ASSERT_TRUE(db_->update_sync_pair(id, versioning));
  write_file(remote_dir("p") / "a.txt", "new remote a", kT0 + 100);
  const SyncPreview first = planned(id);
  auto downloaded = execute(first);
  ASSERT_TRUE(downloaded) << downloaded.error();
  const auto row = rows_by_path(first.batch_id).at("a.txt");
  // For a download, trash_path points to the version kept of the file that was replaced.
  ASSERT_TRUE(row.trash_path);
  EXPECT_EQ(read_text(*row.trash_path), "content of a.txt");
  EXPECT_EQ(read_text(local_dir("p") / "a.txt"), "new remote a");

  write_file(remote_dir("p") / "b.txt", "new remote b", kT0 + 100);
  trash_env_.available_space = [](const fs::path&) { return std::optional<std::uint64_t>(0); };
  rebuild();
  const SyncPreview second = planned(id);
  auto r = execute(second);
  ASSERT_FALSE(r);
  const auto failed = rows_by_path(second.batch_id).at("b.txt");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error_message.value_or(""),
            "Config error: Versioning failed: insufficient storage");
  EXPECT_EQ(read_text(local_dir("p") / "b.txt"), "content of b.txt");
  // The failed download must clean up after itself as well as leave the old file in place.
  EXPECT_TRUE(temp_files(local_dir("p")).empty());
}

TEST_F(Execute, RemoteDeleteOfAGoneFileCompletes) {
  synced_pair("p", {"a.txt"});
  fs::remove(local_dir("p") / "a.txt");
  const SyncPreview p = planned("p", /*confirm_empty_root=*/true);
  // The target disappears between plan and run. The goal of the delete is already met, so the row
  // counts as completed, not failed.
  fs::remove(remote_dir("p") / "a.txt");
  auto r = execute(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(statuses(p.batch_id), (std::vector<std::string>{"a.txt=completed"}));
}

// A remote delete is one request, answered once the file is gone: no job for
// the worker to keep and no polls.
TEST_F(Execute, ARemoteDeleteIsOneRequestWithoutAJob) {
  // keep.txt stays on both sides so that the local root is not empty and the preview needs no
  // confirmation.
  synced_pair("p", {"a.txt", "b.txt", "keep.txt"});
  for (const char* f : {"a.txt", "b.txt"}) fs::remove(local_dir("p") / f);
  const SyncPreview p = planned("p");
  std::mutex mutex;
  std::vector<std::string> asked;
  watch_rc([&](std::string_view endpoint, const nlohmann::json& params) {
    if (endpoint != "operations/deletefile" && !endpoint.starts_with("job/")) return;
    const std::lock_guard lock(mutex);
    // rclone runs a call as a background job when `_async` is given; the suffix makes such a call
    // fail the comparison below.
    asked.push_back(std::string(endpoint) + (params.contains("_async") ? " (job)" : ""));
  });
  auto r = execute(p);
  // The watcher refers to local variables of this test, so it is removed before they go out of
  // scope.
  watch_rc(nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(asked, (std::vector<std::string>{"operations/deletefile", "operations/deletefile"}));
  EXPECT_FALSE(fs::exists(remote_dir("p") / "a.txt"));
  EXPECT_FALSE(fs::exists(remote_dir("p") / "b.txt"));
  EXPECT_TRUE(fs::exists(remote_dir("p") / "keep.txt"));
}

TEST_F(Execute, StaleDeletesAreNotExecuted) {
  synced_pair("p", {"local.txt", "remote.txt"});
  fs::remove(remote_dir("p") / "local.txt");  // plans a local delete
  fs::remove(local_dir("p") / "remote.txt");  // plans a remote delete
  const SyncPreview p = planned("p");
  // The size still matches the plan, so a check by size alone would delete this edit; the time,
  // 500 seconds later, gives it away.
  write_file(local_dir("p") / "local.txt", "content of LOCAL.txt", kT0 + 500);  // same length
  write_file(remote_dir("p") / "remote.txt", "rewritten", kT0 + 500);           // new time

  auto r = execute(p);
  ASSERT_FALSE(r);
  for (const auto& [path, row] : rows_by_path(p.batch_id)) {
    EXPECT_EQ(row.status, "failed") << path;
    EXPECT_EQ(row.error_message.value_or(""),
              fmt::format("Target changed after the preview; not deleted: {}", path));
  }
  EXPECT_EQ(read_text(local_dir("p") / "local.txt"), "content of LOCAL.txt");
  EXPECT_EQ(read_text(remote_dir("p") / "remote.txt"), "rewritten");
}

TEST_F(Execute, LocalDeleteWithArchiveOffNeverRemovesAFolder) {
  synced_pair("p", {"a.txt"});
  // With the archive off, a local delete removes the target directly instead of moving it away.
  ASSERT_TRUE(db_->set_setting("safetyTrashEnabled", "false"));
  fs::remove(remote_dir("p") / "a.txt");
  const SyncPreview p = planned("p", /*confirm_empty_root=*/true);
  fs::remove(local_dir("p") / "a.txt");
  // A folder now stands where the planned file was. The delete must fail on it, since removing it
  // recursively would take inner.txt along.
  write_file(local_dir("p") / "a.txt/inner.txt", "x");

  ASSERT_FALSE(execute(p));
  EXPECT_EQ(rows_by_path(p.batch_id).at("a.txt").status, "failed");
  EXPECT_TRUE(fs::exists(local_dir("p") / "a.txt/inner.txt"));
}

TEST_F(Execute, ZeroTransfersRunsCopiesOneAtATime) {
  // Zero must act as one transfer: neither stalling the batch nor lifting the limit.
  ASSERT_TRUE(db_->set_setting("customTransfers", "0"));
  synced_pair("p", {});
  for (const auto& f : numbered(4)) write_file(local_dir("p") / f, f);
  const SyncPreview p = planned("p");
  // One at a time: whenever an upload starts, every earlier one has landed.
  std::vector<std::string> started;
  int overlaps = 0;
  on_started_ = [&](const db::SyncOperation& op) {
    for (const auto& earlier : started) {
      // The fourth upload, for example, checks that the three before it are already on the remote.
      if (!fs::exists(remote_dir("p") / earlier)) ++overlaps;
    }
    started.push_back(op.target_path);
  };
  ASSERT_TRUE(execute(p));
  EXPECT_EQ(started.size(), 4u);
  EXPECT_EQ(overlaps, 0);
  for (const auto& r : batch_rows(p.batch_id)) EXPECT_EQ(r.status, "completed");
}

TEST_F(Execute, WorkerKilledDuringTheDeletePassFailsTheDeletes) {
  synced_pair("p", {"a.txt", "b.txt"});
  for (const char* f : {"a.txt", "b.txt"}) fs::remove(local_dir("p") / f);
  const SyncPreview p = planned("p", /*confirm_empty_root=*/true);
  on_started_ = [&](const db::SyncOperation&) {
    // The hook also runs for the second delete, when the worker is already dead, so the kill is
    // done once.
    if (rclone_.is_running()) rclone_.kill_hard();
  };
  auto r = execute(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("2 operation(s) failed: ")) << r.error();
  for (const auto& row : batch_rows(p.batch_id)) {
    EXPECT_EQ(row.status, "failed");
    EXPECT_TRUE(row.error_message && row.error_message->starts_with("rclone error: "));
  }
  EXPECT_TRUE(fs::exists(remote_dir("p") / "a.txt"));
  EXPECT_TRUE(fs::exists(remote_dir("p") / "b.txt"));
}

TEST_F(Execute, WorkerKilledMidDownloadLeavesNoTruncatedFile) {
  synced_pair("p", {"big.bin"});
  const std::string old_content = read_text(local_dir("p") / "big.bin");
  // 6 MiB at the 1M limit set below takes about six seconds, long enough to catch the download
  // half done.
  std::string big(6 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  write_file(remote_dir("p") / "big.bin", big, kT0 + 100);
  const SyncPreview p = planned("p");
  ASSERT_EQ(only_change(p), "updates/to_local");
  ASSERT_TRUE(rclone_.call_json("core/bwlimit", {{"rate", "1M"}}));

  std::atomic<bool> stop{false};
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    while (!stop) {
      for (const auto& t : temp_files(local_dir("p"))) {
        std::error_code ec;
        // Waits for a temp file that holds some data. The file may vanish between listing and
        // measuring; file_size then returns its maximum value, which passes the first test, so the
        // error code is checked too.
        if (fs::file_size(t, ec) > 0 && !ec) {
          rclone_.kill_hard();
          killed = true;
          return;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto r = execute(p);
  // Set before the join: if no partial file ever appeared, the killer thread would otherwise loop
  // forever.
  stop = true;
  killer.join();
  ASSERT_TRUE(killed) << "the download ended before the worker could be killed";
  ASSERT_FALSE(r);
  EXPECT_EQ(rows_by_path(p.batch_id).at("big.bin").status, "failed");
  // The old content is intact because the data went to a temp file first; the target is replaced
  // only after a complete download.
  EXPECT_EQ(read_text(local_dir("p") / "big.bin"), old_content);
  EXPECT_TRUE(temp_files(local_dir("p")).empty());

  // A new worker: the next preview downloads again and never uploads.
  ASSERT_TRUE(rclone_.start());
  // The restarted worker needs a client with its current port and credentials, and the
  // orchestrator must be rebuilt to use it.
  rc_ = std::make_shared<sidecar::RcClient>(rclone_.port(), rclone_.user(), rclone_.pass());
  rebuild();
  // The local file still matches its baseline, so only the remote counts as changed. A truncated
  // local file would have looked like a user's edit.
  EXPECT_EQ(only_change(planned("p")), "updates/to_local");
}

TEST_F(Execute, AFileRewrittenDuringTheBatchIsUploadedNextTime) {
  // With one transfer at a time, the first upload is over when the second starts, so the rewrite
  // falls between that upload and the end of the batch.
  ASSERT_TRUE(db_->set_setting("customTransfers", "1"));
  synced_pair("p", {});
  write_file(local_dir("p") / "a.txt", "first version");
  write_file(local_dir("p") / "b.txt", "another file");
  const SyncPreview p = planned("p");
  const auto rows = batch_rows(p.batch_id);
  ASSERT_EQ(rows.size(), 2u);
  // Takes the order from the stored rows instead of assuming that a.txt goes first.
  const std::string first = rows[0].target_path;
  const std::string second = rows[1].target_path;
  on_started_ = [&](const db::SyncOperation& op) {
    if (op.target_path == second) {
      write_file(local_dir("p") / first, "FIRST VERSION", kT0 + 500);  // same length
    }
  };
  ASSERT_TRUE(execute(p));
  on_started_ = nullptr;
  const SyncPreview next = planned("p");
  ASSERT_EQ(next.updates.size(), 1u) << only_change(next);
  EXPECT_EQ(next.updates[0].relative_path, first);
  // The baseline must describe the version that was uploaded. If it were read from disk at the end
  // of the batch, the rewrite would be recorded as synced and never sent.
  EXPECT_EQ(next.updates[0].direction, "to_remote");
}

TEST_F(Execute, MissingLocalRootOfASyncedPairIsNotCreated) {
  synced_pair("p", {"a.txt"});
  write_file(remote_dir("p") / "b.txt", "b");
  const SyncPreview p = planned("p");
  // The whole folder vanishes after planning, as with an unmounted disk. Recreating it would leave
  // a.txt missing there, which could later read as a deletion.
  fs::remove_all(local_dir("p"));
  auto r = execute(p);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(local_dir("p")));
  EXPECT_TRUE(has_activity("Sync Failed"));
  // The run stops before any row is touched, so even the planned download of b.txt stays planned.
  for (const auto& row : batch_rows(p.batch_id)) EXPECT_EQ(row.status, "planned");
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
