#pragma once

#include <string>

namespace quorvane::runtime {

// Names the calling thread (ps -L, gdb, /proc/<pid>/task/<tid>/comm); Linux
// keeps the first 15 characters.
void name_current_thread(const std::string& name);

}  // namespace quorvane::runtime
