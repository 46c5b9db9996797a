/*
 * Drives the global runtime from outside: block_on, spawned tasks, sleeps, timeouts, blocking
 * calls and reconfiguration. A test thread enters through block_on, the coroutine body runs on a
 * worker, and run_blocking sends a callable to a separate pool and resumes the coroutine on a
 * worker with the result or the exception. The tests share one runtime, so the one that changes
 * its configuration has to shut it down first and put the defaults back at the end. The
 * BlockingPool tests use private pools instead.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "runtime/blocking_pool.h"
#include "runtime_test_util.h"

namespace quorvane::runtime {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::run;
using test::TaskSet;

Task<int> answer() {
  co_await sleep_for(1ms);
  co_return 42;
}

Task<int> failing() {
  co_await sleep_for(1ms);
  // Thrown after a suspension, so the exception has to travel through the task to whoever awaits
  // it.
  throw std::runtime_error("boom");
}

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
  EXPECT_EQ(block_on(answer()), 42);
  EXPECT_THROW(block_on(failing()), std::runtime_error);
}

TEST(Runtime, BlockOnWorksFromAnyOutsideThread) {
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&sum] { sum += block_on(answer()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), 8 * 42);
}

TEST(Runtime, TasksRunOnTheWorkers) {
  EXPECT_FALSE(on_worker_thread());
  EXPECT_TRUE(block_on([]() -> Task<bool> { co_return on_worker_thread(); }()));
}

TEST(RuntimeDeathTest, BlockOnFromAWorkerIsRefused) {
  // The threadsafe style re-executes the test binary for the child. A plain fork would copy only
  // the calling thread and leave the child without the runtime's workers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(block_on([]() -> Task<void> {
                 // The outer block_on puts this body on a worker; the inner one would block that
                 // worker while waiting for a task that itself needs a worker.
                 block_on(answer());
                 co_return;
               }()),
               "");
}

TEST(Runtime, ASpawnedTaskThatThrowsDoesNotEndTheProcess) {
  std::atomic<bool> after{false};
  // Spawned directly, not through TaskSet, whose wrapper would catch the exception and record a
  // test failure.
  spawn(
      []() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("task failure");
      }(),
      "failing-task");
  TaskSet tasks;
  tasks.spawn([](std::atomic<bool>& flag) -> Task<void> {
    co_await sleep_for(5ms);
    flag = true;
  }(after));
  ASSERT_TRUE(tasks.wait());
  EXPECT_TRUE(after.load());
}

TEST(Runtime, SleepWaitsAtLeastItsDuration) {
  const auto start = Clock::now();
  block_on(sleep_for(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  block_on(sleep_until(Clock::now() + 5ms));
}

// Notes whether it was cancelled and whether its cleanup ran.
struct Probe {
  // Both flags are atomic because a worker sets them and the test thread reads them.
  std::atomic<bool> finished{false};
  std::atomic<bool> unwound{false};
};

Task<int> slow(Probe& probe, Duration d) {
  // The destructor runs when the coroutine's locals are destroyed, on normal completion and on
  // cancellation alike. Since finished is set only after the sleep, unwound without finished means
  // the task was cancelled.
  struct OnExit {
    Probe& p;
    ~OnExit() { p.unwound = true; }
  } on_exit{probe};
  co_await sleep_for(d);
  probe.finished = true;
  co_return 1;
}

TEST(Runtime, WithTimeoutCancelsATaskPastItsDeadline) {
  Probe probe;
  auto result = block_on(with_timeout(slow(probe, 1h), 20ms));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_FALSE(probe.finished.load());
  // with_timeout returns only after the task has unwound, so nothing of the
  // task runs on after its caller went on.
  EXPECT_TRUE(probe.unwound.load());
}

TEST(Runtime, WithTimeoutReturnsWhatFinishesInTime) {
  Probe probe;
  EXPECT_EQ(block_on(with_timeout(slow(probe, 1ms), test::kHangGuard)), 1);
  EXPECT_TRUE(probe.finished.load());
  EXPECT_THROW(block_on(with_timeout(failing(), test::kHangGuard)), std::runtime_error);
}

TEST(Runtime, WithTimeoutOfAVoidTaskTellsWhetherItEnded) {
  // A void task has no value to wrap, so the result is a bool: true if it ended, false if the
  // deadline came first.
  EXPECT_TRUE(block_on(with_timeout(sleep_for(1ms), test::kHangGuard)));
  EXPECT_FALSE(block_on(with_timeout(sleep_for(1h), 10ms)));
}

TEST(Runtime, NestedTimeoutsEachKeepTheirDeadline) {
  ASSERT_TRUE(run([]() -> Task<void> {
    Probe probe;
    // The inner deadline fires first; the outer one then sees a finished task.
    auto outer = co_await with_timeout(with_timeout(slow(probe, 1h), 10ms), test::kHangGuard);
    // Outer: finished in time; inner: timed out.
    EXPECT_EQ(outer, std::optional<std::optional<int>>(std::optional<int>()));
    // The outer deadline fires first and cancels through the inner one.
    auto early = co_await with_timeout(with_timeout(slow(probe, 1h), 1h), 10ms);
    // Here the outer optional itself is empty, whereas the previous case had a filled outer
    // optional around an empty inner one.
    EXPECT_EQ(early, std::nullopt);
  }()));
}

TEST(Runtime, RunBlockingRunsOffTheWorkersAndHandsBackTheResult) {
  auto result = block_on([]() -> Task<std::string> {
    const bool on_blocking = co_await run_blocking([] { return BlockingPool::on_pool_thread(); });
    EXPECT_TRUE(on_blocking);
    EXPECT_TRUE(on_worker_thread());  // resumed on a worker
    co_await run_blocking([] {});
    co_return co_await run_blocking([] { return std::string("done"); });
  }());
  EXPECT_EQ(result, "done");

  EXPECT_THROW(block_on(run_blocking([]() -> int { throw std::runtime_error("io"); })),
               std::runtime_error);
}

TEST(Runtime, PostBlockingRunsTheJob) {
  // post_blocking hands nothing back to wait on, so the latch is the only sign that the job ran.
  std::latch ran(1);
  post_blocking([&ran] { ran.count_down(); });
  ran.wait();
}

// Kernel thread ids are used because they name the entries under /proc/self/task that a later test
// looks up.
pid_t gettid_now() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Occupies `n` blocking threads at once and returns their thread ids.
std::set<pid_t> busy_blocking_threads(int n) {
  std::mutex mutex;
  std::set<pid_t> tids;
  // Since the jobs wait for one another, n of them need n different threads. An n above the pool's
  // limit would leave some queued, and the running ones would give up at the hang guard.
  test::Rendezvous all_in(n);
  TaskSet tasks;
  for (int i = 0; i < n; ++i) {
    tasks.spawn([](test::Rendezvous& in, std::mutex& m, std::set<pid_t>& out) -> Task<void> {
      co_await run_blocking([&] {
        {
          std::lock_guard lock(m);
          out.insert(gettid_now());
        }
        // Every job holds its thread until all are in.
        EXPECT_TRUE(in.arrive_and_wait());
      });
    }(all_in, mutex, tids));
  }
  // The tasks hold references to the locals above, so they must end before this function returns.
  EXPECT_TRUE(tasks.wait());
  return tids;
}

TEST(Runtime, BlockingThreadsAreCappedReusedAndNeverRetire) {
  const std::size_t max = config().max_blocking_threads;
  const auto first = busy_blocking_threads(static_cast<int>(max));
  EXPECT_EQ(first.size(), max);
  EXPECT_EQ(blocking_thread_count(), max);

  // A child tied to its forking thread by a parent-death signal: it lives only
  // as long as that blocking thread does.
  const pid_t child = block_on(run_blocking([] {
    const pid_t pid = ::fork();
    // Only the child takes this branch. It must not return from the lambda, or a copy of the test
    // process would go on running the pool's code.
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::pause();
      ::_exit(0);
    }
    return pid;
  }));
  ASSERT_GT(child, 0);

  // Many more jobs, some overlapping: they run on the same threads.
  std::mutex mutex;
  std::set<pid_t> later;
  for (int round = 0; round < 5; ++round) {
    for (pid_t tid : busy_blocking_threads(static_cast<int>(max))) later.insert(tid);
    block_on(run_blocking([&] {
      std::lock_guard lock(mutex);
      later.insert(gettid_now());
    }));
  }
  // Each round occupies the full limit again, so equality shows both that no thread was added and
  // that none of the first ones was replaced.
  EXPECT_EQ(later, first);
  EXPECT_EQ(blocking_thread_count(), max);
  for (pid_t tid : first) {
    EXPECT_TRUE(std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) << tid;
  }

  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has died.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "child killed: its thread retired";
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

TEST(BlockingPool, QueuesJobsBeyondItsLimitOnExistingThreads) {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::latch release(1);
  // Two jobs plus the test thread make three. When the test gets past the meeting point, both pool
  // threads are known to be busy.
  test::Rendezvous two_running(3);
  std::atomic<int> done{0};
  {
    BlockingPool pool(2, "qv-test");
    for (int i = 0; i < 2; ++i) {
      pool.post([&] {
        {
          std::lock_guard lock(mutex);
          ids.insert(std::this_thread::get_id());
        }
        EXPECT_TRUE(two_running.arrive_and_wait());
        // Keeps both threads occupied while the six further jobs are posted, so those have to
        // queue.
        release.wait();
        ++done;
      });
    }
    EXPECT_TRUE(two_running.arrive_and_wait());
    for (int i = 0; i < 6; ++i) {
      pool.post([&] {
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
        ++done;
      });
    }
    EXPECT_EQ(pool.thread_count(), 2u);
    release.count_down();
    // Destruction runs what is still queued before joining.
  }
  // The two holding jobs and the six queued ones add up to 8. Reading the total after the block
  // relies on the pool's destructor having finished them, and the state they use is declared
  // outside so that it outlives the pool.
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(ids.size(), 2u);
}

TEST(BlockingPool, AFailingJobDoesNotTakeItsThreadDown) {
  std::latch ran(1);
  // With one thread, the second job runs only if the first job's exception did not end it.
  BlockingPool pool(1, "qv-test");
  pool.post([] { throw std::runtime_error("job failure"); });
  pool.post([&] { ran.count_down(); });
  ran.wait();
  EXPECT_EQ(pool.thread_count(), 1u);
}

// Restores the default configuration, so the tests after it see the usual
// runtime.
TEST(RuntimeConfig, ShapesTheRuntimeCreatedOnNextUse) {
  (void)executor();  // make sure the runtime exists
  EXPECT_FALSE(configure(RuntimeConfig{}).is_ok()) << "runtime already running";
  // Configuration is accepted only while no runtime exists; the next use then creates one with the
  // new values.
  shutdown();
  ASSERT_TRUE(configure(RuntimeConfig{2, 3}).is_ok());

  std::mutex mutex;
  std::set<std::thread::id> workers;
  TaskSet tasks;
  for (int i = 0; i < 32; ++i) {
    tasks.spawn([](std::mutex& m, std::set<std::thread::id>& out) -> Task<void> {
      for (int j = 0; j < 5; ++j) {
        {
          // The guard's scope closes before the yield, because a std::mutex must be unlocked by
          // the thread that locked it and the coroutine may resume on another worker.
          std::lock_guard lock(m);
          out.insert(std::this_thread::get_id());
        }
        co_await test::yield();
      }
    }(mutex, workers));
  }
  ASSERT_TRUE(tasks.wait());
  // Only an upper bound: nothing guarantees that both workers pick up a task.
  EXPECT_LE(workers.size(), 2u);
  EXPECT_EQ(busy_blocking_threads(3).size(), 3u);
  EXPECT_EQ(blocking_thread_count(), 3u);

  // The tasks above started a runtime with the small limits, so it has to go before the defaults
  // can be set.
  shutdown();
  ASSERT_TRUE(configure(RuntimeConfig{}).is_ok());
  EXPECT_EQ(config().worker_threads, kWorkerThreads);
  EXPECT_EQ(config().max_blocking_threads, kMaxBlockingThreads);
}

}  // namespace
}  // namespace quorvane::runtime
