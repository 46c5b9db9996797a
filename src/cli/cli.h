#pragma once

#include <string>
#include <vector>

namespace quorvane::cli {

// True when any argument after the program path is one of the terminal
// client's words (exact, case-sensitive). "--minimized" is not one.
[[nodiscard]] bool is_terminal_command_line(const std::vector<std::string>& args);

// Offers the command line to the terminal client. Returns true when it was a
// terminal command and has been handled (the caller then returns at once);
// false when the desktop application should start. Never touches GTK.
[[nodiscard]] bool run_from_args(const std::vector<std::string>& args);

}  // namespace quorvane::cli
