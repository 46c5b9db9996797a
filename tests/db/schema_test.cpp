/*
 * Checks that opening a store brings sync-state.db and logs.db to their current schema versions
 * from various starting points: no file, an older version, a newer one, a step that failed or a
 * process that died half-way, and several openers at once. Older files are made by running the
 * first few real migration steps, after which the store is opened normally and the result
 * inspected over a raw connection. The schema_version table must end up with a single row, and a
 * step's changes and its version number must take effect together. The last test covers the
 * settings that pooled connections receive.
 */
#include "db/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "db/connection_setup.h"
#include "db_test_util.h"

namespace quorvane::db {
namespace {

using testing::ChildRun;
using testing::open_store;
using testing::query_i64;
using testing::query_texts;
using testing::raw_connection;
using testing::TempDir;

std::vector<std::string> columns_of(Connection& conn, std::string_view table) {
  return query_texts(conn, "SELECT name FROM pragma_table_info(?1) ORDER BY cid",
                     {std::string(table)});
}

// SQLite puts an added column after the existing ones, so the columns from conflict_resolution on
// follow updated_at. Fresh, upgraded and recovered files are compared with this one list, so a new
// column belongs at its end.
const std::vector<std::string> kSyncPairColumnsInCreationOrder = {"id",
                                                                  "account_id",
                                                                  "local_path",
                                                                  "remote_path",
                                                                  "sync_mode",
                                                                  "deletion_policy",
                                                                  "change_detection",
                                                                  "is_active",
                                                                  "max_deletion_guard",
                                                                  "created_at",
                                                                  "updated_at",
                                                                  "conflict_resolution",
                                                                  "sync_interval_seconds",
                                                                  "performance_profile",
                                                                  "custom_transfers",
                                                                  "custom_checkers",
                                                                  "custom_tps_limit",
                                                                  "custom_bw_limit",
                                                                  "custom_buffer_size",
                                                                  "versioning_enabled",
                                                                  "versioning_max_versions"};

// A sync-state.db brought by hand to `version` with the real steps.
void make_sync_state_at(const std::filesystem::path& file, std::int64_t version) {
  // Step n sits at index n - 1, so the first `version` steps lead exactly to that version. The
  // function returns void because ASSERT needs that, and a failure ends only this helper, not the
  // calling test.
  auto conn = raw_connection(file);
  const auto steps = sync_state_steps().first(static_cast<std::size_t>(version));
  ASSERT_TRUE(run_migrations_with(conn, steps));
  ASSERT_EQ(*get_schema_version(conn), version);
}

TEST(SchemaTest, FreshStoreGetsBothCurrentVersionsWithOneRowEach) {
  TempDir dir;
  auto db = open_store(dir.path());
  ASSERT_TRUE(db);
  auto sync = raw_connection(dir / "sync-state.db");
  // One row, although a fresh file passes through several steps: the version is replaced and not
  // added to.
  EXPECT_EQ(query_i64(sync, "SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(query_i64(sync, "SELECT version FROM schema_version"), db::kSyncStateSchemaVersion);
  EXPECT_EQ(columns_of(sync, "sync_pairs"), kSyncPairColumnsInCreationOrder);
  // Names starting with sqlite_ are left out, as SQLite creates those itself, for example the
  // indexes behind UNIQUE constraints. A new table or index in the schema has to be added to this
  // list in name order.
  EXPECT_EQ(query_texts(sync,
                        "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND "
                        "name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{
                "accounts", "batch_plans", "conflicts", "file_metadata", "idx_file_metadata_pair",
                "idx_file_metadata_status", "idx_plan_temp_files_batch", "idx_sync_ops_batch",
                "idx_sync_ops_status", "operation_plans", "plan_temp_files", "root_devices",
                "schema_version", "settings", "sync_operations", "sync_pairs"}));
  // The log file has its own version number, independent of the one in sync-state.db.
  auto logs = raw_connection(dir / "logs.db");
  EXPECT_EQ(query_i64(logs, "SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(query_i64(logs, "SELECT version FROM schema_version"), 1);
  EXPECT_EQ(
      query_texts(
          logs,
          "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
          "ORDER BY name"),
      (std::vector<std::string>{"idx_events_account", "idx_events_level", "idx_events_timestamp"}));
}

TEST(SchemaTest, ReopeningAStoreChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(open_store(dir.path()));
  // The result of the first call is a temporary and is dropped before this one opens the files
  // again. A second version row or a repeated step would show in the checks below.
  ASSERT_TRUE(open_store(dir.path()));
  auto sync = raw_connection(dir / "sync-state.db");
  EXPECT_EQ(query_i64(sync, "SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(query_i64(sync, "SELECT version FROM schema_version"), db::kSyncStateSchemaVersion);
}

TEST(SchemaTest, VersionThreeFileGetsOnlyStepsFourAndFive) {
  TempDir dir;
  // The file has had steps 1 to 3, so opening the store must begin with step 4.
  make_sync_state_at(dir / "sync-state.db", 3);
  {
    auto conn = raw_connection(dir / "sync-state.db");
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO accounts (id, name, provider, rclone_remote_name) VALUES ('a','A','s3','r');"
        "INSERT INTO sync_pairs (id, account_id, local_path, remote_path, conflict_resolution, "
        "sync_interval_seconds) VALUES ('p','a','/l','r:/x','manual',60);"));
  }
  // Re-running step 2 or 3 would fail on an existing column.
  auto db = open_store(dir.path());
  ASSERT_TRUE(db);
  auto conn = raw_connection(dir / "sync-state.db");
  // The first two values were stored before the upgrade and must survive it; 0 and 5 are the
  // defaults of the new versioning columns. In SQL, joining with NULL gives NULL, so a new column
  // without its default would spoil the whole string.
  EXPECT_EQ(query_texts(conn,
                        "SELECT conflict_resolution || ',' || sync_interval_seconds || ',' || "
                        "versioning_enabled || ',' || versioning_max_versions FROM sync_pairs"),
            std::vector<std::string>{"manual,60,0,5"});
  EXPECT_EQ(query_i64(conn, "SELECT version FROM schema_version"), db::kSyncStateSchemaVersion);
  EXPECT_EQ(columns_of(conn, "sync_pairs"), kSyncPairColumnsInCreationOrder);
}

TEST(SchemaTest, VersionSixFileGainsRootDevicesAndKeepsItsPairs) {
  TempDir dir;
  // At this version the file already holds pairs but has no place for root devices.
  make_sync_state_at(dir / "sync-state.db", 6);
  {
    auto conn = raw_connection(dir / "sync-state.db");
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO accounts (id, name, provider, rclone_remote_name) VALUES ('a','A','s3','r');"
        "INSERT INTO sync_pairs (id, account_id, local_path, remote_path) "
        "VALUES ('p','a','/l','r:/x');"));
  }
  auto db = open_store(dir.path());
  ASSERT_TRUE(db);
  // The pair was written before the upgrade and has to be readable through the store afterwards.
  auto pair = db->get_sync_pair("p");
  ASSERT_TRUE(pair && pair->has_value());
  // Writing and reading a record shows that the new table is usable, which the version number
  // alone would not.
  ASSERT_TRUE(db->set_root_device("p", RootDevice{"/l", 64769}));
  auto device = db->get_root_device("p");
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, std::optional<RootDevice>(RootDevice{"/l", 64769}));
  auto conn = raw_connection(dir / "sync-state.db");
  EXPECT_EQ(query_i64(conn, "SELECT version FROM schema_version"), db::kSyncStateSchemaVersion);
}

TEST(SchemaTest, NewerVersionIsLeftUntouched) {
  TempDir dir;
  {
    auto conn = raw_connection(dir / "sync-state.db");
    // Only the version table exists, one version ahead of what this program knows, so anything
    // else found later must have been created by the open.
    ASSERT_TRUE(
        conn.execute_batch("CREATE TABLE schema_version (version INTEGER NOT NULL);"
                           "INSERT INTO schema_version VALUES (" +
                           std::to_string(db::kSyncStateSchemaVersion + 1) + ");"));
  }
  // A newer file is no error: the store opens and leaves the schema as it is.
  ASSERT_TRUE(open_store(dir.path()));
  auto conn = raw_connection(dir / "sync-state.db");
  EXPECT_EQ(query_i64(conn, "SELECT version FROM schema_version"), db::kSyncStateSchemaVersion + 1);
  // Not even the base script ran.
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'accounts'"), 0);
}

TEST(SchemaTest, VersionReadsAsZeroWhenMissingEmptyOrUnreadable) {
  struct Case {
    const char* name;
    const char* setup;
    std::int64_t version;
  };
  // A fresh in-memory database is used for each row. In the text case the column has no declared
  // type, because an INTEGER column would turn '4' into the number 4 and the case would test
  // nothing. With the two rows 2 and 3 the answer is 3.
  const Case cases[] = {
      {"no table", "", 0},
      {"empty table", "CREATE TABLE schema_version (version INTEGER NOT NULL);", 0},
      {"text version",
       "CREATE TABLE schema_version (version);"
       "INSERT INTO schema_version VALUES ('4');",
       0},
      {"no version column", "CREATE TABLE schema_version (v INTEGER);", 0},
      {"two rows",
       "CREATE TABLE schema_version (version INTEGER NOT NULL);"
       "INSERT INTO schema_version VALUES (2), (3);",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::open(":memory:");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(c.setup));
    auto v = get_schema_version(*conn);
    // Even a missing table or column is a successful read of 0, so the caller sees an old file and
    // not an error.
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.version);
  }
}

TEST(SchemaTest, StepFailingHalfWayIsUndoneAndTheStoreStillOpens) {
  TempDir dir;
  make_sync_state_at(dir / "sync-state.db", 3);
  {
    // Step 4 adds two of its columns, then a statement fails.
    auto conn = raw_connection(dir / "sync-state.db");
    const auto real = sync_state_steps();
    // The real script of step 4 runs first and the added INSERT then fails, so there are finished
    // schema changes to undo.
    const std::string broken =
        std::string(real[3].script) + "INSERT INTO no_such_table VALUES (1);";
    // Steps 1 to 3 are already applied at version 3, so step 4 is the first to run. Its failure
    // must also keep step 5 from running.
    const MigrationStep steps[] = {real[0], real[1], real[2], {4, broken}, real[4]};
    auto r = run_migrations_with(conn, steps);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "SQLite error: no such table: no_such_table");
    // The version and the columns are checked together. A column left behind at version 3 would
    // make the next run of step 4 fail, because it adds that column again.
    EXPECT_EQ(*get_schema_version(conn), 3);
    const auto cols = columns_of(conn, "sync_pairs");
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "performance_profile"), 0);
  }
  // Opening uses the real steps, so step 4 now runs in full on the restored file.
  auto db = open_store(dir.path());
  ASSERT_TRUE(db);
  auto conn = raw_connection(dir / "sync-state.db");
  EXPECT_EQ(query_i64(conn, "SELECT version FROM schema_version"), db::kSyncStateSchemaVersion);
  EXPECT_EQ(columns_of(conn, "sync_pairs"), kSyncPairColumnsInCreationOrder);
}

TEST(SchemaTest, ProcessDyingInsideAStepLeavesAStoreThatOpens) {
  TempDir dir;
  // The child works in the same directory through the environment variables given here. The
  // directory starts out empty, so the child itself has to bring the file to version 3 before it
  // dies.
  ChildRun child("DbChildProcess.Run",
                 {"QV_DB_CHILD_MODE=crash-mid-step", "QV_DB_CHILD_DIR=" + dir.path().string()});
  ASSERT_TRUE(child.started());
  // Waiting first makes sure the child no longer holds the file. The code 42 tells the intended
  // death from an ordinary test failure or a crash elsewhere.
  ASSERT_EQ(child.wait(), 42) << "the child should have died inside step 4";
  {
    auto conn = raw_connection(dir / "sync-state.db");
    // Nothing from the unfinished step is visible to the next connection, because its transaction
    // was never committed.
    EXPECT_EQ(*get_schema_version(conn), 3);
    const auto cols = columns_of(conn, "sync_pairs");
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "performance_profile"), 0);
  }
  auto db = open_store(dir.path());
  ASSERT_TRUE(db);
  auto conn = raw_connection(dir / "sync-state.db");
  EXPECT_EQ(query_i64(conn, "SELECT version FROM schema_version"), db::kSyncStateSchemaVersion);
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM schema_version"), 1);
}

TEST(SchemaTest, TwoOpenersInOneProcessBothSucceed) {
  // The outcome depends on timing, so a fresh directory is tried five times.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    // These start as errors and are overwritten by the two create calls. Each thread writes only
    // its own variable.
    DbResult<std::shared_ptr<DbPool>> a = err(DbError()), b = err(DbError());
    std::thread t([&] { a = DbPool::create(dir.path()); });
    b = DbPool::create(dir.path());
    // The join comes before a is read and before an assertion can return, as leaving with a
    // joinable thread would end the process.
    t.join();
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b) << b.error().to_string();
    auto conn = raw_connection(dir / "sync-state.db");
    // Two openers that both saw an empty file and both recorded a version would leave two rows
    // here.
    EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM schema_version"), 1);
    EXPECT_EQ(query_i64(conn, "SELECT version FROM schema_version"), db::kSyncStateSchemaVersion);
  }
}

TEST(SchemaTest, AppAndSecondProcessMigrateAFreshStoreAtOnce) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    // Both children get the same directory, and in this mode they hold back until the file "go"
    // appears there.
    const std::vector<std::string> env = {"QV_DB_CHILD_MODE=open",
                                          "QV_DB_CHILD_DIR=" + dir.path().string()};
    ChildRun first("DbChildProcess.Run", env);
    ChildRun second("DbChildProcess.Run", env);
    ASSERT_TRUE(first.started() && second.started());
    // Give the children time to reach their wait, then start everyone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    { std::ofstream(dir / "go").put('1'); }
    // Runs while the children are opening, so three processes compete for the first migration of
    // both files.
    auto db = DbPool::create(dir.path());
    EXPECT_TRUE(db) << db.error().to_string();
    // The files are inspected only after both children have finished, and an exit code of 0 means
    // their own open worked too.
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    auto sync = raw_connection(dir / "sync-state.db");
    EXPECT_EQ(query_i64(sync, "SELECT COUNT(*) FROM schema_version"), 1);
    EXPECT_EQ(query_i64(sync, "SELECT version FROM schema_version"), db::kSyncStateSchemaVersion);
    auto logs = raw_connection(dir / "logs.db");
    EXPECT_EQ(query_i64(logs, "SELECT COUNT(*) FROM schema_version"), 1);
    EXPECT_EQ(query_i64(logs, "SELECT version FROM schema_version"), 1);
  }
}

TEST(SchemaTest, ConnectionsAreSetUpPerFile) {
  TempDir dir;
  auto db = open_store(dir.path());
  ASSERT_TRUE(db);
  struct Case {
    const char* pragma;
    std::int64_t sync_state;
    std::int64_t logs;
  };
  // foreign_keys is the only setting in the table that differs between the two files.
  const Case cases[] = {
      {"PRAGMA foreign_keys", 1, 0},       {"PRAGMA synchronous", 1, 1},
      {"PRAGMA cache_size", -2000, -2000}, {"PRAGMA temp_store", 2, 2},
      {"PRAGMA busy_timeout", 5000, 5000},
  };
  // These settings belong to a connection and not to the file, so they must be read on connections
  // from the pool; a raw connection would not show what the pool's set-up did.
  auto s = db->checkout_sync_state();
  auto l = db->checkout_logs();
  ASSERT_TRUE(s && l);
  for (const auto& c : cases) {
    EXPECT_EQ(query_i64(s->get(), c.pragma), c.sync_state) << c.pragma;
    EXPECT_EQ(query_i64(l->get(), c.pragma), c.logs) << c.pragma;
  }
  // The journal mode is reported as text, so it cannot be a row of the integer table above.
  EXPECT_EQ(query_texts(s->get(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(query_texts(l->get(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

}  // namespace
}  // namespace quorvane::db
