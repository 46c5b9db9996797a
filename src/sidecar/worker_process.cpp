/*
 * Adapts process::Child to the WorkerProcess interface. The spawner starts the child, separates
 * its stderr pipe and hands both over in a SpawnedWorker; the wrapper then forwards each call and
 * reduces process errors to their message text.
 */
#include "sidecar/worker_process.h"

namespace quorvane::sidecar {
namespace {

class ChildWorker final : public WorkerProcess {
 public:
  explicit ChildWorker(process::Child child) : child_(std::move(child)) {}

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(child_.pid()); }
  int exit_fd() const override { return child_.pidfd(); }

  Result<void, std::string> kill(int signal) override {
    auto r = child_.kill(signal);
    if (!r) return err(r.error().message);
    return ok();
  }

  Result<std::optional<process::ExitStatus>, std::string> try_wait() override {
    auto r = child_.try_wait();
    if (!r) return err(r.error().message);
    return *r;
  }

  Result<std::optional<process::ExitStatus>, std::string> wait(
      std::chrono::milliseconds limit) override {
    auto r = child_.wait(limit);
    if (!r) return err(r.error().message);
    return *r;
  }

 private:
  process::Child child_;
};

}  // namespace

WorkerSpawner child_process_spawner() {
  return [](const process::Command& command) -> Result<SpawnedWorker, std::string> {
    // The command arrives as const, so the setting goes on a copy. With it off, dropping the
    // handle leaves the worker running.
    process::Command cmd = command;
    cmd.kill_on_drop(false);
    auto child = process::Child::spawn(cmd);
    if (!child) return err(child.error().message);
    SpawnedWorker out;
    // The pipe is taken out first because the next line moves the child into its wrapper.
    out.stderr_pipe = child->take_stderr();
    out.process = std::make_unique<ChildWorker>(std::move(child).value());
    return out;
  };
}

}  // namespace quorvane::sidecar
