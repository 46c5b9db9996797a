#pragma once
// The local half of every preview: walks a pair's folder (or one file or
// sub-folder of it) with openat/fstatat (one status query per entry),
// filters it through the ignore rules and, for safe change detection,
// hashes every file on the data-parallel pool.
//
// Left out: symbolic links, special files and folders that cannot be read
// (listed in `held`, so that the diff never reads them as deletions); the
// program's own archive, version-history and download temp names, its data
// folders and the folders of nested pairs (silently); names one side cannot
// hold (reported in `skipped`, never rewritten).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/errors.h"
#include "sync_engine/hasher.h"
#include "sync_engine/ignore.h"
#include "sync_engine/remote_listing.h"
#include "sync_engine/unsyncable_names.h"

namespace quorvane::runtime {
class DataPool;
}

namespace quorvane::sync_engine {

struct LocalFileEntry {
  // Relative to the base folder, "/" separators, no leading "/".
  std::string relative_path;
  std::uint64_t size = 0;
  // UTC RFC 3339 with "+00:00"; empty when the time cannot be represented.
  std::string mod_time;

  bool operator==(const LocalFileEntry&) const = default;
};

struct LocalScan {
  std::vector<LocalFileEntry> entries;
  std::uint64_t ignored_files = 0;
  std::uint64_t ignored_folders = 0;
  // Relative path -> BLAKE3 hex; empty unless hashing was asked for.
  std::unordered_map<std::string, std::string> hashes;
  // Relative path -> normalised hash text of the negotiated type, for the
  // paths that asked for it (safe mode only).
  HashMap extra_hashes;
  std::vector<SkippedPath> skipped;
  // Links, special files and unreadable folders the ignore rules do not
  // cover; what lies below them is not visited.
  std::vector<HeldPath> held;
  // The program's own temp files met on the way (regular files only): the
  // next batch clears them without walking the tree again.
  std::vector<std::string> temps;
};

struct ScanOptions {
  IgnoreMatcher matcher;
  // BLAKE3 of every entry.
  bool hash = false;
  // Relative paths whose subtree is left out (the folders of nested pairs).
  std::vector<std::string> excluded;
  // The negotiated hash type, computed beside BLAKE3 for the paths
  // `wants_extra` names when it is one of the in-process kinds.
  std::optional<std::string> extra_hash_type;
  std::function<bool(const std::string& relative_path)> wants_extra;
  // The program's pool when null.
  runtime::DataPool* pool = nullptr;
};

namespace differ {

// The UTC RFC 3339 text of a modification time ("+00:00", 0/3/6/9 fraction
// digits); empty when nanoseconds are out of range.
[[nodiscard]] std::string format_mod_time(std::int64_t seconds, std::int64_t nanoseconds);

// Whether the pair's own folder can be scanned: it must exist (following a
// link the user chose as the folder), be a folder and be readable. A missing
// folder must never read as "every file was deleted".
[[nodiscard]] Result<void, DiffError> check_local_root(const std::filesystem::path& base);

// Whether a relative path is in or below one of `prefixes`.
[[nodiscard]] bool is_excluded(std::string_view relative_path,
                               const std::vector<std::string>& prefixes);

// Scans `root_relative` below `base` ("" for the whole folder) and hashes
// when asked. A missing scan root inside the base yields an empty scan;
// a root that is a symbolic link a warning and an empty scan. Blocking.
[[nodiscard]] Result<LocalScan, DiffError> scan_and_hash_local(const std::filesystem::path& base,
                                                               std::string_view root_relative,
                                                               const ScanOptions& options);

// The walk alone, without hashing.
[[nodiscard]] Result<LocalScan, DiffError> scan_local_tree(const std::filesystem::path& base,
                                                           std::string_view root_relative,
                                                           const ScanOptions& options);

}  // namespace differ
}  // namespace quorvane::sync_engine
