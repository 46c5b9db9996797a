#pragma once
// Carrying out one decoded terminal subcommand for the application data
// folder. Results and progress go to the console's output stream, failures to
// its error stream; nothing here changes the process status.

#include <filesystem>

#include "cli/command.h"
#include "runtime/task.h"

namespace quorvane::cli {

class Console;

inline constexpr std::string_view kDbOpenFailed = "Failed to connect to local database.";

runtime::Task<void> execute_command(CliCommand command, std::filesystem::path data_dir,
                                    Console console);

}  // namespace quorvane::cli
