/*
 * Starts real system programs through the process layer and checks their output, exit status and
 * clean-up. Tests that need only a finished result go through `run_ok`, which turns a failed start
 * into a test failure and an empty `Output`. Tests about descriptors, signals or lifetime hold a
 * `Child` and drive it step by step. Some tests change state that belongs to the whole test
 * process, such as environment variables, signal dispositions and descriptor 100, and they put it
 * back because later tests in the same binary would inherit it.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quorvane::process {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that must end; never a speed assertion.
constexpr auto kMustEndWithin = 20s;

// A final newline adds no empty last entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Uses EXPECT because ASSERT cannot return from a function that yields a value. After a failed
// start the caller goes on with a default `Output`, so its own checks may fail as well.
Output run_ok(const Command& cmd, const RunOptions& options = {}) {
  auto r = run(cmd, options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? std::move(r).value() : Output{};
}

// Sets a signal disposition and a blocked signal for the scope of a test, as
// the program does (it ignores SIGPIPE).
class ParentSignalState {
 public:
  // An ignored signal and a blocked signal both survive fork and exec, so a child gets them unless
  // the spawn code resets them. The disposition covers the whole process, the mask only the
  // calling thread, so the child must be spawned from the thread that built this object.
  ParentSignalState() {
    old_pipe_ = signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask_);
  }
  // Restores the mask of the thread it runs on, so the object has to be destroyed on the thread
  // that created it.
  ~ParentSignalState() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    signal(SIGPIPE, old_pipe_);
  }

 private:
  sighandler_t old_pipe_;
  sigset_t old_mask_;
};

TEST(ProcessErrorText, RendersDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(ProcessRun, ReportsExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> argv;
    ExitStatus expected;
    std::string text;
  };
  // `$$` is the shell's own pid, so the shell itself dies of the signal. The status then holds a
  // signal and no code, not the 128 + 15 = 143 that an outer shell would report.
  const std::vector<Case> cases = {
      {{"true"}, {0, std::nullopt, false}, "exit status: 0"},
      {{"sh", "-c", "exit 3"}, {3, std::nullopt, false}, "exit status: 3"},
      {{"sh", "-c", "kill -TERM $$"}, {std::nullopt, SIGTERM, false}, "signal: 15 (SIGTERM)"},
      {{"sh", "-c", "kill -KILL $$"}, {std::nullopt, SIGKILL, false}, "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Output out = run_ok(Command(c.argv));
    EXPECT_EQ(out.status, c.expected);
    EXPECT_EQ(out.status.to_string(), c.text);
    // After a death by signal `code` is empty, and an empty optional never equals 0, so success is
    // expected to be false there.
    EXPECT_EQ(out.status.success(), c.expected.code == 0);
    EXPECT_FALSE(out.timed_out);
  }
}

TEST(ProcessRun, TimeoutKillsTheChildAndSaysSo) {
  // The sleep outlasts the limit by far, so only the timeout can end it. SIGKILL as the final
  // signal shows that the child was killed and then reaped.
  Output out = run_ok(Command("sleep").arg("30"), {.timeout = 200ms});
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.signal, SIGKILL);
}

TEST(ProcessRun, TimeoutEndsTheWaitWhenAGrandchildHoldsTheOutput) {
  // The child exits at once, but the background sleep keeps stdout open.
  Output out =
      run_ok(Command("sh").args({"-c", "echo early; sleep 5 & exit 0"}), {.timeout = 300ms});
  // The two results are independent: `timed_out` tells that the wait for output was cut short,
  // while the status is still the shell's own exit 0. Text read before the limit is kept.
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.stdout_text, "early\n");
}

TEST(ProcessRun, StdinRoundTripsThroughCat) {
  // Size 0 checks that cat still gets end of file. 8 MiB is far more than a pipe holds, so writing
  // all the input before reading any output would hang: cat would block on its full stdout and
  // stop reading.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    std::string input(size, '\0');
    for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<char>('a' + i % 26);
    Output out = run_ok(Command("cat"), {.stdin_data = input, .timeout = kMustEndWithin});
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.stdout_text.size(), input.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(out.stdout_text == input);
  }
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // stderr fills first: a reader that finishes stdout before stderr hangs.
  Output out = run_ok(Command("sh").args({"-c",
                                          "head -c 3000000 /dev/zero >&2; "
                                          "head -c 2000000 /dev/zero; "
                                          "head -c 1000000 /dev/zero >&2"}),
                      {.timeout = kMustEndWithin});
  EXPECT_FALSE(out.timed_out);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_text.size(), 2000000u);
  // The two stderr parts, 3,000,000 and 1,000,000 bytes, lie on either side of the stdout part, so
  // both streams must be drained together.
  EXPECT_EQ(out.stderr_text.size(), 4000000u);
}

TEST(ProcessRun, ChildThatIgnoresStdinIsNotAnError) {
  // Writing into a pipe nobody reads gives EPIPE; the test binary does not
  // ignore SIGPIPE, so this also proves the write cannot kill the parent.
  Output out =
      run_ok(Command("true"), {.stdin_data = std::string(8 << 20, 'x'), .timeout = kMustEndWithin});
  EXPECT_FALSE(out.timed_out);
  EXPECT_TRUE(out.status.success());
}

TEST(ProcessRun, SpawnErrorsCarryTheOsError) {
  test::TempDir dir;
  auto not_executable = dir.write("plain.txt", "#!/bin/sh\necho hi\n");
  chmod(not_executable.c_str(), 0644);
  struct Case {
    std::string name;
    Command cmd;
    int os_error;
  };
  // The program `true` exists, so ENOENT in the working folder case comes from entering the
  // folder. The file without execute permission is given as a full path, so no PATH search takes
  // part.
  const std::vector<Case> cases = {
      {"not on PATH", Command("quorvane-no-such-program"), ENOENT},
      {"missing path", Command("/nonexistent/quorvane"), ENOENT},
      {"not executable", Command(not_executable.string()), EACCES},
      {"missing working folder", Command("true").current_dir(dir.file("absent")), ENOENT},
      {"empty program", Command(""), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = run(c.cmd);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().os_error, c.os_error);
    EXPECT_EQ(ran.error().message, os_error_text(c.os_error));
    // The same command must fail the same way through `spawn`: the error arrives at the start, not
    // later as an odd exit status.
    auto spawned = Child::spawn(c.cmd);
    ASSERT_FALSE(spawned.has_value());
    EXPECT_EQ(spawned.error().os_error, c.os_error);
  }
  // The length 3 keeps the NUL inside the string. Exec takes C strings and would cut the argument
  // to "a", so the command is refused, with `os_error` 0 because no system call failed.
  auto nul = run(Command("echo").arg(std::string("a\0b", 3)));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().os_error, 0);
}

TEST(ProcessRun, EnvironmentOverridesAndRemovals) {
  setenv("QV_PROCESS_TEST_KEEP", "kept", 1);
  setenv("QV_PROCESS_TEST_OVERRIDE", "parent", 1);
  setenv("QV_PROCESS_TEST_REMOVE", "parent", 1);
  // The last value set for a name wins, and a value may itself contain "=" and spaces.
  Output out = run_ok(Command("env")
                          .env("QV_PROCESS_TEST_OVERRIDE", "first")
                          .env("QV_PROCESS_TEST_OVERRIDE", "child")
                          .env("QV_PROCESS_TEST_NEW", "a=b c")
                          .env_remove("QV_PROCESS_TEST_REMOVE"));
  unsetenv("QV_PROCESS_TEST_KEEP");
  unsetenv("QV_PROCESS_TEST_OVERRIDE");
  unsetenv("QV_PROCESS_TEST_REMOVE");
  auto lines = lines_of(out.stdout_text);
  // The child also inherits the rest of the parent's environment, in no fixed order, so the output
  // is filtered and sorted before the comparison.
  std::vector<std::string> ours;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(ours),
               [](const std::string& l) { return l.starts_with("QV_PROCESS_TEST_"); });
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours,
            (std::vector<std::string>{"QV_PROCESS_TEST_KEEP=kept", "QV_PROCESS_TEST_NEW=a=b c",
                                      "QV_PROCESS_TEST_OVERRIDE=child"}));

  // A cleared environment still finds the program on the parent's PATH.
  Output bare = run_ok(Command("env").env_clear().env("ONLY", "1"));
  EXPECT_EQ(bare.stdout_text, "ONLY=1\n");
}

TEST(ProcessRun, SearchesThePathTheChildIsGiven) {
  test::TempDir dir;
  auto script = dir.write("bin/qv-probe", "#!/bin/sh\necho found\n");
  chmod(script.c_str(), 0755);
  // The parent's PATH lacks the temp folder, so the script is found only if the child's PATH is
  // searched. The search must also get past a missing folder and the empty entry between the two
  // colons.
  Output out = run_ok(Command("qv-probe").env("PATH", "/nonexistent::" + dir.file("bin").string()));
  EXPECT_EQ(out.stdout_text, "found\n");
}

TEST(ProcessRun, RunsInTheGivenFolder) {
  test::TempDir dir;
  Output out = run_ok(Command("pwd").current_dir(dir.path()));
  EXPECT_EQ(out.stdout_text, dir.path().string() + "\n");
}

TEST(ProcessChild, SignalStateIsResetInTheChild) {
  ParentSignalState parent;
  // Each mask is 64 bits in hex, with signal n at bit n-1. Without the reset, blocked SIGUSR1 (10)
  // would show as 200 and ignored SIGPIPE (13) as 1000.
  Output out = run_ok(Command("grep").args({"-E", "^Sig(Blk|Ign):", "/proc/self/status"}));
  EXPECT_EQ(out.stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcessChild, WriterToAClosedPipeDiesOfSigpipe) {
  ParentSignalState parent;  // the parent ignores SIGPIPE; the child must not
  auto child = Child::spawn(Command("yes").set_stdout(Stdio::piped()));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // Closes the only read end, so the next write by `yes` raises SIGPIPE. Were the signal still
  // ignored, `yes` would get EPIPE and exit with a code instead.
  child->take_stdout().reset();
  auto status = child->wait(kMustEndWithin);
  ASSERT_TRUE(status.has_value());
  // The outer result tells whether waiting worked; the inner optional is empty while the child is
  // still running.
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->signal, SIGPIPE) << (*status)->to_string();
}

TEST(ProcessChild, OnlyStandardStreamsAreInherited) {
  // A descriptor the parent leaked without close-on-exec.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off on the copy, and 100 is well above the numbers ls uses itself,
  // so finding it in the list can only mean a leak.
  ASSERT_EQ(dup2(leaked, 100), 100);
  close(leaked);
  Output out = run_ok(Command("ls").arg("/proc/self/fd"));
  close(100);
  auto fds = lines_of(out.stdout_text);
  // ls itself holds one descriptor on the folder it lists.
  EXPECT_LE(fds.size(), 4u) << out.stdout_text;
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "100"), 0);
}

TEST(ProcessChild, UnsetStreamsAreTheNullDevice) {
  test::TempDir dir;
  int file = open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  auto child = Child::spawn(Command("readlink")
                                .args({"/proc/self/fd/0", "/proc/self/fd/2"})
                                .set_stdout(Stdio::from_fd(file)));
  // The child has its own copy by now, so the test can close its descriptor before the child has
  // written.
  close(file);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto status = child->wait();
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->success());
  EXPECT_EQ(dir.read("out.txt"), "/dev/null\n/dev/null\n");
}

TEST(ProcessChild, StreamsKillAndWait) {
  // `exec` turns the shell into the sleep under the same pid, so the later signal hits the sleep
  // and no grandchild keeps the pipes open.
  auto child = Child::spawn(Command("sh")
                                .args({"-c", "echo out; echo err >&2; exec sleep 30"})
                                .set_stdout(Stdio::piped())
                                .set_stderr(Stdio::piped()));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_GT(child->pid(), 0);
  EXPECT_GE(child->pidfd(), 0);
  char buf[16];
  EXPECT_EQ(read(child->stdout_fd(), buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "out\n");
  EXPECT_EQ(read(child->stderr_fd(), buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "err\n");

  auto polled = child->try_wait();
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE(polled->has_value());
  // Unlike the timeout of `run`, a wait that runs out leaves the child alive; the SIGTERM status
  // further down depends on that.
  auto short_wait = child->wait(50ms);
  ASSERT_TRUE(short_wait.has_value());
  EXPECT_FALSE(short_wait->has_value());

  ASSERT_TRUE(child->kill(SIGTERM).has_value());
  auto status = child->wait(kMustEndWithin);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->signal, SIGTERM);
  EXPECT_EQ(child->exit_status(), **status);
  // Once a child is reaped its pid may belong to another process, so no signal may be sent to it
  // any more.
  EXPECT_TRUE(child->kill(SIGKILL).has_value()) << "signalling a reaped child is a no-op";
}

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so ESRCH
// means the child was really reaped.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ProcessChild, DestructorLeavesNoZombie) {
  pid_t killed_pid = 0;
  {
    auto child = Child::spawn(Command("sleep").arg("30"));
    ASSERT_TRUE(child.has_value());
    killed_pid = child->pid();
  }
  // Checked without any waiting: the destructor must have killed and reaped the child before it
  // returned.
  EXPECT_TRUE(reaped(killed_pid));

  pid_t kept_pid = 0;
  {
    auto child = Child::spawn(Command("sleep").arg("0.2").kill_on_drop(false));
    ASSERT_TRUE(child.has_value());
    kept_pid = child->pid();
  }
  // Left running, then reaped in the background once it exits: a zombie
  // would keep answering kill(pid, 0).
  const auto deadline = std::chrono::steady_clock::now() + kMustEndWithin;
  while (!reaped(kept_pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reaped(kept_pid));
}

TEST(ProcessChild, ParentDeathSignalFollowsTheSpawningThread) {
  // Linux sends the parent death signal when the spawning thread ends, even if the process lives
  // on. The `Child` is moved out of the thread so that its destructor cannot be what kills the
  // sleep, and the join makes sure the thread is gone.
  auto spawn_from_thread = [](bool pdeathsig) {
    std::optional<Child> child;
    std::thread([&] {
      auto spawned = Child::spawn(Command("sleep").arg("30").kill_on_parent_death(pdeathsig));
      if (spawned) child.emplace(std::move(spawned).value());
    }).join();
    return child;
  };

  auto tied = spawn_from_thread(true);
  ASSERT_TRUE(tied.has_value());
  auto status = tied->wait(kMustEndWithin);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);

  auto free_running = spawn_from_thread(false);
  ASSERT_TRUE(free_running.has_value());
  auto still = free_running->try_wait();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());
}

TEST(ProcessChild, IdlePriorityLowersCpuAndIo) {
  Output out = run_ok(Command("sh").args({"-c", "nice; chrt -p $$; ionice -p $$"}).idle_priority());
  auto lines = lines_of(out.stdout_text);
  // nice, then chrt's policy and priority lines, then ionice.
  ASSERT_EQ(lines.size(), 4u) << out.stdout_text << out.stderr_text;
  // 19 is the lowest CPU priority nice can give.
  EXPECT_EQ(lines[0], "19");
  EXPECT_NE(lines[1].find("SCHED_IDLE"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[3], "idle");
}

TEST(ProcessChild, ConcurrentSpawnsDoNotLeakPipesIntoEachOther) {
  // A stdin pipe end leaked into a sibling would keep `cat` waiting for EOF.
  std::vector<std::thread> threads;
  // Sized before any thread starts and never resized, so each thread can write its own element
  // without a lock.
  std::vector<Output> outputs(8);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        auto r = run(Command("cat"), {.stdin_data = std::to_string(i), .timeout = kMustEndWithin});
        if (r) outputs[i] = std::move(r).value();
        // A round that times out ends its thread with that result kept, so the checks after the
        // join see it.
        if (!r || outputs[i].timed_out) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_FALSE(outputs[i].timed_out);
    EXPECT_EQ(outputs[i].stdout_text, std::to_string(i));
  }
}

}  // namespace
}  // namespace quorvane::process
