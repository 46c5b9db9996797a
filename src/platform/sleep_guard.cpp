/*
 * Ties the life of a child process that holds a sleep inhibitor to a movable guard object. acquire
 * spawns the child and stores it in the guard; release, reached from the destructor, from move
 * assignment or directly, kills and reaps it. An empty child_ marks a guard that holds nothing,
 * and pid and release accept that state.
 */
#include "platform/sleep_guard.h"

#include <signal.h>

#include <utility>

#include "telemetry/log.h"

namespace quorvane::platform {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::platform::performance";
}  // namespace

std::vector<std::string> sleep_inhibit_args() {
  return {"--what=sleep", "--who=Quorvane", "--why=Sync in progress",
          "--mode=block", "sleep",          "infinity"};
}

SleepGuard SleepGuard::acquire(const std::string& program) {
  process::Command command(program);
  command.args(sleep_inhibit_args())
      .set_stdin(process::Stdio::null())
      .set_stdout(process::Stdio::null())
      .set_stderr(process::Stdio::null())
      .kill_on_parent_death();
  auto child = process::Child::spawn(command);
  if (!child) {
    QV_DEBUG(kTarget, "Linux: SleepGuard acquired (systemd-inhibit unavailable, no-op)");
    return SleepGuard();
  }
  QV_DEBUG(kTarget, "Linux: SleepGuard acquired (systemd-inhibit)");
  return SleepGuard(std::move(*child));
}

SleepGuard::SleepGuard(SleepGuard&& other) noexcept : child_(std::move(other.child_)) {
  // A moved-from optional still has a value, so without this reset both guards would try to kill
  // and reap the same child.
  other.child_.reset();
}

SleepGuard& SleepGuard::operator=(SleepGuard&& other) noexcept {
  if (this != &other) {
    // The inhibitor held so far is ended before its handle is overwritten.
    release();
    child_ = std::move(other.child_);
    other.child_.reset();
  }
  return *this;
}

std::optional<pid_t> SleepGuard::pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

void SleepGuard::release() noexcept {
  if (!child_) return;
  // Both results are ignored: an inhibitor that already ended (no login
  // manager, say) is simply reaped.
  if (!child_->exit_status()) (void)child_->kill(SIGKILL);
  (void)child_->wait();
  child_.reset();
  QV_DEBUG(kTarget, "Linux: SleepGuard dropped, systemd sleep inhibitor released");
}

}  // namespace quorvane::platform
