/*
 * A group of worker coroutines shares one atomic index: each claims the next number, awaits that
 * step to its end, then claims again until the numbers run out.
 */
#include "runtime/parallel.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace quorvane::runtime {
namespace {

struct Parallel {
  std::size_t count = 0;
  std::function<Task<void>(std::size_t)> step;
  std::atomic<std::size_t> next{0};
};

Task<void> parallel_worker(std::shared_ptr<Parallel> work, Sender<char> done) {
  // fetch_add gives each index to one worker; with count 3 and 2 workers, next ends at 5.
  for (std::size_t i = work->next.fetch_add(1); i < work->count; i = work->next.fetch_add(1)) {
    co_await work->step(i);
  }
  (void)co_await done.send(1);
}

}  // namespace

Task<void> run_parallel(std::size_t count, std::size_t workers,
                        std::function<Task<void>(std::size_t)> step) {
  if (count == 0) co_return;
  auto work = std::make_shared<Parallel>();
  work->count = count;
  work->step = std::move(step);
  auto [sender, receiver] = make_channel<char>();
  // The early return for 0 keeps the clamp's bounds valid; 8 workers for 3 steps become 3.
  for (std::size_t w = 0; w < std::clamp<std::size_t>(workers, 1, count); ++w) {
    spawn(parallel_worker(work, sender), "parallel_step");
  }
  // The workers hold the only senders now: the channel closes when the last ends.
  sender = Sender<char>();
  while (co_await receiver.recv()) {
  }
}

}  // namespace quorvane::runtime
