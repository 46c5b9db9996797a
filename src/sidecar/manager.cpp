/*
 * Runs one rclone worker through its whole life: settles the port, spawns it, waits until it
 * answers, notices its death and stops it with stronger and stronger signals. Starts and stops
 * take ops_mutex_ first, so the *_locked methods, start_once and await_readiness expect it held;
 * child_mutex_ guards the worker_ slot and is taken inside it for short steps. Whoever moves the
 * worker out of the slot deals with its end, be it a stop, is_running, the readiness wait or the
 * exit watch, and closes the link in the same step. stops_ is raised before ops_mutex_ is taken,
 * so a pending automatic restart can see that a stop was asked for.
 */
#include "sidecar/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <ostream>
#include <thread>

#include "base/process.h"
#include "base/uuid.h"
#include "runtime/runtime.h"
#include "sidecar/config_security.h"
#include "sidecar/output_forwarder.h"
#include "sidecar/rc_client.h"
#include "sidecar/rc_htpasswd.h"
#include "sidecar/rclone_binary.h"
#include "telemetry/log.h"

// Read in start_once to find inherited RCLONE_RC_ variables; POSIX leaves this declaration to the
// program.
extern char** environ;

namespace quorvane::sidecar {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::sidecar::manager";

// 4242 becomes "Some(4242)", an empty optional "None".
std::string pid_text(std::optional<std::uint32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : "None";
}

// Binds a loopback socket to `port` (0: any); the bound port, or nothing.
std::optional<std::uint16_t> bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a descriptor the answer is "no port", which loopback_port_is_free reports as a busy
  // one.
  if (fd < 0) return std::nullopt;
  // Like rclone's own listener: connections of an earlier worker lingering in
  // TIME_WAIT do not make the port busy.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::optional<std::uint16_t> bound;
  // Binding is enough for the test: it fails when another socket listens on the port, and nothing
  // here has to listen itself.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    // Needed for port 0, where the kernel chooses: the request says 0 and the address read back
    // says, for example, 40123. For any other port it returns the number asked for.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      bound = ntohs(addr.sin_port);
    }
  }
  ::close(fd);
  // The socket is closed by now, so the answer holds for that moment only; start_locked deals with
  // a port lost afterwards.
  return bound;
}

}  // namespace

std::string SidecarError::to_string() const {
  switch (kind_) {
    case Kind::StartFailed:
      return fmt::format("Failed to start rclone: {}", detail_);
    case Kind::NotRunning:
      return "rclone is not running";
    case Kind::StopFailed:
      return fmt::format("Failed to stop rclone: {}", detail_);
  }
  // Reached only by a kind outside the enum; the switch covers the three named ones.
  return detail_;
}

std::ostream& operator<<(std::ostream& os, const SidecarError& e) { return os << e.to_string(); }

namespace manager {

bool loopback_port_is_free(std::uint16_t port) { return bind_loopback(port).has_value(); }

std::optional<std::uint16_t> pick_loopback_port() { return bind_loopback(0); }

RcCredentials fresh_credentials() { return {uuid::new_v4(), uuid::new_v4()}; }

}  // namespace manager

struct SidecarManager::Worker {
  std::unique_ptr<WorkerProcess> process;
  std::unique_ptr<OutputForwarder> output;
  // Set once it answered: only then is its death the exit watch's to handle
  // (during start-up the readiness wait sees it).
  bool watched = false;
  // Set in the same locked step as `watched`, and read only for a watched worker, so the default
  // value never enters an uptime.
  std::chrono::steady_clock::time_point ready_at{};
};

// The kernel sends the worker its parent-death signal when the *thread* that
// forked it ends. Spawning from this one thread, which lives as long as the
// manager, keeps the worker alive whichever short-lived thread asked for it.
class SidecarManager::SpawnThread {
 public:
  SpawnThread() : thread_([this] { loop(); }) {}
  // Jobs already queued still run before the join returns, because the loop ends only on an empty
  // queue.
  ~SpawnThread() {
    {
      // Set under the mutex: otherwise the loop could test the flag, miss the notification and
      // then sleep for good, and the join would hang.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Blocks the caller until the spawn thread has run the spawner, which is why the lambda can take
  // both arguments by reference. An exception from the spawner comes back out of the future.
  Result<SpawnedWorker, std::string> spawn(const WorkerSpawner& spawner,
                                           const process::Command& command) {
    std::packaged_task<Result<SpawnedWorker, std::string>()> task([&] { return spawner(command); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      // std::function needs a callable it can copy and a packaged_task cannot be copied, so the
      // queue holds a lambda that refers to the one on this stack.
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    return result.get();
  }

 private:
  void loop() {
    // Linux allows 15 characters in a thread name, and this one uses all of them.
    pthread_setname_np(pthread_self(), "qv-rclone-spawn");
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Tests the queue and not stopping_, so no caller of spawn is left waiting for a job that
      // was dropped.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked, so that other threads can queue work and the destructor can set its
      // flag during a slow spawn.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Declared last: the thread starts in the constructor and uses the mutex, the queue and the flag
  // at once.
  std::thread thread_;
};

// Starts the two helper threads' owners but no worker; the exit watch gets something to watch only
// at the end of a successful start_once.
SidecarManager::SidecarManager(std::uint16_t port, SettingsReader settings, SidecarOptions options)
    : link_(std::make_shared<WorkerLink>(port)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      spawn_thread_(std::make_unique<SpawnThread>()),
      exit_watch_(std::make_unique<ExitWatch>(options_.exit_poll_interval,
                                              [this] { on_worker_may_have_exited(); })) {}

// Takes no ops_mutex_, so no start, stop or restart may still be in progress on another thread.
SidecarManager::~SidecarManager() {
  exit_watch_->stop();  // no restart while the manager goes away
  std::unique_ptr<Worker> last;
  {
    std::lock_guard lock(child_mutex_);
    last = std::move(worker_);
  }
  if (last) {
    (void)last->process->kill(SIGKILL);
    QV_INFO(kTarget, "SidecarManager dropped: sent kill signal to rclone (last-resort cleanup)");
  }
  drop_login_file();  // nobody asks the dying worker anything any more
}

void SidecarManager::set_link_changed_hook(LinkChanged hook) {
  std::lock_guard lock(hook_mutex_);
  link_changed_ = std::move(hook);
}

void SidecarManager::set_worker_exited_hook(WorkerExited hook) {
  std::lock_guard lock(hook_mutex_);
  worker_exited_ = std::move(hook);
}

// Empties the slot and returns null when it was empty already. Closing the link under the same
// lock means nobody sees an open link beside an empty slot here.
std::unique_ptr<SidecarManager::Worker> SidecarManager::take_worker() {
  std::lock_guard lock(child_mutex_);
  link_->close();
  exit_watch_->clear();
  return std::move(worker_);
}

// Works in two steps: reap the worker under child_mutex_, then decide about a restart under
// ops_mutex_. The first lock is released before the second is taken, since a start takes them in
// the opposite order and the two would deadlock.
void SidecarManager::on_worker_may_have_exited() {
  std::unique_ptr<Worker> ended;
  process::ExitStatus status;
  std::uint64_t stops_seen = 0;
  {
    std::lock_guard lock(child_mutex_);
    if (!worker_ || !worker_->watched) {
      exit_watch_->clear();
      return;
    }
    auto polled = worker_->process->try_wait();
    // A failed query and a worker still alive both leave the slot and the watch as they are.
    if (!polled || !polled->has_value()) return;
    status = **polled;
    // Calls fail at once from here on, instead of trying a dead port.
    link_->close();
    ended = std::move(worker_);
    exit_watch_->clear();
    // Sampled as the slot is emptied. If it reads 4 here and a stop raises it to 5 during the
    // output wait below, the comparison fails and the worker stays down.
    stops_seen = stops_.load(std::memory_order_acquire);
  }
  // Taken before the output wait: that can last 1000 ms by default, enough to lift a worker that
  // died at once over the 1000 ms minimum uptime.
  const auto lived = std::chrono::steady_clock::now() - ended->ready_at;
  const std::uint32_t pid = ended->process->pid();
  ended->output->wait_finished(options_.output_drain_wait);  // its last words reach the log
  ended.reset();

  std::lock_guard ops(ops_mutex_);
  const auto now = std::chrono::steady_clock::now();
  // With the defaults, a worker that lived 5 s is restarted if the last automatic restart was 40 s
  // ago, but not if it was 12 s ago.
  bool restart = stops_.load(std::memory_order_acquire) == stops_seen &&
                 lived >= options_.restart_min_uptime &&
                 (!last_auto_restart_ || now - *last_auto_restart_ >= options_.restart_spacing);
  {
    std::lock_guard lock(child_mutex_);
    if (worker_) restart = false;  // someone started a new one meanwhile
  }
  QV_WARN(kTarget, "rclone exited unexpectedly (pid: {}, status: {}); {}", pid, status.to_string(),
          restart ? "starting it again" : "it starts again when next needed");
  WorkerExited hook;
  {
    std::lock_guard lock(hook_mutex_);
    hook = worker_exited_;
  }
  // Called with ops_mutex_ held, so the hook must not call start, stop or restart itself.
  // is_running and pid take only child_mutex_ and stay usable.
  if (hook) hook(status, restart);
  if (!restart) return;
  // Stamped before the attempt, so a restart that fails counts towards the spacing too. Starts
  // asked for by callers do not touch it.
  last_auto_restart_ = now;
  if (auto started = start_locked(); !started) {
    QV_WARN(kTarget, "Could not start rclone again: {}", started.error().to_string());
  }
}

// More than a query: a worker found dead is reaped here, the link closed and the slot emptied, and
// the exit watch then has nothing left to restart. A failed query counts as running, so that
// start_once does not put a second worker beside a live one.
bool SidecarManager::is_running() {
  std::unique_ptr<Worker> ended;  // dropped after the lock is released
  std::lock_guard lock(child_mutex_);
  if (!worker_) return false;
  auto status = worker_->process->try_wait();
  if (!status) {
    QV_WARN(kTarget, "Failed to query rclone process status, assuming running: {}", status.error());
    return true;
  }
  if (status->has_value()) {
    link_->close();
    exit_watch_->clear();
    ended = std::move(worker_);
    return false;
  }
  return true;
}

// Tells whether the slot is filled, without polling: a worker that has ended but was not yet
// reaped still gives its pid.
std::optional<std::uint32_t> SidecarManager::pid() {
  std::lock_guard lock(child_mutex_);
  if (!worker_) return std::nullopt;
  return worker_->process->pid();
}

// Changes only the link. Both callers go on to the link-changed hook in start_once, which is how
// the new port gets announced.
bool SidecarManager::move_to_free_port() {
  const std::uint16_t old_port = link_->port();
  auto fresh = options_.pick_port ? options_.pick_port() : std::nullopt;
  if (!fresh) return false;
  link_->set_port(*fresh);
  QV_INFO(kTarget, "rclone RC port {} is taken by another program; moving to port {}", old_port,
          *fresh);
  return true;
}

Result<void, SidecarError> SidecarManager::start() {
  std::lock_guard ops(ops_mutex_);
  return start_locked();
}

Result<void, SidecarError> SidecarManager::stop() {
  // Raised before waiting for the lock, so an automatic restart that holds or gets ops_mutex_
  // first can still notice it.
  stops_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard ops(ops_mutex_);
  return stop_locked();
}

Result<void, SidecarError> SidecarManager::restart() {
  stops_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard ops(ops_mutex_);
  auto stopped = stop_locked();
  // NotRunning is fine here, but a failed stop ends the restart: the old worker may still be alive
  // and hold the port.
  if (!stopped && stopped.error().kind() != SidecarError::Kind::NotRunning) return stopped;
  return start_locked();
}

runtime::Task<Result<void, SidecarError>> SidecarManager::start_async() {
  // The lambda keeps a bare `this`, so the manager must outlive the task.
  co_return co_await runtime::run_blocking([this] { return start(); });
}
runtime::Task<Result<void, SidecarError>> SidecarManager::stop_async() {
  co_return co_await runtime::run_blocking([this] { return stop(); });
}
runtime::Task<Result<void, SidecarError>> SidecarManager::restart_async() {
  co_return co_await runtime::run_blocking([this] { return restart(); });
}

// Makes two attempts at most. Only a port lost to another program earns the second; the flag it
// sets then is not looked at.
Result<void, SidecarError> SidecarManager::start_locked() {
  bool port_was_taken = false;
  auto first = start_once(port_was_taken);
  if (first || !port_was_taken) return first;
  // Another program took the port between the check and rclone's bind.
  if (!move_to_free_port()) return first;
  return start_once(port_was_taken);
}

Result<void, SidecarError> SidecarManager::start_once(bool& port_was_taken) {
  port_was_taken = false;
  if (is_running()) return err(SidecarError::start_failed("rclone is already running"));

  // The move happens inside the condition: a busy port calls move_to_free_port, and the error is
  // returned only if that fails too. An empty port_is_free skips the check.
  if (options_.port_is_free && !options_.port_is_free(link_->port()) && !move_to_free_port()) {
    return err(SidecarError::start_failed("No free loopback port for the rclone RC endpoint"));
  }

  // Made once the port is settled, so the hook, the htpasswd file and the link all get the same
  // pair. Unlike the two port functions, make_credentials is called without a test and must be
  // set.
  const RcCredentials credentials = options_.make_credentials();
  {
    LinkChanged hook;
    {
      std::lock_guard lock(hook_mutex_);
      hook = link_changed_;
    }
    if (hook) hook(link_->port(), credentials);
  }

  process::Command cmd(rclone_binary::rclone_program());
  if (auto applied = config_security::apply_to_command(cmd); !applied) {
    return err(SidecarError::start_failed(applied.error()));
  }
  // The unit letters are written by hand after bare counts, giving "1s" and "5s" for the two
  // expiry values; a constant moved to another duration type needs its letter changed as well.
  cmd.args({"rcd", "--rc-addr", fmt::format("{}:{}", "127.0.0.1", link_->port()),
            "--rc-job-expire-interval", fmt::format("{}s", manager::kJobExpireInterval.count()),
            "--rc-job-expire-duration", fmt::format("{}s", manager::kJobExpireDuration.count()),
            "--rc-server-write-timeout", fmt::format("{}h", kListingTimeout.count()), "--log-level",
            "INFO", "--stats", "0", "--use-mmap"});
  // The remote-control login reaches the worker as a private htpasswd file
  // (rc_htpasswd.h) named in the environment: on the command line every local
  // user could read it with ps.
  auto config = config_security::config_path();
  if (!config) return err(SidecarError::start_failed(config.error()));
  // login_file_ remembers a single path, so the previous file has to go before a new path replaces
  // it. is_running returned false above, so no worker in the slot still needs it.
  drop_login_file();
  const std::filesystem::path htpasswd = rc_htpasswd::path_beside(*config, link_->port());
  if (auto written = rc_htpasswd::write(htpasswd, credentials); !written) {
    return err(SidecarError::start_failed(written.error()));
  }
  login_file_ = htpasswd;
  // rclone reads its flags from such variables too, so an inherited one could change how the
  // remote control listens or logs in. "RCLONE_RC_ADDR=x" is removed as "RCLONE_RC_ADDR". This has
  // to precede the env call below, or an inherited RCLONE_RC_HTPASSWD would take the new value
  // away with it.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("RCLONE_RC_"))
      cmd.env_remove(std::string(entry.substr(0, entry.find('='))));
  }
  // Set explicitly so that values inherited from the application do not apply. GOMEMLIMIT is a
  // soft limit: near it Go collects more often instead of failing.
  cmd.env("RCLONE_RC_HTPASSWD", htpasswd.string())
      .env("GOGC", "100")
      .env("GOMEMLIMIT", "150MiB")
      .env("GODEBUG", "madvdontneed=1")
      .env("GOMAXPROCS", "1");
  cmd.set_stdin(process::Stdio::null())
      .set_stdout(process::Stdio::null())
      .set_stderr(process::Stdio::piped())
      .idle_priority(true)
      .kill_on_parent_death(true)
      .kill_on_drop(false);

  // Job ids restart at 1 in every worker: a new generation tells them apart.
  link_->advance_generation();
  // Opened before the spawn because the readiness probes need the credentials; a failed spawn
  // closes it again.
  link_->open(credentials);
  auto spawned = spawn_thread_->spawn(options_.spawner, cmd);
  if (!spawned) {
    link_->close();
    return err(SidecarError::start_failed(
        fmt::format("Failed to spawn rclone process: {}", spawned.error())));
  }
  auto worker = std::make_unique<Worker>();
  worker->process = std::move(spawned->process);
  const std::uint32_t pid = worker->process->pid();
  QV_INFO(kTarget, "rclone rcd started on port {} (pid: {})", link_->port(), pid_text(pid));
  worker->output = std::make_unique<OutputForwarder>(std::move(spawned->stderr_pipe));
  {
    std::lock_guard lock(child_mutex_);
    // In the slot before it is ready, so that the readiness wait can poll it and stop_locked can
    // end it. `watched` is still false, which keeps the exit watch away.
    worker_ = std::move(worker);
  }

  RcClient client(link_, options_.rc);
  auto ready = await_readiness(client);
  if (!ready) {
    // Depends on the wording of the errors in await_readiness; change both together. Our worker is
    // gone at this point, so a port that is still busy belongs to someone else.
    if (ready.error().detail().starts_with("rclone exited unexpectedly") && options_.port_is_free &&
        !options_.port_is_free(link_->port())) {
      port_was_taken = true;
    }
    return ready;
  }
  manager::apply_bandwidth_limit(settings_, client);
  {
    // From here on its death is noticed as it happens, not at the next use.
    std::lock_guard lock(child_mutex_);
    // An is_running call on another thread may have found the worker dead and emptied the slot
    // since the last probe.
    if (worker_) {
      worker_->watched = true;
      worker_->ready_at = std::chrono::steady_clock::now();
      exit_watch_->watch(worker_->process->exit_fd());
    }
  }
  return ok();
}

Result<void, SidecarError> SidecarManager::await_readiness(const RcClient& client) {
  // Takes the worker out of the slot when it has exited.
  auto exited = [this]() -> std::optional<std::string> {
    std::unique_ptr<Worker> ended;
    std::unique_lock lock(child_mutex_);
    // Someone else reaped the worker, and its exit status went with it.
    if (!worker_) return std::string("unknown");
    auto status = worker_->process->try_wait();
    if (!status || !status->has_value()) return std::nullopt;
    link_->close();
    exit_watch_->clear();
    ended = std::move(worker_);
    // Unlocked before the output wait, so that is_running and pid do not block for its length.
    lock.unlock();
    ended->output->wait_finished(options_.output_drain_wait);  // its last words reach the log
    return (*status)->to_string();
  };

  // A probe that hangs must not stretch the wait past its deadline.
  const auto deadline =
      std::chrono::steady_clock::now() + options_.ready_attempts * options_.ready_poll_interval;
  // The defaults give 120 attempts of 500 ms, 60 s in all. If each probe took 2 s, an attempt
  // would cost 2.5 s and the deadline would end the loop after 24.
  for (int attempt = 1;
       attempt <= options_.ready_attempts && std::chrono::steady_clock::now() < deadline;
       ++attempt) {
    std::this_thread::sleep_for(options_.ready_poll_interval);
    if (client.noop()) {
      // A worker with the wrong config password answers rc/noop and dies at
      // the first look at its configuration: look once before calling it ready.
      if (auto remotes = client.list_remotes(); !remotes) {
        // Gives a dying worker one interval to exit, so that the error carries its exit status and
        // start_once can recognise the death.
        std::this_thread::sleep_for(options_.ready_poll_interval);
        if (auto status = exited()) {
          return err(SidecarError::start_failed(
              fmt::format("rclone exited unexpectedly during startup (status: {})", *status)));
        }
        (void)stop_locked();
        return err(SidecarError::start_failed(
            fmt::format("rclone could not read its configuration: {}", remotes.error())));
      }
      // Counts the sleeps only, not the time spent in probes: the third attempt reports 1500 ms.
      QV_INFO(kTarget, "rclone RC endpoint ready after ~{}ms",
              attempt * options_.ready_poll_interval.count());
      return ok();
    }
    if (auto status = exited()) {
      return err(SidecarError::start_failed(
          fmt::format("rclone exited unexpectedly during startup (status: {})", *status)));
    }
  }
  QV_WARN(kTarget, "rclone RC endpoint did not become ready within {}ms; stopping process",
          options_.ready_attempts * options_.ready_poll_interval.count());
  (void)stop_locked();
  return err(SidecarError::start_failed("rclone RC endpoint did not become ready in time"));
}

Result<void, SidecarError> SidecarManager::stop_locked() {
  auto stopped = stop_worker_locked();
  // NotRunning also ends in removal: a worker that died on its own leaves its login file behind
  // until the next stop or start.
  if (stopped || !is_running()) drop_login_file();
  return stopped;
}

void SidecarManager::drop_login_file() {
  if (!login_file_) return;
  // rclone looks at the file on every request: only a worker that is gone
  // can lose it.
  if (::unlink(login_file_->c_str()) != 0 && errno != ENOENT) {
    QV_WARN(kTarget, "Could not remove {}: {}", login_file_->string(),
            process::os_error_text(errno));
  }
  login_file_.reset();
}

// Taking the worker out first makes new calls fail and keeps the exit watch from treating this
// death as unexpected. The waits add up to 3 + 5 + 2 s by default, plus up to 1 s for the output.
Result<void, SidecarError> SidecarManager::stop_worker_locked() {
  std::unique_ptr<Worker> worker = take_worker();
  if (!worker) return err(SidecarError::not_running());
  WorkerProcess& proc = *worker->process;
  QV_INFO(kTarget, "Stopping rclone process (pid: {})", pid_text(proc.pid()));
  auto drained = [&] { worker->output->wait_finished(options_.output_drain_wait); };

  // First ask: rclone closes its files on SIGTERM, so a download in flight
  // is not cut off in the middle of a write.
  if (proc.kill(SIGTERM)) {
    // Three outcomes: an error ends the stop, a status means the worker exited, and an empty
    // optional means the time ran out and SIGKILL follows. A SIGTERM that could not be sent goes
    // straight there too.
    auto status = proc.wait(options_.graceful_stop_wait);
    if (!status) {
      QV_ERROR(kTarget, "Error waiting for rclone process: {}", status.error());
      return err(
          SidecarError::stop_failed(fmt::format("Error waiting for process: {}", status.error())));
    }
    if (status->has_value()) {
      QV_INFO(kTarget, "rclone process exited with status: {}", (*status)->to_string());
      drained();
      return ok();
    }
  }

  // Not final when it fails, as the process may just have ended; the wait below settles it.
  if (auto killed = proc.kill(SIGKILL); !killed) {
    QV_WARN(kTarget, "kill() returned error (process may have already exited): {}", killed.error());
  }
  auto status = proc.wait(options_.stop_wait);
  if (!status) {
    QV_ERROR(kTarget, "Error waiting for rclone process: {}", status.error());
    return err(
        SidecarError::stop_failed(fmt::format("Error waiting for process: {}", status.error())));
  }
  if (status->has_value()) {
    QV_INFO(kTarget, "rclone process exited with status: {}", (*status)->to_string());
    drained();
    return ok();
  }
  QV_WARN(kTarget, "Timed out waiting for rclone to exit; forcing termination");
  // This time a failed kill is final, because the wait before it has shown no exit.
  if (auto killed = proc.kill(SIGKILL); !killed) {
    return err(SidecarError::stop_failed(
        fmt::format("Timed out waiting for process and failed to force kill: {}", killed.error())));
  }
  auto forced = proc.wait(options_.force_stop_wait);
  if (!forced) {
    return err(SidecarError::stop_failed(
        fmt::format("Error waiting for process after force kill: {}", forced.error())));
  }
  if (!forced->has_value()) {
    return err(SidecarError::stop_failed("Timed out waiting for rclone to stop after force kill"));
  }
  QV_INFO(kTarget, "rclone process forcefully exited with status: {}", (*forced)->to_string());
  drained();
  return ok();
}

}  // namespace quorvane::sidecar
