#pragma once
// The metered-network gate of automatic syncs over the store: the preference
// is read from the settings table and the pause's activity entry written to
// the activity log. Blocking (it may run `busctl`): call it on the blocking
// pool.

#include "platform/network.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::watcher {

// Through the process-wide gate.
[[nodiscard]] bool should_pause_auto_sync(const db::DbPool& db);
// Through a gate of the caller's (tests give one over their own probe).
[[nodiscard]] bool should_pause_auto_sync(platform::network::MeteredGate& gate,
                                          const db::DbPool& db);

}  // namespace quorvane::watcher
