#include "shell/run.h"

#include "cli/cli.h"
#include "shell/command_table.h"
#include "shell/desktop.h"
#include "shell/setup.h"

namespace quorvane::shell {

int run(const std::vector<std::string>& args) {
  if (cli::run_from_args(args)) return 0;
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
