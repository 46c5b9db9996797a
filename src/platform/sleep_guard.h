#pragma once
// Keeps the machine from suspending while a batch runs: a `systemd-inhibit`
// child holding a blocking sleep inhibitor ("sleep infinity" under it) for
// as long as the guard lives. Releasing the guard kills and reaps the child.
// The child also gets SIGKILL from the kernel when the thread that acquired
// the guard ends (parent-death signal), so a crash never leaves sleep
// blocked: acquire on a long-lived thread (a runtime worker, the main
// thread), never on a short-lived helper thread.
//
//   {
//     auto sleep = platform::SleepGuard::acquire();
//     ... run the batch ...
//   }  // inhibitor gone

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace quorvane::platform {

inline constexpr const char* kSleepInhibitProgram = "systemd-inhibit";

// The inhibitor's arguments after the program name.
[[nodiscard]] std::vector<std::string> sleep_inhibit_args();

class SleepGuard {
 public:
  // Never fails: without the program (or when it cannot start) the guard is
  // a no-op and the batch runs all the same. `program` is searched on PATH.
  [[nodiscard]] static SleepGuard acquire(const std::string& program = kSleepInhibitProgram);

  SleepGuard(SleepGuard&& other) noexcept;
  SleepGuard& operator=(SleepGuard&& other) noexcept;
  SleepGuard(const SleepGuard&) = delete;
  SleepGuard& operator=(const SleepGuard&) = delete;
  ~SleepGuard() { release(); }

  // Whether an inhibitor process was started.
  [[nodiscard]] bool active() const { return child_.has_value(); }
  [[nodiscard]] std::optional<pid_t> pid() const;

  // Kills and reaps the inhibitor; later calls (and the destructor) do nothing.
  void release() noexcept;

 private:
  SleepGuard() = default;
  explicit SleepGuard(process::Child child) : child_(std::move(child)) {}
  std::optional<process::Child> child_;
};

}  // namespace quorvane::platform
