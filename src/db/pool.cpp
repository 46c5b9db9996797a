#include "db/pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "telemetry/log.h"

namespace quorvane::db {

constexpr std::string_view kTarget = "quorvane_lib::db::pool";

namespace detail {

struct IdleConnection {
  std::unique_ptr<Connection> conn;
  std::uint64_t serial = 0;
  SteadyClock::time_point born;
  SteadyClock::time_point idle_since;
};

struct PoolShared {
  explicit PoolShared(PoolConfig c) : config(std::move(c)) {}

  [[nodiscard]] SteadyClock::time_point now() const {
    return config.clock ? config.clock() : SteadyClock::now();
  }

  // Asks the worker for as many openings as bring the pool to its size.
  void request_fill_locked() {
    bool added = false;
    while (total < config.size) {
      ++total;
      ++pending;
      added = true;
    }
    if (added) work.notify_all();
  }

  [[nodiscard]] std::string timeout_text_locked() {
    std::string text(kPoolTimeoutText);
    if (last_error) {
      text += ": ";
      text += *last_error;
      last_error.reset();
    }
    return text;
  }

  PoolConfig config;
  mutable std::mutex mutex;
  std::condition_variable available;  // a connection became idle
  std::condition_variable work;       // the worker has something to do
  std::vector<IdleConnection> idle;
  std::size_t total = 0;    // idle + checked out + being opened
  std::size_t pending = 0;  // openings the worker still has to make
  bool stopping = false;
  std::optional<std::string> last_error;
  std::uint64_t next_serial = 1;
  std::size_t opened_total = 0;
  std::size_t closed_total = 0;
};

}  // namespace detail

namespace {

Result<std::unique_ptr<Connection>, std::string> open_one(const PoolConfig& config) {
  auto conn = Connection::open(config.path, config.open_flags);
  if (!conn) return err(std::move(conn).error().message);
  if (config.on_acquire) {
    auto setup = config.on_acquire(*conn);
    if (!setup) return err(std::move(setup).error().message);
  }
  return std::make_unique<Connection>(std::move(*conn));
}

}  // namespace

// ---- PooledConnection ----

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : shared_(std::move(other.shared_)),
      conn_(std::move(other.conn_)),
      serial_(other.serial_),
      born_(other.born_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    shared_ = std::move(other.shared_);
    conn_ = std::move(other.conn_);
    serial_ = other.serial_;
    born_ = other.born_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() noexcept {
  if (!conn_ || !shared_) return;
  // A holder that left a transaction open must not hand its locks on.
  if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
  auto& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (s.stopping) {
    --s.total;
    lock.unlock();
    conn_.reset();
    return;
  }
  s.idle.push_back(detail::IdleConnection{std::move(conn_), serial_, born_, s.now()});
  s.available.notify_one();
}

// ---- ConnectionPool ----

ConnectionPool::ConnectionPool(std::shared_ptr<detail::PoolShared> shared)
    : shared_(std::move(shared)) {
  worker_ = std::thread([this] { run_worker(); });
}

Result<std::unique_ptr<ConnectionPool>, std::string> ConnectionPool::build(PoolConfig config) {
  if (config.size == 0) config.size = 1;
  auto shared = std::make_shared<detail::PoolShared>(std::move(config));
  std::unique_ptr<ConnectionPool> pool(new ConnectionPool(shared));
  auto& s = *shared;
  const auto deadline = SteadyClock::now() + s.config.connection_wait;
  std::unique_lock lock(s.mutex);
  s.request_fill_locked();
  const bool filled =
      s.available.wait_until(lock, deadline, [&] { return s.idle.size() >= s.config.size; });
  if (!filled) return err(s.timeout_text_locked());
  return pool;
}

ConnectionPool::~ConnectionPool() {
  std::vector<detail::IdleConnection> to_close;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->work.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard lock(shared_->mutex);
    to_close.swap(shared_->idle);
    shared_->total -= std::min(shared_->total, to_close.size());
  }
}

const std::string& ConnectionPool::name() const { return shared_->config.name; }

PoolStats ConnectionPool::stats() const {
  std::lock_guard lock(shared_->mutex);
  PoolStats st;
  st.idle = shared_->idle.size();
  st.open = shared_->total - shared_->pending;
  st.opened_total = shared_->opened_total;
  st.closed_total = shared_->closed_total;
  return st;
}

Result<PooledConnection, std::string> ConnectionPool::get() {
  auto& s = *shared_;
  const auto deadline = SteadyClock::now() + s.config.connection_wait;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.idle.empty()) {
      detail::IdleConnection c = std::move(s.idle.back());
      s.idle.pop_back();
      lock.unlock();
      // An empty batch fails only on a connection that no longer works.
      auto test = c.conn->execute_batch("");
      if (test) return PooledConnection(shared_, std::move(c.conn), c.serial, c.born);
      QV_ERROR(kTarget, "Discarding a broken connection to {}: {}", s.config.name,
               test.error().message);
      c.conn.reset();
      lock.lock();
      --s.total;
      ++s.closed_total;
      s.request_fill_locked();
      continue;
    }
    s.request_fill_locked();
    if (s.available.wait_until(lock, deadline) == std::cv_status::timeout && s.idle.empty()) {
      return err(s.timeout_text_locked());
    }
  }
}

void ConnectionPool::sweep_now() {
  auto& s = *shared_;
  std::vector<detail::IdleConnection> to_close;
  {
    std::lock_guard lock(s.mutex);
    const auto now = s.now();
    auto keep = s.idle.begin();
    for (auto it = s.idle.begin(); it != s.idle.end(); ++it) {
      const bool expired =
          now - it->idle_since >= s.config.idle_limit || now - it->born >= s.config.max_lifetime;
      if (expired) {
        to_close.push_back(std::move(*it));
      } else {
        if (keep != it) *keep = std::move(*it);
        ++keep;
      }
    }
    s.idle.erase(keep, s.idle.end());
    s.total -= to_close.size();
    s.closed_total += to_close.size();
    if (!s.stopping) s.request_fill_locked();
  }
  if (!to_close.empty()) {
    QV_DEBUG(kTarget, "Closed {} aged or idle connection(s) to {}", to_close.size(), s.config.name);
  }
}

void ConnectionPool::run_worker() {
  auto& s = *shared_;
  auto next_sweep = SteadyClock::now() + s.config.sweep_interval;
  std::chrono::milliseconds retry_delay{0};
  // Openings wait until then after a failure.
  auto retry_at = SteadyClock::time_point::min();

  std::unique_lock lock(s.mutex);
  while (!s.stopping) {
    const auto now = SteadyClock::now();
    if (now >= next_sweep) {
      lock.unlock();
      sweep_now();
      lock.lock();
      next_sweep = SteadyClock::now() + s.config.sweep_interval;
      continue;
    }
    if (s.pending > 0 && now >= retry_at) {
      lock.unlock();
      auto opened = open_one(s.config);
      lock.lock();
      if (opened) {
        --s.pending;
        ++s.opened_total;
        retry_delay = std::chrono::milliseconds{0};
        retry_at = SteadyClock::time_point::min();
        if (s.stopping) {
          --s.total;
          continue;
        }
        const auto born = s.now();
        s.idle.push_back(detail::IdleConnection{std::move(*opened), s.next_serial++, born, born});
        s.available.notify_all();
      } else {
        s.last_error = opened.error();
        retry_delay = std::max(s.config.first_retry_delay, retry_delay * 2);
        retry_delay = std::min(retry_delay,
                               std::max(s.config.connection_wait / 2, s.config.first_retry_delay));
        retry_at = SteadyClock::now() + retry_delay;
        lock.unlock();
        QV_ERROR(kTarget, "Failed to open a connection to {}: {}", s.config.name, opened.error());
        lock.lock();
      }
      continue;
    }
    auto wake = next_sweep;
    if (s.pending > 0) wake = std::min(wake, retry_at);
    s.work.wait_until(lock, wake);
  }
}

}  // namespace quorvane::db
