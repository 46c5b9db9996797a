#pragma once

#include <string>
#include <vector>

namespace quorvane::shell {

// Starts the desktop application (the terminal client has already declined
// the arguments). Returns the process exit status.
int run_desktop(const std::vector<std::string>& args);

}  // namespace quorvane::shell
