#include "shell/run.h"

#include "cli/cli.h"
#include "shell/desktop.h"

namespace quorvane::shell {

int run(const std::vector<std::string>& args) {
  if (cli::run_from_args(args)) return 0;
  auto desktop = build_desktop_app(args, DesktopParts{});
  return desktop->run(args);
}

}  // namespace quorvane::shell
