#pragma once
// Child processes, started from an argument vector (never through a shell).
//
// Two shapes:
//   run(command, options)   starts, feeds stdin, collects stdout/stderr and
//                           waits, with an optional time-out after which the
//                           child is killed with SIGKILL;
//   Child::spawn(command)   a long-running child the caller streams from,
//                           signals and waits for.
//
// What every child gets, whatever the parent's state: all signal dispositions
// back to their defaults (the program ignores SIGPIPE; its children must not
// inherit that), an empty signal mask, no file descriptors beyond 0, 1 and 2,
// and the null device on each standard stream that is not otherwise set.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvane::process {

// "<strerror description> (os error N)", the one rendering of an OS error.
[[nodiscard]] std::string os_error_text(int errnum);

struct Error {
  // The errno behind the failure, 0 when it did not come from the OS
  // (e.g. an argument with an embedded NUL byte).
  int os_error = 0;
  // For OS errors exactly os_error_text(os_error), so callers can wrap it in
  // their own templates ("Failed to spawn ...: {}").
  std::string message;

  [[nodiscard]] static Error from_errno(int errnum);
  [[nodiscard]] static Error invalid_input(std::string text);
};

// An owned file descriptor, closed on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where one standard stream of the child goes.
class Stdio {
 public:
  enum class Kind { Null, Inherit, Piped, Fd };

  [[nodiscard]] static Stdio null() { return Stdio(Kind::Null, -1); }
  [[nodiscard]] static Stdio inherit() { return Stdio(Kind::Inherit, -1); }
  [[nodiscard]] static Stdio piped() { return Stdio(Kind::Piped, -1); }
  // The caller keeps ownership of fd; the child gets a duplicate.
  [[nodiscard]] static Stdio from_fd(int fd) { return Stdio(Kind::Fd, fd); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool core_dumped = false;

  [[nodiscard]] bool success() const { return code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)"
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] static ExitStatus from_wait_status(int status);
  bool operator==(const ExitStatus&) const = default;
};

class Command {
 public:
  // The program is searched on PATH like execvp when it has no '/': the PATH
  // this command sets for the child when it sets one, otherwise the parent's.
  // Empty PATH entries are skipped rather than meaning the working folder.
  explicit Command(std::string program);
  // argv[0] is the program; argv must not be empty.
  explicit Command(std::vector<std::string> argv);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);

  // Additions and overrides on top of the parent's environment (or on an
  // empty one after env_clear()); the last change of a key wins.
  Command& env(std::string key, std::string value);
  Command& env_remove(std::string key);
  Command& env_clear();

  Command& current_dir(std::filesystem::path dir);

  // Unset streams go to the null device; run() pipes and captures stdout and
  // stderr unless they were set.
  Command& set_stdin(Stdio s);
  Command& set_stdout(Stdio s);
  Command& set_stderr(Stdio s);

  // PR_SET_PDEATHSIG(SIGKILL) in the child. The kernel sends the signal when
  // the *thread* that spawned the child exits, not only when the process
  // does: spawn such children from a thread that lives as long as the child
  // should (the main thread or a long-lived runtime worker), never from a
  // short-lived helper thread, or the child is killed when that thread ends.
  // A parent that died between fork and the prctl is caught by comparing
  // getppid() with the parent's pid, and the child kills itself.
  Command& kill_on_parent_death(bool on = true);

  // Niceness +19, SCHED_IDLE and the idle I/O class for the child, each best
  // effort: for background workers that must never compete with the desktop.
  Command& idle_priority(bool on = true);

  // Whether destroying a Child that was not reaped sends it SIGKILL (the
  // default). Either way the exit is reaped, so no zombie is left.
  Command& kill_on_drop(bool on);

  [[nodiscard]] const std::vector<std::string>& argv() const { return argv_; }
  [[nodiscard]] const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes()
      const {
    return env_;
  }
  [[nodiscard]] bool env_cleared() const { return env_clear_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& dir() const { return dir_; }
  [[nodiscard]] const std::optional<Stdio>& stdin_mode() const { return stdin_; }
  [[nodiscard]] const std::optional<Stdio>& stdout_mode() const { return stdout_; }
  [[nodiscard]] const std::optional<Stdio>& stderr_mode() const { return stderr_; }
  [[nodiscard]] bool parent_death_kill() const { return pdeathsig_; }
  [[nodiscard]] bool idle() const { return idle_; }
  [[nodiscard]] bool drop_kills() const { return kill_on_drop_; }

 private:
  std::vector<std::string> argv_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  bool env_clear_ = false;
  std::optional<std::filesystem::path> dir_;
  std::optional<Stdio> stdin_, stdout_, stderr_;
  bool pdeathsig_ = false;
  bool idle_ = false;
  bool kill_on_drop_ = true;
};

// A started child. Not thread-safe: one owner at a time (guard it with a
// mutex when several threads reach it, and take it out before long waits).
// The child belongs to this object until it is reaped; the destructor of an
// unreaped child sends SIGKILL when the command asked for kill_on_drop (the
// default), waits briefly, and otherwise leaves the reaping to a detached
// thread, so no zombie outlives the handle.
class Child {
 public:
  [[nodiscard]] static Result<Child, Error> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // -1 when the kernel has no pidfd_open.
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }

  // The parent's ends of piped streams (-1 when not piped or taken).
  // Streaming callers take them; whoever holds an output pipe must keep
  // reading it, or the child blocks once the pipe buffer is full.
  [[nodiscard]] int stdin_fd() const { return stdin_.get(); }
  [[nodiscard]] int stdout_fd() const { return stdout_.get(); }
  [[nodiscard]] int stderr_fd() const { return stderr_.get(); }
  [[nodiscard]] OwnedFd take_stdin() { return std::move(stdin_); }
  [[nodiscard]] OwnedFd take_stdout() { return std::move(stdout_); }
  [[nodiscard]] OwnedFd take_stderr() { return std::move(stderr_); }

  // Sends a signal; a child already reaped is left alone (success).
  Result<void, Error> kill(int signal);
  // The exit status once the child has ended (reaping it), nothing while it runs.
  Result<std::optional<ExitStatus>, Error> try_wait();
  // Waits for the exit; with a time-out, nothing when it passed first.
  Result<std::optional<ExitStatus>, Error> wait(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The status collected by try_wait()/wait(), if any.
  [[nodiscard]] const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  Child() = default;
  void drop() noexcept;

  pid_t pid_ = -1;
  OwnedFd pidfd_;
  OwnedFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
  bool kill_on_drop_ = true;
};

struct RunOptions {
  // Written to the child's stdin, which is then closed. A child that exits
  // or closes stdin without reading it all is not an error.
  std::optional<std::string> stdin_data;
  // After this the child is killed with SIGKILL and the output reports
  // timed_out. Without it run() waits for the exit and for the end of both
  // captured streams (a grandchild holding them open keeps run() waiting).
  std::optional<std::chrono::milliseconds> timeout;
};

struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  // The time-out passed before the child ended and closed its streams.
  bool timed_out = false;
};

// Runs the command to its end. Both captured streams and stdin are served
// together from one poll loop, so no amount of output or input deadlocks.
[[nodiscard]] Result<Output, Error> run(const Command& command, const RunOptions& options = {});

}  // namespace quorvane::process
