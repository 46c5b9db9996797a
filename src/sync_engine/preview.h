#pragma once
// The preview of one sync: its result record and the helpers around it (the
// "remote:path" split, single-file pairs, nested pairs, the deletion guard).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/records.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/errors.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::sync_engine {

inline constexpr std::string_view kGlobalMaxDeletionGuardKey = "globalMaxDeletionGuard";
inline constexpr std::int64_t kDefaultDeletionGuard = 50;
// How many skipped paths the warning activity entry names.
inline constexpr std::size_t kSkippedPathsListed = 20;

struct SyncPreview {
  std::string batch_id;
  std::string sync_pair_id;
  std::vector<FileChange> creates;
  std::vector<FileChange> updates;  // renames included
  std::vector<FileChange> deletes;
  std::vector<FileChange> conflicts;
  std::vector<std::string> new_conflicts;
  std::uint64_t total_creates = 0;
  std::uint64_t total_updates = 0;
  std::uint64_t total_deletes = 0;
  std::uint64_t total_size_bytes = 0;
  bool deletion_guard_triggered = false;
  std::uint64_t ignored_files = 0;
  std::uint64_t ignored_folders = 0;
  std::string remote_fs;
  std::string resolved_remote_path;
  std::string resolved_local_path;
  // Paths left out because they cannot be synced safely (not sent to the page;
  // the preview writes them into a warning activity entry).
  std::vector<SkippedPath> skipped;
};

// The page's JSON form: batchId, syncPairId, creates, updates, deletes,
// conflicts, newConflicts, totalCreates, totalUpdates, totalDeletes,
// totalSizeBytes, deletionGuardTriggered, ignoredFiles, ignoredFolders,
// remoteFs, resolvedRemotePath, resolvedLocalPath.
[[nodiscard]] nlohmann::ordered_json to_json_value(const SyncPreview& preview);

struct RemoteLocation {
  std::string fs;    // "name:"
  std::string path;  // everything after the first ":", unchanged
  bool operator==(const RemoteLocation&) const = default;
};

struct SingleFileResolution {
  std::string remote_folder;
  std::string local_folder;
  // Present only when the pair's remote path names one file.
  std::optional<std::string> file_name;
  bool operator==(const SingleFileResolution&) const = default;
};

namespace orchestrator {

// Splits at the first ":"; Config "Invalid remote path format (expected
// 'remote:path'): {}" without one.
[[nodiscard]] Result<RemoteLocation, SyncError> parse_remote_location(std::string_view parsed);

// The pair's limit: the smaller of the global setting (50 when missing or not
// a whole number) and the pair's own, both read as unsigned, so a negative
// value never lowers it. Blocking.
[[nodiscard]] std::uint64_t deletion_guard_limit(const db::DbPool& db, const db::SyncPair& pair);
[[nodiscard]] std::uint64_t deletion_guard_limit(std::optional<std::int64_t> global,
                                                 std::int64_t pair_limit);
// Whether `deletes` deletions stop a batch. The user may let through as many
// as the confirmation dialog showed them, never more: a later scan that finds
// further deletions asks again.
[[nodiscard]] bool deletion_guard_trips(std::uint64_t deletes, std::uint64_t limit,
                                        std::optional<std::uint64_t> confirmed_deletions);

// The folder pair of a remote path that names one file: its folder, the
// local folder that holds the file and the file name. `item_is_file` is the
// answer of the remote stat.
[[nodiscard]] SingleFileResolution single_file_resolution(std::string_view remote_path,
                                                          std::string_view local_path,
                                                          bool item_is_file);

// A scope path given by a caller, without its surrounding "/", or Config
// when it would leave the pair's folder (".." or "." components, empty
// components, a NUL byte).
[[nodiscard]] Result<std::string, SyncError> check_scope(std::string_view scope);

// The relative paths of `pair` that belong to other pairs of the same
// account nested strictly inside it: their remote subtrees, and their local
// folders when those lie inside this pair's folder.
[[nodiscard]] std::vector<std::string> nested_pair_exclusions(
    const db::SyncPair& pair, std::string_view remote_fs, std::string_view remote_folder,
    std::string_view local_folder, const std::vector<db::SyncPair>& account_pairs);

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
