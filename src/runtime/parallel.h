#pragma once
// Running a number of independent steps a few at a time.

#include <cstddef>
#include <functional>

#include "runtime/task.h"

namespace quorvane::runtime {

// Runs step(0) .. step(count - 1), at most `workers` (at least one) at a
// time, and returns once all have ended. A step starts only after an earlier
// one has started, so a step that finds the work should stop can make the
// ones after it return at once. Steps must not throw.
Task<void> run_parallel(std::size_t count, std::size_t workers,
                        std::function<Task<void>(std::size_t)> step);

}  // namespace quorvane::runtime
