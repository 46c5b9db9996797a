/*
 * Checks how the answer of `busctl` becomes a MeteredState, how long that answer is reused, and
 * how the gate turns it into pausing and resuming automatic syncs. The first fixture runs a real
 * child process, a shell script found through PATH, and moves a clock by hand to expire the cache.
 * The second replaces the probe with a lambda that returns a settable state and counts its calls,
 * then compares log lines and activity records. Its gate lives for a whole test, so the order of
 * the questions matters: reports depend on the answer before.
 */
#include "platform/network.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "base/uuid.h"
#include "support/temp_dir.h"
#include "telemetry/testing.h"

namespace quorvane::platform::network {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fake `busctl` in a folder of its own, put first on PATH for the test. It
// records its arguments and each call next to itself, prints the scripted
// output and ends with the scripted status, or stalls when asked to.
class FakeBusctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv runs, because the pointer from getenv may
    // not outlive a change to the variable. An unset PATH is saved as an empty string.
    const char* old = getenv("PATH");
    saved_path_ = old != nullptr ? old : "";
    bin_ = dir_.mkdir("bin");
    use_path(bin_.string() + ":" + saved_path_);
  }
  void TearDown() override { use_path(saved_path_); }

  static void use_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

  // Each output byte becomes a three-digit octal escape for the shell's printf, so quotes,
  // newlines and bytes that are not text reach the probe unchanged: a newline turns into \012 and
  // 0xff into \377. The loop variable must be unsigned, or 0xff could widen to a negative int and
  // print far more than three digits.
  void install(std::string_view output, int exit_code = 0, bool stall = false) {
    std::string printf_arg;
    for (unsigned char c : output) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      printf_arg += buf;
    }
    std::string script = "#!/bin/sh\nd=\"${0%/*}\"\nprintf '%s\\n' \"$@\" > \"$d/args\"\n";
    script += "echo call >> \"$d/calls\"\n";
    script += "printf '" + printf_arg + "'\n";
    // exec, so the kill on time-out ends the sleeper itself, not only its shell.
    if (stall) script += "exec /bin/sleep 30\n";
    script += "exit " + std::to_string(exit_code) + "\n";
    const auto path = dir_.write("bin/busctl", script);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  void uninstall() { fs::remove(bin_ / "busctl"); }

  // Installing another script leaves the calls file alone, so the count runs over the whole test.
  int calls() const {
    const auto text = dir_.read("bin/calls");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string args() const { return dir_.read("bin/args"); }

  // The clock lambda reads now_ through the fixture, so a probe that already exists sees each step
  // a test adds to it. Each probe made here starts without a cached answer.
  MeteredProbe probe(milliseconds timeout = kBusctlTimeout) {
    return MeteredProbe({timeout, kMeteredCacheTtl, [this] { return now_; }});
  }

  test::TempDir dir_{"qv-busctl"};
  fs::path bin_;
  std::string saved_path_;
  SteadyClock::time_point now_ = SteadyClock::time_point{} + std::chrono::hours(1);
};

TEST_F(FakeBusctl, ReadsTheNetworkManagersAnswer) {
  struct Case {
    const char* output;
    int exit_code;
    MeteredState expected;
  } cases[] = {
      {"u 1\n", 0, MeteredState::Metered},
      {"u 2\n", 0, MeteredState::NotMetered},
      {"u 3\n", 0, MeteredState::Metered},     // guessed yes
      {"u 4\n", 0, MeteredState::NotMetered},  // guessed no
      {"u 0\n", 0, MeteredState::Undetermined},
      {"u 7\n", 0, MeteredState::Undetermined},
      {"  u   1  \n", 0, MeteredState::Metered},
      {"u +1", 0, MeteredState::Metered},
      {"u 4294967295\n", 0, MeteredState::Undetermined},
      {"u 4294967297\n", 0, MeteredState::Undetermined},  // 1 past 2^32: not wrapped
      {"u -1\n", 0, MeteredState::Undetermined},
      {"u 1 2\n", 0, MeteredState::Undetermined},
      {"u1\n", 0, MeteredState::Undetermined},
      {"U 1\n", 0, MeteredState::Undetermined},
      {"b true\n", 0, MeteredState::Undetermined},
      {"", 0, MeteredState::Undetermined},
      {"Failed to get property Metered: Unit not found\n\xff", 0, MeteredState::Undetermined},
      {"u 1\n", 1, MeteredState::Undetermined},  // a failed call never counts
  };
  for (const auto& c : cases) {
    install(c.output, c.exit_code);
    // A new probe for each case keeps the previous case's cached answer out of the result; the
    // call count below confirms that the script ran once per case.
    EXPECT_EQ(probe().is_metered(), c.expected) << '"' << c.output << "\" exit " << c.exit_code;
  }
  EXPECT_EQ(calls(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(args(),
            "get-property\norg.freedesktop.NetworkManager\n/org/freedesktop/NetworkManager\n"
            "org.freedesktop.NetworkManager\nMetered\n");
}

// The limit is exclusive: at an age of 59,999 ms the old answer still stands although the script
// now says otherwise, and at exactly 60,000 ms the program is asked again.
TEST_F(FakeBusctl, ReusesEveryAnswerForSixtyWholeSeconds) {
  install("u 1\n");
  auto p = probe();
  EXPECT_EQ(p.is_metered(), MeteredState::Metered);
  install("u 2\n");
  now_ += milliseconds(59'999);
  EXPECT_EQ(p.is_metered(), MeteredState::Metered);
  EXPECT_EQ(calls(), 1);
  now_ += milliseconds(1);
  EXPECT_EQ(p.is_metered(), MeteredState::NotMetered);
  EXPECT_EQ(calls(), 2);
}

TEST_F(FakeBusctl, MissingProgramIsUndeterminedAndCachedToo) {
  // Without the saved PATH a real busctl on the machine cannot answer in place of the missing one.
  use_path(bin_.string());  // nothing else to find
  auto p = probe();
  EXPECT_EQ(p.is_metered(), MeteredState::Undetermined);
  install("u 1\n");
  now_ += seconds(59);
  EXPECT_EQ(p.is_metered(), MeteredState::Undetermined);
  // No call after 59 seconds shows that the failed start was cached, since a working script has
  // been in place since the install above.
  EXPECT_EQ(calls(), 0);
  now_ += seconds(1);
  EXPECT_EQ(p.is_metered(), MeteredState::Metered);
}

TEST_F(FakeBusctl, StalledBusctlIsKilledAndAnswersUndetermined) {
  // It has already printed "metered" when it stalls: a late or partial answer
  // must not count.
  install("u 1\n", 0, /*stall=*/true);
  // The limit of 200 ms is far below the script's 30 seconds of sleep, so the answer must come
  // from the time-out.
  auto p = probe(milliseconds(200));
  EXPECT_EQ(p.is_metered(), MeteredState::Undetermined);
  EXPECT_EQ(p.is_metered(), MeteredState::Undetermined);  // cached like any answer
  EXPECT_EQ(calls(), 1);

  install("u 1\n");
  now_ += kMeteredCacheTtl;
  EXPECT_EQ(p.is_metered(), MeteredState::Metered);
}

// The free functions take no probe or clock, so the script on PATH is what steers them here. A
// guessed yes, 3, is enough to pause, and a missing preference lets syncs run.
TEST_F(FakeBusctl, ProcessWideGateAsksTheNetworkManager) {
  install("u 3\n");
  std::vector<PauseActivity> written;
  const SettingReader on = [](std::string_view) { return std::optional<std::string>("true"); };
  EXPECT_TRUE(should_pause_auto_sync(on, [&](const PauseActivity& a) { written.push_back(a); }));
  EXPECT_EQ(is_metered(), MeteredState::Metered);
  EXPECT_EQ(written.size(), 1u);
  const SettingReader off = [](std::string_view) { return std::nullopt; };
  EXPECT_FALSE(should_pause_auto_sync(off, {}));
}

// Captures the log lines of the gate.
class MeteredGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    err_fd_ =
        ::open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(err_fd_, 0);
    telemetry::testing::reinit(dir_.path(), "info", err_fd_);
  }
  void TearDown() override {
    // Logging was handed this descriptor, so it is reset before the descriptor is closed.
    telemetry::testing::reset();
    ::close(err_fd_);
  }
  // Counts occurrences of a piece of text rather than whole lines, so a caller may pass just the
  // message or add the level and module in front of it.
  int log_count(std::string_view line) const {
    const auto text = dir_.read("stderr.txt");
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  // Asks the fixture's one gate, so its paused state carries over from one call to the next.
  // Activity records collect in written_.
  bool ask(std::optional<std::string> pref) {
    return gate_.should_pause(
        [pref](std::string_view key) {
          EXPECT_EQ(key, "pauseOnMeteredConnection");
          return pref;
        },
        [this](const PauseActivity& a) { written_.push_back(a); });
  }

  test::TempDir dir_{"qv-gate"};
  int err_fd_ = -1;
  MeteredState network_ = MeteredState::Metered;
  int probes_ = 0;
  std::vector<PauseActivity> written_;
  MeteredGate gate_{[this] {
    ++probes_;
    return network_;
  }};
};

// Only the word true turns the gate on, with case and surrounding white space ignored; 1 and yes
// do not. With the preference off the network is not probed at all, which the count of 0 checks.
TEST_F(MeteredGateTest, PreferenceDecidesWhetherTheNetworkIsAsked) {
  struct Case {
    std::optional<std::string> pref;
    bool on;
  } cases[] = {
      {std::nullopt, false}, {"TRUE", true}, {" true\n", true}, {"True", true},
      {"", false},           {"1", false},   {"yes", false},    {"false", false},
  };
  for (const auto& c : cases) {
    probes_ = 0;
    EXPECT_EQ(ask(c.pref), c.on) << c.pref.value_or("<missing>");
    EXPECT_EQ(probes_, c.on ? 1 : 0) << c.pref.value_or("<missing>");
  }
}

TEST_F(MeteredGateTest, ReportsThePauseAndTheResumeOnce) {
  EXPECT_TRUE(ask("true"));
  EXPECT_TRUE(ask("true"));
  EXPECT_TRUE(gate_.paused());
  EXPECT_EQ(log_count(kPausedLog), 1);
  ASSERT_EQ(written_.size(), 1u);
  // This reference points into written_. The next pause appends to that vector and may move its
  // elements, so it must not be used after that.
  const auto& a = written_[0];
  EXPECT_TRUE(uuid::has_uuid_shape(a.id));
  EXPECT_TRUE(rfc3339::parse(a.timestamp).has_value()) << a.timestamp;
  EXPECT_TRUE(a.timestamp.ends_with("+00:00")) << a.timestamp;
  EXPECT_EQ(a.level, "info");
  EXPECT_EQ(a.category, "sync");
  EXPECT_EQ(a.title, "Auto-sync paused on metered connection");
  EXPECT_EQ(a.detail,
            "Automatic syncs are paused while this connection is metered. Manual syncs still run.");

  network_ = MeteredState::NotMetered;
  EXPECT_FALSE(ask("true"));
  EXPECT_FALSE(ask("true"));
  EXPECT_FALSE(gate_.paused());
  EXPECT_EQ(log_count(kResumedLog), 1);
  // The same single line is matched again with its level and module. INFO is followed by two
  // spaces.
  EXPECT_EQ(log_count("INFO  quorvane_lib::platform::network] " + std::string(kResumedLog)), 1);

  network_ = MeteredState::Metered;  // a second pause is a new transition
  EXPECT_TRUE(ask("true"));
  EXPECT_EQ(log_count(kPausedLog), 2);
  EXPECT_EQ(written_.size(), 2u);
  EXPECT_NE(written_[0].id, written_[1].id);
}

// A pause can end through the preference or through the network, and both ways log a resume.
// Resuming writes no activity record, so two pauses and two resumes leave two records.
TEST_F(MeteredGateTest, LeavingTheGateAnyWayResumes) {
  EXPECT_TRUE(ask("true"));
  EXPECT_FALSE(ask(std::nullopt));  // preference turned off while paused
  EXPECT_EQ(log_count(kResumedLog), 1);

  EXPECT_TRUE(ask("true"));
  network_ = MeteredState::Undetermined;  // counts as not metered
  EXPECT_FALSE(ask("true"));
  EXPECT_EQ(log_count(kResumedLog), 2);
  EXPECT_EQ(written_.size(), 2u);
}

TEST_F(MeteredGateTest, NeverPausedMeansNothingToReport) {
  network_ = MeteredState::NotMetered;
  EXPECT_FALSE(ask("true"));
  EXPECT_FALSE(ask(std::nullopt));
  // The bare word is searched for, so any message containing it would be caught.
  EXPECT_EQ(log_count("Auto-sync"), 0);
  EXPECT_TRUE(written_.empty());
}

}  // namespace
}  // namespace quorvane::platform::network
