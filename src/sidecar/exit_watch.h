#pragma once
// A thread that wakes its owner as soon as a watched process may have ended:
// when the process's pidfd becomes readable, or, for a process without one,
// at every poll interval. The owner then reaps the process and decides what
// its end means; the watch itself never waits for or reaps anything.

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/process.h"

namespace quorvane::sidecar {

class ExitWatch {
 public:
  ExitWatch(std::chrono::milliseconds poll_interval, std::function<void()> on_wake);
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch() { stop(); }

  // Ends the thread; an on_wake call in progress is waited for. Later
  // watch() and clear() calls are harmless no-ops.
  void stop();

  // Watches the process behind `exit_fd` (copied; -1: poll instead).
  void watch(int exit_fd);
  // Nothing to watch until the next watch().
  void clear();

 private:
  void loop();
  void wake() const;

  const std::chrono::milliseconds poll_interval_;
  const std::function<void()> on_wake_;
  process::OwnedFd wake_fd_;  // an eventfd: a change of the watched process, or the end
  std::mutex mutex_;
  bool watching_ = false;
  process::OwnedFd exit_fd_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvane::sidecar
