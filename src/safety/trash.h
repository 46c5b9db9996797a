#pragma once
// The archive: deleted local files go into one folder per local day under
// the TrashRoot, and come back from there. Nothing here ever replaces an
// existing file: a taken name gets a random tag, a taken restore target is
// refused.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "safety/file_move.h"
#include "safety/trash_env.h"
#include "safety/trash_error.h"

namespace quorvane::safety {

// Free space every archiving or versioning must leave on the archive's file
// system beyond the file itself.
inline constexpr std::uint64_t kTrashReserveBytes = 500ull * 1024 * 1024;
// Random tags tried for one archived name before giving up.
inline constexpr int kCollisionAttempts = 16;

// One file of the archive.
struct TrashEntry {
  std::string original_path;  // always empty: the archive keeps no origin
  std::string trash_path;
  std::string trashed_at;  // name of the folder holding it
  std::uint64_t size = 0;

  bool operator==(const TrashEntry&) const = default;
};

// {"original_path", "trash_path", "trashed_at", "size"}
[[nodiscard]] nlohmann::ordered_json to_json(const TrashEntry& entry);

// The stem and the extension of a file name: the extension follows the last
// dot unless that dot starts the name. has_extension is false without one.
struct NameParts {
  std::string stem;
  std::string extension;
  bool has_extension = false;
};
[[nodiscard]] NameParts split_name(std::string_view name);
// "stem-<tag>.ext", or "stem-<tag>" without an extension.
[[nodiscard]] std::string collision_name(std::string_view name, std::string_view tag);

// Fails with InsufficientSpace unless the archive's file system has `size`
// plus the reserve free; an unknown figure passes.
[[nodiscard]] Result<void, TrashError> check_reserve(const std::filesystem::path& root,
                                                     std::uint64_t size, const TrashEnv& env);

// Moves the file into today's folder; gives the path it now has.
[[nodiscard]] Result<std::filesystem::path, TrashError> move_to_trash(
    const std::filesystem::path& root, const std::filesystem::path& file, const TrashEnv& env = {});

// move_to_trash for a file named by its open folder (see platform/beneath.h).
[[nodiscard]] Result<std::filesystem::path, TrashError> move_to_trash(
    const std::filesystem::path& root, const DirEntry& file, const TrashEnv& env = {});

// The regular files directly inside the root's first-level folders, in the
// order the file system gives them; empty when the root does not exist.
[[nodiscard]] Result<std::vector<TrashEntry>, TrashError> list_trash(
    const std::filesystem::path& root);

// Moves an archived file (a regular file below the root, see
// open_archived_file) back to restore_path, an absolute path, creating its
// folders. An existing restore_path is never replaced: Io(EEXIST).
[[nodiscard]] Result<void, TrashError> restore_from_trash(const std::filesystem::path& root,
                                                          const std::filesystem::path& trash_path,
                                                          const std::filesystem::path& restore_path,
                                                          const TrashEnv& env = {});
// restore_from_trash to an entry of an open folder; nothing is created.
[[nodiscard]] Result<void, TrashError> restore_from_trash(const std::filesystem::path& root,
                                                          const std::filesystem::path& trash_path,
                                                          const DirEntry& restore_to,
                                                          const TrashEnv& env = {});

}  // namespace quorvane::safety
