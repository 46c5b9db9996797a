// System information over a real store and real rclone programs: the reply's
// members, an rclone that is missing, talks oddly or hangs, and a store whose
// connections are busy.

#include "commands/system_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "commands/prefs_test_support.h"
#include "db/schema.h"

namespace quorvane::commands {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;

// An executable script standing in for rclone.
std::filesystem::path fake_rclone(const test::TempDir& dir, std::string_view script) {
  // Each call writes the same path, bin/rclone under the folder, so a later script replaces an
  // earlier one. The "#!/bin/sh" line lets the kernel start it directly, and the chmod below is
  // needed because a plain written file is not executable.
  auto path = dir.write("bin/rclone", std::string("#!/bin/sh\n") + std::string(script) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Opens a real store in a temporary folder for each test. Of the default options only the data
// folder is replaced here, so a test meets the machine's own rclone unless it changes PATH, the
// override variable or options_.rclone_version.
class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_store(dir_.path() / "data");
    ASSERT_NE(db_, nullptr);
    options_ = SystemInfoOptions::defaults();
    // Names the folder the store was opened in, so the reported sync-state path can be compared
    // with a known one.
    options_.app_data_dir = [this]() -> Result<std::filesystem::path, std::string> {
      return dir_.path() / "data";
    };
  }

  // Declared first and so destroyed last: db_ lets go of the store before the folder object goes.
  test::TempDir dir_{"qv-sysinfo"};
  std::shared_ptr<db::DbPool> db_;
  SystemInfoOptions options_;
  app::PackageInfo package_ = app::default_package_info();
};

TEST_F(SystemInfoTest, ReportsEveryPartInTheReplysOrder) {
  LogCapture log;
  // With no override set, the program comes from PATH, so this test needs a real rclone v1 on the
  // machine.
  ScopedEnv no_override("QUORVANE_RCLONE_PATH", std::nullopt);
  auto info = settings_system_info(*db_, package_, options_);
  ASSERT_TRUE(info) << info.error();

  EXPECT_EQ(info->app_name, "Quorvane");
  EXPECT_EQ(info->app_version, "5.7.0");
  EXPECT_EQ(info->backend_version, "5.7.0");
  // rfind with position 0 is a starts-with test. Only the major version is fixed, because the rest
  // depends on the installed library.
  EXPECT_EQ(info->framework_version.rfind("WebKitGTK 2.", 0), 0u) << info->framework_version;
  ASSERT_TRUE(info->rclone_version.has_value());
  EXPECT_EQ(info->rclone_version->rfind("rclone v1.", 0), 0u) << *info->rclone_version;
  EXPECT_EQ(info->sqlite_version, sqlite3_libversion());
  EXPECT_EQ(info->sync_state_schema_version, db::kSyncStateSchemaVersion);
  EXPECT_EQ(info->logs_schema_version, db::kLogsSchemaVersion);
  EXPECT_EQ(info->sync_state_db_path, (dir_.path() / "data" / "sync-state.db").string());
  EXPECT_EQ(info->logs_db_path, db_->logs_db_path().string());
  EXPECT_EQ(info->os, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info->arch, "x86_64");
#endif

  const auto json = to_json(*info);
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so to_json has to build an order-keeping object; plain
  // nlohmann::json would sort "arch" ahead of "backendVersion".
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appName", "appVersion", "frameworkVersion",
                                            "backendVersion", "rcloneVersion", "sqliteVersion",
                                            "syncStateSchemaVersion", "logsSchemaVersion",
                                            "syncStateDbPath", "logsDbPath", "os", "arch"}));
  EXPECT_TRUE(json["syncStateSchemaVersion"].is_number_integer());

  EXPECT_TRUE(log.contains("start action=settings_system_info context={}"));
  // Doubled braces are fmt's escape for one literal brace, so the line searched for has
  // context={"syncSchemaVersion":...}.
  EXPECT_TRUE(log.contains(fmt::format(
      R"(success action=settings_system_info context={{"syncSchemaVersion":{},"logsSchemaVersion":{},"sqliteVersion":"{}","hasRcloneVersion":true}})",
      db::kSyncStateSchemaVersion, db::kLogsSchemaVersion, sqlite3_libversion())));
}

TEST_F(SystemInfoTest, WithoutRcloneTheVersionIsNullAndTheRestIsFilled) {
  ScopedEnv no_override("QUORVANE_RCLONE_PATH", std::nullopt);
  // PATH holds just an empty folder, so the lookup finds no program. That must cost the reply its
  // rclone version and nothing else.
  ScopedEnv empty_path("PATH", dir_.mkdir("empty-bin").string());
  auto info = settings_system_info(*db_, package_, options_);
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE(info->rclone_version.has_value());
  EXPECT_TRUE(to_json(*info)["rcloneVersion"].is_null());
  EXPECT_EQ(info->sqlite_version, sqlite3_libversion());
  EXPECT_EQ(info->logs_schema_version, db::kLogsSchemaVersion);
}

TEST_F(SystemInfoTest, RcloneOutputTable) {
  struct Case {
    std::string script;
    std::optional<std::string> version;
  };
  // The rows in turn: the first line that is not blank counts, trimmed; a carriage return is
  // trimmed too; blank output gives no version; a failing exit status discards even good output;
  // the invalid byte \377 becomes U+FFFD, which is EF BF BD in UTF-8; and the program gets exactly
  // one argument, "version".
  const std::vector<Case> cases = {
      {R"(printf '\n   \n  rclone v9.9.9  \n- os/version: x\n')", "rclone v9.9.9"},
      {R"(printf 'rclone v1.2.3\r\n')", "rclone v1.2.3"},
      {R"(printf '\n \t\n')", std::nullopt},
      {R"(echo 'rclone v1.0'; exit 3)", std::nullopt},
      {R"(printf 'rclone \377v1\n')", "rclone \xEF\xBF\xBDv1"},
      {R"(echo "args:$#:$1")", "args:1:version"},
  };
  for (const auto& c : cases) {
    const auto program = fake_rclone(dir_, c.script);
    // Lives for one pass of the loop, so the variable is put back before the next script is
    // written.
    ScopedEnv override_path("QUORVANE_RCLONE_PATH", program.string());
    EXPECT_EQ(settings::rclone_version(), c.version) << c.script;
  }
}

TEST_F(SystemInfoTest, AHungRcloneIsKilledAtTheTimeOut) {
  const auto pid_file = dir_.file("rclone.pid");
  // The shell notes its own pid and then turns into sleep through exec, so the pid in the file is
  // that of the process that hangs. Without exec, sleep would be a child with another pid.
  const auto program = fake_rclone(dir_, "echo $$ > '" + pid_file.string() + "'; exec sleep 120");
  ScopedEnv override_path("QUORVANE_RCLONE_PATH", program.string());
  EXPECT_EQ(settings::rclone_version(std::chrono::milliseconds(200)), std::nullopt);
  const pid_t pid = std::stoi(dir_.read("rclone.pid"));
  // Killed and reaped, not left running or as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  // A zombie still owns its pid and signal 0 would succeed on it, so ESRCH shows that the process
  // was also waited for.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(SystemInfoTest, RcloneRunsWithNoStoreConnectionHeld) {
  // While rclone answers, activity writes and settings reads go on: both
  // pools have every connection back.
  bool logs_free = false;
  bool sync_state_free = false;
  // Runs at the moment rclone would. The insert needs the logs connection, and a and b are held
  // together, so two sync-state connections must be free at once. Both flags start false, so the
  // test also fails if this is never called.
  options_.rclone_version = [&]() -> std::optional<std::string> {
    db::ActivityEvent e;
    e.id = "e1";
    e.timestamp = "2026-01-01T00:00:00+00:00";
    e.level = "info";
    e.category = "sync";
    e.title = "written while rclone runs";
    logs_free = db_->insert_activity_event(e).has_value();
    auto a = db_->checkout_sync_state();
    auto b = db_->checkout_sync_state();
    sync_state_free = a.has_value() && b.has_value();
    return "rclone v0";
  };
  auto info = settings_system_info(*db_, package_, options_);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(logs_free);
  EXPECT_TRUE(sync_state_free);
  EXPECT_EQ(info->rclone_version, "rclone v0");
}

TEST_F(SystemInfoTest, FailsWithThePoolTextWhenTheLogsConnectionStaysBusy) {
  LogCapture log;
  bool rclone_asked = false;
  options_.rclone_version = [&] {
    rclone_asked = true;
    return std::optional<std::string>("rclone v0");
  };
  // Held until the test ends, so the call below can only wait for the logs connection and give up.
  auto busy = db_->checkout_logs();
  ASSERT_TRUE(busy);
  auto info = settings_system_info(*db_, package_, options_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "timed out waiting for connection");
  // The store is read before rclone is started, so a store failure returns without running it.
  EXPECT_FALSE(rclone_asked);
  EXPECT_FALSE(log.contains("error action=settings_system_info"));
}

TEST_F(SystemInfoTest, FailsWithTheResolversTextWhenTheDataFolderIsUnknown) {
  // The resolver's own text must reach the caller unchanged, with no prefix.
  options_.app_data_dir = []() -> Result<std::filesystem::path, std::string> {
    return err(std::string("no home directory found"));
  };
  auto info = settings_system_info(*db_, package_, options_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "no home directory found");
}

TEST_F(SystemInfoTest, SchemaVersionOfAnEmptyTableIsZeroAndAMissingTableAnError) {
  // A fresh in-memory database has no tables, which gives the first of three states: no table, an
  // empty table, then rows.
  auto conn = db::Connection::open(":memory:");
  ASSERT_TRUE(conn);
  auto missing = settings::schema_version(*conn);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such table: schema_version");
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE schema_version (version INTEGER)"));
  auto empty = settings::schema_version(*conn);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  ASSERT_TRUE(conn->execute_batch("INSERT INTO schema_version VALUES (3), (7)"));
  // With rows 3 and 7 the answer is 7. value_or(-1) turns an error into a number that no row
  // holds, so the comparison fails instead of reading a missing value.
  EXPECT_EQ(settings::schema_version(*conn).value_or(-1), 7);
}

}  // namespace
}  // namespace quorvane::commands
