#pragma once
// The asynchronous runtime: one io_context run by a fixed set of worker
// threads, created on first use, and a pool of blocking threads beside it.
//
//   runtime::spawn(task)              start a detached task
//   co_await runtime::sleep_for(d)    timers
//   co_await runtime::with_timeout(task, d)
//   co_await runtime::run_blocking(fn)  file and process work off the workers
//   runtime::block_on(task)           wait for a task from a non-runtime thread
//
// Cancellation: a deadline (with_timeout) cancels the awaited task at its next
// wait on the runtime (timers, AsyncRwLock, AsyncSemaphore, channels, asio I/O);
// the cancelled wait throws asio's operation_aborted system_error, which
// unwinds the task. run_blocking is not a cancellation point: the blocking
// function always runs to its end.

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "runtime/job.h"
#include "runtime/task.h"

namespace asio {
class io_context;
}

namespace quorvane::runtime {

inline constexpr std::size_t kWorkerThreads = 4;
inline constexpr std::size_t kMaxBlockingThreads = 8;

struct RuntimeConfig {
  std::size_t worker_threads = kWorkerThreads;
  std::size_t max_blocking_threads = kMaxBlockingThreads;
};

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Sets what the runtime is created with on first use. Fails once the runtime
// exists (main calls it first thing; tests may call it after shutdown()).
Status configure(const RuntimeConfig& config);
[[nodiscard]] RuntimeConfig config();

// The runtime, created on first use.
asio::io_context& io();
Executor executor();

// Stops the workers and the blocking pool and joins them; the next use creates
// a fresh runtime. For tests and orderly exits only: nothing may still be
// running or parked on the runtime, as its pending tasks are dropped.
void shutdown();

// True on the runtime's worker threads.
[[nodiscard]] bool on_worker_thread();

// Starts `task` on the workers without waiting for it. An exception escaping
// the task is logged under `name` and dropped; it never ends the process.
void spawn(Task<void> task, std::string_view name = "task");

namespace detail {
void block_on_erased(Task<void> task);
Task<void> run_blocking_erased(Job job);
Task<bool> run_with_deadline(Task<void> task, Duration limit);

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on the workers and blocks the calling thread until it ends;
// returns its value or rethrows its exception. Only for threads outside the
// runtime (main, a test, a blocking-pool job). Calling it on a worker thread
// would block a worker on work that may need that very worker, so it is
// refused: the process aborts with a message. From a blocking-pool job it is
// allowed, but the task must not need run_blocking while every blocking
// thread waits in block_on.
template <class T>
T block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_erased(std::move(task));
  } else {
    std::optional<T> out;
    detail::block_on_erased(detail::store_into(std::move(task), out));
    return std::move(*out);
  }
}

// Timers on the runtime. Cancellable.
Task<void> sleep_for(Duration duration);
Task<void> sleep_until(Clock::time_point deadline);

// Awaits `task` for at most `limit`. At the deadline the task is cancelled and,
// once it has unwound, std::nullopt is returned. A task that still produced
// its value (it was past its last wait when the deadline came) returns that
// value: a result is never thrown away. Exceptions of the task propagate.
template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> with_timeout(Task<T> task, Duration limit) {
  std::optional<T> out;
  co_await detail::run_with_deadline(detail::store_into(std::move(task), out), limit);
  co_return std::move(out);
}

// The same for a task without a value: true when it ran to its end.
Task<bool> with_timeout(Task<void> task, Duration limit);

// Runs `fn` on the blocking pool and resumes the awaiting task with its result
// (or rethrows its exception). `fn` runs to its end even when the awaiting
// task is cancelled meanwhile, so it may safely refer to the caller's locals.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking_erased([&fn, &error] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    co_await detail::run_blocking_erased([&fn, &error, &result] {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

// Queues `job` on the blocking pool without waiting for it.
void post_blocking(Job job);

// Blocking threads started so far (they never retire).
[[nodiscard]] std::size_t blocking_thread_count();

}  // namespace quorvane::runtime
