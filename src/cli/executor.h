#pragma once
// Carrying out one decoded terminal subcommand for the application data
// folder. Results and progress go to the console's output stream, failures to
// its error stream. The result is the process status (the codes of
// cli/definition.h).

#include <filesystem>
#include <string>

#include "cli/command.h"
#include "cli/definition.h"
#include "runtime/task.h"

namespace quorvane::cli {

class Console;

inline constexpr std::string_view kDbOpenFailed = "Failed to connect to local database.";
inline constexpr int kRemoveAccountFailed = kExitFailed;

// The two lines that tell of a sync state SQLite cannot read; the file is
// never moved or replaced.
[[nodiscard]] std::string damaged_store_text(const std::filesystem::path& data_dir,
                                             const std::string& reason);

runtime::Task<int> execute_command(CliCommand command, std::filesystem::path data_dir,
                                   Console console);

}  // namespace quorvane::cli
