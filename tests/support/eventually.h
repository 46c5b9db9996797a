#pragma once
// Waiting for an effect that lands on another thread or process.

#include <chrono>
#include <functional>
#include <thread>

#include "support/deadlines.h"

namespace quorvane::test {

inline constexpr std::chrono::milliseconds kPollSlice{10};

// Polls `done` until it holds; false when `limit` passed first. Not a timing
// assertion: the limit only bounds a hang, so it is generous.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kEffectDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollSlice);
  }
  return true;
}

}  // namespace quorvane::test
