#pragma once
// The terminal client: the same executable answers subcommands in a shell
// when one of its words is among the arguments.

#include <optional>
#include <string>
#include <vector>

#include "cli/definition.h"

namespace quorvane::cli {

class Console;

// Runs a terminal command line to its end: the exit status of the process
// (0, or 2 for a usage error), or nothing when no terminal word is present
// and the desktop application should start. No logger is installed: records
// of the operations it calls go nowhere, and the client's only output is its
// own text on the console.
[[nodiscard]] std::optional<int> run_terminal(const std::vector<std::string>& args,
                                              const Console& console);

// Offers the command line to the terminal client. Returns true when it was a
// terminal command and has been handled (the caller then returns at once);
// false when the desktop application should start. A usage error ends the
// process here with status 2. Never touches GTK.
[[nodiscard]] bool run_from_args(const std::vector<std::string>& args);

}  // namespace quorvane::cli
