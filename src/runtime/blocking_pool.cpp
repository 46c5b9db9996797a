/*
 * Runs queued jobs on threads that are started on demand and kept until the pool is destroyed.
 * post and the workers share the queue, the idle count and the stop flag under one mutex. post
 * either notifies a waiting worker or starts a new one, and a worker releases the mutex while its
 * job runs.
 */
#include "runtime/blocking_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string_view>

#include "runtime/thread_name.h"
#include "telemetry/log.h"

namespace quorvane::runtime {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::runtime::blocking_pool";

thread_local bool t_on_blocking_thread = false;
}  // namespace

void name_current_thread(const std::string& name) {
  // Linux limits a thread name to 16 bytes with its terminator and refuses a longer one, hence the
  // cut to 15.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

BlockingPool::BlockingPool(std::size_t max_threads, std::string name)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), name_(std::move(name)) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void BlockingPool::post(Job job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  // idle_ still counts workers that were notified but have not woken yet, so it is compared with
  // the queue length. With one idle worker and two quick posts, the second sees 1 < 2 and starts
  // another thread if the limit allows.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    // Notified under the lock: the pool may be destroyed as soon as it is released.
    cv_.notify_one();
    return;
  }
  const std::size_t index = threads_.size();
  threads_.emplace_back([this, index] { worker(index); });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool BlockingPool::on_pool_thread() { return t_on_blocking_thread; }

void BlockingPool::worker(std::size_t index) {
  t_on_blocking_thread = true;
  name_current_thread(name_ + "-" + std::to_string(index));
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      QV_ERROR(kTarget, "Blocking job failed: {}", e.what());
    } catch (...) {
      QV_ERROR(kTarget, "Blocking job failed with an unknown exception");
    }
    job = Job();  // whatever the job owned goes before the thread waits again
    lock.lock();
  }
}

}  // namespace quorvane::runtime
