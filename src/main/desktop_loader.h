#pragma once
// Loading a shared object the executable carries as bytes, without a file on
// disk that could go stale or be swapped: the bytes go to a sealed anonymous
// file whose /proc/self/fd path is opened. The object stays loaded for the
// life of the process.

#include <span>
#include <string>

#include "base/result.h"

namespace quorvane::loader {

// Loads `bytes` (named `name` in the process's maps) with every symbol bound
// now, and returns the address of its symbol `entry`. Fails with the loader's
// own reason: a library the object needs is missing or damaged, the bytes
// are no shared object, the symbol is absent.
[[nodiscard]] Result<void*> load_entry_from_memory(std::span<const unsigned char> bytes,
                                                   const std::string& name,
                                                   const std::string& entry);

}  // namespace quorvane::loader
