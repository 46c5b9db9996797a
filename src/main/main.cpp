// Process entry: fixes the process environment, the worker pools and the
// priority before anything else runs, then offers the arguments to the
// terminal client, else loads the desktop module and hands over to it.

#include <sys/resource.h>

#if QUORVANE_MIMALLOC
#include <mimalloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "main/desktop_loader.h"
#include "platform/performance.h"
#include "runtime/data_pool.h"
#include "runtime/runtime.h"
#include "shell/desktop_entry.h"

// The desktop module's bytes (desktop_module.S).
extern "C" const unsigned char quorvane_desktop_module_begin[];
extern "C" const unsigned char quorvane_desktop_module_end[];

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
// The module's name in the process's maps and in the loader's messages.
constexpr const char* kDesktopModuleName = "quorvane-desktop";
constexpr int kDesktopLoadFailedExitCode = 1;

void set_environment() {
  for (const auto& [name, value] : kEnvironment) {
    if (setenv(name, value, 1) != 0) {
      std::perror("failed to set environment value");
      std::abort();
    }
  }
}

// The window libraries (GTK, WebKitGTK) are loaded here, with the module that
// needs them, and never by a terminal command.
int run_desktop(int argc, char** argv) {
  const std::span<const unsigned char> bytes(
      quorvane_desktop_module_begin,
      static_cast<std::size_t>(quorvane_desktop_module_end - quorvane_desktop_module_begin));
  auto entry = quorvane::loader::load_entry_from_memory(bytes, kDesktopModuleName,
                                                        quorvane::shell::kDesktopEntrySymbol);
  if (!entry) {
    std::fprintf(stderr, "Cannot load the desktop interface: %s\n", entry.error().c_str());
    return kDesktopLoadFailedExitCode;
  }
  return reinterpret_cast<quorvane::shell::DesktopEntry>(*entry)(argc, argv);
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
  if (quorvane::cli::run_from_args(args)) return 0;
  return run_desktop(argc, argv);
}
