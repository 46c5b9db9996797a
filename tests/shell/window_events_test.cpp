/*
 * Checks the window layer's helpers without opening a window: how the minimizeToTray setting is
 * read, which log line each rclone stop outcome gives, how an argument list is printed, and how
 * large a stack the context thread gets. The setting tests pass in small reader functions in place
 * of a store. Tests that look at log output send telemetry to a temporary file first and then
 * search its text.
 */
#include "shell/window_events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "shell/context_thread.h"
#include "shell/main_window.h"
#include "support/temp_dir.h"
#include "telemetry/testing.h"

namespace quorvane::shell {
namespace {

// Sends telemetry to a file in its own temporary directory for as long as the object lives. It
// must exist before the code under test logs, and text() can be called at any point after that.
class CapturedLog {
 public:
  CapturedLog() : dir_("qv-shell-log") {
    path_ = dir_.file("log.txt");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    telemetry::testing::reinit(dir_.path(), "debug", fd_);
  }
  ~CapturedLog() {
    // Telemetry is reset before the descriptor it was given is closed, so it cannot write to a
    // closed or reused number. The directory goes last, as members are destroyed after this body.
    telemetry::testing::reset();
    ::close(fd_);
  }
  std::string text() const {
    // Opens the file afresh by path, so reading starts at the beginning whatever the position of
    // the writing descriptor.
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  test::TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

SettingReader stored(std::optional<std::string> value) {
  // Captures the value by copy because the reader outlives this call. It also checks the key, so
  // asking for any other setting fails the test.
  return [value](std::string_view key) -> Result<std::optional<std::string>> {
    EXPECT_EQ(key, "minimizeToTray");
    return value;
  };
}

// Only the letter case is ignored: "tRuE" is on, but " true" with a space, "1" and the empty
// string are off. An absent value differs from an empty one and means on.
TEST(MinimizeToTray, OnWhenAbsentOrTrueInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {std::nullopt, true}, {"true", true},   {"TRUE", true}, {"True", true},
      {"tRuE", true},       {"false", false}, {"yes", false}, {"1", false},
      {" true", false},     {"true ", false}, {"", false},    {"truee", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minimize_to_tray_enabled(stored(c.value)), c.on) << c.value.value_or("(absent)");
  }
  // An empty std::function, with no reader to call at all, also counts as on.
  EXPECT_TRUE(minimize_to_tray_enabled(SettingReader{}));
}

TEST(MinimizeToTray, ReadErrorCountsAsOnWithAWarning) {
  CapturedLog log;
  SettingReader broken = [](std::string_view) -> Result<std::optional<std::string>> {
    return err("database is locked");
  };
  EXPECT_TRUE(minimize_to_tray_enabled(broken));
  // Searches from the level onwards, so whatever the line has before it does not matter; the two
  // spaces after WARN do.
  EXPECT_NE(log.text().find("WARN  quorvane_lib] Failed to read minimizeToTray setting, "
                            "defaulting to true: database is locked"),
            std::string::npos)
      << log.text();
}

TEST(RcloneStopAtExit, EachOutcomeHasItsLine) {
  CapturedLog log;
  log_rclone_stop({RcloneStop::Stopped, {}});
  log_rclone_stop({RcloneStop::NotRunning, {}});
  log_rclone_stop({RcloneStop::Failed, "kill failed"});
  const std::string text = log.text();
  EXPECT_NE(text.find("INFO  quorvane_lib] rclone stopped cleanly on app exit"), std::string::npos);
  EXPECT_NE(text.find("INFO  quorvane_lib] rclone was already stopped on app exit"),
            std::string::npos);
  EXPECT_NE(text.find("WARN  quorvane_lib] Failed to stop rclone on app exit: kill failed"),
            std::string::npos)
      << text;
}

TEST(SecondInstanceRecord, ArgumentsInDebugListForm) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"/usr/bin/quorvane", "--minimized"}),
            R"(["/usr/bin/quorvane", "--minimized"])");
  // The last argument holds a real line break, while the raw string expects a backslash and an n,
  // so the list stays on one line.
  EXPECT_EQ(debug_list({"a \"b\"", "c\\d", "e\nf"}), R"(["a \"b\"", "c\\d", "e\nf"])");
}

TEST(ContextThread, RunsOnAThreadWithTheRequestedStack) {
  std::size_t stack = 0;
  ASSERT_TRUE(run_on_large_stack([&] {
    pthread_attr_t attr;
    // A failed ASSERT leaves only this lambda, not the test; stack then stays 0 and the size check
    // below fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  // At least, not exactly, as the system may give a thread more stack than was requested.
  EXPECT_GE(stack, kContextThreadStack);
}

}  // namespace
}  // namespace quorvane::shell
