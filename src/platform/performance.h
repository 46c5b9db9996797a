#pragma once
// Process-level courtesies around heavy work: the data-parallel pool's threads
// run at the lowest CPU and I/O priority so that hashing never competes with
// the user's own work.

namespace quorvane::platform::performance {

// Puts the calling thread under the idle scheduling policy (the batch policy
// when idle is refused) and in the idle I/O class. Never fails: a refused
// change leaves the thread as it was. The data-parallel pool's start hook.
void set_idle_thread_priority();

}  // namespace quorvane::platform::performance
