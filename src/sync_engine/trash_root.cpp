/*
 * Puts the archive folder under the home folder, or under the app data folder if home is missing
 * or empty; nothing on disk is created or checked.
 */
#include "sync_engine/trash_root.h"

#include "sync_engine/ignore.h"

namespace quorvane::sync_engine {

std::optional<TrashRoot> TrashRoot::locate(const std::optional<std::filesystem::path>& home,
                                           const std::optional<std::filesystem::path>& app_data) {
  if (home && !home->empty()) return TrashRoot(*home / std::string(kTrashFolderName));
  if (app_data && !app_data->empty()) return TrashRoot(*app_data / std::string(kTrashFolderName));
  return std::nullopt;
}

}  // namespace quorvane::sync_engine
