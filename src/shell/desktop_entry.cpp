#include "shell/desktop_entry.h"

#include <string>
#include <vector>

#include "shell/run.h"

// Default visibility even in a build that hides symbols: the executable finds
// it with dlsym.
extern "C" __attribute__((visibility("default"))) int quorvane_desktop_main(int argc,
                                                                            char** argv) noexcept {
  return quorvane::shell::run_desktop(std::vector<std::string>(argv, argv + argc));
}
