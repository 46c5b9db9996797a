// The remote-control calls a batch makes against a real rclone worker,
// counted from the client's own request log: finished jobs are never
// stopped, and statistics are asked for only while someone shows progress,
// at most once per status poll.

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "engine_test_util.h"
#include "sidecar/log_capture.h"
#include "support/file_text.h"

namespace quorvane::sync_engine::testing {
namespace {

// Calls per endpoint in the client's debug lines ("POST #12 job/status ...").
std::map<std::string, int> calls_by_endpoint(const std::string& log) {
  std::map<std::string, int> out;
  static const std::regex line(R"(POST #\d+ ([a-z]+/[a-z]+) )");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    ++out[(*it)[1].str()];
  }
  return out;
}

class RemoteJobCalls : public ExecutingEngineTest {};

TEST_F(RemoteJobCalls, FinishedJobsAreNotStoppedAndStatsFollowTheProgressCallback) {
  struct Case {
    const char* name;
    bool with_progress;
  };
  for (const Case c : {Case{"progress shown", true}, Case{"nobody watching", false}}) {
    SCOPED_TRACE(c.name);
    const std::string name = c.with_progress ? "shown" : "quiet";
    fs::create_directories(remote_root_ / name);
    auto pair = add_pair(make_pair(name, local_.path() / name, "a:" + name));
    constexpr int kFiles = 6;
    for (int i = 0; i < kFiles; ++i) {
      write_file(local_.path() / name / fmt::format("dir/f{}.txt", i), fmt::format("file {}", i));
    }
    auto planned = preview(pair.id);
    ASSERT_TRUE(planned) << planned.error();
    ASSERT_EQ(planned->creates.size(), static_cast<std::size_t>(kFiles));
    auto rows = db_->get_batch_operations(planned->batch_id);
    ASSERT_TRUE(rows);

    std::atomic<int> updates{0};
    ProgressCallback progress;
    if (c.with_progress) progress = [&](const ProgressUpdate&) { ++updates; };
    std::map<std::string, int> calls;
    {
      sidecar::testing::LogCapture log("rclone_rc=debug,warn");
      auto done = runtime::block_on(orchestrator_->execute_batch(
          std::nullopt, planned->batch_id, *rows, planned->sync_pair_id, progress));
      ASSERT_TRUE(done) << done.error();
      calls = calls_by_endpoint(log.text());
    }
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = fmt::format("dir/f{}.txt", i);
      EXPECT_EQ(test::read_text(remote_root_ / name / rel), fmt::format("file {}", i)) << rel;
    }

    EXPECT_GE(calls["operations/copyfile"], kFiles);
    EXPECT_GE(calls["job/status"], kFiles);
    EXPECT_EQ(calls["job/stop"], 0);
    // No earlier batch of the pair left its group: no job is looked at one by
    // one (each such look is a job of its own in the worker).
    EXPECT_EQ(calls["job/list"], 0);
    // Besides the samples, the batch looks once at its own group before
    // dropping it.
    if (c.with_progress) {
      EXPECT_GT(updates.load(), 0);
      // One sample per status answer of a copy at most; moves poll without.
      EXPECT_GE(calls["core/stats"], 2);
      EXPECT_LE(calls["core/stats"], calls["job/status"] + 1);
    } else {
      EXPECT_EQ(calls["core/stats"], 1);
    }
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
