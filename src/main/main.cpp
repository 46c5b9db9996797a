// Process entry: fixes the process environment, the worker pools and the
// priority before anything else runs, then hands over to the shell.

#include <sys/resource.h>

#if QUORVANE_MIMALLOC
#include <mimalloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/performance.h"
#include "runtime/data_pool.h"
#include "runtime/runtime.h"
#include "shell/run.h"

namespace {

// Environment values read by the C allocator, GLib and the web view, here and
// in every child process started later.
constexpr std::pair<const char*, const char*> kEnvironment[] = {
    {"MALLOC_ARENA_MAX", "2"},
    {"G_SLICE", "always-malloc"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
};
constexpr int kNiceValue = 10;
[[maybe_unused]] constexpr long kMimallocPurgeDelayMs = 5000;

void set_environment() {
  for (const auto& [name, value] : kEnvironment) {
    if (setenv(name, value, 1) != 0) {
      std::perror("failed to set environment value");
      std::abort();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

#if QUORVANE_MIMALLOC
  // No memory reserved ahead of need; freed memory goes back after 5 s.
  // (mimalloc 2.0 calls the purge delay "decommit delay".)
  mi_option_set(mi_option_reserve_os_memory, 0);
  mi_option_set(mi_option_decommit_delay, kMimallocPurgeDelayMs);
#endif

  // Sizes fixed before anything creates the runtime on first use.
  (void)quorvane::runtime::configure(quorvane::runtime::RuntimeConfig{});
  // Hashing threads run at idle CPU and I/O priority; the hook is the first
  // thing each pool thread does.
  (void)quorvane::runtime::init_data_pool(
      {.threads = quorvane::runtime::kDataPoolThreads,
       .start_hook = quorvane::platform::performance::set_idle_thread_priority});

  set_environment();
  // Absolute nice value; without the right to raise priority a process that
  // already runs above 10 keeps its value.
  (void)setpriority(PRIO_PROCESS, 0, kNiceValue);

  std::vector<std::string> args(argv, argv + argc);
  return quorvane::shell::run(args);
}
