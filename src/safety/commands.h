#pragma once
// The safety commands of the page: undo, the archive's and the version
// history's location and size, the archive's list, restoring one archived
// file and opening either folder in the file manager. Each takes its
// services and arguments, writes its action records and gives its value or
// the error text for the page; the *_json writers build the replies.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "safety/trash.h"
#include "safety/trash_root.h"
#include "safety/undo.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::safety {

// A folder and the bytes of the files it holds.
struct FolderUsage {
  std::string path;
  std::uint64_t size_bytes = 0;

  bool operator==(const FolderUsage&) const = default;
};

// {"path", "sizeBytes"}
[[nodiscard]] nlohmann::ordered_json to_json(const FolderUsage& usage);
// A list of TrashEntry objects.
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<TrashEntry>& entries);

// Shows a folder in the desktop's file manager; the error is the operating
// system's text.
using FolderOpener = std::function<Status(const std::filesystem::path& folder)>;
// Starts `xdg-open <folder>` (argument vector, no shell) without waiting;
// the child is reaped in the background.
Status open_with_xdg_open(const std::filesystem::path& folder);

[[nodiscard]] Result<bool, std::string> safety_can_undo(const db::DbPool& db,
                                                        const TrashRoot& trash,
                                                        const std::string& batch_id);
[[nodiscard]] Result<UndoResult, std::string> safety_undo_batch(const db::DbPool& db,
                                                                const TrashRoot& trash,
                                                                const ClaimPair& claim,
                                                                const std::string& batch_id);
[[nodiscard]] Result<FolderUsage, std::string> safety_trash_info(const TrashRoot& trash);
[[nodiscard]] Result<std::vector<TrashEntry>, std::string> safety_trash_list(
    const TrashRoot& trash);
// Only a regular file inside the archive can be restored, and never over an
// existing file.
Status safety_trash_restore(const TrashRoot& trash, const std::string& trash_path,
                            const std::string& original_path);
// The same, except that a restore into a pair's folder is made beneath that
// folder: a sub-folder of it that is a link is refused, not followed, and
// only folders inside the pair folder are created.
Status safety_trash_restore(const db::DbPool& db, const TrashRoot& trash,
                            const std::string& trash_path, const std::string& original_path);
Status safety_open_trash_folder(const TrashRoot& trash,
                                const FolderOpener& opener = open_with_xdg_open);
[[nodiscard]] Result<FolderUsage, std::string> safety_version_history_info(const TrashRoot& trash);
Status safety_open_version_history_folder(const TrashRoot& trash,
                                          const FolderOpener& opener = open_with_xdg_open);

}  // namespace quorvane::safety
