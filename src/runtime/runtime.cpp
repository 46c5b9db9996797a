/*
 * Keeps one process-wide set of threads running an io_context and offers the ways onto it:
 * detached tasks, blocking waits, timers, deadlines, and jobs on a separate blocking pool. Callers
 * reach it through instance(), which builds it from the stored configuration on first use and
 * afterwards costs one atomic load. Creating, configuring and detaching the runtime are serialized
 * by g_mutex. Blocking work travels to the pool, and its completion is posted back to the executor
 * of the coroutine that awaits it.
 */
#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/thread_name.h"
#include "telemetry/log.h"

namespace quorvane::runtime {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::runtime::runtime";

// Set once by run_worker() for the life of the thread. Blocking-pool threads keep false, which is
// why block_on is accepted there.
thread_local bool t_on_worker = false;

class Runtime {
 public:
  explicit Runtime(const RuntimeConfig& config)
      : config_(config),
        io_(static_cast<int>(config.worker_threads)),
        work_(asio::make_work_guard(io_)),
        blocking_(std::make_unique<BlockingPool>(config.max_blocking_threads, "qv-blocking")) {
    workers_.reserve(config.worker_threads);
    // Threads start in the constructor body, once every member exists, because run_worker() uses
    // io_ at once.
    for (std::size_t i = 0; i < config.worker_threads; ++i) {
      workers_.emplace_back([this, i] { run_worker(i); });
    }
  }

  ~Runtime() {
    // The blocking pool goes first: its last jobs post their completions to
    // the workers, which still run.
    blocking_.reset();
    work_.reset();
    // stop() makes run() return without draining the queue, so handlers still pending are dropped.
    // The joins must finish before io_ is destroyed.
    io_.stop();
    for (auto& t : workers_) t.join();
  }

  asio::io_context& io() { return io_; }
  BlockingPool& blocking() { return *blocking_; }

 private:
  void run_worker(std::size_t index) {
    t_on_worker = true;
    name_current_thread("qv-worker-" + std::to_string(index));
    // An exception from a handler leaves run() but does not stop the context, so the loop simply
    // enters run() again and the worker survives. A normal return means the context was stopped,
    // and ends the thread.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        QV_ERROR(kTarget, "Runtime handler failed: {}", e.what());
      } catch (...) {
        QV_ERROR(kTarget, "Runtime handler failed with an unknown exception");
      }
    }
  }

  RuntimeConfig config_;
  asio::io_context io_;
  // Keeps run() from returning while no handler is pending; without it idle workers would end.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<BlockingPool> blocking_;
  std::vector<std::thread> workers_;
};

std::mutex g_mutex;
RuntimeConfig g_config;
std::atomic<Runtime*> g_runtime{nullptr};

Runtime& instance() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees a fully built Runtime. The second load may be relaxed because g_mutex already orders it.
  if (auto* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_mutex);
  if (auto* rt = g_runtime.load(std::memory_order_relaxed)) return *rt;
  // Never destroyed unless shutdown() is called: worker threads may still be
  // running while static destructors run at exit.
  auto* rt = new Runtime(g_config);
  g_runtime.store(rt, std::memory_order_release);
  QV_DEBUG(kTarget, "Async runtime started: {} workers, up to {} blocking threads",
           g_config.worker_threads, g_config.max_blocking_threads);
  return *rt;
}

// Rethrowing is the way to reach the message inside an exception_ptr. The pointer must not be
// null; spawn() checks that first.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Status configure(const RuntimeConfig& config) {
  std::lock_guard lock(g_mutex);
  if (g_runtime.load(std::memory_order_relaxed) != nullptr) {
    return err("async runtime already started");
  }
  // Zero is raised to 1 in both fields, so there is at least one thread to run handlers and one
  // allowed for blocking jobs.
  g_config.worker_threads = std::max<std::size_t>(config.worker_threads, 1);
  g_config.max_blocking_threads = std::max<std::size_t>(config.max_blocking_threads, 1);
  return ok();
}

RuntimeConfig config() {
  std::lock_guard lock(g_mutex);
  return g_config;
}

// The reference is valid only until shutdown() deletes the runtime.
asio::io_context& io() { return instance().io(); }

Executor executor() { return instance().io().get_executor(); }

void shutdown() {
  Runtime* rt = nullptr;
  {
    std::lock_guard lock(g_mutex);
    // The pointer is detached under the lock but deleted outside it: the destructor joins threads
    // whose last work may itself need g_mutex, for instance through config(). If no runtime was
    // started, the delete acts on null and does nothing.
    rt = g_runtime.exchange(nullptr);
  }
  delete rt;
}

bool on_worker_thread() { return t_on_worker; }

void spawn(Task<void> task, std::string_view name) {
  // The name is copied into the handler because the caller's view may be gone by the time the task
  // ends.
  asio::co_spawn(executor(), std::move(task), [name = std::string(name)](std::exception_ptr error) {
    if (error) QV_ERROR(kTarget, "Task {} failed: {}", name, describe(error));
  });
}

void detail::block_on_erased(Task<void> task) {
  if (on_worker_thread()) {
    // Blocking a worker on a task that may need that worker can hang the
    // whole runtime; this is a programming error, not a runtime condition.
    QV_ERROR(kTarget, "block_on called on an async runtime worker thread");
    std::abort();
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The handler carries the outcome across threads: an exception stored here is rethrown by get()
  // in the blocked caller.
  asio::co_spawn(executor(), std::move(task), [done](std::exception_ptr error) {
    if (error) {
      done->set_exception(error);
    } else {
      done->set_value();
    }
  });
  // A task dropped by shutdown() breaks the promise; get() then throws.
  finished.get();
}

Task<void> detail::run_blocking_erased(Job job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(
      [&job](auto handler) {
        instance().blocking().post([job = std::move(job), handler = std::move(handler)]() mutable {
          job();
          // Posting to the handler's own executor resumes the coroutine where it ran before, not
          // on the pool thread. An exception from the job would skip this post, so run_blocking()
          // catches inside the job it passes.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler)]() mutable {
            std::move(handler)(asio::error_code());
          });
        });
      },
      asio::use_awaitable);
}

Task<bool> detail::run_with_deadline(Task<void> task, Duration limit) {
  // The task and the timer share a strand so that the timer's cancellation of
  // the task never runs beside the task itself.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::steady_timer timer(strand, limit);
  // wait_for_one cancels the loser, yet the group completes only when both operations have ended.
  // The task has therefore unwound before this function returns, which matters because
  // store_into() writes to the caller's local.
  auto [order, error, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, std::move(task), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order holds operation indexes by completion, 0 for the task and 1 for the timer. A task done
  // in 2 s under a 5 s limit gives {0, 1} and true; an expired timer gives {1, 0} with timer_ec
  // empty.
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return true;
  }
  if (timer_ec) {
    // The timer did not expire: our own caller was cancelled.
    throw asio::system_error(asio::error::operation_aborted);
  }
  // The deadline came first. A task that finished all the same keeps its result.
  co_return !error;
}

Task<void> sleep_for(Duration duration) {
  // Using the coroutine's own executor keeps the wait on the strand when the task runs under a
  // deadline.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point deadline) {
  // A deadline already past completes the wait without delay.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> with_timeout(Task<void> task, Duration limit) {
  co_return co_await detail::run_with_deadline(std::move(task), limit);
}

void post_blocking(Job job) {
  instance().blocking().post([job = std::move(job)]() mutable { job(); });
}

// Asking for the count starts the runtime if none exists.
std::size_t blocking_thread_count() { return instance().blocking().thread_count(); }

}  // namespace quorvane::runtime
