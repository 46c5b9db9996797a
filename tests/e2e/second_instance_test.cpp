// Two starts of the desktop application in a session without a D-Bus
// session bus: the second says the program runs already and ends, and it
// touches nothing of the first (its connection file, its batches).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/process.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace quorvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Starts the program as child processes that share one temporary home and runtime folder, and
// judges them from outside by exit status, stderr and the connection file. That file serves twice:
// its appearance tells that the first instance is up, and its unchanged text shows that the second
// start did not rewrite it. The order matters: the first process must be running before the second
// starts, and must have ended before the third one does.
class BusLessDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    runtime_ = home_.mkdir("runtime");
    ::chmod(runtime_.c_str(), 0700);
  }

  process::Command app_command() const {
    process::Command cmd(QUORVANE_EXE);
    cmd.env("HOME", home_.path().string());
    cmd.env("XDG_RUNTIME_DIR", runtime_.string());
    // An inherited XDG_DATA_HOME would take precedence over HOME, and connection_file() looks
    // under the temporary home.
    for (const char* key : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                            "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"}) {
      cmd.env_remove(key);
    }
    cmd.set_stdout(process::Stdio::null());
    cmd.set_stderr(process::Stdio::null());
    return cmd;
  }

  fs::path connection_file() const {
    return home_.path() / ".local/share/com.quorvane.client/.quorvane-ipc.json";
  }

  test::TempDir home_{"qv-two-apps"};
  fs::path runtime_;
};

TEST_F(BusLessDesktop, TheSecondStartSaysSoAndLeavesTheFirstAlone) {
  auto first = process::Child::spawn(app_command());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(
      test::eventually([&] { return fs::exists(connection_file()); }, std::chrono::minutes(1)));
  const std::string details = test::read_text(connection_file());

  process::Command second = app_command();
  // app_command() sends stderr to null, so the message checked below needs a pipe in its place.
  second.set_stderr(process::Stdio::piped());
  process::RunOptions options;
  options.timeout = std::chrono::minutes(1);
  auto ran = process::run(second, options);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->status.code, 0);
  EXPECT_THAT(ran->stderr_text, HasSubstr("Quorvane is already running."));
  EXPECT_EQ(test::read_text(connection_file()), details);
  // An empty optional means the process has not exited yet, so a value here would be the first
  // instance's end.
  auto still = first->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the first instance ended";

  ASSERT_TRUE(first->kill(SIGTERM));
  // Waiting for the exit keeps the third start from meeting an instance that is still shutting
  // down.
  auto ended = first->wait(std::chrono::minutes(1));
  ASSERT_TRUE(ended && ended->has_value());

  // With the first gone, a new start runs.
  auto third = process::Child::spawn(app_command());
  ASSERT_TRUE(third) << third.error().message;
  const auto before = fs::last_write_time(connection_file());
  EXPECT_TRUE(test::eventually(
      [&] {
        return fs::exists(connection_file()) && fs::last_write_time(connection_file()) != before;
      },
      std::chrono::minutes(1)));
  ASSERT_TRUE(third->kill(SIGTERM));
  (void)third->wait(std::chrono::minutes(1));
}

}  // namespace
}  // namespace quorvane::e2e
