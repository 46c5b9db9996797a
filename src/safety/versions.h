#pragma once
// The version history: a local file that a download is about to overwrite
// is moved to <root>/.quorvane-versions/<pair id>/<folder>/<name>.<UTC stamp>
// first, and only the newest `keep` versions of that file are kept.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "safety/file_move.h"
#include "safety/trash_env.h"
#include "safety/trash_error.h"

namespace quorvane::safety {

// Names tried for versions saved within the same second ("<stamp>-1", ...).
inline constexpr int kSameSecondAttempts = 1000;

// Where a saved version sorts among its file's versions: the UTC stamp, then
// the same-second counter (0 for the first).
struct VersionKey {
  std::string stamp;
  std::uint64_t counter = 0;

  auto operator<=>(const VersionKey&) const = default;
};

// The key when `entry` is a version of `file_name`: the file name, ".", 14
// digits and optionally "-" and a counter; nothing otherwise (so the
// versions of "a.txt.bak" are not versions of "a.txt").
[[nodiscard]] std::optional<VersionKey> parse_version_name(std::string_view entry,
                                                           std::string_view file_name);

// A relative path inside a pair that stays inside the folder it is joined to:
// not absolute, no ".." part, and a file name at its end.
[[nodiscard]] bool is_contained_relative_path(const std::filesystem::path& relative);

// Moves `file` into the version history of pair `pair_id` under the folder
// part of `relative_path`, then deletes the oldest versions of that file
// beyond `keep` (0 keeps all). Gives the path of the new version.
[[nodiscard]] Result<std::filesystem::path, TrashError> save_version(
    const std::filesystem::path& root, const std::filesystem::path& file, std::string_view pair_id,
    const std::filesystem::path& relative_path, std::uint32_t keep, const TrashEnv& env = {});
// save_version for a file named by its open folder (see platform/beneath.h).
[[nodiscard]] Result<std::filesystem::path, TrashError> save_version(
    const std::filesystem::path& root, const DirEntry& file, std::string_view pair_id,
    const std::filesystem::path& relative_path, std::uint32_t keep, const TrashEnv& env = {});

}  // namespace quorvane::safety
