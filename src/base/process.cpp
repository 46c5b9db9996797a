/*
 * Starts child programs with fork and exec, signals and reaps them, and can feed and capture their
 * streams until they end. Child::spawn turns a Command into a ChildPlan before the fork; the child
 * then only applies that plan and execs, reporting a failure as an errno over a pipe that the
 * parent reads before it hands out a Child. A Child caches the exit status once waitpid has
 * delivered it, and that cache stops later signals and waits from touching a pid the kernel may
 * have reused. run() builds on both: it spawns, serves the pipes from one poll loop, then reaps,
 * killing the child first if the deadline has passed.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace quorvane::process {
namespace {

using Clock = std::chrono::steady_clock;

// How long a destructor waits for a SIGKILLed child before leaving its
// reaping to a detached thread (a child stuck in uninterruptible sleep).
constexpr std::chrono::milliseconds kDropReapGrace{2000};
// Poll step of timed waits on kernels without pidfds.
constexpr std::chrono::milliseconds kWaitPollStep{5};
// What a timed-out run() still reads from its pipes after the kill, so a
// grandchild that keeps writing cannot hold it.
constexpr std::size_t kDrainAfterKillLimit = 1 << 20;
constexpr std::size_t kIoChunk = 64 * 1024;
constexpr const char* kFallbackPath = "/usr/local/bin:/usr/bin:/bin";
// ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0))
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioIdle = 3 << 13;

// Rounds up so that 0.2 ms left becomes 1 and not 0, which would make poll loops spin until the
// deadline. The lower clamp keeps a passed deadline from becoming negative, which poll takes as
// "wait forever"; the upper one keeps the value within int (about 12 days).
int ceil_ms(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
}

// Moves fd to 3 or above (close-on-exec) so the child's dup2 onto 0..2 can
// never clobber a source it still needs.
int lift_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Callers build their error from errno after a failed lift, so close must not overwrite it.
  int saved = errno;
  close(fd);
  errno = saved;
  return lifted;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Everything the child needs, built before the fork: between fork and exec
// the child only reads this and makes system calls.
struct ChildPlan {
  // Points into the argv_storage that spawn holds, which has to stay alive and unchanged until the
  // fork.
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  // Points into env_storage, as candidate_ptrs does into candidates: a copied plan would still
  // refer to the strings of the first one.
  std::vector<char*> envp;
  std::vector<std::string> candidates;
  std::vector<const char*> candidate_ptrs;
  std::string dir;
  bool has_dir = false;
  int stdio_src[3] = {-1, -1, -1};  // -1: keep what the parent has
  // Write end of the report pipe; child_fail sends the errno through it.
  int err_fd = -1;
  pid_t parent_pid = 0;
  bool pdeathsig = false;
  bool idle = false;
  // Highest descriptor the one-by-one close loop tries when close_range fails.
  unsigned max_fd = 1024;
};

// Sends the raw bytes of the int, which spawn reads back into an int of the same size. It leaves
// through _exit because exit would run the parent's atexit handlers and flush its copied stdio
// buffers a second time.
[[noreturn]] void child_fail(int fd, int errnum) {
  const char* p = reinterpret_cast<const char*>(&errnum);
  std::size_t left = sizeof errnum;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  _exit(127);
}

// Needs keep to be 3 or more, which lift_fd ensures. With keep = 5 it closes 3..4 and then 6
// upwards; with keep = 3 the first range is 3..2 and is skipped.
void close_fds_except(int keep, unsigned max_fd) {
  auto range = [max_fd](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (close_range(lo, hi, 0) == 0) return;
    // Reached when close_range fails, for example on a kernel without it. Capping at max_fd keeps
    // the loop from walking up to ~0U.
    for (unsigned fd = lo; fd <= std::min(hi, max_fd); ++fd) close(static_cast<int>(fd));
  };
  range(3, static_cast<unsigned>(keep) - 1);
  range(static_cast<unsigned>(keep) + 1, ~0U);
}

// Runs in the forked child. Async-signal-safe calls only: no allocation, no
// locks, no writes to memory the parent could be relying on.
[[noreturn]] void child_main(const ChildPlan& p) {
  // Exec resets caught signals by itself but lets ignored ones stay ignored, so each is set to
  // default here. Failures are not checked: the C library refuses the few signal numbers it
  // reserves.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  // Results are ignored on purpose: a refused priority change must not stop the program from
  // starting.
  if (p.idle) {
    (void)!nice(19);
    struct sched_param param {};
    param.sched_priority = 0;
    sched_setscheduler(0, SCHED_IDLE, &param);
    syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioIdle);
  }
  if (p.pdeathsig) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(p.err_fd, errno);
    // The parent may have died before the prctl took effect.
    if (getppid() != p.parent_pid) {
      kill(getpid(), SIGKILL);
      _exit(127);
    }
  }
  for (int i = 0; i < 3; ++i) {
    // The copy made by dup2 does not carry close-on-exec, so the stream survives the exec. That
    // holds only because sources are 3 or above: dup2 of a descriptor onto itself would leave the
    // flag set.
    if (p.stdio_src[i] >= 0 && dup2(p.stdio_src[i], i) < 0) child_fail(p.err_fd, errno);
  }
  // Comes before the exec, so a relative program path or a relative PATH entry is resolved against
  // the new folder.
  if (p.has_dir && chdir(p.dir.c_str()) != 0) child_fail(p.err_fd, errno);
  // Has to follow the dup2 calls, whose sources are closed here. The report pipe stays open for
  // later failures and closes itself when an exec succeeds.
  close_fds_except(p.err_fd, p.max_fd);
  // The mask survives exec, so the full block set around the fork has to be lifted here. By now
  // the dispositions are defaults, so a pending signal cannot run a handler of the parent.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // execvp's rules: keep trying after "not here" errors, remember EACCES.
  int result = ENOENT;
  bool denied = false;
  // execve returns only on failure. If /a/tool gives EACCES and /b/tool then gives ENOENT, the
  // report is EACCES, since the program was found but could not be run. An error outside the list,
  // such as ENOEXEC, ends the search at once.
  for (const char* candidate : p.candidate_ptrs) {
    execve(candidate, p.argv.data(), p.envp.data());
    int e = errno;
    if (e == EACCES) {
      denied = true;
    } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
      child_fail(p.err_fd, e);
    }
    result = e;
  }
  // With no candidates at all the loop is skipped and the initial ENOENT is reported.
  child_fail(p.err_fd, denied ? EACCES : result);
}

// Scans backwards so that the last change to PATH wins, as it does in the child's environment. A
// removed PATH leads to the fallback, not to the parent's; env_clear() alone still leaves the
// search on the parent's PATH.
std::string search_path(const Command& cmd) {
  for (auto it = cmd.env_changes().rbegin(); it != cmd.env_changes().rend(); ++it) {
    if (it->first == "PATH") return it->second.value_or(kFallbackPath);
  }
  const char* parent = getenv("PATH");
  return parent ? parent : kFallbackPath;
}

// Does everything that allocates or can be rejected, so bad input is reported without a fork. The
// plan must be fresh, because its lists are appended to.
Result<void, Error> build_plan(const Command& cmd, ChildPlan& plan,
                               std::vector<std::string>& argv_storage) {
  argv_storage = cmd.argv();
  if (argv_storage.empty() || argv_storage[0].empty()) return err(Error::from_errno(ENOENT));
  // Exec takes C strings, so an embedded NUL would silently cut the argument short.
  for (const auto& a : argv_storage) {
    if (has_nul(a)) return err(Error::invalid_input("argument contains a NUL byte"));
  }
  // Pointers are collected only once the strings are final; a growing vector could move them.
  for (auto& a : argv_storage) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);

  if (!cmd.env_cleared()) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) plan.env_storage.emplace_back(*e);
  }
  for (const auto& [key, value] : cmd.env_changes()) {
    if (key.empty() || key.find('=') != std::string::npos || has_nul(key) ||
        (value && has_nul(*value))) {
      return err(Error::invalid_input("invalid environment variable: " + key));
    }
    // The "=" in the prefix keeps a change of "LANG" from also removing "LANGUAGE=...".
    std::string prefix = key + "=";
    // Old entries go first, so each changed key ends up at most once, even if the parent's
    // environment held duplicates. A change without a value stops at the removal.
    std::erase_if(plan.env_storage, [&](const std::string& e) { return e.starts_with(prefix); });
    if (value) plan.env_storage.push_back(prefix + *value);
  }
  for (auto& e : plan.env_storage) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  const std::string& program = argv_storage[0];
  // A name with a slash is used as it is and PATH is not consulted.
  if (program.find('/') != std::string::npos) {
    plan.candidates.push_back(program);
  } else {
    std::string path = search_path(cmd);
    std::size_t start = 0;
    // For "/a::/b" and the program "ls" this yields "/a/ls" and "/b/ls": the empty middle entry
    // has end == start and is skipped. The last entry sets start to size + 1, which ends the loop.
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) plan.candidates.push_back(path.substr(start, end - start) + "/" + program);
      start = end + 1;
    }
  }
  // Taken after the list is complete, for the same reason as the argument pointers.
  for (const auto& c : plan.candidates) plan.candidate_ptrs.push_back(c.c_str());

  if (cmd.dir()) {
    plan.dir = cmd.dir()->string();
    if (has_nul(plan.dir)) return err(Error::invalid_input("working folder contains a NUL byte"));
    plan.has_dir = true;
  }
  plan.pdeathsig = cmd.parent_death_kill();
  plan.idle = cmd.idle();
  // Must be read before the fork: the child compares it with getppid() to notice a parent that is
  // already gone.
  plan.parent_pid = getpid();
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // Bounds the fallback close loop to about a million calls; an unlimited or unreadable limit
    // keeps the default of 1024.
    plan.max_fd = static_cast<unsigned>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  }
  return ok();
}

// A write that reports EPIPE instead of raising SIGPIPE, whatever the
// disposition: SIGPIPE is blocked around it and a resulting one is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = write(fd, data, len);
  int saved = errno;
  // A SIGPIPE raised by write goes to the calling thread, so it is pending here and can be taken
  // before unblocking. If the caller had already blocked SIGPIPE, nothing is consumed, as a
  // pending one might be the caller's.
  if (n < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    // The zero time-out makes this return at once when no signal is pending, as when SIGPIPE is
    // ignored.
    struct timespec zero {};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Affects only the parent's end: the two ends of a pipe have separate status flags, so the child
// still sees a blocking stream.
void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// One read into `out`. False at end of stream or on an error other than
// "try again"; `error` is set for real errors.
bool read_some(int fd, std::string& out, int& error) {
  char buf[kIoChunk];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Nothing was read, but the stream is still open, so the caller keeps the descriptor and polls
  // again.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n < 0) error = errno;
  return false;
}

// Relies on the descriptor being non-blocking: a read with nothing left fails with EAGAIN and ends
// the loop instead of waiting for a writer that is still alive. The descriptor is closed
// afterwards, even if the budget ran out first.
void drain_nonblocking(OwnedFd& fd, std::string& out) {
  if (!fd) return;
  std::size_t budget = kDrainAfterKillLimit;
  char buf[kIoChunk];
  while (budget > 0) {
    ssize_t n = read(fd.get(), buf, std::min(sizeof buf, budget));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    budget -= static_cast<std::size_t>(n);
  }
  fd.reset();
}

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  // This is the GNU form of strerror_r: the text is the returned pointer, which need not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error Error::from_errno(int errnum) { return Error{errnum, os_error_text(errnum)}; }
Error Error::invalid_input(std::string text) { return Error{0, std::move(text)}; }

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // The source gives up its descriptor before the old one here is closed, so neither is closed
  // twice.
  if (this != &other) reset(other.release());
  return *this;
}

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (!signal) return "unknown status";
  std::string text = "signal: " + std::to_string(*signal);
  // Gives null for a number without a known name; the text then holds the number alone.
  if (const char* abbrev = sigabbrev_np(*signal)) text += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

// For a status that is neither an exit nor a death by signal both fields stay empty, which
// to_string() shows as "unknown status".
ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

Command::Command(std::string program) { argv_.push_back(std::move(program)); }
Command::Command(std::vector<std::string> argv) : argv_(std::move(argv)) {}
Command& Command::arg(std::string value) {
  argv_.push_back(std::move(value));
  return *this;
}
Command& Command::args(const std::vector<std::string>& values) {
  argv_.insert(argv_.end(), values.begin(), values.end());
  return *this;
}
// Changes are only queued, in call order; build_plan checks and applies them at spawn time.
Command& Command::env(std::string key, std::string value) {
  env_.emplace_back(std::move(key), std::move(value));
  return *this;
}
Command& Command::env_remove(std::string key) {
  env_.emplace_back(std::move(key), std::nullopt);
  return *this;
}
Command& Command::env_clear() {
  env_clear_ = true;
  // Changes queued before the clear are dropped too; those made after it apply to the empty
  // environment.
  env_.clear();
  return *this;
}
Command& Command::current_dir(std::filesystem::path dir) {
  dir_ = std::move(dir);
  return *this;
}
Command& Command::set_stdin(Stdio s) {
  stdin_ = s;
  return *this;
}
Command& Command::set_stdout(Stdio s) {
  stdout_ = s;
  return *this;
}
Command& Command::set_stderr(Stdio s) {
  stderr_ = s;
  return *this;
}
Command& Command::kill_on_parent_death(bool on) {
  pdeathsig_ = on;
  return *this;
}
Command& Command::idle_priority(bool on) {
  idle_ = on;
  return *this;
}
Command& Command::kill_on_drop(bool on) {
  kill_on_drop_ = on;
  return *this;
}

// Blocks until the child has either passed its exec or failed, so a missing program is an error
// here and not an exit code later. Early returns leak no descriptors, since OwnedFd closes them.
Result<Child, Error> Child::spawn(const Command& command) {
  ChildPlan plan;
  std::vector<std::string> argv_storage;
  if (auto built = build_plan(command, plan, argv_storage); !built) return err(built.error());

  OwnedFd null_fd, child_end[3], parent_end[3];
  const std::optional<Stdio>* modes[3] = {&command.stdin_mode(), &command.stdout_mode(),
                                          &command.stderr_mode()};
  for (int i = 0; i < 3; ++i) {
    Stdio mode = modes[i]->value_or(Stdio::null());
    switch (mode.kind()) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        // Opened at most once and for both reading and writing, so all three streams can share it.
        if (!null_fd) {
          null_fd.reset(lift_fd(open("/dev/null", O_RDWR | O_CLOEXEC)));
          if (!null_fd) return err(Error::from_errno(errno));
        }
        plan.stdio_src[i] = null_fd.get();
        break;
      case Stdio::Kind::Piped: {
        int fds[2];
        // Close-on-exec from the start, so a program launched by another thread at the same moment
        // does not keep a pipe end open.
        if (pipe2(fds, O_CLOEXEC) != 0) return err(Error::from_errno(errno));
        // fds[0] reads, fds[1] writes; the child reads its stdin.
        parent_end[i].reset(i == 0 ? fds[1] : fds[0]);
        child_end[i].reset(lift_fd(i == 0 ? fds[0] : fds[1]));
        if (!child_end[i]) return err(Error::from_errno(errno));
        plan.stdio_src[i] = child_end[i].get();
        break;
      }
      case Stdio::Kind::Fd:
        // Duplicates to 3 or above instead of using lift_fd, which would close a low descriptor
        // that belongs to the caller.
        child_end[i].reset(fcntl(mode.fd(), F_DUPFD_CLOEXEC, 3));
        if (!child_end[i]) return err(Error::from_errno(errno));
        plan.stdio_src[i] = child_end[i].get();
        break;
    }
  }

  // Exec failures travel back over a close-on-exec pipe: end of file means
  // the exec succeeded.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return err(Error::from_errno(errno));
  OwnedFd report_read(report[0]);
  OwnedFd report_write(lift_fd(report[1]));
  if (!report_write) return err(Error::from_errno(errno));
  plan.err_fd = report_write.get();

  // No signal handler of the parent may run in the child before the child
  // has reset the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) child_main(plan);
  // Saved before the mask is restored, as later calls may change errno.
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return err(Error::from_errno(fork_errno));

  // While the parent holds this write end, the read below can never see end of file after a
  // successful exec.
  report_write.reset();
  // If the parent kept these, its reads of the child's output would not end when the child exits,
  // and writes to a child that is gone would not report EPIPE.
  for (auto& fd : child_end) fd.reset();
  null_fd.reset();

  int child_errno = 0;
  std::size_t got = 0;
  while (got < sizeof child_errno) {
    ssize_t n = read(report_read.get(), reinterpret_cast<char*>(&child_errno) + got,
                     sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Any byte means the exec did not happen, so the child is about to exit and is reaped here, as
  // no Child will own it. A partial report becomes EIO.
  if (got > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err(Error::from_errno(got == sizeof child_errno ? child_errno : EIO));
  }

  Child child;
  child.pid_ = pid;
  // A failed call returns -1, which leaves pidfd_ empty; kill() then goes by pid and wait() sleeps
  // in short steps.
  child.pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  child.stdin_ = std::move(parent_end[0]);
  child.stdout_ = std::move(parent_end[1]);
  child.stderr_ = std::move(parent_end[2]);
  child.kill_on_drop_ = command.drop_kills();
  return child;
}

// Setting the source's pid to -1 leaves it owning no child, so its destructor neither kills nor
// reaps.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::move(other.status_)),
      kill_on_drop_(other.kill_on_drop_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Lets go of the child held so far, by its own kill_on_drop setting, before the fields are
    // overwritten.
    drop();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::move(other.status_);
    kill_on_drop_ = other.kill_on_drop_;
  }
  return *this;
}

Child::~Child() { drop(); }

// The pipes are closed first, so a child that is left running sees the end of its stdin. The final
// resets leave the object empty, as move assignment needs.
void Child::drop() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_) {
    if (kill_on_drop_) {
      (void)kill(SIGKILL);
      (void)wait(kDropReapGrace);
    } else {
      (void)try_wait();
    }
    // Still unreaped: either it outlasted the grace period or it was left running. The thread
    // takes the pid by value because this object may be gone before the child ends.
    if (!status_) {
      // Thread creation can throw, and an exception leaving this noexcept function would end the
      // program.
      try {
        std::thread([pid = pid_] {
          int status = 0;
          while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (...) {
        // No thread to be had: the zombie stays until the program exits.
      }
    }
  }
  pidfd_.reset();
  pid_ = -1;
  status_.reset();
}

Result<void, Error> Child::kill(int signal) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (pid_ <= 0 || status_) return ok();
  if (pidfd_) {
    if (syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0) return ok();
    // Only a kernel without the call falls through to kill by pid; other errors are final.
    if (errno != ENOSYS) return err(Error::from_errno(errno));
  }
  if (::kill(pid_, signal) != 0) return err(Error::from_errno(errno));
  return ok();
}

Result<std::optional<ExitStatus>, Error> Child::try_wait() {
  // A second waitpid on a reaped child would fail, so the cached status answers. A moved-from
  // Child gives an empty result.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return err(Error::from_errno(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = ExitStatus::from_wait_status(status);
  return status_;
}

Result<std::optional<ExitStatus>, Error> Child::wait(
    std::optional<std::chrono::milliseconds> timeout) {
  if (status_ || pid_ <= 0) return status_;
  if (!timeout) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return err(Error::from_errno(errno));
    status_ = ExitStatus::from_wait_status(status);
    return status_;
  }
  // A fixed end point, so interrupted or early wake-ups do not lengthen the wait.
  const auto deadline = Clock::now() + *timeout;
  for (;;) {
    // Checked before the time left, so even a time-out of zero reports a child that has already
    // ended.
    auto polled = try_wait();
    if (!polled || polled->has_value()) return polled;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::optional<ExitStatus>{};
    if (pidfd_) {
      struct pollfd p {
        pidfd_.get(), POLLIN, 0
      };
      // The pidfd turns readable when the child exits. The result is not needed, since the next
      // try_wait() decides, whatever woke the poll.
      poll(&p, 1, ceil_ms(left));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(left, kWaitPollStep));
    }
  }
}

Result<Output, Error> run(const Command& command, const RunOptions& options) {
  // Works on a copy, as the stream settings filled in below must not show in the caller's command.
  Command cmd = command;
  if (options.stdin_data) cmd.set_stdin(Stdio::piped());
  if (!cmd.stdout_mode()) cmd.set_stdout(Stdio::piped());
  if (!cmd.stderr_mode()) cmd.set_stderr(Stdio::piped());
  auto spawned = Child::spawn(cmd);
  if (!spawned) return err(std::move(spawned).error());
  Child child = std::move(spawned).value();

  std::optional<Clock::time_point> deadline;
  // Counted from here, so the time spent in spawn is not part of it.
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  const std::string empty;
  const std::string& input = options.stdin_data ? *options.stdin_data : empty;
  std::size_t written = 0;

  OwnedFd in = child.take_stdin(), out = child.take_stdout(), errs = child.take_stderr();
  // With nothing to write, closing at once gives the child end of file instead of a stdin that
  // stays open.
  if (in && input.empty()) in.reset();
  for (OwnedFd* fd : {&in, &out, &errs}) {
    // poll only promises some room in the pipe. A blocking write of a whole chunk could hang while
    // the child itself waits for its output to be read.
    if (*fd) set_nonblocking(fd->get());
  }

  Output result;
  // Ends and reaps the child even if the command turned kill_on_drop off, so a failed run() leaves
  // nothing running.
  auto fail = [&](int errnum) -> Result<Output, Error> {
    (void)child.kill(SIGKILL);
    (void)child.wait();
    return err(Error::from_errno(errnum));
  };

  // Ends when all three are closed; a command with no piped streams skips it.
  while (in || out || errs) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        result.timed_out = true;
        break;
      }
      timeout_ms = ceil_ms(left);
    }
    struct pollfd fds[3];
    // Closed streams are left out of fds, so a slot number does not identify a stream; owners maps
    // it back.
    OwnedFd* owners[3];
    nfds_t count = 0;
    if (in) owners[count] = &in, fds[count++] = {in.get(), POLLOUT, 0};
    if (out) owners[count] = &out, fds[count++] = {out.get(), POLLIN, 0};
    if (errs) owners[count] = &errs, fds[count++] = {errs.get(), POLLIN, 0};
    if (poll(fds, count, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A hang-up or error also sets revents; the read or write below then meets it and closes the
      // stream.
      if (fds[i].revents == 0) continue;
      OwnedFd& fd = *owners[i];
      int error = 0;
      if (&fd == &in) {
        // For 100,000 bytes of input it offers 65,536 first; if all are taken, 34,464 remain. A
        // short write just advances written by less.
        const std::size_t len = std::min(kIoChunk, input.size() - written);
        ssize_t n = write_no_sigpipe(fd.get(), input.data() + written, len);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EPIPE) return fail(errno);
        // EPIPE means the child stopped reading, so the rest of the input is dropped without an
        // error. Closing after the last byte gives the child its end of file.
        if ((n < 0 && errno == EPIPE) || written == input.size()) fd.reset();
      } else if (!read_some(fd.get(), &fd == &out ? result.stdout_text : result.stderr_text,
                            error)) {
        if (error != 0) return fail(error);
        fd.reset();
      }
    }
  }

  std::optional<ExitStatus> status;
  // Closed streams do not prove an exit, so the child gets what is left of the same deadline, or
  // zero if it has just passed.
  if (!result.timed_out && deadline) {
    auto waited = child.wait(std::chrono::ceil<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), *deadline - Clock::now())));
    if (!waited) return err(std::move(waited).error());
    status = *waited;
    result.timed_out = !status.has_value();
  } else if (!result.timed_out) {
    auto waited = child.wait();
    if (!waited) return err(std::move(waited).error());
    status = *waited;
  }
  if (result.timed_out) {
    (void)child.kill(SIGKILL);
    // The status is the real one: a child that had already exited, with a grandchild holding its
    // pipes, reports its own exit code although timed_out is set.
    auto waited = child.wait();
    if (!waited) return err(std::move(waited).error());
    status = *waited;
    // Runs after the reaping, so output the child left in the pipe is still collected.
    drain_nonblocking(out, result.stdout_text);
    drain_nonblocking(errs, result.stderr_text);
  }
  result.status = status.value_or(ExitStatus{});
  return result;
}

}  // namespace quorvane::process
