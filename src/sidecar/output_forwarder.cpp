/*
 * Drains a pipe on a background thread and turns its bytes into log lines. The constructor starts
 * the thread, which loops over blocking reads, cuts the bytes at newlines and passes each line
 * through credential hiding to the log. When the loop ends, the thread sets a flag under a mutex
 * and signals it. wait_finished waits for that flag, and the destructor polls it to choose between
 * joining and detaching. The flag lives in state held by both thread and owner, so either may go
 * first.
 */
#include "sidecar/output_forwarder.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sidecar/http_text.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::sidecar {
namespace {

constexpr std::string_view kActivityTarget = "rclone_activity";
constexpr std::size_t kReadBuffer = 8 * 1024;
// A line longer than this is forwarded in pieces rather than held without end.
constexpr std::size_t kMaxLine = 64 * 1024;

// rclone names the remote-control user it was given ("Using --user NAME
// --pass XXXX as authenticated user"); no part of the credentials reaches
// the log.
constexpr std::string_view kCredentialFlags[] = {"--user ", "--pass ", "--rc-user ", "--rc-pass "};
constexpr std::string_view kHidden = "XXXX";

std::string without_credentials(std::string line) {
  for (const auto flag : kCredentialFlags) {
    for (auto at = line.find(flag); at != std::string::npos; at = line.find(flag, at)) {
      const auto value = at + flag.size();
      auto end = line.find(' ', value);
      if (end == std::string::npos) end = line.size();
      line.replace(value, end - value, kHidden);
      // The search goes on after the placeholder; from the old position the same flag would be
      // found again without end. "--user bob --pass x1" becomes "--user XXXX --pass XXXX".
      at = value + kHidden.size();
    }
  }
  return line;
}

void forward_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!telemetry::is_debug_log_enabled() ||
      !telemetry::level_enabled(telemetry::Level::Info, kActivityTarget)) {
    return;
  }
  QV_INFO(kActivityTarget, "[rclone] {}", without_credentials(http_text::utf8_lossy(line)));
}

}  // namespace

namespace manager {

void forward_rclone_output(process::OwnedFd stream) {
  std::string pending;
  char buf[kReadBuffer];
  while (true) {
    const ssize_t n = ::read(stream.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      forward_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    // Drops the forwarded lines in one go and keeps the unfinished tail: after "ab\ncd" only "cd"
    // waits for the next read.
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      forward_line(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) forward_line(pending);
}

}  // namespace manager

struct OutputForwarder::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

OutputForwarder::OutputForwarder(process::OwnedFd stream) : shared_(std::make_shared<Shared>()) {
  shared_->thread = std::thread([shared = shared_, fd = stream.release()]() mutable {
    manager::forward_rclone_output(process::OwnedFd(fd));
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->cv.notify_all();
  });
}

OutputForwarder::~OutputForwarder() {
  if (wait_finished(std::chrono::milliseconds(0))) {
    shared_->thread.join();
  } else {
    // Destroying a joinable std::thread would end the process, so the handle is let go here, while
    // the reader's own reference keeps Shared alive.
    shared_->thread.detach();
  }
}

bool OutputForwarder::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  // The flag is tested before any waiting, so an end signalled earlier is not missed and a zero
  // limit is a plain poll.
  return shared_->cv.wait_for(lock, limit, [this] { return shared_->done; });
}

}  // namespace quorvane::sidecar
