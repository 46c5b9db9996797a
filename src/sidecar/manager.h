#pragma once
// SidecarManager owns the one rclone worker: `rclone rcd` on 127.0.0.1. It
// starts it with a fixed command line and environment at the lowest
// priority, tied to the application's life, forwards its stderr to the log,
// waits until the remote control answers and can read its configuration,
// applies the bandwidth limits, and stops, restarts and queries it.
//
// The operations block (readiness takes up to ten seconds, a stop up to ten);
// the *_async forms run them on the runtime's blocking pool. Callers still
// hold the manager's async read-write lock as the rest of the program
// expects; the manager also serialises its own starts and stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "runtime/task.h"
#include "sidecar/bandwidth.h"
#include "sidecar/exit_watch.h"
#include "sidecar/rc_client.h"
#include "sidecar/worker_link.h"
#include "sidecar/worker_process.h"

namespace quorvane::sidecar {

class SidecarError {
 public:
  enum class Kind { StartFailed, NotRunning, StopFailed };

  SidecarError() = default;
  SidecarError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] static SidecarError start_failed(std::string d) {
    return {Kind::StartFailed, std::move(d)};
  }
  [[nodiscard]] static SidecarError not_running() { return {Kind::NotRunning, {}}; }
  [[nodiscard]] static SidecarError stop_failed(std::string d) {
    return {Kind::StopFailed, std::move(d)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "Failed to start rclone: ...", "rclone is not running", "Failed to stop rclone: ..."
  [[nodiscard]] std::string to_string() const;
  bool operator==(const SidecarError&) const = default;

 private:
  Kind kind_ = Kind::StartFailed;
  std::string detail_;
};

std::ostream& operator<<(std::ostream& os, const SidecarError& e);

namespace manager {
// The worker runs at idle priority: on a busy machine it is the last to get
// a processor, and its start can take many seconds. The wait ends as soon as
// it answers or exits; the deadline only bounds a worker that hangs.
inline constexpr std::chrono::seconds kReadyDeadline{60};
inline constexpr std::chrono::milliseconds kReadyPollInterval{500};
inline constexpr int kReadyAttempts = static_cast<int>(kReadyDeadline / kReadyPollInterval);
// After SIGTERM, before the SIGKILL sequence: time for rclone to close files.
inline constexpr std::chrono::milliseconds kGracefulStopWait{3000};
inline constexpr std::chrono::milliseconds kStopWait{5000};
inline constexpr std::chrono::milliseconds kForceStopWait{2000};
// How long a stop waits for the last stderr lines to reach the log.
inline constexpr std::chrono::milliseconds kOutputDrainWait{1000};
// Every remote-control call is a job in the worker, kept after it ends until
// it has been finished this long and the next expiry sweep runs; a listing's
// job keeps the whole listing, and a status answer of a finished listing job
// keeps another copy. Under the worker's soft memory target a longer expiry
// makes a large sync spend most of its time collecting garbage: the
// preview's listing would still be held while the batch runs, and the last
// sync's while the next one lists. It stays well over the longest wait
// between two status polls of one job, so a finished job's outcome is still
// there when its poller comes back.
inline constexpr std::chrono::seconds kJobExpireDuration{5};
inline constexpr std::chrono::seconds kJobExpireInterval{1};
// A worker without a pidfd is checked for an exit this often.
inline constexpr std::chrono::milliseconds kExitPollInterval{250};
// A worker that dies on its own is started again at once when it ran at
// least this long, and the last such restart is this far back: a worker that
// dies right after every start is left stopped for the next sync to start.
inline constexpr std::chrono::milliseconds kRestartMinUptime{1000};
inline constexpr std::chrono::seconds kRestartSpacing{30};

// Whether nobody listens on 127.0.0.1:port (bind test).
[[nodiscard]] bool loopback_port_is_free(std::uint16_t port);
// A loopback port the system just handed out.
[[nodiscard]] std::optional<std::uint16_t> pick_loopback_port();
// A user and a password, each a new random UUID.
[[nodiscard]] RcCredentials fresh_credentials();
}  // namespace manager

struct SidecarOptions {
  std::chrono::milliseconds ready_poll_interval = manager::kReadyPollInterval;
  int ready_attempts = manager::kReadyAttempts;
  std::chrono::milliseconds graceful_stop_wait = manager::kGracefulStopWait;
  std::chrono::milliseconds stop_wait = manager::kStopWait;
  std::chrono::milliseconds force_stop_wait = manager::kForceStopWait;
  std::chrono::milliseconds output_drain_wait = manager::kOutputDrainWait;
  WorkerSpawner spawner = child_process_spawner();
  std::function<bool(std::uint16_t)> port_is_free = manager::loopback_port_is_free;
  std::function<std::optional<std::uint16_t>()> pick_port = manager::pick_loopback_port;
  // Called at every start: credentials seen by anything that listened on the
  // port while no worker ran must not open the next one.
  std::function<RcCredentials()> make_credentials = manager::fresh_credentials;
  RcClientOptions rc;
  std::chrono::milliseconds exit_poll_interval = manager::kExitPollInterval;
  std::chrono::milliseconds restart_min_uptime = manager::kRestartMinUptime;
  std::chrono::milliseconds restart_spacing = manager::kRestartSpacing;
};

class SidecarManager {
 public:
  // Called at every start, before the worker is spawned, with the port and
  // the new credentials it will listen with; the owner of the
  // connection-details file rewrites it.
  using LinkChanged = std::function<void(std::uint16_t port, const RcCredentials& credentials)>;
  // Called once a running worker has died on its own (not by stop), after it
  // was reaped, with its exit status and whether it is being started again.
  using WorkerExited = std::function<void(const process::ExitStatus& status, bool restarting)>;

  // Stopped: no worker, and no credentials until the first start.
  SidecarManager(std::uint16_t port, SettingsReader settings, SidecarOptions options = {});
  SidecarManager(const SidecarManager&) = delete;
  SidecarManager& operator=(const SidecarManager&) = delete;
  // Last resort: SIGKILL to a worker still running, without waiting.
  ~SidecarManager();

  Result<void, SidecarError> start();
  Result<void, SidecarError> stop();
  // Stop (nothing running is fine), then start.
  Result<void, SidecarError> restart();
  [[nodiscard]] bool is_running();
  [[nodiscard]] std::optional<std::uint32_t> pid();

  runtime::Task<Result<void, SidecarError>> start_async();
  runtime::Task<Result<void, SidecarError>> stop_async();
  runtime::Task<Result<void, SidecarError>> restart_async();

  void set_link_changed_hook(LinkChanged hook);
  void set_worker_exited_hook(WorkerExited hook);

  // Port, generation and credentials, shared with every RcClient made from
  // link(). The credentials are there only while a worker runs.
  [[nodiscard]] const std::shared_ptr<WorkerLink>& link() const { return link_; }
  [[nodiscard]] std::uint16_t port() const { return link_->port(); }
  [[nodiscard]] std::uint64_t generation() const { return link_->generation(); }

 private:
  struct Worker;
  class SpawnThread;

  // The exit watch found the worker may have ended: reap it, say so, start
  // it again when the restart policy allows.
  void on_worker_may_have_exited();

  Result<void, SidecarError> start_locked();
  Result<void, SidecarError> start_once(bool& port_was_taken);
  Result<void, SidecarError> stop_locked();
  Result<void, SidecarError> stop_worker_locked();
  // Removes the login file of a worker that is no longer running.
  void drop_login_file();
  Result<void, SidecarError> await_readiness(const RcClient& client);
  bool move_to_free_port();
  std::unique_ptr<Worker> take_worker();

  std::shared_ptr<WorkerLink> link_;
  SettingsReader settings_;
  SidecarOptions options_;

  std::mutex ops_mutex_;  // one start or stop at a time
  std::mutex hook_mutex_;
  LinkChanged link_changed_;
  WorkerExited worker_exited_;
  std::mutex child_mutex_;  // the slot below; held only for short steps
  std::unique_ptr<Worker> worker_;
  std::atomic<std::uint64_t> stops_{0};                                     // stops asked for
  std::optional<std::chrono::steady_clock::time_point> last_auto_restart_;  // under ops_mutex_
  std::unique_ptr<SpawnThread> spawn_thread_;
  std::optional<std::filesystem::path> login_file_;  // under ops_mutex_
  // Last: its thread calls into the members above until it is destroyed.
  std::unique_ptr<ExitWatch> exit_watch_;
};

}  // namespace quorvane::sidecar
