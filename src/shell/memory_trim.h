#pragma once

namespace quorvane::shell {

// Hands all freed memory back to the system: the program allocator's forced
// collect (when the executable runs on it), then the C allocator's trim.
void trim_working_set();

}  // namespace quorvane::shell
