// The pure helpers of batch execution: remote path joins, the "not found"
// texts that count as done, the poll waits, progress samples and the
// summary text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sync_engine/baseline.h"
#include "sync_engine/execution_options.h"
#include "sync_engine/progress.h"
#include "sync_engine/remote_jobs.h"

namespace quorvane::sync_engine {
namespace {

using namespace std::chrono_literals;

TEST(JoinRemotePath, Cases) {
  struct Case {
    const char* base;
    const char* rel;
    const char* want;
  };
  for (const Case& c :
       {Case{"Docs/", "/a/b.txt", "Docs/a/b.txt"}, Case{"", "/x", "x"}, Case{"Docs//", "", "Docs"},
        Case{"a", "b", "a/b"}, Case{"a", "../b", "a/../b"}}) {
    EXPECT_EQ(orchestrator::join_remote_path(c.base, c.rel), c.want) << c.base << " + " << c.rel;
  }
}

TEST(IsNotFoundError, OnlyTheObjectOrFolderItself) {
  EXPECT_TRUE(orchestrator::is_not_found_error("API error: object not found"));
  EXPECT_TRUE(orchestrator::is_not_found_error("rclone error: OBJECT NOT FOUND"));
  EXPECT_TRUE(orchestrator::is_not_found_error("directory not found"));
  EXPECT_FALSE(orchestrator::is_not_found_error("API error: job not found"));
  EXPECT_FALSE(orchestrator::is_not_found_error(
      "didn't find section in config file: remote not found in config"));
  EXPECT_FALSE(orchestrator::is_not_found_error("file doesn't exist"));
  EXPECT_FALSE(orchestrator::is_not_found_error("Connection error: connection refused"));
}

TEST(PollWait, StartsShortAndDoublesUpToTheIntervalPlusSpread) {
  ExecutionOptions o;
  EXPECT_EQ(orchestrator::poll_wait(o, 1000, 10, 0), 2ms);
  EXPECT_EQ(orchestrator::poll_wait(o, 1000, 10, 1), 4ms);
  EXPECT_EQ(orchestrator::poll_wait(o, 1000, 10, 5), 64ms);
  EXPECT_EQ(orchestrator::poll_wait(o, 1000, 10, 20), 1000ms);
  EXPECT_EQ(orchestrator::poll_wait(o, 1000, 7, 20), 1350ms);
  EXPECT_EQ(orchestrator::poll_wait(o, 100, 3, 0), 2ms);
  EXPECT_EQ(orchestrator::poll_wait(o, 100, 3, 10), 250ms);
}

// The worker forgets a finished job 5 s after it ends: the Balance and
// Power Saving intervals (8 s, 15 s) would let a poller come back too late.
TEST(PollWait, NoProfileWaitsLongerThanTheCeilingPlusSpread) {
  ExecutionOptions o;
  EXPECT_EQ(orchestrator::poll_wait(o, 8000, 10, 20), kJobPollCeiling);
  EXPECT_EQ(orchestrator::poll_wait(o, 15000, 9, 20), kJobPollCeiling + 9 * kPollSpreadStep);
}

TEST(PollWait, ABulkJobIsAskedAtLeastTwiceASecondWhateverTheProfileSays) {
  ExecutionOptions o;
  EXPECT_EQ(orchestrator::bulk_poll_wait(o, 0), 2ms);
  EXPECT_EQ(orchestrator::bulk_poll_wait(o, 3), 16ms);
  EXPECT_EQ(orchestrator::bulk_poll_wait(o, 40), 500ms);
  o.first_poll_delay = 0ms;  // never a busy loop
  EXPECT_EQ(orchestrator::bulk_poll_wait(o, 0), 1ms);
}

sidecar::RcTransfer transfer(std::string name, std::uint64_t bytes, double speed) {
  sidecar::RcTransfer t;
  t.name = std::move(name);
  t.size = 1000;
  t.bytes = bytes;
  t.speed = speed;
  return t;
}

TEST(Progress, TransferMatchingNeedsASlashBoundary) {
  EXPECT_TRUE(orchestrator::transfer_names_file("b.txt", "b.txt"));
  EXPECT_TRUE(orchestrator::transfer_names_file("Docs/b.txt", "b.txt"));
  EXPECT_FALSE(orchestrator::transfer_names_file("ab.txt", "b.txt"));
  EXPECT_FALSE(orchestrator::transfer_names_file("txt", "b.txt"));
  EXPECT_FALSE(orchestrator::transfer_names_file("b.txt/x", "b.txt"));
}

TEST(Progress, SampleBecomesOneUpdate) {
  const ProgressContext ctx{"dir/b.txt", "to_remote", nullptr, 5000};
  sidecar::RcStats stats;
  stats.bytes = 1234;
  stats.speed = 99;
  // No transfers: the group's figures only.
  EXPECT_EQ(orchestrator::progress_from_stats(ctx, stats),
            (ProgressUpdate{"dir/b.txt", "to_remote", 0, 0, 1234, 5000, 99}));
  // The first transfer naming the file wins; others' names do not match.
  stats.transferring = std::vector<sidecar::RcTransfer>{
      transfer("x/adir/b.txt", 1, 1), transfer("r/dir/b.txt", 2, 2), transfer("dir/b.txt", 3, 3)};
  EXPECT_EQ(orchestrator::progress_from_stats(ctx, stats),
            (ProgressUpdate{"dir/b.txt", "to_remote", 2, 1000, 1234, 5000, 2}));
  // None names it: the first in flight supplies the file figures.
  stats.transferring = std::vector<sidecar::RcTransfer>{transfer("other.txt", 7, 70)};
  EXPECT_EQ(orchestrator::progress_from_stats(ctx, stats),
            (ProgressUpdate{"dir/b.txt", "to_remote", 7, 1000, 1234, 5000, 70}));
}

// A job of many files names no single file: each file in flight gets an
// update under its own name, with its own figures.
TEST(Progress, AJobOfManyFilesReportsEachFileInFlight) {
  std::vector<ProgressUpdate> got;
  const ProgressContext ctx{"", "to_local", [&](const ProgressUpdate& u) { got.push_back(u); },
                            5000};
  sidecar::RcStats stats;
  stats.bytes = 1234;
  stats.speed = 99;
  orchestrator::report_transfer_progress(ctx, stats);
  EXPECT_EQ(got, (std::vector<ProgressUpdate>{{"", "to_local", 0, 0, 1234, 5000, 99}}));
  got.clear();
  stats.transferring =
      std::vector<sidecar::RcTransfer>{transfer("d/a.txt", 1, 10), transfer("b.txt", 2, 20)};
  orchestrator::report_transfer_progress(ctx, stats);
  EXPECT_EQ(got, (std::vector<ProgressUpdate>{{"d/a.txt", "to_local", 1, 1000, 1234, 5000, 10},
                                              {"b.txt", "to_local", 2, 1000, 1234, 5000, 20}}));
}

TEST(Progress, ReportCallsTheCallbackAndSurvivesItsException) {
  int calls = 0;
  ProgressContext ctx{"a", "to_local",
                      [&](const ProgressUpdate&) {
                        ++calls;
                        throw std::runtime_error("page gone");
                      },
                      1};
  orchestrator::report_transfer_progress(ctx, sidecar::RcStats{});
  EXPECT_EQ(calls, 1);
}

db::SyncOperation op(std::string type, std::string direction, std::string path,
                     std::int64_t size = 0) {
  db::SyncOperation o;
  o.id = path;
  o.operation_type = std::move(type);
  o.direction = std::move(direction);
  o.source_path = path;
  o.target_path = std::move(path);
  o.file_size = size;
  return o;
}

TEST(Summary, CountsPerSideAndThreeExamplesEach) {
  std::vector<db::SyncOperation> ops;
  for (int i = 0; i < 5; ++i) ops.push_back(op("create", "to_remote", fmt::format("u{}", i), 10));
  ops.push_back(op("delete", "to_local", "d1"));
  ops.push_back(op("delete", "to_local", "d2"));
  ops.push_back(op("create", "sideways", "odd", 1));
  EXPECT_EQ(orchestrator::summary_detail(ops, 51),
            "Local side: +0 created, ~0 updated, -2 deleted, r0 renamed\n"
            "Remote side: +5 created, ~0 updated, -0 deleted, r0 renamed\n"
            "Transferred bytes: 51\n"
            "Examples: Local <- Remote: delete d1 | Local <- Remote: delete d2\n"
            "Examples: Remote <- Local: create u0 | Remote <- Local: create u1 | Remote <- "
            "Local: create u2");
}

TEST(BaselinePaths, RenamesDropTheOldPathAndRecordTheNew) {
  auto rename = op("rename", "to_remote", "new.txt");
  rename.source_path = "old.txt";
  const std::vector<db::SyncOperation> ops{op("delete", "to_local", "gone.txt"), rename,
                                           op("update", "to_local", "u.txt"),
                                           op("create", "to_local", "failed.txt")};
  const auto paths = orchestrator::baseline_paths(ops, {ops[0].id, ops[1].id, ops[2].id});
  EXPECT_EQ(paths.stale, (std::vector<std::string>{"gone.txt", "old.txt"}));
  EXPECT_EQ(paths.recorded, (std::vector<std::string>{"new.txt", "u.txt"}));
}

TEST(RemoteHashValue, CaseInsensitiveTypeLowerCaseValue) {
  sidecar::ListItem item;
  item.hashes = {{"QuickXor", "ABCD"}};
  EXPECT_EQ(orchestrator::remote_hash_value(item, "quickxor"), "quickxor:abcd");
  EXPECT_EQ(orchestrator::remote_hash_value(item, "md5"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::sync_engine
