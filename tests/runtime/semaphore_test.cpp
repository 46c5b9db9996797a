/*
 * Exercises AsyncSemaphore with coroutines spawned into a TaskSet and with permits held by the
 * test thread itself. Where order matters, a test spawns one task, polls until the semaphore's
 * waiting count shows it, and then spawns the next, so the arrival order is fixed before a permit
 * comes back. A Journal records who got in and in what order. Once the tasks have ended, the
 * permit counts show whether permits were lost or returned twice.
 */
#include "runtime/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime_test_util.h"

namespace quorvane::runtime {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::Journal;
using test::run;
using test::TaskSet;

// A spawned task may not have reached its acquire yet, so this polls the waiting count. Spawning
// the next waiter or releasing a permit before it succeeds would leave the queue order to chance.
bool queued(AsyncSemaphore& sem, std::size_t n) {
  return eventually([&] { return sem.waiting() == n; });
}

// Takes `count` permits, notes its name, then gives them back at once.
Task<void> take(AsyncSemaphore& sem, std::size_t count, Journal& order, std::string name) {
  auto permit = co_await sem.acquire(count);
  EXPECT_EQ(permit.count(), count);
  order.add(std::move(name));
}

Task<void> limited_work(AsyncSemaphore& sem, std::atomic<int>& active, std::atomic<int>& peak,
                        std::atomic<int>& over) {
  for (int i = 0; i < 20; ++i) {
    auto permit = co_await sem.acquire();
    const int now = active.fetch_add(1) + 1;
    // fetch_add returns the value before the addition, hence the + 1 above: a fourth holder at the
    // same time would see 4.
    if (now > 3) over.fetch_add(1);
    int seen = peak.load();
    // A failed exchange reloads seen with the current peak, so the loop ends once this count is
    // stored or another task has stored one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    co_await test::yield();
    // The count drops before the permit's destructor runs at the end of the iteration. The other
    // way round, the next holder could be counted together with this one and raise over falsely.
    active.fetch_sub(1);
  }
}

TEST(AsyncSemaphore, NeverLetsMoreThanItsPermitsInAndLosesNoWakeUp) {
  AsyncSemaphore sem(3);
  std::atomic<int> active{0}, peak{0}, over{0};
  TaskSet tasks;
  for (int i = 0; i < 100; ++i) tasks.spawn(limited_work(sem, active, peak, over));
  ASSERT_TRUE(tasks.wait());
  EXPECT_EQ(over.load(), 0);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem.available_permits(), 3u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(AsyncSemaphore, ServesWaitersInArrivalOrderAndALargeRequestIsNotOvertaken) {
  AsyncSemaphore sem(2);
  Journal order;
  TaskSet tasks;
  auto first = block_on(sem.acquire());
  auto second = block_on(sem.acquire());

  tasks.spawn(take(sem, 2, order, "big"));
  ASSERT_TRUE(queued(sem, 1));
  tasks.spawn(take(sem, 1, order, "small"));
  ASSERT_TRUE(queued(sem, 2));

  // One permit back: it would fit "small", but "big" came first.
  first.release();
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_EQ(sem.waiting(), 2u);
  EXPECT_TRUE(order.get().empty());

  second.release();
  ASSERT_TRUE(tasks.wait());
  EXPECT_EQ(order.get(), (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(AsyncSemaphore, TryAcquireDoesNotOvertakeAQueuedWaiter) {
  AsyncSemaphore sem(1);
  Journal order;
  TaskSet tasks;
  tasks.spawn(take(sem, 2, order, "two"));
  ASSERT_TRUE(queued(sem, 1));
  EXPECT_EQ(sem.available_permits(), 1u);
  // One permit is free, yet the attempt fails because the waiter for two is ahead of it.
  EXPECT_FALSE(sem.try_acquire());

  sem.add_permits(1);
  ASSERT_TRUE(tasks.wait());
  EXPECT_EQ(order.get(), (std::vector<std::string>{"two"}));
  auto one = sem.try_acquire();
  ASSERT_TRUE(one);
  EXPECT_EQ(sem.available_permits(), 1u);
  one->release();
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(AsyncSemaphore, CancelledAcquireTakesNothingAndUnblocksThoseBehind) {
  AsyncSemaphore sem(1);
  Journal order;
  TaskSet tasks;
  std::optional<bool> got;
  tasks.spawn([](AsyncSemaphore& s, std::optional<bool>& g) -> Task<void> {
    // One permit can never satisfy a request for three, so the timeout is what ends this wait.
    // Until then it holds back "behind", which needs just the one free permit.
    auto permit = co_await with_timeout(s.acquire(3), 100ms);
    g = permit.has_value();
  }(sem, got));
  ASSERT_TRUE(queued(sem, 1));
  tasks.spawn(take(sem, 1, order, "behind"));
  ASSERT_TRUE(queued(sem, 2));

  ASSERT_TRUE(tasks.wait());
  EXPECT_EQ(got, false);
  EXPECT_EQ(order.get(), (std::vector<std::string>{"behind"}));
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(AsyncSemaphore, PermitsComeBackFromAnyThread) {
  AsyncSemaphore sem(1);
  Journal order;
  TaskSet tasks;
  auto permit = block_on(sem.acquire());
  tasks.spawn(take(sem, 1, order, "next"));
  ASSERT_TRUE(queued(sem, 1));
  std::thread other([p = std::move(permit)]() mutable { p.release(); });
  other.join();
  ASSERT_TRUE(tasks.wait());
  EXPECT_EQ(order.get(), (std::vector<std::string>{"next"}));
}

TEST(AsyncSemaphore, MovedPermitsAreReleasedOnceAndForgottenOnesNever) {
  AsyncSemaphore sem(2);
  {
    auto a = sem.try_acquire(2);
    ASSERT_TRUE(a);
    SemaphorePermit b = std::move(*a);
    SemaphorePermit c;
    // Ownership goes from the optional to b and then to c, so c alone returns the two permits at
    // the end of the block. A release by a moved-from permit as well would push the count above 2.
    c = std::move(b);
    EXPECT_EQ(c.count(), 2u);
    EXPECT_FALSE(b.held());
    EXPECT_EQ(sem.available_permits(), 0u);
  }
  EXPECT_EQ(sem.available_permits(), 2u);

  // A forgotten permit never comes back.
  sem.try_acquire()->forget();
  EXPECT_EQ(sem.available_permits(), 1u);
}

}  // namespace
}  // namespace quorvane::runtime
