// A running worker that dies on its own, under the sidecar manager with a
// real `rclone rcd`: it is reaped and reported as it happens, calls fail at
// once instead of trying its dead port, and it is started again when the
// restart policy allows.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "fake_keyring.h"
#include "scoped_env.h"
#include "sidecar/config_security.h"
#include "sidecar/manager.h"
#include "sidecar/secret_store.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quorvane::sidecar {
namespace {

using namespace std::chrono_literals;
using quorvane::test::eventually;

// Bounds a hang only: a death is noticed far sooner.
constexpr auto kNoticeBound = std::chrono::seconds(20);

struct Death {
  process::ExitStatus status;
  bool restarting = false;
};

// 'Z' for a child nobody reaped, nothing once it is gone.
std::optional<char> process_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

class WorkerDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.private_home(home_.path());
    config_security::testing::reset();
    secrets::testing::use_keyring(std::make_shared<testing::FakeKeyring>());
    auto secured = config_security::initialize(home_.file("data"));
    ASSERT_TRUE(secured) << secured.error();
  }
  void TearDown() override {
    manager_.reset();
    config_security::testing::reset();
    secrets::testing::reset();
  }

  SidecarManager& make(std::chrono::milliseconds restart_min_uptime) {
    SidecarOptions o;
    o.ready_poll_interval = 100ms;
    o.ready_attempts = 100;
    o.restart_min_uptime = restart_min_uptime;
    manager_ = std::make_unique<SidecarManager>(*manager::pick_loopback_port(), SettingsReader{},
                                                std::move(o));
    manager_->set_worker_exited_hook([this](const process::ExitStatus& status, bool restarting) {
      std::lock_guard lock(mutex_);
      deaths_.push_back({status, restarting});
    });
    return *manager_;
  }

  std::vector<Death> deaths() {
    std::lock_guard lock(mutex_);
    return deaths_;
  }

  test::TempDir home_{"qv-worker-death"};
  testing::ScopedEnv env_;
  std::unique_ptr<SidecarManager> manager_;
  std::mutex mutex_;
  std::vector<Death> deaths_;
};

TEST_F(WorkerDeath, AKilledWorkerIsReapedReportedAndStartedAgain) {
  auto& m = make(0ms);
  ASSERT_TRUE(m.start());
  const RcClient rc(m.link());
  ASSERT_TRUE(rc.noop());
  const std::uint32_t first = *m.pid();

  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !deaths().empty(); }, kNoticeBound))
      << "the death was not noticed";
  const Death death = deaths().front();
  EXPECT_EQ(death.status.signal, SIGKILL) << death.status.to_string();
  EXPECT_TRUE(death.restarting);
  EXPECT_EQ(process_state(first), std::nullopt) << "the dead worker was left unreaped";

  // The same client reaches the new worker.
  ASSERT_TRUE(eventually([&] { return m.pid() && *m.pid() != first && rc.noop(); }, kNoticeBound));
  EXPECT_EQ(deaths().size(), 1u);
}

TEST_F(WorkerDeath, CallsFailAtOnceWhileTheWorkerIsNotStartedAgain) {
  auto& m = make(std::chrono::hours(1));
  ASSERT_TRUE(m.start());
  const RcClient rc(m.link());
  ASSERT_TRUE(rc.noop());
  const std::uint32_t pid = *m.pid();

  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !deaths().empty(); }, kNoticeBound));
  EXPECT_FALSE(deaths().front().restarting);
  EXPECT_EQ(process_state(pid), std::nullopt);
  EXPECT_FALSE(m.is_running());
  EXPECT_EQ(m.pid(), std::nullopt);
  auto refused = rc.noop();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_worker_gone()) << refused.error();

  // The next start is the caller's, as before.
  ASSERT_TRUE(m.start());
  EXPECT_TRUE(rc.noop());
}

TEST_F(WorkerDeath, AStopIsNoDeath) {
  auto& m = make(0ms);
  ASSERT_TRUE(m.start());
  ASSERT_TRUE(m.stop());
  EXPECT_FALSE(m.is_running());
  EXPECT_TRUE(deaths().empty());
}

}  // namespace
}  // namespace quorvane::sidecar
