#pragma once
// The saved versions of the version history, as the page lists them, and
// putting one of them back where it came from.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "safety/trash_env.h"
#include "safety/trash_error.h"

namespace quorvane::safety {

// One saved version: the file of pair `pair_id` at `relative_path` as it was
// at `saved_at` (RFC 3339, UTC, to the second).
struct VersionEntry {
  std::string pair_id;
  std::string relative_path;
  std::string version_path;
  std::string saved_at;
  std::uint64_t size = 0;

  bool operator==(const VersionEntry&) const = default;
};

// {"pair_id", "relative_path", "version_path", "saved_at", "size"}
[[nodiscard]] nlohmann::ordered_json to_json(const VersionEntry& entry);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<VersionEntry>& entries);

// Every saved version under `<root>/.quorvane-versions`, newest first. Files
// there that are not versions (a download still under way) are left out; a
// missing history is an empty list.
[[nodiscard]] Result<std::vector<VersionEntry>, TrashError> list_versions(
    const std::filesystem::path& root);

// What a version path inside the history names: its pair and the file's path
// in the pair. Fails with InvalidPath for anything else.
[[nodiscard]] Result<VersionEntry, TrashError> parse_version_path(
    const std::filesystem::path& root, const std::filesystem::path& path);

// Moves the version at `version_path` back to its path under `local_folder`.
// A file there now is saved as a version first (kept like any other, `keep`
// per file), so restoring never destroys the file it replaces. Gives the
// restored file's path.
[[nodiscard]] Result<std::filesystem::path, TrashError> restore_version(
    const std::filesystem::path& root, const std::filesystem::path& version_path,
    const std::filesystem::path& local_folder, std::uint32_t keep, const TrashEnv& env = {});

}  // namespace quorvane::safety
