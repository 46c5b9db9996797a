#pragma once
// The light entry point to the asynchronous runtime: the coroutine type every
// asynchronous function returns. Kept small on purpose; the executor and its
// services live in the .cpp files of this module.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace quorvane::runtime {

// An asynchronous computation producing T. Started by co_await (from another
// Task), by spawn() or by block_on().
template <class T = void>
using Task = asio::awaitable<T>;

// The executor tasks run on: the runtime's worker threads.
using Executor = asio::any_io_executor;

}  // namespace quorvane::runtime
