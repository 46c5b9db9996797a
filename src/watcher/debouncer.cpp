/*
 * Sets up the inotify descriptor and runs the two threads around the merge queue. The reader waits
 * in poll, decodes notifications and processes them under table_mutex_, the lock that watch and
 * unwatch also take. The ticker sleeps on tick_cv_ and passes what the queue releases to the
 * handler without holding tick_mutex_ or table_mutex_. Shutdown has to wake both: stop_fd_ ends
 * the poll, and stopping_ with a notify ends the sleep.
 */
#include "watcher/debouncer.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "telemetry/log.h"
#include "watcher/path_text.h"

namespace quorvane::watcher {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::watcher::debouncer";

// Enough for a few hundred notifications per read.
constexpr std::size_t kReadBufferSize = 64 * 1024;

int default_add_watch(int fd, const std::string& path, std::uint32_t mask) {
  const int wd = inotify_add_watch(fd, path.c_str(), mask);
  // inotify_add_watch returns -1 and sets errno; folding the two into one negative number lets a
  // replacement function report errors without touching errno.
  return wd < 0 ? -errno : wd;
}

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

std::string watch_limit_message(std::string_view path) {
  return fmt::format(
      "the system's limit of inotify watches (fs.inotify.max_user_watches) is reached at {}", path);
}

Result<std::unique_ptr<Debouncer>, std::string> Debouncer::create(DeliveryHandler handler,
                                                                  DebouncerOptions options) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return err(fmt::format("inotify_init1: {}", errno_text(errno)));
  const int stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    // close may overwrite errno, so it is saved first.
    const int e = errno;
    close(fd);
    return err(fmt::format("eventfd: {}", errno_text(e)));
  }
  if (!options.add_watch) options.add_watch = default_add_watch;
  std::unique_ptr<Debouncer> debouncer;
  try {
    debouncer.reset(new Debouncer(fd, stop_fd, std::move(handler), std::move(options)));
  } catch (const std::system_error& e) {
    // The constructor closed both descriptors on its way out.
    return err(fmt::format("cannot start the watcher threads: {}", e.what()));
  }
  return debouncer;
}

Debouncer::Debouncer(int inotify_fd, int stop_fd, DeliveryHandler handler, DebouncerOptions options)
    : fd_(inotify_fd),
      stop_fd_(stop_fd),
      handler_(std::move(handler)),
      options_(std::move(options)),
      queue_(options_.quiet_timeout, options_.max_hold) {
  // A constructor that throws never gets its destructor run, so the cleanup is repeated here. If
  // the second thread fails to start, the first must be joined, because destroying a joinable
  // std::thread terminates the process.
  try {
    reader_ = std::thread([this] { reader_loop(); });
    ticker_ = std::thread([this] { ticker_loop(); });
  } catch (...) {
    {
      std::lock_guard lock(tick_mutex_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
    tick_cv_.notify_all();
    if (reader_.joinable()) reader_.join();
    close(fd_);
    close(stop_fd_);
    throw;
  }
}

Debouncer::~Debouncer() {
  {
    // Set under the mutex so that the ticker cannot test stopping_, miss the notify and then sleep
    // on until its next tick.
    std::lock_guard lock(tick_mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
  tick_cv_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (ticker_.joinable()) ticker_.join();
  // Closed only after the joins: the reader still polls both descriptors until it ends, and a
  // closed number could be reused by another open.
  close(fd_);
  close(stop_fd_);
}

Result<void, WatchFailure> Debouncer::watch(std::string_view path_in) {
  const std::string path(trim_trailing_slashes(path_in));
  std::lock_guard lock(table_mutex_);
  for (const auto& [id, root] : roots_) {
    if (!same_path(root.path, path)) continue;
    // A live watch makes the call a no-op; wd is -1 once the root folder is gone.
    if (root.wd >= 0) return ok();
    // Its folder was deleted or moved away: start again with what is there now.
    remove_root(id);
    break;
  }
  const RootId id = next_root_++;
  roots_.emplace(id, Root{path, -1, false});
  std::string root_error;
  // The default Report means that entries already in the folder are not announced as created. On
  // either failure the root registered above is removed again.
  switch (add_tree(id, path, SteadyClock::now(), Report{}, &root_error)) {
    case AddResult::kDone:
      return ok();
    case AddResult::kLimit:
      remove_root(id);
      return err(WatchFailure{WatchErrorKind::kWatchLimit, watch_limit_message(path)});
    case AddResult::kRootFailed:
      remove_root(id);
      return err(WatchFailure{WatchErrorKind::kOther, root_error});
  }
  return ok();
}

Status Debouncer::unwatch(std::string_view path) {
  std::lock_guard lock(table_mutex_);
  for (const auto& [id, root] : roots_) {
    if (same_path(root.path, path)) {
      remove_root(id);
      return ok();
    }
  }
  return err(fmt::format("{} is not watched", path));
}

// Tells whether the path is registered, which stays true for a root whose folder has gone.
bool Debouncer::is_watching(std::string_view path) const {
  std::lock_guard lock(table_mutex_);
  for (const auto& [id, root] : roots_) {
    if (same_path(root.path, path)) return true;
  }
  return false;
}

std::size_t Debouncer::watch_count() const {
  std::lock_guard lock(table_mutex_);
  return nodes_.size();
}

// Takes no lock itself, so the caller must hold table_mutex_. The pointer is good only until that
// root is erased.
Debouncer::Root* Debouncer::find_root(std::string_view path) {
  for (auto& [id, root] : roots_) {
    if (same_path(root.path, path)) return &root;
  }
  return nullptr;
}

void Debouncer::reader_loop() {
  // The buffer is read through inotify_event pointers, so it needs that type's alignment.
  alignas(inotify_event) std::array<char, kReadBufferSize> buffer;
  for (;;) {
    // Without a pending move, poll waits with no time limit; otherwise it wakes at the earliest
    // move deadline.
    int timeout_ms = -1;
    {
      std::lock_guard lock(table_mutex_);
      if (!moves_.empty()) {
        SteadyTime first = moves_.front().deadline;
        for (const auto& m : moves_) first = std::min(first, m.deadline);
        // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the
        // deadline. An overdue move gives 0.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(first - SteadyClock::now()).count();
        timeout_ms = static_cast<int>(std::max<std::int64_t>(left, 0));
      }
    }
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
    const int ready = poll(fds.data(), fds.size(), timeout_ms);
    // After EINTR both revents are still 0, so the pass only expires moves and polls again.
    if (ready < 0 && errno != EINTR) {
      QV_ERROR(kTarget, "Watch error: poll failed: {}", errno_text(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      const ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        QV_ERROR(kTarget, "Watch error: reading notifications failed: {}", errno_text(errno));
        return;
      }
      // One read shares one pair of instants, taken before waiting for the lock so that contention
      // does not make the changes look later.
      const SteadyTime seen = SteadyClock::now();
      const auto wall = std::chrono::system_clock::now();
      std::lock_guard lock(table_mutex_);
      for (ssize_t off = 0; n > 0 && off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
        RawEvent raw{ev->wd, ev->mask, ev->cookie, {}, seen, wall};
        // The kernel pads names with NULs, and len includes the padding: "a.txt" may come with len
        // 16, of which 5 characters are kept. The step to the next record still uses the full len.
        if (ev->len > 0) raw.name.assign(ev->name, strnlen(ev->name, ev->len));
        process(raw);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    std::lock_guard lock(table_mutex_);
    // Runs after the records just read, so the second half of a rename is processed before its
    // first half can expire.
    expire_moves(SteadyClock::now());
  }
}

void Debouncer::ticker_loop() {
  auto next = SteadyClock::now() + options_.tick;
  std::unique_lock lock(tick_mutex_);
  for (;;) {
    tick_cv_.wait_until(lock, next, [this] { return stopping_; });
    if (stopping_) return;
    // Released while the handler runs, so the destructor can set stopping_ meanwhile and then wait
    // in join.
    lock.unlock();
    const SteadyTime now = SteadyClock::now();
    Delivery errors{{}, queue_.take_errors()};
    Delivery events{queue_.take_ready(now), {}};
    // Errors go out ahead of events, in separate deliveries. An exception leaving this thread
    // would end the process, so it is logged and the second delivery still goes out.
    for (Delivery* d : {&errors, &events}) {
      if (d->events.empty() && d->errors.empty()) continue;
      try {
        handler_(*d);
      } catch (const std::exception& e) {
        QV_ERROR(kTarget, "Watch error: the change handler failed: {}", e.what());
      } catch (...) {
        QV_ERROR(kTarget, "Watch error: the change handler failed");
      }
    }
    next += options_.tick;
    // With a 5 s tick, one due at 5 but reached at 12 would be followed by 10, already past, so
    // the next is set to 17.
    if (next <= now) next = now + options_.tick;
    lock.lock();
  }
}

}  // namespace quorvane::watcher
