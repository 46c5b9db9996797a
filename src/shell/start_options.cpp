/*
 * Scans the arguments in order for an exact, case-sensitive match.
 */
#include "shell/start_options.h"

namespace quorvane::shell {

bool start_hidden(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--minimized" || a == "--run-at-startup") return true;
  }
  return false;
}

}  // namespace quorvane::shell
