#pragma once
// DataPool: a fixed set of threads for CPU-heavy, data-parallel work (hashing
// files). Each thread runs a start hook first thing; the program's pool drops
// its threads to idle CPU and I/O priority that way.
//
// parallel_for and parallel_map block the calling thread until every item is
// done. Call them from a blocking-pool job (runtime::run_blocking), never from
// a runtime worker. Called from a thread of the same pool, the calling thread
// takes items itself, so nested use cannot deadlock.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "runtime/job.h"

namespace quorvane::runtime {

inline constexpr std::size_t kDataPoolThreads = 4;

class DataPool {
 public:
  struct Options {
    std::size_t threads = kDataPoolThreads;
    // Runs on each new thread before it takes any work.
    std::function<void()> start_hook;
    std::string name = "qv-data";
  };

  // Returns once every thread has started; the start hooks may still be running.
  explicit DataPool(Options options);
  DataPool(const DataPool&) = delete;
  DataPool& operator=(const DataPool&) = delete;
  // Runs the jobs still queued, then joins the threads.
  ~DataPool();

  [[nodiscard]] std::size_t size() const { return threads_.size(); }
  // True on one of this pool's threads.
  [[nodiscard]] bool on_pool_thread() const;

  // Queues a job. An exception escaping it is logged and dropped.
  void submit(Job job);

  // Calls body(i) for every i in [0, count) across the pool and waits. After
  // the first exception no further items start; that exception is rethrown
  // here once the items already running are done.
  void parallel_for(std::size_t count, FunctionRef<void(std::size_t)> body);

  // fn(item) for every item of a random-access range, results in input order.
  template <class Range, class F>
  auto parallel_map(const Range& items, F&& fn)
      -> std::vector<std::decay_t<std::invoke_result_t<F&, decltype(*std::begin(items))>>> {
    using R = std::decay_t<std::invoke_result_t<F&, decltype(*std::begin(items))>>;
    const std::size_t n = static_cast<std::size_t>(std::size(items));
    std::vector<std::optional<R>> slots(n);
    auto first = std::begin(items);
    parallel_for(n, [&](std::size_t i) { slots[i].emplace(fn(first[i])); });
    std::vector<R> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
  }

 private:
  void worker(std::size_t index);

  Options options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Builds the program's pool; main does it before anything else. Fails when the
// pool exists already.
Status init_data_pool(DataPool::Options options);
// The program's pool; built with default options (no start hook) if main did not.
DataPool& data_pool();

}  // namespace quorvane::runtime
