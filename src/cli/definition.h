#pragma once
// The terminal client's command line: the 18 words that select it, the
// subcommands with their arguments and help texts, and the parse into a
// CliCommand. The parser library stays inside definition.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace quorvane::cli {

inline constexpr std::string_view kProgramName = "quorvane";
inline constexpr std::string_view kAbout = "Quorvane - Safe multi-cloud sync";

// Usage errors end the process with this status; help and version with 0.
inline constexpr int kUsageExitCode = 2;
// The statuses of a command that ran, so scripts and timers can tell what
// happened.
inline constexpr int kExitDone = 0;         // done, or nothing to do
inline constexpr int kExitFailed = 1;       // the command failed
inline constexpr int kExitUnconfirmed = 3;  // changes wait for the user's yes
inline constexpr int kExitGuarded = 4;      // the deletion guard stopped the sync

// The statuses as the help lists them.
inline constexpr std::string_view kExitStatusHelp =
    "Exit status:\n"
    "  0  done, or nothing to do\n"
    "  1  the command failed\n"
    "  2  the command line is wrong\n"
    "  3  changes wait for confirmation (answered no, or no answer)\n"
    "  4  the deletion guard stopped the sync; nothing was changed";

// True when any argument after the program path is one of the terminal
// client's words (exact, case-sensitive). "--minimized" is not one.
[[nodiscard]] bool is_terminal_command_line(const std::vector<std::string>& args);

// "local-to-cloud" -> "push", "cloud-to-local" -> "pull", "two-way" ->
// "bidirectional"; nothing for any other word.
[[nodiscard]] std::optional<std::string> engine_sync_mode(std::string_view cli_mode);

// What the command line asks for.
struct ParseOutcome {
  // The subcommand to run; empty when the process ends with `exit_code`.
  std::optional<CliCommand> command;
  int exit_code = 0;
  std::string out;  // help and version text
  std::string err;  // usage errors
};

// Parses the whole command line (args[0] is the program path; its file name
// names the program in usage lines).
[[nodiscard]] ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace quorvane::cli
