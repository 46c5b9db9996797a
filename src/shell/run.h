#pragma once

#include <string>
#include <vector>

namespace quorvane::shell {

// Offers the arguments to the terminal client, else starts the desktop
// application. Returns the process exit status.
int run(const std::vector<std::string>& args);

}  // namespace quorvane::shell
