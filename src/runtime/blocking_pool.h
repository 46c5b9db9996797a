#pragma once
// BlockingPool: threads for blocking file and process work, started on demand
// up to a limit and then kept for the life of the pool. They never retire:
// a child started with a parent-death signal is killed when the thread that
// forked it exits, so rclone must be started from a thread that lives on.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/job.h"

namespace quorvane::runtime {

class BlockingPool {
 public:
  // `name` prefixes the threads' names ("<name>-<n>", shown by ps and gdb).
  BlockingPool(std::size_t max_threads, std::string name);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs the jobs still queued, then joins the threads.
  ~BlockingPool();

  // Queues a job; a new thread starts when none is free and the limit allows.
  // An exception escaping the job is logged and dropped.
  void post(Job job);

  [[nodiscard]] std::size_t max_threads() const { return max_threads_; }
  // Threads started so far; never decreases.
  [[nodiscard]] std::size_t thread_count() const;
  // True on a thread of any BlockingPool.
  [[nodiscard]] static bool on_pool_thread();

 private:
  void worker(std::size_t index);

  const std::size_t max_threads_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvane::runtime
