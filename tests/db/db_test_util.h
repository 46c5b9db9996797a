#pragma once
// Helpers of the store tests: temporary folders, a raw connection to a store
// file, record builders and child processes of the test binary itself.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "db/db_pool.h"
#include "db/sqlite.h"

extern char** environ;

namespace quorvane::db::testing {

// A fresh folder under the system temp folder, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-db-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// A clock the test moves by hand.
class FakeClock {
 public:
  [[nodiscard]] SteadyClock::time_point now() const {
    return SteadyClock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  [[nodiscard]] std::function<SteadyClock::time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

// Waits long enough for a loaded CI machine: only tests about time-outs use
// fast_options().
inline DbPoolOptions robust_options() {
  DbPoolOptions o;
  o.connection_wait = std::chrono::seconds(30);
  o.first_retry_delay = std::chrono::milliseconds(10);
  return o;
}

// Short waits so that time-outs in tests end quickly.
inline DbPoolOptions fast_options() {
  DbPoolOptions o;
  o.connection_wait = std::chrono::milliseconds(300);
  o.first_retry_delay = std::chrono::milliseconds(10);
  return o;
}

inline std::shared_ptr<DbPool> open_store(const std::filesystem::path& dir,
                                          DbPoolOptions options = robust_options()) {
  auto db = DbPool::create(dir, std::move(options));
  if (!db) {
    ADD_FAILURE() << "DbPool::create failed: " << db.error().to_string();
    return nullptr;
  }
  return std::move(*db);
}

// A plain connection to a store file, outside any pool (foreign keys on).
inline Connection raw_connection(const std::filesystem::path& file) {
  auto c = Connection::open(file.string());
  if (!c) {
    ADD_FAILURE() << c.error().message;
    std::abort();
  }
  c->set_busy_timeout(5000);
  (void)c->execute_batch("PRAGMA foreign_keys = ON");
  return std::move(*c);
}

inline std::int64_t query_i64(Connection& conn, std::string_view sql,
                              const std::vector<BindValue>& values = {}) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
  if (!stmt) return -1;
  EXPECT_TRUE(stmt->bind_all(values));
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  if (!row || !*row) return -1;
  return stmt->read_i64(0).value_or(-1);
}

inline std::vector<std::string> query_texts(Connection& conn, std::string_view sql,
                                            const std::vector<BindValue>& values = {}) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
  if (!stmt) return out;
  EXPECT_TRUE(stmt->bind_all(values));
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto t = stmt->read_opt_text(0);
    out.push_back(t && *t ? **t : std::string("<null>"));
  }
  return out;
}

inline Account make_account(std::string id, std::string remote,
                            std::string created_at = "2026-01-01T00:00:00+00:00") {
  Account a;
  a.id = std::move(id);
  a.name = "Account " + a.id;
  a.provider = "drive";
  a.rclone_remote_name = std::move(remote);
  a.status = "idle";
  a.created_at = std::move(created_at);
  return a;
}

inline SyncPair make_pair(std::string id, std::string account_id, std::string local,
                          std::string created_at = "2026-01-01T00:00:00.000Z") {
  SyncPair p;
  p.id = std::move(id);
  p.account_id = std::move(account_id);
  p.local_path = std::move(local);
  p.remote_path = "remote:" + p.local_path;
  p.sync_mode = "bidirectional";
  p.deletion_policy = "archive";
  p.change_detection = "safe";
  p.created_at = created_at;
  p.updated_at = std::move(created_at);
  return p;
}

// Records every statement the store's connections start: its SQL text and
// its number of parameters.
class StatementLog {
 public:
  struct Entry {
    std::string sql;
    int parameters;
  };

  // For DbPoolOptions::extra_setup; the log must outlive the store.
  std::function<SqlResult<void>(Connection&)> hook() {
    return [this](Connection& c) -> SqlResult<void> {
      sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
      return ok();
    };
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  std::vector<Entry> starting_with(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.sql.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

 private:
  static int on_statement(unsigned, void* ctx, void* p, void* x) {
    auto* self = static_cast<StatementLog*>(ctx);
    const char* text = static_cast<const char*>(x);
    if (text != nullptr && text[0] == '-' && text[1] == '-') return 0;  // trigger body
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    const char* sql = sqlite3_sql(stmt);
    std::lock_guard lock(self->mutex_);
    self->entries_.push_back(Entry{sql != nullptr ? sql : "", sqlite3_bind_parameter_count(stmt)});
    return 0;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// A fresh store in a temp folder, with an account "a1" and its pair "p1".
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_store(dir_.path(), options());
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->insert_account(make_account("a1", "remote1")));
    ASSERT_TRUE(db_->insert_sync_pair(make_pair("p1", "a1", "/home/u/p1")));
  }
  void TearDown() override { db_.reset(); }
  virtual DbPoolOptions options() {
    auto o = robust_options();
    o.extra_setup = statements_.hook();
    return o;
  }

  // A connection of its own to sync-state.db, for what the store cannot do.
  Connection raw() { return raw_connection(dir_ / "sync-state.db"); }
  Connection raw_logs() { return raw_connection(dir_ / "logs.db"); }

  StatementLog statements_;
  TempDir dir_;
  std::shared_ptr<DbPool> db_;
};

// The test binary re-run as a child with one test selected and extra
// environment; gives the exit code (or 128 + signal).
class ChildRun {
 public:
  ChildRun(const std::string& gtest_filter, const std::vector<std::string>& extra_env) {
    args_ = {"/proc/self/exe", "--gtest_filter=" + gtest_filter, "--gtest_brief=1"};
    for (char** e = environ; *e != nullptr; ++e) env_.emplace_back(*e);
    for (const auto& e : extra_env) env_.push_back(e);
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The binary's real path: /proc/self/exe names the spawning process.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
  }
  ~ChildRun() {
    if (pid_ > 0 && !waited_) (void)wait();
  }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

}  // namespace quorvane::db::testing
