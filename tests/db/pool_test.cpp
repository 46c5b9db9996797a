/*
 * Checks how the connection pool opens, lends, takes back and replaces connections to a file in a
 * temporary directory. Idle time and age are moved by a fake clock, while waiting for a connection
 * runs in real time and is kept short. Connections are told apart by their serial numbers, and a
 * counter in the set-up hook shows how many times set-up ran. A checked-out handle gives its
 * connection back when it is destroyed, so the inner scopes and the moves in these tests decide
 * when that happens.
 */
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db_test_util.h"

namespace quorvane::db {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;

class PoolTest : public ::testing::Test {
 protected:
  // Sets neither the idle limit nor the maximum age, so the sweep tests run against the defaults
  // of PoolConfig. The hook and the clock refer to this fixture; the pools are locals of the test
  // bodies and are gone before it is.
  PoolConfig config(std::size_t size) {
    PoolConfig c;
    c.name = "test.db";
    c.path = (dir_ / "test.db").string();
    c.size = size;
    c.connection_wait = 200ms;
    c.first_retry_delay = 5ms;
    c.clock = clock_.fn();
    c.on_acquire = [this](Connection& conn) -> SqlResult<void> {
      ++setups_;
      return conn.execute_batch("PRAGMA journal_mode = wal");
    };
    return c;
  }

  // Returns null after recording the failure, because a function with a return value cannot use
  // ASSERT. Callers check the pointer before going on.
  std::unique_ptr<ConnectionPool> build(PoolConfig c) {
    auto pool = ConnectionPool::build(std::move(c));
    EXPECT_TRUE(pool) << (pool ? "" : pool.error());
    return pool ? std::move(*pool) : nullptr;
  }

  TempDir dir_;
  FakeClock clock_;
  // Atomic, so a test can read the count while the pool runs the hook on another thread.
  std::atomic<int> setups_{0};
};

TEST_F(PoolTest, BuildOpensEveryConnectionThroughTheSetUpHook) {
  auto pool = build(config(2));
  ASSERT_TRUE(pool);
  // The connections are opened during build and not on first use: nothing has been checked out
  // yet.
  EXPECT_EQ(setups_.load(), 2);
  const auto st = pool->stats();
  EXPECT_EQ(st.open, 2u);
  EXPECT_EQ(st.idle, 2u);
}

TEST_F(PoolTest, ExhaustedPoolTimesOutWithTheBareText) {
  auto pool = build(config(2));
  ASSERT_TRUE(pool);
  auto a = pool->get();
  auto b = pool->get();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->serial(), b->serial());
  // a and b stay alive to the end of the test, so this call can only run out its 200 ms.
  auto c = pool->get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "timed out waiting for connection");
}

TEST_F(PoolTest, WaitingCheckOutGetsAConnectionGivenBack) {
  auto cfg = config(1);
  // Far longer than the 20 ms the other thread holds the connection, so a slow machine does not
  // turn the wait into a time-out.
  cfg.connection_wait = 5s;
  auto pool = build(std::move(cfg));
  ASSERT_TRUE(pool);
  auto held = pool->get();
  ASSERT_TRUE(held);
  // Read before the handle is moved into the thread.
  const auto serial = held->serial();
  std::thread giver([h = std::move(*held)]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)h;  // destroyed here, which gives it back
  });
  auto next = pool->get();
  // Joined before the assertion, since an early return with a joinable thread would end the
  // process.
  giver.join();
  ASSERT_TRUE(next);
  // The same serial shows that the waiter got the returned connection and not a new one.
  EXPECT_EQ(next->serial(), serial);
}

TEST_F(PoolTest, FailingSetUpIsRetriedAndReportedAfterTheWait) {
  auto cfg = config(1);
  cfg.on_acquire = [this](Connection&) -> SqlResult<void> {
    ++setups_;
    return err(SqliteError{1, 1, "set-up refused"});
  };
  auto pool = ConnectionPool::build(std::move(cfg));
  ASSERT_FALSE(pool);
  // The last set-up error is added to the time-out text; a pool that is merely exhausted reports
  // the text alone.
  EXPECT_EQ(pool.error(), "timed out waiting for connection: set-up refused");
  EXPECT_GE(setups_.load(), 2);  // retried within the wait
}

TEST_F(PoolTest, ConnectionLeftInATransactionIsRolledBackOnReturn) {
  auto pool = build(config(1));
  ASSERT_TRUE(pool);
  {
    auto c = pool->get();
    ASSERT_TRUE(c);
    // The table is created before BEGIN and so stays. Only the INSERT is undone, which is why the
    // count below finds a table with 0 rows.
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto c = pool->get();
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->in_transaction());
  EXPECT_EQ(testing::query_i64(c->get(), "SELECT COUNT(*) FROM t"), 0);
}

struct SweepCase {
  const char* name;
  std::chrono::minutes idle_for;    // since the connection was given back
  std::chrono::minutes age_before;  // time between opening and the last use
  bool replaced;
};

TEST_F(PoolTest, SweepReplacesConnectionsPastTheIdleLimitOrMaximumAge) {
  // The rows pin the limits at 10 minutes idle and 30 minutes of age, both inclusive. Age runs
  // from opening, so 29 + 1 = 30 minutes is replaced although the connection was idle for only
  // one, while 28 + 1 = 29 is kept.
  const SweepCase cases[] = {
      {"fresh", 0min, 0min, false},
      {"idle just under the limit", 9min, 0min, false},
      {"idle at the limit", 10min, 0min, true},
      {"young but old enough", 1min, 29min, true},
      {"used often, under the age", 1min, 28min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(1);
    // A new pool for each case. The clock keeps its value from the case before, which does no harm
    // because only the time since opening and since return counts.
    auto pool = build(std::move(cfg));
    ASSERT_TRUE(pool);
    std::uint64_t serial = 0;
    // Advancing before the check-out ages the connection, while the use that follows restarts its
    // idle time.
    clock_.advance(c.age_before);
    {
      auto conn = pool->get();
      ASSERT_TRUE(conn);
      serial = conn->serial();
    }  // given back: idle from now on
    clock_.advance(c.idle_for);
    pool->sweep_now();
    auto conn = pool->get();  // waits for the replacement when one is due
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->serial() != serial, c.replaced);
  }
}

TEST_F(PoolTest, SweepNeverClosesACheckedOutConnection) {
  auto pool = build(config(2));
  ASSERT_TRUE(pool);
  auto held = pool->get();
  ASSERT_TRUE(held);
  // One hour is past both limits, so only being checked out protects the held connection.
  clock_.advance(1h);
  pool->sweep_now();
  // The held connection still works and the idle one was replaced.
  EXPECT_TRUE((*held)->execute_batch("SELECT 1"));
  const auto st = pool->stats();
  EXPECT_EQ(st.closed_total, 1u);
  // The held connection fills one of the two places, so this check-out has to get the replacement.
  // That makes the set-up count final: 2 at build and 1 for the replacement.
  auto other = pool->get();
  ASSERT_TRUE(other);
  EXPECT_EQ(setups_.load(), 3);
}

TEST_F(PoolTest, WorkerSweepsAtItsInterval) {
  auto cfg = config(1);
  cfg.sweep_interval = 5ms;
  auto pool = build(std::move(cfg));
  ASSERT_TRUE(pool);
  // Past both limits, so the next sweep by the worker has to replace the connection without a call
  // to sweep_now.
  clock_.advance(31min);
  // Wait for the worker rather than timing it.
  for (int i = 0; i < 2000 && pool->stats().opened_total < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(pool->stats().opened_total, 2u);
  EXPECT_GE(setups_.load(), 2);
}

}  // namespace
}  // namespace quorvane::db
