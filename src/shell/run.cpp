#include "shell/run.h"

#include <cstdio>

#include "base/paths.h"
#include "cli/cli.h"
#include "shell/start_options.h"
#include "telemetry/telemetry.h"

namespace quorvane::shell {
namespace {
constexpr std::string_view kTarget = "quorvane_lib";
}

int run(const std::vector<std::string>& args) {
  if (cli::run_from_args(args)) return 0;

  const bool hidden = start_hidden(args);
  const auto data_dir = paths::app_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "Failed to resolve app data directory\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  telemetry::init(*data_dir);
  // The desktop window is assembled by the shell's framework layer; until it is
  // linked in, a start without terminal words only proves the process comes up.
  QV_INFO(kTarget, "Quorvane {} started (hidden={}); desktop window not available in this build",
          QUORVANE_VERSION, hidden);
  return 0;
}

}  // namespace quorvane::shell
