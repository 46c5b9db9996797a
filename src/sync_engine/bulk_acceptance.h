#pragma once
// Whether a file a bulk job copied into staging may go into place.
//
// The per-file path copies a source as it is at that moment and reads back
// what it placed. A bulk job copied its files a while before each is placed,
// and the user may have saved a source since, even with the same size, or
// with the old time set back. So a staged copy goes into place only when its
// source, as listed right before, is still the file the plan saw (size and
// time) and the staged copy is that file (size, time, and the hash both
// sides have). Any other file goes the per-file way, which copies the source
// as it is now.

#include <optional>
#include <string>

#include "db/records.h"
#include "sidecar/rc_records.h"

namespace quorvane::sync_engine::orchestrator {

// The source as listed now is the file the plan saw: same size, and the
// same time when the plan recorded one.
[[nodiscard]] bool source_as_planned(const db::SyncOperation& op,
                                     const std::optional<std::string>& planned_mod_time,
                                     const sidecar::ListItem& now);

// Two listings of one file's content agree: same size, same time, and the
// same `hash_type` hash when both carry one (a back end that has none for
// a file cannot tell more).
[[nodiscard]] bool same_file(const sidecar::ListItem& a, const sidecar::ListItem& b,
                             const std::optional<std::string>& hash_type);

}  // namespace quorvane::sync_engine::orchestrator
