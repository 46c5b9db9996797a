/*
 * Checks that set_idle_thread_priority lowers the CPU and I/O priority of the thread that calls it
 * and of no other, falls back to the batch policy when idle is refused, and logs one line per
 * call. Priorities and seccomp filters stay with a thread, so the changes are made on short-lived
 * threads or in a pool's own workers. Results are copied into variables of the test and compared
 * after the join, which also makes reading them without a lock correct.
 */
#include "platform/performance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/data_pool.h"
#include "support/temp_dir.h"
#include "telemetry/testing.h"

namespace quorvane::platform::performance {
namespace {

constexpr int kIoprioWhoProcess = 1;
// The class sits above the lower 13 bits, which hold the level: 3 << 13 is 0x6000.
constexpr int kIdleIoPriority = 0x6000;  // idle class, level 0

// The -1 defaults match no real priority, so a comparison fails if the thread never filled them
// in.
struct ThreadPriority {
  int policy = -1;
  long io_priority = -1;
  bool operator==(const ThreadPriority&) const = default;
};

ThreadPriority current_priority() {
  // The 0 stands for the calling thread in both calls, so this must run on the thread being
  // measured.
  return ThreadPriority{sched_getscheduler(0), syscall(SYS_ioprio_get, kIoprioWhoProcess, 0)};
}

// Runs `fn` on a fresh thread, so the test's own thread keeps its priority.
void on_new_thread(const std::function<void()>& fn) { std::thread(fn).join(); }

// What a thread can get here: the idle policy unless the system refuses it.
int expected_policy() {
  int policy = -1;
  on_new_thread([&] {
    // The zeroed priority is required: the kernel takes no other value for policies that are not
    // real-time.
    sched_param param{};
    policy = sched_setscheduler(0, SCHED_IDLE, &param) == 0 ? SCHED_IDLE : SCHED_BATCH;
  });
  return policy;
}

void PrintTo(const ThreadPriority& p, std::ostream* out) {
  *out << "policy " << p.policy << ", io priority 0x" << std::hex << p.io_priority;
}

TEST(SetIdleThreadPriority, LowersOnlyTheCallingThread) {
  const ThreadPriority before = current_priority();
  ThreadPriority after;
  on_new_thread([&] {
    set_idle_thread_priority();
    after = current_priority();
  });
  EXPECT_EQ(after, (ThreadPriority{expected_policy(), kIdleIoPriority}));
  EXPECT_EQ(current_priority(), before) << "the caller's thread must keep its priority";
}

TEST(SetIdleThreadPriority, DataPoolThreadsRunAtIdlePriority) {
  runtime::DataPool pool(runtime::DataPool::Options{
      .threads = 4, .start_hook = set_idle_thread_priority, .name = "qv-test-data"});
  std::mutex mutex;
  std::set<std::pair<int, long>> seen;
  // The set drops duplicates, so 64 calls at the same priority leave one pair. A single call at
  // any other priority would add a second pair and fail the comparison.
  pool.parallel_for(64, [&](std::size_t) {
    const ThreadPriority p = current_priority();
    std::lock_guard lock(mutex);
    seen.insert({p.policy, p.io_priority});
  });
  const std::set<std::pair<int, long>> expected{{expected_policy(), kIdleIoPriority}};
  EXPECT_EQ(seen, expected);
}

// Makes the kernel refuse SCHED_IDLE to the calling thread (and only to it):
// a seccomp filter answering EPERM to sched_setscheduler(..., SCHED_IDLE, ...).
bool refuse_idle_policy_on_this_thread() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // Jump offsets count the instructions to skip. A foreign architecture is allowed at once,
  // because system call numbers differ between architectures. Any other system call skips 3 and
  // any other policy skips 1, both landing on the last ALLOW. A request for SCHED_BATCH therefore
  // still passes, which the fallback needs.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_setscheduler, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SCHED_IDLE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // A thread without privileges may install a filter only after this flag is set. Neither the flag
  // nor the filter can be taken back, so call this only on a thread that is about to end.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
  sched_param param{};
  // Tries the call for real, so true means the refusal works and not just that the filter was
  // installed.
  return sched_setscheduler(0, SCHED_IDLE, &param) != 0 && errno == EPERM;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Captures the log records of a test in a file.
class CapturedLog {
 public:
  CapturedLog() : dir_("qv-perf-log") {
    path_ = dir_.file("stderr.txt");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // The level must be debug, since the expected line is a DEBUG record.
    telemetry::testing::reinit(dir_.path(), "debug", fd_);
  }
  ~CapturedLog() {
    telemetry::testing::reset();
    ::close(fd_);
  }
  std::string text() const { return slurp(path_); }

 private:
  test::TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// Starts at the level, leaving out whatever comes before it, and ends with the newline, so a
// record with extra text at its end does not match.
constexpr const char* kLogLine =
    "DEBUG quorvane_lib::platform::performance] Linux: Set thread to SCHED_IDLE and IO Priority "
    "IDLE\n";

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST(SetIdleThreadPriority, FallsBackToBatchWhenIdleIsRefused) {
  CapturedLog log;
  bool refused = false;
  ThreadPriority after;
  on_new_thread([&] {
    refused = refuse_idle_policy_on_this_thread();
    if (!refused) return;
    set_idle_thread_priority();
    after = current_priority();
  });
  // The skip has to happen here: GTEST_SKIP returns from the function it stands in, which inside
  // the lambda would end only the thread's work.
  if (!refused) GTEST_SKIP() << "cannot install a seccomp filter here";
  // The I/O priority is still idle, so a refused CPU policy must not stop the second step.
  EXPECT_EQ(after, (ThreadPriority{SCHED_BATCH, kIdleIoPriority}));
  // The line is written whatever the kernel granted.
  EXPECT_EQ(count_lines(log.text(), kLogLine), 1u) << log.text();
}

TEST(SetIdleThreadPriority, LogsOnceAtDebugPerCall) {
  CapturedLog log;
  on_new_thread(set_idle_thread_priority);
  on_new_thread(set_idle_thread_priority);
  EXPECT_EQ(count_lines(log.text(), kLogLine), 2u) << log.text();
}

}  // namespace
}  // namespace quorvane::platform::performance
