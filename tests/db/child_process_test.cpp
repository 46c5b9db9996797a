// The body that the store tests run in a child process: the test binary
// re-executes itself with this one test selected and QV_DB_CHILD_MODE set.
// Run directly (without the variable) it skips.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "db/connection_setup.h"
#include "db/schema.h"
#include "db_test_util.h"

namespace quorvane::db {
namespace {

constexpr int kCrashExit = 42;
constexpr int kFailureExit = 1;

void crash_now(sqlite3_context*, int, sqlite3_value**) { ::_exit(kCrashExit); }

// Migrates a fresh sync-state.db and dies half-way through step 4, after
// some of its columns were added and before its version was written.
[[noreturn]] void crash_mid_step(const std::filesystem::path& dir) {
  auto conn = Connection::open((dir / kSyncStateFileName).string());
  if (!conn || !SyncStateCustomizer{}.on_acquire(*conn)) ::_exit(kFailureExit);
  sqlite3_create_function(conn->handle(), "crash_now", 0, SQLITE_UTF8, nullptr, crash_now, nullptr,
                          nullptr);
  const auto real = sync_state_steps();
  static const std::string step4 = std::string(real[3].script) + "SELECT crash_now();";
  const MigrationStep steps[] = {real[0], real[1], real[2], {4, step4}, real[4]};
  (void)run_migrations_with(*conn, steps);
  ::_exit(kFailureExit);  // not reached when the crash happened
}

// Waits for the parent's start signal, then opens the store like a second
// application process would.
[[noreturn]] void open_store_when_told(const std::filesystem::path& dir) {
  const auto go = dir / "go";
  for (int i = 0; i < 20000 && !std::filesystem::exists(go); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  auto db = DbPool::create(dir);
  if (!db) {
    std::fprintf(stderr, "child open failed: %s\n", db.error().to_string().c_str());
    std::fflush(stderr);
    ::_exit(kFailureExit);
  }
  db->reset();
  ::_exit(0);
}

TEST(DbChildProcess, Run) {
  const char* mode = std::getenv("QV_DB_CHILD_MODE");
  const char* dir = std::getenv("QV_DB_CHILD_DIR");
  if (mode == nullptr || dir == nullptr) GTEST_SKIP() << "runs only as a child of store tests";
  const std::string m = mode;
  if (m == "crash-mid-step") crash_mid_step(dir);
  if (m == "open") open_store_when_told(dir);
  ::_exit(kFailureExit);
}

}  // namespace
}  // namespace quorvane::db
