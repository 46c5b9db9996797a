/*
 * Checks the logger from the formatting of a single record up to the files it leaves on disk. The
 * fixture points the logger at a temporary data directory and at a descriptor that stands in for
 * stderr, then the tests log through the public calls and read both outputs back as text. Records
 * pass the level filter on their way to stderr and are copied to debug.log only while the debug
 * flag is on. The logger is shared by the whole process, so each fixture test sets it up anew and
 * resets it afterwards. Record format, filter parsing and duration text are tested directly,
 * without the fixture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/rfc3339.h"
#include "telemetry/filter.h"
#include "telemetry/logger.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace quorvane::telemetry {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string. A check that some text is absent therefore also passes
// when the file was never made, so pair it with one that finds something.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the logger on a temp data dir with stderr captured in a file.
class LoggerTest : public ::testing::Test {
 protected:
  void start(std::string_view filter = "info") {
    // The process id separates parallel test runs and the counter separates tests within one
    // process, so no test reads another's log.
    dir_ = fs::temp_directory_path() /
           ("qv-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    err_path_ = dir_ / "stderr.txt";
    // The fixture keeps ownership of this descriptor: the logger only borrows it, and TearDown
    // closes it.
    err_fd_ = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(err_fd_, 0);
    testing::reinit(dir_, filter, err_fd_);
  }
  void TearDown() override {
    // The logger has to let go of the descriptor before it is closed, or a late record could go to
    // a closed or reused number.
    testing::reset();
    if (err_fd_ >= 0) ::close(err_fd_);
    fs::remove_all(dir_);
  }
  std::string err() const { return slurp(err_path_); }
  std::string file() const { return slurp(dir_ / "debug.log"); }

  fs::path dir_;
  fs::path err_path_;
  // Stays -1 in a test that does not call start(), which tells TearDown there is nothing to close.
  int err_fd_ = -1;
  static inline int counter_ = 0;
};

TEST(RecordFormat, PadsLevelsIndentsContinuationsAndUsesUtcMillis) {
  // 1,500,123,456 ns is 1.500123456 s after the epoch. The expected text ends in 01.500Z, so
  // digits below the millisecond are dropped.
  const auto t = rfc3339::SysTime(std::chrono::nanoseconds(1'500'123'456));
  struct Case {
    Level level;
    const char* message;
    const char* line;
  } cases[] = {
      {Level::Info, "hello", "[1970-01-01T00:00:01.500Z INFO  t::m] hello\n"},
      {Level::Warn, "w", "[1970-01-01T00:00:01.500Z WARN  t::m] w\n"},
      {Level::Error, "e", "[1970-01-01T00:00:01.500Z ERROR t::m] e\n"},
      {Level::Debug, "d", "[1970-01-01T00:00:01.500Z DEBUG t::m] d\n"},
      {Level::Trace, "a\nb\nc", "[1970-01-01T00:00:01.500Z TRACE t::m] a\n    b\n    c\n"},
  };
  for (const auto& c : cases) {
    // Levels are padded to five characters, which lines up the targets, and each further line of a
    // message is indented by four spaces so it cannot pass for a new record.
    EXPECT_EQ(detail::format_record(t, c.level, "t::m", c.message, false), c.line);
  }
  const auto coloured = detail::format_record(t, Level::Info, "t", "x", true);
  // The escape byte opens a terminal colour sequence; the exact colours are left open.
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

TEST(LevelFilterTest, DefaultsAndTargetDirectives) {
  struct Case {
    const char* text;
    const char* target;
    Level expected;
  } cases[] = {
      {"", "quorvane_lib", Level::Info},
      {"debug", "anything", Level::Debug},
      {"warn,quorvane_lib::db=trace", "quorvane_lib::db::pool", Level::Trace},
      {"warn,quorvane_lib::db=trace", "quorvane_lib::dbx", Level::Warn},
      {"quorvane_lib=debug,quorvane_lib::sidecar=error", "quorvane_lib::sidecar::rc", Level::Error},
      {"quorvane_lib=debug,quorvane_lib::sidecar=error", "quorvane_lib::db", Level::Debug},
      {"bogus=loud, INFO", "x", Level::Info},
      {"off", "x", Level::Off},
  };
  // A directive covers its target and whatever follows it after "::", so quorvane_lib::db matches
  // quorvane_lib::db::pool but not quorvane_lib::dbx, which falls back to the bare warn. The
  // narrower sidecar=error wins over quorvane_lib=debug. In "bogus=loud, INFO" the unknown level
  // is ignored, while the bare level still counts despite its space and capitals.
  for (const auto& c : cases) {
    EXPECT_EQ(LevelFilter::parse(c.text).level_for(c.target), c.expected)
        << c.text << " / " << c.target;
  }
}

TEST_F(LoggerTest, DefaultFilterDropsActionStartButKeepsSuccessAndError) {
  start();
  action_start("sync_start", {{"pairId", "p1"}});
  action_success("sync_start", {{"pairId", "p1"}, {"count", 2}});
  action_error("sync_start", "boom", {{"pairId", "p1"}});
  const auto out = err();
  EXPECT_EQ(out.find("start action="), std::string::npos);
  // Context is written as compact JSON in the order given, and numbers stay unquoted: count is 2,
  // not "2".
  EXPECT_NE(
      out.find("INFO  action] success action=sync_start context={\"pairId\":\"p1\",\"count\":2}"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find("ERROR action] error action=sync_start error=boom context={\"pairId\":\"p1\"}"),
      std::string::npos)
      << out;
  // The init notice always names "info", whatever the filter says.
  EXPECT_NE(out.find("logger initialized with default level=info path="), std::string::npos);
}

TEST_F(LoggerTest, InitNoticeNamesInfoEvenUnderAnotherFilter) {
  start("trace");
  EXPECT_NE(err().find("default level=info "), std::string::npos);
}

TEST_F(LoggerTest, DebugFileReceivesRecordsOnlyWhileFlagIsOn) {
  start();
  // All three records pass the info filter and reach stderr; the flag alone decides which of them
  // is copied to the file.
  QV_INFO("quorvane_lib::x", "before");
  set_debug_log_enabled(true);
  QV_INFO("quorvane_lib::x", "during");
  set_debug_log_enabled(false);
  QV_INFO("quorvane_lib::x", "after");
  const auto f = file();
  EXPECT_EQ(f.find("before"), std::string::npos);
  EXPECT_NE(f.find("during"), std::string::npos);
  EXPECT_EQ(f.find("] after"), std::string::npos);
  // The notice about switching on is itself in the file, so the flag must take effect before that
  // notice is logged.
  EXPECT_NE(f.find("debug log generator enabled"), std::string::npos);
  // Every record reached stderr, byte-identical to the file copy.
  EXPECT_NE(err().find(f.substr(0, f.find('\n') + 1)), std::string::npos);
}

TEST_F(LoggerTest, ChosenLogLevelGovernsStderrAndTheDebugLog) {
  start();
  set_debug_log_enabled(true);
  // The order of the rows matters. They run on one logger, and the unknown level "shouting" is
  // expected to behave like error only because the error row comes just before it.
  struct Case {
    const char* level;  // as the preference stores it
    bool debug, info, warn, error;
  } cases[] = {
      {"debug", true, true, true, true},       {"info", false, true, true, true},
      {"warn", false, false, true, true},      {"error", false, false, false, true},
      {"shouting", false, false, false, true},  // unknown: the level stays
  };
  int n = 0;
  for (const auto& c : cases) {
    set_log_level(c.level);
    // Both outputs keep growing across the rows, so a number ties each record to its row. Without
    // it, warn from the first row would satisfy the search in the error row.
    const std::string tag = "#" + std::to_string(n++);
    QV_DEBUG("quorvane_lib::x", "debug{}", tag);
    QV_INFO("quorvane_lib::x", "info{}", tag);
    QV_WARN("quorvane_lib::x", "warn{}", tag);
    QV_ERROR("quorvane_lib::x", "error{}", tag);
    const auto f = file();
    const auto out = err();
    for (const auto& [word, expected] : {std::pair{"debug", c.debug}, std::pair{"info", c.info},
                                         std::pair{"warn", c.warn}, std::pair{"error", c.error}}) {
      // Matches the message from the closing bracket to the line end, for example "] warn#2" and a
      // newline.
      const std::string line = "] " + std::string(word) + tag + "\n";
      EXPECT_EQ(f.find(line) != std::string::npos, expected) << c.level << " " << word;
      EXPECT_EQ(out.find(line) != std::string::npos, expected) << c.level << " " << word;
    }
  }
}

TEST_F(LoggerTest, FileCopySurvivesAFailingStderr) {
  // A pipe without a reader gives a stderr on which every write fails.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // writes now fail with EPIPE (SIGPIPE ignored below)
  // By default SIGPIPE would end the test process at the first write. The setting is not restored
  // and holds for later tests in this process.
  std::signal(SIGPIPE, SIG_IGN);
  // start() is not used because it would put a working file in place of the pipe. Setting dir_
  // still lets file() and TearDown find the directory.
  dir_ = fs::temp_directory_path() / ("qv-log-closed-" + std::to_string(::getpid()));
  fs::create_directories(dir_);
  testing::reinit(dir_, "info", pipe_fds[1]);
  set_debug_log_enabled(true);
  QV_INFO("quorvane_lib::x", "still recorded");
  ::close(pipe_fds[1]);
  EXPECT_NE(file().find("still recorded"), std::string::npos);
}

TEST_F(LoggerTest, PerfLinesNeedTheFlagAtBothEnds) {
  start();
  auto before = perf_start();  // flag off: no start instant
  set_debug_log_enabled(true);
  perf_event("started-before-flag", before);
  auto on_then_off = perf_start();
  // Both instants are taken with the flag on; what differs is the flag when perf_event is called.
  // Only on-both has it on at the start and at the end, so only that one may be logged.
  auto on_both = perf_start();
  perf_event("on-both", on_both);
  set_debug_log_enabled(false);
  perf_event("on-then-off", on_then_off);
  const auto out = err();
  EXPECT_EQ(out.find("started-before-flag"), std::string::npos);
  EXPECT_EQ(out.find("on-then-off"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(out, std::regex(R"(INFO  perf\] on-both duration: [0-9.]+(s|ms|µs|ns)\n)")))
      << out;
}

TEST(Duration, DebugRendering) {
  using std::chrono::nanoseconds;
  // The largest unit that gives at least 1 is chosen and trailing zeros are dropped: 12,500,000 ns
  // becomes 12.5ms. Seconds are the top unit, so a minute and more still reads 61.25s.
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0ns"},
      {250, "250ns"},
      {1'000, "1µs"},
      {1'500, "1.5µs"},
      {12'500'000, "12.5ms"},
      {1'000'000, "1ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {61'250'000'000, "61.25s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST_F(LoggerTest, RotationAtTheLimitArchivesAndTheNextRecordLandsInTheFreshFile) {
  start();
  set_debug_log_enabled(true);
  QV_INFO("quorvane_lib::x", "old content");
  // Measured before rotation, since the same number serves as the limit below and as the archived
  // byte count in the notice.
  const auto size = debug_log_size();
  ASSERT_GT(size, 0u);

  rotate_debug_log(size + 1);  // just below the limit: nothing happens
  EXPECT_FALSE(fs::exists(dir_ / "debug.log.1"));

  rotate_debug_log(size);  // exactly at the limit: rotated
  ASSERT_TRUE(fs::exists(dir_ / "debug.log.1"));
  EXPECT_NE(slurp(dir_ / "debug.log.1").find("old content"), std::string::npos);
  QV_INFO("quorvane_lib::x", "new content");
  const auto fresh = file();
  EXPECT_EQ(fresh.find("old content"), std::string::npos);
  // The rotation notice goes to the new file, not to the archive.
  EXPECT_NE(fresh.find(fmt::format("Rotated debug.log ({} bytes archived)", size)),
            std::string::npos);
  EXPECT_NE(fresh.find("new content"), std::string::npos);

  // A second rotation replaces the earlier archive.
  rotate_debug_log(1);
  // With a limit of 1 any non-empty log is rotated. Only one archive is kept, so the old content
  // is now gone.
  EXPECT_NE(slurp(dir_ / "debug.log.1").find("new content"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "debug.log.1").find("old content"), std::string::npos);
}

TEST_F(LoggerTest, TruncateEmptiesAndTheNextRecordStartsTheFile) {
  start();
  set_debug_log_enabled(true);
  QV_INFO("quorvane_lib::x", "first");
  ASSERT_TRUE(truncate_debug_log());
  EXPECT_EQ(debug_log_size(), 0u);
  QV_INFO("quorvane_lib::x", "second");
  const auto f = file();
  // The file must begin with a record. A writer that kept its old offset after the truncation
  // would leave a run of NUL bytes in front of it.
  EXPECT_EQ(f.rfind("[", 0), 0u);
  EXPECT_NE(f.find("second"), std::string::npos);
  EXPECT_EQ(f.find("first"), std::string::npos);
}

// The log holds paths and names of the user's files: the owner's only,
// whatever the umask, when it is made, truncated, rotated or found wider.
TEST_F(LoggerTest, TheLogFilesAreTheOwnersOnly) {
  // Under this umask a file created with the usual 0666 would end up 0644, so a result of 0600
  // shows that the logger sets the mode itself.
  const mode_t old_umask = ::umask(022);
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions along with setuid, setgid and sticky.
    return st.st_mode & 07777;
  };
  start();
  set_debug_log_enabled(true);
  QV_INFO("quorvane_lib::x", "made");
  EXPECT_EQ(mode(dir_ / "debug.log"), 0600u);
  ASSERT_TRUE(truncate_debug_log());
  EXPECT_EQ(mode(dir_ / "debug.log"), 0600u);
  QV_INFO("quorvane_lib::x", "again");
  rotate_debug_log(1);
  EXPECT_EQ(mode(dir_ / "debug.log"), 0600u);
  EXPECT_EQ(mode(dir_ / "debug.log.1"), 0600u);

  ::chmod((dir_ / "debug.log").c_str(), 0644);
  // Starting again on an existing log that others can read must narrow it, not just create new
  // files with the right mode.
  testing::reinit(dir_, "info", err_fd_);
  EXPECT_EQ(mode(dir_ / "debug.log"), 0600u);
  ::umask(old_umask);
}

TEST(DebugLogBeforeInit, NothingHappens) {
  // An earlier test may have set up the logger in this process. After the reset there is no path,
  // so truncating counts as success, rotating does nothing even at limit 0, and not even errors
  // are enabled.
  testing::reset();
  EXPECT_FALSE(debug_log_path());
  EXPECT_TRUE(truncate_debug_log());
  rotate_debug_log(0);
  EXPECT_EQ(debug_log_size(), 0u);
  EXPECT_FALSE(level_enabled(Level::Error, "x"));
}

TEST_F(LoggerTest, SizeOfMissingFileIsZero) {
  start();
  fs::remove(dir_ / "debug.log");
  EXPECT_EQ(debug_log_size(), 0u);
}

}  // namespace
}  // namespace quorvane::telemetry

namespace quorvane::telemetry {
namespace {

TEST_F(LoggerTest, ActionContextWithInvalidUtf8IsLoggedNotThrown) {
  start();
  // The byte 0xFF never occurs in valid UTF-8, and nlohmann's dump() throws on it by default. The
  // check stops after "bad", leaving open how the byte is replaced.
  action_success("safety_trash_list", {{"path", std::string("bad\xff name")}});
  EXPECT_NE(err().find("success action=safety_trash_list context={\"path\":\"bad"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvane::telemetry
