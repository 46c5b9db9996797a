/*
 * Checks a thread pool for data work: blocking parallel loops and maps, submitted jobs, the
 * per-thread start hook and the process-wide instance. parallel_for and parallel_map come back
 * once their items are done, so results can be read right after the call, while submit does not
 * wait and needs a latch. Apart from the global pool test, each test builds its own pool, often
 * with a thread count that makes the outcome exact.
 */
#include "runtime/data_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_test_util.h"

namespace quorvane::runtime {
namespace {

TEST(DataPool, ParallelForVisitsEveryIndexOnce) {
  DataPool pool(DataPool::Options{});
  EXPECT_EQ(pool.size(), kDataPoolThreads);
  // With n = 0 the call must simply return without running the body.
  for (std::size_t n : {0u, 1u, 3u, 1000u}) {
    std::vector<std::atomic<int>> hits(n);
    pool.parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
  }
}

TEST(DataPool, WorkIsSpreadOverThePoolThreads) {
  DataPool pool(DataPool::Options{.threads = 3});
  std::mutex mutex;
  std::set<std::thread::id> ids;
  test::Rendezvous all_in(3);
  // Each of the first three items waits for the others: only three threads
  // working at once get past it.
  pool.parallel_for(3, [&](std::size_t) {
    {
      // The lock is released before the rendezvous; held across it, it would keep the other
      // threads from recording their ids and arriving.
      std::lock_guard lock(mutex);
      ids.insert(std::this_thread::get_id());
    }
    EXPECT_TRUE(all_in.arrive_and_wait());
  });
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u) << "the caller is not a pool thread";
}

TEST(DataPool, ParallelMapKeepsInputOrder) {
  DataPool pool(DataPool::Options{});
  std::vector<int> input(500);
  std::iota(input.begin(), input.end(), 0);
  auto out = pool.parallel_map(input, [](int v) { return std::to_string(v * 2); });
  ASSERT_EQ(out.size(), input.size());
  // Results are placed by input index, not by completion: out[3] is "6" whichever thread finishes
  // first.
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(out[i], std::to_string(i * 2));
}

TEST(DataPool, FirstExceptionStopsNewItemsAndIsRethrown) {
  // One thread takes the items in order, which makes "no new item after the
  // failure" exact.
  DataPool pool(DataPool::Options{.threads = 1});
  std::atomic<int> ran{0};
  try {
    pool.parallel_for(10000, [&](std::size_t i) {
      ran.fetch_add(1);
      if (i == 3) throw std::runtime_error("bad file");
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad file");
  }
  // Items 0, 1, 2 and 3 count themselves before the throw, which gives 4.
  EXPECT_EQ(ran.load(), 4);
  // The pool is still usable.
  std::atomic<int> after{0};
  pool.parallel_for(10, [&](std::size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 10);
}

TEST(DataPool, NestedLoopsFromPoolThreadsDoNotDeadlock) {
  DataPool pool(DataPool::Options{.threads = 2});
  std::atomic<int> inner{0};
  // Both threads can be inside an outer item at once, leaving no idle thread for the inner loops.
  // An inner call that only waited for a free thread would hang here.
  pool.parallel_for(
      8, [&](std::size_t) { pool.parallel_for(50, [&](std::size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 8 * 50);
}

TEST(DataPool, StartHookRunsOnEachThreadBeforeAnyWork) {
  std::latch hooks_may_finish(1);
  std::atomic<int> hooks_started{0};
  // Every thread has its own copy, so a work item reads whether the hook has completed on the very
  // thread running it.
  thread_local bool hook_ran = false;
  DataPool::Options options;
  options.threads = 4;
  options.start_hook = [&] {
    hooks_started.fetch_add(1);
    hooks_may_finish.wait();
    hook_ran = true;
  };
  // The constructor returns once the threads exist, while their hooks may
  // still be running (here: blocked).
  DataPool pool(std::move(options));
  hooks_may_finish.count_down();

  std::atomic<int> without_hook{0};
  pool.parallel_for(200, [&](std::size_t) {
    if (!hook_ran) without_hook.fetch_add(1);
  });
  EXPECT_EQ(without_hook.load(), 0);
  EXPECT_EQ(hooks_started.load(), 4);
}

TEST(DataPool, SubmitRunsJobsAndSurvivesFailures) {
  std::latch ran(2);
  DataPool pool(DataPool::Options{.threads = 1});
  EXPECT_FALSE(pool.on_pool_thread());
  // The pool has a single thread, so the later jobs can run only if it outlives this exception.
  pool.submit([] { throw std::runtime_error("job failure"); });
  pool.submit([&] { ran.count_down(); });
  std::atomic<bool> inside{false};
  pool.submit([&] {
    // Stored before the count-down, so the value is visible once ran.wait() returns.
    inside = pool.on_pool_thread();
    ran.count_down();
  });
  ran.wait();
  EXPECT_TRUE(inside.load());
}

TEST(DataPool, GlobalPoolIsBuiltOnce) {
  // A repeated run of the test binary finds the pool of the first run.
  const bool built_here = init_data_pool(DataPool::Options{.threads = 2}).is_ok();
  EXPECT_FALSE(init_data_pool(DataPool::Options{}).is_ok());
  // The size is known only if this call built the pool; otherwise an earlier caller chose it.
  if (built_here) {
    EXPECT_EQ(data_pool().size(), 2u);
  }
  EXPECT_EQ(&data_pool(), &data_pool());
}

}  // namespace
}  // namespace quorvane::runtime
