#pragma once
// The rclone worker as the sidecar manager handles it: a process it can
// signal, poll and wait for. The real one is a child process; tests put in
// processes that ignore signals or hang, which no real rclone does on demand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/result.h"

namespace quorvane::sidecar {

class WorkerProcess {
 public:
  virtual ~WorkerProcess() = default;
  [[nodiscard]] virtual std::uint32_t pid() const = 0;
  virtual Result<void, std::string> kill(int signal) = 0;
  // The exit status once it has ended, nothing while it runs.
  virtual Result<std::optional<process::ExitStatus>, std::string> try_wait() = 0;
  // Nothing when `limit` passed first.
  virtual Result<std::optional<process::ExitStatus>, std::string> wait(
      std::chrono::milliseconds limit) = 0;
  // A descriptor that becomes readable when the process exits (a pidfd);
  // -1 when there is none and the exit must be polled for.
  [[nodiscard]] virtual int exit_fd() const { return -1; }
};

struct SpawnedWorker {
  std::unique_ptr<WorkerProcess> process;
  // The read end of the worker's stderr; it must be read to its end.
  process::OwnedFd stderr_pipe;
};

using WorkerSpawner = std::function<Result<SpawnedWorker, std::string>(const process::Command&)>;

// Starts the command as a child process. Destroying the handle does not end
// the child; only signals do.
[[nodiscard]] WorkerSpawner child_process_spawner();

}  // namespace quorvane::sidecar
