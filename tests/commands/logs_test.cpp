// The activity-log commands over a real logs.db and a real debug.log: paging
// and filters, deleting and clearing, exports written byte for byte.

#include "commands/logs.h"

#include "app/save_grants.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "commands/prefs_test_support.h"
#include "db/db_pool.h"
#include "telemetry/log.h"
#include "telemetry/testing.h"

namespace quorvane::commands {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// Drives the activity-log commands and compares three things: the returned value, the files left
// on disk, and the records each command writes about itself. Entries are built by event() and
// stored through the fixture, while export targets pass through chosen(), which registers a grant
// the export then uses up. A LogCapture has to exist before the command whose records a test looks
// for, and it also supplies the debug.log that clearing, exporting and sizing work on. Whether
// debug logging is switched on is shared state: tests switch it off again before comparing file
// contents, because the commands' own records would otherwise land in the file.
db::ActivityEvent event(std::string id, std::string timestamp, std::string level = "info",
                        std::optional<std::string> account = std::nullopt) {
  db::ActivityEvent e;
  e.id = std::move(id);
  e.timestamp = std::move(timestamp);
  e.level = std::move(level);
  e.category = "sync";
  e.account_id = std::move(account);
  e.title = "Synced";
  return e;
}

// The path as the save dialog answered it, so the export commands write it.
std::string chosen(const fs::path& path) {
  // The grant goes to the process-wide register and covers one export, so a test calls this anew
  // for each export it expects to succeed.
  app::save_grants().grant(path.string());
  return path.string();
}

// Reduces entries to their ids in the order received, so that one comparison checks both selection
// and sorting.
std::vector<std::string> ids(const std::vector<db::ActivityEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store gets a subfolder of its own, which keeps its files apart from the exports written
    // elsewhere under dir_.
    db_ = testing::open_store(dir_.path() / "data");
    ASSERT_NE(db_, nullptr);
  }
  void insert(const db::ActivityEvent& e) { ASSERT_TRUE(db_->insert_activity_event(e)); }
  // 250 entries, e000 the oldest, one second apart.
  void insert_many() {
    // The index decides all the fields: e249 falls at 00:04:09, even numbers are info and odd ones
    // error, and multiples of 5 belong to a1. That makes 125 entries of each level and 50 of the
    // account, the counts the filter test relies on.
    for (int i = 0; i < 250; ++i) {
      insert(event(fmt::format("e{:03}", i),
                   fmt::format("2026-03-01T{:02}:{:02}:{:02}+00:00", i / 3600, i / 60 % 60, i % 60),
                   i % 2 == 0 ? "info" : "error",
                   i % 5 == 0 ? std::optional<std::string>("a1") : std::nullopt));
    }
  }

  test::TempDir dir_{"qv-logs"};
  std::shared_ptr<db::DbPool> db_;
};

// ---- logs_query ---------------------------------------------------------------------

TEST_F(LogsTest, QueryPagesNewestFirst) {
  insert_many();
  struct Case {
    std::optional<std::int64_t> limit, offset;
    std::size_t count;
    std::string first, last;
  };
  // An absent limit means 100, so the newest page runs from e249 to e150. Offset 200 leaves the
  // last 50, and an offset at or past the end gives an empty page, not an error. A negative limit
  // means no limit, so -7 from offset 240 returns the remaining 10. A negative offset counts as 0,
  // while a limit of 0 really returns nothing.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 100, "e249", "e150"},
      {100, 100, 100, "e149", "e050"},
      {100, 200, 50, "e049", "e000"},
      {100, 250, 0, "", ""},
      {100, 10'000, 0, "", ""},
      {-1, std::nullopt, 250, "e249", "e000"},
      {-7, 240, 10, "e009", "e000"},
      {5, -3, 5, "e249", "e245"},
      {0, std::nullopt, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto got = logs_query(*db_, std::nullopt, std::nullopt, c.limit, c.offset);
    ASSERT_TRUE(got) << got.error();
    // The -999 merely marks an absent value in the failure text.
    ASSERT_EQ(got->size(), c.count) << c.limit.value_or(-999) << "/" << c.offset.value_or(-999);
    // front() and back() must not be called on an empty page.
    if (c.count == 0) continue;
    EXPECT_EQ(got->front().id, c.first);
    EXPECT_EQ(got->back().id, c.last);
  }
}

TEST_F(LogsTest, QueryFiltersByLevelAndAccount) {
  insert_many();
  // The limit of -1 lifts the default of 100, which would otherwise cut the 125 errors short.
  auto errors = logs_query(*db_, "error", std::nullopt, -1, std::nullopt);
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->size(), 125u);
  for (const auto& e : *errors) EXPECT_EQ(e.level, "error");

  // An entry without an account never matches an account filter, so the 50 are exactly the
  // multiples of 5.
  auto account = logs_query(*db_, std::nullopt, "a1", -1, std::nullopt);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->size(), 50u);

  // Both: every tenth entry is an info entry of a1.
  auto both = logs_query(*db_, "info", "a1", 3, 1);
  ASSERT_TRUE(both);
  EXPECT_EQ(ids(*both), (std::vector<std::string>{"e230", "e220", "e210"}));

  // A level that no entry has gives an empty list, not an error.
  auto none = logs_query(*db_, "warning", "a1", std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(LogsTest, FractionalTimestampsOfOneSecondSortNewestFirst) {
  // These have different lengths within one second. In plain text order "+" comes before ".", so
  // "05+00:00" is lower than "05.250+00:00" and newest first puts the fraction ahead. The entry of
  // the previous second sorts last in spite of its .999.
  insert(event("whole", "2026-03-01T10:00:05+00:00"));
  insert(event("fraction", "2026-03-01T10:00:05.250+00:00"));
  insert(event("earlier", "2026-03-01T10:00:04.999+00:00"));
  auto got = logs_query(*db_, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"fraction", "whole", "earlier"}));
}

TEST_F(LogsTest, EntriesReachThePageWithEveryKeyInOrder) {
  // One entry has all the optional fields set and the other has none. Absent fields must appear as
  // null instead of being dropped, and the line break in the detail is expected as a JSON escape.
  auto full = event("e1", "2026-03-01T10:00:00+00:00", "warning", "a1");
  full.sync_pair_id = "p1";
  full.detail = "line one\nline two";
  full.related_batch_id = "b1";
  insert(full);
  insert(event("e0", "2026-03-01T09:00:00+00:00"));
  auto got = logs_query(*db_, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(to_json(*got).dump(),
            R"([{"id":"e1","timestamp":"2026-03-01T10:00:00+00:00","level":"warning",)"
            R"("category":"sync","accountId":"a1","syncPairId":"p1","title":"Synced",)"
            R"("detail":"line one\nline two","relatedBatchId":"b1"},)"
            R"({"id":"e0","timestamp":"2026-03-01T09:00:00+00:00","level":"info",)"
            R"("category":"sync","accountId":null,"syncPairId":null,"title":"Synced",)"
            R"("detail":null,"relatedBatchId":null}])");
}

TEST_F(LogsTest, QueryRecordsItsArgumentsAndCount) {
  LogCapture log;
  insert_many();
  // The record shows the arguments as the caller gave them: the absent offset stays null and is
  // not replaced by the value used in its place.
  ASSERT_TRUE(logs_query(*db_, std::nullopt, "a1", 5, std::nullopt));
  EXPECT_TRUE(log.contains(
      R"(start action=logs_query context={"level":null,"accountId":"a1","limit":5,"offset":null})"));
  EXPECT_TRUE(log.contains(R"(success action=logs_query context={"count":5})"));

  // While this handle is held, the query gets no connection to the logs database and ends in the
  // pool's time-out. It is taken after insert_many and the first query because both need that
  // connection themselves.
  auto busy = db_->checkout_logs();
  ASSERT_TRUE(busy);
  auto failed = logs_query(*db_, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Pool error: timed out waiting for connection");
  EXPECT_TRUE(log.contains(
      "error action=logs_query error=Pool error: timed out waiting for connection context={}"));
}

// ---- logs_delete and logs_clear ----------------------------------------------------------

TEST_F(LogsTest, DeleteRemovesOneEntryAndAnUnknownIdIsNoError) {
  LogCapture log;
  insert(event("keep", "2026-03-01T10:00:00+00:00"));
  insert(event("drop", "2026-03-01T11:00:00+00:00"));
  ASSERT_TRUE(logs_delete(*db_, "drop"));
  // Deleting is judged by the outcome, the entry being absent, so an unknown id succeeds and is
  // recorded as a success as well.
  ASSERT_TRUE(logs_delete(*db_, "no-such-entry"));
  auto got = logs_query(*db_, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), std::vector<std::string>{"keep"});
  EXPECT_TRUE(log.contains(R"(success action=logs_delete context={"id":"no-such-entry"})"));
}

TEST_F(LogsTest, ClearEmptiesTheActivityLogAndTheDebugLogTwiceOver) {
  LogCapture log;
  // The record has to reach the file before clearing can be seen to remove it; the size check
  // makes sure that it did.
  telemetry::set_debug_log_enabled(true);
  QV_INFO("quorvane_lib::test", "a record for debug.log");
  ASSERT_GT(fs::file_size(log.debug_log()), 0u);
  fs::path rotated = log.debug_log();
  rotated += ".1";
  {
    // The inner block closes the stream, so the 13 bytes are on disk before the clear runs.
    std::ofstream out(rotated);
    out << "older records";
  }
  insert_many();

  // Each clear writes a start record, truncates debug.log and then writes a success record. The
  // second truncation removes the first clear's records and its own start record, leaving just its
  // own success record. That is why the text below must hold a success but no start.
  ASSERT_TRUE(logs_clear(*db_));
  ASSERT_TRUE(logs_clear(*db_));
  auto got = logs_query(*db_, std::nullopt, std::nullopt, -1, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // The records of the second clear landed after its truncation.
  std::ifstream in(log.debug_log());
  const std::string after((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(after.find("a record for debug.log"), std::string::npos);
  EXPECT_EQ(after.find("start action=logs_clear"), std::string::npos);
  EXPECT_NE(after.find("success action=logs_clear"), std::string::npos);
  EXPECT_EQ(fs::file_size(rotated), 13u);  // the rotated log is left alone
  // With logging off, the next clear adds no record of its own, so the recreated file can be
  // expected to have exactly 0 bytes.
  telemetry::set_debug_log_enabled(false);

  // A debug.log that went missing comes back, empty.
  fs::remove(log.debug_log());
  ASSERT_TRUE(logs_clear(*db_));
  ASSERT_TRUE(fs::exists(log.debug_log()));
  EXPECT_EQ(fs::file_size(log.debug_log()), 0u);
}

TEST_F(LogsTest, ADebugLogThatCannotBeTruncatedOnlyWarns) {
  LogCapture log;
  fs::remove(log.debug_log());
  // A folder in place of the file makes opening it for writing fail with system error 21. The
  // failure is only logged: the command still succeeds and the activity entries are still deleted.
  fs::create_directory(log.debug_log());
  insert(event("e1", "2026-03-01T10:00:00+00:00"));
  ASSERT_TRUE(logs_clear(*db_));
  EXPECT_TRUE(log.contains("Failed to clear log file: Is a directory (os error 21)"));
  auto got = logs_query(*db_, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// ---- exports ------------------------------------------------------------------------

TEST_F(LogsTest, ExportWritesTheContentByteForByteIntoNewFolders) {
  LogCapture log;
  // The explicit length carries the text past the NUL byte, where a plain C string would end.
  // Together with the CRLF, the tab, the multi-byte characters and the missing final newline, it
  // would reveal a write in text mode or one that stops early.
  const std::string content = std::string("title: Übersicht ✓\r\nline\ttwo\n\0binary", 36) +
                              "\xF0\x9F\x93\x81 no final newline";
  // None of the three folders exists yet; the export has to create the whole chain.
  const fs::path target = dir_.path() / "exports" / "2026" / "march" / "activity.txt";
  ASSERT_TRUE(logs_export(chosen(target), content));
  EXPECT_EQ(dir_.read("exports/2026/march/activity.txt"), content);

  // A longer file already there is replaced, not overwritten in place.
  dir_.write("exports/old.json", std::string(10'000, 'x'));
  // The old file has 10,000 bytes and the new content 2, so any remainder of the old would show in
  // the comparison.
  ASSERT_TRUE(logs_export(chosen(dir_.path() / "exports" / "old.json"), "[]"));
  EXPECT_EQ(dir_.read("exports/old.json"), "[]");
  // Empty content is still an export and must leave a file of 0 bytes.
  ASSERT_TRUE(logs_export(chosen(dir_.path() / "exports" / "empty.html"), ""));
  EXPECT_TRUE(fs::exists(dir_.path() / "exports" / "empty.html"));
  EXPECT_EQ(fs::file_size(dir_.path() / "exports" / "empty.html"), 0u);
  EXPECT_TRUE(log.contains(
      fmt::format(R"(success action=logs_export context={{"path":"{}"}})", target.string())));
}

TEST_F(LogsTest, ExportFailuresCarryTheSystemText) {
  LogCapture log;
  dir_.mkdir("a-folder");
  // The path is granted, so the refusal comes from the file system and not from the grant check.
  // It is kept in a variable because the error record must name the same path.
  const auto onto_folder = chosen(dir_.path() / "a-folder");
  auto st = logs_export(onto_folder, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(log.contains(fmt::format(
      R"(error action=logs_export error=Is a directory (os error 21) context={{"path":"{}"}})",
      onto_folder)));

  dir_.write("a-file", "x");
  // A regular file stands where a folder is needed. Which system error results is left open; the
  // test requires just the usual suffix with the number and that the file in the way keeps its
  // content.
  auto below_file = logs_export(chosen(dir_.path() / "a-file" / "sub" / "out.txt"), "x");
  ASSERT_FALSE(below_file);
  EXPECT_NE(below_file.error().find("(os error "), std::string::npos) << below_file.error();
  EXPECT_EQ(dir_.read("a-file"), "x");
}

TEST_F(LogsTest, ExportDebugCopiesTheRealDebugLog) {
  LogCapture log;
  telemetry::set_debug_log_enabled(true);
  for (int i = 0; i < 200; ++i) QV_INFO("quorvane_lib::test", "record {} with ünïcode", i);
  // Switching off before reading keeps the source fixed: the export's own records no longer go to
  // debug.log, so the copy can be compared with the text read here. The capture still receives
  // them.
  telemetry::set_debug_log_enabled(false);
  std::ifstream in(log.debug_log());
  const std::string source((std::istreambuf_iterator<char>(in)), {});
  // Makes sure that the last record is in the file, so that the comparison below covers the full
  // run of 200.
  ASSERT_NE(source.find("record 199"), std::string::npos);

  const fs::path target = dir_.path() / "new" / "folder" / "debug-export.log";
  ASSERT_TRUE(logs_export_debug(chosen(target)));
  EXPECT_EQ(dir_.read("new/folder/debug-export.log"), source);
  EXPECT_TRUE(log.contains(
      fmt::format(R"(success action=logs_export_debug context={{"path":"{}","sourcePath":"{}"}})",
                  target.string(), log.debug_log().string())));

  // Exporting onto the debug log itself keeps its content.
  const auto size_before = fs::file_size(log.debug_log());
  ASSERT_TRUE(logs_export_debug(chosen(log.debug_log())));
  EXPECT_GE(fs::file_size(log.debug_log()), size_before);
}

TEST_F(LogsTest, ExportDebugOfANeverEnabledLogCopiesAnEmptyFile) {
  LogCapture log;
  // The file exists, empty, even though debug logging was never switched on, so the export has
  // something to copy. The stale target must end up empty as well.
  ASSERT_TRUE(fs::exists(log.debug_log()));
  const fs::path target = dir_.path() / "out.log";
  dir_.write("out.log", "stale content");
  ASSERT_TRUE(logs_export_debug(chosen(target)));
  EXPECT_EQ(dir_.read("out.log"), "");
}

TEST_F(LogsTest, ExportDebugFailures) {
  {
    LogCapture log;
    // With logging set up but the file gone, the error is the system's own and the record names
    // both paths. The block ends the capture before the reset below takes the logging state away.
    fs::remove(log.debug_log());
    const auto target = chosen(dir_.path() / "out.log");
    auto st = logs_export_debug(target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(log.contains(fmt::format(
        R"(error action=logs_export_debug error=No such file or directory (os error 2) context={{"path":"{}","sourcePath":"{}"}})",
        target, log.debug_log().string())));
  }
  // Before logging started there is no debug log to copy; the folder is made all the same.
  telemetry::testing::reset();
  const fs::path target = dir_.path() / "made" / "out.log";
  auto st = logs_export_debug(chosen(target));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Debug log path is not initialized");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "made"));
  // The error comes before the target is opened, so no empty file is left in the new folder.
  EXPECT_FALSE(fs::exists(target));
}

// ---- logs_stats -------------------------------------------------------------------------

TEST_F(LogsTest, StatsReportTheDebugLogsSize) {
  // Without a log path the size is 0 and no error. The same holds further down for a file that has
  // been removed, so a caller cannot tell the two apart.
  telemetry::testing::reset();
  EXPECT_EQ(logs_stats().current_log_file_size_bytes, 0u);
  {
    LogCapture log;
    EXPECT_EQ(logs_stats().current_log_file_size_bytes, 0u);
    telemetry::set_debug_log_enabled(true);
    QV_INFO("quorvane_lib::test", "some bytes");
    // Logging is off before the size is taken, since logs_stats writes a record of its own.
    telemetry::set_debug_log_enabled(false);
    const auto size = fs::file_size(log.debug_log());
    ASSERT_GT(size, 0u);
    const auto stats = logs_stats();
    EXPECT_GE(stats.current_log_file_size_bytes, size);
    EXPECT_EQ(to_json(LogStats{size}).dump(),
              fmt::format(R"({{"currentLogFileSizeBytes":{}}})", size));
    EXPECT_TRUE(log.contains("success action=logs_stats context={\"currentLogFileSizeBytes\":"));
    fs::remove(log.debug_log());
    EXPECT_EQ(logs_stats().current_log_file_size_bytes, 0u);
  }
}

// A page script may only write where the user picked in the save dialog: any
// other path is refused before anything on disk is touched, and a picked path
// serves once and only for a short while.
TEST_F(LogsTest, ExportsWriteOnlyWhereTheSaveDialogAnswered) {
  LogCapture log;
  dir_.write("keep.txt", "precious");
  const fs::path victim = dir_.path() / "keep.txt";
  const fs::path picked = dir_.path() / "picked" / "activity.txt";
  // The test moves this clock by hand. The register reads it through the reference in the lambda,
  // so a grant can lapse without waiting.
  std::chrono::steady_clock::time_point now{};
  // A register local to the test, separate from the process-wide one that chosen() fills.
  app::SaveGrants grants(app::kSaveGrantLifetime, [&] { return now; });
  grants.grant(picked.string());

  struct Case {
    std::string name;
    std::function<Status()> run;
  };
  // These cover an existing file, the debug export, and a target whose folder would have to be
  // created. None of them may use up the grant given for picked, which the export below still
  // needs.
  const std::vector<Case> refused = {
      {"export elsewhere", [&] { return logs_export_to_granted(grants, victim.string(), "x"); }},
      {"debug export elsewhere",
       [&] { return logs_export_debug_to_granted(grants, victim.string()); }},
      {"export into a new folder",
       [&] { return logs_export_to_granted(grants, (dir_.path() / "new" / "f").string(), "x"); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto st = c.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), app::kSavePathNotChosen);
  }
  EXPECT_EQ(dir_.read("keep.txt"), "precious");
  // The folder must not appear either, so the grant check has to come before the folders are made.
  EXPECT_FALSE(fs::exists(dir_.path() / "new"));
  EXPECT_TRUE(log.contains(fmt::format(
      R"(error action=logs_export error=Export path was not chosen in the save dialog context={{"path":"{}"}})",
      victim.string())));

  ASSERT_TRUE(logs_export_to_granted(grants, picked.string(), "first"));
  EXPECT_EQ(dir_.read("picked/activity.txt"), "first");
  // The first export took the grant, so the same path is refused now and the file keeps "first".
  auto again = logs_export_to_granted(grants, picked.string(), "second");
  ASSERT_FALSE(again) << "the grant was used";
  EXPECT_EQ(dir_.read("picked/activity.txt"), "first");

  // A new grant is needed because the earlier one is spent; otherwise the refusal below would not
  // prove that it lapsed. One second past the lifetime is enough.
  grants.grant(picked.string());
  now += app::kSaveGrantLifetime + std::chrono::seconds(1);
  EXPECT_FALSE(logs_export_debug_to_granted(grants, picked.string())) << "the grant lapsed";
  EXPECT_EQ(dir_.read("picked/activity.txt"), "first");

  // The commands as the page reaches them consult the process's grants.
  EXPECT_FALSE(logs_export(victim.string(), "x"));
  // The same path that was refused a line earlier is written once it is granted in the
  // process-wide register, so the refusal depended on the grant alone.
  ASSERT_TRUE(logs_export(chosen(victim), "replaced on purpose"));
  EXPECT_EQ(dir_.read("keep.txt"), "replaced on purpose");
}

}  // namespace
}  // namespace quorvane::commands
