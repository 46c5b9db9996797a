// The health and memory checks against a real `rclone rcd` run by the real
// sidecar manager, and the memory limit's preference precedence.

#include "watchdog/monitor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "db/db_pool.h"
#include "platform/pair_lock.h"
#include "runtime/runtime.h"
#include "sidecar/config_security.h"
#include "sidecar/log_capture.h"
#include "sidecar/manager.h"
#include "sidecar/rclone_binary.h"
#include "sidecar/scoped_env.h"
#include "support/eventually.h"
#include "watchdog_test_support.h"

namespace quorvane::watchdog::monitor {
namespace {

using namespace std::chrono_literals;
using sidecar::testing::LogCapture;
using sidecar::testing::ScopedEnv;

using quorvane::test::eventually;

// The first key that holds a usable number decides: the capital-B key, then the legacy key, then
// the start-up value passed in, here 700. Text such as "lots", "3.5" or an empty string is passed
// over rather than read as 0.
TEST(CurrentRssLimit, PreferencePrecedenceTable) {
  test::TempDir dir("qv-limits");
  auto db = testing::open_store(dir.path());
  ASSERT_TRUE(db);
  struct Case {
    std::optional<std::string> upper;   // rcloneMemoryLimitMB
    std::optional<std::string> legacy;  // rcloneMemoryLimitMb
    std::uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 700},  // the start-up value
      {"1024", "300", 1024},              // the capital B wins
      {"lots", "300", 300},               // not a number: the legacy key decides
      {"+64", std::nullopt, 64},
      {std::nullopt, "300", 300},
      {std::nullopt, "3.5", 700},
      {"", "", 700},
      {"-1", std::nullopt, 18446744073709551615ull},  // compared as unsigned
  };
  for (const auto& c : cases) {
    // Clears both keys between cases. Without it the "+64" of the fourth case would still be
    // stored in the fifth, which would then give 64 instead of 300.
    ASSERT_TRUE(db->reset_settings());
    if (c.upper) {
      ASSERT_TRUE(db->set_setting(kMemoryLimitKey, *c.upper));
    }
    if (c.legacy) {
      ASSERT_TRUE(db->set_setting(kMemoryLimitLegacyKey, *c.legacy));
    }
    EXPECT_EQ(current_rss_limit(*db, 700), c.expected)
        << c.upper.value_or("-") << " / " << c.legacy.value_or("-");
  }
}

// Gives each test its own home folder, store, port and sidecar manager. SetUp does not start the
// worker, so a test first sees the state without one and then calls start() itself.
class MonitorWithRclone : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.private_home(home_.path());
    // This is state outside the fixture; TearDown resets it so that it does not reach the next
    // test.
    sidecar::config_security::testing::set("monitor-test-password",
                                           home_.file("data/rclone/rclone.conf"));
    db_ = testing::open_store(home_.file("data"));
    ASSERT_TRUE(db_);
    sidecar::SidecarOptions options;
    options.ready_poll_interval = quorvane::test::kReadyPoll;
    options.ready_attempts = quorvane::test::kReadyAttempts;
    options.restart_min_uptime = std::chrono::hours(1);  // a killed worker stays stopped
    const auto port = sidecar::manager::pick_loopback_port();
    ASSERT_TRUE(port);
    config_.sidecar = std::make_shared<SharedSidecar>(*port, sidecar::SettingsReader{}, options);
    config_.db = db_;
    config_.data_dir = home_.file("data");
    const auto data = home_.file("data");
    // The path is captured by value, so the closure does not depend on SetUp's local variable. The
    // coroutine reads it through the closure, so the closure stored in config_ must outlive any
    // task it returns.
    config_.sync_activity = [data]() -> runtime::Task<bool> {
      auto held = platform::pair_lock::any_held(data);
      co_return !held || *held;  // an unreadable lock folder counts as busy
    };
  }
  // GoogleTest runs TearDown even after a fatal failure in SetUp, when config_.sidecar may still
  // be null, hence the check. The manager is stopped before the password state is reset.
  void TearDown() override {
    if (config_.sidecar) {
      auto manager = runtime::block_on(config_.sidecar->write());
      (void)manager->stop();
    }
    sidecar::config_security::testing::reset();
  }

  // The write guard is a temporary that ends with the return statement, so the caller uses the
  // manager without holding it. Do not call this while a check is in progress on another thread.
  sidecar::SidecarManager& manager() {
    // Tests drive the manager directly between checks; nothing else runs.
    return *config_.sidecar->try_write().value();
  }
  std::optional<std::uint32_t> pid() { return manager().pid(); }

  // Declared first and so destroyed last, after the environment, the store handle and the config
  // that use paths below it.
  test::TempDir home_{"qv-monitor"};
  ScopedEnv env_;
  std::shared_ptr<db::DbPool> db_;
  MonitorConfig config_;
};

// Follows one worker through the health check: not started, running, then killed from outside. The
// check itself starts nothing: after the kill it reports Stopped, and the test has to call start()
// for a new worker.
TEST_F(MonitorWithRclone, HealthOfAStoppedARunningAndAZombieWorker) {
  LogCapture log("info");
  EXPECT_EQ(runtime::block_on(check_health(config_)), HealthOutcome::Stopped);

  ASSERT_TRUE(manager().start()) << log.text();
  const auto worker = pid();
  ASSERT_TRUE(worker);
  EXPECT_EQ(runtime::block_on(check_health(config_)), HealthOutcome::Alive);
  EXPECT_FALSE(log.contains("has died"));

  // Killed: the manager collects it as it dies, so no zombie waits for the
  // watchdog, which finds the worker stopped; the next sync starts one.
  ASSERT_EQ(::kill(static_cast<pid_t>(*worker), SIGKILL), 0);
  // The kill returns before the manager has noticed the death, so the test polls until the pid is
  // gone. Checking at once would race with that.
  ASSERT_TRUE(eventually([&] { return !pid().has_value(); }));
  EXPECT_FALSE(process_alive(*worker));
  EXPECT_EQ(runtime::block_on(check_health(config_)), HealthOutcome::Stopped);
  ASSERT_TRUE(manager().start()) << log.text();
  EXPECT_NE(pid(), worker);
}

// Takes the memory check through its outcomes in order: no worker, within limits, over the limit
// but deferred, then restarted. The pid tells a real restart from a mere report.
TEST_F(MonitorWithRclone, OverTheLimitTheIdleWorkerIsRestartedButNeverUnderARunningBatch) {
  LogCapture log("info");
  EXPECT_EQ(runtime::block_on(check_memory(config_)), MemoryOutcome::NoWorker);

  ASSERT_TRUE(manager().start()) << log.text();
  const auto first = pid();
  ASSERT_TRUE(first);
  // No preference is stored yet, so the limit that came with config_ applies.
  EXPECT_EQ(runtime::block_on(check_memory(config_)), MemoryOutcome::WithinLimits);

  // 1 MB through the preference, as the user would set it.
  ASSERT_TRUE(db_->set_setting(kMemoryLimitKey, "1"));
  {
    // Another process runs a batch of a pair: the restart waits.
    testing::ForeignLockHolder batch(home_.file("data"), "pair-1");
    // If the holder had failed to get the lock, nothing would count as busy and the next check
    // would restart the worker instead of deferring.
    ASSERT_TRUE(batch.locked());
    EXPECT_EQ(runtime::block_on(check_memory(config_)), MemoryOutcome::Deferred);
    EXPECT_EQ(pid(), first);
    EXPECT_TRUE(manager().is_running());
    EXPECT_TRUE(log.contains("restart deferred while a sync runs")) << log.text();
  }
  // The holder went out of scope and its lock with it, so the same 1 MB limit that was deferred
  // above now leads to a restart.
  EXPECT_EQ(runtime::block_on(check_memory(config_)), MemoryOutcome::Restarted);
  const auto second = pid();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(manager().is_running());
  // The expected text stops at "RSS " and resumes at "MB exceeds" below, because the measured
  // figure differs from run to run. The pid must be that of the old worker.
  EXPECT_TRUE(log.contains(fmt::format(
      "WARN  quorvane_lib::watchdog::monitor] rclone memory policy triggered (pid {}): RSS ",
      *first)));
  EXPECT_TRUE(log.contains("MB exceeds limit 1 MB; restarting"));
  EXPECT_TRUE(
      log.contains("INFO  quorvane_lib::watchdog::monitor] rclone restarted after memory "
                   "policy trigger: RSS "));
}

// A failed reading must not be taken for zero or for too much memory: the outcome is
// InspectFailed, the log names the path and the worker keeps its pid.
TEST_F(MonitorWithRclone, AnUnreadableStatusFileIsReportedAndNothingRestarts) {
  LogCapture log("info");
  ASSERT_TRUE(manager().start());
  const auto worker = pid();
  test::TempDir empty_proc("qv-proc");
  // An empty folder stands in for /proc, so the live worker has no status file there. With the
  // limit set to 1 MB, a successful reading would have led to a restart.
  config_.proc_root = empty_proc.path();
  ASSERT_TRUE(db_->set_setting(kMemoryLimitKey, "1"));
  EXPECT_EQ(runtime::block_on(check_memory(config_)), MemoryOutcome::InspectFailed);
  EXPECT_TRUE(
      log.contains(fmt::format("Failed to inspect /proc memory for rclone pid {}: Failed "
                               "to read {}/{}/status: No such file or directory",
                               *worker, empty_proc.path().string(), *worker)))
      << log.text();
  EXPECT_EQ(pid(), worker);
}

}  // namespace
}  // namespace quorvane::watchdog::monitor
