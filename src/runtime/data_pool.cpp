/*
 * Runs single jobs and index loops on a fixed set of threads that share one mutex-guarded queue.
 * parallel_for puts a shared Loop behind several queued helper jobs; whichever threads run them
 * claim indices from an atomic counter until none are left, while the caller waits for the
 * finished count. The first exception is kept in the Loop and rethrown to the caller. A single
 * process-wide pool is created on request under its own mutex.
 */
#include "runtime/data_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <latch>
#include <memory>
#include <string_view>
#include <utility>

#include "runtime/thread_name.h"
#include "telemetry/log.h"

namespace quorvane::runtime {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::runtime::data_pool";

thread_local const DataPool* t_pool = nullptr;

// One parallel_for in flight. Shared with the helper jobs, which may start
// after the loop is over and must then find nothing left to do.
struct Loop {
  Loop(std::size_t n, FunctionRef<void(std::size_t)> b) : count(n), body(b) {}

  void drain() {
    for (;;) {
      // Each fetch_add claims a different index. A helper that starts late gets i >= count and
      // returns without touching body, which may no longer exist by then.
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          body(i);
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!error) error = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
      // Items skipped after a failure are counted too; otherwise finished would never reach count
      // and the caller would wait forever.
      std::lock_guard lock(mutex);
      if (++finished == count) done.notify_all();
    }
  }

  const std::size_t count;
  FunctionRef<void(std::size_t)> body;  // valid until finished == count
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;
  std::exception_ptr error;
};

std::mutex g_pool_mutex;
DataPool* g_pool = nullptr;  // never destroyed: its threads may outlive main

}  // namespace

DataPool::DataPool(Options options) : options_(std::move(options)) {
  const std::size_t n = std::max<std::size_t>(options_.threads, 1);
  std::latch started(static_cast<std::ptrdiff_t>(n));
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this, i, &started] {
      t_pool = this;
      name_current_thread(options_.name + "-" + std::to_string(i));
      // Counted down before the hook, so a slow hook does not hold up the constructor, which waits
      // because the threads use its local latch by reference.
      started.count_down();
      if (options_.start_hook) {
        try {
          options_.start_hook();
        } catch (const std::exception& e) {
          QV_ERROR(kTarget, "Data pool start hook failed: {}", e.what());
        } catch (...) {
          QV_ERROR(kTarget, "Data pool start hook failed with an unknown exception");
        }
      }
      worker(i);
    });
  }
  started.wait();
}

DataPool::~DataPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool DataPool::on_pool_thread() const { return t_pool == this; }

void DataPool::submit(Job job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  cv_.notify_one();
}

void DataPool::worker(std::size_t /*index*/) {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // The wait ends with an empty queue only when stopping_ is set, so jobs still queued at
    // shutdown run first.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      QV_ERROR(kTarget, "Data pool job failed: {}", e.what());
    } catch (...) {
      QV_ERROR(kTarget, "Data pool job failed with an unknown exception");
    }
    // Destroys the job's captures while the mutex is free, since a destructor among them could
    // call submit, which locks it.
    job = Job();
    lock.lock();
  }
}

void DataPool::parallel_for(std::size_t count, FunctionRef<void(std::size_t)> body) {
  if (count == 0) return;
  auto loop = std::make_shared<Loop>(count, body);
  const bool inside = on_pool_thread();
  // A pool thread calling in works on the loop itself; the others help.
  std::size_t helpers = std::min(count, size());
  // With 4 threads and 10 items, an outside caller submits 4 helpers and just waits. A pool thread
  // submits 3 and drains the loop itself, so every index gets claimed even if the other threads
  // stay busy.
  if (inside) --helpers;
  for (std::size_t i = 0; i < helpers; ++i) submit([loop] { loop->drain(); });
  if (inside) loop->drain();
  std::exception_ptr error;
  {
    std::unique_lock lock(loop->mutex);
    loop->done.wait(lock, [&] { return loop->finished == loop->count; });
    // Taken out, so that a late helper dropping the loop does not own the
    // exception the caller is handling.
    error = std::exchange(loop->error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

Status init_data_pool(DataPool::Options options) {
  std::lock_guard lock(g_pool_mutex);
  if (g_pool != nullptr) return err("data-parallel pool already built");
  g_pool = new DataPool(std::move(options));
  return ok();
}

DataPool& data_pool() {
  std::lock_guard lock(g_pool_mutex);
  // A call made before init_data_pool builds the default pool here, and the later init_data_pool
  // then fails.
  if (g_pool == nullptr) g_pool = new DataPool(DataPool::Options{});
  return *g_pool;
}

}  // namespace quorvane::runtime
