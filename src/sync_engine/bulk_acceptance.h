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
//
// The source's hash costs a read of the whole file, so it is only asked for
// when the file's inode was touched during the copy: a source whose size,
// times and inode number are what they were just before the copy began was
// not written since then (every write and every time set back moves its
// change time), so the copy read what is there now.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// What a local file's inode says of its content: nothing in it can change
// without one of these changing.
struct SourceStamp {
  std::int64_t size = 0;
  std::int64_t mod_seconds = 0;
  std::int64_t mod_nanoseconds = 0;
  std::int64_t change_seconds = 0;
  std::int64_t change_nanoseconds = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const SourceStamp&) const = default;
};

// The stamp of each regular file `relative` below `root`, position for
// position; nothing for a path that is not a regular file (a link is not
// followed). Blocking.
[[nodiscard]] std::vector<std::optional<SourceStamp>> stamp_sources(
    const std::filesystem::path& root, const std::vector<std::string>& relative);

// The source as a listing would show it (path, size and time, no hash).
[[nodiscard]] sidecar::ListItem listed_as(const std::string& path, const SourceStamp& stamp);

}  // namespace quorvane::sync_engine::orchestrator
