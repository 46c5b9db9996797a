#include "shell/run.h"

#include <cstdio>

#include "shell/command_table.h"
#include "shell/desktop.h"
#include "shell/instance_lock.h"
#include "shell/setup.h"

namespace quorvane::shell {
namespace {

// As a second start that handed over to the running instance.
constexpr int kSecondInstanceExitCode = 0;

}  // namespace

int run_desktop(const std::vector<std::string>& args) {
  // Without a session bus the framework cannot hand a second start over to
  // the running instance; a second instance would rewrite the connection
  // file and recover the first one's batches as crashed. It stops here.
  if (session_bus_missing()) {
    if (auto folder = instance_lock_folder()) {
      auto taken = take_instance_lock(*folder);
      if (taken && !*taken) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(kAlreadyRunningLine.size()),
                     kAlreadyRunningLine.data());
        return kSecondInstanceExitCode;
      }
      if (!taken)
        std::fprintf(stderr, "Cannot take the instance lock: %s\n", taken.error().c_str());
    }
  }
  // The command table is built now; the start-up fills in its hooks before
  // the first command can arrive.
  auto hooks = std::make_shared<CommandHooks>();
  DesktopParts parts;
  parts.register_commands = [hooks](app::Dispatcher& dispatcher) {
    register_command_table(dispatcher, hooks);
  };
  parts.setup = [hooks](app::DesktopApp& app, bool start_hidden) {
    return setup_app(app, start_hidden, hooks);
  };
  auto desktop = build_desktop_app(args, std::move(parts));
  return desktop->run(args);
}

}  // namespace quorvane::shell
