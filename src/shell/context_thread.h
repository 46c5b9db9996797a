#pragma once
// Runs one function on a thread with a given stack size and waits for it.

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace quorvane::shell {

// 8 MiB: room for building the application configuration.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Fails with an error text when the thread cannot be created; `fn` then has
// not run.
Status run_on_large_stack(const std::function<void()>& fn,
                          std::size_t stack_size = kContextThreadStack);

}  // namespace quorvane::shell
