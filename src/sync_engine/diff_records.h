#pragma once
// The records a diff hands to the preview: one planned change or held-back
// conflict of one path (FileChange), the stored details of one conflict
// (SyncConflict), a baseline row to record for a path both sides already
// agree on (BaselineRefresh), and the whole outcome of one diff (DiffResult).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"

namespace quorvane::sync_engine {

// Directions of a change.
inline constexpr std::string_view kToLocal = "to_local";
inline constexpr std::string_view kToRemote = "to_remote";
inline constexpr std::string_view kConflict = "conflict";

// Operation types of a planned batch.
inline constexpr std::string_view kOpCreate = "create";
inline constexpr std::string_view kOpUpdate = "update";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpRename = "rename";

struct FileChange {
  // Relative to the pair's folders, "/" separators.
  std::string relative_path;
  // The old path of a rename; only rename detection sets it.
  std::optional<std::string> source_path;
  std::uint64_t size = 0;
  std::optional<std::string> mod_time;
  // BLAKE3 hex of the local file when the scan computed one.
  std::optional<std::string> hash;
  // kToRemote, kToLocal or kConflict.
  std::string direction;
  // What a kToRemote create, update or rename found at its remote target.
  std::optional<db::PlannedRemoteTarget> remote_target;

  [[nodiscard]] bool is_rename() const { return source_path.has_value(); }
  bool operator==(const FileChange&) const = default;
};

struct SyncConflict {
  std::string relative_path;
  std::optional<std::int64_t> local_size;
  std::optional<std::string> local_mod_time;
  std::optional<std::string> local_hash;
  std::optional<std::int64_t> remote_size;
  std::optional<std::string> remote_mod_time;
  std::optional<std::string> remote_hash;

  bool operator==(const SyncConflict&) const = default;
};

// A listed or scanned path the diff left out because it cannot be synced
// safely (a ".." component, a name that is not valid UTF-8, ...).
struct SkippedPath {
  std::string side;  // "local" or "remote"
  // Printable form: bytes that are not valid UTF-8 shown as \xNN.
  std::string path;
  std::string reason;

  bool operator==(const SkippedPath&) const = default;
};

// A path present on both sides with the same size, equal times and no
// differing hash, whose baseline row is missing or describes neither side
// any more: a batch killed between placing the file and recording it, or a
// first sync of folders that already hold the same file. The diff plans
// nothing for it; without a row its next one-sided edit would look like a
// change on both sides.
struct BaselineRefresh {
  // What the row records; the writer sets id (for a new row) and synced_at.
  db::FileMetadata row;
  // The row the diff compared the sides against, none when there was none:
  // the writer replaces only that row, so a row stored since stays.
  std::optional<db::FileMetadata> stored;

  bool operator==(const BaselineRefresh&) const = default;
};

struct DiffResult {
  std::vector<FileChange> creates;
  std::vector<FileChange> updates;  // renames included
  std::vector<FileChange> deletes;
  std::vector<FileChange> conflicts;
  // Position for position with `conflicts`.
  std::vector<SyncConflict> conflict_details;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t ignored_files = 0;
  std::uint64_t ignored_folders = 0;
  std::vector<SkippedPath> skipped;
  std::vector<BaselineRefresh> refreshed;
  // The program's temp files the listing and the scan came upon.
  std::vector<db::PlannedTemp> temps;
};

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

[[nodiscard]] constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// {"relativePath", ["sourcePath",] "size", "modTime", "hash", "direction"}:
// sourcePath left out when absent, modTime and hash null when absent.
void to_json(nlohmann::ordered_json& j, const FileChange& change);
[[nodiscard]] nlohmann::ordered_json to_json_value(const std::vector<FileChange>& changes);

// Bytes that are not valid UTF-8 and control characters become \xNN;
// everything else is kept.
[[nodiscard]] std::string printable_path(std::string_view raw);
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace quorvane::sync_engine
