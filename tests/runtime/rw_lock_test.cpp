#include "runtime/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime_test_util.h"

namespace quorvane::runtime {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::Journal;
using test::run;
using test::TaskSet;

Task<void> reader(AsyncRwLock& lock, Journal& journal, std::string name) {
  auto guard = co_await lock.read();
  journal.add(std::move(name));
}

Task<void> writer(AsyncRwLock& lock, Journal& journal, std::string name) {
  auto guard = co_await lock.write();
  journal.add(std::move(name));
}

// Holds the lock until `gate` hands out one permit, which it uses up.
Task<void> gated_reader(AsyncRwLock& lock, AsyncSemaphore& gate, Journal& journal,
                        std::string name) {
  auto guard = co_await lock.read();
  journal.add(name);
  (co_await gate.acquire()).forget();
}

Task<void> gated_writer(AsyncRwLock& lock, AsyncSemaphore& gate, Journal& journal,
                        std::string name) {
  auto guard = co_await lock.write();
  journal.add(name);
  (co_await gate.acquire()).forget();
}

// Parks until `waiting` coroutines are queued on the lock, which fixes the
// arrival order of the next one.
bool queued(AsyncRwLock& lock, std::size_t waiting) {
  return eventually([&] { return lock.stats().waiting == waiting; });
}

TEST(AsyncRwLock, ReadersHoldTheLockTogether) {
  constexpr std::size_t kReaders = 8;
  AsyncRwLock lock;
  AsyncSemaphore gate(0);
  Journal journal;
  TaskSet tasks;
  for (std::size_t i = 0; i < kReaders; ++i) {
    tasks.spawn(gated_reader(lock, gate, journal, "r"));
  }
  // All of them inside at the same time; a lock that serialised readers would
  // never get there.
  ASSERT_TRUE(eventually([&] { return lock.stats().readers == kReaders; }));
  EXPECT_FALSE(lock.try_write());
  gate.add_permits(kReaders);
  ASSERT_TRUE(tasks.wait());
  EXPECT_EQ(lock.stats().readers, 0u);
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, AQueuedWriterHoldsBackLaterReaders) {
  AsyncRwLock lock;
  Journal journal;
  TaskSet tasks;
  auto first_reader = block_on(lock.read());

  tasks.spawn(writer(lock, journal, "W"));
  ASSERT_TRUE(queued(lock, 1));
  // A reader arriving now would share the lock with first_reader if readers
  // could overtake; they must queue behind the writer instead.
  EXPECT_FALSE(lock.try_read());
  for (int i = 0; i < 3; ++i) {
    tasks.spawn(reader(lock, journal, "R"));
    ASSERT_TRUE(queued(lock, 2 + i));
  }
  EXPECT_TRUE(journal.get().empty());

  first_reader.unlock();
  ASSERT_TRUE(tasks.wait());
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"W", "R", "R", "R"}));
}

TEST(AsyncRwLock, WakesInArrivalOrderWithReaderRunsTogether) {
  AsyncRwLock lock;
  AsyncSemaphore gate(0);
  Journal journal;
  TaskSet tasks;
  auto holder = block_on(lock.write());

  tasks.spawn(gated_reader(lock, gate, journal, "R1"));
  ASSERT_TRUE(queued(lock, 1));
  tasks.spawn(gated_reader(lock, gate, journal, "R2"));
  ASSERT_TRUE(queued(lock, 2));
  tasks.spawn(gated_writer(lock, gate, journal, "W1"));
  ASSERT_TRUE(queued(lock, 3));
  tasks.spawn(gated_reader(lock, gate, journal, "R3"));
  ASSERT_TRUE(queued(lock, 4));

  holder.unlock();
  // R1 and R2 go in together; W1 and R3 keep waiting in that order.
  ASSERT_TRUE(eventually([&] { return journal.get().size() == 2; }));
  auto stats = lock.stats();
  EXPECT_EQ(stats.readers, 2u);
  EXPECT_EQ(stats.waiting, 2u);

  gate.add_permits(2);
  ASSERT_TRUE(eventually([&] { return journal.get().size() == 3; }));
  EXPECT_EQ(journal.get()[2], "W1");
  EXPECT_TRUE(lock.stats().writer);

  gate.add_permits(2);
  ASSERT_TRUE(tasks.wait());
  auto order = journal.get();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[3], "R3");
}

// Readers that keep the lock busy all the time, overlapping one another, until
// `stop` is set.
Task<void> reader_stream(AsyncRwLock& lock, std::atomic<bool>& stop, std::atomic<int>& rounds) {
  while (!stop.load()) {
    auto guard = co_await lock.read();
    rounds.fetch_add(1);
    co_await sleep_for(1ms);
  }
}

Task<void> late_writer(AsyncRwLock& lock, std::atomic<bool>& stop) {
  auto guard = co_await lock.write();
  stop.store(true);
}

TEST(AsyncRwLock, WriterIsNotStarvedByAStreamOfReaders) {
  AsyncRwLock lock;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  TaskSet tasks;
  for (int i = 0; i < 6; ++i) tasks.spawn(reader_stream(lock, stop, rounds));
  ASSERT_TRUE(eventually([&] { return rounds.load() >= 50; }));
  tasks.spawn(late_writer(lock, stop));
  // Without writer preference the readers would hand the lock to each other
  // for ever and this would hang until the guard deadline.
  ASSERT_TRUE(tasks.wait());
  EXPECT_TRUE(stop.load());
}

TEST(AsyncRwLock, CancelledWaitLeavesTheQueueAndLetsOthersThrough) {
  AsyncRwLock lock;
  Journal journal;
  TaskSet tasks;
  auto first_reader = block_on(lock.read());

  // A writer gives up on its deadline while readers hold the lock; a reader
  // that queued behind it must not stay stuck behind a writer that is gone.
  std::optional<bool> writer_got_lock;
  tasks.spawn([](AsyncRwLock& l, std::optional<bool>& got) -> Task<void> {
    auto guard = co_await with_timeout(l.write(), 200ms);
    got = guard.has_value();
  }(lock, writer_got_lock));
  ASSERT_TRUE(queued(lock, 1));
  tasks.spawn(reader(lock, journal, "R"));
  ASSERT_TRUE(queued(lock, 2));

  ASSERT_TRUE(tasks.wait());
  EXPECT_EQ(writer_got_lock, false);
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"R"}));
  EXPECT_EQ(lock.stats().waiting, 0u);
  EXPECT_EQ(lock.stats().readers, 1u);

  first_reader.unlock();
  // Nothing is left behind by the cancelled wait.
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, GuardsReleaseFromAnyThread) {
  AsyncRwLock lock;
  Journal journal;
  TaskSet tasks;
  auto held = block_on(lock.write());
  tasks.spawn(writer(lock, journal, "W"));
  ASSERT_TRUE(queued(lock, 1));

  std::thread other([guard = std::move(held)]() mutable { guard.unlock(); });
  other.join();
  ASSERT_TRUE(tasks.wait());
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"W"}));
}

// Many tasks mixing reads and writes: writers must be alone, readers must see
// no writer, and no wake-up may be lost (every task ends).
struct Shared {
  AsyncRwLock lock;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> violations{0};
  long value = 0;  // written only under the write lock
};

Task<void> mixed_worker(Shared& s, unsigned seed, int rounds, std::atomic<long>& writes) {
  std::mt19937 rng(seed);
  for (int i = 0; i < rounds; ++i) {
    if (rng() % 4 == 0) {
      auto guard = co_await s.lock.write();
      if (s.writers_inside.fetch_add(1) != 0 || s.readers_inside.load() != 0) {
        s.violations.fetch_add(1);
      }
      const long seen = s.value;
      co_await test::yield();  // another task would interleave here without the lock
      s.value = seen + 1;
      writes.fetch_add(1);
      s.writers_inside.fetch_sub(1);
    } else {
      auto guard = co_await s.lock.read();
      s.readers_inside.fetch_add(1);
      if (s.writers_inside.load() != 0) s.violations.fetch_add(1);
      co_await test::yield();
      s.readers_inside.fetch_sub(1);
    }
  }
}

TEST(AsyncRwLock, ManyTasksUnderContention) {
  Shared shared;
  std::atomic<long> writes{0};
  TaskSet tasks;
  for (unsigned i = 0; i < 64; ++i) tasks.spawn(mixed_worker(shared, i, 200, writes));
  ASSERT_TRUE(tasks.wait());
  EXPECT_EQ(shared.violations.load(), 0);
  EXPECT_EQ(shared.value, writes.load());
  EXPECT_GT(writes.load(), 0);
  auto stats = shared.lock.stats();
  EXPECT_EQ(stats.readers, 0u);
  EXPECT_FALSE(stats.writer);
  EXPECT_EQ(stats.waiting, 0u);
}

TEST(AsyncRwLocked, GivesAccessToTheValueUnderTheLock) {
  AsyncRwLocked<std::vector<int>> numbers(3, 7);
  ASSERT_TRUE(run([](AsyncRwLocked<std::vector<int>>& n) -> Task<void> {
    {
      auto w = co_await n.write();
      w->push_back(8);
      EXPECT_FALSE(n.try_read());
    }
    auto r1 = co_await n.read();
    auto r2 = co_await n.read();
    EXPECT_EQ(r1->size(), 4u);
    EXPECT_EQ(r2.get().back(), 8);
    EXPECT_FALSE(n.try_write());
  }(numbers)));
  EXPECT_TRUE(numbers.try_write());
}

}  // namespace
}  // namespace quorvane::runtime
