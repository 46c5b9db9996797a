#pragma once
// Rename detection: a vanished path and a new path of the same direction
// with the content the baseline recorded for the old path become one rename,
// so the batch moves the file on the other side instead of deleting it there
// and transferring it again.
//
// A pair is made only when the match is unique on both sides: the new path
// matches exactly one vanished path and that vanished path matches exactly
// this new path. Where size and time alone leave several candidates (a
// renamed folder of equal-sized files written together), the candidates that
// also kept their file name are tried again under the same rule. Anything
// still ambiguous stays a create plus a delete, which costs a transfer but
// can never move the wrong file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/records.h"
#include "sidecar/rc_records.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/local_scan.h"
#include "sync_engine/remote_listing.h"

namespace quorvane::sync_engine {

// The three pictures of one diff, keyed by relative path.
using BaselineMap = std::map<std::string, db::FileMetadata>;
using LocalMap = std::map<std::string, LocalFileEntry>;
using RemoteMap = std::map<std::string, sidecar::ListItem>;

struct RenameContext {
  const BaselineMap& baseline;
  const LocalMap& local;
  const RemoteMap& remote;
  // Relative path -> BLAKE3 hex of the local file (safe mode only).
  const std::unordered_map<std::string, std::string>& local_blake3;
  const std::filesystem::path& base_folder;
  bool safe = false;
  // The diff's scope without its leading "/" (absent without a scope).
  const std::optional<std::string>& scope;
  // The negotiated hash type and the fetched remote hashes: a remote rename
  // whose new file and old baseline both carry that hash must agree on it.
  const std::optional<std::string>& hash_type;
  const HashMap& remote_hashes;
};

namespace differ {

// Rewrites `creates`, `deletes` and `updates` (renames are appended to it) and
// lowers `total_size` by every rename's size. Cannot fail.
void detect_renames(std::vector<FileChange>& creates, std::vector<FileChange>& deletes,
                    std::vector<FileChange>& updates, std::uint64_t& total_size,
                    const RenameContext& context);

// Why a relative path must not be joined onto a folder, or nothing when it is
// safe: empty, a leading "/", an empty, "." or ".." component, a NUL byte.
[[nodiscard]] std::optional<std::string_view> unsafe_path_reason(std::string_view relative_path);

}  // namespace differ
}  // namespace quorvane::sync_engine
