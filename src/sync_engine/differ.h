#pragma once
// The diff of one pair: the remote listing, the local scan and the stored
// baseline become planned creates, updates, deletes, renames and conflicts.
// The diff writes nothing: no rows, no files, no remote changes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "db/records.h"
#include "runtime/task.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/errors.h"
#include "sync_engine/remote_listing.h"
#include "sync_engine/renames.h"
#include "sync_engine/tuning.h"

namespace quorvane::db {
class DbPool;
}
namespace quorvane::runtime {
class DataPool;
}
namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::sync_engine {

enum class SyncMode { TwoWay, UploadOnly, DownloadOnly };

struct ModeRules {
  SyncMode mode = SyncMode::TwoWay;
  // Whether local files may be deleted at all ("one_way" pairs with the
  // "add_only" deletion policy never delete).
  bool local_deletions = true;
};

// Sync modes and deletion policies as the front end and the terminal store them.
inline constexpr std::string_view kModeOneWay = "one_way";
inline constexpr std::string_view kPolicyAddOnly = "add_only";
inline constexpr std::string_view kPolicyArchive = "archive";
inline constexpr std::string_view kPolicyMirror = "mirror";

// "push"/"push-only": upload only; "pull"/"pull-only" and "one_way" (cloud to
// local): download only; any other text: both ways.
[[nodiscard]] ModeRules mode_rules(const db::SyncPair& pair);

// Whether a batch of this pair must archive every local file it deletes,
// whatever the archive preference says ("one_way" pairs with the "archive"
// policy); otherwise the preference decides.
[[nodiscard]] bool always_archive_local_deletions(const db::SyncPair& pair);

struct DiffRequest {
  std::string remote_fs;  // "name:"
  std::string remote_folder;
  std::filesystem::path local_folder;
  db::SyncPair pair;
  bool ignore_enabled = true;
  std::string ignore_patterns;
  bool safe_mode = false;
  // The sub-path the diff is limited to, or the file of a single-file pair.
  std::optional<std::string> scope;
  // Relative path -> stored conflict resolution.
  std::unordered_map<std::string, std::string> resolutions;
  // The `_config` of every remote-control call; none when absent.
  std::optional<TransferTuning> tuning;
  // Relative paths left out on both sides: the folders of nested pairs.
  std::vector<std::string> excluded;
  runtime::DataPool* pool = nullptr;
  // Refuse, as the root check would, a remote folder that lists nothing but
  // the program's own names while the pair has a baseline (unscoped diffs
  // only): the listing answers it without a call of its own.
  bool refuse_empty_remote = false;
};

namespace differ {

// Fails with Rclone (listing), Database (baseline), Hash (hashing), Io (the
// local folder is missing or unreadable, or the walk failed).
[[nodiscard]] runtime::Task<Result<DiffResult, DiffError>> compute_diff(const sidecar::RcClient& rc,
                                                                        const db::DbPool& db,
                                                                        DiffRequest request);

// A path changed on both sides: the stored resolution of the path, else the
// pair's strategy, decides on an upload, a download or a conflict.
void resolve_both_changed(const std::string& path, const sidecar::ListItem& remote,
                          const LocalFileEntry& local,
                          const std::unordered_map<std::string, std::string>& local_blake3,
                          std::string_view conflict_resolution, SyncMode mode,
                          std::vector<FileChange>& updates, std::vector<FileChange>& conflicts,
                          std::uint64_t& total_size,
                          const std::unordered_map<std::string, std::string>& resolutions);

}  // namespace differ
}  // namespace quorvane::sync_engine
