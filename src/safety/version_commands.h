#pragma once
// The version-history commands of the page: the list of saved versions and
// putting one back into its pair's folder.

#include <string>
#include <vector>

#include "base/result.h"
#include "safety/trash_root.h"
#include "safety/version_list.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::safety {

[[nodiscard]] Result<std::vector<VersionEntry>, std::string> safety_version_list(
    const TrashRoot& trash);

// Restores a saved version to its path in its pair's local folder; the file
// there now goes to the version history first. The pair must still exist.
Status safety_version_restore(const db::DbPool& db, const TrashRoot& trash,
                              const std::string& version_path);

}  // namespace quorvane::safety
