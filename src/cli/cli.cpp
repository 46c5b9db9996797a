#include "cli/cli.h"

#include <cstdio>
#include <cstdlib>

#include "base/paths.h"
#include "cli/console.h"
#include "cli/definition.h"
#include "cli/executor.h"
#include "runtime/runtime.h"

namespace quorvane::cli {

std::optional<int> run_terminal(const std::vector<std::string>& args, const Console& console) {
  if (args.size() < 2 || !is_terminal_command_line(args)) return std::nullopt;
  ParseOutcome parsed = parse_command_line(args);
  console.out_text(parsed.out);
  console.err_text(parsed.err);
  if (!parsed.command) return parsed.exit_code;

  auto data_dir = paths::app_data_dir();
  if (!data_dir) {
    console.err_line("Error: Could not determine application data directory.");
    return kExitFailed;
  }
  // The runtime was sized by the process start-up; the subcommand runs on
  // it while this thread waits, and it is gone again before the process ends.
  const int status =
      runtime::block_on(execute_command(std::move(*parsed.command), *data_dir, console));
  runtime::shutdown();
  return status;
}

bool run_from_args(const std::vector<std::string>& args) {
  auto status = run_terminal(args, Console::standard());
  if (!status) return false;
  if (*status != 0) {
    (void)std::fflush(nullptr);
    std::exit(*status);
  }
  return true;
}

}  // namespace quorvane::cli
