#pragma once

#include <string>
#include <vector>

namespace quorvane::shell {

// True when any argument, the program name included, is exactly
// "--minimized" or "--run-at-startup": the window then starts hidden.
[[nodiscard]] bool start_hidden(const std::vector<std::string>& args);

}  // namespace quorvane::shell
