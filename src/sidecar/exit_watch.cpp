/*
 * One thread sleeps in poll() and calls on_wake_, outside the lock, when a watched process may
 * have ended. watch(), clear() and stop() change the shared state under mutex_ and then write to
 * the eventfd, so the thread wakes and reads it afresh. While the exit descriptor stays readable
 * on_wake_ is called again and again, until clear() or another watch().
 */
#include "sidecar/exit_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quorvane::sidecar {

ExitWatch::ExitWatch(std::chrono::milliseconds poll_interval, std::function<void()> on_wake)
    : poll_interval_(poll_interval),
      on_wake_(std::move(on_wake)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { loop(); }) {}

void ExitWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  // A stop() made from on_wake_ runs on this very thread, which cannot join itself; loop() ends
  // once on_wake_ returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ExitWatch::watch(int exit_fd) {
  {
    std::lock_guard lock(mutex_);
    watching_ = true;
    // If the copy fails no descriptor is held, and loop() polls as it does for -1.
    exit_fd_.reset(exit_fd >= 0 ? ::fcntl(exit_fd, F_DUPFD_CLOEXEC, 0) : -1);
  }
  wake();
}

void ExitWatch::clear() {
  {
    std::lock_guard lock(mutex_);
    watching_ = false;
    exit_fd_.reset();
  }
  wake();
}

void ExitWatch::wake() const {
  const std::uint64_t one = 1;
  // A full counter already means a pending wake-up.
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void ExitWatch::loop() {
  pthread_setname_np(pthread_self(), "qv-rclone-watch");
  for (;;) {
    bool watching = false;
    process::OwnedFd exit_fd;  // the thread's own copy: clear() may close the shared one
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      watching = watching_;
      if (exit_fd_) exit_fd.reset(::fcntl(exit_fd_.get(), F_DUPFD_CLOEXEC, 0));
    }
    pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0}, {exit_fd.get(), POLLIN, 0}};
    const nfds_t count = watching && exit_fd ? 2 : 1;
    const int timeout =
        watching && !exit_fd ? static_cast<int>(poll_interval_.count()) : -1;  // -1: no limit
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) {
      // Never spin on a broken descriptor: fall back to polling.
      struct timespec pause {
        0, static_cast<long>(poll_interval_.count()) * 1'000'000L
      };
      ::nanosleep(&pause, nullptr);
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count_read = 0;
      (void)!::read(wake_fd_.get(), &count_read, sizeof count_read);
    }
    {
      std::lock_guard lock(mutex_);
      // A stop() that came during the wait ends the thread before another on_wake_.
      if (stopping_) return;
    }
    const bool exit_seen = count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    // Zero means the interval ran out; a wake-up through the eventfd is not a due poll.
    const bool poll_due = watching && !exit_fd && ready == 0;
    if (exit_seen || poll_due) on_wake_();
  }
}

}  // namespace quorvane::sidecar
