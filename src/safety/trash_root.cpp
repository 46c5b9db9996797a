/*
 * Chooses the archive folder, preferring the home folder over the application data folder, and
 * holds it as a shared immutable path.
 */
#include "safety/trash_root.h"

#include <utility>

#include "base/paths.h"

namespace quorvane::safety {

TrashRoot::TrashRoot(std::filesystem::path root)
    : root_(std::make_shared<const std::filesystem::path>(std::move(root))) {}

std::optional<TrashRoot> TrashRoot::locate(const std::optional<std::filesystem::path>& home,
                                           const std::optional<std::filesystem::path>& app_data) {
  // An empty path counts as unknown; joined with the folder name it would give a path relative to
  // the working directory.
  if (home && !home->empty()) return TrashRoot(*home / kTrashFolderName);
  if (app_data && !app_data->empty()) return TrashRoot(*app_data / kTrashFolderName);
  return std::nullopt;
}

std::optional<TrashRoot> TrashRoot::for_current_user() {
  return locate(paths::home_dir(), paths::app_data_dir());
}

std::filesystem::path TrashRoot::versions_dir() const { return *root_ / kVersionsFolderName; }

}  // namespace quorvane::safety
