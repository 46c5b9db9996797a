/*
 * Exercises a coroutine channel whose sender and receiver handles are copied into tasks, covering
 * delivery, ordering, closing, waiting for room and timeouts. A test makes a handle pair, passes
 * copies to coroutines started through a TaskSet or run(), and checks the outcome from the test
 * thread. How long a handle copy lives matters, because losing the last sender or the last
 * receiver closes the channel. Coroutine lambdas take handles and result slots as parameters, not
 * captures: a capture lives in the lambda object, which is gone when a suspended body resumes.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime_test_util.h"

namespace quorvane::runtime {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::run;
using test::TaskSet;

// Taking the sender by value puts a handle in the coroutine frame, so the channel cannot close
// before this producer ends.
Task<void> produce(Sender<int> tx, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    EXPECT_TRUE(co_await tx.send(i));
  }
}

Task<void> consume(Receiver<int> rx, std::mutex& mutex, std::vector<int>& seen) {
  // The loop tests whether an item is present, not its value, so item 0 does not end it; only the
  // empty optional at the end of the channel does.
  while (auto item = co_await rx.recv()) {
    std::lock_guard lock(mutex);
    seen.push_back(*item);
  }
}

TEST(Channel, ManyProducersAndConsumersDeliverEveryItemOnceThenEnd) {
  struct Case {
    const char* name;
    std::size_t capacity;
  } cases[] = {{"unbounded", kUnbounded}, {"bounded", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Producer p sends p * 500 up to p * 500 + 499, so the four ranges cover 0 to 1999 without
    // overlap.
    constexpr int kProducers = 4, kPerProducer = 500, kConsumers = 3;
    std::mutex mutex;
    std::vector<int> seen;
    TaskSet tasks;
    {
      auto [tx, rx] = make_channel<int>(c.capacity);
      for (int p = 0; p < kProducers; ++p) tasks.spawn(produce(tx, p * kPerProducer, kPerProducer));
      for (int i = 0; i < kConsumers; ++i) tasks.spawn(consume(rx, mutex, seen));
      // Leaving the scope drops our handles: the channel closes when the
      // producers' senders are gone, which ends the consumers.
    }
    ASSERT_TRUE(tasks.wait());
    // Three consumers interleave, so arrival order is unspecified. Once sorted, 2000 entries with
    // seen[i] == i rule out both lost and repeated items. No lock is needed here because the tasks
    // have ended.
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(seen[i], i);
  }
}

TEST(Channel, KeepsOrderForOneProducer) {
  auto [tx, rx] = make_channel<std::string>();
  for (const char* s : {"a", "b", "c"}) EXPECT_EQ(tx.try_send(s), TrySend::kSent);
  ASSERT_TRUE(run([](Receiver<std::string> r) -> Task<void> {
    EXPECT_EQ(co_await r.recv(), "a");
    EXPECT_EQ(co_await r.recv(), "b");
    EXPECT_EQ(r.try_recv(), "c");
    // The test still holds tx, so this empty result means "nothing buffered", not "closed".
    EXPECT_EQ(r.try_recv(), std::nullopt);
  }(rx)));
}

TEST(Channel, CloseLetsReceiversDrainThenEnds) {
  struct Case {
    const char* name;
    bool close_from_receiver;
  } cases[] = {{"sender closes", false}, {"receiver closes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(tx.try_send(1), TrySend::kSent);
    EXPECT_EQ(tx.try_send(2), TrySend::kSent);
    if (c.close_from_receiver) {
      rx.close();
    } else {
      tx.close();
    }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(tx.try_send(3), TrySend::kClosed);
    ASSERT_TRUE(run([](Sender<int> s, Receiver<int> r) -> Task<void> {
      // A send on a closed channel reports false instead of parking. Neither 3 nor 4 entered the
      // queue, so draining gives 1, 2 and then the end, which repeats on later calls.
      EXPECT_FALSE(co_await s.send(4));
      EXPECT_EQ(co_await r.recv(), 1);
      EXPECT_EQ(co_await r.recv(), 2);
      EXPECT_EQ(co_await r.recv(), std::nullopt);
      EXPECT_EQ(co_await r.recv(), std::nullopt);
    }(tx, rx)));
  }
}

TEST(Channel, ParkedReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  auto second_sender = std::make_unique<Sender<int>>(tx);
  // The outer optional tells whether the task stored a result, the inner one is what recv
  // returned. The expected end of channel is therefore a filled outer optional holding an empty
  // inner one.
  std::optional<std::optional<int>> got;
  TaskSet tasks;
  tasks.spawn([](Receiver<int> r, std::optional<std::optional<int>>& out) -> Task<void> {
    out = co_await r.recv();
  }(rx, got));

  tx = Sender<int>();  // one sender left
  EXPECT_FALSE(rx.is_closed());
  // Nothing waits for the receiver to park first, so recv must report the end whether it starts
  // before or after this drop.
  second_sender.reset();
  ASSERT_TRUE(tasks.wait());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

TEST(Channel, SendsFailOnceEveryReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(tx.try_send(1), TrySend::kSent);
  TaskSet tasks;
  std::optional<bool> sent;
  // Parked: the one slot is taken.
  tasks.spawn([](Sender<int> s, std::optional<bool>& out) -> Task<void> {
    out = co_await s.send(2);
  }(tx, sent));
  ASSERT_TRUE(run([]() -> Task<void> {
    // Yielding gives the spawned sender chances to run and park before the check that it has not
    // completed.
    for (int i = 0; i < 10; ++i) co_await test::yield();
  }()));
  EXPECT_FALSE(sent.has_value());
  { Receiver<int> gone = std::move(rx); }
  ASSERT_TRUE(tasks.wait());
  EXPECT_EQ(sent, false);
  EXPECT_EQ(tx.try_send(3), TrySend::kClosed);
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::kSent);
  EXPECT_EQ(tx.try_send(2), TrySend::kSent);
  EXPECT_EQ(tx.try_send(3), TrySend::kFull);

  std::atomic<bool> sent{false};
  TaskSet tasks;
  tasks.spawn([](Sender<int> s, std::atomic<bool>& done) -> Task<void> {
    EXPECT_TRUE(co_await s.send(3));
    done = true;
  }(tx, sent));
  // The sender stays parked while the channel is full.
  ASSERT_TRUE(run([](Receiver<int> r, std::atomic<bool>& done) -> Task<void> {
    for (int i = 0; i < 10; ++i) co_await test::yield();
    EXPECT_FALSE(done.load());
    EXPECT_EQ(co_await r.recv(), 1);
  }(rx, sent)));
  ASSERT_TRUE(tasks.wait());
  EXPECT_TRUE(sent.load());
  // Receiving 1 freed a slot and the parked send filled it with 3, so two items remain, in the
  // order 2, 3.
  EXPECT_EQ(rx.buffered(), 2u);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Channel, TimedOutReceiveLosesNoItem) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(run([](Sender<int> s, Receiver<int> r) -> Task<void> {
    // An empty outer optional means the deadline passed; a closed channel would give a filled
    // outer one with nothing inside.
    EXPECT_EQ(co_await with_timeout(r.recv(), 20ms), std::nullopt);
    EXPECT_EQ(s.try_send(7), TrySend::kSent);
    // The abandoned receive left no waiter behind that could swallow the item.
    auto item = co_await with_timeout(r.recv(), test::kHangGuard);
    EXPECT_EQ(item, std::optional<std::optional<int>>(7));
  }(tx, rx)));
}

}  // namespace
}  // namespace quorvane::runtime
