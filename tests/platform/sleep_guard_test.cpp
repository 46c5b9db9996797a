// The sleep inhibitor with a stand-in `systemd-inhibit` on PATH that records
// its arguments and its pid, then holds like the real one.

#include "platform/sleep_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

class SleepGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto script = dir_.file("bin/systemd-inhibit");
    std::filesystem::create_directories(script.parent_path());
    std::ofstream(script) << "#!/bin/sh\necho \"$$ $*\" >> '" << record().string()
                          << "'\nexec sleep 1000\n";
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.file("bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  std::filesystem::path record() const { return dir_.file("record.txt"); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits until the stand-in has written its line (it runs after exec).
  bool recorded(std::size_t n) const {
    for (int i = 0; i < 2000 && lines().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return lines().size() >= n;
  }
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  test::TempDir dir_{"qv-sleep-guard"};
  std::string old_path_;
};

TEST_F(SleepGuardTest, HoldsTheInhibitorUntilReleased) {
  auto guard = SleepGuard::acquire();
  ASSERT_TRUE(guard.active());
  const pid_t pid = *guard.pid();
  ASSERT_TRUE(recorded(1));
  EXPECT_EQ(lines()[0], std::to_string(pid) +
                            " --what=sleep --who=Quorvane --why=Sync in progress --mode=block "
                            "sleep infinity");
  EXPECT_TRUE(alive(pid));
  guard.release();
  EXPECT_FALSE(guard.active());
  EXPECT_FALSE(alive(pid));  // killed and reaped: not even a zombie
  guard.release();           // a second release does nothing
}

TEST_F(SleepGuardTest, TwoGuardsAreIndependent) {
  std::optional<SleepGuard> first(SleepGuard::acquire());
  auto second = SleepGuard::acquire();
  ASSERT_TRUE(first->active() && second.active());
  const pid_t first_pid = *first->pid();
  const pid_t second_pid = *second.pid();
  first.reset();
  EXPECT_FALSE(alive(first_pid));
  EXPECT_TRUE(alive(second_pid));
  // Moving a guard moves the inhibitor, not a copy of it.
  SleepGuard moved = std::move(second);
  EXPECT_FALSE(second.active());
  EXPECT_EQ(moved.pid(), second_pid);
}

TEST_F(SleepGuardTest, WithoutTheProgramTheGuardDoesNothing) {
  ::setenv("PATH", dir_.file("empty").string().c_str(), 1);
  auto guard = SleepGuard::acquire();
  EXPECT_FALSE(guard.active());
  EXPECT_FALSE(guard.pid());
}

TEST_F(SleepGuardTest, AnInhibitorThatEndedAtOnceIsReaped) {
  auto guard = SleepGuard::acquire("/bin/true");
  ASSERT_TRUE(guard.active());
  const pid_t pid = *guard.pid();
  std::this_thread::sleep_for(100ms);
  guard.release();
  EXPECT_FALSE(alive(pid));
}

// The holder's thread going away (as in a crash) ends the inhibitor: the
// kernel sends it SIGKILL.
TEST_F(SleepGuardTest, TheInhibitorDiesWithItsThread) {
  std::optional<SleepGuard> guard;
  std::thread([&] { guard.emplace(SleepGuard::acquire()); }).join();
  ASSERT_TRUE(guard && guard->active());
  const pid_t pid = *guard->pid();
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 2000 && reaped == 0; ++i) {
    reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(reaped, pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  guard.reset();  // already reaped by the test: the release must not fail
}

}  // namespace
}  // namespace quorvane::platform
