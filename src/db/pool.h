#pragma once
// A small fixed-size pool of SQLite connections.
//
// Connections are opened (and run through the set-up hook) by the pool's own
// worker thread, never by a caller. The pool keeps all of them open; its sweep
// closes idle connections that are past the idle limit or the maximum age and
// opens replacements. A check-out waits at most the connection wait, runs a
// validity test on the connection it gets, and gives it back when the handle
// goes out of scope. Clocks and waits come from the config so tests run fast.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvane::db {

using SteadyClock = std::chrono::steady_clock;

// The text of a check-out that could not be served in time.
inline constexpr std::string_view kPoolTimeoutText = "timed out waiting for connection";

inline constexpr std::chrono::milliseconds kDefaultConnectionWait{10'000};
inline constexpr std::chrono::milliseconds kDefaultMaxLifetime{30 * 60 * 1000};
inline constexpr std::chrono::milliseconds kDefaultIdleLimit{10 * 60 * 1000};
inline constexpr std::chrono::milliseconds kDefaultSweepInterval{30'000};
inline constexpr std::chrono::milliseconds kDefaultFirstRetryDelay{200};

struct PoolConfig {
  // Shown in log lines, e.g. "sync-state.db".
  std::string name;
  std::string path;
  int open_flags = kDefaultOpenFlags;
  std::size_t size = 1;
  // How long a check-out, and the first filling of the pool, may wait.
  std::chrono::milliseconds connection_wait = kDefaultConnectionWait;
  std::chrono::milliseconds max_lifetime = kDefaultMaxLifetime;
  std::chrono::milliseconds idle_limit = kDefaultIdleLimit;
  std::chrono::milliseconds sweep_interval = kDefaultSweepInterval;
  // A failed opening is retried after this delay, doubling up to half the
  // connection wait.
  std::chrono::milliseconds first_retry_delay = kDefaultFirstRetryDelay;
  // Runs on every newly opened connection before it is first handed out; a
  // failure discards the connection and counts as a failed opening.
  std::function<SqlResult<void>(Connection&)> on_acquire;
  // The clock of ages and idle times (not of the waits, which are real).
  std::function<SteadyClock::time_point()> clock;
};

struct PoolStats {
  std::size_t open = 0;  // idle + checked out
  std::size_t idle = 0;
  std::size_t opened_total = 0;  // connections successfully opened since the start
  std::size_t closed_total = 0;  // connections closed by the sweep or a failed test
};

class ConnectionPool;

namespace detail {
struct PoolShared;
}

// A checked-out connection; returns to its pool when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  Connection& get() { return *conn_; }
  // A number unique within the pool for each opened connection.
  [[nodiscard]] std::uint64_t serial() const { return serial_; }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<detail::PoolShared> shared, std::unique_ptr<Connection> conn,
                   std::uint64_t serial, SteadyClock::time_point born)
      : shared_(std::move(shared)), conn_(std::move(conn)), serial_(serial), born_(born) {}
  void give_back() noexcept;

  std::shared_ptr<detail::PoolShared> shared_;
  std::unique_ptr<Connection> conn_;
  std::uint64_t serial_ = 0;
  SteadyClock::time_point born_;
};

class ConnectionPool {
 public:
  // Opens all connections and waits until they are open, at most the
  // connection wait. The error is the pool's time-out text, with ": " and the
  // last failed opening when there was one.
  [[nodiscard]] static Result<std::unique_ptr<ConnectionPool>, std::string> build(
      PoolConfig config);

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Stops the worker and closes the idle connections; connections still
  // checked out are closed when their handles give them back.
  ~ConnectionPool();

  // Waits at most the connection wait for a free connection.
  [[nodiscard]] Result<PooledConnection, std::string> get();
  // Runs one sweep now, on the caller's thread (the worker also runs it at
  // every sweep interval).
  void sweep_now();
  [[nodiscard]] PoolStats stats() const;
  [[nodiscard]] const std::string& name() const;

 private:
  explicit ConnectionPool(std::shared_ptr<detail::PoolShared> shared);
  void run_worker();

  std::shared_ptr<detail::PoolShared> shared_;
  std::thread worker_;
};

}  // namespace quorvane::db
