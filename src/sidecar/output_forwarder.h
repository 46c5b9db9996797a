#pragma once
// Reads a worker's stderr to its end on a thread of its own, writing each
// line to the log at target "rclone_activity" while the debug log is on and
// dropping it otherwise, so the pipe never fills and the worker never blocks.

#include <chrono>
#include <memory>

#include "base/process.h"

namespace quorvane::sidecar {

namespace manager {
// The reading loop itself; returns at the end of the stream or a read error.
void forward_rclone_output(process::OwnedFd stream);
}  // namespace manager

class OutputForwarder {
 public:
  explicit OutputForwarder(process::OwnedFd stream);
  OutputForwarder(const OutputForwarder&) = delete;
  OutputForwarder& operator=(const OutputForwarder&) = delete;
  // Joins a finished reader; one still reading (a descendant of the worker
  // may hold the pipe) is left to finish by itself.
  ~OutputForwarder();

  // True once the stream has ended, waiting at most `limit`.
  bool wait_finished(std::chrono::milliseconds limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::sidecar
