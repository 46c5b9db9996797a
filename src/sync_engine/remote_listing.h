#pragma once
// The remote picture of a diff and the comparison rules the diff and rename
// detection apply to the three pictures (remote listing, local scan, stored
// baseline): when two times count as equal, when a remote file changed since
// the baseline, how hashes are written and compared, when a path lies in the
// diff's scope.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "sidecar/rc_error.h"
#include "sidecar/rc_records.h"
#include "sync_engine/errors.h"

namespace quorvane::db {
struct FileMetadata;
}
namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::sync_engine {

// Relative path -> normalised hash text ("type:value", lower case).
using HashMap = std::unordered_map<std::string, std::string>;

enum class HashMatch { Equal, Different, Unknown };

// Two modification times within this many whole seconds are equal.
inline constexpr std::int64_t kModTimeToleranceSecs = 3;

namespace differ {

// Lists the scope's parent folder and keeps what lies at or below the scope,
// paths made relative to the remote folder; a missing folder gives an empty
// list. Used when the scope itself could not be listed as a folder. Blocking.
[[nodiscard]] Result<std::vector<sidecar::ListItem>, DiffError> list_remote(
    const sidecar::RcClient& rc, const std::string& fs, std::string_view remote_folder,
    std::string_view scope, const std::optional<nlohmann::json>& config,
    const std::optional<std::string>& hash_type);

[[nodiscard]] std::vector<sidecar::ListItem> filter_single_file_items(
    std::vector<sidecar::ListItem> items, std::string_view check_path,
    std::string_view remote_folder);

// Whether an error text says the listed folder does not exist (or is a file).
// Only rclone's own phrases count: a bare "404" may be any missing thing,
// such as an unknown endpoint.
[[nodiscard]] bool is_remote_folder_missing(std::string_view error_text);

[[nodiscard]] bool mod_times_equal(std::string_view a, std::string_view b);

[[nodiscard]] std::string normalize_hash(std::string_view type, std::string_view value);

// The row's stored remote hash, normalised, when it is of `hash_type`.
[[nodiscard]] std::optional<std::string> baseline_hash_value(const db::FileMetadata& row,
                                                             std::string_view hash_type);

[[nodiscard]] bool remote_changed_since_baseline(const db::FileMetadata& row,
                                                 const sidecar::ListItem& entry,
                                                 const std::string& path,
                                                 const std::optional<std::string>& hash_type,
                                                 const HashMap& remote_hashes,
                                                 const HashMap& local_hashes);

[[nodiscard]] HashMatch hashes_match(const std::string& path,
                                     const std::optional<std::string>& hash_type,
                                     const HashMap& remote_hashes, const HashMap& local_hashes);

[[nodiscard]] bool path_is_within(const std::optional<std::string>& scope, std::string_view path);

[[nodiscard]] std::string join_remote_path(std::string_view base, std::string_view relative);

[[nodiscard]] std::string relative_to_root(std::string_view path, std::string_view remote_folder,
                                           std::string_view scope);

// The first value of `hashes` whose name equals `type` ignoring ASCII case.
[[nodiscard]] std::optional<std::string> find_hash(const std::map<std::string, std::string>& hashes,
                                                   std::string_view type);

}  // namespace differ
}  // namespace quorvane::sync_engine
